/*
 * Runs one launcher session from the caller's records to a result code. It opens the platform
 * window, fills a model from the settings and game information, picks a colour theme from the
 * system ID and hands all three to the backend loop. Only a play or relaunch answer carries the
 * choices back: the model is committed to the settings, the disc path is copied out, and a
 * relaunch target is left in a global for the caller to fetch afterwards. Beside that stand the
 * text lookup, the switch that keeps SDL running, and start-up timing marks on standard error.
 */
#include "launcher/launcher_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <string>

#include "input/launcher_binds.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_ui.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/env.h"

const char* g_lnch_argv0 = nullptr;

static int32_t s_preserve_sdl = 0;

namespace {

LauncherColor rgb(float r, float g, float b, float a = 1.0f) { return LauncherColor{r, g, b, a}; }

LauncherTheme base_theme()
{
    LauncherTheme t;
    // Any theme member not set below is therefore 0. Colour parts run from 0 to 1.
    std::memset(&t, 0, sizeof t);
    t.bg = rgb(0.039f, 0.051f, 0.086f);
    t.bg_alt = rgb(0.071f, 0.090f, 0.145f);
    t.surface = rgb(0.078f, 0.102f, 0.157f);
    t.surface_raised = rgb(0.125f, 0.165f, 0.243f);
    t.control = rgb(0.106f, 0.137f, 0.208f);
    t.control_hover = rgb(0.145f, 0.188f, 0.278f);
    t.border = rgb(0.169f, 0.208f, 0.314f);
    t.accent = rgb(0.604f, 0.361f, 1.000f);
    t.accent_dim = rgb(0.431f, 0.247f, 0.812f);
    t.text_on_accent = rgb(1, 1, 1);
    t.caption = rgb(0.604f, 0.361f, 1.000f);
    t.text = rgb(0.925f, 0.933f, 0.965f);
    t.text_dim = rgb(0.529f, 0.565f, 0.659f);
    t.ok = rgb(0.275f, 0.890f, 0.608f);
    t.warn = rgb(0.961f, 0.698f, 0.235f);
    t.nav_cursor = rgb(0.220f, 0.882f, 0.902f);
    t.scanline = rgb(0, 0, 0, 0.18f);
    t.space_xs = 4;
    t.space_sm = 8;
    t.space_md = 16;
    t.space_lg = 24;
    t.radius_sm = 6;
    t.radius_lg = 14;
    t.row_height = 44;
    t.font_size = 18;
    t.spare_metric_0 = 34;
    t.spare_metric_1 = 13;
    t.focus_ring_width = 2.5f;
    t.scanlines = 1;
    return t;
}

// The other consoles differ from the default palette in their accent.
LauncherTheme accented(float r, float g, float b, int scanlines)
{
    LauncherTheme t = base_theme();
    t.accent = t.caption = rgb(r, g, b);
    // The dim accent is derived, with blue lowered less than red and green: 0.431, 0.361, 0.902
    // becomes about 0.310, 0.260, 0.740.
    t.accent_dim = rgb(r * 0.72f, g * 0.72f, b * 0.82f);
    t.scanlines = scanlines;
    return t;
}

} // namespace

// Goes by the first two or three letters in either case, so "psx" and "PS1" both give "psx", and
// "gbx" falls back to "gb". Null, empty and unmatched IDs give "default". The answer is a literal
// and needs no freeing.
const char* launcher_theme_family(const char* id)
{
    if (!id || !id[0])
        return "default";
    // The third character is read only when the second is not the terminator, so a one-letter ID
    // is not read past its end.
    const char a = ascii_upper(id[0]), b = ascii_upper(id[1]), c = id[1] ? ascii_upper(id[2]) : '\0';
    if (a == 'P' && b == 'S')
        return "psx";
    if (a == 'G' && b == 'B')
        return c == 'A' ? "gba" : (c == 'C' ? "gbc" : "gb");
    if (a == 'G' && b == 'E')
        return "genesis";
    if (a == 'N' && id[1] == '6' && id[2] == '4')
        return "n64";
    if (a == 'N' && b == 'E' && c == 'S')
        return "nes";
    if (a == 'N' && b == 'D' && c == 'S')
        return "nds";
    return "default";
}

