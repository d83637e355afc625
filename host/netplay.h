/* Netplay facade of this offline build: no session ever runs and no lobby is
 * reachable, so every netplay branch elsewhere stays inert. What works for
 * real: the settings record with its defaults and PSX_NET* overrides, the
 * default lobby address, pad-sample normalisation, the release of the
 * session pads, and the two Start-button trace streams that offline pad
 * sampling also feeds. */
#ifndef KESTROVAN_HOST_NETPLAY_H
#define KESTROVAN_HOST_NETPLAY_H

#include <stdbool.h>

#include "machine/cpu_state.h"

/* Functions that host/netplay_glue.cpp copies into its table kLibrary must keep exactly the
   signatures of NetplayGlueFacade. Where a signature differs, that file has a small wrapper, so
   changing a parameter list here means changing the wrapper or the table type too. */
PSX_EXTERN_C_BEGIN

typedef struct NetplayConfig {
    int32_t enabled;
    int32_t slot;
    int32_t slots;
    /* The reserved fields keep their places in the layout: reserved0 and reserved1 fill bytes 12
       to 19, so input_player starts at byte 20. Dropping one would shift every field after it. */
    int32_t reserved0;
    int32_t reserved1;
    int32_t input_player;
    int32_t delay;
    int32_t prediction;
    int32_t reserved2;
    int32_t force_turn;
    int32_t transport; /* 0 default, 1 ICE, 2 LAN */
    int32_t mode;      /* 0 delay-based lockstep, 1 rollback */
    uint32_t session_id;
    /* Used as C strings, bind and peer hold at most 63 characters each, because the terminator
       takes the last byte. */
    char bind[64];
    char peer[64];
} NetplayConfig;

/* Thirteen four-byte fields make 52 bytes and the two text arrays 128, so the record is 180 bytes.
   Adding, removing or widening a field stops the build until this sum is changed as well; swapping
   two fields of equal size passes unnoticed. */
PSX_STATIC_ASSERT(sizeof(NetplayConfig) == 13 * 4 + 128, "NetplayConfig layout");

/* One frame of input for one slot. The glue starts from a neutral sample (0xFFFF, sticks at 0x80,
   analog and valid set to 1) and overwrites it when a pad could be read, so a missing pad still
   gives a usable sample. */
typedef struct NetplayPadSample {
    /* A cleared bit means pressed: 0xFFFF is no button at all, and 0xFFF7 is Start alone, since
       Start is bit 0x0008. */
    uint16_t buttons; /* active-low pad word */
    /* Stick axes are unsigned with their rest position at 0x80, not at 0. */
    uint8_t lx, ly, rx, ry;
    uint8_t analog;
    uint8_t valid;
} NetplayPadSample;

/* Two bytes of buttons, four of sticks and two flags add up to eight without padding. */
PSX_STATIC_ASSERT(sizeof(NetplayPadSample) == 8, "NetplayPadSample is eight bytes");

/* --- working operations --- */
void psx_netplay_config_defaults(NetplayConfig* cfg);
/* Works on a record that is already filled, so the defaults go in first; filling them afterwards
   would put them back over the overrides. */
void psx_netplay_apply_env(NetplayConfig* cfg);
const char* psx_lobby_default_url(void);
/* Edits the sample in place. The glue calls it for input read from the host and leaves it out for
   an injected pad word and for the neutral headless sample. */
void psx_netplay_normalize_pad(NetplayPadSample* sample);
void psx_netplay_release_pads(void);
int32_t psx_netplay_diag_snapshot(char* buf, size_t size, int32_t* out_a, int32_t* out_b);
/* The admission barrier prints these values in its two-second waiting line and before a timeout.
   It presets the text to empty and the numbers to 0, and shows an empty text as "?". */
void psx_netplay_admit_wait_info(char* buf, size_t size, int32_t* out_frame, int32_t* out_lead);
void psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src);
int32_t psx_lobby_settle_session_bios(char* buf, size_t size);
int32_t np_sched_on_remote_miss(uint32_t frame, int32_t slot, int32_t a, int32_t b, int32_t c,
                                const char** out_text);
uint32_t np_sched_wire_for_sim(uint32_t frame);

/* Start-button trace streams (standard error). */
void psx_start_bisect_log(const char* path, uint32_t frame, int32_t sdl, int32_t cap, int32_t deb,
                          int32_t sio, int32_t latch, int32_t tip_hold, int32_t resim);
/* Gates the "cap" trace line of the glue, which reports whether Start is down in a host sample.
   The "spin" line has its own switch, psx_start_bisect_spin. */
int32_t psx_start_bisect_enabled(void);
/* Nonzero leaves out the explicit SDL_UpdateGamepads call while the barrier waits; window events
   are still read. */
int32_t psx_start_bisect_no_gc_update_in_admit(void);
/* Nonzero stops the barrier from staging a sample merely because the tip is held. A sample that
   psx_netplay_needs_local_sample asks for is staged all the same. */
