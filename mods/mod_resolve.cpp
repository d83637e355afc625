// Resolution of the installed packages and the player's selections into one
// plan. Stage 1 picks the package versions that take part and checks the
// selection (any error ends it); stage 2 builds the plan package by package
// in dependency order, never stopping early so the player sees every
// problem at once; stage 3 folds and checks the plan as a whole and either
// refuses it or fingerprints it.
#include <algorithm>

#include "mods/mod_registry.h"
#include "mods/mod_resolution.h"

namespace KestrovanV4 {

namespace {

using Selections = std::map<std::string, ModSelection>;

// The default is static so that the returned reference stays valid after the call. A package the
// player never configured is judged by a default-constructed ModSelection.
const ModSelection& selection_or_default(const Selections& selections, const std::string& id)
{
    static const ModSelection kDefault;
    auto it = selections.find(id);
    return it == selections.end() ? kDefault : it->second;
}

// A game id of "*" fits every game and an empty hash fits every image; whatever is filled in must
// be equal. A target with "*" and one disc hash thus accepts that disc under any game id.
bool target_matches(const ModTarget& t, const std::string& game_id, const std::string& exe_sha256,
                    const std::string& disc_sha256)
{
    return (t.game_id == "*" || t.game_id == game_id) && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
           (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256);
}

constexpr const char* kBuiltinPrefix = "builtin:";

bool is_builtin(const ModPackage& p, std::string& resolver_id)
{
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    if (p.resolver.rfind(kBuiltinPrefix, 0) != 0)
        return false;
    // 8 is the length of "builtin:", so "builtin:foo" yields "foo"; the number has to change
    // together with the prefix.
    resolver_id = p.resolver.substr(8);
    return true;
}

// Holds references to its three inputs, which must outlive it, and writes results and errors
// straight into the plan. The public methods depend on each other in the order they are declared:
// the first fills candidates_, and the later ones read it.
class Resolver {
public:
    Resolver(const ModPackageMap& packages, const Selections& selections, ModResolution& plan)
        : packages_(packages), selections_(selections), plan_(plan)
    {
    }

    void pick_candidates(const std::string& game_id, const std::string& exe_sha256, const std::string& disc_sha256)
    {
        for (const auto& [id, versions] : packages_) {
            (void)versions;
            const ModSelection& sel = selection_or_default(selections_, id);
            const ModPackage* p = find_selected(packages_, id, sel);
            // Having no usable version is an error only when the player stored a selection for the
            // id; otherwise the package is passed over quietly.
            if (!p) {
                if (selections_.count(id))
                    error("selected package/version is not installed: " + id);
                continue;
            }
            // Tested before the targets, so a switched-off package made for another game causes no
            // error.
            if (!has_enabled_feature(*p, sel))
                continue;
            auto match = std::find_if(p->targets.begin(), p->targets.end(), [&](const ModTarget& t) {
                return target_matches(t, game_id, exe_sha256, disc_sha256);
            });
            // One matching target is enough, and a package that lists none is refused here.
            if (match == p->targets.end())
                error("package does not target this game/image: " + id);
            else
                candidates_[id] = p;
        }
    }

    void check_candidates()
    {
        // Needs the complete candidate map, because a dependency or conflict may name an id later
        // in the order. A dependency that is installed but has no enabled feature is not a
        // candidate and counts as missing.
        for (const auto& [id, p] : candidates_) {
            const ModSelection& sel = selection_or_default(selections_, id);
            for (const ModRequirement& dep : p->dependencies) {
                auto c = candidates_.find(dep.id);
                if (c == candidates_.end())
                    error(id + " requires enabled package " + dep.id);
                else if (!version_satisfies(c->second->version, dep.version))
                    error(id + " requires " + dep.id + " " + dep.version);
            }
            // One side naming the other is enough for a conflict; if both do, two errors are
            // recorded.
            for (const std::string& other : p->conflicts) {
                if (candidates_.count(other))
                    error(id + " conflicts with " + other);
            }
            std::string feature, message;
            if (!package_constraints_satisfied(*p, sel, &feature, &message))
                error(id + "/" + feature + ": " + message);
            if (selections_.count(id))
                check_stored_values(*p, sel);
            std::string resolver_id;
            if (is_builtin(*p, resolver_id) && !builtin_resolvers().count(resolver_id))
                error(id + ": built-in resolver is unavailable: " + resolver_id);
        }
    }

    // Walks depth first in id order, so the same candidates give the same sequence. If a requires
    // c and b requires nothing, the result is c, a, b.
    void order_by_dependencies()
    {
        for (const auto& entry : candidates_)
            visit(entry.first);
    }