LauncherTheme launcher_theme_for_system(const char* id)
{
    // Held as a std::string so that == below compares the text and not the pointers.
    const std::string family = launcher_theme_family(id);
    if (family == "psx") {
        // This family sets its own backgrounds, controls and texts; the ok, warn and cursor
        // colours and all sizes stay those of base_theme.
        LauncherTheme t = base_theme();
        t.bg = rgb(0.039f, 0.047f, 0.078f);
        t.bg_alt = rgb(0.063f, 0.078f, 0.122f);
        t.surface = rgb(0.071f, 0.094f, 0.149f);
        t.surface_raised = rgb(0.110f, 0.153f, 0.251f);
        t.control = rgb(0.086f, 0.114f, 0.180f);
        t.control_hover = rgb(0.129f, 0.176f, 0.271f);
        t.border = rgb(0.157f, 0.196f, 0.282f);
        t.accent = rgb(0.180f, 0.490f, 1.000f);
        t.accent_dim = rgb(0.102f, 0.353f, 0.839f);
        t.caption = rgb(0.180f, 0.490f, 1.000f);
        t.text = rgb(0.910f, 0.925f, 0.961f);
        t.text_dim = rgb(0.494f, 0.541f, 0.639f);
        t.scanlines = 0;
        return t;
    }
    if (family == "gba")
        return accented(0.431f, 0.361f, 0.902f, 0);
    if (family == "gbc")
        return accented(0.902f, 0.361f, 0.561f, 0);
    if (family == "gb")
        return accented(0.478f, 0.745f, 0.298f, 0);
    if (family == "genesis")
        return accented(0.902f, 0.200f, 0.200f, 1);
    if (family == "n64")
        return accented(0.200f, 0.702f, 0.345f, 0);
    if (family == "nes")
        return accented(0.851f, 0.180f, 0.204f, 0);
    if (family == "nds")
        return accented(0.600f, 0.620f, 0.680f, 0);
    return base_theme();
}

// If the window cannot open, it returns before a model exists. A closed launcher returns before
// the commit and before out_disc is touched, so the caller must not read out_disc after that
// result.
int32_t dudedo_launcher_run_window(const char* title, DudedoLauncherCSettings* settings,
                                   const DudedoLauncherCGameInfo* info, const char* exe_dir,
                                   const char* disc_path, char* out_disc, int32_t out_size)
{
    (void)exe_dir;
    // Cleared first, so a target left by an earlier run cannot be taken for this one's.
    g_last_relaunch_exe[0] = '\0';
    launcher_boot_timing_mark("rui:run_window:enter");
    LauncherPlatform platform;
    if (!launcher_platform_open(&platform, title ? title : "Launcher", 1100, 880))
        return LAUNCHER_RESULT_FAILED;
    // The model is large (every binding name of every player); it lives on
    // the heap for the run.
    std::unique_ptr<LauncherModel> model(new LauncherModel());
    if (info)
        launcher_platform_set_icon(&platform, info->icon_path);
    launcher_model_init(model.get(), settings, info, disc_path);
    launcher_binds_load(model.get(), info ? info->config_ini_path : nullptr, info ? info->bindings_path : nullptr);
    launcher_boot_timing_mark("rui:model+binds_ready");
    const LauncherTheme theme = launcher_theme_for_system(info ? info->system_id : nullptr);
    const int32_t action = launcher_backend_run(&platform, model.get(), &theme);
    launcher_platform_close(&platform);
    if (action != LAUNCHER_EXIT_PLAY && action != LAUNCHER_EXIT_RELAUNCH)
        return LAUNCHER_RESULT_CLOSED;
    if (settings)
        launcher_model_commit(model.get(), settings);
    // The pointer may lead into the model, which is freed on return, so the text is copied out
    // below.
    const char* rom = launcher_model_effective_rom_path(model.get());
    if (out_disc && out_size > 0) {
        // With no path from the model, the disc the caller passed in is the answer.
        const char* chosen = rom && *rom ? rom : (disc_path ? disc_path : "");
        // Whole or not at all: a cut path would name another disc. An
        // empty answer leaves the caller its own disc.
        if (std::strlen(chosen) < (size_t)out_size) {
            // The strict comparison leaves room for the terminator: an out_size of 10 takes at
            // most 9 characters.
            std::memcpy(out_disc, chosen, std::strlen(chosen) + 1);
        } else {
            std::fprintf(stderr, "kestrovan: disc %s refused: it is longer than the caller takes (%d bytes)\n",
                         chosen, (int)out_size - 1);
            out_disc[0] = '\0';
        }
    }
    if (action == LAUNCHER_EXIT_PLAY)
        return LAUNCHER_RESULT_PLAY;
    // An empty relaunch_path still gives the relaunch result, with the global left empty.
    if (model->relaunch_path[0])
        std::snprintf(g_last_relaunch_exe, sizeof g_last_relaunch_exe, "%s", model->relaunch_path);
    return LAUNCHER_RESULT_RELAUNCH;
}