int32_t psx_start_bisect_no_tiphold_capture(void);
int32_t psx_start_bisect_no_catchup(void);
int32_t psx_start_bisect_no_replay_produce(void);
int32_t psx_start_bisect_spin(void);
int32_t psx_start_consumer_enabled(void);
uint32_t psx_start_consumer_offline_frame(void);
void psx_start_consumer_note(int32_t slot, uint32_t frame, uint16_t pad_word);

/* --- session facade: inert --- */
int32_t psx_netplay_active(void);
/* Separate from psx_netplay_active: active decides whether start-up waits in the barrier at all,
   while running picks the limit inside it, 90 seconds before the link runs and 20 seconds after. */
int32_t psx_netplay_is_running(void);
int32_t psx_netplay_ice_failed(void);
int32_t psx_netplay_input_player(void);
int32_t psx_netplay_sim_tick(void);
int32_t psx_netplay_cd_bisect_active(void);
int32_t psx_netplay_needs_local_sample(void);
int32_t psx_netplay_input_desync(void);
int32_t psx_netplay_peer_disconnected(void);
int32_t psx_netplay_is_host(void);
int32_t psx_netplay_request_save(int32_t slot);
int32_t psx_netplay_request_load(int32_t slot);
int32_t psx_netplay_in_load_barrier(void);
int32_t psx_netplay_consume_load_apply_failed(void);
int32_t psx_netplay_remote_lead(void);
int32_t psx_netplay_catchup_budget(void);
uint32_t psx_netplay_resolved_through(void);
uint32_t psx_netplay_hash_confirm_through(void);
int32_t psx_netplay_rollback_mode(void);
int32_t psx_netplay_is_resimulating(void);
void psx_netplay_diag_tick(void);
void psx_netplay_shutdown(void);
void psx_netplay_cold_reset(void);
/* The glue passes the address of a local variable, so the sample pointer is good only during the
   call. */
void psx_netplay_stage_local(int32_t slot, const NetplayPadSample* sample);
void psx_netplay_pad_trace_dev(void);
void psx_netplay_on_rb_snap_loaded(void);
void psx_netplay_hc_fork_recovery_restart(void);
void psx_netplay_hc_fork_recovery_clear(void);
void psx_netplay_cd_bisect_arm(void);
void psx_netplay_touch_peer_liveness(void);
void psx_netplay_bind_guest_saves(void);
void psx_netplay_pump(void);
void psx_netplay_finish_frame(void);
void psx_netplay_catchup_consume_frame(void);
void psx_netplay_wait_recv(uint32_t timeout_ms);
void psx_netplay_bind_cpu(CPUState* cpu);
void psx_netplay_poll_snap(CPUState* cpu, uint32_t pc);
const char* psx_netplay_transport_name(void);
/* The glue calls this directly and not through its replaceable table, so a replaced table does not
   change the slot. */
int32_t psx_netplay_local_slot(void);
int32_t psx_netplay_start(const NetplayConfig* cfg);
int32_t psx_netplay_live_pad_buttons(int32_t slot, uint16_t* out_buttons);
/* The barrier asks for this limit only while the session runs and no load is in progress;
   otherwise it hands over 0. */
uint32_t psx_netplay_running_liveness_timeout_ms(void);
/* A nonzero answer is what releases the guest from the barrier. It is asked after the local sample
   of that turn has been staged. */
int32_t psx_netplay_poll_admit(void);
int32_t psx_netplay_input_delay(void);

/* --- rollback engine: inert --- */
int32_t psx_netplay_rb_active(void);
int32_t psx_netplay_rb_is_resimulating(void);
int32_t psx_netplay_rb_top_level_resume_active(void);
int32_t psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* out_pc);
int32_t psx_netplay_rb_rewind_suppressed(void);
/* Read twice per barrier turn, for two effects: it makes the glue stage a local sample, and it
   keeps the last picture on the screen while the frame is refused. */
int32_t psx_netplay_rb_tip_holding(void);
int32_t psx_netplay_rb_load_pending(void);
int32_t psx_netplay_rb_try_admit(void);
int32_t psx_netplay_rb_phase(void);
uint32_t psx_netplay_rb_sticky_bb_pc(void);
uint32_t psx_netplay_rb_confirmed_frontier(void);
uint32_t psx_netplay_rb_rtt_estimate_ms(void);
void psx_netplay_rb_bind(CPUState* cpu);
void psx_netplay_rb_start(void);
void psx_netplay_rb_shutdown(void);
void psx_netplay_rb_cold_reset(void);
void psx_netplay_rb_poll(void);
void psx_netplay_rb_pump(void);
void psx_netplay_rb_finish_frame(void);
int32_t psx_netplay_rb_begin_rewind(void);
int32_t psx_netplay_rb_tip_extend(void);
int32_t psx_netplay_rb_fmv_defer_rewind(void);
/* Fills the table entry rb_video_playback_active. On its own it does not repeat the last picture:
   the barrier also wants the rollback engine active and not resimulating. */
