// Changes to the player's selections, and the feature constraints that keep
// a selection consistent: switching a feature on switches on what it
// requires, switching one off (or changing an option) switches off what no
// longer holds, and a change that still breaks a constraint is refused as a
// whole.
#include <system_error>
#include <utility>

#include "mods/mod_packages.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

// Needs both: exactly one feature, and that one legacy. A package with two features counts as
// feature-style even if one of them is legacy. save_state uses the same test to decide whether to
// write the package-level switch and values.
bool is_legacy_package(const ModPackage& package)
{
    return package.features.size() == 1 && package.features[0].legacy;
}

// Returns false so that a caller can report and refuse in one statement. error may be null, and
// the text is then dropped.
bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

void set_message(std::string* message, std::string text)
{
    if (message)
        *message = std::move(text);
}

// Sets both flags together: is_feature_enabled ignores enabled while enabled_set is false and
// falls back to the feature's default. A missing entry is created, and an existing one keeps its
// option values and resource paths, so switching off and on again loses no settings.
void switch_explicitly(ModSelection& selection, const std::string& feature_id, bool enabled)
{
    ModFeatureSelection& f = selection.features[feature_id];
    f.enabled = enabled;
    f.enabled_set = true;
}

}  // namespace

// A constraint binds only while the feature that owns it is on, so one whose owner is off or not
// declared holds trivially. Everything is judged on the selection passed in, which lets callers
// test a candidate before storing it. message may be null and is written only on failure.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message)
{
    const ModFeature* owner = find_feature(package, constraint.feature);
    if (!owner || !is_feature_enabled(package, selection, *owner))
        return true;
    switch (constraint.kind) {
    case ModConstraintKind::ordered_integer: {
        // Options are read through their effective values, so one the player never set takes part
        // with its default.
        auto value_of = [&](const std::string& option_id) {
            return effective_option_value(package, selection, constraint.feature, option_id);
        };
        return constraint_satisfied(package, constraint, value_of, message);
    }
    case ModConstraintKind::requires_feature: {
        const ModFeature* required = find_feature(package, constraint.requires_feature);
        // The message shows the required feature's name, or its id when the feature is not
        // declared or has no name.
        const std::string& label = required && !required->name.empty() ? required->name : constraint.requires_feature;
        if (!required || !is_feature_enabled(package, selection, *required)) {
            set_message(message, "requires " + label + " to be enabled");
            return false;
        }
        if (constraint.requires_option.empty())
            return true;
        // The comparison is of exact text: a required "1" is not met by "01". An option without a
        // stored value is compared by its default.
        if (effective_option_value(package, selection, constraint.requires_feature, constraint.requires_option) ==
            constraint.requires_value)
            return true;
        const ModOption* option = find_option(package, constraint.requires_feature, constraint.requires_option);
        const std::string& option_label = option && !option->label.empty() ? option->label : constraint.requires_option;
        set_message(message, "requires " + label + " " + option_label + " = " + constraint.requires_value);
        return false;
    }
    }
    // Reached only for a kind without a case above. It counts as broken, so a selection with the
    // owning feature on is refused rather than accepted unchecked.
    set_message(message, "unsupported constraint kind");
    return false;
}

// Stops at the first broken constraint in package order. feature and message may each be null and
// are left untouched when everything holds.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection, std::string* feature,
                                   std::string* message)
{
    for (const ModConstraint& c : package.constraints) {
        std::string why;
        if (!runtime_constraint_satisfied(package, selection, c, &why)) {
            if (feature)
                *feature = c.feature;
            set_message(message, std::move(why));
            return false;
        }
    }
    return true;
}

// Walks the requirements depth first, switching on each required feature and setting the option
// value it must have. feature_id itself is left to the caller. A failure can leave selection half
// changed, so it must be given a copy that can be thrown away.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visiting, std::string* error)
{
    // visiting holds the features on the current path, so a cycle ends here: if A requires B and B
    // requires A, the walk goes A, B, then finds A already present and returns true.
    if (!visiting.insert(feature_id).second)
        return true;
    bool ok = true;
    for (const ModConstraint& c : package.constraints) {
        if (c.kind != ModConstraintKind::requires_feature || c.feature != feature_id)
            continue;
        const ModFeature* required = find_feature(package, c.requires_feature);
        if (!required || required->legacy) {
            ok = fail(error, feature_id + ": has an invalid feature requirement");
            break;
        }
        switch_explicitly(selection, c.requires_feature, true);
        // This replaces the player's own value. If two requirements want different values of one
        // option, the later write wins here, and the check in commit_candidate then refuses the
        // change if both owners are on.
        if (!c.requires_option.empty())
            selection.features[c.requires_feature].values[c.requires_option] = c.requires_value;
        if (!apply_feature_requirements(package, selection, c.requires_feature, visiting, error)) {
            ok = false;
            break;
        }
    }
    // Taken out again on the way back, so a feature reached by two separate branches is walked
    // both times; only a true cycle is cut short.
    visiting.erase(feature_id);
    return ok;
}

