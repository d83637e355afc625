// What the two halves of the launcher's binding bridge share.
#ifndef KESTROVAN_INPUT_LAUNCHER_BINDS_INTERNAL_H
#define KESTROVAN_INPUT_LAUNCHER_BINDS_INTERNAL_H

#include <cstdint>

#include "launcher/launcher_model.h"

// The model's console id, or null without a profile.
const char* lb_system_id(const LauncherModel* m);
bool lb_is(const LauncherModel* m, const char* id);
// The PS1 keyboard file: the bindings path, or "keybinds.ini".
const char* lb_psx_keybinds_file(void);
// Reports a failed store write on standard error, once per file until the
// next launcher_binds_load.
void lb_report(const char* path, int32_t status);

#endif
