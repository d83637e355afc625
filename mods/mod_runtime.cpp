#include "mods/mod_runtime.h"

#include "launcher/launcher_entry.h"

/* No mods or translation tables are loaded yet. */
void mod_runtime_on_vblank(void) {}
void mod_runtime_on_savestate_loaded(void) {}
void psx_mod_function_entry(struct CPUState*, uint32_t) {}
/* No mod plan is resolved into the running machine yet. */
void mod_runtime_on_dispatch(uint32_t) {}

/* Every slot empty: the launcher offers no mod operation yet. */
static const DudedoLauncherCModProvider s_provider = {};

const DudedoLauncherCModProvider* mod_runtime_launcher_provider(void) { return &s_provider; }
