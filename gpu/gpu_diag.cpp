/*
 * Records what the GPU is sent and how the game draws, and hands it back to debugging callers.
 * gp0_ring_record feeds a ring that keeps the newest commands, and its readers walk it from
 * ring_oldest_index over ring_held entries. The transfer histories and the shaded-quad capture
 * fill once and then stop, so they hold the first events since a reset. Split-screen detection
 * works in two steps: split_trace_note_draw_area marks screen halves during a frame, and
 * gpu_split_trace_vblank turns the marks into ages at its end. The register values come straight
 * from the shared g_gpu state.
 */
#include "gpu/gpu_diag.h"

#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_server.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws_present.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "machine/pgxp.h"
#include "platform/threads.h"

uint64_t gp0_write_count = 0;
uint32_t gp0_opcode_count[256];
uint64_t gp0_nop_count = 0, gp0_fill_count = 0, gp0_draw_count = 0, gp0_env_count = 0, gp0_copy_count = 0;
uint64_t gp0_undefined_count = 0, gp1_undefined_count = 0;

/* ---- GP0 command ring: ~104 MiB, taken zeroed at the first record ---- */

static Gp0RingEntry* gp0_ring = nullptr;
// Slot the next record goes to. It wraps by masking with GP0_RING_CAPACITY - 1, so the capacity
// must stay a power of two.
static uint32_t gp0_ring_head = 0;
// Commands recorded since the last reset. While it is below the capacity, only slots 0 to
// gp0_ring_seq - 1 hold records.
static uint64_t gp0_ring_seq = 0;
static uint32_t s_ring_last_sp = 0;

// The mask both aligns the address to a word and wraps it into 2 MiB, so no address can read past
// that size. memcpy avoids an aliasing violation on the byte array.
static inline uint32_t ram_word(const uint8_t* ram, uint32_t addr)
{
    uint32_t v;
    std::memcpy(&v, ram + (addr & 0x1FFFFCu), 4);
    return v;
}

// A MIPS call returns to the instruction after its delay slot, so the call itself sits 8 bytes
// before the return address. The word there must be JAL (major opcode 3) or JALR (major opcode 0,
// function 9).
static int is_call_return_site(const uint8_t* ram, uint32_t v)
{
    const uint32_t insn = ram_word(ram, (v - 8u) & 0x1FFFFFu);
    const uint32_t op = insn >> 26;
    return op == 3u || (op == 0u && (insn & 0x3Fu) == 9u);
}

/* Return-address candidates on the guest stack, for tracing who issued a
 * VRAM-to-VRAM copy. */
static void ring_stack_scan(Gp0RingEntry* e)
{
    const uint32_t sp = e->sp;
    const uint8_t* ram = memory_get_ram_ptr();
    // Any of these bits set means the stack pointer is not in the low 8 MiB of a segment, for
    // example in the scratchpad at 0x1F800000. Such a stack cannot be looked up in the RAM array.
    if ((sp & 0x1F800000u) || !ram)
        return;
    // The first pass accepts only values that follow a call instruction. The second drops that
    // test and runs only if the first found nothing, so a weak guess never mixes with confirmed
    // return addresses. Each pass covers 256 words (1 KiB) and stops at 6 hits.
    for (int pass = 0; pass < 2; pass++) {
        int found = 0;
        for (uint32_t i = 0; i < 256u && found < 6; i++) {
            const uint32_t v = ram_word(ram, ((sp & 0x1FFFFCu) + 4u * i) & 0x1FFFFFu);
            // A candidate must be word-aligned and lie in 0x80010000 to 0x8011FFFF; other stack
            // words are taken as data.
            if ((v & 3u) || v < 0x80010000u || v > 0x8011FFFFu)
                continue;
            if (pass == 0 && !is_call_return_site(ram, v))
                continue;
            e->stack_ras[found++] = v;
        }
        if (found)
            return;
    }
}

/* Reading the guest stack is for the debug server's dump of copies; it runs
 * only while that reader is armed. */
static int32_t s_ring_stack_scan = 0;

