/*
 * Models the PlayStation's MDEC picture decoder as the CPU and DMA see it: a command word, its
 * parameter halfwords, then output bytes to read back. Register and DMA writes share one state
 * machine in g_mdec, which sizes the parameter buffer from the command, fills it and runs the
 * command when the count is reached. Decoded bytes are appended to a growing output buffer that
 * the read side drains, and input by DMA is held off until it is empty. The rest serves debugging
 * and saves or restores the state as a byte section.
 */
#include "devices/mdec.h"

#include <cstdlib>
#include <cstring>

#include "devices/mdec_internal.h"
#include "machine/psx_cycles.h"

MdecState g_mdec;
uint32_t g_mdec_decode_count = 0;

/* Before the first colour decode the stamp lies "in the future" as an
 * unsigned number, so the movie test answers 0. */
uint64_t mdec_last_color_decode_cycle = (uint64_t)-1000;

static MdecTraceEvent s_mdec_trace[MDEC_TRACE_EVENTS];
static uint64_t s_mdec_trace_seq = 0;

static constexpr uint64_t kMovieFrameCycles = 338688u;
static constexpr uint64_t kMovieSlackCycles = 169344u;
// Ceilings on the counts a snapshot may claim, checked before any buffer is grown, so a damaged
// section cannot ask for a huge allocation.
static constexpr uint32_t kMaxSnapshotParams = 4194304u;
static constexpr uint32_t kMaxSnapshotOutput = 8388608u;

// Clears the state but carries over the two heap blocks, which the memset would leak, and the
// guest's tables, which survive a reset. Buffer contents need no clearing because the counts drop
// to zero.
static void reset_fields(void)
{
    int16_t* params = g_mdec.params;
    uint32_t param_capacity = g_mdec.param_capacity;
    uint8_t* output = g_mdec.output;
    uint32_t output_capacity = g_mdec.output_capacity;
    uint8_t lum[64], chrom[64];
    int16_t scale[64];
    memcpy(lum, g_mdec.lum_table, 64);
    memcpy(chrom, g_mdec.chrom_table, 64);
    memcpy(scale, g_mdec.scale, sizeof scale);
    memset(&g_mdec, 0, sizeof g_mdec);
    g_mdec.params = params;
    g_mdec.param_capacity = param_capacity;
    g_mdec.output = output;
    g_mdec.output_capacity = output_capacity;
    memcpy(g_mdec.lum_table, lum, 64);
    memcpy(g_mdec.chrom_table, chrom, 64);
    memcpy(g_mdec.scale, scale, sizeof scale);
    g_mdec.output_depth = 3;
    g_mdec.current_block = 4;
}

void mdec_init(void)
{
    // The reset keeps the old tables, so the start values are written after it, and the scale
    // change is announced before the self test runs.
    reset_fields();
    memset(g_mdec.lum_table, 1, 64);
    memset(g_mdec.chrom_table, 1, 64);
    memset(g_mdec.scale, 0, sizeof g_mdec.scale);
    mdec_scale_changed();
    mdec_last_color_decode_cycle = (uint64_t)-1000;
    mdec_self_test();
}

static int output_waiting(void) { return g_mdec.output_pos < g_mdec.output_size; }

// While this holds, the next word is a parameter; otherwise it is a command.
static int receiving_params(void)
{
    return g_mdec.busy && g_mdec.input_count < g_mdec.expected_halfwords;
}

/* Parameter halfwords a command word asks for. */
static uint32_t command_halfwords(uint32_t word)
{
    // The top three bits choose the command. A decode counts 32-bit words, so 0x20000010 asks for
    // 16 words or 32 halfwords. A table load brings 64 bytes, or 128 with bit 0 set.
    switch (word >> 29) {
    case 1: return 2u * (word & 0xFFFFu);
    case 2: return (word & 1u) ? 64u : 32u;
    case 3: return 64u;
    default: return 0;
    }
}