int32_t psx_netplay_rb_fmv_media_active(void);
int32_t psx_netplay_rb_lockstep_no_invent(void);
int32_t psx_netplay_rb_fmv_settle_active(void);
int32_t psx_netplay_rb_fmv_desync_hold(void);
int32_t psx_netplay_rb_post_fmv_heal_eligible(void);
int32_t psx_netplay_rb_fmv_episode_unsafe(void);
int32_t psx_netplay_rb_media_kf_probe_match(void);
int32_t psx_netplay_rb_media_kf_on_ready(void);
int32_t psx_netplay_rb_media_kf_busy(void);
int32_t psx_netplay_rb_take_promote_sweep(void);
int32_t psx_netplay_rb_fmv_unlock_grace_active(void);
int32_t psx_netplay_rb_boot_dig0_gate(void);
int32_t psx_netplay_rb_episode_target(void);
int32_t psx_netplay_rb_tip_hold_invent_slack(void);
int32_t psx_netplay_rb_tip_hold_rereplay_pending(void);
int32_t psx_netplay_rb_tip_hold_rereplay_from(void);
int32_t psx_netplay_rb_tip_runway(void);
int32_t psx_netplay_rb_ignore_peer_frame_commit(void);
int32_t psx_netplay_rb_abort_resim_core_mismatch(void);
int32_t psx_netplay_rb_baseline_fork_cap(void);
int32_t psx_netplay_rb_confirmed_remaining(void);
int32_t psx_netplay_rb_episode_count(void);
int32_t psx_netplay_rb_take_replay_ticks(void);
int32_t psx_netplay_rb_replay_ticks_total(void);
int32_t psx_netplay_rb_snap_count(void);
/* Called in the barrier after an admission was refused, before window events are read. */
void psx_netplay_rb_flush_resume(void);
void psx_netplay_rb_request_snap(void);
void psx_netplay_rb_clear_fmv_desync_hold(void);
void psx_netplay_rb_request_post_fmv_heal_kf(void);
void psx_netplay_rb_poll_replay_stall(void);
void psx_netplay_rb_boot_dig0_note_local(void);
void psx_netplay_rb_boot_dig0_note_peer(void);
void psx_netplay_rb_tip_hold_block_quiet(void);
void psx_netplay_rb_ownership_step(void);

/* --- scheduler: inert --- */
int32_t np_sched_pre_admit(void);
int32_t np_sched_real_delay_enabled(void);
const char* np_sched_admit_stall_tag(void);
void np_sched_bind(void);
void np_sched_reset_session(void);
void np_sched_sync_delay_from_session(void);
void np_sched_note_remote_hit(void);
void np_sched_post_admit(void);
void np_sched_set_admit_stall(const char* tag);
void np_sched_clear_admit_stall(void);
void np_sched_note_mispredict(void);
void np_sched_note_episode_boundary(void);
void np_sched_arm_absurd_invent_catchup(void);
void psx_netplay_timesync_on_episode_boundary(void);

/* --- lobby client: inert --- */
int32_t psx_lobby_connected(void);
int32_t psx_lobby_connecting(void);
int32_t psx_lobby_in_lobby(void);
int32_t psx_lobby_is_host(void);
int32_t psx_lobby_list_count(void);
int32_t psx_lobby_member_count(void);
int32_t psx_lobby_local_ready(void);
int32_t psx_lobby_all_ready(void);
int32_t psx_lobby_launch_pending(void);
void psx_lobby_disconnect(void);
/* The barrier calls it ahead of its desync check, so the lobby connection is still served while a
   desync stalls the session. */
void psx_lobby_pump(void);
void psx_lobby_request_list(void);
void psx_lobby_set_display_name(const char* name);
void psx_lobby_clear_launch_pending(void);
int32_t psx_lobby_connect(const char* url);
int32_t psx_lobby_create(const char* name, int32_t max_slots);
int32_t psx_lobby_join(const char* lobby_id);
int32_t psx_lobby_leave(void);
int32_t psx_lobby_set_ready(int32_t ready);
int32_t psx_lobby_member_latency_ms(int32_t index);
const char* psx_lobby_display_name(void);
const char* psx_lobby_player_id(void);
const char* psx_lobby_disc_fp(void);
const char* psx_lobby_host_player_id(void);
const char* psx_lobby_game_version(void);
int32_t psx_lobby_member_is_host(int32_t index);
int32_t psx_lobby_poll_signal(char* buf, size_t size);
int32_t psx_lobby_list_get(int32_t index, char* buf, size_t size);
int32_t psx_lobby_member_get(int32_t index, char* buf, size_t size);
void psx_lobby_set_game_identity(const char* game_id, const char* title);
void psx_lobby_set_disc_fp(const char* fp);
void psx_lobby_set_max_slots(int32_t slots);
void psx_lobby_resume_waiting_room_rtt(void);
void psx_lobby_clear_signals(void);
void psx_lobby_set_ice_signal_accept(int32_t accept);
void psx_lobby_set_bios_offer(const char* offer);
int32_t psx_lobby_kick(const char* player_id);
int32_t psx_lobby_move_member(const char* player_id, int32_t slot);
int32_t psx_lobby_set_match_caps(uint32_t caps);
int32_t psx_lobby_send_signal(const char* to, const char* text);
int32_t psx_lobby_request_turn_credentials(void);

PSX_EXTERN_C_END

#endif
