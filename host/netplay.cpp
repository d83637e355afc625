// This build carries no netplay library: the session, rollback, scheduler
// and lobby entry points answer as if no netplay game ran and no lobby were
// reachable. The settings record, pad normalisation and the Start-button
// traces work for real because offline code uses them too.
#include "host/netplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/sio.h"
#include "host/host_time.h"
#include "platform/env.h"

// Prepares a netplay settings record, recentres pad samples and writes Start-button trace lines to
// stderr, while the session, rollback, scheduler and lobby calls mostly return constants or do
// nothing. psx_netplay_config_defaults comes before psx_netplay_apply_env, which changes only the
// fields whose variables are set and would lose its work to the clearing of the record. The trace
// switches read the environment on first use and keep the answer for the life of the process. They
// gate two loggers, whose line counters and last logged sample live in file-scope statics.
void psx_netplay_config_defaults(NetplayConfig* cfg)
{
    if (!cfg)
        return;
    // Clearing first gives the fields not assigned below a known value: netplay disabled, slot 0,
    // an empty peer and mode 0.
    memset(cfg, 0, sizeof(*cfg));
    cfg->slots = 2;
    cfg->input_player = -1;
    cfg->delay = 2;
    cfg->prediction = 4;
    cfg->session_id = 1;
    snprintf(cfg->bind, sizeof(cfg->bind), "%s", "0.0.0.0:7777");
}

// A variable that is set but empty counts as unset, so an empty PSX_NET_PEER keeps the earlier
// peer instead of clearing it.
static const char* env_nonempty(const char* name)
{
    const char* v = platform_env_get(name);
    return (v && *v) ? v : nullptr;
}

// Overlays the environment on a record that is already filled in; a field without a usable
// variable keeps its value.
void psx_netplay_apply_env(NetplayConfig* cfg)
{
    if (!cfg)
        return;
    // Each entry pairs a variable with a byte offset into the record. The loop below writes
    // through an int32_t pointer, so a field listed here must be an int32_t; a narrower one would
    // have its neighbours overwritten.
    static const struct {
        const char* name;
        size_t offset;
    } k_ints[] = {
        {"PSX_NET_SLOT", offsetof(NetplayConfig, slot)},
        {"PSX_NET_SLOTS", offsetof(NetplayConfig, slots)},
        {"PSX_NET_INPUT_PLAYER", offsetof(NetplayConfig, input_player)},
        {"PSX_NET_DELAY", offsetof(NetplayConfig, delay)},
        {"PSX_NET_PREDICTION", offsetof(NetplayConfig, prediction)},
    };
    const char* v;
    // Only the first character counts: "0" disables, while "1", "yes" and even "off" enable.
    if ((v = env_nonempty("PSX_NETPLAY")))
        cfg->enabled = v[0] != '0' ? 1 : 0;
    // atoi gives 0 for text that doesn't start with a number, and that 0 replaces the default.
    for (const auto& e : k_ints)
        if ((v = env_nonempty(e.name)))
            *(int32_t*)((char*)cfg + e.offset) = atoi(v);
    // Base 10 only, so "0x10" reads as 0. Where unsigned long has 64 bits, the cast keeps the low
    // 32.
    if ((v = env_nonempty("PSX_NET_SESSION_ID")))
        cfg->session_id = (uint32_t)strtoul(v, nullptr, 10);
    // snprintf cuts text that is too long for the field and still terminates it.
    if ((v = env_nonempty("PSX_NET_BIND")))
        snprintf(cfg->bind, sizeof(cfg->bind), "%s", v);
    if ((v = env_nonempty("PSX_NET_PEER")))
        snprintf(cfg->peer, sizeof(cfg->peer), "%s", v);
    // Only the all-lowercase and all-uppercase spellings match; "Ice" or an unknown word leaves
    // the transport as it was.
    if ((v = env_nonempty("PSX_NET_TRANSPORT"))) {
        if (strcmp(v, "ice") == 0 || strcmp(v, "ICE") == 0)
            cfg->transport = 1;
        else if (strcmp(v, "lan") == 0 || strcmp(v, "LAN") == 0)
            cfg->transport = 2;
    }
    if ((v = env_nonempty("PSX_NET_FORCE_TURN")))
        cfg->force_turn = v[0] != '0' ? 1 : 0;
    // Matching is case-sensitive, and an unknown word keeps the current mode. "rb" gives 1,
    // "delay-sync" gives 0.
    if ((v = env_nonempty("PSX_NET_MODE"))) {
        if (strcmp(v, "rollback") == 0 || strcmp(v, "rb") == 0)
            cfg->mode = 1;
        else if (strcmp(v, "delay") == 0 || strcmp(v, "delay-sync") == 0)
            cfg->mode = 0;
    }
}