/* Grow a buffer geometrically from `first` elements; false when the
 * allocation fails (the old block stays valid). */
static bool grow_buffer(void** buf, uint32_t* capacity, uint32_t needed, uint32_t first,
                        size_t elem)
{
    if (*capacity >= needed)
        return true;
    // Doubling is done in 64 bits so it cannot wrap near the top of the 32-bit range. From 256, a
    // need of 1000 gives 1024.
    uint64_t cap = *capacity ? *capacity : first;
    while (cap < needed)
        cap *= 2;
    void* p = realloc(*buf, (size_t)cap * elem);
    if (!p)
        return false;
    *buf = p;
    *capacity = (uint32_t)(cap > 0xFFFFFFFFu ? 0xFFFFFFFFu : cap);
    return true;
}

static bool grow_params(uint32_t needed)
{
    return grow_buffer((void**)&g_mdec.params, &g_mdec.param_capacity, needed, 256u,
                       sizeof(int16_t));
}

static bool grow_output(uint32_t needed)
{
    return grow_buffer((void**)&g_mdec.output, &g_mdec.output_capacity, needed, 4096u, 1);
}

/* Decoder-side hook so the decode can append without knowing the growth rule. */
uint8_t* mdec_output_reserve(uint32_t bytes)
{
    // Appends to the output and returns where the caller must write exactly these bytes. The
    // pointer lasts only until the next reserve, since growing may move the block; output_pos is
    // an index and stays valid.
    uint64_t needed = (uint64_t)g_mdec.output_size + bytes;
    if (needed > 0xFFFFFFFFu || !grow_output((uint32_t)needed))
        return nullptr;
    uint8_t* p = g_mdec.output + g_mdec.output_size;
    g_mdec.output_size += bytes;
    return p;
}

static void execute_command(void)
{
    const uint32_t cmd = g_mdec.command;
    switch (cmd >> 29) {
    case 1:
        mdec_execute_decode();
        break;
    case 2: {
        /* Parameter bytes come from each halfword low byte first. */
        uint8_t table[128];
        for (uint32_t i = 0; i < 64; i++) {
            // With bit 0 clear only 32 halfwords arrived, so the upper half of the table is filled
            // from halfword 0. That filler is never used, because the chroma table then copies the
            // first 64 bytes.
            const uint16_t h = (uint16_t)g_mdec.params[i < g_mdec.input_count ? i : 0];
            table[2 * i] = (uint8_t)h;
            table[2 * i + 1] = (uint8_t)(h >> 8);
        }
        memcpy(g_mdec.lum_table, table, 64);
        memcpy(g_mdec.chrom_table, (cmd & 1u) ? table + 64 : table, 64);
        break;
    }
    case 3:
        // Stores the matrix transposed and drops the three low bits: parameter 10, at row 1 and
        // column 2, lands at index 2 * 8 + 1 = 17.
        for (uint32_t i = 0; i < 64; i++)
            g_mdec.scale[(i % 8) * 8 + i / 8] = (int16_t)(g_mdec.params[i] >> 3);
        mdec_scale_changed();
        break;
    default:
        break;
    }
}

static void finish_if_complete(void)
{
    if (g_mdec.input_count < g_mdec.expected_halfwords)
        return;
    // Must run before the counts are cleared, because the table load reads input_count.
    execute_command();
    g_mdec.expected_halfwords = 0;
    g_mdec.input_count = 0;
    g_mdec.busy = 0;
}

// The output format bits are taken from every command word, not just decodes, and show in the
// status at once.
static void take_command(uint32_t w)
{
    g_mdec.command = w;
    g_mdec.current_block = 4;
    g_mdec.busy = 1;
    g_mdec.input_count = 0;
    g_mdec.output_bit15 = (uint8_t)((w >> 25) & 1u);
    g_mdec.output_signed = (uint8_t)((w >> 26) & 1u);
    g_mdec.output_depth = (uint8_t)((w >> 27) & 3u);
    g_mdec.expected_halfwords = command_halfwords(w);
    // A command with no parameters, or one whose buffer cannot grow, leaves the decoder idle
    // without executing, so the next word is read as a new command.
    if (g_mdec.expected_halfwords == 0 || !grow_params(g_mdec.expected_halfwords)) {
        g_mdec.expected_halfwords = 0;
        g_mdec.busy = 0;
    }
}

