// Code-change tracking: the dirty rule, the text guard, whole-function
// checks with the native-code block list, kernel bless and overlay watch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "captured_output.h"
#include "fake_backend.h"
#include "host/host_frame.h"
#include "machine/dirty_ram.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"

namespace {

// Checks when native code may run for a piece of RAM and when it has to be interpreted. Stores
// made with psx_write_* go through the change tracking, while writes through ram() bypass it, and
// the tests use that difference to separate recorded evidence from actual byte differences.
// TextGuard compares RAM with a reference image, the dirty tests cover page bits and address
// regions, and KernelBless compares RAM with ROM. The tracking state is global, so the tests reset
// it before they rely on counts or differences.
uint8_t* ram() { return memory_get_ram_ptr(); }

// The text start and the overlay floor are start-up settings that no init
// puts back: a test that moves them puts them back itself.
struct KeepRegions {
    // The initializers save both settings when the object is created, so it has to be declared
    // before the test changes them. The destructor then restores them even if an ASSERT leaves the
    // test early.
    uint32_t text_lo = g_text_image_lo, floor = g_overlay_region_floor;
    ~KeepRegions()
    {
        g_text_image_lo = text_lo;
        g_overlay_region_floor = floor;
    }
};

constexpr uint32_t TEXT_LO = 0x20000;
constexpr uint32_t TEXT_SIZE = 0x4000;

class TextGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        dirty_ram_reset_for_boot();
        // Refilled for every test because dirty_ram_text_bless writes into this same array. The
        // guard keeps the pointer, which is also why the image is static.
        for (uint32_t i = 0; i < TEXT_SIZE; i++)
            image_[i] = (uint8_t)(i * 13u + 1u);
        std::memcpy(ram() + TEXT_LO, image_, TEXT_SIZE);
        dirty_ram_register_text_image(TEXT_LO, image_, TEXT_SIZE);
    }

    static uint8_t image_[TEXT_SIZE];
};
uint8_t TextGuard::image_[TEXT_SIZE];

TEST(TextGuardEnd, AnImageRunningPastRamIsGuardedOnlyToTheEndOfRam)
{
    dirty_ram_reset_for_boot();
    static uint8_t image[0x3000];
    for (uint32_t i = 0; i < sizeof image; i++)
        image[i] = (uint8_t)(i * 7u + 3u);
    // Only the first 0x1000 of the image's 0x3000 bytes fit between 0x1FF000 and the end of RAM at
    // 0x200000.
    std::memcpy(ram() + 0x1FF000, image, 0x1000);
    dirty_ram_register_text_image(0x1FF000, image, sizeof image);
    // The last 16 bytes of RAM match the image: compared up to the end of
    // RAM and no further, they let native code run.
    EXPECT_EQ(dirty_ram_text_native_ok(0x1FFFF0), 1u);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
    ram()[0x1FFFF8] ^= 0xFF;
    EXPECT_EQ(dirty_ram_text_native_ok(0x1FFFF0), 0u) << "a changed byte in them still counts";
    ram()[0x1FFFF8] ^= 0xFF;
    // This guard refers to an image that belongs to this test, so it is dropped before another
    // test runs.
    dirty_ram_reset_for_boot();
}

TEST_F(TextGuard, UnchangedStoresMarkNothingAndChangedOnesCompareBytes)
{
    uint32_t same;
    std::memcpy(&same, image_ + 0x1000, 4);
    // Stores the value already there. The guard judges a store by its effect, so rewriting equal
    // bytes leaves no evidence.
    psx_write_word(0x80021000u, same);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x21000), 1u);

    psx_write_byte(0x80021010u, (uint8_t)~image_[0x1010]);
    // Bitmap word 1 covers pages 32 to 63, and 0x21010 lies in page 33, hence bit 1.
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 1u << 1);
    // Asked before 0x21000, because the refusal there marks the whole page as diverged.
    EXPECT_EQ(dirty_ram_text_native_ok(0x21100), 1u); // the 256 bytes from here still match
    EXPECT_EQ(dirty_ram_text_native_ok(0x21000), 0u); // these do not
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
    EXPECT_EQ(dirty_ram_text_native_blocked(), 1u);
}