// An empty variable falls back to the built-in URL, so the result is neither null nor empty.
const char* psx_lobby_default_url(void)
{
    const char* v = env_nonempty("PSX_NET_LOBBY_URL");
    return v ? v : "ws://lobby.kestrovan.net:8765";
}

// Marks the sample valid and recentres the sticks; the buttons are not touched. A sample that
// isn't analog gets 128 on all four axes, whatever they held. Running it twice gives the same
// result as once.
void psx_netplay_normalize_pad(NetplayPadSample* s)
{
    if (!s)
        return;
    s->valid = 1;
    uint8_t* sticks[4] = {&s->lx, &s->ly, &s->rx, &s->ry};
    // The dead zone reaches 23 steps either side of 128 and is judged per axis: 105 and 151 become
    // 128, 104 and 152 pass unchanged. A stick at (200, 130) therefore ends at (200, 128), not
    // fully centred.
    for (uint8_t* b : sticks)
        if (!s->analog || (*b >= 105 && *b <= 151))
            *b = 128;
}

// Not a stub: the call goes on to the SIO device code even though no session runs.
void psx_netplay_release_pads(void) { sio_netplay_canonicalize_session_pads(); }

// Accepts a null or zero-sized buffer and shortens the text to fit: size 3 yields "of".
static void write_off(char* buf, size_t size)
{
    if (buf && size)
        snprintf(buf, size, "%s", "off");
}

// Every output may be null. Those given are always written, so a caller that ignores the 0 result
// doesn't read uninitialised values.
int32_t psx_netplay_diag_snapshot(char* buf, size_t size, int32_t* out_a, int32_t* out_b)
{
    write_off(buf, size);
    if (out_a)
        *out_a = 0;
    if (out_b)
        *out_b = 0;
    return 0;
}

// Shares the snapshot's answer, so a change there shows up here too: the text is "off", frame and
// lead are 0.
void psx_netplay_admit_wait_info(char* buf, size_t size, int32_t* out_frame, int32_t* out_lead)
{
    psx_netplay_diag_snapshot(buf, size, out_frame, out_lead);
}

void psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src)
{
    if (!dst || !src)
        return;
    // Copy first, then clear pc: in the other order the copy would bring the old pc back. With pc
    // zeroed, two states that differ only there give equal copies; src stays as it was.
    memcpy(dst, src, sizeof(*dst));
    dst->pc = 0;
}

int32_t psx_lobby_settle_session_bios(char* buf, size_t size)
{
    // "openbios" needs 8 characters plus the terminator, hence 9. A smaller buffer is refused
    // untouched rather than given a shortened name.
    if (!buf || size < 9)
        return -1;
    snprintf(buf, size, "%s", "openbios");
    return 0;
}

int32_t np_sched_on_remote_miss(uint32_t, int32_t, int32_t, int32_t, int32_t, const char** out_text)
{
    if (out_text)
        *out_text = "stub";
    return 1;
}

// Wire and simulation frames are the same number, so 120 maps to 120; the delay of 2 that
// psx_netplay_input_delay reports is not added.
uint32_t np_sched_wire_for_sim(uint32_t frame) { return frame; }

// --- Start-button traces -------------------------------------------------

// Switches turn on only for the exact value "1"; each announces itself once.
struct TraceSwitch {
    const char* name;
    const char* banner;  // null: silent
    int32_t state;       // -1 unread
};

static TraceSwitch s_bisect = {
    "PSX_START_BISECT",
    "kestrovan: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start sample; hold "
    "Start 1s offline + online; compare streams)\n",
    -1};
// The switches from here to s_bisect_spin are independent of s_bisect: each reads its own variable
// and can be on while the main trace is off.
static TraceSwitch s_bisect_no_gc = {"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
                                     "kestrovan: start-bisect NO GameControllerUpdate in admit spin\n", -1};
static TraceSwitch s_bisect_no_tiphold = {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE",
                                          "kestrovan: start-bisect NO TipHold capture refresh\n", -1};