void gpu_gp0_ring_set_stack_scan(int32_t on) { s_ring_stack_scan = on != 0; }
int32_t gpu_gp0_ring_stack_scan(void) { return s_ring_stack_scan; }

/* The ring's pages are made resident by a helper thread some 16 MiB ahead
 * of the head during its first pass, rather than faulted in one by one by
 * the writes mid-frame; memory not yet reached stays untouched. */
static size_t s_ring_requested = 0;
#define GP0_RING_BYTES ((size_t)GP0_RING_CAPACITY * sizeof(Gp0RingEntry))
#define GP0_RING_AHEAD ((size_t)16 << 20)

static Gp0RingEntry* ring_allocate(void)
{
    gp0_ring = (Gp0RingEntry*)std::calloc(GP0_RING_CAPACITY, sizeof(Gp0RingEntry));
    s_ring_requested = 0;
    return gp0_ring;
}

/* Only the words a command has are written: an entry is read back through
 * ring_copy_out, which clears the rest, so no record clears a whole entry. */
void gp0_ring_record(const uint32_t* words, int32_t n)
{
    // A failed allocation drops this command, and the next record tries again.
    if (PSX_UNLIKELY(!gp0_ring) && !ring_allocate())
        return;
    // Once the sequence reaches the capacity every slot has been written, so there are no
    // untouched pages left to prepare.
    if (gp0_ring_seq < GP0_RING_CAPACITY)
        platform_prefault_ahead(gp0_ring, GP0_RING_BYTES, (size_t)gp0_ring_head * sizeof(Gp0RingEntry),
                                GP0_RING_AHEAD, &s_ring_requested);
    Gp0RingEntry* e = &gp0_ring[gp0_ring_head];
    /* The ring is far larger than the caches: ask for the lines of a later
     * entry now so its stores do not wait on memory then. */
    const char* ahead = (const char*)&gp0_ring[(gp0_ring_head + 16u) & (GP0_RING_CAPACITY - 1u)];
    __builtin_prefetch(ahead, 1);
    __builtin_prefetch(ahead + 64, 1);
    e->frame = (uint32_t)s_frame_count;
    e->seq = (uint32_t)gp0_ring_seq;
    e->source_addr = g_gpu.gp0_cmd_source_addr;
    e->store_pc = g_debug_last_store_pc;
    e->func = g_debug_current_func_addr;
    e->ra = debug_guest_ra();
    const uint32_t opcode = words[0] >> 24;
    e->opcode = (uint8_t)opcode;
    // A negative count marks a polyline, whose length is not known from its opcode, so one word is
    // noted. Large counts saturate: n = 300 is stored as 255, while only the first 12 words are
    // kept below.
    e->word_count = n < 0 ? 1 : (n > 255 ? 255 : (uint8_t)n);
    e->ot_rank = gp0_ot_rank;
    const int32_t keep = n < 0 ? 1 : (n > GP0_RING_MAX_WORDS ? GP0_RING_MAX_WORDS : n);
    std::memcpy(e->words, words, (size_t)keep * 4u);
    // Only opcode 0x80 writes the stack fields. For other opcodes the slot may still hold those of
    // an older entry, which is why ring_copy_out clears them on the way out.
    if (PSX_UNLIKELY(opcode == 0x80u)) {
        std::memset(e->stack_ras, 0, sizeof(e->stack_ras));
        // Without a CPU pointer the last known stack pointer is used again.
        if (debug_cpu_ptr)
            s_ring_last_sp = debug_cpu_ptr->gpr[29];
        e->sp = s_ring_last_sp;
        if (s_ring_stack_scan)
            ring_stack_scan(e);
    }
    gp0_ring_head = (gp0_ring_head + 1u) & (GP0_RING_CAPACITY - 1u);
    gp0_ring_seq++;
}

/* An entry as recorded: words past the command's count, and the stack
 * fields of anything but a copy, read as 0. */
