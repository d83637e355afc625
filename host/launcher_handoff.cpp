#include "host/launcher_handoff.h"
#include "platform/fs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/config_shared.h"
#include "devices/sio.h"
#include "disc/bios_select.h"
#include "disc/disc_select.h"
#include "disc/runtime_paths_cfg.h"
#include "host/exit_trace.h"
#include "host/module_settings.h"
#include "host/runtime_main.h"
#include "host/runtime_paths.h"
#include "input/controller_map.h"
#include "input/launcher_binds.h"
#include "launcher/launcher_callbacks.h"
#include "machine/psx_bios_backend.h"
#include "platform/ascii.h"
#include "platform/env.h"
#include "platform/sdl_core.h"
#include "states/host_volume.h"

namespace fs = std::filesystem;
using KestrovanV4::UserSettings;

static LauncherRunFn s_runner = nullptr;

const char* const kPsxRendererLabels[3] = {"Software", "OpenGL (Recommended)", "Vulkan"};
const char* const kPsxHostShortcutLabels[2] = {"Rewind", "Save states"};

void launcher_handoff_set_runner(LauncherRunFn fn) { s_runner = fn; }

static void copy_text(char* dst, size_t size, const std::string& text)
{
    std::snprintf(dst, size, "%s", text.c_str());
}

/* A path goes into the block whole or not at all: a cut one would name
 * another file, which PLAY would then write back into settings.toml. One
 * that does not fit is named with the reason and the field left empty (the
 * launcher shows the reason there instead, and PLAY keeps the player's
 * path in settings.toml). why is platform_path_refusal's, or
 * platform_saved_path_refusal's for a file the game saves. Returns the
 * reason, or an empty text when the path went in. */
static std::string copy_path(char* dst, size_t size, const std::string& path, const char* what,
                             const char* (*refusal)(const char*) = platform_path_refusal)
{
    const char* why = refusal(path.c_str());
    if (!why && path.size() < size) {
        std::memcpy(dst, path.c_str(), path.size() + 1);
        return std::string();
    }
    const std::string words = why ? why : "it is longer than the launcher takes";
    std::fprintf(stderr, "kestrovan: %s %s refused: %s\n", what, path.c_str(), words.c_str());
    dst[0] = '\0';
    return words;
}

/* A path field of the block as the launcher left it, read no further than
 * the field. */
