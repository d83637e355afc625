/*
 * Turns debug state and trace rings, which the guest thread may still be filling, into JSON text.
 * A ring writer reads the running count once, works out the window of newest records still held,
 * and walks it from old to new. The DMA, frame-history and function-entry writers compare each
 * slot's own number with the expected one and skip a slot that differs; the write, thread and
 * restore traces print what the slot holds. MDEC and device events are first copied into a heap
 * buffer. Output goes through stdio unchecked, so the caller must test the stream.
 */
#include "diagnostics/freeze_dump_sections.h"

#include <atomic>
#include <cstdlib>

#include "devices/mdec.h"
#include "diagnostics/debug_rings.h"
#include "diagnostics/traces.h"
#include "overlays/dirty_ram_interp.h"

/* The rings are filled by the guest thread while a dump reads them, so
 * every shared word is read once through a relaxed atomic load. */
template <typename T> static T load_word(const T& word)
{
    // The cast is there because the atomic reference wants a non-const object; nothing is written.
    // Relaxed order keeps each word whole but sets no order between words, so two fields read this
    // way can belong to different moments.
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}
template <typename T> static T* load_ptr(T* const& ptr)
{
    // Takes the pointer variable by reference, so the load is of the ring's address and T becomes
    // the record type. Callers keep the result in a local and test that copy for null, so a change
    // of the shared pointer cannot come between test and use.
    return std::atomic_ref<T*>(const_cast<T*&>(ptr)).load(std::memory_order_relaxed);
}

// Goes by records written, not loop steps: a writer that skips slots would otherwise put a comma
// before its first record.
static const char* sep(uint32_t emitted) { return emitted ? "," : ""; }

void debug_server_freeze_dump_dma_state_json(FILE* f)
{
    DmaDebugState st;
    dma_debug_get_state(&st);
    std::fprintf(f, "{\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", st.dpcr, st.dicr);
    // One object for each of the PlayStation's seven DMA channels; none is skipped, so the index
    // alone decides the comma.
    for (uint32_t c = 0; c < 7; ++c) {
        const DmaDebugChannel& ch = st.ch[c];
        std::fprintf(f,
                     "%s{\"ch\":%u,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
                     "\"remaining_words\":%u,\"cycles_accum\":%u}",
                     c ? "," : "", c, ch.madr, ch.bcr, ch.chcr, ch.active, ch.remaining_words, ch.cycles_accum);
    }
    std::fputs("]}", f);
}

static const char* dma_kind_name(uint32_t kind)
{
    // The kind is stored as a character code, so 'S' is matched as the number 83. Any other value
    // still gets a printable name.
    switch (kind) {
    case 'S': return "start";
    case 'W': return "write";
    case 'C': return "complete";
    default: return "unknown";
    }
}

// Records are numbered from 0 and number s lives in slot s % DMA_TRACE_SIZE, so the count alone
// gives the window. In a ring of 8 with a total of 20, oldest is 12; a cap of 5 starts at 15,
// while a cap of 30 starts at 0 and is raised to 12. A cap of 0 starts at total and prints
// nothing.
void freeze_dump_dma_trace_from(FILE* f, const DmaTraceEntry* ring, uint64_t total, uint32_t cap)
{
    const uint64_t oldest = total > DMA_TRACE_SIZE ? total - DMA_TRACE_SIZE : 0;
    std::fprintf(f, "{\"total\":%llu,\"oldest\":%llu,\"entries\":[", (unsigned long long)total,
                 (unsigned long long)oldest);
    uint32_t emitted = 0;
    // Without a ring the totals and an empty list are still written, so the section stays one
    // complete JSON object.
    if (ring) {
        const uint64_t window = cap < DMA_TRACE_SIZE ? cap : DMA_TRACE_SIZE;
        uint64_t start = cap >= total ? 0 : total - window;
        if (start < oldest)
            start = oldest;
        for (uint64_t s = start; s < total; ++s) {
            const DmaTraceEntry& e = ring[s % DMA_TRACE_SIZE];
            // In a ring of 8, records 15 and 23 share slot 7. If the guest stored 23 after total
            // was read, the number no longer matches 15 and the record is left out.
            if (load_word(e.seq) != s)
                continue;
            std::fprintf(f,
                         "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%u,\"words\":%u,\"addr\":\"0x%08X\","
                         "\"val\":\"0x%08X\",\"mask\":\"0x%08X\",\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":"
                         "\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\",\"dicr_after\":\"0x%08X\","
                         "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":"
                         "\"0x%08X\"}",
                         sep(emitted), (unsigned long long)s, e.frame, dma_kind_name(e.kind), e.ch, e.words, e.addr,
                         e.val, e.mask, e.madr, e.bcr, e.chcr, e.dpcr, e.dicr_before, e.dicr_after, e.i_stat_before,
                         e.i_stat_after, e.func, e.pc);
            ++emitted;
        }
    }
    std::fprintf(f, "],\"emitted\":%u}", emitted);
}