static void store_param_word(uint32_t w)
{
    g_mdec.params[g_mdec.input_count++] = (int16_t)(w & 0xFFFFu);
    // The high half is dropped when the low half completed the command, so the store never passes
    // expected_halfwords.
    if (g_mdec.input_count < g_mdec.expected_halfwords)
        g_mdec.params[g_mdec.input_count++] = (int16_t)(w >> 16);
}

static void write_data(uint32_t w)
{
    if (receiving_params()) {
        store_param_word(w);
        finish_if_complete();
    } else {
        take_command(w);
    }
}

static uint32_t status_word(void)
{
    uint32_t s;
    // The field holds the remaining words minus one: 64 halfwords still due read as 31, the last
    // word as 0, and no pending parameters as 0xFFFF.
    if (receiving_params())
        s = ((g_mdec.expected_halfwords - g_mdec.input_count + 1u) / 2u - 1u) & 0xFFFFu;
    else
        s = 0xFFFFu;
    s |= (uint32_t)(g_mdec.current_block & 7u) << 16;
    s |= (uint32_t)(g_mdec.output_bit15 & 1u) << 23;
    s |= (uint32_t)(g_mdec.output_signed & 1u) << 24;
    s |= (uint32_t)(g_mdec.output_depth & 3u) << 25;
    // Waiting output takes precedence over parameter input. The request bits 27 and 28 appear only
    // when the matching DMA enable is set.
    if (output_waiting()) {
        s |= (1u << 30) | (1u << 29);
        if (g_mdec.enable_dma_out)
            s |= 1u << 27;
    } else {
        s |= 1u << 31;
        if (receiving_params()) {
            s |= 1u << 29;
            if (g_mdec.enable_dma_in)
                s |= 1u << 28;
        } else if (g_mdec.busy) {
            s |= (1u << 30) | (1u << 29);
        } else if (g_mdec.enable_dma_in) {
            s |= 1u << 28;
        }
    }
    g_mdec.last_status = s;
    return s;
}

uint32_t mdec_read(uint32_t address)
{
    // Offset 0 of each 8-byte block is the data port; other offsets give the status here and the
    // control register in mdec_write.
    if ((address & 7u) == 0)
        return mdec_dma_read_word();
    return status_word();
}

void mdec_write(uint32_t address, uint32_t word)
{
    if ((address & 7u) == 0) {
        write_data(word);
        return;
    }
    // The reset comes first because it clears the DMA enables, which are then taken from the same
    // word.
    if (word & 0x80000000u) {
        reset_fields();
        mdec_scale_changed();
    }
    g_mdec.enable_dma_in = (uint8_t)((word >> 30) & 1u);
    g_mdec.enable_dma_out = (uint8_t)((word >> 29) & 1u);
}

// Input is refused until earlier output has been drained. An idle decoder accepts a word because
// it will be the next command.
int32_t mdec_dma_write_ready(void)
{
    if (output_waiting())
        return 0;
    if (!g_mdec.busy)
        return 1;
    return g_mdec.input_count < g_mdec.expected_halfwords;
}

int32_t mdec_dma_read_ready(void) { return output_waiting(); }

void mdec_dma_write_word(uint32_t word) { write_data(word); }