static void ring_copy_out(const Gp0RingEntry* e, Gp0RingEntry* out)
{
    *out = *e;
    // word_count can exceed the stored words, so it is capped before it serves as the start of the
    // clearing loop. A 3-word command gets words 3 to 11 cleared; one of 12 or more gets none.
    const int32_t keep = e->word_count > GP0_RING_MAX_WORDS ? GP0_RING_MAX_WORDS : e->word_count;
    for (int32_t i = keep; i < GP0_RING_MAX_WORDS; i++)
        out->words[i] = 0;
    if (e->opcode != 0x80u) {
        std::memset(out->stack_ras, 0, sizeof(out->stack_ras));
        out->sp = 0;
    }
}

uint64_t gpu_gp0_ring_total(void) { return gp0_ring_seq; }
uint32_t gpu_gp0_ring_capacity(void) { return GP0_RING_CAPACITY; }
int32_t gpu_gp0_ring_max_words(void) { return GP0_RING_MAX_WORDS; }
int32_t gpu_gp0_ring_allocated(void) { return gp0_ring != nullptr; }

// In a full ring the head points at the entry about to be overwritten, which is the oldest one.
// Before that the oldest is slot 0.
static uint32_t ring_oldest_index(void) { return gp0_ring_seq < GP0_RING_CAPACITY ? 0u : gp0_ring_head; }
static uint32_t ring_held(void)
{
    return gp0_ring_seq < GP0_RING_CAPACITY ? (uint32_t)gp0_ring_seq : GP0_RING_CAPACITY;
}

// Frame numbers of the oldest and newest entries held. Both read as 0 when nothing is recorded,
// which looks the same as a span of frame 0 alone.
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last)
{
    if (first)
        *first = 0;
    if (last)
        *last = 0;
    if (!gp0_ring || gp0_ring_seq == 0)
        return;
    if (first)
        *first = gp0_ring[ring_oldest_index()].frame;
    // The newest entry is just behind the head. With the head at 0 after a wrap, the unsigned
    // subtraction and the mask give slot 0xFFFFF.
    if (last)
        *last = gp0_ring[(gp0_ring_head - 1u) & (GP0_RING_CAPACITY - 1u)].frame;
}

// Copies the entries of one frame in the order they were recorded and returns how many. It scans
// every held entry, up to about a million, so it is costly to call often. When max is reached the
// frame's later commands are left out.
int32_t gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingEntry* out, int32_t max)
{
    if (max <= 0 || !gp0_ring || !out)
        return 0;
    int32_t n = 0;
    const uint32_t oldest = ring_oldest_index(), held = ring_held();
    for (uint32_t i = 0; i < held && n < max; i++) {
        const Gp0RingEntry* e = &gp0_ring[(oldest + i) & (GP0_RING_CAPACITY - 1u)];
        if (e->frame == frame)
            ring_copy_out(e, &out[n++]);
    }
    return n;
}

uint32_t gpu_get_opcode_count(uint32_t op) { return gp0_opcode_count[op & 0xFFu]; }
uint64_t gpu_get_gp0_count(void) { return gp0_write_count; }

void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy)
{
    *nop = gp0_nop_count;
    *fill = gp0_fill_count;
    *draw = gp0_draw_count;
    *env = gp0_env_count;
    *copy = gp0_copy_count;
}

uint64_t gpu_get_undefined_gp0_count(void) { return gp0_undefined_count; }
uint64_t gpu_get_undefined_gp1_count(void) { return gp1_undefined_count; }

/* ---- transfer histories ---- */

struct A0History {
    uint16_t x, y, w, h;
    uint32_t data[4];
    uint32_t words;
    uint32_t func, sp, ra, s1, s2, a0, a1, frame;
    uint32_t stack[10];
};

struct C0History {
    uint16_t x, y, w, h;
    uint32_t func, sp, s1;
    uint32_t data[4];
    uint32_t words;
};

static A0History a0_history[128];
static int32_t a0_history_count = 0;
// Entry that gpu_diag_a0_word appends to, or -1 when no upload is being captured.
int32_t a0_capture_slot = -1;
static C0History c0_history_fwd[32];
static int32_t c0_history_count_fwd = 0;
int32_t c0_capture_slot_fwd = -1;

