/* Registration of compiled-in mod plugins by id, for plugin code written in
 * C or C++. A [[plugin]] entry of a manifest names a plugin by this id. */
#ifndef KESTROVAN_MODS_MOD_PLUGIN_H
#define KESTROVAN_MODS_MOD_PLUGIN_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef void (*ModPluginFn)(void);

/* 1 when fn was stored for id; 0 for a null id or fn, an id that is not a
 * valid mod id, or an id that already has a function of that kind (the first
 * registration stays). Safe to call from static initialisers. */
int32_t psx_mod_register_activation_plugin(const char* id, ModPluginFn fn);
int32_t psx_mod_register_vblank_plugin(const char* id, ModPluginFn fn);

PSX_EXTERN_C_END

#endif
