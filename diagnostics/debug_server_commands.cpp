/* The debug server's command table and the commands over the frame counter,
 * the one-frame read log, the CPU registers and guest memory. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "host/host_frame.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "platform/env.h"
#include "platform/memory.h"

// Routes debug commands by name and provides the reply helpers that other command code also uses.
// A lookup in g_debug_commands yields a handler, which reads its arguments from the request text
// and sends a JSON reply, either directly or through a Text block that grows as pieces are added.
// Besides register and memory access, it keeps a log of RAM reads made during one chosen frame:
// the environment or record_frame arms the frame, the read hook fills the log, and the dump
// commands page through it. debug_server_init_services must run first, because it maps the log and
// starts the other debug services.
void reply_error(int32_t id, const char* text)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text);
}

void reply_ok(int32_t id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

/* A growing text block for a reply built in one piece. */
void text_add(Text* t, const char* fmt, ...)
{
    // A failure sticks: later calls do nothing, so callers can chain many additions without
    // checking each one and leave the outcome to text_finish.
    if (t->failed)
        return;
    // Tries to print into the free space and, when that is too small, enlarges the buffer and
    // prints again. The length moves only on success, so a cut-off attempt is overwritten by the
    // next one.
    for (;;) {
        va_list ap;
        // Started afresh on each pass, because vsnprintf uses up the argument list and it cannot
        // be read twice.
        va_start(ap, fmt);
        // With no buffer yet, -2 stands for "needs space" and leads to the first allocation, while
        // -1 is kept for a formatting error.
        const int n = t->buf ? std::vsnprintf(t->buf + t->len, t->cap - t->len, fmt, ap) : -2;
        va_end(ap);
        // Strictly less, since the terminator needs a byte too. With 6 bytes free, 5 characters
        // fit and 6 do not.
        if (n >= 0 && (size_t)n < t->cap - t->len) {
            t->len += (size_t)n;
            return;
        }
        if (n == -1) {
            t->failed = true;
            return;
        }
        // A limit of zero means unbounded growth. Otherwise the text that does not fit at full
        // size fails the whole block rather than being sent cut short.
        if (t->limit && t->cap >= t->limit) {
            t->failed = true;
            return;
        }
        // Starts at 4096 and doubles, with the last step trimmed to the limit. A limit of 16384
        // gives 4096, 8192, 16384 and then failure.
        size_t want = t->cap ? t->cap * 2 : 4096;
        if (t->limit && want > t->limit)
            want = t->limit;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated; t->buf still refers to it, and text_finish frees it.
        char* p = static_cast<char*>(std::realloc(t->buf, want));
        if (!p) {
            t->failed = true;
            return;
        }
        t->buf = p;
        t->cap = want;
    }
}

// Gives a fresh Text its first buffer, so that later additions need fewer reallocations. Any
// buffer already in t would be lost, so call it before the first text_add, with a size of at least
// one byte for the terminator. On failure t->buf is null, which text_finish turns into an error
// reply.
bool text_reserve(Text* t, size_t size)
{
    t->buf = static_cast<char*>(std::malloc(size));
    if (!t->buf)
        return false;
    t->buf[0] = '\0';
    t->cap = size;
    return true;
}

/* Sends the block as one line, or the error when it could not be built. */
void text_finish(Text* t, int32_t id, const char* oom)
{
    // An empty Text without a buffer counts as a failure too, so the client gets an answer in
    // either case.
    if (t->failed || !t->buf)
        reply_error(id, oom);
    else
        debug_server_send_line(t->buf);
    // Releases the buffer on both paths but leaves the pointer in t, so the Text must not be used
    // again after this call.
    std::free(t->buf);
}