// Register numbers follow the MIPS convention: 4 and 5 are a0 and a1, 17 and 18 are s1 and s2, 29
// is sp and 31 is ra. Without a CPU pointer they read as 0.
static inline uint32_t guest_reg(int r) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[r] : 0u; }

void gpu_diag_a0_begin(void)
{
    // The history is not a ring: after 128 uploads later ones are not recorded until
    // gpu_diag_reset_records.
    if (a0_history_count >= 128)
        return;
    A0History* e = &a0_history[a0_history_count];
    std::memset(e, 0, sizeof(*e));
    e->x = g_gpu.vram_write_x;
    e->y = g_gpu.vram_write_y;
    e->w = g_gpu.vram_write_w;
    e->h = g_gpu.vram_write_h;
    e->func = g_debug_current_func_addr;
    e->sp = guest_reg(29);
    e->ra = guest_reg(31);
    e->s1 = guest_reg(17);
    e->s2 = guest_reg(18);
    e->a0 = guest_reg(4);
    e->a1 = guest_reg(5);
    e->frame = (uint32_t)s_frame_count;
    for (uint32_t k = 0; k < 10; k++) {
        // Dropping the top three bits removes the MIPS segment, so 0x801FFFF8 becomes 0x1FFFF8.
        // The loop ends at the first word that would pass the end of RAM, and the remaining stack
        // words stay 0 from the memset.
        const uint32_t phys = (e->sp + 4u * k) & 0x1FFFFFFFu;
        if (phys + 4u > PSX_RAM_SIZE)
            break;
        e->stack[k] = psx_guest_read_word(e->sp + 4u * k);
    }
    a0_capture_slot = a0_history_count++;
}

// Indexes the history without a check, so it may be called only while a0_capture_slot is not
// negative.
void gpu_diag_a0_word(uint32_t word)
{
    A0History* e = &a0_history[a0_capture_slot];
    if (e->words < 4)
        e->data[e->words] = word;
    e->words++;
}

void gpu_diag_c0_begin(void)
{
    // With 32 readbacks stored the slot becomes -1, which keeps words of further ones out of the
    // last entry.
    if (c0_history_count_fwd >= 32) {
        c0_capture_slot_fwd = -1;
        return;
    }
    C0History* e = &c0_history_fwd[c0_history_count_fwd];
    std::memset(e, 0, sizeof(*e));
    e->x = g_gpu.vram_read_x;
    e->y = g_gpu.vram_read_y;
    e->w = g_gpu.vram_read_w;
    e->h = g_gpu.vram_read_h;
    e->func = g_debug_current_func_addr;
    e->sp = guest_reg(29);
    e->s1 = guest_reg(17);
    c0_capture_slot_fwd = c0_history_count_fwd++;
}

// Needs an open slot, like gpu_diag_a0_word. The word that finishes the transfer is still stored
// before the slot is closed.
void gpu_diag_c0_word(uint32_t word, int32_t finished)
{
    C0History* e = &c0_history_fwd[c0_capture_slot_fwd];
    if (e->words < 4)
        e->data[e->words] = word;
    e->words++;
    if (finished)
        c0_capture_slot_fwd = -1;
}

int32_t gpu_get_a0_count(void) { return a0_history_count; }
int32_t gpu_get_c0_count(void) { return c0_history_count_fwd; }

// Lets callers pass null for values they do not want.
template <class T> static inline void put(T* p, uint32_t v)
{
    if (p)
        *p = (T)v;
}

// The history getters return 0 for an index outside the recorded range and leave the outputs
// untouched, so a caller must test the result before using them.
int32_t gpu_get_a0_history(int32_t i, int32_t* x, int32_t* y, int32_t* w, int32_t* h, int32_t* data0, int32_t* data1,
                           int32_t* words)
{
    if (i < 0 || i >= a0_history_count)
        return 0;
    const A0History& e = a0_history[i];
    put(x, e.x);
    put(y, e.y);
    put(w, e.w);
    put(h, e.h);
    put(data0, e.data[0]);
    put(data1, e.data[1]);
    put(words, e.words);
    return 1;
}