static TraceSwitch s_bisect_no_catchup = {"PSX_START_BISECT_NO_CATCHUP", "kestrovan: start-bisect NO catch-up budget\n",
                                          -1};
static TraceSwitch s_bisect_no_replay = {"PSX_START_BISECT_NO_REPLAY_PRODUCE",
                                         "kestrovan: start-bisect NO Replay tip produce\n", -1};
static TraceSwitch s_bisect_spin = {"PSX_START_BISECT_SPIN", nullptr, -1};
static TraceSwitch s_consumer = {
    "PSX_START_CONSUMER",
    "kestrovan: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO apply; hold Start "
    "offline + online; compare game-visible timelines)\n",
    -1};

// Reads the variable on the first call only, so later changes to the environment have no effect.
// Values such as "true" or "01" leave the switch off.
static int32_t trace_switch(TraceSwitch* sw)
{
    if (sw->state < 0) {
        const char* v = platform_env_get(sw->name);
        sw->state = (v && strcmp(v, "1") == 0) ? 1 : 0;
        // Reached only on the call that reads the variable, which is what keeps the banner to a
        // single appearance.
        if (sw->state && sw->banner) {
            fputs(sw->banner, stderr);
            fflush(stderr);
        }
    }
    return sw->state;
}

// These getters return 0 or 1, and the first call to one may print its banner as a side effect.
int32_t psx_start_bisect_enabled(void) { return trace_switch(&s_bisect); }
int32_t psx_start_bisect_no_gc_update_in_admit(void) { return trace_switch(&s_bisect_no_gc); }
int32_t psx_start_bisect_no_tiphold_capture(void) { return trace_switch(&s_bisect_no_tiphold); }
int32_t psx_start_bisect_no_catchup(void) { return trace_switch(&s_bisect_no_catchup); }
int32_t psx_start_bisect_no_replay_produce(void) { return trace_switch(&s_bisect_no_replay); }
int32_t psx_start_bisect_spin(void) { return trace_switch(&s_bisect_spin); }
int32_t psx_start_consumer_enabled(void) { return trace_switch(&s_consumer); }

static uint32_t s_bisect_line = 0;
// Counts frames handed out, while s_consumer_line counts lines printed. The two drift apart
// because a frame can produce no line or several.
static uint32_t s_consumer_frame = 0;
static uint32_t s_consumer_line = 0;
// Separates "nothing logged yet" from a real sample with frame 0 and Start released, which the
// zeroed fields below would otherwise look like.
static bool s_consumer_noted = false;
static uint32_t s_consumer_last_frame = 0;
static int32_t s_consumer_last_start = 0;

// Three-way value: negative means not observed. So -1 prints "na", 0 prints "0" and 2 prints "1".
static const char* observation(int32_t v) { return v < 0 ? "na" : (v ? "1" : "0"); }

// The arguments sdl, cap, deb and sio may be negative for "not observed". latch, tip_hold and
// resim are plain flags, so a negative value there prints as 1.
void psx_start_bisect_log(const char* path, uint32_t frame, int32_t sdl, int32_t cap, int32_t deb, int32_t sio,
                          int32_t latch, int32_t tip_hold, int32_t resim)
{
    if (!psx_start_bisect_enabled())
        return;
    fprintf(stderr,
            "kestrovan: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
            "tip_hold=%d resim=%d\n",
            ++s_bisect_line, "offline", path ? path : "?", (uint32_t)psx_host_mono_ms(), frame, observation(sdl),
            observation(cap), observation(deb), observation(sio), latch ? 1 : 0, tip_hold ? 1 : 0, resim ? 1 : 0);
    fflush(stderr);
}

// Returns 0 while the trace is off and starts at 1 when it is on. Each call advances the counter,
// so a second call within one frame would make psx_start_consumer_note see two frames.
uint32_t psx_start_consumer_offline_frame(void) { return psx_start_consumer_enabled() ? ++s_consumer_frame : 0; }

