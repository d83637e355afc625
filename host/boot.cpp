/*
 * Turns the launch settings in RuntimeWork into a running machine. boot_machine runs the steps in
 * an order that matters: BIOS and disc, the mods judged against that disc, command-line overrides,
 * the boot resets, video and devices, the mounted disc and last the memory cards. Steps that can
 * fail return -1 to go on, or main's exit status to stop. Results travel in RuntimeWork and in
 * global settings; overrides that commit_mods collects from the mods are read later by start_pads
 * and mount_disc.
 */
#include "host/boot.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/game_options_store.h"
#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"
#include "diagnostics/fntrace.h"
#include "disc/bios_select.h"
#include "disc/disc_identity.h"
#include "disc/disc_path.h"
#include "disc/disc_select.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_render.h"
#include "host/audio_gate.h"
#include "host/exit_trace.h"
#include "host/fast_forward.h"
#include "host/frame_interpolation.h"
#include "host/frame_pacing.h"
#include "host/front_end.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/overlay_worker.h"
#include "host/netplay.h"
#include "renderers/gpu_gl_renderer.h"
#include "host/present_cadence.h"
#include "host/present_ring.h"
#include "host/present_route.h"
#include "host/present_sw.h"
#include "host/runtime_main.h"
#include "input/controller_map.h"
#include "input/pad_sample.h"
#include "machine/bios_hle.h"
#include "machine/dma.h"
#include "machine/gte_hooks.h"
#include "machine/interrupts.h"
#include "machine/latency_ring.h"
#include "machine/memory.h"
#include "machine/pgxp.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "machine/timers.h"
#include "machine/traps.h"
#include "mods/mod_runtime_start.h"
#include "mods/text_xlate.h"
#include "platform/message_box.h"

namespace fs = std::filesystem;

// Matching is exact and case-sensitive, so "4X" or "8x" gives 1. The 0 for "instant" is a real
// result, not a failure.
int boot_disc_speed_divisor(const char* text)
{
    if (!text)
        return 1;
    if (std::strcmp(text, "instant") == 0)
        return 0;
    if (std::strcmp(text, "4x") == 0)
        return 4;
    if (std::strcmp(text, "2x") == 0)
        return 2;
    return 1;
}

// A relative folder is taken from the executable's folder, not the working directory, so the
// result does not depend on where the program was started. The clean-up is purely textual and
// neither needs the folder to exist nor follows links: "saves/../cards" under /opt/game becomes
// /opt/game/cards.
static std::string normalized_writable(const RuntimeWork& rw, const char* dir)
{
    fs::path p(dir);
    if (p.is_relative())
        p = fs::path(rw.exe_dir) / p;
    return p.lexically_normal().string();
}

static int commit_mods(RuntimeWork& rw)
{
    std::string error;
    if (rw.net.enabled) {
        if (!KestrovanV4::mod_runtime_clear_for_netplay(&error)) {
            std::fprintf(stderr, "kestrovan: cannot clear mods for netplay: %s\n", error.c_str());
            return 1;
        }
    } else if (!KestrovanV4::mod_runtime_commit(rw.w.disc_path, &error)) {
        // Without a mod taking part only the saved choices can stand in the way.
        if (KestrovanV4::mod_runtime_has_selected_mods())
            std::fprintf(stderr, "kestrovan: cannot launch with selected mods: %s\n", error.c_str());
        else
            std::fprintf(stderr, "kestrovan: cannot launch: %s\n", error.c_str());
        return 1;
    }
    // -1 means that no mod has chosen a value. The overrides must be cleared before the plugins
    // are activated: clearing them afterwards would lose what the plugins set, and not clearing
    // them would let an earlier boot's values pass for a mod's choice. The load settings return to
    // their defaults for the same reason.
    g_mod_controller_mode_override = -1;
    g_turbo_audio_sink_enabled = g_turbo_audio_sink_config_enabled;
    g_mod_load_wall_multiplier = -1;
    g_mod_load_release_frames = -1;
    g_mod_disc_speed_divisor = -1;
    g_mod_disc_instant_rate = -1;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_load_release_frames = 6;
    g_turbo_loads_enabled = 0;
    KestrovanV4::mod_runtime_activate_plugins();
    // 0 is a choice too (uncapped), so the test is for -1. The mod's multiplier then also decides
    // the audio sink, over the configured value copied above: 4 turns the sink on, 1 turns it off
    // while load acceleration itself stays enabled.
    if (g_mod_load_wall_multiplier >= 0) {
        g_turbo_loads_enabled = 1;
        g_turbo_load_wall_multiplier = g_mod_load_wall_multiplier;
        g_turbo_load_release_frames = g_mod_load_release_frames;
        g_turbo_audio_sink_enabled = g_mod_load_wall_multiplier > 1;
        if (g_mod_load_wall_multiplier != 0)
            std::printf("kestrovan: mod selected %dx load acceleration (%d release frames)\n",
                        g_mod_load_wall_multiplier, g_mod_load_release_frames);
        else
            std::printf("kestrovan: mod selected uncapped load acceleration (%d release frames)\n",
                        g_mod_load_release_frames);
    }
    text_xlate_set_language(rw.w.language);
    return -1;
}