namespace {

// Number of log entries, not bytes. Reads beyond it are counted in s_rec_overflow and not stored.
constexpr uint32_t kRecCap = 400000;

// One logged access. The kind is an index into the name table in rec_kind_name, so the two must
// stay in step.
struct ReadLogEntry {
    uint8_t kind;
    uint32_t addr;
    uint32_t val;
    uint32_t pc;
    uint32_t ra;
    uint64_t cyc;
};

// Mapped once at the end of debug_server_init_services and then kept. Until then it is null, which
// the hook and the dump loops test for.
ReadLogEntry* s_rec_buf = nullptr;
// Both the number of valid entries and the next free slot. Setting it to zero empties the log
// without touching the buffer.
uint32_t s_rec_count = 0;
uint32_t s_rec_overflow = 0;
// The one frame to log, or -1 when logging is off. It is signed so that the off state cannot be
// mistaken for a frame number.
int64_t s_rec_frame = -1;
// Half-open range of RAM offsets: the low end is included, the high end is not. Equal ends, as
// after a reset, match nothing.
uint32_t s_rwatch_lo = 0;
uint32_t s_rwatch_hi = 0;

void cmd_ping(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,\"dispatch_miss_unique\":%d}",
                          id, (unsigned long long)s_frame_count, (unsigned long long)crash_trace_unknown_seq_get(),
                          (int)crash_trace_unknown_unique_count());
}

void cmd_frame(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, (unsigned long long)s_frame_count);
}

// Arms logging for one frame and discards the previous log. The hook compares frame numbers for
// equality, so choose a frame that is not over yet; cur_frame in the reply helps with that. The
// address range comes only from PSX_READ_WATCH at start, and without it an armed frame logs
// nothing.
void cmd_record_frame(int32_t id, const char* req)
{
    const int32_t frame = json_get_int(req, "frame", -1);
    // A missing or negative frame switches logging off.
    s_rec_frame = frame < 0 ? -1 : frame;
    s_rec_count = 0;
    s_rec_overflow = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id,
                          (long long)s_rec_frame, (unsigned long long)s_frame_count);
}