// Repeats until a pass changes nothing, because a feature switched off can break a constraint
// already passed. With A requires B listed before B requires C, and C off, pass one switches off
// B, pass two A, and pass three finds nothing. Other constraint kinds are left for
// commit_candidate to refuse.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection)
{
    // Each pass can only switch features off, so the passes end.
    for (bool changed = true; changed;) {
        changed = false;
        for (const ModConstraint& c : package.constraints) {
            if (c.kind != ModConstraintKind::requires_feature)
                continue;
            const ModFeature* owner = find_feature(package, c.feature);
            // The legacy test also keeps the loop finite: a legacy feature follows
            // selection.enabled, which switch_explicitly does not change, so it would stay on and
            // be switched off again in every pass.
            if (!owner || owner->legacy || !is_feature_enabled(package, selection, *owner))
                continue;
            if (!runtime_constraint_satisfied(package, selection, c, nullptr)) {
                switch_explicitly(selection, c.feature, false);
                changed = true;
            }
        }
    }
}

bool ModPackageManager::set_enabled(const std::string& package_id, bool enabled, std::string* error)
{
    if (!packages.count(package_id))
        return fail(error, "package is not installed");
    // The package may be installed while the version its selection names is not; that case gets
    // its own message.
    const ModPackage* package = selected_package(package_id);
    if (!package)
        return fail(error, "package/version is not installed");
    if (!is_legacy_package(*package))
        return fail(error, "feature-style packages must be enabled per feature");
    selections[package_id].enabled = enabled;
    return true;
}

// Changes only the version; switches, option values and resource paths stay as chosen. The version
// must be installed under exactly this text, so an empty one is not taken as "newest" here.
bool ModPackageManager::select_version(const std::string& package_id, const std::string& version, std::string* error)
{
    auto it = packages.find(package_id);
    if (it == packages.end() || !it->second.count(version))
        return fail(error, "package version is not installed");
    selections[package_id].version = version;
    return true;
}

bool ModPackageManager::remove_version(const std::string& package_id, const std::string& version, std::string* error)
{
    auto installed = packages.find(package_id);
    const ModPackage* target = nullptr;
    if (installed != packages.end()) {
        auto v = installed->second.find(version);
        if (v != installed->second.end())
            target = &v->second;
    }
    // Both pointers lead into packages, so equal addresses mean the same installed version. A
    // selected version with no feature on may be removed.
    if (target && target == selected_package(package_id) && has_enabled_feature(*target, selection_of(package_id)))
        return fail(error, "cannot remove an active package version");
    for (const auto& [other_id, versions] : packages) {
        if (other_id == package_id)
            continue;
        const ModSelection& other_selection = selection_of(other_id);
        const ModPackage* other = find_selected(packages, other_id, other_selection);
        if (!other || !has_enabled_feature(*other, other_selection))
            continue;
        // Only packages whose selected version has a feature on can block the removal. A matching
        // dependency blocks it even if another installed version would satisfy it too.
        for (const ModRequirement& dep : other->dependencies) {
            if (dep.id == package_id && version_satisfies(version, dep.version))
                return fail(error, "cannot remove a version required by " + other_id);
        }
    }
    if (!target)
        return fail(error, "package version is not installed");
    // Versions are single folder names (the scan matched them with their
    // folders, the installer refuses any other), so this stays inside the
    // package's folder. The version leaves the store whole first, by a
    // rename beside the other versions (which needs no more than the
    // package's folder to be writable): a deletion that stops half way
    // never leaves a version without its manifest where the scan looks.
    const fs::path id_dir = root / "packages" / package_id;
    fs::path aside = id_dir / (kRemovalPrefix + version);
    std::error_code ec;
    // An earlier removal may have left its folder behind, so a number is added until the name is
    // free: the prefix and 1.2.0, then the same with -1, then -2. The prefix stays in front, which
    // is how a later scan recognises it.
    for (int n = 1; platform_path_exists(aside.c_str()); n++)
        aside = id_dir / (kRemovalPrefix + version + "-" + std::to_string(n));
    fs::rename(id_dir / version, aside, ec);
    if (ec)
        return fail(error, "cannot remove package version: " + ec.message());
    // Memory follows only after the rename succeeded, so a failed rename leaves the version both
    // on disk and installed. target and v point to nothing after this.
    installed->second.erase(version);
    if (installed->second.empty())
        packages.erase(installed);
    // The player asked for it: what cannot be deleted now is named and
    // deleted at a later scan.
    remove_put_aside(aside, *Judgment::bad("removed by the player").warrant());
    // Success even if files remain in the folder put aside: the version has left the store, and
    // remove_put_aside has noted the rest in leftovers.
    return true;
}