int32_t gpu_get_a0_extra(int32_t i, int32_t* func, int32_t* sp, int32_t* ra, int32_t* s1, uint32_t stack[10])
{
    if (i < 0 || i >= a0_history_count)
        return 0;
    const A0History& e = a0_history[i];
    put(func, e.func);
    put(sp, e.sp);
    put(ra, e.ra);
    put(s1, e.s1);
    if (stack)
        std::memcpy(stack, e.stack, sizeof(e.stack));
    return 1;
}

int32_t gpu_get_a0_src(int32_t i, int32_t* s2, int32_t* a0, int32_t* a1, int32_t* frame)
{
    if (i < 0 || i >= a0_history_count)
        return 0;
    const A0History& e = a0_history[i];
    put(s2, e.s2);
    put(a0, e.a0);
    put(a1, e.a1);
    put(frame, e.frame);
    return 1;
}

int32_t gpu_get_c0_history(int32_t i, int32_t* x, int32_t* y, int32_t* w, int32_t* h, int32_t* func, int32_t* sp,
                           int32_t* s1, int32_t* data0, int32_t* data1, int32_t* words)
{
    if (i < 0 || i >= c0_history_count_fwd)
        return 0;
    const C0History& e = c0_history_fwd[i];
    put(x, e.x);
    put(y, e.y);
    put(w, e.w);
    put(h, e.h);
    put(func, e.func);
    put(sp, e.sp);
    put(s1, e.s1);
    put(data0, e.data[0]);
    put(data1, e.data[1]);
    put(words, e.words);
    return 1;
}

/* ---- shaded-quad capture ---- */

int32_t sq_cap_armed = 0;
static uint32_t sq_cap_count = 0;
static GpuShadedQuadCapture sq_cap_buf[32];

// Arming restarts the count, so quads of an earlier capture are overwritten from slot 0.
void gpu_arm_shaded_quad_capture(void)
{
    sq_cap_armed = 1;
    sq_cap_count = 0;
}

// Keeps the first 32 quads and drops the rest. It does not look at sq_cap_armed itself; that test
// belongs to the caller.
void gpu_diag_shaded_quad(const int32_t xs[4], const int32_t ys[4], const uint32_t cs[4])
{
    if (sq_cap_count >= 32)
        return;
    GpuShadedQuadCapture* e = &sq_cap_buf[sq_cap_count++];
    std::memcpy(e->x, xs, sizeof(e->x));
    std::memcpy(e->y, ys, sizeof(e->y));
    std::memcpy(e->color, cs, sizeof(e->color));
}

// Reading ends the capture. The pointer leads to the static buffer, not to a copy, so its contents
// change once a new capture is armed and filled.
int32_t gpu_get_shaded_quad_capture(GpuShadedQuadCapture** out)
{
    sq_cap_armed = 0;
    if (out)
        *out = sq_cap_buf;
    return (int32_t)sq_cap_count;
}

/* ---- vertical split-screen detection ---- */

struct SplitTrace {
    uint8_t left_seen;
    uint8_t right_seen;
    uint16_t w;
    uint16_t h;
};

static SplitTrace split_trace_this, split_trace_last;
static uint16_t split_recent_display_w = 0, split_recent_display_h = 0;
uint8_t split_recent_left_age = 0xFF;
uint8_t split_recent_right_age = 0xFF;

void gpu_diag_reset_split_trace(void)
{
    split_trace_this = SplitTrace{};
    split_trace_last = SplitTrace{};
    split_recent_display_w = 0;
    split_recent_display_h = 0;
    split_recent_left_age = 0xFF;
    split_recent_right_age = 0xFF;
}