// Feeds words until all are taken or a command produces output. The return value tells the caller
// where to resume.
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count)
{
    uint32_t taken = 0;
    while (taken < count) {
        if (output_waiting())
            break;
        if (!receiving_params()) {
            take_command(words[taken++]);
            continue;
        }
        // The batch ends at the current command's last word, so the inner loop needs no check per
        // word: with 64 expected and 60 stored, at most 2 words are taken.
        uint32_t left_words = (g_mdec.expected_halfwords - g_mdec.input_count + 1u) / 2u;
        uint32_t n = count - taken < left_words ? count - taken : left_words;
        for (uint32_t i = 0; i < n; i++)
            store_param_word(words[taken + i]);
        taken += n;
        finish_if_complete();
    }
    return taken;
}

uint32_t mdec_dma_read_word(void)
{
    g_mdec.dma_out_words++;
    // Reading an empty output returns 0 and counts as an underflow, though the word is still
    // included in dma_out_words.
    if (!output_waiting()) {
        g_mdec.dma_read_underflows++;
        g_mdec.output_size = 0;
        g_mdec.output_pos = 0;
        return 0;
    }
    const uint32_t left = g_mdec.output_size - g_mdec.output_pos;
    const uint8_t* p = g_mdec.output + g_mdec.output_pos;
    uint32_t w = 0;
    // A tail of one to three bytes is padded with zeros in the high bytes.
    const uint32_t n = left < 4 ? left : 4;
    for (uint32_t i = 0; i < n; i++)
        w |= (uint32_t)p[i] << (8 * i);
    g_mdec.output_pos += n;
    // Rewinding once drained lets the next decode reuse the buffer from its start instead of
    // growing it.
    if (g_mdec.output_pos >= g_mdec.output_size) {
        g_mdec.output_size = 0;
        g_mdec.output_pos = 0;
    }
    return w;
}

uint32_t mdec_dma_read_words(uint32_t* dst, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        // Stops short rather than calling the single read on empty output, so no underflow is
        // counted here.
        if (!output_waiting())
            return i;
        dst[i] = mdec_dma_read_word();
    }
    return count;
}

uint32_t mdec_get_decode_count(void) { return g_mdec_decode_count; }

// A stamp ahead of the cycle counter means no colour decode yet. The window is n frames plus half
// a frame of slack: n = 2 gives 677376 + 169344 = 846720 cycles.
int32_t mdec_recently_active(uint32_t n)
{
    uint64_t stamp = mdec_last_color_decode_cycle;
    if (stamp > psx_cycle_count)
        return 0;
    return psx_cycle_count - stamp <= (uint64_t)n * kMovieFrameCycles + kMovieSlackCycles;
}

int64_t mdec_color_age_cycles(void)
{
    uint64_t stamp = mdec_last_color_decode_cycle;
    if (stamp > psx_cycle_count)
        return -1;
    return (int64_t)(psx_cycle_count - stamp);
}

void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}
// Input words are added once per transfer here, while output words are counted one by one in
// mdec_dma_read_word.
void mdec_debug_dma_in_end(uint32_t, uint32_t words) { g_mdec.dma_in_words += words; }

void mdec_debug_get_state(MdecDebugState* out)
{
    if (!out)
        return;
    // The initialiser is positional, so its order must follow the field order of MdecDebugState.
    const MdecState& m = g_mdec;
    *out = MdecDebugState{m.command,       m.expected_halfwords, m.input_count,
                          m.output_size,   m.output_pos,         m.output_depth,
                          m.output_signed, m.output_bit15,       m.busy,
                          m.input_full,    m.enable_dma_in,      m.enable_dma_out,
                          m.last_status,   m.decode_macroblocks, m.decode_blocks,
                          m.decode_stop_reason, m.decode_input_pos, m.decode_input_end,
                          m.dma_in_words,  m.dma_out_words,      m.dma_read_underflows};
}

uint64_t mdec_debug_get_event_total(void) { return s_mdec_trace_seq; }