    // A built-in resolver takes the place of the declared patches and derived discs, while
    // overlays, plugins and resources are collected for both kinds of package.
    void build(const ModPackage& p)
    {
        const ModSelection& sel = selection_or_default(selections_, p.id);
        std::string resolver_id;
        if (!is_builtin(p, resolver_id)) {
            collect_derived_discs(p, sel);
            append_patch_writes(p, sel, plan_.writes, plan_.errors);
        } else {
            run_builtin(p, sel, resolver_id);
        }
        collect_overlays(p, sel);
        collect_plugins(p, sel);
        collect_resources(p, sel);
    }

private:
    enum class Visit { unvisited, visiting, done };

    void error(std::string text) { plan_.errors.push_back(std::move(text)); }

    // Values stored for a feature that is off are not checked, so a stale one cannot block the
    // plan. An option with no stored value passes too.
    void check_stored_values(const ModPackage& p, const ModSelection& sel)
    {
        for (const ModOption& o : p.options) {
            const ModFeature* f = find_feature(p, o.feature);
            if (!f || !is_feature_enabled(p, sel, *f))
                continue;
            // A legacy feature keeps its values directly in the selection, the others in their own
            // per-feature entry.
            const std::map<std::string, std::string>* values = &sel.values;
            if (!f->legacy) {
                auto fs = sel.features.find(f->id);
                if (fs == sel.features.end())
                    continue;
                values = &fs->second.values;
            }
            auto v = values->find(o.id);
            if (v != values->end() && !valid_option_value(o, v->second))
                error(p.id + "/" + f->id + ": invalid value for " + o.id);
        }
    }

    void visit(const std::string& id)
    {
        // A new id starts as unvisited, since map values are zero-initialised and that enumerator
        // is first. The reference survives the recursion below because std::map insertions do not
        // move elements.
        Visit& state = visits_[id];
        if (state == Visit::done)
            return;
        // Meeting an id that is still being visited closes a loop: if a needs b and b needs a,
        // visiting a reaches b and then a again, which reports a. Returning here is what ends the
        // recursion.
        if (state == Visit::visiting) {
            error("dependency cycle includes " + id);
            return;
        }
        state = Visit::visiting;
        const ModPackage* p = candidates_.at(id);
        std::vector<std::string> deps;
        // Dependencies that are not candidates were already reported by check_candidates; leaving
        // them out keeps candidates_.at from throwing in the recursive call.
        for (const ModRequirement& d : p->dependencies) {
            if (candidates_.count(d.id))
                deps.push_back(d.id);
        }
        // Sorting makes the plan order independent of the order in which a package lists its
        // dependencies.
        std::sort(deps.begin(), deps.end());
        for (const std::string& d : deps)
            visit(d);
        visits_[id] = Visit::done;
        // Appended only after the loop above, which puts each package behind its dependencies, as
        // build order requires.
        plan_.packages.push_back(p);
    }

    void collect_derived_discs(const ModPackage& p, const ModSelection& sel)
    {
        // Derived discs are taken only from a package whose first feature is legacy, and that
        // package is switched on as a whole by sel.enabled.
        const bool legacy = !p.features.empty() && p.features[0].legacy;
        if (!legacy || !sel.enabled)
            return;
        for (const ModDerivedDisc& d : p.derived_discs) {
            if (!conditions_match(p, sel, "legacy", d.when))
                continue;
            ModResolution::DerivedDisc out;
            out.kind = d.kind;
            out.patch = d.patch;
            out.patch_sha256 = d.patch_sha256;
            out.output_size = uint64_t(d.output_size);
            out.output_sha256 = d.output_sha256;
            out.package = p.id;
            plan_.derived_discs.push_back(std::move(out));
        }
    }

    void run_builtin(const ModPackage& p, const ModSelection& sel, const std::string& resolver_id)
    {
        auto it = builtin_resolvers().find(resolver_id);
        if (it == builtin_resolvers().end())
            return;
        ModBuiltinResolverContext context;
        context.packages = &candidates_;
        context.selections = &selections_;
        // The general message is added only if the plan holds no error yet, so a more specific one
        // is not followed by it. Either way a failed resolver leaves at least one error, which
        // refuses the plan.
        if (!it->second(p, sel, context, plan_.writes, plan_.errors) && plan_.errors.empty())
            error(p.id + ": built-in resolver failed");
    }

    // The other package's feature as when_feature sees it: off unless that
    // package takes part and declares the feature.
    bool other_feature_on(const std::string& package_id, const std::string& feature_id) const
    {
        auto c = candidates_.find(package_id);
        return c != candidates_.end() &&
               mod_feature_on(*c->second, selection_or_default(selections_, package_id), feature_id);
    }