void debug_server_freeze_dump_dma_trace_json(FILE* f, uint32_t cap)
{
    // Starts as null, which freeze_dump_dma_trace_from takes to mean that there is no ring.
    DmaTraceEntry* ring = nullptr;
    const uint64_t total = dma_debug_get_trace(&ring);
    freeze_dump_dma_trace_from(f, ring, total, cap);
}

void debug_server_freeze_dump_mdec_state_json(FILE* f)
{
    MdecDebugState s;
    mdec_debug_get_state(&s);
    std::fprintf(f,
                 "{\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,\"output_size\":%u,"
                 "\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,\"busy\":%u,"
                 "\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
                 "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
                 "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u}",
                 s.command, s.expected_halfwords, s.input_count, s.output_size, s.output_pos, s.output_depth,
                 s.output_signed, s.output_bit15, s.busy, s.input_full, s.enable_dma_in, s.enable_dma_out,
                 s.last_status, s.decode_macroblocks, s.decode_blocks, s.decode_stop_reason, s.decode_input_pos,
                 s.decode_input_end, s.dma_in_words, s.dma_out_words, s.dma_read_underflows);
}

static const char* mdec_kind_name(uint32_t kind)
{
    // The index is the event kind, so the order of the names is part of the mapping: kind 3 is
    // cmd_begin. The bound comes from the array's own length, so 12 and above give unknown.
    static const char* const kNames[] = {"unknown",       "reset",       "ctrl_write",  "cmd_begin",
                                         "cmd_done",      "decode_done", "dma_in_start", "dma_in_end",
                                         "dma_out_start", "dma_out_end", "output_drained", "read_underflow"};
    return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "unknown";
}

void debug_server_freeze_dump_mdec_trace_json(FILE* f, uint32_t cap)
{
    const uint32_t kRing = 4096;
    const uint64_t total = mdec_debug_get_event_total();
    const uint64_t oldest = total > kRing ? total - kRing : 0;
    std::fprintf(f, "{\"total\":%llu,\"oldest\":%llu,\"entries\":[", (unsigned long long)total,
                 (unsigned long long)oldest);
    uint32_t emitted = 0;
    if (cap > 0 && total > 0) {
        // With a total of 5000 and a cap of 1024, want is 1024 and from is 3976, while oldest is
        // 904. The buffer is sized by want, so a huge cap cannot ask for more than 4096 events.
        const uint32_t want = cap < kRing ? cap : kRing;
        uint64_t from = want >= total ? 0 : total - want;
        if (from < oldest)
            from = oldest;
        auto* events = static_cast<MdecTraceEvent*>(std::malloc(sizeof(MdecTraceEvent) * want));
        // A failed allocation leaves the list empty but the object complete.
        if (events) {
            // The loop must stop at the count returned here: malloc leaves the rest of the buffer
            // unset.
            const uint32_t n = mdec_debug_copy_events(from, total, events, want);
            /* The event records carry the kind and its value; the decoder
             * fields of the line are not kept per event. */
            for (uint32_t i = 0; i < n; ++i) {
                const MdecTraceEvent& e = events[i];
                // The frame and the nine fields after value are constant zeros that keep the
                // line's shape; they must not be read as decoder state.
                std::fprintf(f,
                             "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\","
                             "\"input_count\":%u,\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,"
                             "\"macroblocks\":%u,\"blocks\":%u,\"stop_reason\":%u,\"underruns\":%u}",
                             sep(emitted), (unsigned long long)e.seq, 0u, mdec_kind_name(e.kind), e.value, 0u, 0u, 0u,
                             0u, 0u, 0u, 0u, 0u, 0u);
                ++emitted;
            }
            std::free(events);
        }
    }
    std::fprintf(f, "],\"emitted\":%u}", emitted);
}

