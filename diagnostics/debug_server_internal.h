/* Shared by the debug server's transport and its command families. */
#ifndef KESTROVAN_DIAGNOSTICS_DEBUG_SERVER_INTERNAL_H
#define KESTROVAN_DIAGNOSTICS_DEBUG_SERVER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "diagnostics/debug_rings.h"
#include "diagnostics/debug_server.h"

typedef void (*DebugCommandHandler)(int32_t id, const char* request);

/* An address or value key of a request: text read as hexadecimal with or
 * without a 0x prefix (a bare decimal number arrives already rewritten as
 * hex). 1 when the key is there. */
int debug_get_hex(const char* req, const char* key, uint32_t* out);
/* The "lo" and "hi" keys of a range request; answers "missing lo" or
 * "missing hi" and returns 0 when one is absent. */
int debug_get_range(int32_t id, const char* req, uint32_t* lo, uint32_t* hi);

struct DebugCommand {
    const char* name;
    DebugCommandHandler handler;
};

/* The command table in its fixed order, ending with a row whose name is
 * null; the first exact, case-sensitive match wins. */
extern const DebugCommand g_debug_commands[];
const DebugCommand* debug_server_find_command(const char* name);

/* The command name (the "cmd" value, or the line itself as a bare word,
 * cut to name_size - 1 bytes with trailing blanks dropped) and the id. */
void debug_server_parse_request(const char* line, char* name, size_t name_size, int32_t* id);
/* Runs one request line as the poll does and leaves its reply in the reply
 * buffer (also used without sockets by tests). */
void debug_server_run_line(const char* line);
const char* debug_server_reply_text(size_t* len);
/* The frame of one command's reply: output is accepted between them, and
 * end adds the "reply too large" error when lines were dropped. */
void debug_server_reply_begin(void);
/* The longest line one reply can hold. */
size_t debug_server_reply_line_max(void);
void debug_server_reply_end(int32_t id);

/* v held within [lo, hi]. */
inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

/* "{"id":N,"ok":false,"error":"text"}". */
void reply_error(int32_t id, const char* text);
/* "{"id":N,"ok":true}". */
void reply_ok(int32_t id);