// Logs slot 0 only: the first sample of a frame, then further ones in that frame only when Start
// changes. Say the first samples ever are frame 10 released, pressed, pressed, then frame 11
// pressed: they give "-", an arrow, no line, and "-".
void psx_start_consumer_note(int32_t slot, uint32_t frame, uint16_t pad_word)
{
    if (!psx_start_consumer_enabled() || slot != 0)
        return;
    // Pad words are active-low, so a clear bit 3 means Start is held: 0xFFFF gives 0 and 0xFFF7
    // gives 1.
    const int32_t start = (pad_word & 0x0008) ? 0 : 1;
    // UTF-8 arrows written as byte escapes, independent of the source encoding: the first marks a
    // press, the second a release.
    const char* arrow = start ? "\xE2\x86\x93" : "\xE2\x86\x91";
    const char* edge;
    // With no earlier sample there is no edge to report, even if Start is already held.
    if (!s_consumer_noted)
        edge = "-";
    else if (frame == s_consumer_last_frame) {
        // A repeat leaves before the line counter moves, so n stays gapless. Past this check the
        // state must have changed, hence the unconditional arrow.
        if (start == s_consumer_last_start)
            return;
        edge = arrow;
    } else {
        // Frames are compared only for being different, so a lower number also counts as a new
        // frame.
        edge = start == s_consumer_last_start ? "-" : arrow;
    }
    fprintf(stderr,
            "kestrovan: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
            "resim=%d\n",
            ++s_consumer_line, "offline", frame, 0, start, edge, (unsigned)pad_word, (uint32_t)psx_host_mono_ms(), 0);
    fflush(stderr);
    // Saved only after a line was printed; a dropped repeat equals the saved sample, so nothing is
    // lost.
    s_consumer_noted = true;
    s_consumer_last_frame = frame;
    s_consumer_last_start = start;
}

// --- inert session facade ------------------------------------------------

int32_t psx_netplay_active(void) { return 0; }
int32_t psx_netplay_is_running(void) { return 0; }
int32_t psx_netplay_ice_failed(void) { return 0; }
int32_t psx_netplay_input_player(void) { return 0; }
int32_t psx_netplay_sim_tick(void) { return 0; }
int32_t psx_netplay_cd_bisect_active(void) { return 0; }
int32_t psx_netplay_needs_local_sample(void) { return 0; }
int32_t psx_netplay_input_desync(void) { return 0; }
int32_t psx_netplay_peer_disconnected(void) { return 0; }
int32_t psx_netplay_is_host(void) { return 0; }
int32_t psx_netplay_request_save(int32_t) { return 0; }
int32_t psx_netplay_request_load(int32_t) { return 0; }
int32_t psx_netplay_in_load_barrier(void) { return 0; }
int32_t psx_netplay_consume_load_apply_failed(void) { return 0; }
int32_t psx_netplay_remote_lead(void) { return 0; }
int32_t psx_netplay_catchup_budget(void) { return 0; }
uint32_t psx_netplay_resolved_through(void) { return 0; }
uint32_t psx_netplay_hash_confirm_through(void) { return 0; }
int32_t psx_netplay_rollback_mode(void) { return 0; }
int32_t psx_netplay_is_resimulating(void) { return 0; }
void psx_netplay_diag_tick(void) {}
void psx_netplay_shutdown(void) {}
void psx_netplay_cold_reset(void) {}
void psx_netplay_stage_local(int32_t, const NetplayPadSample*) {}
void psx_netplay_pad_trace_dev(void) {}
void psx_netplay_on_rb_snap_loaded(void) {}
void psx_netplay_hc_fork_recovery_restart(void) {}
void psx_netplay_hc_fork_recovery_clear(void) {}
void psx_netplay_cd_bisect_arm(void) {}
void psx_netplay_touch_peer_liveness(void) {}
void psx_netplay_bind_guest_saves(void) {}
void psx_netplay_pump(void) {}
void psx_netplay_finish_frame(void) {}
void psx_netplay_catchup_consume_frame(void) {}
void psx_netplay_wait_recv(uint32_t) {}
// The pointer is not kept, so the CPU state's lifetime doesn't matter to this call.
void psx_netplay_bind_cpu(CPUState*) {}
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
const char* psx_netplay_transport_name(void) { return "none"; }
// -1 rather than 0, because 0 is a real slot number.
int32_t psx_netplay_local_slot(void) { return -1; }
// Always fails without looking at the settings, which agrees with psx_netplay_is_running staying
// 0.
int32_t psx_netplay_start(const NetplayConfig*) { return -1; }

int32_t psx_netplay_live_pad_buttons(int32_t, uint16_t* out_buttons)
{
    // All bits set means no button held in an active-low word; 0 would read as every button
    // pressed.
    if (out_buttons)
        *out_buttons = 0xFFFF;
    return 0;
}

