/*
 * Keeps two process-wide tables, one of plugin function pairs and one of resolver functions, both
 * keyed by id. Registering fills an empty place and refuses to overwrite; invoking looks the id up
 * and calls what it finds. The activation and vblank entry points share two helpers and differ
 * only in the member pointer they pass.
 */
#include "mods/mod_registry.h"

#include <utility>

namespace KestrovanV4 {

std::map<std::string, RegisteredPlugin>& registered_plugins()
{
    static std::map<std::string, RegisteredPlugin> s_plugins;
    return s_plugins;
}

std::map<std::string, ModBuiltinResolver>& builtin_resolvers()
{
    static std::map<std::string, ModBuiltinResolver> s_resolvers;
    return s_resolvers;
}

namespace {

bool register_plugin(const std::string& id, ModPluginFn fn, ModPluginFn RegisteredPlugin::*slot)
{
    // Both checks come before the map is touched, because operator[] would otherwise leave an
    // empty entry behind for a rejected id.
    if (!fn || !valid_id(id))
        return false;
    RegisteredPlugin& entry = registered_plugins()[id];
    if (entry.*slot)
        return false;
    entry.*slot = fn;
    return true;
}

void invoke_plugin(const std::string& id, ModPluginFn RegisteredPlugin::*slot)
{
    // Looks up with find, so invoking an unknown id does not add an entry.
    const auto& plugins = registered_plugins();
    auto it = plugins.find(id);
    if (it != plugins.end() && it->second.*slot)
        (it->second.*slot)();
}

} // namespace

bool mod_register_activation_plugin(const std::string& id, ModPluginFn fn)
{
    return register_plugin(id, fn, &RegisteredPlugin::activation);
}

bool mod_register_vblank_plugin(const std::string& id, ModPluginFn fn)
{
    return register_plugin(id, fn, &RegisteredPlugin::vblank);
}

bool mod_plugin_registered(const std::string& id)
{
    const auto& plugins = registered_plugins();
    auto it = plugins.find(id);
    return it != plugins.end() && (it->second.activation || it->second.vblank);
}

void mod_invoke_activation_plugin(const std::string& id)
{
    invoke_plugin(id, &RegisteredPlugin::activation);
}

void mod_invoke_vblank_plugin(const std::string& id)
{
    invoke_plugin(id, &RegisteredPlugin::vblank);
}

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver)
{
    if (!valid_id(id) || !resolver)
        return false;
    // try_emplace keeps an existing resolver, and its second member is then false.
    return builtin_resolvers().try_emplace(id, std::move(resolver)).second;
}

void mod_clear_plugins_for_tests()
{
    registered_plugins().clear();
    mod_clear_function_entry_plugins_for_tests();
}

void mod_clear_builtin_resolvers_for_tests()
{
    builtin_resolvers().clear();
}

} // namespace KestrovanV4

int32_t psx_mod_register_activation_plugin(const char* id, ModPluginFn fn)
{
    // The null test must come first, since building a std::string from a null pointer is
    // undefined.
    return id && KestrovanV4::mod_register_activation_plugin(id, fn) ? 1 : 0;
}

int32_t psx_mod_register_vblank_plugin(const char* id, ModPluginFn fn)
{
    return id && KestrovanV4::mod_register_vblank_plugin(id, fn) ? 1 : 0;
}