// An option that was not given (a negative renderer, a null string) leaves the setting as it is.
// This has to run before start_video reads g_video_renderer and before the memory cards are opened
// in writable_dir.
static void apply_command_line(RuntimeWork& rw)
{
    if (rw.opts.renderer_override >= 0)
        g_video_renderer = rw.opts.renderer_override;
    if (rw.opts.window_title_override)
        rw.w.window_title = rw.opts.window_title_override;
    if (rw.opts.writable_dir)
        rw.w.writable_dir = normalized_writable(rw, rw.opts.writable_dir);
}

static int choose_bios_and_disc(RuntimeWork& rw)
{
    fs::path bios = KestrovanV4::resolve_bios_for_runtime(rw.bios_path.c_str(), rw.argv0, rw.bios_given);
    if (bios.empty()) {
        /* The setup host ends here whatever BIOS the player chose: it has no
         * game to start until Generate & rebuild has built one. */
        if (psx_bios_registry_size() == 0)
            std::fprintf(stderr, "kestrovan: the setup host starts no game until Generate & rebuild has built it; "
                                 "exiting.\n");
        else
            std::fprintf(stderr, "kestrovan: no BIOS selected; exiting.\n");
        return 1;
    }
    rw.bios_path = bios.string();
    const bool has_config = !rw.game_config_path.empty();
    // With no disc on the command line, no game config and no disc in the settings, nothing is
    // resolved and the machine may boot with an empty drive.
    if (rw.opts.disc_path || has_config || !rw.w.disc_path.empty()) {
        fs::path disc = KestrovanV4::resolve_disc_for_runtime(rw.w.disc_path, rw.opts.disc_path, rw.w.game_id,
                                                              rw.argv0);
        rw.w.disc_path = disc.string();
        // Only a game config makes the disc mandatory. Without one, an empty result is carried on,
        // and mount_disc later passes the drive a null path.
        if (has_config && rw.w.disc_path.empty()) {
            std::fprintf(stderr, "kestrovan: no disc image selected; exiting.\n");
            return 1;
        }
    }
    return -1;
}

/* The drive mounts the derived disc of the committed plan, which was made
 * from the disc just chosen, or that disc. */
static void choose_effective_disc(RuntimeWork& rw)
{
    // The chosen disc stays in rw.w.disc_path and the one to mount goes into effective_disc.
    // mount_disc and the text image guard read the latter, so they see the derived image when
    // there is one.
    rw.effective_disc = rw.w.disc_path;
    const std::string derived = KestrovanV4::mod_runtime_effective_disc_path().string();
    if (!derived.empty()) {
        std::printf("kestrovan: stock disc remains %s; mounting private mod cache %s\n", rw.w.disc_path.c_str(),
                    derived.c_str());
        rw.effective_disc = derived;
    }
    std::printf("kestrovan runtime: loading BIOS from %s\n", rw.bios_path.c_str());
}