const char* rec_kind_name(uint8_t k)
{
    static const char* const kNames[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
    // The test guards the table index, so an unlisted kind prints as "?".
    return k < 5 ? kNames[k] : "?";
}

// Pages through the log with an optional filter on kind. Here offset is a position in the raw log,
// before filtering, so a client reading filtered pages should continue from the last "i" plus one
// and not from the number of rows received.
void cmd_record_frame_dump(int32_t id, const char* req)
{
    int32_t offset = json_get_int(req, "offset", 0);
    if (offset < 0)
        offset = 0;
    const int32_t count = clamp_i32(json_get_int(req, "count", 1500), 1, 4000);
    const int32_t kind = json_get_int(req, "kind", -1);
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[", id,
             (long long)s_rec_frame, s_rec_count, s_rec_overflow, offset);
    int32_t written = 0;
    // Written counts only rows that passed the filter, so the loop may scan far more than count
    // entries. An offset past the end gives an empty list.
    for (uint32_t i = (uint32_t)offset; s_rec_buf && i < s_rec_count && written < count; ++i) {
        const ReadLogEntry& e = s_rec_buf[i];
        // A kind outside 0 to 4 turns the filter off. The range is tested before the cast, since
        // 260 cut to eight bits would otherwise match kind 4.
        if (kind >= 0 && kind <= 4 && e.kind != (uint8_t)kind)
            continue;
        text_add(&t,
                 "%s{\"i\":%d,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
                 "\"cyc\":%llu}",
                 written ? "," : "", (int)i, rec_kind_name(e.kind), e.addr, e.val, e.pc, e.ra,
                 (unsigned long long)e.cyc);
        ++written;
    }
    text_add(&t, "]}\n");
    text_finish(&t, id, "oom");
}

// Lists only entries of kind 3, and its offset counts matching entries, unlike
// cmd_record_frame_dump, where it is a raw log position. "total" is the size of the whole log, not
// the number of matches.
void cmd_record_reads_dump(int32_t id, const char* req)
{
    int32_t offset = json_get_int(req, "offset", 0);
    if (offset < 0)
        offset = 0;
    const int32_t count = clamp_i32(json_get_int(req, "count", 1500), 1, 4000);
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[", id,
             (long long)s_rec_frame, s_rec_count, offset);
    int32_t seen = 0, written = 0;
    for (uint32_t i = 0; s_rec_buf && i < s_rec_count && written < count; ++i) {
        const ReadLogEntry& e = s_rec_buf[i];
        // The order of the two tests matters: seen advances only for kind 3. With kinds 4, 3, 3
        // and offset 1, the first match is skipped and log index 2 is the first row.
        if (e.kind != 3 || seen++ < offset)
            continue;
        text_add(&t, "%s{\"i\":%d,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}", written ? "," : "",
                 (int)i, e.addr, e.val, e.pc);
        ++written;
    }
    text_add(&t, "]}\n");
    text_finish(&t, id, "oom");
}

// Takes the register file through debug_cpu_ptr, which can be null, and that is checked before a
// Text is started.
void cmd_get_registers(int32_t id, const char*)
{
    const CPUState* c = debug_cpu_ptr;
    if (!c) {
        reply_error(id, "no cpu");
        return;
    }
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[", id, (unsigned long long)s_frame_count);
    // Both formats take the same argument; they differ only in the leading comma, which the first
    // register must not have.
    for (int i = 0; i < 32; ++i)
        text_add(&t, i ? ",\"0x%08X\"" : "\"0x%08X\"", c->gpr[i]);
    // Coprocessor 0 registers 12, 13 and 14 are the status, cause and exception address. The
    // interrupt registers come from globals and not from the CPU state.
    text_add(&t,
             "],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\","
             "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
             c->hi, c->lo, c->cop0[12], c->cop0[13], c->cop0[14], i_stat, i_mask, c->pc);
    text_finish(&t, id, "alloc failed");
}

// Also serves dump_ram. The final size is known in advance, so it allocates the reply once and
// writes the digits directly instead of formatting each byte through a Text.
void cmd_read_ram(int32_t id, const char* req)
{
    uint32_t addr;
    if (!debug_get_hex(req, "addr", &addr)) {
        reply_error(id, "missing addr");
        return;
    }
    // A missing len reads one byte, and the upper bound is 2 MiB, the size of main RAM. The hex
    // form of that is about 4 MiB.
    const int32_t len = clamp_i32(json_get_int(req, "len", 1), 1, 2097152);
    char head[128];
    // The header is formatted on its own first, because its length is needed to size the whole
    // reply.
    const int hn = std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"",
                                 id, addr, len);
    // Header, two digits per byte, then three bytes for the closing quote, the brace and the
    // terminator. A len of 4 adds 8 digits and those 3 bytes.
    char* out = static_cast<char*>(std::malloc((size_t)hn + (size_t)len * 2 + 3));
    if (!out) {
        reply_error(id, "alloc failed");
        return;
    }
    std::memcpy(out, head, (size_t)hn);
    static const char kHex[] = "0123456789abcdef";
    char* p = out + hn;
    for (int32_t i = 0; i < len; ++i) {
        // Each byte goes through psx_read_byte, so addr is a guest address and not an offset into
        // a host array.
        const uint32_t b = psx_read_byte(addr + (uint32_t)i) & 0xFFu;
        *p++ = kHex[b >> 4];
        *p++ = kHex[b & 15];
    }
    std::memcpy(p, "\"}", 3);
    debug_server_send_line(out);
    std::free(out);
}

// Stores a single byte. Both arguments are required and are checked before memory is touched, so
// an error reply means nothing was written.
void cmd_write_ram(int32_t id, const char* req)
{
    uint32_t addr, val;
    if (!debug_get_hex(req, "addr", &addr)) {
        reply_error(id, "missing addr");
        return;
    }
    if (!debug_get_hex(req, "val", &val)) {
        reply_error(id, "missing val");
        return;
    }
    // Only the low eight bits are kept: a val of 0x1234 stores 0x34.
    psx_write_byte(addr, val & 0xFFu);
    reply_ok(id);
}

// Reads consecutive words starting at addr, which is passed on as given without rounding to a word
// boundary.
void cmd_mem_words(int32_t id, const char* req)
{
    uint32_t addr;
    if (!debug_get_hex(req, "addr", &addr)) {
        reply_error(id, "missing addr");
        return;
    }
    // A word takes at most 13 characters in the reply, so 256 words need 3328 and the text still
    // fits the first 4096-byte buffer.
    const int32_t count = clamp_i32(json_get_int(req, "count", 16), 1, 256);
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr);
    for (int32_t i = 0; i < count; ++i)
        text_add(&t, i ? ",\"0x%08X\"" : "\"0x%08X\"", psx_read_word(addr + 4u * (uint32_t)i));
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

}  // namespace

/* Rows keep the order of the full command set; families not present in
 * this build are absent rather than answered by placeholders. */
