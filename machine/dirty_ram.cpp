/* Code-change tracking. Native code describes only what the code generator
 * saw; these bitmaps, the reference copy of the game's text and the kernel
 * body verification answer whether it still describes RAM. The common
 * case is a few bit tests; bytes are compared only for pages with evidence
 * of change. */
#include "machine/dirty_ram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_frame.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"

// One bit per 4 KiB page, 16 * 32 = 512 pages for 2 MB. Address 0x12345 is page 18, bit 18 of word
// 0.
uint32_t dirty_ram_bitmap[16];
// Raised when pages are marked, when the bitmap is loaded and at a boot reset.
int32_t g_dirty_ram_code_gen = 1;
// Points at the caller's buffer without copying it, so the buffer must outlive its use here;
// dirty_ram_text_bless also writes through it.
const uint8_t* text_ref_image = nullptr;
uint32_t text_ref_lo = 0;
uint32_t text_ref_hi = 0;
uint32_t text_modified_bitmap[16];
// Set after a failed comparison and kept, so the page is refused without comparing again until a
// bless or a reset clears the bit.
uint32_t text_diverged_bitmap[16];
uint32_t overlay_watch_bitmap[16];
uint32_t overlay_page_gen[PSX_RAM_PAGES];

uint64_t g_text_native_blocked = 0;
uint32_t g_text_diverged_pages = 0;
uint64_t g_text_exact_mismatches = 0;
uint32_t g_text_exact_last_range_lo = 0;
uint32_t g_text_exact_last_range_len = 0;
uint32_t g_text_exact_last_mismatch = 0;
uint32_t g_text_exact_last_live = 0;
uint32_t g_text_exact_last_ref = 0;

// -1 is undecided, 0 off and 1 on; kbless_decide settles it at the first dispatch query.
int32_t kbless_enabled = -1;
// 0 is unverified, 1 matches the ROM and 2 differs from it. Both verdicts hold until a write or a
// reset returns the slot to 0.
uint8_t kbless_state[KBLESS_MAX_BODIES];
uint64_t kbless_verifies = 0;
uint64_t kbless_mismatches = 0;
uint64_t kbless_native_hits = 0;
uint64_t kbless_invalidations = 0;
static uint32_t s_kb_lo = 0, s_kb_span = 0, s_kb_rom_off = 0;
/* How far a body reaches before and after its entry: a store at a can only
 * lie in bodies whose entry is in (a - after, a + before]. */
static uint32_t s_kb_reach_before = 0, s_kb_reach_after = 0;

#define AOT_BLOCK_MAX 64
// Pairs of first and last address, both inclusive, with the segment bits removed.
static uint32_t s_aot_block[AOT_BLOCK_MAX][2];
static int32_t s_aot_block_n = -1;

static int32_t s_force_interp = -1;
static int32_t s_shellwin_interp = -1;

#define RAM_END 0x200000u
#define KERNEL_AREA_END 0x10000u
#define SHELLWIN_LO 0x30000u
#define SHELLWIN_HI 0x5AFFFu

static inline bool bit_get(const uint32_t* map, uint32_t page) { return (map[page >> 5] >> (page & 31u)) & 1u; }
static inline void bit_set(uint32_t* map, uint32_t page) { map[page >> 5] |= 1u << (page & 31u); }
static inline void bit_clear(uint32_t* map, uint32_t page) { map[page >> 5] &= ~(1u << (page & 31u)); }

static inline bool force_interp(void) { return platform_env_cached(&s_force_interp, "PSX_FORCE_INTERP", platform_env_flag); }

static inline bool shellwin_interp(void)
{
    return platform_env_cached(&s_shellwin_interp, "PSX_SHELLWIN_INTERP", platform_env_flag);
}

/* Last page of [addr, addr + len), clipped to the end of RAM. */
static inline uint32_t last_page(uint32_t addr, uint32_t len)
{
    // A range that wraps or passes the end of RAM is cut to page 511, as 0x1FFF00 with length
    // 0x200 is. A length of 0 would underflow here, so callers turn it away first.
    uint32_t end = addr + len - 1u;
    if (end < addr || end >= RAM_END)
        return PSX_RAM_PAGES - 1u;
    return end >> 12;
}

