// The trusted plugin registry (activation and vblank functions by plugin id)
// and the built-in resolver registry (resolver functions by id). Both are
// created on first use, so registrations from static initialisers of any
// translation unit find them.
#ifndef KESTROVAN_MODS_MOD_REGISTRY_H
#define KESTROVAN_MODS_MOD_REGISTRY_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_plugin.h"
#include "mods/mod_resolution.h"

namespace KestrovanV4 {

struct RegisteredPlugin {
    ModPluginFn activation = nullptr;
    ModPluginFn vblank = nullptr;
};

// Appends the writes of package under selection to writes and its problems to
// errors; false when it failed.
using ModBuiltinResolver =
    std::function<bool(const ModPackage& package, const ModSelection& selection,
                       const ModBuiltinResolverContext& context, std::vector<ModResolution::Write>& writes,
                       std::vector<std::string>& errors)>;

std::map<std::string, RegisteredPlugin>& registered_plugins();
std::map<std::string, ModBuiltinResolver>& builtin_resolvers();

// False for a null function, an invalid id or a kind already registered for
// the id; the first registration stays.
bool mod_register_activation_plugin(const std::string& id, ModPluginFn fn);
bool mod_register_vblank_plugin(const std::string& id, ModPluginFn fn);
// The id has an activation or a vblank function.
bool mod_plugin_registered(const std::string& id);
// Run the function of that kind when the id has one; otherwise nothing.
void mod_invoke_activation_plugin(const std::string& id);
void mod_invoke_vblank_plugin(const std::string& id);
// False for an invalid id, an empty function or an id already taken.
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver);

// Forgets the registered plugins and the function-entry hooks they set.
void mod_clear_plugins_for_tests();
void mod_clear_function_entry_plugins_for_tests();
void mod_clear_builtin_resolvers_for_tests();

} // namespace KestrovanV4

#endif
