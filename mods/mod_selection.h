// What the player chose for an installed package: its version, and which
// features are on with which option values and resource paths. Values are
// texts, as everywhere in the mod code.
#ifndef KESTROVAN_MODS_MOD_SELECTION_H
#define KESTROVAN_MODS_MOD_SELECTION_H

#include <map>
#include <string>

namespace KestrovanV4 {

struct ModFeatureSelection {
    bool enabled = false;
    // enabled is an explicit choice; otherwise the feature's default applies.
    bool enabled_set = false;
    std::map<std::string, std::string> values;     // option id -> value
    std::map<std::string, std::string> resources;  // resource id -> path

    bool operator==(const ModFeatureSelection&) const = default;
};

struct ModSelection {
    // The switch of a legacy package (and of its one feature).
    bool enabled = false;
    // Empty selects the newest installed version.
    std::string version;
    // Option values of a legacy package.
    std::map<std::string, std::string> values;
    std::map<std::string, ModFeatureSelection> features;

    bool operator==(const ModSelection&) const = default;
};

} // namespace KestrovanV4

#endif