uint32_t psx_netplay_running_liveness_timeout_ms(void) { return 1500; }
// Answers 1, unlike its neighbours: a loop waiting here for admission would otherwise never get
// past it.
int32_t psx_netplay_poll_admit(void) { return 1; }
// Matches the default delay but is a constant, so PSX_NET_DELAY doesn't change it.
int32_t psx_netplay_input_delay(void) { return 2; }

// --- inert rollback engine -----------------------------------------------

int32_t psx_netplay_rb_active(void) { return 0; }
int32_t psx_netplay_rb_is_resimulating(void) { return 0; }
int32_t psx_netplay_rb_top_level_resume_active(void) { return 0; }
// Neither argument is touched, so a caller must not expect the output value to be filled in.
int32_t psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }
int32_t psx_netplay_rb_rewind_suppressed(void) { return 0; }
int32_t psx_netplay_rb_tip_holding(void) { return 0; }
int32_t psx_netplay_rb_load_pending(void) { return 0; }
int32_t psx_netplay_rb_try_admit(void) { return 0; }
int32_t psx_netplay_rb_phase(void) { return 0; }
uint32_t psx_netplay_rb_sticky_bb_pc(void) { return 0; }
uint32_t psx_netplay_rb_confirmed_frontier(void) { return 0; }
uint32_t psx_netplay_rb_rtt_estimate_ms(void) { return 0; }
void psx_netplay_rb_bind(CPUState*) {}
void psx_netplay_rb_start(void) {}
void psx_netplay_rb_shutdown(void) {}
void psx_netplay_rb_cold_reset(void) {}
void psx_netplay_rb_poll(void) {}
void psx_netplay_rb_pump(void) {}
void psx_netplay_rb_finish_frame(void) {}
int32_t psx_netplay_rb_begin_rewind(void) { return 0; }
int32_t psx_netplay_rb_tip_extend(void) { return 0; }
int32_t psx_netplay_rb_fmv_defer_rewind(void) { return 0; }
int32_t psx_netplay_rb_fmv_media_active(void) { return 0; }
int32_t psx_netplay_rb_lockstep_no_invent(void) { return 0; }
int32_t psx_netplay_rb_fmv_settle_active(void) { return 0; }
int32_t psx_netplay_rb_fmv_desync_hold(void) { return 0; }
int32_t psx_netplay_rb_post_fmv_heal_eligible(void) { return 0; }
int32_t psx_netplay_rb_fmv_episode_unsafe(void) { return 0; }
int32_t psx_netplay_rb_media_kf_probe_match(void) { return 0; }
int32_t psx_netplay_rb_media_kf_on_ready(void) { return 0; }
int32_t psx_netplay_rb_media_kf_busy(void) { return 0; }
int32_t psx_netplay_rb_take_promote_sweep(void) { return 0; }
int32_t psx_netplay_rb_fmv_unlock_grace_active(void) { return 0; }
int32_t psx_netplay_rb_boot_dig0_gate(void) { return 0; }
int32_t psx_netplay_rb_episode_target(void) { return 0; }
int32_t psx_netplay_rb_tip_hold_invent_slack(void) { return 0; }
int32_t psx_netplay_rb_tip_hold_rereplay_pending(void) { return 0; }
int32_t psx_netplay_rb_tip_hold_rereplay_from(void) { return 0; }
int32_t psx_netplay_rb_tip_runway(void) { return 0; }
int32_t psx_netplay_rb_ignore_peer_frame_commit(void) { return 0; }
int32_t psx_netplay_rb_abort_resim_core_mismatch(void) { return 0; }
int32_t psx_netplay_rb_baseline_fork_cap(void) { return 0; }
int32_t psx_netplay_rb_confirmed_remaining(void) { return 0; }
int32_t psx_netplay_rb_episode_count(void) { return 0; }
int32_t psx_netplay_rb_take_replay_ticks(void) { return 0; }
int32_t psx_netplay_rb_replay_ticks_total(void) { return 0; }
int32_t psx_netplay_rb_snap_count(void) { return 0; }
void psx_netplay_rb_flush_resume(void) {}
void psx_netplay_rb_request_snap(void) {}
void psx_netplay_rb_clear_fmv_desync_hold(void) {}
void psx_netplay_rb_request_post_fmv_heal_kf(void) {}
void psx_netplay_rb_poll_replay_stall(void) {}
void psx_netplay_rb_boot_dig0_note_local(void) {}
void psx_netplay_rb_boot_dig0_note_peer(void) {}
void psx_netplay_rb_tip_hold_block_quiet(void) {}
void psx_netplay_rb_ownership_step(void) {}