void debug_server_freeze_dump_irq_trace_json(FILE* f, uint32_t cap)
{
    // Both values are written even when no record follows, so an empty list can be told apart from
    // a trace that was not armed.
    std::fprintf(f, "{\"total\":%llu,\"armed\":%d,\"entries\":[", (unsigned long long)device_trace_total(),
                 (int)device_trace_is_armed());
    uint32_t emitted = 0;
    if (cap > 0) {
        // Clamped before the size is multiplied out, so the allocation is at most one full ring.
        if (cap > DEVICE_TRACE_RING_SIZE)
            cap = DEVICE_TRACE_RING_SIZE;
        auto* recs = static_cast<DeviceTraceRecord*>(std::malloc(sizeof(DeviceTraceRecord) * cap));
        if (recs) {
            const uint32_t n = device_trace_get(recs, cap);
            for (uint32_t i = 0; i < n; ++i) {
                const DeviceTraceRecord& r = recs[i];
                std::fprintf(f, "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
                             sep(emitted), (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.source,
                             device_source_str(r.source), r.detail);
                ++emitted;
            }
            std::free(recs);
        }
    }
    std::fprintf(f, "],\"emitted\":%u}", emitted);
}

/* First slot of the newest n entries of a ring written by position. */
static uint64_t newest_first_slot(uint64_t seq, uint32_t head, uint64_t size, uint64_t n)
{
    // In a full ring head is the next slot to be written, so the newest n entries start n slots
    // behind it: size 8, head 4 and n 3 give slot 1. Before the first wrap entry k still sits in
    // slot k, so seq 5 and n 3 give slot 2. n must not exceed seq or size, or the subtraction
    // wraps.
    return seq >= size ? ((uint64_t)head + size - n) % size : seq - n;
}

static uint64_t min3(uint64_t a, uint64_t b, uint64_t c)
{
    const uint64_t m = a < b ? a : b;
    return m < c ? m : c;
}

void debug_server_freeze_dump_wtrace_all_json(FILE* f, uint32_t cap)
{
    const WriteAllEntry* ring = load_ptr(s_wtrace_all);
    const uint64_t seq = load_word(s_wtrace_all_seq);
    // A null ring, a count of 0 and a cap of 0 all give n 0 and the empty array below. Past that
    // test n is at least 1 and within the limits newest_first_slot needs.
    const uint64_t n = ring ? min3(seq, WTRACE_ALL_RING_SIZE, cap) : 0;
    if (n == 0) {
        std::fputs("[]", f);
        return;
    }
    const uint64_t first = newest_first_slot(seq, load_word(s_wtrace_all_head) % WTRACE_ALL_RING_SIZE,
                                             WTRACE_ALL_RING_SIZE, n);
    std::fputc('[', f);
    for (uint64_t i = 0; i < n; ++i) {
        // The number printed is the record's own, not one worked out from i, so a jump in the
        // printed numbers can show that a slot was reused during the walk.
        const WriteAllEntry& e = ring[(first + i) % WTRACE_ALL_RING_SIZE];
        std::fprintf(f, "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
                        "\"frame\":%u,\"w\":%u}",
                     i ? "," : "", (unsigned long long)e.seq, e.addr, e.new_value, e.pc, e.ra, e.frame, e.w);
    }
    std::fputc(']', f);
}

void debug_server_freeze_dump_wtrace_json(FILE* f, uint32_t cap)
{
    // Same walk by position as for the write-all ring; these records also carry the old value and
    // a set of registers.
    const WriteTraceEntry* ring = load_ptr(s_wtrace);
    const uint64_t seq = load_word(s_wtrace_seq);
    const uint64_t n = ring ? min3(seq, WTRACE_RING_SIZE, cap) : 0;
    if (n == 0) {
        std::fputs("[]", f);
        return;
    }
    const uint64_t first = newest_first_slot(seq, load_word(s_wtrace_head) % WTRACE_RING_SIZE, WTRACE_RING_SIZE, n);
    std::fputc('[', f);
    for (uint64_t i = 0; i < n; ++i) {
        const WriteTraceEntry& e = ring[(first + i) % WTRACE_RING_SIZE];
        std::fprintf(f,
                     "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\","
                     "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
                     "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                     "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
                     i ? "," : "", (unsigned long long)e.seq, e.addr, e.old_value, e.new_value, e.ra, e.func, e.pc,
                     e.cpu_pc, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.frame, e.w);
    }
    std::fputc(']', f);
}

void debug_server_freeze_dump_frame_history_json(FILE* f, uint32_t cap)
{
    const FrameHistoryRecord* hist = load_ptr(s_frame_history);
    // The count doubles as the next frame number: frame fr is looked for in slot fr %
    // FRAME_HISTORY_SIZE and must carry that number itself.
    const uint32_t count = load_word(s_history_count);
    if (!hist || count == 0 || cap == 0) {
        std::fputs("[]", f);
        return;
    }
    const uint32_t kept = count > FRAME_HISTORY_SIZE ? count - FRAME_HISTORY_SIZE : 0;
    // In a ring of 8 with a count of 20 and a cap of 10, start is 10 but kept is 12, so the walk
    // covers frames 12 to 19.
    uint32_t start = count > cap ? count - cap : 0;
    if (start < kept)
        start = kept;
    std::fputc('[', f);
    uint32_t emitted = 0;
    for (uint32_t fr = start; fr < count; ++fr) {
        const FrameHistoryRecord& r = hist[fr % FRAME_HISTORY_SIZE];
        if (load_word(r.frame) != fr)
            continue;
        // As large as the field itself, because each byte copied becomes exactly one byte. The
        // loop stops one short, which leaves room for the NUL even if the field holds none.
        char name[sizeof r.last_func];
        uint32_t k = 0;
        /* The name is guest-chosen text: keep it a valid JSON string. */
        for (; k + 1 < sizeof name && r.last_func[k]; ++k) {
            const unsigned char c = (unsigned char)r.last_func[k];
            // Bytes from 0x7F up are replaced too, since they need not form the valid UTF-8 that
            // JSON asks for.
            name[k] = (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) ? '_' : (char)c;
        }
        name[k] = 0;
        std::fprintf(f,
                     "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
                     "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
                     "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,\"disp\":{\"x\":%u,"
                     "\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                     sep(emitted), r.frame, r.verify, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.pad, r.sio_stat,
                     r.sio_ctrl, r.dispatch_count, (unsigned long long)r.total_dispatches, r.disp_x, r.disp_y,
                     r.disp_w, r.disp_h, r.disp_off, name);
        ++emitted;
    }
    std::fputc(']', f);
}

// Writes an empty array whatever the cap; the unnamed parameter keeps the signature that the
// dump's section table calls through.
void debug_server_freeze_dump_sio_pc_json(FILE* f, uint32_t) { std::fputs("[]", f); }

void debug_server_freeze_dump_thread_trace_json(FILE* f, uint32_t cap)
{
    const ThreadTraceEntry* ring = load_ptr(s_thread_trace);
    const uint64_t seq = load_word(s_thread_trace_seq);
    const uint64_t n = ring ? min3(seq, THREAD_TRACE_RING_SIZE, cap) : 0;
    if (n == 0) {
        std::fputs("[]", f);
        return;
    }
    std::fputc('[', f);
    for (uint64_t i = 0; i < n; ++i) {
        // This ring has no separate head: entry k lives in slot k % THREAD_TRACE_RING_SIZE. In a
        // ring of 8 with seq 20 and n 3, the entries are 17 to 19 in slots 1 to 3. n cannot exceed
        // seq, so the subtraction does not wrap.
        const ThreadTraceEntry& e = ring[(seq - n + i) % THREAD_TRACE_RING_SIZE];
        std::fprintf(f,
                     "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
                     "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"target_pc\":\"0x%08X\",\"func\":"
                     "\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":"
                     "\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                     "\"frame\":%u,\"in_exc\":%u}",
                     i ? "," : "", (unsigned long long)e.seq, e.kind, thread_kind_name(e.kind), e.current_tcb,
                     e.target_tcb, e.current_state, e.target_state, e.target_pc, e.func, e.store_pc, e.ra, e.sp, e.a0,
                     e.a1, e.sr, e.epc, e.istat, e.imask, e.frame, (unsigned)e.in_exc);
    }
    std::fputc(']', f);
}

static const char* restore_kind_name(uint32_t kind)
{
    // The writer prints the number beside the name, so a kind outside 1 to 4 can still be
    // identified.
    switch (kind) {
    case 1: return "restore_escape";
    case 2: return "rfe_escape";
    case 3: return "restore_resume";
    case 4: return "rfe_resume";
    default: return "unknown";
    }
}

void debug_server_freeze_dump_restore_trace_json(FILE* f, uint32_t cap)
{
    const RestoreTraceEntry* ring = load_ptr(s_restore_trace);
    const uint64_t seq = load_word(s_restore_trace_seq);
    const uint64_t n = ring ? min3(seq, RESTORE_TRACE_RING_SIZE, cap) : 0;
    if (n == 0) {
        std::fputs("[]", f);
        return;
    }
    std::fputc('[', f);
    for (uint64_t i = 0; i < n; ++i) {
        // The slot again follows from the number alone, so whatever fills this ring has to advance
        // seq by one per slot.
        const RestoreTraceEntry& e = ring[(seq - n + i) % RESTORE_TRACE_RING_SIZE];
        std::fprintf(f,
                     "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":"
                     "\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":"
                     "\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                     "\"frame\":%u,\"in_exc\":%u}",
                     i ? "," : "", (unsigned long long)e.seq, e.kind, restore_kind_name(e.kind), e.jmp, e.target,
                     e.cpu_pc, e.func, e.store_pc, e.byte_seq, e.ra, e.sp, e.sr, e.epc, e.istat, e.imask, e.frame,
                     (unsigned)e.in_exc);
    }
    std::fputc(']', f);
}

void debug_server_freeze_dump_fn_entry_json(FILE* f, uint32_t cap)
{
    const FnEntryRecord* ring = load_ptr(s_fn_entry);
    const uint64_t count = load_word(s_fn_entry_seq);
    const uint64_t kept = count > FN_ENTRY_RING_SIZE ? count - FN_ENTRY_RING_SIZE : 0;
    uint64_t start = count > cap ? count - cap : 0;
    if (start < kept)
        start = kept;
    // Covers a null ring, a count of 0, and a cap of 0, which puts start at count.
    if (!ring || start >= count) {
        std::fputs("[]", f);
        return;
    }
    std::fputc('[', f);
    uint32_t emitted = 0;
    for (uint64_t s = start; s < count; ++s) {
        const FnEntryRecord& e = ring[s % FN_ENTRY_RING_SIZE];
        // A reused slot carries a later number and is skipped, so the list can be shorter than the
        // window. The s printed below is the number just matched.
        if (load_word(e.seq) != s)
            continue;
        std::fprintf(f,
                     "%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                     "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u}",
                     sep(emitted), (unsigned long long)s, e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.frame);
        ++emitted;
    }
    std::fputc(']', f);
}

void debug_server_freeze_dump_dirty_block_json(FILE* f, uint32_t)
{
    std::fputc('[', f);
    // The log is a single record and not a ring, so the array holds one object or none and the cap
    // has no use.
    const uint64_t counter = load_word(g_dirty_ram_block_log_seq);
    const DirtyRamBlockLog& r = g_dirty_ram_block_log;
    // The counter runs one ahead of the record's number: with a counter of 7 the record must say
    // 6, and otherwise the array stays empty. The test for 0 covers a log in which nothing has
    // been counted yet.
    if (counter != 0 && load_word(r.seq) == counter - 1)
        std::fprintf(f,
                     "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                     "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"sp\":\"0x%08X\","
                     "\"frame\":%u}",
                     (unsigned long long)r.seq, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.sp, r.frame);
    std::fputc(']', f);
}