void host_reset_for_boot(void)
{
    psx_cycles_reset_for_boot();
    psx_scheduler_reset_for_boot();
    psx_traps_reset_for_boot();
    /* Kernel-call and boot-skip tiers stay off until this machine's own
     * plan turns them on: an earlier run's boot turbo must not hold. */
    psx_bios_hle_configure(0, 0);
    /* No game has started; a game description sets its entry point again. */
    fntrace_set_game_range(0, 0);
    gte_hooks_reset_for_boot();
    starvation_ring_reset();
    host_frame_reset_for_boot();
    s_frame_pacer = FramePacer{};
    host_speed_reset_for_boot();
    host_audio_reset_for_boot();
    present_route_reset_for_boot();
    present_cadence_reset_for_boot();
    load_transition_reset_for_boot();
    // host_audio_reset_for_boot leaves the fade-in counter alone, so it is cleared here. A count
    // left over from an earlier run would make the new machine's sound begin partway through a
    // fade; 0 means no fade is pending.
    sdl_audio_fadein_left = 0;
    smooth_60_reset();
    frame_blend_reset();
    present_sw_reset_hold();
    gpu_vblank_clear_deferred_present();
    psx_netplay_cold_reset();
    s_frame_count = 0;
    g_debug_last_store_pc = 0;
    g_debug_current_func_addr = 0;
    g_psx_dispatch_depth = 0;
}

static void start_video(void)
{
    gl_renderer_set_cpu_auth_dual(0);
    // Any renderer value other than 1 or 2 falls back to 0, the software backend, and the message
    // below names it the same way.
    gr_set_backend(g_video_renderer == 2 ? 2 : (g_video_renderer == 1 ? 1 : 0));
    std::printf("kestrovan: renderer backend requested: %s\n",
                g_video_renderer == 2 ? "vulkan" : (g_video_renderer == 1 ? "opengl" : "software"));
    gpu_init();
    // The scale is clamped to 1..4 (0 becomes 1, 7 becomes 4) and then read back from the
    // renderer, which has the last word. From there g_video_scale holds the scale in effect, while
    // requested keeps the clamped wish for the supersampling hint below.
    const int32_t requested = g_video_scale < 1 ? 1 : (g_video_scale > 4 ? 4 : g_video_scale);
    g_video_scale = requested;
    gr_set_scale(g_video_scale);
    g_video_scale = gr_scale();
    gr_set_texture_filter(g_video_texfilter);

    module_settings_apply_renderer_env();
    gte_geometry_correction_set(g_video_geometry_correction);
    gpu_texture_correction_set(g_video_perspective_texturing);
    pgxp_set_cpu_mode(g_video_pgxp_cpu_mode);
    pgxp_set_tolerance(g_video_pgxp_tolerance);
    if (g_video_geometry_correction || g_video_perspective_texturing)
        std::printf("kestrovan: geometry correction %s, perspective texturing %s%s\n",
                    g_video_geometry_correction ? "on" : "off", g_video_perspective_texturing ? "on" : "off",
                    (g_video_geometry_correction && requested < 2)
                        ? " (needs [video] supersampling >= 2 to be visible)"
                        : "");
    gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
    // Cross-multiplying compares the ratios without division: 16:9 gives 48 against 36 and is
    // widescreen, while 8:6 gives 24 against 24 and counts as plain 4:3. Widescreen starts
    // disengaged, so what runs before game entry is not widened.
    if (g_video_aspect_num * 3 != g_video_aspect_den * 4) {
        g_ws_engaged = false;
        std::printf("kestrovan: widescreen %d:%d (%s%s%s; engages at game entry)\n", g_video_aspect_num,
                    g_video_aspect_den,
                    g_ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                    g_ws_anchor_addr != 0 ? " + sprite tags" : "", g_ws_hud_sprt ? " + HUD squash" : "");
    }
    gpu_set_screen_kind(g_video_screen);
    if (g_video_scale >= 2 || g_video_texfilter)
        std::printf("kestrovan: supersampling %dx (antialiasing %s, texture filter %s)\n", g_video_scale,
                    g_video_aa ? "on" : "off", g_video_texfilter ? "bilinear" : "nearest");
    if (g_video_screen != 0)
        std::printf("kestrovan: screen-colour model %s\n",
                    g_video_screen == 1 ? "crt" : (g_video_screen == 2 ? "composite" : "trinitron"));
}