static void text_guard_clear(void)
{
    // Only the evidence goes; the registered reference image stays.
    std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
    std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
    g_text_diverged_pages = 0;
}

/* ---------------------------------------------------------------------- */
/* Dirty rule and the text guard                                           */

static int32_t dirty_rule(uint32_t a)
{
    // Expects an address without segment bits. What lies past RAM, the BIOS ROM for one, is not
    // dirty.
    if (a >= RAM_END)
        return 0;
    if (a >= KERNEL_AREA_END && force_interp())
        return 1;
    if (a >= SHELLWIN_LO && a <= SHELLWIN_HI && shellwin_interp())
        return 1;
    // From the overlay floor up, and between the kernel area and the start of the game's text, RAM
    // counts as dirty whatever the bitmap says.
    if (a >= g_overlay_region_floor)
        return 1;
    if (a >= KERNEL_AREA_END && a < g_text_image_lo)
        return 1;
    return bit_get(dirty_ram_bitmap, a >> 12);
}

/* Guest addresses of any segment and RAM offsets both name RAM here. */
int32_t dirty_ram_is_dirty(uint32_t addr) { return dirty_rule(addr & 0x1FFFFFFFu); }

uint32_t dirty_ram_text_native_ok(uint32_t addr)
{
    const uint32_t a = addr & 0x1FFFFFFFu;
    if (text_ref_image != nullptr && a >= text_ref_lo && a < text_ref_hi) {
        const uint32_t page = a >> 12;
        // One mismatch condemns the whole page, which saves comparing at every later entry.
        if (bit_get(text_diverged_bitmap, page)) {
            g_text_native_blocked++;
            return 0;
        }
        // The common case: no evidence of change, so no byte is compared.
        if (!bit_get(text_modified_bitmap, page) && !dirty_rule(a))
            return 1;
        // Compares at most 256 bytes from the entry, fewer near the end of the text: 0x40 bytes
        // before the end only those 64 are checked.
        uint32_t n = text_ref_hi - a;
        if (n > 256)
            n = 256;
        // A match leaves the modified bit set, so the next query on this page compares again.
        if (std::memcmp(memory_get_ram_ptr() + a, text_ref_image + (a - text_ref_lo), n) == 0)
            return 1;
        bit_set(text_diverged_bitmap, page);
        g_text_diverged_pages++;
        g_text_native_blocked++;
        return 0;
    }
    // Outside the reference text there is nothing to compare with, so the dirty rule alone
    // decides, and addresses past RAM pass.
    if (a >= RAM_END)
        return 1;
    return dirty_rule(a) ? 0 : 1;
}

static uint32_t parse_number(const char* s, const char* end, bool* ok)
{
    char buf[32];
    size_t n = (size_t)(end - s);
    // The token is copied to get a terminator for strtoul; one of 32 or more characters is
    // refused.
    if (n == 0 || n >= sizeof buf) {
        *ok = false;
        return 0;
    }
    std::memcpy(buf, s, n);
    buf[n] = '\0';
    char* stop = nullptr;
    // Base 0 takes 0x as hexadecimal, a leading 0 as octal and anything else as decimal.
    unsigned long v = std::strtoul(buf, &stop, 0);
    *ok = stop != buf && *stop == '\0';
    return (uint32_t)v;
}

