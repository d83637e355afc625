// The mod operations the launcher offers: reads walk the package store and
// selections anew on every call; every change goes through one mutator
// wrapper that re-resolves the preview the launcher shows diagnostics from.
// An install may run beside the launcher's frames (install_start and
// install_poll).
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "launcher/launcher_entry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "platform/crash.h"
#include "platform/fs.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;

namespace {

RuntimeMods& st() { return mod_runtime_state(); }

template <size_t N>
void put(char (&dst)[N], const std::string& src)
{
    // Stops at an embedded NUL like the C text it becomes.
    const size_t n = std::min(std::strlen(src.c_str()), N - 1);
    // At most N - 1 bytes are copied so that the terminator always fits: a ten-character text in
    // an array of 8 keeps seven characters and the NUL.
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Clears the whole record, which must therefore be a plain C struct. The getters call it before
// filling, so a field they skip reads as 0 or as empty text.
template <typename Record>
void zero(Record* out)
{
    std::memset(static_cast<void*>(out), 0, sizeof *out);
}

const ModPackage* selected(const char* package_id) { return st().manager.selected_package(package_id); }

// Whether the feature takes part in the game: none does while the mods are
// off for the run (their choices could not be read).
bool taking_part(const std::string& package_id, const std::string& feature_id)
{
    return st().initialized && st().manager.feature_enabled(package_id, feature_id);
}

template <size_t N>
int32_t put_links(DudedoLauncherCModAuthorLink (&dst)[N], const ModPackage& p)
{
    size_t n = 0;
    // Links beyond the array's N are dropped, and the count returned is the number stored: six
    // links into four places give 4.
    for (; n < N && n < p.author_links.size(); ++n) {
        put(dst[n].name, p.author_links[n].name);
        put(dst[n].url, p.author_links[n].url);
    }
    return int32_t(n);
}

// The value the option shows: the package-level value for a package-level
// option, the feature's effective value for a feature option.
std::string option_value(const ModPackage& p, const ModOption& o, bool of_feature)
{
    const ModPackageManager& m = st().manager;
    if (of_feature)
        return m.feature_option_value(p.id, o.feature, o.id);
    // The package-level value is looked up under the bare option id. The default stands in both
    // when the package has no selection entry and when that entry holds no value for this option.
    const auto sel = m.selections.find(p.id);
    if (sel != m.selections.end()) {
        const auto v = sel->second.values.find(o.id);
        if (v != sel->second.values.end())
            return v->second;
    }
    return o.default_value;
}

void fill_option(DudedoLauncherCModOption* out, const ModPackage& p, const ModOption& o, bool of_feature)
{
    zero(out);
    put(out->id, o.id);
    put(out->label, o.label);
    put(out->description, o.description);
    put(out->group, o.group);
    put(out->value, option_value(p, o, of_feature));
    put(out->default_value, o.default_value);
    out->type = int32_t(o.type);
    out->min = o.min;
    out->max = o.max;
    out->step = o.step;
    out->choice_count = int32_t(o.choices.size());
    // The controlling option must belong to the same feature, and it is read at the same level
    // (package or feature) as the option being shown. Only the exact text "true" disables; if
    // disabled_by names no such option, the flag stays 0 from zero().
    if (!o.disabled_by.empty())
        for (const ModOption& d : p.options)
            if (d.feature == o.feature && d.id == o.disabled_by) {
                out->disabled = option_value(p, d, of_feature) == "true" ? 1 : 0;
                break;
            }
}

int32_t fill_choice(DudedoLauncherCModChoice* out, const ModOption* o, int32_t index)
{
    // A null option is accepted here, so callers can pass the result of a lookup straight in.
    if (!o || index < 0 || size_t(index) >= o->choices.size())
        return 0;
    zero(out);
    put(out->value, o->choices[size_t(index)].value);
    put(out->label, o->choices[size_t(index)].label);
    return 1;
}

// A diagnostic belongs to both of the features it names, so a conflict shows under each of them.
// One that names the same feature on both sides still counts once.
bool involves(const ModResolution::Diagnostic& d, const char* package_id, const char* feature_id)
{
    return (d.package == package_id && d.feature == feature_id) ||
           (d.other_package == package_id && d.other_feature == feature_id);
}

const ModResolution::Diagnostic* nth_diagnostic(const char* package_id, const char* feature_id, int32_t index)
{
    int32_t seen = 0;
    // seen advances only for diagnostics that involve the feature, because && skips the increment
    // for the rest. If entries 1 and 4 match, index 1 returns entry 4. diagnostic_count uses the
    // same test, so indexes from 0 to its count less one find an entry.
    for (const ModResolution::Diagnostic& d : st().preview.diagnostics)
        if (involves(d, package_id, feature_id) && seen++ == index)
            return &d;
    return nullptr;
}

const ModResource* nth_resource(const ModPackage& p, const char* feature_id, int32_t index)
{
    int32_t seen = 0;
    // Counts only this feature's resources, in package order, with the same filter as
    // feature_resource_count, so the two agree on which indexes exist.
    for (const ModResource& r : p.resources)
        if (r.feature == feature_id && seen++ == index)
            return &r;
    return nullptr;
}

const ModOption* nth_feature_option(const ModPackage& p, const char* feature_id, int32_t index)
{
    int32_t seen = 0;
    // The index runs over this feature's options alone, matching the option_count that feature_get
    // reports. It is not the package-wide index that option_get takes.
    for (const ModOption& o : p.options)
        if (o.feature == feature_id && seen++ == index)
            return &o;
    return nullptr;
}

bool resource_present(const ModResource& r, const fs::path& path)
{
    if (path.empty())
        return false;
    // The error_code form keeps a filesystem failure from throwing out of a launcher callback; a
    // path that cannot be examined counts as missing.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec)
        return false;
    // These two format names ask for a directory. Any other format needs a regular file, so a
    // folder chosen for it is reported as missing.
    if (r.format == "directory" || r.format == "folder")
        return fs::is_directory(status);
    return fs::is_regular_file(status);
}

// Choices that cannot be saved are not taken: PLAY would drop them.
bool changes_taken(RuntimeMods& s)
{
    if (s.initialized)
        return true;
    s.last_error = "mods are off for this run, and changes here cannot be saved" +
                   (s.unavailable.empty() ? std::string() : ": " + s.unavailable);
    return false;
}

// Runs one mutator; on success the preview follows the new selection.
template <typename Mutator>
int32_t mutate(Mutator&& change)
{
    // The change runs first and the preview is resolved from its result. If the change fails, the
    // old preview stays and the error text goes to last_error, where the error slot reads it.
    RuntimeMods& s = st();
    std::string error;
    // Tested before the change runs, so a refused change never reaches the manager.
    if (!changes_taken(s))
        return 0;
    if (!change(error)) {
        s.last_error = error;
        return 0;
    }
    // With no disc path there is nothing to resolve against, and the empty preview replaces the
    // old one so that diagnostics from an earlier selection do not linger.
    ModResolution preview;
    if (!s.disc_path.empty())
        preview = s.manager.resolve(s.game_id, s.exe_sha256, mod_runtime_disc_sha256_for_selection(s));
    s.preview = std::move(preview);
    // What the scan passed over stays said (a removal's leftover among it).
    s.last_error = s.manager.notes_text();
    return 1;
}

// ---- slots ----

int32_t package_count(void*) { return int32_t(st().manager.packages.size()); }

// The index follows the key order of the package map, so it may point to another package once one
// is installed or removed. A package with no selected version returns 0 although package_count
// includes it.
int32_t package_get(void*, int32_t index, DudedoLauncherCModPackage* out)
{
    const ModPackageMap& all = st().manager.packages;
    if (!out || index < 0 || size_t(index) >= all.size())
        return 0;
    const ModPackage* p = selected(std::next(all.begin(), index)->first.c_str());
    if (!p)
        return 0;
    zero(out);
    put(out->id, p->id);
    put(out->version, p->version);
    put(out->name, p->name);
    put(out->author, p->author);
    out->author_link_count = put_links(out->author_links, *p);
    put(out->description, p->description);
    put(out->license, p->license);
    put(out->source_name, p->source_name);
    put(out->source_url, p->source_url);
    out->enabled = 0;
    // One feature taking part is enough to show the whole package as enabled, which in turn makes
    // it not removable below.
    for (const ModFeature& f : p->features)
        if (taking_part(p->id, f.id))
            out->enabled = 1;
    out->removable = st().initialized && !out->enabled;
    out->option_count = int32_t(p->options.size());
    return 1;
}

int32_t option_get(void*, const char* package_id, int32_t index, DudedoLauncherCModOption* out)
{
    if (!out || !package_id || index < 0)
        return 0;
    const ModPackage* p = selected(package_id);
    if (!p || size_t(index) >= p->options.size())
        return 0;
    // Passing false shows the package-level value. The index runs over all of the package's
    // options, whichever feature they belong to.
    fill_option(out, *p, p->options[size_t(index)], false);
    return 1;
}

int32_t choice_get(void*, const char* package_id, const char* option_id, int32_t index, DudedoLauncherCModChoice* out)
{
    if (!out || !package_id || !option_id || index < 0)
        return 0;
    const ModPackage* p = selected(package_id);
    if (!p)
        return 0;
    // The first option with this id is used whatever its feature; feature_choice_get is the lookup
    // that tells features apart.
    for (const ModOption& o : p->options)
        if (o.id == option_id)
            return fill_choice(out, &o, index);
    return 0;
}

int32_t version_count(void*, const char* package_id)
{
    if (!package_id)
        return 0;
    const auto it = st().manager.packages.find(package_id);
    return it == st().manager.packages.end() ? 0 : int32_t(it->second.size());
}

int32_t version_get(void*, const char* package_id, int32_t index, DudedoLauncherCModVersion* out)
{
    if (!out || !package_id || index < 0)
        return 0;
    // Without a selected version there is nothing to compare the entries with, so the call returns
    // 0 even for a valid index.
    const ModPackage* sel = selected(package_id);
    const auto it = st().manager.packages.find(package_id);
    if (!sel || it == st().manager.packages.end() || size_t(index) >= it->second.size())
        return 0;
    const std::string& version = std::next(it->second.begin(), index)->first;
    zero(out);
    put(out->version, version);
    out->selected = version == sel->version;
    out->removable = st().initialized ? 1 : 0;
    // Only the selected version can be in use, so it alone loses its removable mark when one of
    // its features takes part.
    if (out->selected)
        for (const ModFeature& f : sel->features)
            if (taking_part(sel->id, f.id))
                out->removable = 0;
    return 1;
}

// An install registers the one version it put in the store and selects
// it; the rest of the store is not read again.
int32_t install(void*, const char* archive)
{
    if (!archive)
        return 0;
    return mutate([&](std::string& e) {
        ModPackageManager& m = st().manager;
        // Both are filled in by install_archive, and the && keeps select_version from running on
        // empty names after a failed install.
        std::string id, version;
        // Paths are the bytes the system gives, whatever their encoding; only
        // what is kept as text (a resource path in state.toml) must be UTF-8,
        // and the store says so where it keeps it.
        return m.install_archive(fs::path(archive), &id, &version, &e) && m.select_version(id, version, &e);
    });
}

// The install the launcher runs beside its frames: reading the archive,
// unpacking it and reading its manifest take a worker thread, which touches
// nothing but its job; the poll takes the result into the store on the
// launcher's thread. The job is shared with the worker, which may outlive
// the launcher (a window closed meanwhile).
struct InstallJob {
    fs::path root;
    fs::path archive;
    ModPackage package;
    std::string error;
    bool ok = false;
    std::atomic<bool> done{false};
};

// The one install in progress or waiting to be polled; null when there is none. The worker never
// touches this pointer, only its own copy of it, so it needs no lock as long as the slots run on
// one thread.
std::shared_ptr<InstallJob> s_install;
// When set, it is called at the start of run_install and so can hold an install back before it
// unpacks.
std::atomic<void (*)()> s_install_gate{nullptr};

void run_install(const std::shared_ptr<InstallJob>& job)
{
    if (void (*gate)() = s_install_gate.load())
        gate();
    job->ok = ModPackageManager::unpack_archive(job->root, job->archive, job->package, &job->error);
    // Must stay the last step. The release store pairs with the acquire load in install_poll, so a
    // poll that sees done also sees the finished package, ok and error.
    job->done.store(true, std::memory_order_release);
}

// Returns 0 while there is nothing to take, 1 once the result was taken in, and -1 when the
// install or its selection failed, with the reason in last_error.
int32_t install_poll(void*)
{
    if (!s_install)
        return 0;
    if (!s_install->done.load(std::memory_order_acquire))
        return 0;
    // Moving empties s_install before the result is handled, so the next install can start whether
    // this one succeeded or failed. The local pointer keeps the job alive for the lambda below.
    const std::shared_ptr<InstallJob> job = std::move(s_install);
    const int32_t taken = mutate([&](std::string& e) {
        ModPackageManager& m = st().manager;
        if (!job->ok) {
            e = job->error;
            return false;
        }
        // The store was set up again meanwhile (another mods folder): the
        // package is there on disk for the next scan, and nothing else.
        if (m.root != job->root)
            return true;
        // Copied before the move below, after which the package's own strings can no longer be
        // relied on.
        const std::string id = job->package.id;
        const std::string version = job->package.version;
        m.take_unpacked(std::move(job->package));
        return m.select_version(id, version, &e);
    });
    return taken ? 1 : -1;
}

// A return of 1 means only that the install was started; its outcome comes from install_poll.
int32_t install_start(void*, const char* archive)
{
    if (!archive)
        return 0;
    RuntimeMods& s = st();
    // One that ended unpolled (its launcher closed meanwhile) is taken first.
    if (s_install && s_install->done.load(std::memory_order_acquire))
        (void)install_poll(nullptr);
    // A finished job was taken just above, so a pointer that is still set means a worker is
    // running. Only one install runs at a time.
    if (s_install) {
        s.last_error = "another package is still being installed";
        return 0;
    }
    // mutate would refuse the result later anyway; asking now avoids unpacking a package that
    // could not be selected.
    if (!changes_taken(s))
        return 0;
    auto job = std::make_shared<InstallJob>();
    // Copied so that the worker need not read the manager, and so that the poll can tell whether
    // the root has changed since.
    job->root = s.manager.root;
    job->archive = fs::path(archive);
    s_install = job;
    // The std::thread constructor throws system_error when no thread can be started. run_install
    // then finishes before this function returns, with done already set, so the next poll takes
    // the result as usual.
    try {
        // The thread is detached and nobody joins it. The lambda holds its own shared_ptr, which
        // keeps the job alive after s_install lets go of it.
        std::thread([job] {
            platform_crash_thread_init();
            run_install(job);
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the install takes the frame, as it always could.
        run_install(job);
    }
    return 1;
}

int32_t remove(void*, const char* package_id, const char* version)
{
    if (!package_id || !version)
        return 0;
    return mutate([&](std::string& e) { return st().manager.remove_version(package_id, version, &e); });
}

int32_t enable(void*, const char* package_id, int32_t enabled)
{
    if (!package_id)
        return 0;
    return mutate([&](std::string& e) { return st().manager.set_enabled(package_id, enabled != 0, &e); });
}

int32_t select(void*, const char* package_id, const char* version)
{
    if (!package_id || !version)
        return 0;
    return mutate([&](std::string& e) { return st().manager.select_version(package_id, version, &e); });
}

int32_t set_option(void*, const char* package_id, const char* option_id, const char* value)
{
    if (!package_id || !option_id || !value)
        return 0;
    return mutate([&](std::string& e) { return st().manager.set_option(package_id, option_id, value, &e); });
}

int32_t commit(void*, const char* disc_path)
{
    RuntimeMods& s = st();
    std::string error;
    // Does not go through mutate: no selection changes here, so this slot does not resolve the
    // preview itself. A null disc_path is passed on as an empty path.
    if (!mod_runtime_commit(disc_path ? fs::path(disc_path) : fs::path(), &error)) {
        s.last_error = error;
        return 0;
    }
    s.last_error.clear();
    return 1;
}

// The pointer leads into last_error itself and holds only until that string next changes, so a
// caller that needs the text longer must copy it.
const char* error(void*) { return st().last_error.c_str(); }

int32_t feature_count(void*)
{
    int32_t n = 0;
    // Packages without a selected version add nothing. feature_get skips the same ones, so its
    // indexes run from 0 to this count less one.
    for (const auto& entry : st().manager.packages)
        if (const ModPackage* p = selected(entry.first.c_str()))
            n += int32_t(p->features.size());
    return n;
}

int32_t feature_get(void*, int32_t index, DudedoLauncherCModFeature* out)
{
    if (!out || index < 0)
        return 0;
    // One flat index runs over the features of all selected packages, and each package passed
    // takes its feature count off it. With packages of 3 and 2 features, index 4 becomes 1 after
    // the first and lands on the second feature of the second. A package with no features is
    // passed over unchanged.
    int32_t at = index;
    for (const auto& entry : st().manager.packages) {
        const ModPackage* p = selected(entry.first.c_str());
        if (!p)
            continue;
        if (size_t(at) >= p->features.size()) {
            at -= int32_t(p->features.size());
            continue;
        }
        const ModFeature& f = p->features[size_t(at)];
        zero(out);
        put(out->id, f.id);
        put(out->package_id, p->id);
        put(out->package_version, p->version);
        put(out->package_name, p->name);
        put(out->name, f.name);
        put(out->author, f.author.empty() ? p->author : f.author);
        out->author_link_count = put_links(out->author_links, *p);
        put(out->description, f.description);
        put(out->source_name, p->source_name);
        put(out->source_url, p->source_url);
        put(out->group, f.group);
        // Only the first diagnostic is copied, as a summary; diagnostic_count and diagnostic_get
        // give the full list.
        if (const ModResolution::Diagnostic* d = nth_diagnostic(p->id.c_str(), f.id.c_str(), 0)) {
            put(out->diagnostic, d->message);
            out->has_diagnostic = 1;
        }
        out->enabled = taking_part(p->id, f.id) ? 1 : 0;
        // The sum starts from the 0 that zero() left, so the record must be cleared before this
        // loop.
        for (const ModOption& o : p->options)
            out->option_count += o.feature == f.id;
        out->hidden = f.hidden ? 1 : 0;
        return 1;
    }
    return 0;
}

int32_t feature_option_get(void*, const char* package_id, const char* feature_id, int32_t index,
                           DudedoLauncherCModOption* out)
{
    if (!out || !package_id || !feature_id || index < 0)
        return 0;
    const ModPackage* p = selected(package_id);
    const ModOption* o = p ? nth_feature_option(*p, feature_id, index) : nullptr;
    if (!o)
        return 0;
    // Passing true shows the feature's effective value and not the package-level one that
    // option_get gives.
    fill_option(out, *p, *o, true);
    return 1;
}

int32_t feature_choice_get(void*, const char* package_id, const char* feature_id, const char* option_id,
                           int32_t index, DudedoLauncherCModChoice* out)
{
    if (!out || !package_id || !feature_id || !option_id || index < 0)
        return 0;
    const ModPackage* p = selected(package_id);
    // find_option may return null for an unknown option; fill_choice turns that into 0.
    return p ? fill_choice(out, find_option(*p, feature_id, option_id), index) : 0;
}

int32_t feature_enable(void*, const char* package_id, const char* feature_id, int32_t enabled)
{
    if (!package_id || !feature_id)
        return 0;
    return mutate([&](std::string& e) {
        ModPackageManager& m = st().manager;
        const ModFeature* f = m.selected_feature(package_id, feature_id);
        // A legacy feature is switched through its whole package. A feature that is not found
        // skips this branch and goes on to set_feature_enabled.
        if (f && f->legacy)
            return m.set_enabled(package_id, enabled != 0, &e);
        return m.set_feature_enabled(package_id, feature_id, enabled != 0, &e);
    });
}

int32_t feature_set_option(void*, const char* package_id, const char* feature_id, const char* option_id,
                           const char* value)
{
    if (!package_id || !feature_id || !option_id || !value)
        return 0;
    return mutate([&](std::string& e) {
        ModPackageManager& m = st().manager;
        const ModFeature* f = m.selected_feature(package_id, feature_id);
        // Follows the same split as feature_enable: a legacy feature's option is set at package
        // level, where the feature id plays no part.
        if (f && f->legacy)
            return m.set_option(package_id, option_id, value, &e);
        return m.set_feature_option(package_id, feature_id, option_id, value, &e);
    });
}

int32_t diagnostic_count(void*, const char* package_id, const char* feature_id)
{
    if (!package_id || !feature_id)
        return 0;
    int32_t n = 0;
    for (const ModResolution::Diagnostic& d : st().preview.diagnostics)
        n += involves(d, package_id, feature_id);
    return n;
}

int32_t diagnostic_get(void*, const char* package_id, const char* feature_id, int32_t index,
                       DudedoLauncherCModDiagnostic* out)
{
    if (!out || !package_id || !feature_id || index < 0)
        return 0;
    const ModResolution::Diagnostic* d = nth_diagnostic(package_id, feature_id, index);
    if (!d)
        return 0;
    zero(out);
    out->severity = 2;
    put(out->resource, d->resource);
    put(out->message, d->message);
    // The caller is always shown the opposite side. If the diagnostic names A first and B second,
    // asking for A gives B, and asking for B gives A.
    const bool own = d->package == package_id && d->feature == feature_id;
    put(out->other_package, own ? d->other_package : d->package);
    put(out->other_feature, own ? d->other_feature : d->feature);
    return 1;
}

int32_t commit_netplay(void*, const char*)
{
    // Takes the place of commit for netplay. The disc path is ignored, and this slot has no
    // failure to report.
    mod_runtime_clear_for_netplay();
    st().last_error.clear();
    return 1;
}

int32_t feature_resource_count(void*, const char* package_id, const char* feature_id)
{
    if (!package_id || !feature_id)
        return 0;
    const ModPackage* p = selected(package_id);
    if (!p)
        return 0;
    int32_t n = 0;
    for (const ModResource& r : p->resources)
        n += r.feature == feature_id;
    return n;
}

int32_t feature_resource_get(void*, const char* package_id, const char* feature_id, int32_t index,
                             DudedoLauncherCModResource* out)
{
    if (!out || !package_id || !feature_id || index < 0)
        return 0;
    const ModPackage* p = selected(package_id);
    const ModResource* r = p ? nth_resource(*p, feature_id, index) : nullptr;
    if (!r)
        return 0;
    const fs::path path = st().manager.feature_resource_path(package_id, feature_id, r->id);
    zero(out);
    put(out->id, r->id);
    put(out->label, r->label);
    put(out->description, r->description);
    // The chosen path whole, or none and the reason: a cut path would show
    // (and start the next choice in) another folder.
    const std::string text = path.string();
    const char* refused = platform_path_refusal(text.c_str());
    // The comparison is strict because the terminator needs a byte too: a text exactly as long as
    // the field does not fit. When the copy is skipped, path stays empty from zero().
    if (!refused && text.size() < sizeof out->path)
        std::memcpy(out->path, text.c_str(), text.size() + 1);
    // A refused path is never looked up on disk, since && stops first. A path too long for the
    // field is still checked, so present can be 1 while path is empty.
    out->present = !refused && resource_present(*r, path) ? 1 : 0;
    // A refusal comes first, then an empty path, then the result of the disk check, so present
    // must be set before this point.
    if (refused)
        put(out->status, std::string("Selected path cannot be used: ") + refused);
    else
        put(out->status, path.empty() ? "Not selected" : out->present ? "Selected" : "Selected path is missing");
    put(out->file_patterns, r->file_patterns);
    put(out->file_description, r->file_description);
    out->required = r->required ? 1 : 0;
    put(out->format, r->format);
    return 1;
}

int32_t feature_resource_set_path(void*, const char* package_id, const char* feature_id, const char* resource_id,
                                  const char* path)
{
    if (!package_id || !feature_id || !resource_id || !path)
        return 0;
    return mutate([&](std::string& e) {
        return st().manager.set_feature_resource_path(package_id, feature_id, resource_id, fs::path(path), &e);
    });
}

// The initialisers are positional: each entry must stay in the place where the struct declares its
// slot, and an unused slot needs an explicit nullptr to keep the later ones aligned. All the slot
// functions ignore their first void* argument.
const DudedoLauncherCModProvider s_provider = {
    nullptr,        package_count,  package_get,        option_get,         choice_get,
    version_count,  version_get,    install,            remove,             enable,
    select,         set_option,     commit,             error,              feature_count,
    feature_get,    feature_option_get, feature_choice_get, feature_enable, feature_set_option,
    diagnostic_count, diagnostic_get, nullptr,          nullptr,            commit_netplay,
    feature_resource_count, feature_resource_get, feature_resource_set_path, install_start,
    install_poll,
};

} // namespace

// The table has static storage, so the pointer stays valid for the whole run and the caller must
// not free it.
const DudedoLauncherCModProvider* mod_runtime_launcher_provider(void) { return &s_provider; }

namespace KestrovanV4 {

// Set it before install_start, since the worker reads it once as it begins; nullptr removes it.
void mod_provider_set_install_gate_for_tests(void (*gate)()) { s_install_gate = gate; }

} // namespace KestrovanV4
