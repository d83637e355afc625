/*
 * Takes a prepared run from netplay admission to the end of guest execution. guest_start first
 * lets admit_netplay refuse the run, then resets the CPU, settles how much of the BIOS is emulated
 * at high level, and hands the CPU's address to the modules that watch it. Save states and the
 * self-check are configured after that, because they identify the run by BIOS checksum and entry
 * PC. The scheduler then keeps control until the guest stops, and runtime_finish supplies the exit
 * status.
 */
#include "host/guest_start.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "diagnostics/debug_server.h"
#include "diagnostics/freeze_heartbeat.h"
#include "disc/disc_identity.h"
#include "disc/disc_select.h"
#include "diagnostics/traces.h"
#include "host/exit_trace.h"
#include "host/module_settings.h"
#include "host/netplay.h"
#include "host/netplay_glue.h"
#include "host/runtime_main.h"
#include "host/start_options.h"
#include "input/host_keymap.h"
#include "machine/bios_hle.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/scheduler.h"
#include "overlays/ls_shadow.h"
#include "states/psx_rewind.h"
#include "states/psx_selfcheck.h"
#include "states/savestate.h"

// Kept across runs until replaced; null means guest_start enters the scheduler directly.
static GuestStartHook s_enter_hook = nullptr;

void guest_start_set_enter_hook(GuestStartHook hook) { s_enter_hook = hook; }

/* Save states belong to one game build and one BIOS: a run without
 * game.toml (entry PC 0) has none. PSX_LOAD_SLOT only stages the load; the
 * first safe point carries it out. */
static void configure_save_states(const RuntimeWork& rw)
{
    if (rw.w.entry_pc == 0)
        return;
    // Only a set of two or more discs separates its states by disc: disc 2 of 2 passes 2, while a
    // single-disc game passes 0 whatever its number says.
    savestate_set_disc_scope(rw.w.discs.size() >= 2 ? rw.w.disc_number : 0);
    const PsxBiosBackend* bundled = psx_bios_bundled();
    // The identity of a state is built from the BIOS checksum, the entry PC, a BIOS label and the
    // bundled image's word sum. The sum is 0 when no bundled image exists, so the pointers are
    // tested first.
    savestate_configure(rw.w.writable_dir.c_str(), memory_get_bios_checksum(), rw.w.entry_pc,
                        psx_bios_image.bundled ? "openbios" : "scph1001",
                        bundled && bundled->image ? bundled->image->image_wordsum : 0u);
    psx_rewind_set_enabled(g_rewind_enabled);
    psx_rewind_set_depth(g_rewind_depth);
    psx_rewind_set_interval(g_rewind_interval);
    // Rewind is tied to the same checksum and entry PC, after its switch, depth and interval have
    // been set.
    psx_rewind_configure(memory_get_bios_checksum(), rw.w.entry_pc);
    const int32_t slot = start_options_env_load_slot();
    // A negative slot means that no load was requested.
    if (slot < 0)
        return;
    // A state loaded on one side only would set the peers apart, so an active session ignores the
    // request.
    if (psx_netplay_active())
        std::printf("kestrovan: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n", (int)slot);
    else if (savestate_request_load(slot))
        std::printf("kestrovan: PSX_LOAD_SLOT=%d staged\n", (int)slot);
}

/* Netplay needs a disc whose track table matches the session's; this
 * offline build can never start a session, so an admitted run still ends
 * at psx_netplay_start. Returns -1 to go on, else main's status. */
static int admit_netplay(RuntimeWork& rw)
{
    NetplayConfig& net = rw.net;
    if (!rw.w.disc_path.empty()) {
        // The expected serial and track data are looked up for this disc path, then the mounted
        // image is identified against them.
        const std::string serial = KestrovanV4::expected_serial_for_disc(rw.w.disc_path, rw.w.game_id);
        KestrovanV4::NetplayDiscExpect expect = KestrovanV4::netplay_expect_for_disc(rw.w.disc_path);
        KestrovanV4::DiscIdentity id =
            KestrovanV4::identify_disc(rw.w.disc_path, serial, rw.w.disc_crc, rw.w.has_disc_crc, false, &expect);
        // Both conditions count: a disc that passes the policy but yields no fingerprint is
        // refused too, as there would be nothing to compare with the peer.
        if (!(id.netplay_ok && !id.toc_fingerprint.empty())) {
            std::fprintf(stderr, "kestrovan: netplay refused — disc mount not valid for online (%s)\n",
                         id.netplay_message.empty() ? "TOC fingerprint missing or policy failed"
                                                    : id.netplay_message.c_str());
            return 1;
        }
    } else {
        std::fprintf(stderr, "kestrovan: netplay refused — no verified disc TOC fingerprint (mount the supported "
                             ".cue dump)\n");
        return 1;
    }
    // An empty bind address is caught here, so psx_netplay_start is not called with it.
    if (net.bind[0] == '\0') {
        std::fprintf(stderr, "kestrovan: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n", net.bind,
                     net.peer, net.session_id);
        return 1;
    }
    // These overwrite whatever the options held. net refers to the caller's RuntimeWork, so the
    // changes outlast this function.
    net.input_player = 0;
    net.slots = 1;
    const int32_t rc = psx_netplay_start(&net);
    if (rc != 0) {
        std::fprintf(stderr,
                     "kestrovan: netplay start failed (%d) — built without ostrel-net, or bind/peer invalid "
                     "(slot=%d bind=%s peer=%s)\n",
                     rc, net.slot, net.bind, net.peer);
        return 1;
    }
    // The local viewport is changed only once the session has started, so a refused run leaves it
    // as it was.
    apply_netplay_local_viewport_aspect(1);
    const char* transport = psx_netplay_transport_name();
    // The ICE transport does not use the configured peer address, so a placeholder is printed for
    // it.
    std::printf("kestrovan: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d bind=%s peer=%s "
                "session=%u\n",
                transport, net.slot, net.input_player, net.delay, net.force_turn, net.bind,
                std::strcmp(transport, "ice") == 0 ? "(ice)" : net.peer, net.session_id);
    return -1;
}