static void aot_block_parse(void)
{
    // Set before the variable is read, so an absent list counts as parsed and is not looked up at
    // every check.
    s_aot_block_n = 0;
    const char* v = platform_env_get("PSX_AOT_BLOCK");
    if (v == nullptr)
        return;
    const char* p = v;
    while (*p && s_aot_block_n < AOT_BLOCK_MAX) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        if (!*p)
            break;
        const char* tok = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',')
            ++p;
        const char* dash = nullptr;
        // Starts after the first character, so a leading minus sign is not taken for the range
        // separator.
        for (const char* q = tok + 1; q < p; ++q)
            if (*q == '-') {
                dash = q;
                break;
            }
        bool ok1 = false, ok2 = true;
        uint32_t lo, hi;
        // "0x80010000-0x80010FFF,0x80020000" gives 0x10000 to 0x10FFF and the single address
        // 0x20000.
        if (dash) {
            lo = parse_number(tok, dash, &ok1);
            hi = parse_number(dash + 1, p, &ok2);
        } else {
            lo = hi = parse_number(tok, p, &ok1);
        }
        // A malformed token is dropped alone; p already stands past it, so the loop moves on to
        // the rest.
        if (!ok1 || !ok2)
            continue;
        lo &= 0x1FFFFFFFu;
        hi &= 0x1FFFFFFFu;
        // Tested after masking, so both ends are compared as physical addresses.
        if (hi < lo)
            continue;
        s_aot_block[s_aot_block_n][0] = lo;
        s_aot_block[s_aot_block_n][1] = hi;
        s_aot_block_n++;
    }
    if (s_aot_block_n > 0)
        std::fprintf(stderr, "kestrovan: PSX_AOT_BLOCK armed with %d range%s\n", s_aot_block_n,
                     s_aot_block_n == 1 ? "" : "s");
}

static bool aot_blocked(uint32_t entry)
{
    if (s_aot_block_n < 0)
        aot_block_parse();
    for (int32_t i = 0; i < s_aot_block_n; ++i)
        if (entry >= s_aot_block[i][0] && entry <= s_aot_block[i][1])
            return true;
    return false;
}

static bool page_needs_verify(uint32_t page)
{
    // Applies the conditions of dirty_rule to the first address of a page and adds the modified
    // bit.
    const uint32_t start = page << 12;
    return bit_get(text_modified_bitmap, page) || (force_interp() && start >= KERNEL_AREA_END) ||
           (shellwin_interp() && start >= SHELLWIN_LO && start <= SHELLWIN_HI) || start >= g_overlay_region_floor ||
           (start >= KERNEL_AREA_END && start < g_text_image_lo) || bit_get(dirty_ram_bitmap, page);
}

/* Whole-range comparison with the reference; records the first mismatch. */
static bool range_matches(uint32_t a, uint32_t len)
{
    const uint8_t* live = memory_get_ram_ptr() + a;
    const uint8_t* ref = text_ref_image + (a - text_ref_lo);
    if (std::memcmp(live, ref, len) == 0)
        return true;
    uint32_t i = 0;
    // Needs no bound, since memcmp has just shown a difference within len.
    while (live[i] == ref[i])
        ++i;
    g_text_exact_mismatches++;
    // Keeps details of the latest mismatch only; the counter above covers them all.
    g_text_exact_last_range_lo = a;
    g_text_exact_last_range_len = len;
    g_text_exact_last_mismatch = a + i;
    g_text_exact_last_live = live[i];
    g_text_exact_last_ref = ref[i];
    return false;
}

static bool range_ok(uint32_t a, uint32_t len)
{
    // The length is compared with the room left rather than added to a, so a huge value cannot
    // wrap past the check.
    if (len == 0 || a < text_ref_lo || a >= text_ref_hi || len > text_ref_hi - a)
        return false;
    const uint32_t last = (a + len - 1u) >> 12;
    // One suspect page is enough to compare the whole range. A range at 0x10FF0 of length 0x20
    // reaches pages 0x10 and 0x11, and evidence on either triggers it.
    for (uint32_t page = a >> 12; page <= last; ++page)
        if (page_needs_verify(page))
            return range_matches(a, len);
    return true;
}