const DebugCommand g_debug_commands[] = {
    {"phase_profile", cmd_phase_profile},
    {"starv_ring", cmd_starv_ring},
    {"data_shards", cmd_data_shards},
    {"vsync_query_hle", cmd_vsync_query_hle},
    {"warm_cd_route", cmd_warm_cd_route},
    {"phase_hot", cmd_phase_hot},
    {"idle_skip", cmd_idle_skip},
    {"lockstep", cmd_lockstep},
    {"lockstep_func", cmd_lockstep_func},
    {"ping", cmd_ping},
    {"xlate", cmd_xlate},
    {"parity_dump", cmd_parity_dump},
    {"parity_ctl", cmd_parity_ctl},
    {"devtrace_dump", cmd_devtrace_dump},
    {"devtrace_ctl", cmd_devtrace_ctl},
    {"latency", cmd_latency},
    {"vk_perf", cmd_vk_perf},
    {"game_options", cmd_game_options},
    {"stack_profile", cmd_stack_profile},
    {"xprobe", cmd_xprobe},
    {"xprobe_arm", cmd_xprobe_arm},
    {"xprobe_watch", cmd_xprobe_watch},
    {"ce_profile", cmd_ce_profile},
    {"frame", cmd_frame},
    {"frame_fingerprint", cmd_frame_fingerprint},
    {"record_frame", cmd_record_frame},
    {"record_frame_dump", cmd_record_frame_dump},
    {"record_reads_dump", cmd_record_reads_dump},
    {"get_registers", cmd_get_registers},
    {"read_ram", cmd_read_ram},
    {"dump_ram", cmd_read_ram},
    {"write_ram", cmd_write_ram},
    {"gpu_state", cmd_gpu_state},
    {"geom_correction", cmd_geom_correction},
    {"pgxp", cmd_pgxp},
    {"ws_aspect_cone_site", cmd_ws_aspect_cone_site},
    {"ws_margin", cmd_ws_margin},
    {"ws_hud_mode", cmd_ws_hud_mode},
    {"kernel_bless", cmd_kernel_bless},
    {"ws_aspect", cmd_ws_aspect},
    {"ws_nw", cmd_ws_nw},
    {"ws_backdrop_ring", cmd_ws_backdrop_ring},
    {"ws_ui_groups", cmd_ws_ui_groups},
    {"ws_backdrop_margin", cmd_ws_backdrop_margin},
    {"ws_backdrop_stretch", cmd_ws_backdrop_stretch},
    {"ws_dbg_stretch", cmd_ws_dbg_stretch},
    {"ws_far_threshold", cmd_ws_far_threshold},
    {"ws_dome", cmd_ws_dome},
    {"ws_dome_probe", cmd_ws_dome_probe},
    {"ws_census", cmd_ws_census},
    {"qrn6_freshfix", cmd_qrn6_freshfix},
    {"mem_words", cmd_mem_words},
    {"vram_peek", cmd_vram_peek},
    {"gl_coh_ring", cmd_gl_coh_ring},
    {"gl_present_ring", cmd_gl_present_ring},
    {"present_ring", cmd_present_ring},
    {"frame_perf", cmd_frame_perf},
    {"gl_ws_ablate", cmd_gl_ws_ablate},
    {"gl_interp", cmd_gl_interp},
    {"gl_wide_fast", cmd_gl_wide_fast},
    {"synth_recurse", cmd_synth_recurse},
    {"gl_fbo_peek", cmd_gl_fbo_peek},
    {"gl_vram_diff", cmd_gl_vram_diff},
    {"irq_state", cmd_irq_state},
    {"vblank_rate", cmd_vblank_rate},
    {"cycles_to_next_event", cmd_cycles_to_next_event},
    {"timers_state", cmd_timers_state},
    {"cdrom_state", cmd_cdrom_state},
    {"cdrom_sector_dump", cmd_cdrom_sector_dump},
    {"cdrom_sector_history", cmd_cdrom_sector_history},
    {"cdrom_sector_history_clear", cmd_cdrom_sector_history_clear},
    {"cdrom_command_history", cmd_cdrom_command_history},
    {"cdrom_command_history_clear", cmd_cdrom_command_history_clear},
    {"cdrom_trace_dump", cmd_cdrom_trace_dump},
    {"cdrom_trace_clear", cmd_cdrom_trace_clear},
    {"dma_state", cmd_dma_state},
    {"dma_trace_dump", cmd_dma_trace_dump},
    {"dma_trace_clear", cmd_dma_trace_clear},
    {"dma_cdrom_history", cmd_dma_cdrom_history},
    {"sio_state", cmd_sio_state},
    {"mc_status", cmd_mc_status},
    {"spu_status", cmd_spu_status},
    {"spu_voices", cmd_spu_voices},
    {"spu_ram", cmd_spu_ram},
    {"spu_events", cmd_spu_events},
    {"spu_events_reset", cmd_spu_events_reset},
    {"audio_stats", cmd_audio_stats},
    {"audio_wav", cmd_audio_wav},
    {"audio_events", cmd_audio_events},
    {"card_buffer_dump", cmd_card_buffer_dump},
    {"sio_arm_audit", cmd_sio_arm_audit},
    {"sio_burst_stats", cmd_sio_burst_stats},
    {"pace_state", cmd_pace_state},
    {"chain_trace", cmd_chain_trace},
    {"sio_trace", cmd_sio_trace},
    {"sio_trace_window", cmd_sio_trace_window},
    {"sio_pc_trace", cmd_sio_pc_trace},
    {"sio_pc_window", cmd_sio_pc_window},
    {"sio_ctrl_reg_trace", cmd_sio_ctrl_reg_trace},
    {"sio_ctrl_reg_window", cmd_sio_ctrl_reg_window},
    {"sio_ctrl_reg_clear", cmd_sio_ctrl_reg_clear},
    {"restore_trace", cmd_restore_trace},
    {"restore_trace_window", cmd_restore_trace_window},
    {"restore_trace_clear", cmd_restore_trace_clear},
    {"thread_trace", cmd_thread_trace},
    {"thread_trace_clear", cmd_thread_trace_clear},
    {"thread_ctx_ring", cmd_thread_ctx_ring},
    {"sreg_trace_dump", cmd_sreg_trace_dump},
    {"sreg_trace_find", cmd_sreg_trace_find},
    {"sreg_trace_stats", cmd_sreg_trace_stats},
    {"sreg_trace_clear", cmd_sreg_trace_clear},
    {"probe_trace", cmd_probe_trace},
    {"probe_clear", cmd_probe_clear},
    {"dirty_ram_stats", cmd_dirty_ram_stats},
    {"dirty_ram_unsupported", cmd_dirty_ram_unsupported},
    {"dirty_block_log", cmd_dirty_block_log},
    {"dirty_flow_log", cmd_dirty_flow_log},
    {"dirty_insn_log", cmd_dirty_insn_log},
    {"dirty_insn_dump_file", cmd_dirty_insn_dump_file},
    {"dirty_block_dump_file", cmd_dirty_block_dump_file},
    {"fntrace_arm", cmd_fntrace_arm},
    {"fntrace_arm_clear", cmd_fntrace_arm_clear},
    {"fntrace_armed", cmd_fntrace_armed},
    {"fntrace_clear", cmd_fntrace_clear},
    {"fntrace_dump", cmd_fntrace_dump},
    {"unknown_dispatch_log", cmd_unknown_dispatch_log},
    {"bioscall_dump", cmd_bioscall_dump},
    {"guest_tty_dump", cmd_guest_tty_dump},
    {"bios_info", cmd_bios_info},
    {"hle_dump", cmd_hle_dump},
    {"card_trace_dump", cmd_card_trace_dump},
    {"card_txn_dump", cmd_card_txn_dump},
    {"card_read_summary", cmd_card_read_summary},
    {"card_read_summary_reset", cmd_card_read_summary_reset},
    {"card_data_writes", cmd_card_data_writes},
    {"card_data_writes_reset", cmd_card_data_writes_reset},
    {"sio_irq_dump", cmd_sio_irq_dump},
    {"sio_irq_window", cmd_sio_irq_window},
    {"evcb_snapshot", cmd_evcb_snapshot},
    {"evcb_walk_dump", cmd_evcb_walk_dump},
    {"evcb_walk_stats", cmd_evcb_walk_stats},
    {"imask_trace", cmd_imask_trace},
    {"card_handoff", cmd_card_handoff},
    {"watch", cmd_watch},
    {"unwatch", cmd_unwatch},
    {"wtrace_arm", cmd_wtrace_add},
    {"wtrace_disarm", cmd_wtrace_del},
    {"wtrace_disarm_all", cmd_wtrace_disarm_all},
    {"wtrace_reset", cmd_wtrace_clear},
    {"wtrace_ranges", cmd_wtrace_ranges},
    {"wtrace_dump", cmd_wtrace_dump},
    {"cdrom_timing_dump", cmd_cdrom_timing_dump},
    {"wtrace_stats", cmd_wtrace_stats},
    {"wtrace_boot_dump", cmd_wtrace_boot_dump},
    {"wtrace_boot_summary", cmd_wtrace_boot_summary},
    {"wtrace_boot_stats", cmd_wtrace_boot_stats},
    {"wtrace_boot_reset", cmd_wtrace_boot_clear},
    {"wtrace_all_dump", cmd_wtrace_all_dump},
    {"wtrace_all_stats", cmd_wtrace_all_stats},
    {"wtrace_all_reset", cmd_wtrace_all_reset},
    {"wtrace_trans_dump", cmd_wtrace_trans_dump},
    {"wtrace_trans_stats", cmd_wtrace_trans_stats},
    {"wtrace_trans_reset", cmd_wtrace_trans_reset},
    {"call_focus_dump", cmd_call_focus_dump},
    {"call_focus_stats", cmd_call_focus_stats},
    {"call_focus_reset", cmd_call_focus_reset},
    {"wtrace_range", cmd_wtrace_range},
    {"wtrace_add", cmd_wtrace_add},
    {"wtrace_del", cmd_wtrace_del},
    {"wtrace_clear", cmd_wtrace_clear},
    {"freeze_check", cmd_freeze_check},
    {"d44_ring", cmd_d44_ring},
    {"irqctx_ring", cmd_irqctx_ring},
    {"sp_ring", cmd_sp_ring},
    {"disp_ring", cmd_disp_ring},
    {"cyc_watch", cmd_cyc_watch},
    {"cyc_watch_dump", cmd_cyc_watch_dump},
    {"cyc_watch_clear", cmd_cyc_watch_clear},
    {"pc_probe_arm", cmd_pc_probe_arm},
    {"pc_probe_dump", cmd_pc_probe_dump},
    {"pc_probe_clear", cmd_pc_probe_clear},
    {"mmio_dump", cmd_mmio_dump},
    {"mmio_clear", cmd_mmio_clear},
    {"capture_freeze", cmd_capture_freeze},
    {"rtrace_dump", cmd_rtrace_dump},
    {"rtrace_clear", cmd_rtrace_clear},
    {"rtrace_arm", cmd_rtrace_arm},
    {"rtrace_ranges", cmd_rtrace_ranges},
    {"rtrace_stats", cmd_rtrace_stats},
    {"gp1_dump", cmd_gp1_dump},
    {"mdec_state", cmd_mdec_state},
    {"mdec_trace", cmd_mdec_trace},
    {"fmv_state", cmd_fmv_state},
    {"mdec_trace_clear", cmd_mdec_trace_clear},
    {"set_input", cmd_set_input},
    {"press", cmd_press},
    {"pad_status", cmd_pad_status},
    {"clear_input", cmd_clear_input},
    {"input_route_clear", cmd_input_route_clear},
    {"input_route_append", cmd_input_route_append},
    {"input_route_start", cmd_input_route_start},
    {"input_route_stop", cmd_input_route_stop},
    {"input_route_status", cmd_input_route_status},
    {"savestate", cmd_savestate},
    {"savestate_status", cmd_savestate_status},
    {"turbo", cmd_turbo},
    {"turbo_state", cmd_turbo_state},
    {"pause", cmd_pause},
    {"continue", cmd_continue},
    {"step", cmd_step},
    {"run_to_frame", cmd_run_to_frame},
    {"dirty_break_range", cmd_dirty_break_range},
    {"dirty_break_clear", cmd_dirty_break_clear},
    {"dirty_break_state", cmd_dirty_break_state},
    {"history", cmd_history},
    {"get_frame", cmd_get_frame},
    {"frame_range", cmd_frame_range},
    {"frame_timeseries", cmd_frame_timeseries},
    {"first_failure", cmd_first_failure},
    {"read_frame_ram", cmd_read_frame_ram},
    {"set_snapshot", cmd_set_snapshot},
    {"get_snapshots", cmd_get_snapshots},
    {"screenshot", cmd_screenshot},
    {"screenshot_file", cmd_screenshot_file},
    {"screenshot_hires", cmd_screenshot_hires},
    {"present_shot", cmd_present_shot},
    {"present_shot_seq", cmd_present_shot_seq},
    {"display_ring_get", cmd_display_ring_get},
    {"display_ring_aux", cmd_display_ring_aux},
    {"display_ring_stats", cmd_display_ring_stats},
    {"dump_buffer", cmd_dump_buffer},
    {"wide_full", cmd_wide_full},
    {"wide_shot", cmd_wide_shot},
    {"gpu_opcodes", cmd_gpu_opcodes},
    {"gpu_ring_stats", cmd_gpu_ring_stats},
    {"gpu_frame_dump", cmd_gpu_frame_dump},
    {"a0_history", cmd_a0_history},
    {"c0_history", cmd_c0_history},
    {"capture_quads", cmd_capture_quads},
    {"get_quads", cmd_get_quads},
    {"gte_state", cmd_gte_state},
    {"gte_ring_dump", cmd_gte_ring_dump},
    {"gte_intpl_dump", cmd_gte_intpl_dump},
    {"gte_frame_stats", cmd_gte_frame_stats},
    {"gte_latch_dump", cmd_gte_latch_dump},
    {"quit", cmd_quit},
    {"dispatch_stats", cmd_dispatch_stats},
    {"dispatch_check", cmd_dispatch_check},
    {"dispatch_tail", cmd_dispatch_tail},
    {"card_mgr_trace", cmd_card_mgr_trace},
    {"card_mgr_clear", cmd_card_mgr_clear},
    {"fn_filter", cmd_fn_filter},
    {"fn_disable", cmd_fn_disable},
    {"fn_clear", cmd_fn_clear},
    {"fn_stats", cmd_fn_stats},
    {"fn_entry_dump", cmd_fn_entry_dump},
    {"fn_entry_tail", cmd_fn_entry_tail},
    {"fn_exit_dump", cmd_fn_exit_dump},
    {"overlay_dump", cmd_overlay_dump},
    {"cd_read_log", cmd_cd_read_log},
    {"overlay_loader_status", cmd_overlay_loader_status},
    {"overlay_candidates", cmd_overlay_candidates},
    {"overlay_native_ring", cmd_overlay_native_ring},
    {"overlay_irq_suppress_on", cmd_overlay_irq_suppress_on},
    {"overlay_irq_suppress_off", cmd_overlay_irq_suppress_off},
    {"overlay_irq_ratelimit", cmd_overlay_irq_ratelimit},
    {"overlay_native_event_granularity", cmd_overlay_native_event_granularity},
    {"event_ring_dump", cmd_event_ring_dump},
    {"event_ring_tail", cmd_event_ring_tail},
    {"event_ring_clear", cmd_event_ring_clear},
    {"overlay_diff_on", cmd_overlay_diff_on},
    {"overlay_diff_off", cmd_overlay_diff_off},
    {"overlay_shadow_dump", cmd_overlay_shadow_dump},
    {"overlay_shadow_detail", cmd_overlay_shadow_detail},
    {"overlay_fp_dump", cmd_overlay_fp_dump},
    {"dirty_insn_gate", cmd_dirty_insn_gate},
    {"insn_freeze", cmd_insn_freeze},
    {"insn_freeze_status", cmd_insn_freeze_status},
    {"insn_freeze_target", cmd_insn_freeze_target},
    {"s3_smear_watch", cmd_s3_smear_watch},
    {"callret_watch", cmd_callret_watch},
    {"insn_freeze_snapshot", cmd_insn_freeze_snapshot},
    {"ra_load_watch", cmd_ra_load_watch},
    {"overlay_native_on", cmd_overlay_native_on},
    {"overlay_native_off", cmd_overlay_native_off},
    {"overlay_native_block", cmd_overlay_native_block},
    {"overlay_cps_probe", cmd_overlay_cps_probe},
    {"overlay_capture_dump", cmd_overlay_capture_dump},
    {"cdrom_instant_rate", cmd_cdrom_instant_rate},
    {"cd_overwrite", cmd_cd_overwrite},
    {"cdrom_bursts", cmd_cdrom_bursts},
    {"cdrom_timing", cmd_cdrom_timing},
    {"turbo_loads", cmd_turbo_loads},
    {"turbo_audio_sink", cmd_turbo_audio_sink},
    {"load_transitions", cmd_load_transitions},
    {"autocompile_status", cmd_autocompile_status},
    {"autocompile_run", cmd_autocompile_run},
    {"overlay_rescan", cmd_overlay_rescan},
    {nullptr, nullptr},
};