/* A growing text block for a reply built in one piece (limit 0: none). */
struct Text {
    char* buf = nullptr;
    size_t len = 0;
    size_t cap = 0;
    size_t limit = 0;
    bool failed = false;
};
void text_add(Text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Gives the block its full size up front, so "oom" is answered before
 * anything is listed; false when it cannot be had. */
bool text_reserve(Text* t, size_t size);
/* Sends the block as one line, or the error when it could not be built;
 * frees the block. */
void text_finish(Text* t, int32_t id, const char* oom);

/* Handlers of the trace families. */
void cmd_parity_dump(int32_t id, const char* req);
void cmd_parity_ctl(int32_t id, const char* req);
void cmd_devtrace_dump(int32_t id, const char* req);
void cmd_devtrace_ctl(int32_t id, const char* req);
void cmd_fntrace_arm(int32_t id, const char* req);
void cmd_fntrace_arm_clear(int32_t id, const char* req);
void cmd_fntrace_armed(int32_t id, const char* req);
void cmd_fntrace_clear(int32_t id, const char* req);
void cmd_fntrace_dump(int32_t id, const char* req);

void cmd_dirty_break_range(int32_t id, const char* req);
void cmd_dirty_break_clear(int32_t id, const char* req);
void cmd_dirty_break_state(int32_t id, const char* req);
void cmd_history(int32_t id, const char* req);
void cmd_get_frame(int32_t id, const char* req);
void cmd_frame_range(int32_t id, const char* req);
void cmd_frame_timeseries(int32_t id, const char* req);
void cmd_first_failure(int32_t id, const char* req);
void cmd_read_frame_ram(int32_t id, const char* req);
void cmd_set_snapshot(int32_t id, const char* req);
void cmd_get_snapshots(int32_t id, const char* req);
void cmd_frame_fingerprint(int32_t id, const char* req);
void cmd_fn_filter(int32_t id, const char* req);
void cmd_fn_disable(int32_t id, const char* req);
void cmd_fn_clear(int32_t id, const char* req);
void cmd_fn_stats(int32_t id, const char* req);
void cmd_fn_entry_dump(int32_t id, const char* req);
void cmd_fn_entry_tail(int32_t id, const char* req);
void cmd_fn_exit_dump(int32_t id, const char* req);
/* The function entry and exit rings (allocated once), their counters and
 * the PSX_FN_FILTER window. */
void debug_server_fn_rings_init(void);
/* Watchpoints and write traces. */
void cmd_watch(int32_t id, const char* req);
void cmd_unwatch(int32_t id, const char* req);
void cmd_wtrace_add(int32_t id, const char* req);
void cmd_wtrace_del(int32_t id, const char* req);
void cmd_wtrace_disarm_all(int32_t id, const char* req);
void cmd_wtrace_range(int32_t id, const char* req);
void cmd_wtrace_ranges(int32_t id, const char* req);
void cmd_wtrace_clear(int32_t id, const char* req);
void cmd_wtrace_dump(int32_t id, const char* req);
void cmd_wtrace_stats(int32_t id, const char* req);
void cmd_wtrace_boot_dump(int32_t id, const char* req);
void cmd_wtrace_boot_summary(int32_t id, const char* req);
void cmd_wtrace_boot_stats(int32_t id, const char* req);
void cmd_wtrace_boot_clear(int32_t id, const char* req);
void cmd_wtrace_all_dump(int32_t id, const char* req);
void cmd_wtrace_all_stats(int32_t id, const char* req);
void cmd_wtrace_all_reset(int32_t id, const char* req);
void cmd_wtrace_trans_dump(int32_t id, const char* req);
void cmd_wtrace_trans_stats(int32_t id, const char* req);
void cmd_wtrace_trans_reset(int32_t id, const char* req);
/* One listing over a ring: visits span positions from first (masked),
 * oldest first or, with newest, from the last one down; entries the
 * filter refuses are skipped; stops at count listed or once the block
 * reaches stop_len bytes. Returns how many were listed. */
struct DebugRingWalk {
    const void* ring;
    size_t entry_size;
    uint32_t mask;
    uint64_t first, span;
    int32_t newest;
    uint32_t count;
    size_t stop_len;
    bool (*keep)(const void* entry, const void* ctx);
    const void* ctx;
    void (*emit)(Text* t, const void* entry, bool first);
};
uint32_t debug_ring_walk(Text* t, const DebugRingWalk* w);
/* Recomputes g_wtrace_live (start, range changes, shutdown). */
void debug_server_wtrace_update_live(void);
/* Call focus, freeze report and the small machine rings. */
void cmd_call_focus_dump(int32_t id, const char* req);
void cmd_call_focus_stats(int32_t id, const char* req);
void cmd_call_focus_reset(int32_t id, const char* req);
void cmd_freeze_check(int32_t id, const char* req);
void cmd_d44_ring(int32_t id, const char* req);
void cmd_irqctx_ring(int32_t id, const char* req);
void cmd_sp_ring(int32_t id, const char* req);
void cmd_disp_ring(int32_t id, const char* req);
/* The call-focus ring allocated (once) and emptied. */
void debug_server_call_focus_init(void);
/* The functions entered most often among the last window entries of the
 * function-entry ring: at most 16 slots, largest count first. */
struct DebugFuncCount {
    uint32_t func, count;
};
void debug_server_recent_functions(int32_t window, DebugFuncCount hist[16], int32_t* used, uint32_t* fmin,
                                   uint32_t* fmax, uint32_t* examined);
/* I/O register traces and the freeze frame. */
void cmd_mmio_dump(int32_t id, const char* req);
void cmd_mmio_clear(int32_t id, const char* req);
void cmd_capture_freeze(int32_t id, const char* req);
void cmd_rtrace_dump(int32_t id, const char* req);
void cmd_rtrace_clear(int32_t id, const char* req);
void cmd_rtrace_arm(int32_t id, const char* req);
void cmd_rtrace_ranges(int32_t id, const char* req);
void cmd_rtrace_stats(int32_t id, const char* req);
void cmd_gp1_dump(int32_t id, const char* req);
/* The three rings allocated (once) and emptied, the freeze frame 0; the
 * hooks' flag follows the server. */
void debug_server_mmio_traces_init(void);
void debug_server_mmio_update_live(void);
/* One access recorded into a ring (0 writes, 1 reads, 2 GP1) as the hooks
 * record it, for tests. */
void debug_server_mmio_test_record(int32_t which, uint32_t address, uint32_t value, int32_t width);
/* Thread, restore and thread-context traces. */
void cmd_restore_trace(int32_t id, const char* req);
void cmd_restore_trace_window(int32_t id, const char* req);
void cmd_restore_trace_clear(int32_t id, const char* req);
void cmd_thread_trace(int32_t id, const char* req);
void cmd_thread_trace_clear(int32_t id, const char* req);
void cmd_thread_ctx_ring(int32_t id, const char* req);
void cmd_sreg_trace_dump(int32_t id, const char* req);
void cmd_sreg_trace_find(int32_t id, const char* req);
void cmd_sreg_trace_stats(int32_t id, const char* req);
void cmd_sreg_trace_clear(int32_t id, const char* req);
/* One saved-register record appended as a writer would (tests). */
void debug_server_sreg_test_record(const SregTraceEntry* e);
/* The thread and restore rings allocated (once) and emptied. */
void debug_server_thread_traces_init(void);
void cmd_cyc_watch(int32_t id, const char* req);
void cmd_cyc_watch_dump(int32_t id, const char* req);
void cmd_cyc_watch_clear(int32_t id, const char* req);
void cmd_pc_probe_arm(int32_t id, const char* req);
void cmd_pc_probe_dump(int32_t id, const char* req);
void cmd_pc_probe_clear(int32_t id, const char* req);

/* Dirty-RAM interpreter records and the probe trace. */
#define PROBE_TRACE_RING_SIZE 65536u
struct ProbeTraceEntry {
    uint64_t seq;
    uint32_t pc, func, store_pc, byte_seq, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask, frame;
    uint8_t in_exc;
};
void cmd_probe_trace(int32_t id, const char* req);
void cmd_probe_clear(int32_t id, const char* req);
void cmd_dirty_ram_stats(int32_t id, const char* req);
void cmd_dirty_ram_unsupported(int32_t id, const char* req);
void cmd_dirty_block_log(int32_t id, const char* req);
void cmd_dirty_flow_log(int32_t id, const char* req);
void cmd_dirty_insn_log(int32_t id, const char* req);
void cmd_dirty_insn_dump_file(int32_t id, const char* req);
void cmd_dirty_block_dump_file(int32_t id, const char* req);
/* The probe ring emptied; one entry appended as a writer would (tests:
 * the probe hook records nothing in this build). */
void debug_server_probe_trace_init(void);
void debug_server_probe_test_record(const ProbeTraceEntry* e);
/* Dispatch, BIOS-call, BIOS emulation, guest TTY and card-manager traces. */
#define CARD_MGR_TRACE_RING_SIZE 65536u
#define DISPATCH_UNIQUE_SIZE 4096u
struct CardMgrTraceEntry {
    uint64_t seq;
    uint32_t func, ra, pc, a0, a1, a2, a3, v0, t0, t1, frame;
    uint32_t s9f20, s9f24, s9f28, s9f2c, s9f30, s9f34, s7258, s725c, s7264, s74bc, s7500, s7504;
    uint32_t s7508, s750c, s7510, s7514, s7518, s751c, s7520, s7528, s752c, s7558, s7568, s756c;
    uint32_t rep;
    uint8_t src;
};
void cmd_unknown_dispatch_log(int32_t id, const char* req);
void cmd_bioscall_dump(int32_t id, const char* req);
void cmd_guest_tty_dump(int32_t id, const char* req);
void cmd_hle_dump(int32_t id, const char* req);
void cmd_dispatch_stats(int32_t id, const char* req);
void cmd_dispatch_check(int32_t id, const char* req);
void cmd_dispatch_tail(int32_t id, const char* req);
void cmd_card_mgr_trace(int32_t id, const char* req);
void cmd_card_mgr_clear(int32_t id, const char* req);
/* The card-manager trace and dispatch table emptied; one card-manager
 * entry and one dispatch address added as writers would (tests: nothing
 * fills them in this build). */
void debug_server_dispatch_traces_init(void);
void debug_server_card_mgr_test_record(const CardMgrTraceEntry* e);
void debug_server_dispatch_test_add(uint32_t addr);
/* Slot (0..2047) of the BIOS-call count table; 0 past its end. */
int32_t debug_server_bioscall_unique_slot(uint32_t slot, DebugBiosCallSlot* out);
/* Instruction-freeze and interpreter watches. */
void cmd_dirty_insn_gate(int32_t id, const char* req);
void cmd_insn_freeze(int32_t id, const char* req);
void cmd_insn_freeze_status(int32_t id, const char* req);
void cmd_insn_freeze_target(int32_t id, const char* req);
void cmd_s3_smear_watch(int32_t id, const char* req);
void cmd_callret_watch(int32_t id, const char* req);
void cmd_insn_freeze_snapshot(int32_t id, const char* req);
void cmd_ra_load_watch(int32_t id, const char* req);

/* The display-ring step of a recorded frame (rows copied from vram), and
 * the stored picture of a frame (0 when not held). */
struct GpuDisplayInfo;
void debug_server_store_display(uint64_t frame, const GpuDisplayInfo* info, const uint16_t* vram);
int32_t debug_server_display_ring_get(uint64_t frame, uint32_t* width, uint32_t* height, const uint16_t** px);
/* The override state the input commands set: a button word held (frames
 * 0) or for a number of pad samples, the axes, and a scripted route. */
void debug_server_set_input_override(int32_t buttons, int32_t frames);
void debug_server_set_axis_override(int32_t on, const uint8_t axes[4]);
int32_t debug_server_input_route_append(uint32_t frames, uint16_t buttons);
void debug_server_input_route_start(void);
void debug_server_input_reset(void);

/* Frame history, fingerprint ring, snapshot slots, dirty break and cycle
 * watch back to their start state (the rings are allocated once). */
void debug_server_frame_services_init(void);

/* Allocates the rings and resets the tables the commands read (server
 * start). */
void debug_server_init_services(void);

/* Phase sampler: one sample (the thread passes the clock, the execution
 * phase, the native-code address, the last function entry and the
 * exception flag), its counters, and the thread's start and stop. */
void debug_server_phase_sample(uint64_t tick_ms, int32_t phase, uint32_t native_addr, uint32_t fn_entry,
                               int32_t in_exc);
struct DebugPhaseBucket {
    uint64_t second;
    uint32_t total, interp, native, static_code, gpu, exc;
};
struct DebugPhaseTotals {
    uint64_t samples, interp, native, static_code, native_drops, static_drops;
};
void debug_server_phase_get_bucket(int32_t bucket, DebugPhaseBucket* out);
void debug_server_phase_get_totals(DebugPhaseTotals* out);
/* Slot of the native (0) or static (1) hot table: 1 when it holds an
 * address. */
int32_t debug_server_phase_hot_slot(int32_t static_table, int32_t slot, uint32_t* addr, uint64_t* count);
void debug_server_phase_reset(void);
void debug_server_sampler_start(void);
void debug_server_sampler_stop(void);
int32_t debug_server_sampler_running(void);

/* The watchpoint slots (0..7) the watch commands arm; get returns the
 * armed flag with the address and the byte last seen. */
int32_t debug_server_watchpoint_set(int32_t slot, uint32_t addr, int32_t active);
int32_t debug_server_watchpoint_get(int32_t slot, uint32_t* addr, uint8_t* last);
/* Watchpoints cleared, BIOS-call ring allocated and emptied. */
void debug_server_sampler_services_init(void);

/* Write-trace ranges (physical, half-open; 22 defaults at start), the
 * boot and transition traces' range counts, and the I/O read trace's
 * ranges (two defaults). */
#define WTRACE_MAX_RANGES 64
#define MMIO_RTRACE_MAX_RANGES 8
extern DebugTraceRange s_wtrace_ranges[WTRACE_MAX_RANGES];
extern int32_t s_wtrace_range_count;
extern int32_t s_wtrace_boot_range_count;
extern int32_t s_wtrace_trans_range_count;
extern DebugTraceRange s_mmio_rtrace_ranges[MMIO_RTRACE_MAX_RANGES];
extern int32_t s_mmio_rtrace_range_count;
/* Range, boot, all-writes and transition write-trace rings allocated
 * (once) and emptied,
 * the range tables back to their defaults. */
void debug_server_write_traces_init(void);

/* Device and display families: screenshots, the display ring, GPU and GTE
 * history; interrupts, timers, DMA, CD-ROM and BIOS; the serial port;
 * memory cards and event control blocks; SPU and audio; GPU state and the
 * widescreen knobs; renderer diagnostics. */
void cmd_gpu_state(int32_t id, const char* req);
void cmd_geom_correction(int32_t id, const char* req);
void cmd_pgxp(int32_t id, const char* req);
void cmd_ws_aspect_cone_site(int32_t id, const char* req);
void cmd_ws_margin(int32_t id, const char* req);
void cmd_ws_hud_mode(int32_t id, const char* req);
void cmd_kernel_bless(int32_t id, const char* req);
void cmd_ws_aspect(int32_t id, const char* req);
void cmd_ws_nw(int32_t id, const char* req);
void cmd_ws_backdrop_ring(int32_t id, const char* req);
void cmd_ws_ui_groups(int32_t id, const char* req);
void cmd_ws_backdrop_margin(int32_t id, const char* req);
void cmd_ws_backdrop_stretch(int32_t id, const char* req);
void cmd_ws_dbg_stretch(int32_t id, const char* req);
void cmd_ws_far_threshold(int32_t id, const char* req);
void cmd_ws_dome(int32_t id, const char* req);
void cmd_ws_dome_probe(int32_t id, const char* req);
void cmd_ws_census(int32_t id, const char* req);
void cmd_qrn6_freshfix(int32_t id, const char* req);
void cmd_vram_peek(int32_t id, const char* req);
void cmd_gl_coh_ring(int32_t id, const char* req);
void cmd_gl_present_ring(int32_t id, const char* req);
void cmd_present_ring(int32_t id, const char* req);
void cmd_frame_perf(int32_t id, const char* req);
void cmd_gl_ws_ablate(int32_t id, const char* req);
void cmd_gl_interp(int32_t id, const char* req);
void cmd_gl_wide_fast(int32_t id, const char* req);
void cmd_synth_recurse(int32_t id, const char* req);
void cmd_gl_fbo_peek(int32_t id, const char* req);
void cmd_gl_vram_diff(int32_t id, const char* req);
void cmd_irq_state(int32_t id, const char* req);
void cmd_vblank_rate(int32_t id, const char* req);
void cmd_cycles_to_next_event(int32_t id, const char* req);
void cmd_timers_state(int32_t id, const char* req);
void cmd_cdrom_state(int32_t id, const char* req);
void cmd_cdrom_sector_dump(int32_t id, const char* req);
void cmd_cdrom_sector_history(int32_t id, const char* req);
void cmd_cdrom_sector_history_clear(int32_t id, const char* req);
void cmd_cdrom_command_history(int32_t id, const char* req);
void cmd_cdrom_command_history_clear(int32_t id, const char* req);
void cmd_cdrom_trace_dump(int32_t id, const char* req);
void cmd_cdrom_trace_clear(int32_t id, const char* req);
void cmd_dma_state(int32_t id, const char* req);
void cmd_dma_trace_dump(int32_t id, const char* req);
void cmd_dma_trace_clear(int32_t id, const char* req);
void cmd_dma_cdrom_history(int32_t id, const char* req);
void cmd_bios_info(int32_t id, const char* req);
void cmd_cdrom_timing_dump(int32_t id, const char* req);
void cmd_sio_state(int32_t id, const char* req);
void cmd_sio_arm_audit(int32_t id, const char* req);
void cmd_sio_burst_stats(int32_t id, const char* req);
void cmd_pace_state(int32_t id, const char* req);
void cmd_chain_trace(int32_t id, const char* req);
void cmd_sio_trace(int32_t id, const char* req);
void cmd_sio_trace_window(int32_t id, const char* req);
void cmd_sio_pc_trace(int32_t id, const char* req);
void cmd_sio_pc_window(int32_t id, const char* req);
void cmd_sio_ctrl_reg_trace(int32_t id, const char* req);
void cmd_sio_ctrl_reg_window(int32_t id, const char* req);
void cmd_sio_ctrl_reg_clear(int32_t id, const char* req);
void cmd_sio_irq_dump(int32_t id, const char* req);
void cmd_sio_irq_window(int32_t id, const char* req);
void cmd_imask_trace(int32_t id, const char* req);
void cmd_mc_status(int32_t id, const char* req);
void cmd_card_buffer_dump(int32_t id, const char* req);
void cmd_card_trace_dump(int32_t id, const char* req);
void cmd_card_txn_dump(int32_t id, const char* req);
void cmd_card_read_summary(int32_t id, const char* req);
void cmd_card_read_summary_reset(int32_t id, const char* req);
void cmd_card_data_writes(int32_t id, const char* req);
void cmd_card_data_writes_reset(int32_t id, const char* req);
void cmd_evcb_snapshot(int32_t id, const char* req);
void cmd_evcb_walk_dump(int32_t id, const char* req);
void cmd_evcb_walk_stats(int32_t id, const char* req);
void cmd_card_handoff(int32_t id, const char* req);
void cmd_spu_status(int32_t id, const char* req);
void cmd_spu_voices(int32_t id, const char* req);
void cmd_spu_ram(int32_t id, const char* req);
void cmd_spu_events(int32_t id, const char* req);
void cmd_spu_events_reset(int32_t id, const char* req);
void cmd_audio_stats(int32_t id, const char* req);
void cmd_audio_wav(int32_t id, const char* req);
void cmd_audio_events(int32_t id, const char* req);
void cmd_screenshot(int32_t id, const char* req);
void cmd_screenshot_file(int32_t id, const char* req);
void cmd_screenshot_hires(int32_t id, const char* req);
void cmd_present_shot(int32_t id, const char* req);
void cmd_present_shot_seq(int32_t id, const char* req);
void cmd_display_ring_get(int32_t id, const char* req);
void cmd_display_ring_aux(int32_t id, const char* req);
void cmd_display_ring_stats(int32_t id, const char* req);
void cmd_dump_buffer(int32_t id, const char* req);
void cmd_wide_full(int32_t id, const char* req);
void cmd_wide_shot(int32_t id, const char* req);
void cmd_gpu_opcodes(int32_t id, const char* req);
void cmd_gpu_ring_stats(int32_t id, const char* req);
void cmd_gpu_frame_dump(int32_t id, const char* req);
void cmd_a0_history(int32_t id, const char* req);
void cmd_c0_history(int32_t id, const char* req);
void cmd_capture_quads(int32_t id, const char* req);
void cmd_get_quads(int32_t id, const char* req);
void cmd_gte_state(int32_t id, const char* req);
void cmd_gte_ring_dump(int32_t id, const char* req);
void cmd_gte_intpl_dump(int32_t id, const char* req);
void cmd_gte_frame_stats(int32_t id, const char* req);
void cmd_gte_latch_dump(int32_t id, const char* req);
/* One display-ring slot (0..63): 1 with the entry, 0 for a bad slot, -1
 * before the ring's memory exists. */
struct DebugDisplayEntry {
    uint32_t frame, width, height;
    int32_t depth24, valid;
    const uint16_t* px;
    const uint16_t* vram;
};
int32_t debug_server_display_ring_slot(uint32_t slot, DebugDisplayEntry* out);
/* The fragment buffer the last gte_latch_dump sized (bytes). */
int32_t debug_server_gte_latch_buffer_size(void);
/* Direct text writers for the largest listings: each returns the end of
 * what it wrote (no terminator); the caller checks the room first. */
char* debug_put_lit(char* p, const char* s);
char* debug_put_u(char* p, uint64_t v);
char* debug_put_i(char* p, int64_t v);
char* debug_put_hex(char* p, uint32_t v, int digits);
/* The event-control-block snapshot ring allocated (once) and emptied. */
void debug_server_card_services_init(void);

/* ---- Knob, input, save-state, overlay-loader and disc-loading commands ---- */
void cmd_phase_profile(int32_t id, const char* req);
void cmd_starv_ring(int32_t id, const char* req);
void cmd_data_shards(int32_t id, const char* req);
void cmd_vsync_query_hle(int32_t id, const char* req);
void cmd_warm_cd_route(int32_t id, const char* req);
void cmd_phase_hot(int32_t id, const char* req);
void cmd_idle_skip(int32_t id, const char* req);
void cmd_lockstep(int32_t id, const char* req);
void cmd_lockstep_func(int32_t id, const char* req);
void cmd_xlate(int32_t id, const char* req);
void cmd_latency(int32_t id, const char* req);
void cmd_vk_perf(int32_t id, const char* req);
void cmd_game_options(int32_t id, const char* req);
void cmd_stack_profile(int32_t id, const char* req);
void cmd_xprobe(int32_t id, const char* req);
void cmd_xprobe_arm(int32_t id, const char* req);
void cmd_xprobe_watch(int32_t id, const char* req);
void cmd_ce_profile(int32_t id, const char* req);
void cmd_mdec_state(int32_t id, const char* req);
void cmd_mdec_trace(int32_t id, const char* req);
void cmd_fmv_state(int32_t id, const char* req);
void cmd_mdec_trace_clear(int32_t id, const char* req);
void cmd_set_input(int32_t id, const char* req);
void cmd_press(int32_t id, const char* req);
void cmd_pad_status(int32_t id, const char* req);
void cmd_clear_input(int32_t id, const char* req);
void cmd_input_route_clear(int32_t id, const char* req);
void cmd_input_route_append(int32_t id, const char* req);
void cmd_input_route_start(int32_t id, const char* req);
void cmd_input_route_stop(int32_t id, const char* req);
void cmd_input_route_status(int32_t id, const char* req);
void cmd_savestate(int32_t id, const char* req);
void cmd_savestate_status(int32_t id, const char* req);
void cmd_turbo(int32_t id, const char* req);
void cmd_turbo_state(int32_t id, const char* req);
void cmd_pause(int32_t id, const char* req);
void cmd_continue(int32_t id, const char* req);
void cmd_step(int32_t id, const char* req);
void cmd_run_to_frame(int32_t id, const char* req);
void cmd_quit(int32_t id, const char* req);
void cmd_overlay_dump(int32_t id, const char* req);
void cmd_overlay_loader_status(int32_t id, const char* req);
void cmd_overlay_candidates(int32_t id, const char* req);
void cmd_overlay_native_ring(int32_t id, const char* req);
void cmd_overlay_irq_suppress_on(int32_t id, const char* req);
void cmd_overlay_irq_suppress_off(int32_t id, const char* req);
void cmd_overlay_irq_ratelimit(int32_t id, const char* req);
void cmd_overlay_native_event_granularity(int32_t id, const char* req);
void cmd_event_ring_dump(int32_t id, const char* req);
void cmd_event_ring_tail(int32_t id, const char* req);
void cmd_event_ring_clear(int32_t id, const char* req);
void cmd_overlay_diff_on(int32_t id, const char* req);
void cmd_overlay_diff_off(int32_t id, const char* req);
void cmd_overlay_shadow_dump(int32_t id, const char* req);
void cmd_overlay_shadow_detail(int32_t id, const char* req);
void cmd_overlay_fp_dump(int32_t id, const char* req);
void cmd_overlay_native_on(int32_t id, const char* req);
void cmd_overlay_native_off(int32_t id, const char* req);
void cmd_overlay_native_block(int32_t id, const char* req);
void cmd_overlay_cps_probe(int32_t id, const char* req);
void cmd_overlay_capture_dump(int32_t id, const char* req);
void cmd_overlay_rescan(int32_t id, const char* req);
void cmd_cd_read_log(int32_t id, const char* req);
void cmd_cdrom_instant_rate(int32_t id, const char* req);
void cmd_cd_overwrite(int32_t id, const char* req);
void cmd_cdrom_bursts(int32_t id, const char* req);
void cmd_cdrom_timing(int32_t id, const char* req);
void cmd_turbo_loads(int32_t id, const char* req);
void cmd_turbo_audio_sink(int32_t id, const char* req);
void cmd_load_transitions(int32_t id, const char* req);
void cmd_autocompile_status(int32_t id, const char* req);
void cmd_autocompile_run(int32_t id, const char* req);
/* The input override and route state as the pad commands report it. */
struct DebugInputState {
    int32_t override_buttons, override_frames, axes_valid;
    uint8_t axes[4];
    uint32_t route_active, route_steps, route_index, route_remaining;
};
void debug_server_input_get_state(DebugInputState* out);
/* Route inactive and emptied; route stopped (steps and index kept); every
 * override and the route's position cleared. */
void debug_server_input_route_clear(void);
void debug_server_input_route_stop(void);
void debug_server_input_clear(void);
void debug_server_set_turbo(int32_t on);
/* Asks the poll to exit the process (status 0, origin "tcp_quit") once the
 * running request's reply has been sent. */
void debug_server_request_quit(void);
/* Writes every run of dirty RAM pages from page first_page up into the
 * folder as <CRC>.bin, appending a JSON object per region to out. Returns
 * the number of regions. */
int32_t debug_server_dump_dirty_regions(uint32_t first_page, const char* folder, Text* out);

#endif