static int32_t split_display_height(void)
{
    const int pal = (g_gpu.video_mode & 1u) != 0;
    const int32_t lo = pal ? 20 : 16, hi = pal ? 308 : 256;
    const int32_t y1 = (int32_t)g_gpu.v_display_y1, y2 = (int32_t)g_gpu.v_display_y2;
    const int32_t c1 = y1 < lo ? lo : (y1 > hi ? hi : y1), c2 = y2 < lo ? lo : (y2 > hi ? hi : y2);
    int32_t h = c2 - c1;
    if (h <= 0 || y2 < lo)
        h = 240;
    return g_gpu.vres ? h * 2 : h;
}

void split_trace_note_draw_area(void)
{
    int32_t narrow = 0;
    const int32_t width = gpu_display_width(&narrow);
    const int32_t height = split_display_height();
    const int32_t dx = (int32_t)g_gpu.display_area_x, dy = (int32_t)g_gpu.display_area_y;
    const int32_t left = (int32_t)g_gpu.draw_area_left, right = (int32_t)g_gpu.draw_area_right;
    const int32_t clipped_h = height < 512 ? height : 512;
    // Only an ordinary picture is judged: more than 127 lines, not narrow, 15-bit, enabled, of
    // even width and wholly inside VRAM. An empty draw area is ignored too. Returning here leaves
    // the marks already made this frame.
    if (height <= 127 || narrow || g_gpu.display_depth || g_gpu.display_disabled || (width & 1) ||
        dx + width > 1024 || dy + clipped_h > 512 || left >= right || g_gpu.draw_area_top >= g_gpu.draw_area_bottom)
        return;
    const int32_t mid = dx + width / 2;
    int32_t measured = width;
    if (g_gpu.h_display_x1 < g_gpu.h_display_x2) {
        static const uint32_t k_div[4] = {10u, 8u, 5u, 4u};
        const uint32_t div = g_gpu.hres2 ? 7u : k_div[g_gpu.hres1 & 3u];
        measured = (int32_t)(((g_gpu.h_display_x2 - g_gpu.h_display_x1) / div + 2u) & ~3u);
    }
    // Tolerance in pixels around the screen edges and the middle: 1/32 of the width on normal
    // screens, 8 on those measuring 287 or less. A 320-pixel screen gets 10.
    const int32_t slack = measured > 287 ? width >> 5 : 8;
    // Marks made for another display size say nothing about this one, so a size change within the
    // frame starts them afresh.
    if (split_trace_this.w && (split_trace_this.w != width || split_trace_this.h != clipped_h)) {
        split_trace_this.left_seen = 0;
        split_trace_this.right_seen = 0;
    }
    split_trace_this.w = (uint16_t)width;
    split_trace_this.h = (uint16_t)clipped_h;
    // For a 320-pixel screen at x 0 the middle is 160, so the left half needs left <= 10 and right
    // from 149 to 169. The right half needs left from 150 to 170 and right >= 309. A full-width
    // area of 0 to 319 meets neither test.
    if (left <= dx + slack && mid - 1 - slack <= right && right <= mid + slack - 1)
        split_trace_this.left_seen = 1;
    if (mid - slack <= left && left <= mid + slack && dx + width - 1 - slack <= right)
        split_trace_this.right_seen = 1;
}

// Stops at 0xFF instead of wrapping to 0, since a wrapped age would look like a half seen just
// now.
static inline uint8_t age_step(uint8_t age, uint8_t seen)
{
    if (seen)
        return 0;
    return age == 0xFF ? age : (uint8_t)(age + 1);
}

void gpu_split_trace_vblank(void)
{
    split_trace_last = split_trace_this;
    // A new display size makes both ages unknown before this frame's marks are applied. A frame
    // without a usable draw area has w = 0, keeps the known size and only grows older.
    if (split_trace_this.w &&
        (split_trace_this.w != split_recent_display_w || split_trace_this.h != split_recent_display_h)) {
        split_recent_left_age = 0xFF;
        split_recent_right_age = 0xFF;
        split_recent_display_w = split_trace_this.w;
        split_recent_display_h = split_trace_this.h;
    }
    split_recent_left_age = age_step(split_recent_left_age, split_trace_this.left_seen);
    split_recent_right_age = age_step(split_recent_right_age, split_trace_this.right_seen);
    split_trace_this = SplitTrace{};
}