// --- inert scheduler -----------------------------------------------------

int32_t np_sched_pre_admit(void) { return 0; }
int32_t np_sched_real_delay_enabled(void) { return 1; }
// Empty, not null, so it can be printed or compared directly. It stays empty because
// np_sched_set_admit_stall drops its text.
const char* np_sched_admit_stall_tag(void) { return ""; }
void np_sched_bind(void) {}
void np_sched_reset_session(void) {}
void np_sched_sync_delay_from_session(void) {}
void np_sched_note_remote_hit(void) {}
void np_sched_post_admit(void) {}
void np_sched_set_admit_stall(const char*) {}
void np_sched_clear_admit_stall(void) {}
void np_sched_note_mispredict(void) {}
void np_sched_note_episode_boundary(void) {}
void np_sched_arm_absurd_invent_catchup(void) {}
void psx_netplay_timesync_on_episode_boundary(void) {}

// --- inert lobby client --------------------------------------------------

int32_t psx_lobby_connected(void) { return 0; }
int32_t psx_lobby_connecting(void) { return 0; }
int32_t psx_lobby_in_lobby(void) { return 0; }
int32_t psx_lobby_is_host(void) { return 0; }
int32_t psx_lobby_list_count(void) { return 0; }
int32_t psx_lobby_member_count(void) { return 0; }
int32_t psx_lobby_local_ready(void) { return 0; }
int32_t psx_lobby_all_ready(void) { return 0; }
int32_t psx_lobby_launch_pending(void) { return 0; }
void psx_lobby_disconnect(void) {}
void psx_lobby_pump(void) {}
void psx_lobby_request_list(void) {}
void psx_lobby_set_display_name(const char*) {}
void psx_lobby_clear_launch_pending(void) {}
// Lobby actions report failure with -1, while the state queries above answer 0.
int32_t psx_lobby_connect(const char*) { return -1; }
int32_t psx_lobby_create(const char*, int32_t) { return -1; }
int32_t psx_lobby_join(const char*) { return -1; }
int32_t psx_lobby_leave(void) { return -1; }
int32_t psx_lobby_set_ready(int32_t) { return -1; }
// -1 keeps "no measurement" apart from a latency of 0 ms.
int32_t psx_lobby_member_latency_ms(int32_t) { return -1; }
// The setter discards its name, so this stays empty whatever was set; the result is never null.
const char* psx_lobby_display_name(void) { return ""; }
const char* psx_lobby_player_id(void) { return ""; }
const char* psx_lobby_disc_fp(void) { return ""; }
const char* psx_lobby_host_player_id(void) { return ""; }
// A literal that nothing in this code derives, so it has to be changed by hand.
const char* psx_lobby_game_version(void) { return "0.3.6"; }
int32_t psx_lobby_member_is_host(int32_t) { return 0; }
// Returns 0 and empties the buffer, so text from an earlier use can't be mistaken for a signal.
int32_t psx_lobby_poll_signal(char* buf, size_t size)
{
    if (buf && size)
        buf[0] = '\0';
    return 0;
}
// The index is ignored: with a list count of 0, no index is valid.
int32_t psx_lobby_list_get(int32_t, char* buf, size_t size)
{
    if (buf && size)
        buf[0] = '\0';
    return 0;
}
int32_t psx_lobby_member_get(int32_t, char* buf, size_t size)
{
    if (buf && size)
        buf[0] = '\0';
    return 0;
}
void psx_lobby_set_game_identity(const char*, const char*) {}
void psx_lobby_set_disc_fp(const char*) {}
void psx_lobby_set_max_slots(int32_t) {}
void psx_lobby_resume_waiting_room_rtt(void) {}
void psx_lobby_clear_signals(void) {}
void psx_lobby_set_ice_signal_accept(int32_t) {}
void psx_lobby_set_bios_offer(const char*) {}
int32_t psx_lobby_kick(const char*) { return -1; }
int32_t psx_lobby_move_member(const char*, int32_t) { return -1; }
int32_t psx_lobby_set_match_caps(uint32_t) { return -1; }
int32_t psx_lobby_send_signal(const char*, const char*) { return -1; }
int32_t psx_lobby_request_turn_credentials(void) { return -1; }
