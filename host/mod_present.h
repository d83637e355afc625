/* Presentation settings that mods own: plain exported setters that
 * validate, store a runtime setting, print one line ("kestrovan: mod
 * selected ..." or "kestrovan: mod rejected ...") and return 1 or 0, plus
 * the mods' per-frame hooks. */
#ifndef KESTROVAN_HOST_MOD_PRESENT_H
#define KESTROVAN_HOST_MOD_PRESENT_H

#include <stdbool.h>

#include "machine/psx_abi.h"
#include "platform/fs.h"

PSX_EXTERN_C_BEGIN

extern int32_t g_frame_interpolation_blend; /* 0 linear crossfade, 1 motion-adaptive clarity */

/* What the controller presentation policy is asked once per pad sample;
 * it answers 1 (analog) or 2 (digital), anything else keeps the default. */
typedef struct ControllerPolicyRequest {
    uint32_t size;          /* 48 */
    uint32_t player;        /* 1-based host player */
    uint32_t reserved;
    uint32_t default_mode;  /* 1 analog, 2 digital */
    uint32_t current_mode;  /* equal to default_mode */
    uint32_t stick_active;  /* a left stick is pushed beyond the dead zone */
    uint32_t dpad_active;   /* a d-pad direction is held */
    uint32_t buttons;       /* the pad word (active-low) */
    uint32_t lx, ly, rx, ry;
} ControllerPolicyRequest;
typedef uint32_t (*ModControllerPolicyFn)(const ControllerPolicyRequest* request);
typedef struct ModControllerPolicy {
    ModControllerPolicyFn callback;
    int32_t initial_mode;
    bool config_capable;
} ModControllerPolicy;
extern ModControllerPolicy g_mod_controller_policy;

int32_t psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den);
int32_t psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den);
int32_t psx_mod_set_native_vblank_rate(uint32_t rate);
int32_t psx_mod_set_frame_interpolation(uint32_t presents_per_second);
int32_t psx_mod_set_frame_interpolation_blend(uint32_t blend);
int32_t psx_mod_set_auto_skip_fmv(uint32_t on);
/* path: a PNG file inside the package folder of the mod being activated
 * (relative to it, or absolute within it). */
int32_t psx_mod_set_bezel_artwork(const char* path);
/* The artwork the player chose for the bezel plugin (its "artwork"
 * resource): a PNG file within the limits, wherever it lies. */
int32_t mod_present_set_chosen_bezel_artwork(const char* path);
int32_t psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames);
int32_t psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int32_t psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode);
int32_t psx_mod_set_controller_presentation_policy(uint32_t player, ModControllerPolicyFn callback,
                                                   int32_t initial_mode, int32_t config_capable);

typedef void (*ModFrameHook)(void);
void mod_register_frame_hook(ModFrameHook hook);
/* Calls every hook in registration order. */
void mod_run_frame_hooks(void);
/* Forgets every hook (a test's fresh start). */
void mod_clear_frame_hooks_for_tests(void);

/* The package folder of the mod whose plugin is being activated (set by
 * the mod runtime around activation; null clears it). Bezel artwork is
 * accepted only from inside it. */
void mod_present_set_package_dir(const char* dir);

/* Limits on bezel artwork. */
#define BEZEL_MAX_FILE_BYTES (16u * 1024u * 1024u)
#define BEZEL_MAX_DIMENSION 4096u

/* Reads and decodes the accepted bezel artwork into 0xAABBGGRR bytes
 * (R, G, B, A in memory); free() the pixels. 0 when the file is no longer
 * a PNG within the limits or cannot be decoded. */
int32_t bezel_artwork_load(const char* path, uint8_t** pixels, int32_t* width, int32_t* height);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
/* The accepted bezel artwork (a resolved path, whole), empty when none. */
extern std::string g_bezel_path;
#endif

#endif