TEST_F(TextGuard, DivergedPageStaysRefusedUntilBlessOrResync)
{
    psx_write_byte(0x80022004u, (uint8_t)~image_[0x2004]);
    EXPECT_EQ(dirty_ram_text_native_ok(0x22000), 0u);
    // Divergence is latched per page: putting the old byte back makes RAM equal to the image
    // again, but does not lift the refusal.
    psx_write_byte(0x80022004u, image_[0x2004]); // the reference bytes again
    EXPECT_EQ(dirty_ram_text_native_ok(0x22000), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 1u << 2);

    // Text translation blesses new bytes for the page.
    uint8_t patch[4] = {1, 2, 3, 4};
    std::memcpy(ram() + 0x22008, patch, 4);
    // Blessing copies the new bytes into the reference image and clears the page's diverged bit.
    // RAM was patched first, so the two agree afterwards.
    dirty_ram_text_bless(0x22008, patch, 4);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x22000), 1u);
    EXPECT_EQ(image_[0x2008], 1u);

    psx_write_byte(0x80022004u, 0xEE);
    EXPECT_EQ(dirty_ram_text_native_ok(0x22000), 0u);
    // RAM still holds 0xEE where the image has 0x35. The resync drops the marks without comparing,
    // and with no mark left the guard does not look at the bytes.
    dirty_ram_text_guard_resync_after_restore();
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x22000), 1u); // no evidence of change left
}

TEST_F(TextGuard, WholeFunctionRangesCompareAtTheFirstPageWithEvidence)
{
    // Pairs of start address and length, one pair for each piece of the function; the count passed
    // along is in pairs, not words.
    const uint32_t fn[] = {0x80020100u, 0x40, 0x80023000u, 0x20};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(fn, 2), 1u);
    psx_write_byte(0x80023010u, (uint8_t)(image_[0x3010] ^ 0x5A));
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(fn, 2), 0u);
    uint64_t n = 0;
    DirtyRamTextMismatch last{};
    dirty_ram_text_exact_mismatch_stats(&n, &last);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(last.range_lo, 0x23000u);
    EXPECT_EQ(last.range_len, 0x20u);
    // The report gives the first differing byte as a RAM offset, with the live and reference
    // values. Here the image byte is 0xD1 and the store made it 0x8B.
    EXPECT_EQ(last.mismatch, 0x23010u);
    EXPECT_EQ(last.live, (uint32_t)(image_[0x3010] ^ 0x5A));
    EXPECT_EQ(last.ref, (uint32_t)image_[0x3010]);
    // Begins 16 bytes below the text image and ends inside it. A range that is only partly covered
    // cannot be verified, so it is refused.
    const uint32_t outside[] = {0x8001FFF0u, 0x20};
    const uint32_t empty[] = {0x80020000u, 0};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(outside, 1), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(empty, 1), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(nullptr, 1), 0u);
    EXPECT_EQ(dirty_ram_text_native_blocked(), 3u); // the null list is not counted
}

TEST_F(TextGuard, ForceInterpreterVerifiesEveryRange)
{
    setenv("PSX_FORCE_INTERP", "1", 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x10000), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0xFFFF), 0);
    // No image covers 0x40000, so there is nothing to verify against and the answer is no.
    EXPECT_EQ(dirty_ram_text_native_ok(0x40000), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 1u); // equal bytes
    // With the switch on, missing evidence is not enough: the ranges are compared byte by byte, so
    // a flip made behind the tracker's back is found.
    ram()[0x20001] ^= 1; // a change no store reported
    const uint32_t fn[] = {0x20000, 8};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(fn, 1), 0u);
}

TEST_F(TextGuard, ShellWindowRunsInterpreted)
{
    setenv("PSX_SHELLWIN_INTERP", "yes", 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x30000), 1);
    // The window's last byte is 0x5AFFF; its end at 0x5B000 is exclusive.
    EXPECT_EQ(dirty_ram_is_dirty(0x5AFFF), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x5B000), 0);
}

TEST_F(TextGuard, BlockListRefusesListedEntries)
{
    // Commas, spaces and tabs all separate entries. A lone address blocks just itself, and the
    // reversed range 0x30-0x20 is dropped, which leaves the two ranges counted in the message.
    setenv("PSX_AOT_BLOCK", "0x80010000-0x80010FFF, 0x80020000\t0x30-0x20", 1);
    const uint32_t a[] = {0x80020000u, 8};
    const uint32_t b[] = {0x80020004u, 8};
    // The list is parsed, and its message printed, at the first query, so the capture has to be in
    // place before that.
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(a, 1), 0u);
    EXPECT_EQ(captured_err.text(), "kestrovan: PSX_AOT_BLOCK armed with 2 ranges\n");
    // Only the entry address is looked up. This range overlaps the blocked function's bytes but
    // starts 4 bytes later, so it passes.
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(b, 1), 1u);
    // The entry given separately decides, not the start of the ranges: 0x80010800 lies inside the
    // first blocked range, while 0x11000 is one past its end.
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(b, 1, 0x80010800u), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(b, 1, 0x00011000u), 1u);
}

