/*
 * Serves the launcher's mod provider table from packages held in memory. The constructor fills the
 * slots with captureless lambdas that turn the user pointer back into the FakeModProvider and read
 * or edit its vectors. Slots that change something ask mutation() first, which logs the call and
 * may refuse it, and they touch the records only after it agrees. Reads copy a record out and set
 * its counts from the vectors, so a test never has to keep counts in step. A package's flags are
 * derived late: feature_enable changes the feature alone, and the next package_get brings the
 * package up to date.
 */
#include "fake_mod_provider.h"

#include <cstdio>
#include <cstring>

namespace kvtest {

namespace {

// N is deduced from the destination array, so the bound is the field's own size. Longer text is
// cut and still terminated: "abcdef" into a char[4] leaves "abc". A null text is stored as an
// empty string.
template <size_t N> void put(char (&dst)[N], const char* s) { std::snprintf(dst, N, "%s", s ? s : ""); }
template <size_t N> void full(char (&dst)[N])
{
    std::memset(dst, 'x', N - 1);
    dst[N - 1] = '\0';
}

// The pointer must be the one stored in table_.user. A copied provider would carry a table still
// pointing at the first object, which the deleted copy operations rule out.
FakeModProvider* self(void* user) { return static_cast<FakeModProvider*>(user); }

// Returns the first match when ids repeat. A null id compares as an empty string, so it matches
// only an option whose id is empty. The result points into the vector and lasts until that vector
// is changed in size.
FakeModOption* find_option(std::vector<FakeModOption>& v, const char* id)
{
    for (FakeModOption& o : v)
        if (!std::strcmp(o.rec.id, id ? id : ""))
            return &o;
    return nullptr;
}

} // namespace

DudedoLauncherCModPackage fake_mod_package(const char* id, const char* version, const char* name, const char* author)
{
    DudedoLauncherCModPackage p;
    std::memset(&p, 0, sizeof p);
    put(p.id, id);
    put(p.version, version);
    put(p.name, name);
    put(p.author, author);
    // This default holds only for a package without features; with features, refresh() derives the
    // flag anew.
    p.removable = 1;
    return p;
}

DudedoLauncherCModFeature fake_mod_feature(const char* id, const char* name, const char* group)
{
    DudedoLauncherCModFeature f;
    // The three package fields stay empty here, and feature_get takes an empty field as the sign
    // to fill in the owner's text.
    std::memset(&f, 0, sizeof f);
    put(f.id, id);
    put(f.name, name);
    put(f.group, group);
    return f;
}

DudedoLauncherCModOption fake_mod_option(const char* id, const char* label, int32_t type, const char* value)
{
    DudedoLauncherCModOption o;
    // choice_count stays 0 in the stored record; the option getters set it in the copy they hand
    // out.
    std::memset(&o, 0, sizeof o);
    put(o.id, id);
    put(o.label, label);
    put(o.value, value);
    o.type = type;
    return o;
}

DudedoLauncherCModChoice fake_mod_choice(const char* value, const char* label)
{
    DudedoLauncherCModChoice c;
    std::memset(&c, 0, sizeof c);
    put(c.value, value);
    put(c.label, label);
    return c;
}

// The id is overwritten as well, so afterwards package() finds the record only under the long
// text, unless the test sets an id again. Flags and counts keep their values.
void fake_mod_fill_full(DudedoLauncherCModPackage* p)
{
    full(p->id); full(p->version); full(p->name); full(p->author); full(p->description); full(p->license);
    full(p->source_name); full(p->source_url); full(p->notice);
    for (auto& l : p->author_links) {
        full(l.name);
        full(l.url);
    }
}

// The package fields are no longer empty after this, so feature_get hands them out as they are
// instead of taking the owner's. Lookups through feature() still go by the owning package's id.
void fake_mod_fill_full(DudedoLauncherCModFeature* f)
{
    full(f->id); full(f->package_id); full(f->package_version); full(f->package_name); full(f->name);
    full(f->author); full(f->description); full(f->source_name); full(f->source_url); full(f->group);
    full(f->diagnostic);
    for (auto& l : f->author_links) {
        full(l.name);
        full(l.url);
    }
}

void fake_mod_fill_full(DudedoLauncherCModOption* o)
{
    full(o->id); full(o->label); full(o->description); full(o->group); full(o->value); full(o->default_value);
}

// Logging and counting come before the failure test, so a refused call also shows up in calls. The
// count is shared by all mutating slots. With fail_at = 2 the first call passes, the second sets
// error_text and fails, and the third passes again, with error_text left as it was.
bool FakeModProvider::mutation(const std::string& call)
{
    calls.push_back(call);
    ++mutations;
    if (fail_at > 0 && mutations == fail_at) {
        error_text = fail_error;
        return false;
    }
    return true;
}

FakeModPackage* FakeModProvider::package(const char* id)
{
    for (FakeModPackage& p : packages)
        if (!std::strcmp(p.rec.id, id ? id : ""))
            return &p;
    return nullptr;
}

// Only the first package with the given id is searched, so two packages may use the same feature
// id without clashing.
FakeModFeature* FakeModProvider::feature(const char* package_id, const char* feature_id)
{
    FakeModPackage* p = package(package_id);
    if (!p)
        return nullptr;
    for (FakeModFeature& f : p->features)
        if (!std::strcmp(f.rec.id, feature_id ? feature_id : ""))
            return &f;
    return nullptr;
}

// Walks the packages in order and takes each one's feature count off the index. With packages of 2
// and 3 features, index 3 is not below 2, becomes 1, and selects the second feature of the second
// package. The outputs are written only on success.
bool FakeModProvider::feature_at(int32_t index, FakeModPackage** pp, FakeModFeature** ff)
{
    if (index < 0)
        return false;
    for (FakeModPackage& p : packages) {
        if ((size_t)index < p.features.size()) {
            *pp = &p;
            *ff = &p.features[(size_t)index];
            return true;
        }
        // The index is at least the feature count at this point, so it cannot turn negative and
        // the cast in the next round stays valid.
        index -= (int32_t)p.features.size();
    }
    return false;
}

void FakeModProvider::refresh(FakeModPackage& p)
{
    // Without features there is nothing to derive from, so the flags set by the test or by the
    // enable slot stand.
    if (p.features.empty())
        return;
    bool any = false;
    for (const FakeModFeature& f : p.features)
        any = any || f.rec.enabled;
    // One enabled feature is enough to enable the package and to make it unremovable.
    p.rec.enabled = any;
    p.rec.removable = !any;
}

// The diagnostic and resource slots keep their functions, and nothing here puts the dropped ones
// back.
void FakeModProvider::drop_feature_slots()
{
    table_.feature_count = nullptr;
    table_.feature_get = nullptr;
    table_.feature_option_get = nullptr;
    table_.feature_choice_get = nullptr;
    table_.feature_enable = nullptr;
    table_.feature_set_option = nullptr;
}

FakeModProvider::FakeModProvider()
{
    // Slots that are not assigned below stay null.
    std::memset(&table_, 0, sizeof table_);
    table_.user = this;
    table_.package_count = [](void* u) -> int32_t { return (int32_t)self(u)->packages.size(); };
    table_.package_get = [](void* u, int32_t i, DudedoLauncherCModPackage* out) -> int32_t {
        auto& v = self(u)->packages;
        if (i < 0 || (size_t)i >= v.size() || !out)
            return 0;
        // Has to run before the copy, so that the caller sees flags that match the current
        // features. It also updates the stored record, which version_get reads.
        self(u)->refresh(v[(size_t)i]);
        *out = v[(size_t)i].rec;
        out->option_count = (int32_t)v[(size_t)i].options.size();
        return 1;
    };
    table_.option_get = [](void* u, const char* pid, int32_t i, DudedoLauncherCModOption* out) -> int32_t {
        FakeModPackage* p = self(u)->package(pid);
        if (!p || i < 0 || (size_t)i >= p->options.size())
            return 0;
        *out = p->options[(size_t)i].rec;
        out->choice_count = (int32_t)p->options[(size_t)i].choices.size();
        return 1;
    };
    table_.choice_get = [](void* u, const char* pid, const char* oid, int32_t i,
                           DudedoLauncherCModChoice* out) -> int32_t {
        FakeModPackage* p = self(u)->package(pid);
        FakeModOption* o = p ? find_option(p->options, oid) : nullptr;
        if (!o || i < 0 || (size_t)i >= o->choices.size())
            return 0;
        *out = o->choices[(size_t)i];
        return 1;
    };
    table_.version_count = [](void* u, const char* pid) -> int32_t {
        FakeModPackage* p = self(u)->package(pid);
        return p ? (int32_t)p->versions.size() : 0;
    };
    table_.version_get = [](void* u, const char* pid, int32_t i, DudedoLauncherCModVersion* out) -> int32_t {
        FakeModPackage* p = self(u)->package(pid);
        if (!p || i < 0 || (size_t)i >= p->versions.size())
            return 0;
        std::memset(out, 0, sizeof *out);
        put(out->version, p->versions[(size_t)i].c_str());
        out->selected = p->versions[(size_t)i] == p->rec.version;
        // A version that is not selected can be removed; the selected one follows the package's
        // stored flag. With 1.0 and 1.1 listed, 1.1 selected and the package's flag at 0, 1.0
        // reports 1 and 1.1 reports 0.
        out->removable = !out->selected || p->rec.removable;
        return 1;
    };
    table_.install = [](void* u, const char* path) -> int32_t {
        // Only logs and counts; packages stays as it is, so a test that expects a new entry adds
        // it itself.
        return self(u)->mutation(std::string("install ") + path);
    };
    table_.remove = [](void* u, const char* pid, const char* version) -> int32_t {
        FakeModProvider* s = self(u);
        if (!s->mutation(std::string("remove ") + pid + " " + version))
            return 0;
        // The package goes as a whole; the version appears only in the log. Leaving the loop right
        // after the erase matters, because the later packages move down one place.
        for (size_t i = 0; i < s->packages.size(); i++)
            if (!std::strcmp(s->packages[i].rec.id, pid)) {
                s->packages.erase(s->packages.begin() + (long)i);
                break;
            }
        return 1;
    };
    table_.enable = [](void* u, const char* pid, int32_t on) -> int32_t {
        FakeModProvider* s = self(u);
        if (!s->mutation(std::string("enable ") + pid + " " + std::to_string(on)))
            return 0;
        if (FakeModPackage* p = s->package(pid)) {
            p->rec.enabled = on;
            // The features must follow the package's flag, or refresh() would undo it from their
            // old values at the next package_get.
            for (FakeModFeature& f : p->features)
                f.rec.enabled = on;
        }
        return 1;
    };
    table_.select = [](void* u, const char* pid, const char* version) -> int32_t {
        FakeModProvider* s = self(u);
        if (!s->mutation(std::string("select ") + pid + " " + version))
            return 0;
        // The version is not looked up in versions. If it is not listed there, version_get reports
        // no version as selected.
        if (FakeModPackage* p = s->package(pid))
            put(p->rec.version, version);
        return 1;
    };
    table_.set_option = [](void* u, const char* pid, const char* oid, const char* value) -> int32_t {
        FakeModProvider* s = self(u);
        if (!s->mutation(std::string("set_option ") + pid + " " + oid + " " + value))
            return 0;
        FakeModPackage* p = s->package(pid);
        // An unknown package gives a null option and changes nothing, yet the slot still returns
        // 1, since the result tells only whether mutation() agreed.
        if (FakeModOption* o = p ? find_option(p->options, oid) : nullptr)
            put(o->rec.value, value);
        return 1;
    };
    // The pointer belongs to error_text and is good only until that string changes.
    table_.error = [](void* u) -> const char* { return self(u)->error_text.c_str(); };
    table_.feature_count = [](void* u) -> int32_t {
        int32_t n = 0;
        for (const FakeModPackage& p : self(u)->packages)
            n += (int32_t)p.features.size();
        return n;
    };
    table_.feature_get = [](void* u, int32_t i, DudedoLauncherCModFeature* out) -> int32_t {
        FakeModPackage* p;
        FakeModFeature* f;
        // Counted ahead of the checks, so reads that fail are included.
        self(u)->feature_gets++;
        if (!out || !self(u)->feature_at(i, &p, &f))
            return 0;
        *out = f->rec;
        // Filled in the copy, not in the stored feature, so a version chosen later through select
        // shows at the next read. Texts preset by a test are kept.
        if (!out->package_id[0])
            put(out->package_id, p->rec.id);
        if (!out->package_version[0])
            put(out->package_version, p->rec.version);
        if (!out->package_name[0])
            put(out->package_name, p->rec.name);
        out->option_count = (int32_t)f->options.size();
        return 1;
    };
    table_.feature_option_get = [](void* u, const char* pid, const char* fid, int32_t i,
                                   DudedoLauncherCModOption* out) -> int32_t {
        FakeModFeature* f = self(u)->feature(pid, fid);
        if (!f || i < 0 || (size_t)i >= f->options.size())
            return 0;
        *out = f->options[(size_t)i].rec;
        out->choice_count = (int32_t)f->options[(size_t)i].choices.size();
        return 1;
    };
    table_.feature_choice_get = [](void* u, const char* pid, const char* fid, const char* oid, int32_t i,
                                   DudedoLauncherCModChoice* out) -> int32_t {
        FakeModFeature* f = self(u)->feature(pid, fid);
        FakeModOption* o = f ? find_option(f->options, oid) : nullptr;
        if (!o || i < 0 || (size_t)i >= o->choices.size())
            return 0;
        *out = o->choices[(size_t)i];
        return 1;
    };
    table_.feature_enable = [](void* u, const char* pid, const char* fid, int32_t on) -> int32_t {
        FakeModProvider* s = self(u);
        if (!s->mutation(std::string("feature_enable ") + pid + " " + fid + " " + std::to_string(on)))
            return 0;
        if (FakeModFeature* f = s->feature(pid, fid))
            f->rec.enabled = on;
        return 1;
    };
    table_.feature_set_option = [](void* u, const char* pid, const char* fid, const char* oid,
                                   const char* value) -> int32_t {
        FakeModProvider* s = self(u);
        if (!s->mutation(std::string("feature_set_option ") + pid + " " + fid + " " + oid + " " + value))
            return 0;
        FakeModFeature* f = s->feature(pid, fid);
        if (FakeModOption* o = f ? find_option(f->options, oid) : nullptr)
            put(o->rec.value, value);
        return 1;
    };
    table_.diagnostic_count = [](void* u, const char* pid, const char* fid) -> int32_t {
        FakeModFeature* f = self(u)->feature(pid, fid);
        return f ? (int32_t)f->diagnostics.size() : 0;
    };
    table_.diagnostic_get = [](void* u, const char* pid, const char* fid, int32_t i,
                               DudedoLauncherCModDiagnostic* out) -> int32_t {
        FakeModFeature* f = self(u)->feature(pid, fid);
        if (!f || i < 0 || (size_t)i >= f->diagnostics.size())
            return 0;
        *out = f->diagnostics[(size_t)i];
        return 1;
    };
    // The argument is left out of the log, but the call counts as a mutation and fail_at can hit
    // it.
    table_.commit_netplay = [](void* u, const char*) -> int32_t { return self(u)->mutation("commit_netplay"); };
    table_.feature_resource_count = [](void* u, const char* pid, const char* fid) -> int32_t {
        FakeModFeature* f = self(u)->feature(pid, fid);
        return f ? (int32_t)f->resources.size() : 0;
    };
    table_.feature_resource_get = [](void* u, const char* pid, const char* fid, int32_t i,
                                     DudedoLauncherCModResource* out) -> int32_t {
        FakeModFeature* f = self(u)->feature(pid, fid);
        if (!f || i < 0 || (size_t)i >= f->resources.size())
            return 0;
        *out = f->resources[(size_t)i];
        return 1;
    };
    table_.feature_resource_set_path = [](void* u, const char* pid, const char* fid, const char* rid,
                                          const char* path) -> int32_t {
        FakeModProvider* s = self(u);
        if (!s->mutation(std::string("feature_resource_set_path ") + pid + " " + fid + " " + rid + " " + path))
            return 0;
        // There is no break, so all resources sharing the id are changed. Each one is marked
        // present whatever the path says, even when it is empty.
        if (FakeModFeature* f = s->feature(pid, fid))
            for (DudedoLauncherCModResource& r : f->resources)
                if (!std::strcmp(r.id, rid)) {
                    put(r.path, path);
                    put(r.status, "Selected");
                    r.present = 1;
                }
        return 1;
    };
}

} // namespace kvtest