uint32_t mdec_debug_copy_events(uint64_t from, uint64_t to, MdecTraceEvent* out, uint32_t max)
{
    if (!out || max == 0)
        return 0;
    const uint64_t total = s_mdec_trace_seq;
    // Event s lives at s % MDEC_TRACE_EVENTS, so only the newest MDEC_TRACE_EVENTS remain. The
    // range from..to, with to excluded, is cut to those.
    uint64_t lo = total > MDEC_TRACE_EVENTS ? total - MDEC_TRACE_EVENTS : 0;
    if (from > lo)
        lo = from;
    const uint64_t hi = to < total ? to : total;
    uint32_t n = 0;
    for (uint64_t s = lo; s < hi && n < max; s++)
        out[n++] = s_mdec_trace[s % MDEC_TRACE_EVENTS];
    return n;
}

void mdec_debug_clear(void)
{
    memset(s_mdec_trace, 0, sizeof s_mdec_trace);
    s_mdec_trace_seq = 0;
}

/* ---- snapshot section ---- */

static constexpr uint32_t kSnapshotVersion = 1;

// Written byte by byte, low byte first, so a section does not depend on the host's byte order.
static void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The variable part is two bytes per stored parameter plus all output bytes, including those
// already read. Zero means the size does not fit 32 bits.
uint32_t mdec_snapshot_bytes(void)
{
    uint64_t n = MDEC_SNAPSHOT_FIXED_BYTES + 2ull * g_mdec.input_count + g_mdec.output_size;
    return n > 0xFFFFFFFFull ? 0 : (uint32_t)n;
}

// dst must have room for mdec_snapshot_bytes(). Totals above 0x7FFFFFFF are refused because the
// result is signed.
int32_t mdec_snapshot_write(uint8_t* dst)
{
    const uint32_t total = mdec_snapshot_bytes();
    if (!dst || total == 0 || total > 0x7FFFFFFFu)
        return 0;
    const MdecState& m = g_mdec;
    // Fills bytes 0 to 59. The last two words are zero and the reader skips them; changing the
    // order or the offsets below needs the same change in mdec_snapshot_read.
    const uint32_t words[] = {kSnapshotVersion,     m.command,          m.expected_halfwords,
                              m.last_status,        m.decode_macroblocks, m.decode_blocks,
                              m.decode_stop_reason, m.decode_input_pos, m.decode_input_end,
                              m.dma_in_words,       m.dma_out_words,    m.dma_read_underflows,
                              m.output_pos,         0,                  0};
    for (uint32_t i = 0; i < 15; i++)
        put32(dst + 4 * i, words[i]);
    const uint8_t flags[8] = {m.output_bit15, m.output_signed, m.output_depth,  m.current_block,
                              m.busy,         m.input_full,    m.enable_dma_in, m.enable_dma_out};
    memcpy(dst + 60, flags, 8);
    memcpy(dst + 68, m.lum_table, 64);
    memcpy(dst + 132, m.chrom_table, 64);
    for (uint32_t i = 0; i < 64; i++) {
        dst[196 + 2 * i] = (uint8_t)m.scale[i];
        dst[197 + 2 * i] = (uint8_t)((uint16_t)m.scale[i] >> 8);
    }
    put32(dst + 324, m.input_count);
    put32(dst + 328, m.output_size);
    // An age is saved instead of the stamp, since the cycle counter may differ at load time. No
    // decode yet is stored as an age of 1000.
    const int64_t age = mdec_color_age_cycles();
    const uint64_t saved_age = age < 0 ? 1000u : (uint64_t)age;
    put32(dst + 332, (uint32_t)saved_age);
    put32(dst + 336, (uint32_t)(saved_age >> 32));
    uint8_t* p = dst + MDEC_SNAPSHOT_FIXED_BYTES;
    for (uint32_t i = 0; i < m.input_count; i++) {
        p[2 * i] = (uint8_t)m.params[i];
        p[2 * i + 1] = (uint8_t)((uint16_t)m.params[i] >> 8);
    }
    p += 2ull * m.input_count;
    if (m.output_size)
        memcpy(p, m.output, m.output_size);
    return (int32_t)total;
}