TEST(DirtyRule, RegionsAndBitmap)
{
    KeepRegions keep;
    dirty_ram_reset_for_boot();
    g_text_image_lo = 0x18000;
    g_overlay_region_floor = 0x98000;
    // The table walks both sides of each border: below 0x10000 the page bits decide, from there to
    // the text start is dirty, the text up to the overlay floor is not, the rest of RAM is dirty,
    // and 0x200000 is no longer RAM.
    const struct {
        uint32_t addr;
        int32_t dirty;
    } cases[] = {{0x1000, 0}, {0x10000, 1}, {0x17FFF, 1}, {0x18000, 0}, {0x97FFF, 0}, {0x98000, 1},
                 {0x1FFFFF, 1}, {0x200000, 0}};
    for (const auto& k : cases)
        EXPECT_EQ(dirty_ram_is_dirty(k.addr), k.dirty) << std::hex << k.addr;
    psx_write_word(0x80001000u, 5); // kernel area store
    EXPECT_EQ(dirty_ram_is_dirty(0x1000), 1);
    EXPECT_EQ(dirty_ram_text_native_ok(0x1000), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x2000), 1u);
    EXPECT_EQ(dirty_ram_text_native_blocked(), 0u); // the no-image path does not count
}

TEST(DirtyMarking, ExecutableRangesSetPagesAndBumpTheGeneration)
{
    dirty_ram_reset_for_boot();
    int32_t gen = g_dirty_ram_code_gen;
    // Two bytes across a page border touch pages 33 and 34. The generation rises once for the
    // call, not once for each page.
    dirty_ram_mark_executable_range(0x21FFF, 2);
    EXPECT_EQ(dirty_ram_get_bitmap_word(1), (1u << 1) | (1u << 2));
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    dirty_ram_mark_executable_range(0x1FF000, 0xFFFFFFFFu); // overflows: clipped at page 511
    EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0x80000000u);
    // A range outside RAM and an empty range mark nothing, and so must not raise the generation
    // either.
    dirty_ram_mark_executable_range(0x200000, 4);
    dirty_ram_mark_executable_range(0x1000, 0);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 2);
    EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);
}

TEST(DirtyMarking, BitmapWordsRestoreAtMostSixteen)
{
    uint32_t words[20];
    for (uint32_t i = 0; i < 20; i++)
        words[i] = i + 1;
    int32_t gen = g_dirty_ram_code_gen;
    // 512 pages at 32 to a word fill 16 words, so the last four are ignored. Word 15 receives the
    // value 16.
    dirty_ram_set_bitmap_words(words, 20);
    EXPECT_EQ(dirty_ram_get_bitmap_word(15), 16u);
    EXPECT_EQ(dirty_ram_get_bitmap(), 1u);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    dirty_ram_set_bitmap_words(words, 0);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
}

TEST(DirtyMarking, ImageBaselineForgetsLoadMarks)
{
    KeepRegions keep;
    dirty_ram_reset_for_boot();
    g_text_image_lo = 0x8000; // below the kernel end: starts at 0x10000
    g_overlay_region_floor = 0x30000;
    // Marks pages 15 to 62. The baseline then clears from 0x10000 up to the floor at 0x30000,
    // pages 16 to 47, so page 15 stays in word 0 and pages 48 to 62 stay as bits 16 to 30 of word
    // 1.
    dirty_ram_mark_executable_range(0xF000, 0x30000);
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_get_bitmap_word(0), 1u << 15);
    EXPECT_EQ(dirty_ram_get_bitmap_word(1), 0x7FFF0000u);
    // With the floor at the start there is nothing left to clear, so the mark on page 16 has to
    // survive.
    g_overlay_region_floor = 0x10000;
    dirty_ram_mark_executable_range(0x10000, 0x1000);
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_get_bitmap_word(0) >> 16, 1u);
}

TEST(OverlayWatch, PageGenerationsTrackStoresUnderModules)
{
    dirty_ram_reset_for_boot();
    overlay_watch_set_range(0x40000, 0x2000);
    psx_write_word(0x80041000u, 1);
    psx_write_word(0x80043000u, 1); // outside the watched pages
    EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x2000), 1u);
    overlay_watch_invalidate_after_ram_restore();
    // A restore may have changed any page, so each one goes up by one: 1 from the store plus 2 for
    // the two pages makes 3. Over all of RAM that is 512 + 1 = 513.
    EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x2000), 3u);
    EXPECT_EQ(overlay_watch_pagegen_sum(0, 0x200000), 513u);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x200000, 4), 0u);
    overlay_watch_clear_range(0x40000, 0x2000);
    psx_write_word(0x80041000u, 2);
    // Page 0x41 stays at 2, one from the first store and one from the restore, because stores no
    // longer count once the watch is cleared.
    EXPECT_EQ(overlay_watch_pagegen_sum(0x41000, 4), 2u);
}