uint32_t dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count, uint32_t entry)
{
    // Without a reference nothing can be vouched for, so the answer is no, and it does not count
    // as blocked.
    if (text_ref_image == nullptr || ranges == nullptr || count == 0)
        return 0;
    // An entry of 0 stands for the start of the first range.
    const uint32_t e = (entry != 0 ? entry : ranges[0]) & 0x1FFFFFFFu;
    bool ok = !aot_blocked(e);
    for (uint32_t i = 0; ok && i < count; ++i)
        ok = range_ok(ranges[2 * i] & 0x1FFFFFFFu, ranges[2 * i + 1]);
    // Unlike dirty_ram_text_native_ok, a failure here does not mark the page diverged, so bytes
    // that are put back pass at the next query.
    if (!ok) {
        g_text_native_blocked++;
        return 0;
    }
    return 1;
}

uint32_t dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count)
{
    return dirty_ram_text_native_ok_ranges_from(ranges, count, 0);
}

/* ---------------------------------------------------------------------- */
/* Kernel bless                                                            */

static void kbless_decide(void)
{
    // Each body needs a slot in kbless_state, so a table larger than that array turns the feature
    // off.
    int32_t on = platform_env_default_on("PSX_KERNEL_BLESS") && psx_bios_kernel_body_count <= KBLESS_MAX_BODIES;
    s_kb_lo = psx_bios_image.kbless_ram_lo;
    s_kb_span = psx_bios_image.kbless_ram_hi > psx_bios_image.kbless_ram_lo
                    ? psx_bios_image.kbless_ram_hi - psx_bios_image.kbless_ram_lo
                    : 0;
    s_kb_rom_off = psx_bios_image.kbless_rom_off;
    if (s_kb_span == 0)
        on = 0;
    // body_matches_rom reads the ROM at this offset without a further check, so a window past its
    // end must stop the program here.
    if (on && (uint64_t)s_kb_rom_off + s_kb_span > PSX_BIOS_SIZE) {
        std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                     s_kb_rom_off, s_kb_span, PSX_BIOS_SIZE);
        std::fflush(stderr);
        std::exit(1);
    }
    s_kb_reach_before = s_kb_reach_after = 0;
    for (uint32_t i = 0; on && i < psx_bios_kernel_body_count; ++i) {
        // Takes the largest reach over all bodies. One from 0x500 to 0x580 with its entry at 0x510
        // reaches 0x10 before and 0x70 after.
        const PsxKernelBody& k = psx_bios_kernel_bodies[i];
        if (k.entry > k.lo && k.entry - k.lo > s_kb_reach_before)
            s_kb_reach_before = k.entry - k.lo;
        if (k.hi > k.entry && k.hi - k.entry > s_kb_reach_after)
            s_kb_reach_after = k.hi - k.entry;
    }
    kbless_enabled = on;
}

static bool in_window(uint32_t a) { return a >= s_kb_lo && a - s_kb_lo < s_kb_span; }

