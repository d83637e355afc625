/* The runtime's entry routine: command line, configuration, mods, the
 * launcher, boot of the machine, the front end and the guest, then the
 * exit. The product's main() only calls it; tests call it in-process. */
#ifndef KESTROVAN_HOST_RUNTIME_MAIN_H
#define KESTROVAN_HOST_RUNTIME_MAIN_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Runs the whole start-up and the guest; returns main's exit status. */
int psx_runtime_main(int argc, char** argv);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <vector>

/* Path of the game.toml of the run (empty when none), and of settings.toml
 * (empty when the system cannot open it): whole. */
extern std::string g_active_config_path;
extern std::string g_runtime_settings_path;
/* Why settings.toml could not be read at this run's start (the file or
 * the reader), or empty: while set, no save of the run writes the file. */
extern std::string g_runtime_settings_unread;

#include <memory>

#include "host/module_settings.h"
#include "host/netplay.h"
#include "host/overlay_worker.h"
#include "host/start_options.h"

/* One warm CD route of game.toml: the LBA that arms it, the LBAs it
 * streams and how many sectors per frame. */
struct RuntimeWarmRoute {
    int32_t arm_lba = 0;
    std::vector<int32_t> lbas;
    int32_t sectors_per_frame = 0;
};

/* Everything start-up gathers and later steps read: plain values of the
 * entry routine, alive until it returns. */
struct RuntimeWork {
    int argc = 0;
    char** argv = nullptr;
    const char* argv0 = "";
    StartOptions opts{};
    NetplayConfig net{};
    StartupWork w;
    std::string exe_dir;
    std::string game_config_path; /* empty: the run has no game.toml */
    std::string game_dir;
    std::string bios_path;
    bool bios_given = false;
    std::string settings_path;
    bool settings_named_renderer = false;
    bool settings_skip_launcher = false;
    std::string disc_speed;
    uint32_t instant_budget = 0;
    std::vector<RuntimeWarmRoute> warm_routes;
    std::vector<std::string> languages; /* the game's language codes */
    bool overlay_cache = false;
    /* The overlay-cache worker, when game.toml switches the cache on. */
    std::unique_ptr<OverlayWorkerThread> overlay_worker;
    std::string effective_disc; /* what the drive mounts, empty drive when empty */
};

/* The start-up steps up to the launcher decision. Returns -1 to go on, or
 * main's exit status. */
int runtime_startup(RuntimeWork& rw);
#endif

#endif