static void plan_bios_hle(const RuntimeWork& rw)
{
    HlePlanInput in{};
    // The environment variable, when present, overrides the setting from the run's options; the
    // same holds for keeping the intro.
    in.bios_hle = env_override_flag("PSX_BIOS_HLE", rw.w.bios_hle);
    in.keep_intro = env_override_flag("PSX_BIOS_HLE_KEEP_INTRO", rw.w.bios_hle_keep_intro);
    in.fast_boot = rw.w.fast_boot;
    // An address of zero in the BIOS description means the anchor is unknown for that image. The
    // plan needs these anchors to hook kernel calls and to skip the shell.
    in.has_deliver_event_anchor = psx_bios_image.deliver_event_ret != 0;
    in.has_shell_anchor = psx_bios_image.shell_entry_phys != 0;
    in.has_entry_pc = rw.w.entry_pc != 0;
    HlePlan plan{};
    psx_bios_hle_plan(&plan, &in);
    const char* image = psx_bios_image.image_id ? psx_bios_image.image_id : "?";
    if (plan.warn_no_call_tier)
        std::printf("kestrovan: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls "
                    "stay LLE\n",
                    image);
    if (plan.warn_no_boot_skip)
        std::printf("kestrovan: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n",
                    image);
    psx_bios_hle_configure(plan.call_hle, plan.boot_skip);
    // Printed after the configure call and read back from the module, so it shows what is in
    // effect.
    std::printf("kestrovan: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_hle_backend_name(),
                psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", image);
}

/* config.ini beside the executable, else in the working folder, else the
 * built-in hotkeys. */
static void load_hotkeys(const RuntimeWork& rw)
{
    // The error-code overload makes an unreadable path count as no file instead of throwing, so
    // the search moves on to the next place.
    std::error_code ec;
    const std::filesystem::path beside = std::filesystem::path(rw.exe_dir) / "config.ini";
    if (std::filesystem::is_regular_file(beside, ec))
        host_keymap_load(beside.string().c_str());
    else if (std::filesystem::is_regular_file("config.ini", ec))
        host_keymap_load("config.ini");
    else
        host_keymap_load(nullptr);
}

int guest_start(RuntimeWork& rw, CPUState* cpu)
{
    // Comes before any guest state is touched. A result of 0 or more is an exit status to return
    // at once; -1 means carry on.
    if (rw.net.enabled) {
        const int rc = admit_netplay(rw);
        if (rc >= 0)
            return rc;
    }
    cpu_state_reset(cpu);
    plan_bios_hle(rw);
    // Written after cpu_state_reset, which would otherwise wipe them: execution starts at the
    // reset vector with the reset value of SR.
    cpu->pc = PSX_RESET_PC;
    cpu->cop0[PSX_COP0_SR] = PSX_RESET_SR;
    load_hotkeys(rw);

    psx_netplay_bind_guest_saves();
    // These modules keep pointers into cpu itself, so that they see SR and CAUSE as the guest
    // changes them. The context must therefore stay at the same address for the whole run.
    memory_set_sr_ptr(&cpu->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&cpu->cop0[PSX_COP0_CAUSE]);
    debug_server_set_cpu(cpu);
    psx_netplay_bind_cpu(cpu);
    configure_save_states(rw);
    psx_precise_slice_init_from_env();
    psx_selfcheck_init(cpu, memory_get_bios_checksum(), rw.w.entry_pc);

    std::printf("kestrovan runtime: executing from PC=0x%08X\n", cpu->pc);
    std::printf("kestrovan: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
                psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
    // Flushed now, since the scheduler may run for a long time and the start-up lines should not
    // sit in the buffer.
    std::fflush(stdout);
    parity_trace_arm_from_env();

    // A nonzero admission result ends the run with status 0; neither the scheduler nor
    // runtime_finish is reached.
    if (netplay_glue_active() && netplay_start_admission())
        return 0;
    if (s_enter_hook)
        s_enter_hook(cpu);
    /* The devices are up and this is the guest thread, the one the
     * watchdog's stack samples look at. */
    freeze_heartbeat_start("psx-runtime");
    psx_scheduler_run(cpu);
    return runtime_finish(cpu);
}