static int32_t body_index(uint32_t entry)
{
    const PsxKernelBody* b = psx_bios_kernel_bodies;
    int32_t lo = 0, hi = (int32_t)psx_bios_kernel_body_count - 1;
    // Binary search, so the table has to be sorted by ascending entry. An empty table starts with
    // hi at -1 and finds nothing.
    while (b != nullptr && lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (b[mid].entry == entry)
            return mid;
        if (b[mid].entry < entry)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

/* A body is compared only where the window maps it onto the ROM; one that
 * lies outside the window cannot be verified and is refused. */
static bool body_matches_rom(const PsxKernelBody& b)
{
    if (b.hi < b.lo || b.lo < s_kb_lo || b.hi - s_kb_lo > s_kb_span || b.hi > RAM_END)
        return false;
    // The distance from the window's start is the same in RAM and in the ROM image.
    const uint8_t* rom = memory_get_bios_ptr() + s_kb_rom_off + (b.lo - s_kb_lo);
    return std::memcmp(memory_get_ram_ptr() + b.lo, rom, b.hi - b.lo) == 0;
}

uint32_t psx_kernel_bless_dispatchable(uint32_t addr)
{
    if (kbless_enabled < 0)
        kbless_decide();
    const uint32_t a = addr & 0x1FFFFFFFu;
    if (!kbless_enabled || !in_window(a))
        return 0;
    int32_t k = body_index(a);
    if (k < 0)
        return 0;
    uint8_t& st = kbless_state[k];
    if (st == 2)
        return 0;
    // The bytes are compared once; later dispatches use the stored verdict, which is valid only as
    // long as writes to the window are reported.
    if (st == 0) {
        kbless_verifies++;
        if (!body_matches_rom(psx_bios_kernel_bodies[k])) {
            kbless_mismatches++;
            st = 2;
            return 0;
        }
        st = 1;
    }
    kbless_native_hits++;
    return 1;
}

static uint32_t body_count(void)
{
    uint32_t n = psx_bios_kernel_body_count;
    // Keeps loops inside kbless_state even when the table is too long and the feature is off.
    return n > KBLESS_MAX_BODIES ? KBLESS_MAX_BODIES : n;
}

static void kbless_invalidate_all(void)
{
    const uint32_t n = body_count();
    for (uint32_t i = 0; i < n; ++i)
        if (kbless_state[i] != 0) {
            // Dropping a state only costs a fresh comparison at the next dispatch, so it is also
            // right for bodies that did not change.
            kbless_state[i] = 0;
            kbless_invalidations++;
        }
}

static void kbless_invalidate_overlapping(uint32_t addr, uint32_t len)
{
    if (s_kb_span == 0 || len == 0)
        return;
    // The end is exclusive and 64 bits wide, so a range reaching the top of the address space does
    // not wrap.
    uint64_t end = (uint64_t)addr + len;
    if (end > s_kb_lo && addr < (uint64_t)s_kb_lo + s_kb_span)
        kbless_invalidate_all();
}

void kbless_note_write(uint32_t addr)
{
    // Before the decision no body has a verdict that could go stale. The address is compared as
    // given, without removing segment bits.
    if (kbless_enabled != 1 || !in_window(addr) || psx_bios_kernel_bodies == nullptr)
        return;
    const uint32_t n = body_count();
    // Narrows the search by the reaches. With 0x10 before and 0x70 after, a store at 0x520 can
    // only hit entries from 0x4B1 to 0x530, which includes the body entered at 0x510.
    const uint64_t first = addr >= s_kb_reach_after ? (uint64_t)addr - s_kb_reach_after + 1 : 0;
    const uint64_t last = (uint64_t)addr + s_kb_reach_before;
    uint32_t lo = 0, hi = n;
    while (lo < hi) { /* first body whose entry is at or above first */
        uint32_t mid = lo + (hi - lo) / 2;
        if (psx_bios_kernel_bodies[mid].entry < first)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (uint32_t i = lo; i < n && psx_bios_kernel_bodies[i].entry <= last; ++i) {
        const PsxKernelBody& b = psx_bios_kernel_bodies[i];
        // The reaches are maxima over all bodies, so each candidate's own bounds still have to be
        // checked.
        if (addr >= b.lo && addr < b.hi && kbless_state[i] != 0) {
            kbless_state[i] = 0;
            kbless_invalidations++;
        }
    }
}

void psx_kernel_bless_note_range(uint32_t addr, uint32_t len) { kbless_invalidate_overlapping(addr, len); }

void psx_kernel_bless_stats(KernelBlessStats* out)
{
    if (out == nullptr)
        return;
    const uint32_t n = body_count();
    uint64_t clean = 0, bad = 0;
    for (uint32_t i = 0; i < n; ++i) {
        clean += kbless_state[i] == 1;
        bad += kbless_state[i] == 2;
    }
    out->entries = psx_bios_kernel_body_count;
    out->clean = clean;
    out->mismatch = bad;
    out->native_hits = kbless_native_hits;
    out->verifies = kbless_verifies;
    out->invalidations = kbless_invalidations;
}

void psx_kernel_bless_reset_for_boot(void)
{
    // Makes the next dispatch query read the switch and the BIOS image's window again.
    kbless_enabled = -1;
    s_kb_lo = s_kb_span = s_kb_rom_off = 0;
    s_kb_reach_before = s_kb_reach_after = 0;
    std::memset(kbless_state, 0, sizeof kbless_state);
    kbless_verifies = 0;
    kbless_mismatches = 0;
    kbless_native_hits = 0;
    kbless_invalidations = 0;
}

// A restore replaces RAM behind the stored verdicts; the on or off decision and the counters stay.
void psx_kernel_bless_resync_after_restore(void) { std::memset(kbless_state, 0, sizeof kbless_state); }

/* ---------------------------------------------------------------------- */
/* Marking                                                                 */

void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len)
{
    // Takes RAM offsets, not segment addresses: 0x80010000 is past RAM_END and would be ignored.
    if (len == 0 || addr >= RAM_END)
        return;
    kbless_invalidate_overlapping(addr, len);
    const uint32_t last = last_page(addr, len);
    for (uint32_t page = addr >> 12; page <= last; ++page)
        bit_set(dirty_ram_bitmap, page);
    // Bumped on every call, even when the pages were already marked, because their contents may
    // have changed again.
    g_dirty_ram_code_gen++;
}

void dirty_ram_text_bless(uint32_t addr, const uint8_t* bytes, uint32_t len)
{
    if (text_ref_image == nullptr || bytes == nullptr || len == 0)
        return;
    // Clips to the text in 64 bits. With text from 0x10000, 0x100 bytes at 0xFF80 bless only the
    // last 0x80, and the source pointer advances by the same 0x80.
    uint64_t lo = addr, hi = (uint64_t)addr + len;
    if (lo < text_ref_lo)
        lo = text_ref_lo;
    if (hi > text_ref_hi)
        hi = text_ref_hi;
    if (lo >= hi)
        return;
    const uint8_t* src = bytes + (lo - addr);
    uint8_t* ref = const_cast<uint8_t*>(text_ref_image) + (lo - text_ref_lo);
    const size_t n = (size_t)(hi - lo);
    // An unchanged reference gives no reason to trust a diverged page again, so its bit stays.
    if (std::memcmp(ref, src, n) == 0)
        return;
    std::memcpy(ref, src, n);
    // The old verdict was made against the old reference; clearing it lets the next query compare
    // with the new one.
    for (uint32_t page = (uint32_t)(lo >> 12); page <= (uint32_t)((hi - 1) >> 12); ++page)
        bit_clear(text_diverged_bitmap, page);
}

void dirty_ram_register_text_image(uint32_t addr, const uint8_t* image, uint32_t size)
{
    if (size == 0 || image == nullptr || addr >= RAM_END)
        return;
    text_ref_image = image;
    text_ref_lo = addr;
    // Compared with the room left, so addr + size is computed only when it cannot pass the end of
    // RAM.
    text_ref_hi = (size > RAM_END - addr) ? RAM_END : addr + size;
    // Marks made against an earlier image say nothing about this one.
    text_guard_clear();
    g_text_native_blocked = 0;
    g_text_exact_mismatches = 0;
    g_text_exact_last_range_lo = g_text_exact_last_range_len = g_text_exact_last_mismatch = 0;
    g_text_exact_last_live = g_text_exact_last_ref = 0;
}

static void overlay_watch_apply(uint32_t addr, uint32_t len, bool set)
{
    if (len == 0 || addr >= RAM_END)
        return;
    const uint32_t last = last_page(addr, len);
    for (uint32_t page = addr >> 12; page <= last; ++page) {
        if (set)
            bit_set(overlay_watch_bitmap, page);
        else
            bit_clear(overlay_watch_bitmap, page);
    }
}

void overlay_watch_set_range(uint32_t addr, uint32_t len) { overlay_watch_apply(addr, len, true); }

void overlay_watch_clear_range(uint32_t addr, uint32_t len) { overlay_watch_apply(addr, len, false); }

uint32_t overlay_watch_pagegen_sum(uint32_t addr, uint32_t len)
{
    if (len == 0 || addr >= RAM_END)
        return 0;
    uint32_t sum = 0;
    const uint32_t last = last_page(addr, len);
    // The sum may wrap, so two sums are good for an equality test but not for ordering.
    for (uint32_t page = addr >> 12; page <= last; ++page)
        sum += overlay_page_gen[page];
    return sum;
}

/* ---------------------------------------------------------------------- */
/* Readers and resets                                                      */

uint32_t dirty_ram_get_bitmap(void) { return dirty_ram_bitmap[0]; }
uint32_t dirty_ram_get_bitmap_word(uint32_t i) { return i < 16 ? dirty_ram_bitmap[i] : 0; }
uint32_t dirty_ram_get_bitmap_word_count(void) { return 16; }
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i) { return i < 16 ? text_modified_bitmap[i] : 0; }
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i) { return i < 16 ? text_diverged_bitmap[i] : 0; }
uint64_t dirty_ram_text_native_blocked(void) { return g_text_native_blocked; }
uint32_t dirty_ram_text_diverged_pages(void) { return g_text_diverged_pages; }
int32_t dirty_ram_text_image_registered(void) { return text_ref_image != nullptr; }