static std::string block_path(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

static std::string lower_trimmed(const std::string& text)
{
    return ascii_lower(trim_copy(text));
}

/* 0 none, 1 keyboard, 2 a gamepad (by kind or by device name). */
static int32_t source_kind(const std::string& text)
{
    const std::string t = lower_trimmed(text);
    if (t == "none")
        return 0;
    if (t == "keyboard")
        return 1;
    return 2;
}

static int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void launcher_block_fill(DudedoLauncherCSettings* b, const UserSettings& cur, const LauncherBlockContext& ctx,
                         LauncherBlockRefusals* refusals)
{
    const bool wide169 = cur.aspect_w * 9 == cur.aspect_h * 16;
    const bool wide219 = cur.aspect_w * 9 == cur.aspect_h * 21;
    b->video_mode = 2;
    b->window_scale = clamp_i32(cur.window_width / 320, 1, 6);
    b->fullscreen = cur.fullscreen;
    b->linear_filter = cur.texture_filtering != 0;
    b->widescreen = wide169;
    b->widescreen_copy = wide169;
    b->spare_one = 1;
    b->audio_frequency = (int32_t)cur.frequency;
    b->volume = host_volume_get();
    b->source[0] = source_kind(cur.player_device[0]);
    if (b->source[0] == 2 && !KestrovanV4::device_text_names_pad_kind(cur.player_device[0]))
        std::snprintf(b->gamepad_guid[0], sizeof b->gamepad_guid[0], "%.39s",
                      trim_copy(cur.player_device[0]).c_str());
    b->deadzone[0] = (int32_t)(((int64_t)cur.player_deadzone[0] * 100 + 16383) / 32767);
    b->pad_mode[0] = (int32_t)cur.player_pad_mode[0];
    b->skip_launcher = cur.skip_launcher;
    b->aspect_index = wide219 ? 2 : (wide169 ? 1 : 0);
    b->window_width = cur.window_width;
    b->vsync = cur.vsync == 0 ? 2 : (cur.vsync < 0 ? 3 : 1);

    int32_t r = cur.renderer;
    if (r < 0 || r > 1 + (ctx.offer_vulkan ? 1 : 0))
        r = 1;
    if (r == 0 && !ctx.settings_named_renderer)
        r = 1;
    b->renderer = r;
    b->supersampling = cur.supersampling;
    b->antialiasing = cur.antialiasing;
    b->texture_filtering = cur.texture_filtering;
    b->screen_kind = cur.crt_filter;
    b->frame_interpolation = cur.frame_interpolation;
    b->frame_interpolation_fps = cur.frame_interpolation_fps;
    b->spu_hq = cur.spu_hq;
    b->auto_skip_fmv = cur.auto_skip_fmv;
    b->turbo_loads = cur.turbo_loads;

    b->language_index = 0;
    for (size_t i = 0; i < ctx.languages.size(); ++i)
        if (ctx.languages[i] == cur.language) {
            b->language_index = (int32_t)i;
            break;
        }

    LauncherBlockRefusals said;
    if (cur.has_bios_path && !cur.bios_path.empty()) {
        const std::string why = copy_path(b->bios_path, sizeof b->bios_path, cur.bios_path.string(), "BIOS");
        if (!why.empty())
            said.bios = "Your BIOS cannot be used: " + why + ". Browse for it again, or Use OpenBIOS.";
    }
    const std::string card1 = cur.has_card1 && !cur.card1.empty()
                                  ? cur.card1.string()
                                  : (fs::path(ctx.writable_dir) / "card1.mcd").string();
    const std::string card2 = cur.has_card2 && !cur.card2.empty()
                                  ? cur.card2.string()
                                  : (fs::path(ctx.writable_dir) / "card2.mcd").string();
    /* A card is saved through a temporary file beside it: one whose save
     * cannot land is refused here, not found out when the saves are lost. */
    const std::string* cards[2] = {&card1, &card2};
    for (int c = 0; c < 2; ++c) {
        const std::string why = copy_path(b->memcard_path[c], sizeof b->memcard_path[c], *cards[c], "memory card",
                                          platform_saved_path_refusal);
        if (!why.empty())
            said.cards[c] = "Card refused: " + why + ".";
    }
    if (refusals)
        *refusals = said;
    b->memcard_enabled[0] = cur.enable1;
    b->memcard_enabled[1] = cur.enable2;
    copy_text(b->player_name, sizeof b->player_name, cur.player_name);
    b->geometry_correction = cur.geometry_correction;
    b->perspective_texturing = cur.perspective_texturing;
    b->multitap = cur.multitap;
    b->multitap_analog = cur.multitap_analog;
    b->shortcut_pad[0] =
        module_settings_pad_hotkey_or_default((int64_t)cur.rewind_pad, MODULE_HOTKEY_PAD_REWIND_DEFAULT);
    b->shortcut_pad[1] = module_settings_pad_hotkey_or_default((int64_t)cur.save_state_menu_pad,
                                                              MODULE_HOTKEY_PAD_SAVE_STATE_MENU_DEFAULT);
    b->rewind_depth = cur.rewind_depth < 1 ? 50 : cur.rewind_depth;
    b->rewind_interval = cur.rewind_interval < 1 ? 15 : cur.rewind_interval;
    b->fmv_filter = (cur.fmv_filter < 4 ? cur.fmv_filter : 0) + 1;
    b->rewind = cur.rewind;
    b->disc_number = cur.disc_selected;
}

void launcher_block_take(const DudedoLauncherCSettings* b, UserSettings& cur, const LauncherBlockContext& ctx)
{
    cur.has_fullscreen = true;
    cur.fullscreen = b->fullscreen;
    cur.has_frequency = true;
    cur.frequency = (uint32_t)b->audio_frequency;
    cur.has_volume = true;
    cur.volume = b->volume;
    host_volume_set(b->volume);

    cur.has_player_device[0] = true;
    if (b->source[0] == 1) {
        cur.player_device[0] = "keyboard";
        cur.has_player_pad_mode[0] = true;
        cur.player_pad_mode[0] = KestrovanV4::PadMode::Digital;
    } else if (b->source[0] == 0) {
        cur.player_device[0] = "none";
    } else if (b->gamepad_guid[0][0] != '\0') {
        cur.player_device[0] = std::string(b->gamepad_guid[0], strnlen(b->gamepad_guid[0], 40));
    } else if (KestrovanV4::launcher_source_from_device(cur.player_device[0]) != 2) {
        cur.player_device[0] = "gamepad";
    }
    if (b->source[0] != 1 && (b->pad_mode[0] == 1 || b->pad_mode[0] == 2)) {
        cur.has_player_pad_mode[0] = true;
        cur.player_pad_mode[0] = (KestrovanV4::PadMode)b->pad_mode[0];
    }
    const int32_t percent = clamp_i32(b->deadzone[0], 0, 100);
    cur.has_player_deadzone[0] = true;
    cur.player_deadzone[0] = (uint32_t)(percent * 32767 / 100);
    cur.has_deadzone = true;
    cur.deadzone = cur.player_deadzone[0];

    cur.has_skip_launcher = true;
    cur.skip_launcher = b->skip_launcher != 0;
    cur.has_aspect_ratio = true;
    if (b->aspect_index == 1) {
        cur.aspect_w = 16;
        cur.aspect_h = 9;
    } else if (b->aspect_index == 2) {
        cur.aspect_w = 21;
        cur.aspect_h = 9;
    } else {
        cur.aspect_w = 4;
        cur.aspect_h = 3;
    }
    // No width is the maximised window, not a width the player chose.
    cur.has_window_width = b->window_width > 0;
    cur.window_width = b->window_width > 0 ? b->window_width : 0;
    if (b->vsync >= 1 && b->vsync <= 3) {
        cur.has_vsync = true;
        cur.vsync = b->vsync == 2 ? 0 : (b->vsync == 3 ? -1 : 1);
    }
    cur.has_renderer = true;
    cur.renderer = b->renderer;
    cur.has_supersampling = true;
    cur.supersampling = b->supersampling;
    cur.has_antialiasing = true;
    cur.antialiasing = b->antialiasing != 0;
    cur.has_texture_filtering = true;
    cur.texture_filtering = b->texture_filtering;
    cur.has_crt_filter = true;
    cur.crt_filter = b->screen_kind;
    cur.has_frame_interpolation = true;
    cur.frame_interpolation = b->frame_interpolation != 0;
    cur.has_frame_interpolation_fps = true;
    cur.frame_interpolation_fps = b->frame_interpolation_fps;
    cur.has_spu_hq = true;
    cur.spu_hq = b->spu_hq != 0;

    if (b->language_index >= 0 && (size_t)b->language_index < ctx.languages.size()) {
        cur.has_language = true;
        cur.language = ctx.languages[(size_t)b->language_index];
    }
    if (b->memcard_path[0][0] != '\0') {
        cur.has_card1 = true;
        cur.card1 = block_path(b->memcard_path[0], sizeof b->memcard_path[0]);
    }
    if (b->memcard_path[1][0] != '\0') {
        cur.has_card2 = true;
        cur.card2 = block_path(b->memcard_path[1], sizeof b->memcard_path[1]);
    }
    cur.has_enable1 = cur.has_enable2 = true;
    cur.enable1 = b->memcard_enabled[0] != 0;
    cur.enable2 = b->memcard_enabled[1] != 0;
    cur.has_geometry_correction = cur.has_perspective_texturing = true;
    cur.geometry_correction = b->geometry_correction != 0;
    cur.perspective_texturing = b->perspective_texturing != 0;
    cur.has_multitap = true;
    cur.multitap = b->multitap != 0;
    cur.has_multitap_analog = true;
    cur.multitap_analog = b->multitap_analog != 0;
    g_force_digital_pads = 0;
    cur.has_rewind_pad = cur.has_save_state_menu_pad = true;
    cur.rewind_pad =
        (uint32_t)module_settings_pad_hotkey_or_default(b->shortcut_pad[0], MODULE_HOTKEY_PAD_REWIND_DEFAULT);
    cur.save_state_menu_pad = (uint32_t)module_settings_pad_hotkey_or_default(
        b->shortcut_pad[1], MODULE_HOTKEY_PAD_SAVE_STATE_MENU_DEFAULT);
    cur.has_rewind_depth = cur.has_rewind_interval = cur.has_rewind = true;
    cur.rewind_depth = b->rewind_depth < 1 ? 50 : b->rewind_depth;
    cur.rewind_interval = b->rewind_interval < 1 ? 15 : b->rewind_interval;
    cur.rewind = b->rewind != 0;
    cur.has_fmv_filter = true;
    cur.fmv_filter = (b->fmv_filter >= 1 && b->fmv_filter <= 4) ? b->fmv_filter - 1 : 0;
    if (ctx.disc_count >= 2 && b->disc_number > 0) {
        cur.has_disc_selected = true;
        cur.disc_selected = b->disc_number;
    }
    if (b->player_name[0] != '\0') {
        cur.has_player_name = true;
        cur.player_name = std::string(b->player_name, strnlen(b->player_name, sizeof b->player_name));
    }
}

std::string launcher_region_label(const std::string& region, const std::string& game_id)
{
    if (!region.empty())
        return region;
    if (game_id.size() <= 2)
        return std::string();
    const std::string id = uppercase_ascii(game_id);
    const std::string p4 = id.substr(0, 4);
    if (p4 == "SCUS" || p4 == "SLUS" || id.compare(0, 3, "LSP") == 0)
        return "(USA)";
    if (p4 == "SCES" || p4 == "SLES")
        return "(Europe)";
    if (p4 == "SCPS" || p4 == "SLPS" || p4 == "SLPM")
        return "(Japan)";
    return std::string();
}

static bool path_exists(const fs::path& p)
{
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

static std::string canonical_or_absolute(const fs::path& p)
{
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) {
        c = fs::absolute(p, ec);
        if (ec)
            return p.string();
    }
    return c.string();
}

/* The current settings as the launcher should see them. */
static UserSettings current_settings(const RuntimeWork& rw)
{
    const StartupWork& w = rw.w;
    UserSettings cur;
    cur.has_renderer = true;
    cur.renderer = g_video_renderer;
    cur.has_supersampling = true;
    cur.supersampling = g_video_scale;
    cur.has_antialiasing = true;
    cur.antialiasing = g_video_aa;
    cur.has_texture_filtering = true;
    cur.texture_filtering = g_video_texfilter;
    cur.has_fmv_filter = true;
    cur.fmv_filter = g_video_fmv_filter;
    cur.has_geometry_correction = true;
    cur.geometry_correction = g_video_geometry_correction != 0;
    cur.has_perspective_texturing = true;
    cur.perspective_texturing = g_video_perspective_texturing != 0;
    cur.has_crt_filter = true;
    cur.crt_filter = g_video_screen;
    cur.has_auto_skip_fmv = true;
    cur.auto_skip_fmv = g_auto_skip_fmv != 0;
    cur.turbo_loads = g_turbo_loads_enabled != 0;
    cur.has_fast_boot = true;
    cur.fast_boot = w.fast_boot;
    cur.has_bios_hle = true;
    cur.bios_hle = w.bios_hle;
    cur.has_fullscreen = true;
    cur.fullscreen = g_fullscreen;
    cur.vsync = g_video_vsync;
    cur.has_frame_interpolation = true;
    cur.frame_interpolation = g_frame_interpolation != 0;
    cur.has_frame_interpolation_fps = true;
    cur.frame_interpolation_fps = g_frame_interpolation_fps;
    cur.has_aspect_ratio = true;
    cur.aspect_w = g_video_aspect_num;
    cur.aspect_h = g_video_aspect_den;
    cur.has_frequency = true;
    cur.frequency = (uint32_t)g_audio_freq;
    cur.has_spu_hq = true;
    cur.spu_hq = g_audio_spu_hq;
    cur.has_rewind = true;
    cur.rewind = g_rewind_enabled != 0;
    cur.has_rewind_depth = true;
    cur.rewind_depth = g_rewind_depth;
    cur.has_rewind_interval = true;
    cur.rewind_interval = g_rewind_interval;
    cur.has_rewind_pad = true;
    cur.rewind_pad = (uint32_t)g_hotkey_pad_rewind;
    cur.has_save_state_menu_pad = true;
    cur.save_state_menu_pad = (uint32_t)g_hotkey_pad_save_state_menu;
    cur.has_skip_launcher = true;
    cur.skip_launcher = rw.settings_skip_launcher;
    if (!w.player_name.empty()) {
        cur.has_player_name = true;
        cur.player_name = w.player_name;
    }
    if (!w.lobby_url.empty()) {
        cur.has_lobby_url = true;
        cur.lobby_url = w.lobby_url;
    }
    return cur;
}

static void add_remaining(const RuntimeWork& rw, UserSettings& cur)
{
    const StartupWork& w = rw.w;
    if (!w.disc_path.empty()) {
        cur.has_disc_path = true;
        cur.disc_path = w.disc_path;
    }
    cur.has_disc_selected = true;
    cur.disc_selected = w.disc_number;
    cur.has_enable1 = cur.has_enable2 = true;
    cur.enable1 = w.enable1;
    cur.enable2 = w.enable2;
    cur.has_multitap = cur.has_multitap_analog = true;
    cur.multitap = w.multitap;
    cur.multitap_analog = w.multitap_analog;
    cur.has_memcard_dir = true;
    cur.memcard_dir = w.writable_dir;
    if (!w.card1.empty()) {
        cur.has_card1 = true;
        cur.card1 = w.card1;
    }
    if (!w.card2.empty()) {
        cur.has_card2 = true;
        cur.card2 = w.card2;
    }
    cur.has_language = true;
    cur.language = w.language;
    cur.has_player_device[0] = true;
    cur.player_device[0] = w.controller_source.empty() ? std::string("keyboard") : w.controller_source;
    cur.has_player_pad_mode[0] = true;
    cur.player_pad_mode[0] = w.p1_pad_mode == 2 ? KestrovanV4::PadMode::Digital : KestrovanV4::PadMode::Analog;
    cur.has_player_deadzone[0] = true;
    cur.player_deadzone[0] = w.has_p1_deadzone ? w.p1_deadzone : 3277u;
    if (w.has_deadzone) {
        cur.has_deadzone = true;
        cur.deadzone = w.deadzone;
    }
    cur.has_window_width = g_video_win_w > 0;
    cur.window_width = g_video_win_w > 0 ? g_video_win_w : 0;
}

/* The prefilled BIOS for the launcher's system page, or empty. */
static std::string prefill_bios(const RuntimeWork& rw)
{
    fs::path candidate;
    /* A bios.cfg that could not be read may name the player's BIOS: no
     * other is adopted in its place. */
    bool cfg_unread = false;
    if (rw.bios_given && !rw.bios_path.empty()) {
        candidate = rw.bios_path;
    } else {
        const KestrovanV4::CachedPathRead read = KestrovanV4::read_cached_path_judged(rw.argv0, "bios.cfg");
        candidate = read.path;
        cfg_unread = read.look.could_not_judge();
    }
    std::string bios;
    if (!candidate.empty()) {
        fs::path r = KestrovanV4::resolve_bios_path(candidate.string().c_str(), rw.argv0);
        if (path_exists(r))
            bios = canonical_or_absolute(r);
    }
    if (bios.empty() && !cfg_unread && !path_exists(KestrovanV4::sidecar_cfg_path(rw.argv0, "bios.cfg"))) {
        fs::path found = KestrovanV4::discover_retail_bios_near(rw.argv0);
        if (!found.empty()) {
            bios = found.string();
            KestrovanV4::write_cached_path(rw.argv0, "bios.cfg", found);
            std::fprintf(stderr, "kestrovan: setup adopted retail BIOS %s\n", bios.c_str());
        }
    }
    return bios;
}

/* A BIOS named on the command line or remembered (settings.toml, or
 * bios.cfg) that this build cannot
 * boot: no file at all (gone, a folder, a FIFO, empty), or a file that is
 * none of the images the build was compiled from. Its absolute path, said
 * on standard error with the reason; empty otherwise. Where the build
 * offers no BIOS choice it only runs its own image, and says so. */
static std::string refused_bios_choice(const RuntimeWork& rw, bool bios_offered)
{
    fs::path r;
    const char* source = rw.opts.bios_given ? "--bios " : "bios ";
    if (rw.bios_given && !rw.bios_path.empty()) {
        r = KestrovanV4::resolve_bios_path(rw.bios_path.c_str(), rw.argv0);
    } else if (bios_offered) {
        /* Remembered there as in settings.toml: gone since, or a name the
         * system cannot open, it is the player's choice all the same,
         * refused with its reason and kept until the player picks another. */
        r = KestrovanV4::read_cached_path(rw.argv0, "bios.cfg");
        if (r.empty())
            return std::string();
    } else {
        return std::string();
    }
    /* Named with its reason where the block refuses it. */
    if (platform_path_refusal(r.c_str()))
        return r.string();
    const std::string why =
        bios_offered ? KestrovanV4::bios_choice_refusal(r) : KestrovanV4::bundled_only_refusal(r);
    const std::string shown = canonical_or_absolute(r);
    if (!why.empty()) {
        std::fprintf(stderr, "kestrovan: %s%s refused: it %s\n", source, shown.c_str(), why.c_str());
        return shown;
    }
    /* The setup host links no image to match against: what the launcher's
     * check refuses (a file that is no 512 KiB dump) is refused here in its
     * words, which the setup page shows too. */
    DudedoLauncherCBiosVerify check;
    if (bios_offered && psx_bios_registry_size() == 0 && ae_bios_verify(shown.c_str(), &check) != 0 &&
        check.ok == 0) {
        std::fprintf(stderr, "kestrovan: %s%s refused: %s\n", source, shown.c_str(), check.message);
        return shown;
    }
    return std::string();
}

/* After PLAY: the module settings and working values take the current
 * settings, and settings.toml is written. */
static void apply_play(RuntimeWork& rw, UserSettings& cur, bool bios_offered, bool keep_remembered_bios)
{
    StartupWork& w = rw.w;
    g_auto_skip_fmv = 0;
    g_turbo_loads_enabled = 0;
    g_video_renderer = cur.renderer;
    g_video_scale = cur.supersampling;
    g_video_aa = cur.antialiasing;
    g_video_texfilter = cur.texture_filtering;
    g_video_fmv_filter = cur.fmv_filter;
    g_video_geometry_correction = cur.geometry_correction;
    g_video_perspective_texturing = cur.perspective_texturing;
    g_video_screen = cur.crt_filter;
    w.fast_boot = cur.fast_boot;
    w.bios_hle = cur.bios_hle;
    g_fullscreen = cur.fullscreen;
    g_video_vsync = cur.vsync;
    g_frame_interpolation = cur.frame_interpolation;
    g_frame_interpolation_fps = cur.frame_interpolation_fps;
    g_video_aspect_num = cur.aspect_w;
    g_video_aspect_den = cur.aspect_h;
    g_audio_freq = (int32_t)cur.frequency;
    g_audio_spu_hq = cur.spu_hq;
    g_rewind_enabled = cur.has_rewind && cur.rewind;
    g_rewind_depth = cur.has_rewind_depth && cur.rewind_depth > 0 ? cur.rewind_depth : 50;
    g_rewind_interval = cur.has_rewind_interval && cur.rewind_interval > 0 ? cur.rewind_interval : 15;
    g_hotkey_pad_rewind = cur.has_rewind_pad ? (int32_t)cur.rewind_pad : MODULE_HOTKEY_PAD_REWIND_DEFAULT;
    g_hotkey_pad_save_state_menu =
        cur.has_save_state_menu_pad ? (int32_t)cur.save_state_menu_pad : MODULE_HOTKEY_PAD_SAVE_STATE_MENU_DEFAULT;

    if (bios_offered && cur.has_bios_path && !cur.bios_path.empty()) {
        rw.bios_path = cur.bios_path.string();
        rw.bios_given = true;
        KestrovanV4::write_cached_path(rw.argv0, "bios.cfg", cur.bios_path);
    } else if (keep_remembered_bios) {
        /* OpenBIOS for this run, whatever bios.cfg remembers. */
        rw.bios_path = "bios/openbios.bin";
        rw.bios_given = true;
    } else {
        /* Where the launcher offers no BIOS choice the player made none: the
         * remembered one stays for a build that can use it. */
        if (bios_offered)
            KestrovanV4::write_cached_path(rw.argv0, "bios.cfg", fs::path());
        rw.bios_path = "bios/openbios.bin";
        rw.bios_given = false;
    }
    if (cur.has_disc_path && !cur.disc_path.empty()) {
        fs::path d = KestrovanV4::normalize_disc_path_for_launch(cur.disc_path);
        w.disc_path = d.string();
        KestrovanV4::write_cached_path(rw.argv0, "disc.cfg", d);
        /* --disc was the launcher's first choice; the disc PLAY hands over
         * is the one that boots (and that the mods are judged against). */
        rw.opts.disc_path = nullptr;
    }
    if (cur.has_disc_selected)
        w.disc_number = cur.disc_selected;
    w.enable1 = cur.enable1;
    w.enable2 = cur.enable2;
    if (cur.has_card1)
        w.card1 = cur.card1.string();
    if (cur.has_card2)
        w.card2 = cur.card2.string();
    w.language = cur.language;
    w.controller_source = cur.player_device[0];
    w.p1_pad_mode = (int32_t)cur.player_pad_mode[0];
    w.has_p1_deadzone = true;
    w.p1_deadzone = cur.player_deadzone[0];
    w.has_deadzone = cur.has_deadzone;
    w.deadzone = cur.deadzone;
    w.multitap = cur.multitap;
    w.multitap_analog = cur.multitap_analog;
    g_video_win_w = cur.window_width;
    g_video_win_w_explicit = cur.window_width > 0;
    /* A file this run could not read stays as it is, even when it reads
     * now: the choices above stand on defaults, not on what it holds. */
    if (!g_runtime_settings_unread.empty()) {
        std::fprintf(stderr, "kestrovan: settings not saved to %s: settings.toml could not be read at start (%s), so "
                             "it is left as it is this run\n",
                     rw.settings_path.c_str(), g_runtime_settings_unread.c_str());
        return;
    }
    /* The launcher's choices over the file as it stands: keys the launcher
     * does not show survive. A BIOS field shown and left empty removes the
     * file's. */
    UserSettings saved = KestrovanV4::load_user_settings(rw.settings_path);
    KestrovanV4::user_settings_overlay(saved, cur);
    if (bios_offered && !cur.has_bios_path && !keep_remembered_bios) {
        saved.has_bios_path = false;
        saved.bios_path.clear();
    }
    std::string why;
    if (!KestrovanV4::save_user_settings(rw.settings_path, saved, &why))
        std::fprintf(stderr, "kestrovan: settings not saved to %s: %s\n", rw.settings_path.c_str(), why.c_str());
}

/* Whether the prefilled BIOS is one this run can start with: an image the
 * build was compiled from, or, in the setup host, which generates from the
 * dump the player gives it, any file the launcher's check accepts. */
static bool bios_prefill_accepted(const char* path)
{
    if (psx_bios_registry_size() != 0)
        return KestrovanV4::bios_backend_for_file(path, nullptr, nullptr) != nullptr;
    DudedoLauncherCBiosVerify check;
    return ae_bios_verify(path, &check) != 0 && check.ok != 0;
}

static int run_launcher(RuntimeWork& rw)
{
    StartupWork& w = rw.w;
    dudedo_launcher_set_preserve_sdl(1);
    const bool bios_offered = psx_bios_has_selectable() != 0 || psx_bios_registry_size() == 0;
    UserSettings cur = current_settings(rw);
    std::string bios;
    /* A BIOS that cannot be used as a file stays the launcher's choice, so
     * its check shows why, rather than OpenBIOS standing in without a word.
     * One the system cannot open whole does not fit the block: the launcher
     * shows why instead, and PLAY keeps it remembered. */
    std::string refused_bios;
    if (bios_offered) {
        refused_bios = refused_bios_choice(rw, true);
        bios = refused_bios.empty() ? prefill_bios(rw) : refused_bios;
        if (!bios.empty()) {
            cur.has_bios_path = true;
            cur.bios_path = bios;
        }
    } else {
        (void)refused_bios_choice(rw, false);
    }
    add_remaining(rw, cur);

    const std::string keybinds = (fs::path(rw.exe_dir) / "keybinds.ini").string();
    const std::string config_ini = (fs::path(rw.exe_dir) / "config.ini").string();
    /* A disc named with --disc that does not pass its check stays the
     * launcher's choice, so its own check shows why it is refused. */
    std::string refused_disc_arg;
    if (rw.opts.disc_path) {
        /* The launcher shows and checks the file named (a cue sheet stays a
         * cue sheet); the swap to its track file comes after PLAY. */
        fs::path d = runtime_path_absolute(rw.opts.disc_path);
        w.disc_path = d.string();
        if (!path_exists(d)) {
            refused_disc_arg = w.disc_path;
            KestrovanV4::disc_say_refused(
                "--disc", w.disc_path,
                std::string("it ") +
                    platform_file_refusal(platform_path_refusal(w.disc_path.c_str()) ? ENAMETOOLONG : ENOENT));
        }
    }
    if (!w.disc_path.empty()) {
        cur.has_disc_path = true;
        cur.disc_path = w.disc_path;
    }
    const std::string title = (w.game_name.empty() ? std::string("PSX") : w.game_name) + " - Launcher";

    LauncherBlockContext ctx;
    ctx.offer_vulkan = w.offer_vulkan;
    ctx.settings_named_renderer = rw.settings_named_renderer;
    ctx.languages = rw.languages;
    ctx.disc_count = (int32_t)w.discs.size();
    ctx.writable_dir = w.writable_dir;
    DudedoLauncherCSettings block;
    std::memset(&block, 0, sizeof block);
    LauncherBlockRefusals refusals;
    launcher_block_fill(&block, cur, ctx, &refusals);

    const std::string region = launcher_region_label(w.region, w.game_id);
    std::vector<const char*> language_ptrs;
    for (const std::string& l : rw.languages)
        language_ptrs.push_back(l.c_str());
    std::vector<std::string> disc_paths;
    std::vector<SetupDiscEntry> disc_records;
    if (w.discs.size() >= 2) {
        for (const std::string& d : w.discs)
            disc_paths.push_back(KestrovanV4::normalize_disc_path_for_launch(d).string());
        for (size_t i = 0; i < disc_paths.size(); ++i)
            disc_records.push_back({(int32_t)i + 1, nullptr, disc_paths[i].c_str()});
    }
    launcher_binds_set_runtime_files(config_ini.c_str(), keybinds.c_str());
    g_lnch_expected_serial = w.game_id;
    g_lnch_expected_crc = w.disc_crc;
    g_lnch_has_crc = w.has_disc_crc;
    DudedoLauncherCGameInfo info;
    std::memset(&info, 0, sizeof info);
    ae_fill_psx_launcher_game_info(&info, w.game_name.empty() ? nullptr : w.game_name.c_str(),
                                   region.empty() ? nullptr : region.c_str(), w.players, w.offer_vulkan,
                                   w.lock_mode, w.lock_device, w.game_has_pad_mode ? w.game_pad_mode : 0,
                                   language_ptrs.empty() ? nullptr : language_ptrs.data(),
                                   (int32_t)language_ptrs.size());
    /* Without a linked BIOS backend this runtime is where the player picks
     * the BIOS the game will be generated with. */
    info.bios_selectable = bios_offered;
    g_lnch_project_root =
        rw.game_config_path.empty() ? fs::path() : KestrovanV4::find_project_root(fs::path(rw.game_config_path));
    if (!prepare_disc_root(g_lnch_project_root, fs::path(rw.exe_dir)).empty()) {
        info.prepare_disc = ae_prepare_disc;
        info.prepare_label = kPrepareDiscLabel;
        info.prepare_hint = kPrepareDiscHint;
    }
    info.discs = disc_records.empty() ? nullptr : disc_records.data();
    info.disc_count = (int32_t)disc_records.size();
    const char* card_refusals[2] = {refusals.cards[0].empty() ? nullptr : refusals.cards[0].c_str(),
                                    refusals.cards[1].empty() ? nullptr : refusals.cards[1].c_str()};
    info.memcard_refusals = card_refusals;
    info.bios_refusal = bios_offered && !refusals.bios.empty() ? refusals.bios.c_str() : nullptr;

    /* A BIOS or disc that does not pass its check only clears the prefill
     * and asks the launcher for its setup page; one that is no file at all
     * stays, so the setup page says why. */
    bool bios_ready = false;
    if (!refused_bios.empty()) {
        /* not ready: the launcher's check of the refused file shows why */
    } else if (block.bios_path[0] != '\0' && bios_prefill_accepted(block.bios_path)) {
        fs::path r = KestrovanV4::resolve_bios_path(block.bios_path, rw.argv0);
        if (path_exists(r))
            copy_path(block.bios_path, sizeof block.bios_path, canonical_or_absolute(r), "BIOS");
        bios_ready = true;
    } else {
        /* No BIOS file: the bundled OpenBIOS (or, in the setup host, the
         * one the build will emit) serves when the game allows it. */
        block.bios_path[0] = '\0';
        DudedoLauncherCBiosVerify none;
        bios_ready = ae_bios_verify("", &none) != 0 && none.ok != 0;
    }
    bool ready = false;
    if (!w.disc_path.empty() && path_exists(w.disc_path)) {
        KestrovanV4::DiscImageCheck check = KestrovanV4::validate_disc_image(w.disc_path, w.game_id);
        ready = check.readable && check.serial_ok && bios_ready;
        if (!(check.readable && check.serial_ok)) {
            /* Named on the command line or remembered in settings.toml, a
             * disc that is there but cannot be used stays the launcher's
             * choice, so its verdict shows why, and the start says so too:
             * "No disc selected" alone would hide the reason. */
            refused_disc_arg = w.disc_path;
            KestrovanV4::disc_say_refused(rw.opts.disc_path ? "--disc" : "disc", w.disc_path, check.message);
            w.disc_path.clear();
        }
    } else if (!w.disc_path.empty() && refused_disc_arg.empty()) {
        /* Remembered in settings.toml (or listed by the game) and gone since:
         * moved, renamed, a link left dangling. Refused as --disc is. */
        refused_disc_arg = w.disc_path;
        KestrovanV4::disc_say_refused("disc", w.disc_path, "it " + KestrovanV4::disc_absence_refusal(w.disc_path));
        w.disc_path.clear();
    } else {
        w.disc_path.clear();
    }
    if (!refused_disc_arg.empty())
        w.disc_path = refused_disc_arg;
    info.setup_required = ready ? 0 : 1;
    psx_game_codegen_setup_apply(&info);

    launcher_boot_timing_mark("host:setup_checks_done");
    launcher_boot_timing_mark("host:before_run_window");
    char out[LAUNCHER_PATH_BYTES];
    std::memset(out, 0, sizeof out);
    LauncherRunFn run = s_runner ? s_runner : dudedo_launcher_run_window;
    const int32_t result =
        run(title.c_str(), &block, &info, rw.exe_dir.c_str(), w.disc_path.c_str(), out, (int32_t)sizeof out);
    launcher_boot_timing_mark("host:after_run_window");
    out[sizeof out - 1] = '\0';

    switch (result) {
    case LAUNCHER_RESULT_PLAY: {
        if (block.player_name[0] != '\0') {
            cur.has_player_name = true;
            cur.player_name = block.player_name;
        }
        if (out[0] != '\0') {
            cur.has_disc_path = true;
            cur.disc_path = block_path(out, sizeof out);
        }
        launcher_block_take(&block, cur, ctx);
        /* OpenBIOS chosen in place of a BIOS the block could not hold is
         * this run's choice: the player's path stays remembered, as a
         * refused card's does. */
        bool keep_remembered_bios = false;
        if (bios_offered && block.bios_path[0] != '\0') {
            const std::string chosen = block_path(block.bios_path, sizeof block.bios_path);
            fs::path r = KestrovanV4::resolve_bios_path(chosen.c_str(), rw.argv0);
            cur.bios_path = path_exists(r) ? fs::path(canonical_or_absolute(r)) : fs::path(chosen);
            cur.has_bios_path = true;
        } else {
            keep_remembered_bios = bios_offered && !refusals.bios.empty();
            cur.has_bios_path = false;
            cur.bios_path.clear();
        }
        const bool analog = cur.multitap_analog && g_force_digital_pads == 0;
        sio_set_multitap_analog(analog ? 1 : 0);
        if (!rw.game_config_path.empty() && g_force_digital_pads == 0)
            KestrovanV4::upsert_game_toml_controller_bool(rw.game_config_path, "multitap_analog",
                                                          cur.multitap_analog);
        apply_play(rw, cur, bios_offered, keep_remembered_bios);
        return -1;
    }
    case LAUNCHER_RESULT_CLOSED:
        std::printf("kestrovan: launcher closed; exiting.\n");
        std::fflush(stdout);
        SDL_Quit();
        return 0;
    case LAUNCHER_RESULT_RELAUNCH:
        std::printf("kestrovan: relaunch after generate/rebuild\n");
        std::fflush(stdout);
        if (rw.overlay_worker)
            overlay_worker_join(*rw.overlay_worker, false);
        psx_game_codegen_relaunch_or_exit(out[0] != '\0' ? out : w.disc_path.c_str());
    default:
        return -1;
    }
}

/* Without a display SDL falls back to a driver that draws nowhere, and a
 * launcher window there would wait for a click that cannot come. A
 * scripted run (LNG_SCRIPT, LNG_SMOKE_FRAMES) ends by itself and may
 * draw there; so may a runner put in place of the window. */
static bool launcher_window_can_be_seen(void)
{
    if (s_runner)
        return true;
    const char* script = platform_env_get("LNG_SCRIPT");
    const char* smoke = platform_env_get("LNG_SMOKE_FRAMES");
    if ((script && script[0]) || (smoke && std::atoi(smoke) > 0))
        return true;
    const char* driver = SDL_GetCurrentVideoDriver();
    return !driver || (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0);
}

int launcher_decide_and_run(RuntimeWork& rw)
{
    /* The setup host has no game to boot: its launcher is its whole job,
     * so the settings' choice to skip it (its dashboard offers the choice
     * as a game's does, and the choice stays saved) does not skip it here;
     * only the command line and the environment do. */
    const bool setup_host = psx_bios_registry_size() == 0;
    if (!rw.opts.force_launcher && (env_is_set("PSX_NO_LAUNCHER") || rw.opts.skip_launcher ||
                                    (rw.settings_skip_launcher && !setup_host)))
        return -1;
    launcher_boot_timing_mark("host:before_sdl_init");
    /* A stop asked for by now ends the run without opening a window. */
    if (runtime_stop_take())
        return 0;
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD))
        return -1;
    if (!launcher_window_can_be_seen()) {
        std::fprintf(stderr, "kestrovan: no display for the launcher (SDL video driver \"%s\"); starting without it\n",
                     SDL_GetCurrentVideoDriver());
        SDL_Quit();
        return -1;
    }
    launcher_boot_timing_mark("host:after_sdl_init");
    return run_launcher(rw);
}
