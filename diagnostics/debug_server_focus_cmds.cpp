/* The call-focus ring and the commands over it, the one-shot freeze report,
 * and the listings of the d44 store ring, the interrupt-context ring, the
 * stack-region ring and the dispatch tail. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/sio.h"
#include "diagnostics/debug_rings.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "diagnostics/fntrace.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "overlays/ls_shadow.h"
#include "machine/traps.h"
#include "platform/memory.h"

namespace {

/* A sequence number or frame bound in any base strtoull takes. */
bool get_u64(const char* req, const char* key, uint64_t* out)
{
    // Room for 31 characters, more than the 20 digits of the largest 64-bit decimal.
    char buf[32];
    // The output stays untouched when the key is absent, so callers can load their default first.
    // A key whose text is not a number still returns true, with the value 0.
    if (!json_get_str(req, key, buf, sizeof buf))
        return false;
    *out = std::strtoull(buf, nullptr, 0);
    return true;
}

// Expects lo <= hi. The callers pass the oldest sequence and the total, which are always in that
// order.
uint64_t clamp_u64(uint64_t v, uint64_t lo, uint64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Maps the ring on the first successful call and afterwards only rewinds it. The static pointer
// keeps the block even if the shared pointer is changed elsewhere.
void debug_server_call_focus_init(void)
{
    static CallFocusEntry* block = nullptr;
    if (!block)
        block = static_cast<CallFocusEntry*>(
            platform_ring_map("the call-focus trace", (uint64_t)CALL_FOCUS_RING_SIZE * sizeof(CallFocusEntry)));
    s_call_focus = block;
    s_call_focus_seq = 0;
}

void cmd_call_focus_dump(int32_t id, const char* req)
{
    if (!s_call_focus) {
        reply_error(id, "call_focus not initialized");
        return;
    }
    const uint64_t total = s_call_focus_seq;
    const uint64_t available = total < CALL_FOCUS_RING_SIZE ? total : CALL_FOCUS_RING_SIZE;
    // Subtracting available rather than the ring size avoids an unsigned wrap while the ring is
    // still filling: with total 10, available is 10 and oldest is 0.
    const uint64_t oldest = total - available;
    // The defaults cover everything still held. Bounds from the request are clamped one by one, so
    // they can still arrive crossed; the span below deals with that.
    uint64_t seq_lo = oldest, seq_hi = total;
    if (get_u64(req, "seq_lo", &seq_lo))
        seq_lo = clamp_u64(seq_lo, oldest, total);
    if (get_u64(req, "seq_hi", &seq_hi))
        seq_hi = clamp_u64(seq_hi, oldest, total);
    uint32_t func_lo = 0, func_hi = 0xFFFFFFFFu, func = 0;
    // An exact func takes precedence over func_lo and func_hi and becomes the one-address window
    // [func, func + 1).
    if (debug_get_hex(req, "func", &func)) {
        func_lo = func;
        func_hi = func + 1u;
    } else {
        debug_get_hex(req, "func_lo", &func_lo);
        debug_get_hex(req, "func_hi", &func_hi);
    }
    uint64_t v = 0;
    // Frame bounds are cut to 32 bits because the record's frame number is compared in that width.
    const uint32_t frame_lo = get_u64(req, "frame_lo", &v) ? (uint32_t)v : 0u;
    const uint32_t frame_hi = get_u64(req, "frame_hi", &v) ? (uint32_t)v : 0xFFFFFFFFu;
    const int32_t count = clamp_i32(json_get_int(req, "count", 128), 1, 512);
    const int32_t newest = json_get_int(req, "newest", 0);
    // Lies 1280 bytes below the reservation made next. For count 128 that is 162,816 of 164,096
    // bytes, and the loop tests it before each append, not after.
    const size_t budget = (size_t)count * 1280 - 1024;
    Text t;
    if (!text_reserve(&t, (size_t)count * 1280 + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
             "\"entries\":[",
             id, (unsigned long long)total, (unsigned long long)available, (unsigned long long)oldest,
             (unsigned long long)seq_lo, (unsigned long long)seq_hi);
    int32_t emitted = 0;
    // Crossed bounds give a span of zero instead of a huge unsigned difference.
    const uint64_t span = seq_hi > seq_lo ? seq_hi - seq_lo : 0;
    for (uint64_t i = 0; i < span && emitted < count && t.len < budget; ++i) {
        // A nonzero newest walks backwards. For bounds 100 and 110 it visits 109 down to 100,
        // otherwise 100 up to 109. The direction decides which matches survive when count cuts the
        // list short.
        const uint64_t s = newest ? seq_hi - 1 - i : seq_lo + i;
        // Masking stands in for a modulus here, which holds only while the ring size is a power of
        // two.
        const CallFocusEntry& e = s_call_focus[s & (CALL_FOCUS_RING_SIZE - 1u)];
        // The stored number must match the one asked for, or the slot holds a different record.
        // Both func_hi and frame_hi are exclusive, unlike the inclusive frame_hi of
        // cmd_irqctx_ring.
        if (e.seq != s || e.func < func_lo || e.func >= func_hi || e.frame < frame_lo || e.frame >= frame_hi)
            continue;
        text_add(&t,
                 "%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"pc\":\"0x%08X\",\"frame\":%u,\"sp\":\"0x%08X\","
                 "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                 "\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
                 "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\","
                 "\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"obj\":\"0x%08X\",\"obj10\":\"0x%08X\",\"obj14\":\"0x%08X\","
                 "\"obj18\":\"0x%08X\",\"obj30\":\"0x%08X\",\"obj30_0\":%u,\"obj30_1\":%u,\"obj34\":%u,\"obj35\":%u,"
                 "\"obj36\":%u,\"obj37\":%u,\"obj38\":%u,\"obj3c\":\"0x%08X\",\"obj40\":\"0x%08X\",\"obj44\":%u,"
                 "\"obj45\":%u,\"obj46\":%u,\"obj49\":%u,\"obj4a\":%u,\"obj50\":%u,\"obje0\":%u,\"obje3\":%u,"
                 "\"obje4\":%u,\"obje5\":%u,\"obje6\":%u,\"obje8\":%u,\"obje9\":%u,\"objea\":%u}",
                 emitted ? "," : "", (unsigned long long)e.seq, e.func, e.ra, e.pc, e.frame, e.sp, e.v0, e.v1, e.a0,
                 e.a1, e.a2, e.a3, e.t0, e.t1, e.s0, e.s1, e.s2, e.s3, e.stk10, e.stk14, e.stk18, e.stk20, e.stk40,
                 e.obj, e.obj10, e.obj14, e.obj18, e.obj30, e.obj30_0, e.obj30_1, e.obj34, e.obj35, e.obj36, e.obj37,
                 e.obj38, e.obj3c, e.obj40, e.obj44, e.obj45, e.obj46, e.obj49, e.obj4a, e.obj50, e.obje0, e.obje3,
                 e.obje4, e.obje5, e.obje6, e.obje8, e.obje9, e.objea);
        emitted++;
    }
    text_add(&t, "],\"emitted\":%d}", emitted);
    text_finish(&t, id, "oom");
}

void cmd_call_focus_stats(int32_t id, const char*)
{
    // An unmapped ring is reported as an empty one. newest_seq is 0 both for an empty ring and for
    // one with a single record, so total is needed to tell them apart.
    const uint64_t total = s_call_focus ? s_call_focus_seq : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%d,\"oldest_seq\":%llu,\"newest_seq\":%llu}",
                          id, (unsigned long long)total, (int)CALL_FOCUS_RING_SIZE,
                          (unsigned long long)(total >= CALL_FOCUS_RING_SIZE ? total - CALL_FOCUS_RING_SIZE : 0),
                          (unsigned long long)(total ? total - 1 : 0));
}

void cmd_call_focus_reset(int32_t id, const char*)
{
    // Leaves the old records in place; the dump never looks at or past the total, so they are out
    // of reach until overwritten.
    s_call_focus_seq = 0;
    reply_ok(id);
}

// Builds a histogram of function addresses over the last entries of the entry ring in 16 fixed
// slots, sorted by falling count. It is approximate: once the slots are taken, rare addresses may
// be replaced or dropped, so the counts need not add up to examined.
void debug_server_recent_functions(int32_t window, DebugFuncCount hist[16], int32_t* used, uint32_t* fmin,
                                   uint32_t* fmax, uint32_t* examined)
{
    *used = 0;
    *fmin = *fmax = 0;
    *examined = 0;
    const uint64_t total = s_fn_entry ? s_fn_entry_seq : 0;
    // With no ring or no records the outputs stay at zero and hist is not written, so the caller
    // has to supply a cleared array if it reads it anyway.
    if (!total)
        return;
    // With total 1000 and window 256 the scan covers 744 to 999. With total 100 it covers all,
    // from 0 to 99.
    const uint64_t first = (uint64_t)window < total ? total - (uint64_t)window : 0;
    *examined = (uint32_t)(total - first);
    *fmin = 0xFFFFFFFFu;
    for (uint64_t s = first; s < total; ++s) {
        const uint32_t f = s_fn_entry[s & (FN_ENTRY_RING_SIZE - 1u)].func;
        if (f < *fmin)
            *fmin = f;
        if (f > *fmax)
            *fmax = f;
        // A linear search is enough for at most 16 slots. If k ends at *used, the address is new.
        int32_t k = 0;
        while (k < *used && hist[k].func != f)
            ++k;
        if (k < *used) {
            hist[k].count++;
        } else if (*used < 16) {
            hist[(*used)++] = {f, 1};
        } else {
            // The table is full, so the first slot with the lowest count is the candidate to give
            // way.
            int32_t lo = 0;
            for (int32_t j = 1; j < 16; ++j)
                if (hist[j].count < hist[lo].count)
                    lo = j;
            // Only an address seen once can be replaced. One with two hits keeps its slot to the
            // end, and when every slot has two or more, newcomers are dropped. An address that was
            // replaced and comes back starts again at 1.
            if (hist[lo].count <= 1)
                hist[lo] = {f, 1};
        }
    }
    /* Stable: an insertion sort keeps the earlier slot first among equals. */
    for (int32_t i = 1; i < *used; ++i) {
        // Held aside while smaller counts move one place right. Counts 2, 5, 3 become 5, 2, 3 and
        // then 5, 3, 2.
        const DebugFuncCount x = hist[i];
        int32_t j = i - 1;
        while (j >= 0 && hist[j].count < x.count) {
            hist[j + 1] = hist[j];
            --j;
        }
        hist[j + 1] = x;
    }
}

// Collects processor, interrupt, serial and trace state into a single reply. Everything is read
// first and formatted in one go, and the function histogram is added entry by entry at the end.
void cmd_freeze_check(int32_t id, const char* req)
{
    // Keeps the window positive, which matters because debug_server_recent_functions casts it to
    // an unsigned type.
    const int32_t window = clamp_i32(json_get_int(req, "window", 256), 1, 65536);
    uint64_t total_checks = 0, cooldown = 0, exc_entries = 0, reentry = 0;
    int32_t dispatch_count = 0, in_exc = 0;
    psx_get_freeze_diag(&total_checks, &dispatch_count, &in_exc, &cooldown, &exc_entries, &reentry);
    int32_t sio_pending = 0, sio_countdown = 0, card_active = 0;
    uint16_t sio_stat = 0, sio_ctrl = 0;
    sio_get_freeze_diag(&sio_pending, &sio_countdown, &sio_stat, &sio_ctrl, &card_active);
    const SioIrqEntry* sio_ring = nullptr;
    uint32_t sio_index = 0;
    const uint32_t sio_irq_total = sio_get_irq_ring(&sio_ring, &sio_index);
    // Cleared here because the histogram call writes nothing when the entry ring is empty.
    DebugFuncCount hist[16] = {};
    int32_t used = 0;
    uint32_t fmin = 0, fmax = 0, examined = 0;
    debug_server_recent_functions(window, hist, &used, &fmin, &fmax, &examined);

    constexpr size_t kSize = 8192;
    char* buf = static_cast<char*>(std::malloc(kSize));
    if (!buf) {
        reply_error(id, "oom");
        return;
    }
    // The arguments must follow the format field by field, with each 64-bit counter cast to match
    // %llu. A new field has to be put at the same place in both lists.
    int n = std::snprintf(
        buf, kSize,
        "{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,"
        "\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%d,\"exception_entries\":%llu,"
        "\"exception_reentry_blocks\":%llu,\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\","
        "\"sio_ctrl\":\"0x%04X\",\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
        "\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":%llu,"
        "\"async_rfe_fire\":%llu,\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x%08X\","
        "\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,\"dirty_ram_guard_yields\":%llu,"
        "\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
        "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\","
        "\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,\"fn_entry_total\":%llu,"
        "\"sio_irq_total\":%u,\"sio_byte_seq\":%u,\"mc_max_state\":%d,\"mc_aborts\":%d,\"mc_read_done\":%d,"
        "\"tx_writes\":%d,\"psx_cycle_count\":%llu,\"frame_count\":%llu,\"paused\":%d,\"step_count\":%d,\"run_to\":%u,"
        "\"client_connected\":%d,\"window\":%d,\"recent_func_min\":\"0x%08X\",\"recent_func_max\":\"0x%08X\","
        "\"recent_total\":%u,\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\","
        "\"pczero_in_exc\":%u,\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\","
        "\"nestgate_depth\":%llu,\"nestgate_rfepend\":%llu,\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,"
        "\"hist\":[",
        id, g_debug_current_func_addr, g_debug_last_store_pc, (unsigned long long)total_checks,
        (unsigned)dispatch_count, in_exc, (int)cooldown, (unsigned long long)exc_entries, (unsigned long long)reentry,
        sio_pending, sio_countdown, sio_stat, sio_ctrl, card_active, i_stat, i_mask, g_async_rfe_resume_pc,
        g_dirty_safe_resume_pc, (unsigned long long)g_async_rfe_set_count, (unsigned long long)g_async_rfe_fire_count,
        (unsigned long long)g_sentinel_reach_dirty, (unsigned long long)g_sentinel_reach_traps, g_sentinel_reach_async,
        (unsigned long long)g_dirty_ram_blocks_run, (unsigned long long)g_dirty_ram_insns_run,
        (unsigned long long)g_dirty_ram_aborts, (unsigned long long)g_dirty_ram_guard_yields,
        (unsigned long long)g_slice_fired, (unsigned long long)g_slice_irq_taken, g_slice_last_block,
        g_slice_last_first_pc, g_slice_last_first_insn, g_slice_last_committed, g_slice_last_istat,
        g_slice_last_imask, g_slice_last_sr, g_slice_entry_deliverable,
        (unsigned long long)(s_fn_entry ? s_fn_entry_seq : 0), sio_irq_total, sio_get_seq(), sio_get_mc_max_state(),
        (int)sio_get_mc_abort_count(), (int)sio_get_mc_read_done(), (int)sio_get_tx_writes(),
        (unsigned long long)psx_get_cycle_count(), (unsigned long long)s_frame_count, 0, 0, 0u, 1, window, fmin, fmax,
        examined, (unsigned long long)g_pczero_count, g_pczero_addr, g_pczero_ra, (uint32_t)g_pczero_in_exception, g_pczero_async_rfe,
        g_pczero_dirty_safe, (unsigned long long)g_nestgate_depth, (unsigned long long)g_nestgate_rfepend,
        (unsigned long long)g_nestgate_escreason, (unsigned long long)g_nestgate_iec);
    // snprintf returns the length it wanted, not what it wrote, so a cut-off text counts as 8191
    // bytes and an error as 0. Without the cap, buf + len could point past the buffer.
    size_t len = n > 0 ? ((size_t)n < kSize ? (size_t)n : kSize - 1) : 0;
    // An entry is at most 41 characters with its comma, and starting at 8127 or lower leaves at
    // least 65 bytes, so no histogram entry is cut in the middle.
    for (int32_t k = 0; k < used && len <= 8127; ++k) {
        n = std::snprintf(buf + len, kSize - len, "%s{\"func\":\"0x%08X\",\"count\":%u}", k ? "," : "", hist[k].func,
                          hist[k].count);
        len += n > 0 ? ((size_t)n < kSize - len ? (size_t)n : kSize - len - 1) : 0;
    }
    // The three bytes are the two closing brackets and the terminator. If the main text filled the
    // buffer, len is 8191, this test fails and an error goes out instead of broken JSON.
    if (len + 3 <= kSize) {
        std::memcpy(buf + len, "]}", 3);
        debug_server_send_line(buf);
    } else {
        reply_error(id, "reply too large");
    }
    // Both the reply and the error path come through here, so the buffer has one place of release.
    std::free(buf);
}

void cmd_d44_ring(int32_t id, const char*)
{
    const uint64_t total = g_d44_seq;
    // This ring has 32 slots, a number repeated in the index mask below; both must change
    // together.
    const uint64_t n = total < 32 ? total : 32;
    Text t;
    if (!text_reserve(&t, 8192)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    // An append begins only while at least 257 of the 8192 reserved bytes are left.
    for (uint64_t i = 0; i < n && t.len <= 7935; ++i) {
        // Goes from oldest to newest. With total 40 the first index is (40 - 32) & 31 = 8, the
        // slot that will be overwritten next.
        const D44RingEntry& e = g_d44_ring[(total - n + i) & 31u];
        text_add(&t,
                 "%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                 "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
                 i ? "," : "", (unsigned long long)e.seq, e.frame, e.old, e.new_, e.store_pc, (int)e.dma_depth,
                 (int)e.dma_ch, e.dma_madr, e.dma_bcr);
    }
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

void cmd_irqctx_ring(int32_t id, const char* req)
{
    // A negative bound means no bound. Both ends are inclusive, so equal values select a single
    // frame.
    const int32_t frame_lo = json_get_int(req, "frame_lo", -1);
    const int32_t frame_hi = json_get_int(req, "frame_hi", -1);
    // Counts the newest entries that are examined, before the frame filter is applied. Matching
    // frames further back are not found unless count is raised.
    const uint64_t count = (uint64_t)clamp_i32(json_get_int(req, "count", 128), 1, 4096);
    const uint64_t total = g_irqctx_seq;
    uint64_t n = total < PSX_IRQCTX_RING_SIZE ? total : PSX_IRQCTX_RING_SIZE;
    if (n > count)
        n = count;
    // Sized from the entries really present, at 410 bytes each. With an empty ring it is 0, and
    // the 512 bytes added to the reservation carry the head and tail.
    const size_t budget = (size_t)n * 410;
    Text t;
    if (!text_reserve(&t, budget + 512)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    int32_t emitted = 0;
    for (uint64_t i = 0; i < n && t.len < budget; ++i) {
        const PsxIrqCtxEntry& e = g_irqctx_ring[(total - n + i) % PSX_IRQCTX_RING_SIZE];
        // Made signed to be comparable with the bounds, where -1 has its special meaning.
        const int32_t frame = (int32_t)e.frame;
        if ((frame_lo >= 0 && frame < frame_lo) || (frame_hi >= 0 && frame > frame_hi))
            continue;
        // Several reply names differ from the record's fields: take_pc is candidate_pc, real_epc
        // is epc, exit_reason is escape_reason, redirects is redispatches, and the _saved values
        // come from the _entry fields. Keep the argument order in step with the format.
        text_add(&t,
                 "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
                 "\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
                 "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
                 "\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
                 "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\","
                 "\"pump_site\":%u}",
                 emitted ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.cycle, e.frame, e.vblank,
                 e.guest_word_d44, e.cdrom_dma_active, (int)e.dma_depth, e.sr, e.istat, e.imask, e.candidate_pc, e.epc,
                 e.exit_pc, e.escape_reason, e.same_thread, e.restored, e.v0_exit, e.v0_entry, e.v1_exit, e.v1_entry,
                 e.ra_exit, e.ra_entry, e.redispatches, e.sp_entry, e.pump_site);
        emitted++;
    }
    text_add(&t, "],\"emitted\":%d}", emitted);
    text_finish(&t, id, "oom");
}

void cmd_sp_ring(int32_t id, const char* req)
{
    const uint64_t count = (uint64_t)clamp_i32(json_get_int(req, "count", 64), 1, 512);
    const uint64_t total = g_spdom_seq;
    uint64_t n = total < FNTRACE_SPDOM_SIZE ? total : FNTRACE_SPDOM_SIZE;
    if (n > count)
        n = count;
    // Allows 200 bytes an entry, so the default 64 entries give 12,800. There is no filter in this
    // command, which is why the comma below can depend on i instead of an emitted count.
    const size_t budget = (size_t)n * 200;
    Text t;
    if (!text_reserve(&t, budget + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    for (uint64_t i = 0; i < n && t.len < budget; ++i) {
        // The index begins at the oldest entry wanted and wraps at the ring size, so the reply is
        // in rising sequence order.
        const FnTraceSpMove& e = g_spdom_ring[(total - n + i) % FNTRACE_SPDOM_SIZE];
        text_add(&t,
                 "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\","
                 "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
                 i ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.cycle, e.frame, e.prev_sp, e.new_sp,
                 e.target, e.ra, e.tcb);
    }
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}

void cmd_disp_ring(int32_t id, const char* req)
{
    const uint64_t count = (uint64_t)clamp_i32(json_get_int(req, "count", 64), 1, 128);
    const uint64_t total = g_disp_tail_seq;
    uint64_t n = total < FNTRACE_DISP_TAIL_SIZE ? total : FNTRACE_DISP_TAIL_SIZE;
    if (n > count)
        n = count;
    // Kept 200 bytes below the reservation: for 64 entries the loop stops at 8376 of 8576 bytes.
    // The extra 56 make up for part of the head, which is already counted in t.len.
    const size_t budget = (size_t)n * 130 + 56;
    Text t;
    if (!text_reserve(&t, (size_t)n * 130 + 256)) {
        reply_error(id, "oom");
        return;
    }
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    for (uint64_t i = 0; i < n && t.len < budget; ++i) {
        // The reply's sequence number is worked out from the position, whereas cmd_sp_ring prints
        // the number stored in the record.
        const uint64_t s = total - n + i;
        const FnTraceDispatch& e = g_disp_tail[s % FNTRACE_DISP_TAIL_SIZE];
        text_add(&t, "%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
                 i ? "," : "", (unsigned long long)s, (unsigned long long)e.cycle, e.target, e.ra, e.sp);
    }
    text_add(&t, "]}");
    text_finish(&t, id, "oom");
}