void dirty_ram_text_exact_mismatch_stats(uint64_t* mismatches, DirtyRamTextMismatch* last)
{
    if (mismatches)
        *mismatches = g_text_exact_mismatches;
    if (last) {
        last->range_lo = g_text_exact_last_range_lo;
        last->range_len = g_text_exact_last_range_len;
        last->mismatch = g_text_exact_last_mismatch;
        last->live = g_text_exact_last_live;
        last->ref = g_text_exact_last_ref;
    }
}

void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n)
{
    if (n == 0 || words == nullptr)
        return;
    // With fewer than 16 words the remaining pages keep their bits, and words past the sixteenth
    // are ignored.
    std::memcpy(dirty_ram_bitmap, words, sizeof(uint32_t) * (n > 16 ? 16 : n));
    g_dirty_ram_code_gen++;
}

void dirty_ram_clear_image_baseline(void)
{
    uint32_t floor = g_overlay_region_floor > RAM_END ? RAM_END : g_overlay_region_floor;
    // Kernel pages keep their marks even if the text is said to start lower.
    uint32_t start = g_text_image_lo > KERNEL_AREA_END ? g_text_image_lo : KERNEL_AREA_END;
    if (floor <= KERNEL_AREA_END || start >= floor)
        return;
    const uint32_t end_page = floor >> 12; /* exclusive */
    // With text at 0x10000 and the floor at 0x98000 this clears pages 0x10 to 0x97. A floor in the
    // middle of a page leaves that page marked.
    for (uint32_t page = start >> 12; page < end_page; ++page)
        bit_clear(dirty_ram_bitmap, page);
}

