/* Handing the player's current choices to the launcher window and acting on
 * its result: play (apply and save settings.toml), closed, relaunch, or
 * window failure (boot with what start-up gathered). */
#ifndef KESTROVAN_HOST_LAUNCHER_HANDOFF_H
#define KESTROVAN_HOST_LAUNCHER_HANDOFF_H

#include "launcher/launcher_entry.h"

PSX_EXTERN_C_BEGIN

typedef int32_t (*LauncherRunFn)(const char* title, DudedoLauncherCSettings* settings,
                                 const DudedoLauncherCGameInfo* info, const char* exe_dir, const char* disc_path,
                                 char* out_disc, int32_t out_size);

/* Test seam: the launcher entry start-up calls (null restores
 * dudedo_launcher_run_window). */
void launcher_handoff_set_runner(LauncherRunFn fn);

/* The label tables this runtime hands the launcher. */
extern const char* const kPsxRendererLabels[3];
extern const char* const kPsxHostShortcutLabels[2];

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <vector>

#include "config/user_settings.h"

struct RuntimeWork;

/* What the block conversions need besides the current settings. */
struct LauncherBlockContext {
    bool offer_vulkan = false;
    bool settings_named_renderer = false;
    std::vector<std::string> languages;
    int32_t disc_count = 0;
    std::string writable_dir;
};

/* Why a path of the current settings stayed out of the block: words for
 * the launcher's pages (empty: it went in whole). */
struct LauncherBlockRefusals {
    std::string bios;
    std::string cards[2];
};

/* Fills a zeroed block from the current settings. A path the system cannot
 * open whole (a memory card: cannot save whole) stays out of the block,
 * named on standard error with the reason, and the reason goes into
 * refusals when given. */
void launcher_block_fill(DudedoLauncherCSettings* block, const KestrovanV4::UserSettings& cur,
                         const LauncherBlockContext& ctx, LauncherBlockRefusals* refusals = nullptr);
/* Takes the block's values back into the current settings after PLAY
 * (BIOS and disc paths are handled by the caller). */
void launcher_block_take(const DudedoLauncherCSettings* block, KestrovanV4::UserSettings& cur,
                         const LauncherBlockContext& ctx);
/* "(USA)", "(Europe)", "(Japan)" or empty, from the region text or else
 * the game id's prefix. */
std::string launcher_region_label(const std::string& region, const std::string& game_id);

/* The launcher decision and hand-off. Returns -1 when boot goes on, else
 * main's exit status. */
int launcher_decide_and_run(RuntimeWork& rw);
#endif

#endif
