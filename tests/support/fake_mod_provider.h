// A mod provider over packages held in memory, for the launcher's mod pages:
// every call of a mutator is logged, the n-th mutation can be made to fail
// (with an error text), any slot of the table can be dropped, and helpers
// fill every text of a record to its full width.
#ifndef KESTROVAN_TESTS_SUPPORT_FAKE_MOD_PROVIDER_H
#define KESTROVAN_TESTS_SUPPORT_FAKE_MOD_PROVIDER_H

#include <string>
#include <vector>

#include "launcher/launcher_entry.h"

namespace kvtest {

struct FakeModOption {
    DudedoLauncherCModOption rec;
    std::vector<DudedoLauncherCModChoice> choices;
};

struct FakeModFeature {
    DudedoLauncherCModFeature rec; // package fields are filled in by feature_get
    std::vector<FakeModOption> options;
    std::vector<DudedoLauncherCModResource> resources;
    std::vector<DudedoLauncherCModDiagnostic> diagnostics;
};

struct FakeModPackage {
    DudedoLauncherCModPackage rec; // version is the selected one
    std::vector<std::string> versions;
    std::vector<FakeModOption> options;
    std::vector<FakeModFeature> features;
};

// Record builders: zeroed records with the given texts.
DudedoLauncherCModPackage fake_mod_package(const char* id, const char* version, const char* name,
                                           const char* author = "");
DudedoLauncherCModFeature fake_mod_feature(const char* id, const char* name, const char* group = "");
DudedoLauncherCModOption fake_mod_option(const char* id, const char* label, int32_t type, const char* value);
DudedoLauncherCModChoice fake_mod_choice(const char* value, const char* label);
// Every char field of the record filled with 'x' up to its last byte, which
// stays the terminator.
void fake_mod_fill_full(DudedoLauncherCModPackage* p);
void fake_mod_fill_full(DudedoLauncherCModFeature* f);
void fake_mod_fill_full(DudedoLauncherCModOption* o);

class FakeModProvider {
public:
    FakeModProvider();
    FakeModProvider(const FakeModProvider&) = delete;
    FakeModProvider& operator=(const FakeModProvider&) = delete;

    // The table; tests may null any slot of it.
    DudedoLauncherCModProvider* table() { return &table_; }
    // The feature slots nulled: the pages' legacy mode.
    void drop_feature_slots();

    std::vector<FakeModPackage> packages;
    // Mutator calls, as "name arg arg ...".
    std::vector<std::string> calls;
    int fail_at = 0;         // the n-th mutation (1-based) fails; 0: none
    int mutations = 0;       // mutations so far
    std::string fail_error = "fake failure";
    std::string error_text;  // what error() answers
    int feature_gets = 0;    // calls of feature_get

    // Counts one mutation: false when it is the one that fails.
    bool mutation(const std::string& call);
    FakeModPackage* package(const char* id);
    FakeModFeature* feature(const char* package_id, const char* feature_id);
    // Flattened feature index -> (package, feature).
    bool feature_at(int32_t index, FakeModPackage** p, FakeModFeature** f);
    void refresh(FakeModPackage& p);

private:
    DudedoLauncherCModProvider table_;
};

} // namespace kvtest

#endif