bool ModPackageManager::set_option(const std::string& package_id, const std::string& option_id,
                                   const std::string& value, std::string* error)
{
    const ModPackage* package = selected_package(package_id);
    if (!package)
        return fail(error, "package/version is not installed");
    if (!is_legacy_package(*package))
        return fail(error, "feature-style package options must name a feature");
    // A legacy package's options are looked up under the feature id "legacy", but their values are
    // stored in the selection's own values, not under features.
    const ModOption* option = find_option(*package, "legacy", option_id);
    if (!option)
        return fail(error, "unknown package option");
    if (!valid_option_value(*option, value))
        return fail(error, "invalid option value");
    selections[package_id].values[option_id] = value;
    return true;
}

namespace {

// Replaces the stored selection by candidate when every constraint of the
// package holds under it.
bool commit_candidate(std::map<std::string, ModSelection>& selections, const ModPackage& package,
                      const std::string& package_id, const std::string& feature_id, ModSelection&& candidate,
                      std::string* error)
{
    // The broken constraint may belong to another feature than the one being changed, so the
    // message names that one and uses feature_id only when the constraint gives none.
    std::string feature;
    std::string message;
    if (!package_constraints_satisfied(package, candidate, &feature, &message))
        return fail(error, package_id + "/" + (feature.empty() ? feature_id : feature) + ": " + message);
    selections[package_id] = std::move(candidate);
    return true;
}

}  // namespace

bool ModPackageManager::set_feature_option(const std::string& package_id, const std::string& feature_id,
                                           const std::string& option_id, const std::string& value, std::string* error)
{
    const ModPackage* package = selected_package(package_id);
    const ModFeature* feature = package ? find_feature(*package, feature_id) : nullptr;
    // A missing package, an unknown feature, a legacy feature and an unknown option all end as a
    // null option, and so share one message.
    const ModOption* option = feature && !feature->legacy ? find_option(*package, feature_id, option_id) : nullptr;
    if (!option)
        return fail(error, "unknown feature option");
    if (!valid_option_value(*option, value))
        return fail(error, "invalid feature option value");
    ModSelection candidate = selection_of(package_id);
    candidate.features[feature_id].values[option_id] = value;
    // If B requires A's mode to be "fast" and the player picks "slow", B is switched off and the
    // change goes through. A broken ordered_integer constraint instead refuses the whole change.
    cascade_unsatisfied_feature_requirements(*package, candidate);
    return commit_candidate(selections, *package, package_id, feature_id, std::move(candidate), error);
}

bool ModPackageManager::set_feature_enabled(const std::string& package_id, const std::string& feature_id, bool enabled,
                                            std::string* error)
{
    const ModPackage* package = selected_package(package_id);
    const ModFeature* feature = package ? find_feature(*package, feature_id) : nullptr;
    if (!feature || feature->legacy)
        return fail(error, "unknown package feature");
    ModSelection candidate = selection_of(package_id);
    if (enabled) {
        std::set<std::string> visiting;
        // No cascade follows on this path: if the required values break a constraint of another
        // enabled feature, the change is refused and that feature stays on. Until the commit only
        // the copy has changed.
        if (!apply_feature_requirements(*package, candidate, feature_id, visiting, error))
            return false;
        switch_explicitly(candidate, feature_id, true);
    } else {
        // The switch must come before the cascade, which finds dependent features by seeing this
        // one off.
        switch_explicitly(candidate, feature_id, false);
        cascade_unsatisfied_feature_requirements(*package, candidate);
    }
    return commit_candidate(selections, *package, package_id, feature_id, std::move(candidate), error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                                  const std::string& resource_id, const fs::path& path,
                                                  std::string* error)
{
    const ModPackage* package = selected_package(package_id);
    const ModResource* resource = nullptr;
    if (package) {
        for (const ModResource& r : package->resources) {
            // Resource ids are matched together with their feature, so two features may use the
            // same id.
            if (r.feature == feature_id && r.id == resource_id) {
                resource = &r;
                break;
            }
        }
    }
    const ModFeature* feature = package ? find_feature(*package, feature_id) : nullptr;
    if (!resource || !feature || feature->legacy)
        return fail(error, "unknown feature resource");
    if (path.empty())
        return fail(error, "resource path is empty");
    const bool want_folder = resource->format == "directory" || resource->format == "folder";
    std::error_code ec;
    // status follows links, so a link to a folder or file of the right kind is accepted. A path
    // that does not exist fails the checks below.
    const fs::file_status st = fs::status(path, ec);
    if (want_folder && (ec || !fs::is_directory(st)))
        return fail(error, "selected resource path is not a directory");
    if (!want_folder && (ec || !fs::is_regular_file(st)))
        return fail(error, "selected resource path is not a file");
    // state.toml keeps the path as TOML text, which must be UTF-8: a name in
    // another encoding would make the whole file unreadable at the next start.
    const std::string text = path.string();
    if (!platform_utf8_valid(text.data(), text.size(), nullptr))
        return fail(error, "selected resource path is not valid UTF-8");
    // Stored directly, without a candidate: the constraints depend on switches and option values,
    // not on resource paths.
    selections[package_id].features[feature_id].resources[resource_id] = text;
    return true;
}

}  // namespace KestrovanV4