    // Shared by overlays and plugins; the extra_ok overload for the entry type adds the condition
    // only overlays have. The pointers returned refer into the package's own vector.
    template <class Entry>
    std::vector<const Entry*> selected_in_order(const ModPackage& p, const ModSelection& sel,
                                                const std::vector<Entry>& entries) const
    {
        std::vector<const Entry*> out;
        for (const Entry& e : entries) {
            if (mod_feature_on(p, sel, e.feature) && conditions_match(p, sel, e.feature, e.when) && extra_ok(e))
                out.push_back(&e);
        }
        // The sort is stable, so entries with equal order keep their declared sequence: orders 2,
        // 1, 1 come out as second, third, first.
        std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
        return out;
    }

    bool extra_ok(const ModPlugin&) const { return true; }
    bool extra_ok(const ModOverlay& o) const
    {
        // The other feature's state must equal the wanted one. An overlay that wants it off is
        // therefore also selected when the other package takes no part.
        return !o.has_when_feature ||
               other_feature_on(o.when_feature_package, o.when_feature_feature) == o.when_feature_enabled;
    }

    void collect_overlays(const ModPackage& p, const ModSelection& sel)
    {
        for (const ModOverlay* o : selected_in_order(p, sel, p.overlays)) {
            const std::string who = p.id + "/" + o->feature + ": ";
            std::vector<uint8_t> bytes;
            std::string why;
            if (!read_file(o->file, bytes, &why)) {
                error(who + why);
                continue;
            }
            // The size is compared first, so a payload of the wrong length is rejected without
            // hashing. Only bytes that match the recorded hash enter the plan.
            if (bytes.size() != o->payload_size ||
                fingerprint_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) !=
                    o->sha256) {
                error(who + "overlay payload changed after installation");
                continue;
            }
            ModResolution::Overlay out;
            out.target = o->target;
            out.offset = o->offset;
            out.payload = std::move(bytes);
            out.payload_sha256 = o->sha256;
            out.expected_sha256 = o->expected_sha256;
            out.package = p.id;
            out.feature = o->feature;
            plan_.overlays.push_back(std::move(out));
        }
    }

    void collect_plugins(const ModPackage& p, const ModSelection& sel)
    {
        for (const ModPlugin* pl : selected_in_order(p, sel, p.plugins)) {
            // Either kind of function is enough. The plan records the id, not the function, which
            // is looked up again on invocation.
            if (mod_plugin_registered(pl->id))
                plan_.plugins.push_back({pl->id, p.id, pl->feature});
            else
                error(p.id + "/" + pl->feature + ": trusted plugin is unavailable: " + pl->id);
        }
    }

    void collect_resources(const ModPackage& p, const ModSelection& sel)
    {
        for (const ModResource& r : p.resources) {
            if (!mod_feature_on(p, sel, r.feature))
                continue;
            std::filesystem::path path = effective_resource_path(p, sel, r.feature, r.id);
            // An empty path means nothing is chosen, which is an error only for a required
            // resource.
            if (!path.empty())
                plan_.resources.push_back({p.id, r.feature, r.id, std::move(path)});
            else if (r.required)
                error(p.id + "/" + r.feature + ": required resource not selected: " + r.id);
        }
    }

    const ModPackageMap& packages_;
    const Selections& selections_;
    ModResolution& plan_;
    ModCandidateMap candidates_;
    std::map<std::string, Visit> visits_;
};

// Leaves errors and diagnostics in place, so that a refused plan can still explain itself.
void clear_plan(ModResolution& plan)
{
    plan.packages.clear();
    plan.writes.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    plan.plugins.clear();
    plan.resources.clear();
}

} // namespace

ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256) const
{
    ModResolution plan;
    Resolver r(packages, selections, plan);
    r.pick_candidates(game_id, exe_sha256, disc_sha256);
    r.check_candidates();
    r.order_by_dependencies();
    // Building relies on the checks above, for instance that each built-in resolver exists, so it
    // does not start after an error. Only packages has been filled by now.
    if (!plan.errors.empty()) {
        plan.packages.clear();
        return plan;
    }

    for (const ModPackage* p : plan.packages)
        r.build(*p);

    // Counts discs, not packages: one package with two selected discs is refused as well and is
    // named twice.
    if (plan.derived_discs.size() > 1) {
        std::string names;
        for (const ModResolution::DerivedDisc& d : plan.derived_discs)
            names += (names.empty() ? "" : ", ") + d.package;
        plan.errors.push_back("more than one derived-disc provider is active: " + names);
    }
    // Runs even when building recorded errors, so collisions are reported along with them. It has
    // to come before the fingerprint, which must cover the plan with duplicates already folded.
    apply_collision_rules(plan);
    if (!plan.errors.empty()) {
        clear_plan(plan);
        return plan;
    }
    plan.fingerprint = fingerprint_text(canonical_resolution(plan.packages, selections, plan.writes, plan.overlays,
                                                             plan.derived_discs, plan.plugins, plan.resources,
                                                             disc_sha256));
    // Set last, so ok is true only for a plan without errors that carries its fingerprint.
    plan.ok = true;
    return plan;
}

} // namespace KestrovanV4
