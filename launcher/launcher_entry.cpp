#include "launcher/launcher_entry.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/env.h"

extern char** environ;

const char* g_lnch_argv0 = nullptr;

static int32_t s_preserve_sdl = 0;

int32_t dudedo_launcher_run_window(const char* title, DudedoLauncherCSettings* settings,
                                   const DudedoLauncherCGameInfo* info, const char* exe_dir,
                                   const char* disc_path, char* out_disc, int32_t out_size)
{
    (void)title;
    (void)settings;
    (void)info;
    (void)exe_dir;
    (void)disc_path;
    if (out_disc && out_size > 0)
        out_disc[0] = '\0';
    return LAUNCHER_RESULT_FAILED;
}

void dudedo_launcher_set_preserve_sdl(int32_t preserve) { s_preserve_sdl = preserve != 0; }
int32_t dudedo_launcher_preserve_sdl(void) { return s_preserve_sdl; }

static int32_t boot_timing_rule(const char* name)
{
    (void)name;
    const char* v = platform_env_get("PSX_LAUNCHER_BOOT_TIMING");
    if (!v || !*v)
        v = platform_env_get("LNG_BOOT_TIMING");
    return v && *v && v[0] != '0';
}

void launcher_boot_timing_mark(const char* label)
{
    static int32_t s_on = -1;
    static uint64_t s_t0 = 0;
    static uint64_t s_prev = 0;
    if (s_on < 0) {
        s_on = boot_timing_rule(nullptr);
        s_t0 = s_prev = platform_monotonic_ns();
    }
    if (!s_on)
        return;
    const uint64_t now = platform_monotonic_ns();
    std::fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", (double)(now - s_prev) / 1e6,
                 (double)(now - s_t0) / 1e6, (label && *label) ? label : "?");
    std::fflush(stderr);
    s_prev = now;
}

void psx_game_codegen_forward_if_built(int argc, char** argv)
{
    (void)argc;
    (void)argv;
}

void psx_game_codegen_relaunch_or_exit(const char* disc_path)
{
    (void)disc_path;
    std::fflush(stdout);
    std::fflush(stderr);
    const char* exe = g_lnch_argv0;
    if (!exe || !*exe)
        std::exit(1);
    char* args[] = {const_cast<char*>(exe), const_cast<char*>("--launcher"), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, exe, nullptr, nullptr, args, environ) != 0)
        std::exit(1);
    std::exit(0);
}