// Exact, case-sensitive lookup by a linear scan, so name must not be null. The first matching row
// wins, and the returned pointer refers to the static table and is not to be freed. A null result
// means there is no such command.
const DebugCommand* debug_server_find_command(const char* name)
{
    // The scan ends at the row with a null name, so that row must stay last in the table.
    for (const DebugCommand* c = g_debug_commands; c->name; ++c)
        if (std::strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

// Hook for a read of guest RAM, which logs it only if the offset is watched and the armed frame is
// the current one. It is given no program counter or return address, so those fields are stored as
// zero.
void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value)
{
    // The sign test has to come before the cast, because -1 as an unsigned number would be a huge
    // frame number. In a watch of 0x1000 to 0x1010, offset 0x100F is logged and 0x1010 is not.
    if (ram_offset < s_rwatch_lo || ram_offset >= s_rwatch_hi || s_rec_frame < 0 ||
        (uint64_t)s_rec_frame != s_frame_count || !s_rec_buf)
        return;
    // Once the log is full the earliest entries are kept and later ones only counted, so a dump
    // can show how many are missing.
    if (s_rec_count >= kRecCap) {
        ++s_rec_overflow;
        return;
    }
    // Kind 4 is "ramr" in the name table. The slot is filled first-come, so log order is the order
    // of the calls.
    s_rec_buf[s_rec_count++] = ReadLogEntry{4, ram_offset, value, 0, 0, psx_cycle_count};
}

// Puts the read log into a known state, applies the environment settings, and then starts the
// other debug services. It can run again: the log buffer is mapped only once, and the zeroed count
// hides entries from an earlier run.
void debug_server_init_services(void)
{
    s_rec_frame = -1;
    s_rec_count = 0;
    s_rec_overflow = 0;
    s_rwatch_lo = s_rwatch_hi = 0;
    g_ram_read_watch_active = 0;
    // Arms a frame from the start, before a client could send record_frame. Base 0 accepts
    // decimal, 0x hex and octal with a leading zero; text that is not a number gives 0 and so arms
    // frame 0.
    const char* rf = platform_env_get("PSX_RECORD_FRAME");
    if (rf && rf[0])
        s_rec_frame = std::strtoll(rf, nullptr, 0);
    const char* rw = platform_env_get("PSX_READ_WATCH");
    if (rw && rw[0]) {
        // Works on a local copy because the comma is overwritten below, and the environment's own
        // string should stay as it is. Text beyond 63 characters is dropped.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", rw);
        char* comma = std::strchr(buf, ',');
        // The terminator splits the text into two numbers. "0x1000,0x1010" watches the 16 offsets
        // from 0x1000 to 0x100F; without a comma the watch stays off.
        if (comma) {
            *comma = '\0';
            s_rwatch_lo = (uint32_t)std::strtoul(buf, nullptr, 0);
            s_rwatch_hi = (uint32_t)std::strtoul(comma + 1, nullptr, 0);
            // An empty or reversed range leaves the flag at zero, and the range test in the hook
            // would reject every offset as well.
            if (s_rwatch_lo < s_rwatch_hi)
                g_ram_read_watch_active = 1;
        }
    }
    debug_server_frame_services_init();
    debug_server_fn_rings_init();
    debug_server_sampler_services_init();
    debug_server_write_traces_init();
    debug_server_call_focus_init();
    debug_server_mmio_traces_init();
    debug_server_thread_traces_init();
    debug_server_probe_trace_init();
    debug_server_dispatch_traces_init();
    debug_server_card_services_init();
    // Kept across repeated calls, so the mapping is made once; if it is null, the hook returns
    // early and the dumps list nothing.
    if (!s_rec_buf)
        s_rec_buf = static_cast<ReadLogEntry*>(
            platform_ring_map("the RAM read log", (uint64_t)kRecCap * sizeof(ReadLogEntry)));
}