/* Host player 0 from the settings, and SIO pad 0 to match. */
static void start_pads(const RuntimeWork& rw)
{
    PlayerInput& p = g_players[0];
    // A mod's pad mode wins over the launcher's. Mode 0 is a valid override, hence the test for -1
    // rather than for zero. This is why commit_mods has to run before the pads are started.
    p.mode = g_mod_controller_mode_override >= 0 ? g_mod_controller_mode_override : rw.w.p1_pad_mode;
    // Cleared first, so that a source naming only a kind of device leaves no old GUID behind to
    // tie the player to one particular pad.
    p.guid[0] = 0;
    const std::string source = trim_copy(rw.w.controller_source);
    p.source = KestrovanV4::launcher_source_from_device(source);
    // A device name (not a kind of device) picks that pad by its GUID.
    if (p.source == PSX_SOURCE_GAMEPAD && !KestrovanV4::device_text_names_pad_kind(source))
        std::snprintf(p.guid, sizeof p.guid, "%.39s", source.c_str());
    p.deadzone = (int32_t)(rw.w.has_p1_deadzone ? rw.w.p1_deadzone : 3277u);
    // Player 0 falls back to 3277 here just as in p.deadzone above, so the two must be changed
    // together. A missing general dead zone is passed on as -1 instead.
    front_end_set_deadzones(rw.w.has_p1_deadzone ? (int64_t)rw.w.p1_deadzone : 3277,
                            rw.w.has_deadzone ? (int64_t)rw.w.deadzone : -1);

    const int32_t m = effective_player_mode_for_sio(&p, 0);
    sio_set_pad_connected(0, (dev_any_input_enabled() || p.source != PSX_SOURCE_NONE) ? 1 : 0);
    // The SIO pad follows the effective mode, which may differ from p.mode. The two flags are
    // separate: a mode that is neither analog nor digital starts with analog off but still accepts
    // configuration.
    sio_set_pad_analog(0, m == PSX_PAD_ANALOG ? 1 : 0, 128, 128, 128, 128);
    sio_set_pad_config_capable(0, m != PSX_PAD_DIGITAL ? 1 : 0);
}

