#include "launcher/launcher_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/env.h"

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
    g_last_relaunch_exe[0] = '\0';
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

char g_last_relaunch_exe[512];

int32_t dudedo_launcher_relaunch_exe(char* buf, int32_t size)
{
    if (!buf || size <= 0 || g_last_relaunch_exe[0] == '\0')
        return 0;
    const size_t n = std::strlen(g_last_relaunch_exe);
    if (n >= (size_t)size)
        return 0;
    std::memcpy(buf, g_last_relaunch_exe, n + 1);
    return 1;
}