/* A section is checked in full, and the buffers are grown, before any field
 * changes: a refused section leaves the decoder exactly as it was, and a
 * restored command that still expects parameters always has room for them. */
int32_t mdec_snapshot_read(const uint8_t* src, uint32_t size)
{
    if (!src || size < MDEC_SNAPSHOT_FIXED_BYTES || get32(src) != kSnapshotVersion)
        return 0;
    // All fields are read into a copy, so each refusal below can simply return.
    MdecState n = g_mdec;
    n.command = get32(src + 4);
    n.expected_halfwords = get32(src + 8);
    n.last_status = get32(src + 12);
    n.decode_macroblocks = get32(src + 16);
    n.decode_blocks = get32(src + 20);
    n.decode_stop_reason = get32(src + 24);
    n.decode_input_pos = get32(src + 28);
    n.decode_input_end = get32(src + 32);
    n.dma_in_words = get32(src + 36);
    n.dma_out_words = get32(src + 40);
    n.dma_read_underflows = get32(src + 44);
    n.output_pos = get32(src + 48);
    n.output_bit15 = src[60];
    n.output_signed = src[61];
    n.output_depth = src[62];
    n.current_block = src[63];
    n.busy = src[64];
    n.input_full = src[65];
    n.enable_dma_in = src[66];
    n.enable_dma_out = src[67];
    n.input_count = get32(src + 324);
    n.output_size = get32(src + 328);
    const uint64_t age = (uint64_t)get32(src + 332) | (uint64_t)get32(src + 336) << 32;

    if (n.input_count > kMaxSnapshotParams || n.output_size > kMaxSnapshotOutput ||
        n.output_size < n.output_pos)
        return 0;
    // Cannot wrap, as size was checked against the fixed part above. Extra bytes after the section
    // are accepted.
    if ((uint64_t)size - MDEC_SNAPSHOT_FIXED_BYTES < 2ull * n.input_count + n.output_size)
        return 0;
    if (n.output_depth > 3)
        return 0;
    /* A command still taking parameters must be one that asks for exactly
     * that many, or the parameter store and the command would overrun. */
    if (n.busy && (n.expected_halfwords != command_halfwords(n.command) ||
                   n.input_count > n.expected_halfwords))
        return 0;

    const uint32_t param_need = n.input_count > n.expected_halfwords ? n.input_count
                                                                     : n.expected_halfwords;
    if (!grow_params(param_need) || !grow_output(n.output_size))
        return 0;
    // Growing may have moved the blocks, so the pointers copied into n earlier could be stale and
    // are fetched again.
    n.params = g_mdec.params;
    n.param_capacity = g_mdec.param_capacity;
    n.output = g_mdec.output;
    n.output_capacity = g_mdec.output_capacity;

    memcpy(n.lum_table, src + 68, 64);
    memcpy(n.chrom_table, src + 132, 64);
    for (uint32_t i = 0; i < 64; i++)
        n.scale[i] = (int16_t)(uint16_t)(src[196 + 2 * i] | src[197 + 2 * i] << 8);
    const uint8_t* p = src + MDEC_SNAPSHOT_FIXED_BYTES;
    // From here the live buffers are overwritten, so no check that can refuse may come after this
    // point.
    for (uint32_t i = 0; i < n.input_count; i++)
        n.params[i] = (int16_t)(uint16_t)(p[2 * i] | p[2 * i + 1] << 8);
    p += 2ull * n.input_count;
    if (n.output_size)
        memcpy(n.output, p, n.output_size);

    g_mdec = n;
    mdec_scale_changed();
    // The age is capped at 2^40 cycles, and the stamp becomes 0 when the counter is smaller than
    // the age, so the subtraction cannot wrap into the future.
    const uint64_t back = age < (1ull << 40) ? age : (1ull << 40);
    mdec_last_color_decode_cycle = psx_cycle_count >= back ? psx_cycle_count - back : 0;
    return 1;
}