static int mount_disc(RuntimeWork& rw)
{
    // An empty path means an empty drive and is not an error. Only a disc that was named but did
    // not mount stops the boot, since the game would otherwise start without it.
    const char* disc = rw.effective_disc.empty() ? nullptr : rw.effective_disc.c_str();
    cdrom_init(disc);
    if (disc && !cdrom_has_disc()) {
        std::string text = "The disc image was found and verified, but the CD-ROM drive could not mount it, so the "
                           "game would boot with an empty drive.\n\nSelected:\n";
        text += rw.effective_disc;
        // Resolved again only for the message: when the selected file leads to a different one,
        // the player sees both names and any note about the choice.
        KestrovanV4::DiscPathResolution res = KestrovanV4::resolve_disc_path(rw.effective_disc);
        if (!res.mount_path.empty() && res.mount_path.string() != rw.effective_disc)
            text += "\nMounted as:\n" + res.mount_path.string();
        if (!res.note.empty())
            text += "\n\n" + res.note;
        text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
                "directly also works.";
        launcher_warning("Disc Could Not Be Mounted", text.c_str());
        return 1;
    }
    for (const RuntimeWarmRoute& r : rw.warm_routes) {
        cdrom_register_warm_route(r.arm_lba, r.lbas.data(), (uint32_t)r.lbas.size(), r.sectors_per_frame);
        std::printf("kestrovan: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", r.arm_lba,
                    r.lbas.size(), r.sectors_per_frame);
    }
    // The identity found here is only printed. An unknown region prints nothing and does not stop
    // the boot.
    if (disc) {
        const std::string serial = KestrovanV4::expected_serial_for_disc(rw.effective_disc, rw.w.game_id);
        KestrovanV4::DiscIdentity id = KestrovanV4::identify_disc(rw.effective_disc, serial, rw.w.disc_crc,
                                                                  rw.w.has_disc_crc, false, nullptr);
        if (!id.region.empty())
            std::printf("kestrovan: disc region %s (serial %s)\n", id.region.c_str(), id.serial.c_str());
    }
    KestrovanV4::mod_runtime_enable_disc_patches();
    int divisor = boot_disc_speed_divisor(rw.disc_speed.c_str());
    // A mod's divisor replaces the configured one, and 0 counts because it means instant: text
    // "2x" gives 2, and a mod's 0 turns that into 0. With -1 the 2 stands.
    if (g_mod_disc_speed_divisor >= 0)
        divisor = g_mod_disc_speed_divisor;
    cdrom_set_game_speed(divisor);
    // Unlike the divisor, a rate must be above 0 to count. The mod's rate comes first, then the
    // configured budget; with neither, the drive keeps the rate it already has.
    if (g_mod_disc_instant_rate > 0)
        cdrom_set_instant_rate(g_mod_disc_instant_rate);
    else if (rw.instant_budget > 0)
        cdrom_set_instant_rate((int32_t)rw.instant_budget);
    if (divisor != 1)
        std::printf("kestrovan: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                    cdrom_get_instant_rate());
    return -1;
}

int boot_machine(RuntimeWork& rw)
{
    /* The mods are judged against the disc that boots, so it is settled
     * first: a --disc or disc.cfg the launcher never saw counts as well. */
    int rc = choose_bios_and_disc(rw);
    if (rc >= 0)
        return rc;
    rc = commit_mods(rw);
    if (rc >= 0)
        return rc;
    apply_command_line(rw);
    // Needs the plan that commit_mods has just committed, because the derived disc's path comes
    // from it.
    choose_effective_disc(rw);
    host_reset_for_boot();
    // Checked before memory_init is given the same path, so a BIOS that fails ends the boot before
    // any video or device is started.
    if (!KestrovanV4::validate_bios_for_launch(rw.bios_path)) {
        std::fprintf(stderr, "kestrovan: BIOS activate failed for %s\n", rw.bios_path.c_str());
        return 1;
    }
    memory_init(rw.bios_path.c_str());
    start_video();
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    start_pads(rw);
    spu_shadow_set_enabled(g_audio_spu_hq ? 1 : 0);
    if (g_audio_spu_hq)
        std::printf("kestrovan: SPU float-shadow enabled (verified-enhancement)\n");
    spu_init();
    rc = mount_disc(rw);
    // The guard is armed only when the mount succeeded and a game config supplied the executable's
    // path and load address. A failed mount returns just below, before the memory cards are
    // opened.
    if (rc < 0 && !rw.game_config_path.empty())
        arm_text_image_guard(rw.w.exe_path, rw.w.load_address, rw.effective_disc);
    if (rc >= 0)
        return rc;

    // The slot paths point into the strings of rw.w, which must stay unchanged while
    // memcard_init_slots reads them. An empty setting is passed as null, not as an empty name.
    MemcardSlotConfig slots[2];
    slots[0].path = rw.w.card1.empty() ? nullptr : rw.w.card1.c_str();
    slots[0].enabled = rw.w.enable1;
    slots[1].path = rw.w.card2.empty() ? nullptr : rw.w.card2.c_str();
    slots[1].enabled = rw.w.enable2;
    memcard_init_slots(rw.w.writable_dir.c_str(), slots);
    // Armed only once the cards are set up, so an exit after a failed boot step does not run these
    // handlers. At a normal exit they run in reverse order of registration: the game options are
    // saved first, then the cards are flushed.
    runtime_exit_arm_saves();
    // Has to come after host_reset_for_boot, which sets the range back to 0. An entry point of 0
    // means none is known, and the range then stays cleared.
    if (rw.w.entry_pc != 0)
        fntrace_set_game_range(rw.w.entry_pc, 0);
    return -1;
}