void dirty_ram_reset_for_boot(void)
{
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    text_guard_clear();
    std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
    std::memset(overlay_page_gen, 0, sizeof overlay_page_gen);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    // Moves on instead of starting over, so a generation remembered from before the boot does not
    // match by accident.
    g_dirty_ram_code_gen++;
    // The reference image stays registered, and the kernel verdicts have a reset of their own.
    g_text_native_blocked = 0;
    g_text_exact_mismatches = 0;
    g_text_exact_last_range_lo = g_text_exact_last_range_len = g_text_exact_last_mismatch = 0;
    g_text_exact_last_live = g_text_exact_last_ref = 0;
    /* The interpreter switches and the block list are read again on first
     * use, as at process start. */
    s_aot_block_n = -1;
    s_force_interp = -1;
    s_shellwin_interp = -1;
}

void dirty_ram_text_guard_resync_after_restore(void) { text_guard_clear(); }

void overlay_watch_invalidate_after_ram_restore(void)
{
    // A restore may have changed any page, so every counter moves and sums taken earlier no longer
    // match.
    for (uint32_t& g : overlay_page_gen)
        g += 1;
    overlay_loader_note_code_write();
    text_guard_clear();
    // Clears the verdicts along with the text marks, so kernel bodies and text are both judged
    // against the restored RAM.
    std::memset(kbless_state, 0, sizeof kbless_state);
    overlay_loader_resync_validation_after_restore();
}