// Both halves must have been seen within the last 8 vblanks. The margin keeps the answer steady
// for games that do not set up both areas in every vblank.
int32_t gpu_last_frame_vertical_split_screen(void)
{
    return split_recent_left_age <= 8 && split_recent_right_age <= 8;
}

void gpu_vertical_split_debug(int32_t* split, int32_t* left_age, int32_t* right_age)
{
    put(split, (uint32_t)gpu_last_frame_vertical_split_screen());
    put(left_age, split_recent_left_age);
    put(right_age, split_recent_right_age);
}

/* The records of a new machine: nothing counted, recorded or captured. The
 * GP0 ring keeps its memory; entries before the sequence are not read. */
void gpu_diag_reset_records(void)
{
    gp0_write_count = 0;
    std::memset(gp0_opcode_count, 0, sizeof gp0_opcode_count);
    gp0_nop_count = gp0_fill_count = gp0_draw_count = gp0_env_count = gp0_copy_count = 0;
    gp0_undefined_count = gp1_undefined_count = 0;
    // Head and sequence must go back together: below the capacity, ring_oldest_index assumes that
    // records start at slot 0.
    gp0_ring_head = 0;
    gp0_ring_seq = 0;
    s_ring_last_sp = 0;
    a0_history_count = 0;
    a0_capture_slot = -1;
    c0_history_count_fwd = 0;
    c0_capture_slot_fwd = -1;
    sq_cap_armed = 0;
    sq_cap_count = 0;
    std::memset(s_texcorr, 0, sizeof s_texcorr);
}

/* ---- texture correction ---- */

void gpu_texture_correction_set(int32_t on)
{
    // Switching on enables PGXP directly. Switching off does not disable it here but leaves that
    // decision to gpu_pgxp_rederive_enable.
    s_texture_correction_enabled = on != 0;
    if (s_texture_correction_enabled)
        pgxp_set_enabled(1);
    else
        gpu_pgxp_rederive_enable();
}

int32_t gpu_texture_correction_enabled(void) { return s_texture_correction_enabled; }
uint32_t gpu_texture_correction_hits(void) { return (uint32_t)sw_perspective_triangle_count(); }

void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction, uint64_t* no_source,
                                  uint64_t* no_depth)
{
    // The order must match the indices of s_texcorr, from attempts at 0 to no_depth at 4. Null
    // outputs are skipped.
    uint64_t* outs[5] = {attempts, armed, no_correction, no_source, no_depth};
    for (int i = 0; i < 5; i++)
        if (outs[i])
            *outs[i] = s_texcorr[i];
}

/* ---- register views ---- */

void gpu_get_crtc_debug(int32_t* h_display_x1, int32_t* h_display_x2, int32_t* v_display_y1, int32_t* v_display_y2,
                        int32_t* hres1, int32_t* hres2)
{
    put(h_display_x1, g_gpu.h_display_x1);
    put(h_display_x2, g_gpu.h_display_x2);
    put(v_display_y1, g_gpu.v_display_y1);
    put(v_display_y2, g_gpu.v_display_y2);
    put(hres1, g_gpu.hres1);
    put(hres2, g_gpu.hres2);
}

// Fills all six elements: left, top, right, bottom, then the x and y drawing offset.
void gpu_get_draw_area(int32_t out[6])
{
    out[0] = (int32_t)g_gpu.draw_area_left;
    out[1] = (int32_t)g_gpu.draw_area_top;
    out[2] = (int32_t)g_gpu.draw_area_right;
    out[3] = (int32_t)g_gpu.draw_area_bottom;
    out[4] = g_gpu.draw_offset_x;
    out[5] = g_gpu.draw_offset_y;
}

// Coordinates outside the 1024 by 512 VRAM give 0 instead of wrapping, which cannot be told from a
// pixel whose value is 0.
uint16_t gpu_vram_peek(uint32_t x, uint32_t y)
{
    if (x >= 1024u || y >= 512u)
        return 0;
    return gr_vram_read((int32_t)x, (int32_t)y);
}