/* ---- kernel bless ---- */

class KernelBless : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_backend_install();
        ASSERT_EQ(psx_bios_activate(fake_backend_bundled()), 1);
        psx_kernel_bless_reset_for_boot();
        uint8_t* rom = memory_get_bios_ptr();
        for (uint32_t i = 0; i < 0x640; i++)
            rom[0x10000 + i] = (uint8_t)(i * 7u + 3u);
        // The BIOS copies the kernel window from ROM into RAM at boot.
        std::memcpy(ram() + 0x500, rom + 0x10000, 0x640);
    }
};

TEST_F(KernelBless, BodiesVerifyOnceAndAnswerFromTheirState)
{
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x80000600u), 1u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 1u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x604), 0u); // not an entry
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x400), 0u); // outside the window
    KernelBlessStats st;
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.entries, 3u);
    EXPECT_EQ(st.clean, 1u);
    // The second query for 0x600 is answered from the stored state, so it adds a native hit but no
    // second comparison.
    EXPECT_EQ(st.verifies, 1u);
    EXPECT_EQ(st.native_hits, 2u);
}

TEST_F(KernelBless, AByteWriteResetsOnlyBodiesHoldingIt)
{
    for (uint32_t e : {0x500u, 0x600u, 0xA00u})
        ASSERT_EQ(psx_kernel_bless_dispatchable(e), 1u);
    // The ROM pattern has 0x73 at this place, so 0xEE is a real difference. It falls only in the
    // body at 0x600; the other two stay clean.
    psx_write_byte(0x80000610u, 0xEE);
    KernelBlessStats st;
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 2u);
    EXPECT_EQ(st.invalidations, 1u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0u); // changed: mismatch
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1u);
    // RAM 0x610 is 0x110 bytes into the window at 0x500, and the window starts at ROM offset
    // 0x10000, hence 0x10110.
    psx_write_byte(0x80000610u, memory_get_bios_ptr()[0x10110]);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 1u); // the write invalidated it again
    psx_kernel_bless_note_range(0, 0x100000); // a snapshot restore
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 0u);
    EXPECT_EQ(st.mismatch, 0u);
    // One for the changed byte, one for putting it back, and three for the restore, which found
    // all three bodies clean.
    EXPECT_EQ(st.invalidations, 1u + 1u + 3u);
}

TEST_F(KernelBless, AWriteBeforeABodysEntryStillInvalidatesIt)
{
    // A body whose bytes start before its entry point.
    static const PsxKernelBody bodies[] = {{0x540u, 0x500u, 0x580u}, {0x600u, 0x600u, 0x700u}};
    // Static, so the backend and its body table stay valid after the test returns and do not leave
    // the activated backend pointing at a dead stack frame.
    static PsxBiosBackend backend;
    backend = *fake_backend_bundled();
    backend.kernel_bodies = bodies;
    backend.kernel_body_count = 2;
    ASSERT_EQ(psx_bios_activate(&backend), 1);
    ASSERT_EQ(psx_kernel_bless_dispatchable(0x540), 1u);
    ASSERT_EQ(psx_kernel_bless_dispatchable(0x600), 1u);
    // 0x510 lies below the entry at 0x540 but inside the body's bytes, 0x500 to 0x580, so the
    // match has to use the byte range and not the entry.
    psx_write_byte(0x80000510u, 0x5A);
    KernelBlessStats st;
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.invalidations, 1u);
    EXPECT_EQ(st.clean, 1u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 0u);
}

TEST_F(KernelBless, SwitchedOffByTheEnvironment)
{
    // Set after the reset in SetUp and before the first query, which is when the switch is read.
    setenv("PSX_KERNEL_BLESS", "0", 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0u);
    EXPECT_EQ(kbless_enabled, 0);
}

TEST_F(KernelBless, WindowPastTheRomIsFatal)
{
    // Only 0x400 bytes remain from here to the ROM's end at 0x80000, but the window needs 0x640.
    // The exit happens in the death test's child process, so the test run itself goes on.
    psx_bios_image.kbless_rom_off = 0x7FC00;
    EXPECT_EXIT(psx_kernel_bless_dispatchable(0x600), ::testing::ExitedWithCode(1),
                "FATAL: psx_bios_image kbless window \\[0x7FC00,\\+0x640\\) exceeds the 524288-byte ROM");
}

} // namespace