const char* launcher_i18n_language(void) { return "en"; }
// Texts pass through unchanged, so the result lives as long as the argument; null becomes an empty
// text, which callers can print directly.
const char* launcher_i18n_text(const char* text) { return text ? text : ""; }

// The platform call takes the opposite sense: preserve 5 is stored as 1 and passed on as false.
void dudedo_launcher_set_preserve_sdl(int32_t preserve)
{
    s_preserve_sdl = preserve != 0;
    launcher_platform_set_quit_sdl(!preserve);
}
int32_t dudedo_launcher_preserve_sdl(void) { return s_preserve_sdl; }

// The second variable is asked only when the first is unset or empty, so "0" in the first turns
// timing off even with "1" in the second. Only the first character counts: "01" is off too.
static int32_t boot_timing_rule(const char* name)
{
    (void)name;
    const char* v = platform_env_get("PSX_LAUNCHER_BOOT_TIMING");
    if (!v || !*v)
        v = platform_env_get("LNG_BOOT_TIMING");
    return v && *v && v[0] != '0';
}

static void (*s_boot_timing_hook)(const char*) = nullptr;

void launcher_boot_timing_set_hook_for_tests(void (*hook)(const char* label)) { s_boot_timing_hook = hook; }

void launcher_boot_timing_mark(const char* label)
{
    // Called ahead of the timing test, so the hook sees marks even when nothing is printed.
    if (s_boot_timing_hook)
        s_boot_timing_hook(label);
    static int32_t s_on = -1;
    static uint64_t s_t0 = 0;
    static uint64_t s_prev = 0;
    // -1 means not decided yet. The first mark reads the environment once and becomes the zero
    // point; later changes to the variables have no effect.
    if (s_on < 0) {
        s_on = boot_timing_rule(nullptr);
        s_t0 = s_prev = platform_monotonic_ns();
    }
    if (!s_on)
        return;
    const uint64_t now = platform_monotonic_ns();
    // For marks at 0, 12 and 30 ms, the third line shows +18 and a total of 30.
    std::fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", (double)(now - s_prev) / 1e6,
                 (double)(now - s_t0) / 1e6, (label && *label) ? label : "?");
    std::fflush(stderr);
    // now was taken before the printing, so the time spent printing counts towards the next
    // interval.
    s_prev = now;
}

char g_last_relaunch_exe[LAUNCHER_PATH_BYTES];

// On 0 the buffer is left untouched. A target of 20 characters needs a size of at least 21 for its
// terminator.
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
