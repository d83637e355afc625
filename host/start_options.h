/* The start options of the command line and the environment rules of the
 * runtime's entry routine. */
#ifndef KESTROVAN_HOST_START_OPTIONS_H
#define KESTROVAN_HOST_START_OPTIONS_H

#include <stdbool.h>

#include "host/netplay.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Text fields point into the process-lifetime argument list (or at string
 * literals); null means "not given". */
typedef struct StartOptions {
    const char* bios_path; /* "bios/SCPH1001.BIN" until chosen */
    bool bios_given;
    const char* game_config_path;
    const char* disc_path;
    const char* writable_dir;
    int32_t renderer_override; /* -1 none, 0 software, 1 OpenGL, 2 Vulkan */
    const char* window_title_override;
    bool force_launcher;
    bool skip_launcher;
    bool show_help; /* --help or -h: print the usage text and end */
    int32_t debug_port; /* --debug-port: the debug server's port; 0 = no server */
} StartOptions;

/* Headless run (no window, no launcher); 0 at load. */
extern int32_t g_headless;

void start_options_defaults(StartOptions* opts);

/* Reads argv left to right into opts and net (either may not be null).
 * A second positional item, an unknown option, an option whose value is
 * missing and an unknown renderer word are each reported on standard error
 * in one line and ignored. */
void start_options_parse(StartOptions* opts, NetplayConfig* net, int argc, char** argv);

/* Whether the command line asks for the usage text, read as
 * start_options_parse reads it but without reporting anything or changing
 * a module setting. */
bool start_options_wants_help(int argc, char** argv);

/* The usage text: every option with what it does. */
const char* start_options_usage(void);

/* The value of the path option at *index: the longest blank-joined run of
 * the following items that names an existing file-system entry, else the
 * next item alone. *index is left on the last item consumed. The text is
 * kept in the argument list for the whole run. Null, with *index unchanged,
 * when no item follows. */
const char* take_path_argument(int argc, char** argv, int* index);

/* Keeps a copy of text for the whole run and returns it. */
const char* start_options_keep(const char* text);

/* PSX_HEADLESS truthy: g_headless = 1 and skip_launcher. */
void start_options_apply_headless_env(StartOptions* opts);

/* Set, not empty and not beginning with "0". */
bool env_truthy(const char* name);
/* Set at all, whatever the value (also empty). */
bool env_is_set(const char* name);
/* The default when unset or empty, else the value read as an unsigned
 * number with automatic base. */
uint32_t env_u32_or_default(const char* name, uint32_t fallback);
/* PSX_LOAD_SLOT: the slot when set and 0..11, else -1. */
int32_t start_options_env_load_slot(void);
/* PSX_BIOS_HLE / PSX_BIOS_HLE_KEEP_INTRO style override: wish unchanged when
 * the variable is unset, else truthiness decides. */
bool env_override_flag(const char* name, bool wish);

PSX_EXTERN_C_END

#endif
