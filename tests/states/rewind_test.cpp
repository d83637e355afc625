// Rewind: the snapshot ring, the settings, captures and loads at safe
// points on the fake game, the browser's keys and slide, and its image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "captured_output.h"
#include "fake_game.h"
#include "fake_kernel.h"
#include "golden_picture.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "input/host_keymap.h"
#include "machine/exceptions.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "overlays/host_osd.h"
#include "states/boot_state.h"
#include "states/psx_rewind.h"
#include "states/rbe_snap_ring.h"
#include "states_fixture.h"
#include "case_names.h"

using namespace sst;

namespace {

// ---- the ring ------------------------------------------------------------------

uint8_t* blob(uint8_t fill, size_t n = 16)
{
    // The ring takes the block over and it is later released with free, as the taken snapshot
    // below shows, so it has to come from malloc and not from new.
    uint8_t* p = (uint8_t*)std::malloc(n);
    std::memset(p, fill, n);
    return p;
}

// Reads the slots directly instead of asking the ring, so a test sees what is stored. The result
// is sorted because slot order need not be tick order once an old slot has been reused.
std::vector<uint32_t> ticks_of(const RbeSnapRing* r)
{
    std::vector<uint32_t> t;
    // Walks the full depth, not the count: after a drop the valid slots may lie anywhere among the
    // free ones.
    for (uint32_t i = 0; i < rbe_snap_ring_depth(r); i++)
        if (r->slots[i].valid)
            t.push_back(r->slots[i].tick);
    std::sort(t.begin(), t.end());
    return t;
}

// One ring of depth 3 is carried through eviction, replacement, taking, dropping and clearing.
// Each block depends on the ticks the block before it left behind, so the order of the blocks
// matters.
TEST(SnapRing, DepthIsClampedAndTheOldestTickIsEvicted)
{
    // Asking for 0 gives the default of 40, and requests above 512 are cut to 512. 512 and 513 sit
    // on either side of that limit.
    for (auto [asked, got] : {std::pair<uint32_t, uint32_t>{0, 40}, {1, 1}, {512, 512}, {513, 512}, {100000, 512}}) {
        RbeSnapRing* r = rbe_snap_ring_create(asked);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(rbe_snap_ring_depth(r), got) << asked;
        rbe_snap_ring_destroy(r);
    }
    RbeSnapRing* r = rbe_snap_ring_create(3);
    // The fourth store finds the three slots full, so tick 10 is evicted. Each blob is filled with
    // its own tick, which lets a later read tell whose bytes it got.
    for (uint32_t t : {10u, 20u, 30u, 40u})
        ASSERT_EQ(rbe_snap_ring_store(r, t, blob((uint8_t)t), 16), 1);
    EXPECT_EQ(ticks_of(r), (std::vector<uint32_t>{20, 30, 40}));
    EXPECT_EQ(rbe_snap_ring_count(r), 3u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(r), 20u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(r), 40u);

    // 30 again: replaced in its own slot, nothing evicted.
    const RbeSnapSlot* slot30 = nullptr;
    // Keeps the address of the slot holding 30, so that the checks after the second store show the
    // same slot was reused.
    for (uint32_t i = 0; i < 3; i++)
        if (r->slots[i].tick == 30)
            slot30 = &r->slots[i];
    // The new blob differs from the old one in both size (8 against 16) and fill (0x77 against
    // 30), so leftover data or a stale size would show.
    ASSERT_EQ(rbe_snap_ring_store(r, 30, blob(0x77, 8), 8), 1);
    EXPECT_EQ(ticks_of(r), (std::vector<uint32_t>{20, 30, 40}));
    EXPECT_EQ(slot30->tick, 30u);
    EXPECT_EQ(slot30->size, 8u);
    uint64_t size = 0;
    const uint8_t* d = rbe_snap_ring_peek(r, 30, &size);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(d[0], 0x77);
    // Tick 10 was evicted above. A miss returns null and also sets the size to 0, overwriting the
    // 8 left by the previous peek.
    EXPECT_EQ(rbe_snap_ring_peek(r, 10, &size), nullptr);
    EXPECT_EQ(size, 0u);

    // Taking the oldest hands its bytes over and frees the slot.
    uint64_t taken_size = 0;
    // The caller owns the block from here on, so the test frees it. The fill byte 20 shows that it
    // was the oldest tick that was taken.
    uint8_t* taken = rbe_snap_ring_take_oldest(r, &taken_size);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken[0], 20);
    EXPECT_EQ(taken_size, 16u);
    std::free(taken);
    EXPECT_EQ(ticks_of(r), (std::vector<uint32_t>{30, 40}));
    // An older tick may be stored after newer ones. The ring now holds 20, 30 and 40, so dropping
    // what lies after 25 removes two.
    ASSERT_EQ(rbe_snap_ring_store(r, 20, blob(20), 16), 1);

    EXPECT_EQ(rbe_snap_ring_drop_after(r, 25), 2u);
    EXPECT_EQ(ticks_of(r), (std::vector<uint32_t>{20}));
    EXPECT_EQ(rbe_snap_ring_drop_tick(r, 20), 1);
    // The second drop finds nothing and reports 0, so the result tells whether a snapshot was
    // really removed.
    EXPECT_EQ(rbe_snap_ring_drop_tick(r, 20), 0);
    EXPECT_EQ(rbe_snap_ring_count(r), 0u);
    // An empty ring answers 0 for both ends. The count is what tells it from a ring whose tick is
    // 0.
    EXPECT_EQ(rbe_snap_ring_oldest_tick(r), 0u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(r), 0u);

    // Null data or size 0 fail and take nothing.
    uint8_t* keep = blob(1);
    EXPECT_EQ(rbe_snap_ring_store(r, 5, nullptr, 16), 0);
    EXPECT_EQ(rbe_snap_ring_store(r, 5, keep, 0), 0);
    // The refused store left the block with the caller, who still has to free it.
    std::free(keep);
    rbe_snap_ring_store(r, 1, blob(1), 16);
    rbe_snap_ring_clear(r);
    EXPECT_EQ(rbe_snap_ring_count(r), 0u);
    // Clearing also rewinds the write position, so a cleared ring fills from its first slot again.
    EXPECT_EQ(r->next, 0u);
    rbe_snap_ring_destroy(r);
}

// A save callback that allocates four bytes filled with the tick and leaves them to the ring. The
// user pointer is a call counter.
int32_t save_ok(void* user, uint32_t tick, uint8_t** out, uint64_t* size)
{
    *out = blob((uint8_t)tick, 4);
    *size = 4;
    ++*(int*)user;
    return 1;
}
// Reports failure with null data and size 0, so there is no block for the ring to keep or free.
int32_t save_fails(void*, uint32_t, uint8_t** out, uint64_t* size)
{
    *out = nullptr;
    *size = 0;
    return 0;
}
// Packs the first byte and the size into one number: tick 9 saved as four bytes gives 9 + 4 * 1000
// = 4009. The return value 7 is unlike a plain success of 1, so a test can see that it is passed
// through unchanged.
int32_t load_echo(void* user, uint32_t tick, const uint8_t* data, uint64_t size)
{
    *(int*)user = data[0] + (int)size * 1000;
    return 7;
}

TEST(SnapRing, SaveAndLoadGoThroughTheIoAndANullRingAnswersNothing)
{
    // Serves as the save counter first and as the load's output afterwards, so the count has to be
    // checked before the load overwrites it.
    int calls = 0;
    RbeSnapIo io = {&calls, save_ok, load_echo};
    RbeSnapRing* r = rbe_snap_ring_create(2);
    EXPECT_EQ(rbe_snap_ring_save(r, 9, &io), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rbe_snap_ring_load(r, 9, &io), 7);
    EXPECT_EQ(calls, 4009);
    // Tick 8 was not saved. The answer is 0 and not 7, so the callback's result is not involved.
    EXPECT_EQ(rbe_snap_ring_load(r, 8, &io), 0);
    RbeSnapIo bad = {nullptr, save_fails, load_echo};
    EXPECT_EQ(rbe_snap_ring_save(r, 10, &bad), 0);
    // A failed save must not leave an entry behind for its tick.
    EXPECT_EQ(rbe_snap_ring_has(r, 10), 0);
    rbe_snap_ring_destroy(r);

    EXPECT_EQ(rbe_snap_ring_store(nullptr, 1, blob(1), 16), 0); // freed, not leaked
    EXPECT_EQ(rbe_snap_ring_depth(nullptr), 0u);
    EXPECT_EQ(rbe_snap_ring_count(nullptr), 0u);
    EXPECT_EQ(rbe_snap_ring_has(nullptr, 1), 0);
    // Starts at a nonzero value so that the peek on a null ring can be seen to set it to 0.
    uint64_t size = 5;
    EXPECT_EQ(rbe_snap_ring_peek(nullptr, 1, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(rbe_snap_ring_save(nullptr, 1, &io), 0);
    EXPECT_EQ(rbe_snap_ring_load(nullptr, 1, &io), 0);
    EXPECT_EQ(rbe_snap_ring_drop_tick(nullptr, 1), 0);
    EXPECT_EQ(rbe_snap_ring_drop_after(nullptr, 1), 0u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(nullptr), 0u);
    EXPECT_EQ(rbe_snap_ring_take_oldest(nullptr, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(nullptr), 0u);
    rbe_snap_ring_clear(nullptr);
    rbe_snap_ring_destroy(nullptr);
}

// ---- settings ------------------------------------------------------------------

struct SettingCase {
    // An environment variable to set for the case, or null when only the preferences are tried.
    const char* var;
    const char* value;
    // Preferences passed to the setters. 0 means that the setter is not called and the default
    // stays.
    int pref_interval, pref_depth;
    // The values expected after rounding and clamping.
    uint32_t interval, depth, fmv;
};

void PrintTo(const SettingCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

// Runs init before and after each case, so a ring or preference from one row does not reach the
// next.
class RewindSettings : public ::testing::TestWithParam<SettingCase> {
protected:
    void SetUp() override { psx_rewind_init(); }
    void TearDown() override { psx_rewind_init(); }
};

TEST_P(RewindSettings, SnapToTheAllowedSteps)
{
    const SettingCase& c = GetParam();
    // The variable is set after init has already run in SetUp, so it has to be picked up by the
    // setters or by configure.
    if (c.var)
        setenv(c.var, c.value, 1);
    psx_rewind_set_enabled(1);
    if (c.pref_interval)
        psx_rewind_set_interval(c.pref_interval);
    if (c.pref_depth)
        psx_rewind_set_depth(c.pref_depth);
    // Captures the output of configure alone, since the text is compared as a whole and not
    // searched.
    kvtest::CapturedStdout captured_out;
    psx_rewind_configure(0x1234u, kEntryPc);
    const std::string out = captured_out.text();
    EXPECT_EQ(psx_rewind_interval(), c.interval);
    EXPECT_EQ(psx_rewind_depth(), c.depth);
    EXPECT_EQ(psx_rewind_fmv_interval(), c.fmv);
    char line[160];
    // The seconds assume 60 frames each: the defaults give 15 * 50 / 60 = 12.5. The escaped bytes
    // are a UTF-8 dash.
    std::snprintf(line, sizeof line, "kestrovan: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) \xE2\x80\x94 F8 / View / L3\n",
                  c.interval, c.fmv, c.depth, c.interval * c.depth / 60.0);
    EXPECT_EQ(out, line);
    EXPECT_EQ(rbe_snap_ring_depth(psx_rewind_ring()), c.depth);
}

// Values go to the nearest allowed step, and a tie goes to the lower one. For intervals 14 becomes
// 15, but 10, midway between 8 and 12, becomes 8. For depths 75 becomes 50 and 76 becomes 100. The
// movie interval is clamped to 1 to 16 instead. Where a row gives both, the variable wins:
// interval 1 stands against a preference of 12.
INSTANTIATE_TEST_SUITE_P(
    Table, RewindSettings,
    ::testing::Values(SettingCase{nullptr, nullptr, 0, 0, 15, 50, 4}, SettingCase{"PSX_REWIND_INTERVAL", "10", 0, 0, 8, 50, 4},
                      SettingCase{"PSX_REWIND_INTERVAL", "14", 0, 0, 15, 50, 4},
                      SettingCase{"PSX_REWIND_INTERVAL", "0", 0, 0, 1, 50, 4},
                      SettingCase{"PSX_REWIND_INTERVAL", "6", 0, 0, 4, 50, 4},
                      SettingCase{"PSX_REWIND_INTERVAL", "100", 0, 0, 15, 50, 4},
                      SettingCase{"PSX_REWIND_INTERVAL", "1", 12, 0, 1, 50, 4},
                      SettingCase{"PSX_REWIND_DEPTH", "75", 0, 0, 15, 50, 4},
                      SettingCase{"PSX_REWIND_DEPTH", "76", 0, 0, 15, 100, 4},
                      SettingCase{"PSX_REWIND_DEPTH", "3", 0, 0, 15, 50, 4},
                      SettingCase{"PSX_REWIND_DEPTH", "999", 0, 150, 15, 200, 4},
                      SettingCase{"PSX_REWIND_FMV_INTERVAL", "0", 0, 0, 15, 50, 1},
                      SettingCase{"PSX_REWIND_FMV_INTERVAL", "40", 0, 0, 15, 50, 16},
                      SettingCase{nullptr, nullptr, 10, 125, 8, 100, 4},
                      SettingCase{nullptr, nullptr, 13, 176, 12, 200, 4}), kvtest::CaseName());

// Stands in for calloc and fails, which takes configure down its out-of-memory path.
void* no_memory(size_t, size_t) { return nullptr; }

// Each block begins with init, because the enabled flag and the variable's decision persist
// between calls.
TEST(RewindSetup, OffByDefaultByTheVariableAndOnAllocationFailure)
{
    psx_rewind_init();
    kvtest::CapturedStdout captured_out;
    psx_rewind_configure(1, kEntryPc); // never enabled
    EXPECT_EQ(captured_out.text(), "");
    EXPECT_EQ(psx_rewind_enabled(), 0);
    EXPECT_EQ(psx_rewind_ring(), nullptr);

    // PSX_REWIND decides over the preference, and keeps deciding.
    psx_rewind_init();
    // Set after init, so the first call to set the preference is what meets it.
    setenv("PSX_REWIND", "0", 1);
    psx_rewind_set_enabled(1);
    EXPECT_EQ(psx_rewind_enabled(), 0);
    psx_rewind_set_enabled(1);
    EXPECT_EQ(psx_rewind_enabled(), 0);
    setenv("PSX_REWIND", "yes", 1);
    // No preference follows this init, so the flag seen next comes from the variable alone; "yes"
    // counts as on.
    psx_rewind_init();
    EXPECT_EQ(psx_rewind_enabled(), 1);
    // Must go before the next block, which checks what happens without the variable.
    unsetenv("PSX_REWIND");

    // Without the variable a later preference changes the live flag.
    psx_rewind_init();
    EXPECT_EQ(psx_rewind_enabled(), 0);
    psx_rewind_set_enabled(1);
    EXPECT_EQ(psx_rewind_enabled(), 1);

    psx_rewind_init();
    psx_rewind_set_enabled(1);
    // Installed after the preference is set and before configure, which is where the ring is
    // allocated.
    psx_rewind_set_calloc_for_tests(no_memory);
    kvtest::CapturedStdout captured_out2;
    psx_rewind_configure(1, kEntryPc);
    EXPECT_EQ(captured_out2.text(), "kestrovan: rewind alloc failed \xE2\x80\x94 disabled\n");
    EXPECT_EQ(psx_rewind_enabled(), 0);
    EXPECT_EQ(psx_rewind_ring(), nullptr);
    host_osd_init();
    // After the failed allocation the feature is off, so the toggle opens nothing, returns 0 and
    // tells the player through the on-screen text.
    EXPECT_EQ(psx_rewind_toggle(), 0);
    EXPECT_STREQ(host_osd_last_message(), "Rewind is off \xE2\x80\x94 enable it in Settings");
    EXPECT_FALSE(psx_rewind_is_open());
    psx_rewind_init();
}

// ---- captures and loads on the fake game ------------------------------------------

constexpr uint32_t kMain = 0x80011000u;
// The pc given to the check points and so recorded in the snapshots. It has its own guest
// function, so a load continues in resume_fn and not back in main_fn.
constexpr uint32_t kResume = 0x80011100u;

// Guest functions: nothing with a destructor may live in them, since the
// scheduler long-jumps across them.
int g_resumes;
// Taken at the moment of resuming, because the machine runs on afterwards and would no longer
// match the snapshot.
Digests g_at_resume;
// Polls reach the rewind only every few check points.
void main_fn(CPUState* cpu)
{
    // Enough passes for a poll to be reached. A successful load jumps out of this loop; if none
    // happens the loop ends and g_resumes stays 0.
    for (int i = 0; i < 1 << 16; i++)
        psx_check_interrupts_at(cpu, kResume);
}
void resume_fn(CPUState* cpu)
{
    // A count rather than a flag, so that a load resuming twice would be noticed.
    g_resumes++;
    g_at_resume = take_digests(*cpu);
}

// Joins the fake game to the rewind module. Tests advance time with frame() or with
// psx_rewind_note_frame, allow captures with a poll, and compare the thumbnails from strip() with
// the ring's own ticks.
class Rewind : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        psx_rewind_init();
        host_osd_init();
        host_keymap_load(nullptr);
        // The counter is a global that the guest functions share, so it outlives a test and needs
        // resetting.
        g_resumes = 0;
        fake_kernel_register(kMain, main_fn);
        fake_kernel_register(kResume, resume_fn);
    }
    void TearDown() override
    {
        psx_rewind_init();
        MachineTest::TearDown();
    }
    void configure(int interval)
    {
        psx_rewind_set_enabled(1);
        psx_rewind_set_interval(interval);
        kvtest::CapturedStdout captured_out;
        // Enabling and the interval come first because configure is what puts them to use. The
        // checksum and entry pc given here are the pair that a snapshot is checked against later.
        psx_rewind_configure(checksum(), kEntryPc);
        captured_out.text();
        // ASSERT returns from this helper only, so a test that calls it carries on after a failure
        // here.
        ASSERT_NE(psx_rewind_ring(), nullptr);
    }
    // One host frame of the game (whose check points are safe points too:
    // a capture left due is taken there), then a safe point when asked.
    void frame(bool safe_point)
    {
        // The order matters: the game's check points pass before the frame is counted. A capture
        // made due by this frame therefore waits for the poll below or for the next frame.
        fake_game_run_frames(&cpu_, 1);
        psx_rewind_note_frame();
        if (safe_point) {
            // Keeps the CPU's pc in step with the resume address handed to the poll.
            cpu_.pc = kResume;
            psx_rewind_poll(&cpu_, kResume);
        }
    }
    // The ticks in the order the browser shows them, left unsorted so that a wrong order would
    // show.
    std::vector<uint32_t> strip() const
    {
        std::vector<uint32_t> t;
        for (int32_t i = 0; i < psx_rewind_thumb_count(); i++)
            t.push_back(psx_rewind_thumb(i)->tick);
        return t;
    }
    // Presses and releases the keys through the held-state interface.
    void press(bool l, bool r, bool a, bool c, uint32_t& now)
    {
        // The time is passed by reference and moves 16 ms per call. A press is thus released well
        // before key repeat starts and counts as a single step.
        psx_rewind_nav_held(l, r, a, c, now += 16);
        psx_rewind_nav_held(false, false, false, false, now += 16);
    }
};

TEST_F(Rewind, CapturesAtTheIntervalWithThumbnailsOfTheDisplay)
{
    configure(4);
    EXPECT_EQ(psx_rewind_capture_due(), 0);
    frame(true); // the first frame is always due
    EXPECT_EQ(strip(), (std::vector<uint32_t>{1}));
    // The thumbnail samples the displayed picture.
    std::vector<uint32_t> shown(FG_WIDTH * FG_HEIGHT);
    // Renders the picture the game is showing, to compare against the thumbnail.
    fake_game_present(shown.data());
    const RewindThumb* t = psx_rewind_thumb(0);
    // Each thumbnail pixel takes one source pixel, with the division rounding down. (64, 48) reads
    // (160, 120), and the last pixel (127, 95) reads (317, 237). The mask keeps the top five bits
    // per colour, as many as the console's 15-bit pixels hold.
    for (auto [x, y] : {std::pair<int, int>{0, 0}, {64, 48}, {127, 95}, {100, 10}})
        EXPECT_EQ(t->pixels[y * REWIND_THUMB_W + x] & 0xFFF8F8F8u, (shown[(y * 240 / 96) * 320 + x * 320 / 128] | 0xFF000000u) & 0xFFF8F8F8u)
            << x << "," << y;
    for (int f = 2; f <= 12; f++)
        frame(true);
    // With interval 4 the captures after tick 1 fall on 5 and 9. The next would be 13, one frame
    // past the end of the loop.
    EXPECT_EQ(strip(), (std::vector<uint32_t>{1, 5, 9}));
    EXPECT_EQ(ticks_of(psx_rewind_ring()), (std::vector<uint32_t>{1, 5, 9}));
    // The selection is an index into the strip and follows the newest capture.
    EXPECT_EQ(psx_rewind_selection(), 2);
    // A raw snapshot that keeps only the bytes it uses.
    uint64_t size = 0;
    const uint8_t* snap = rbe_snap_ring_peek(psx_rewind_ring(), 9, &size);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(boot_state_check_buffer(snap, size, checksum(), kEntryPc, nullptr, 0), 1);
    EXPECT_EQ(psx_rewind_ring()->slots[2].size, size);

    // A due capture waits for a safe point; the browser stops counting.
    frame(false);
    // Frame 13 is four after tick 9, so a capture is due, but no safe point has come since the
    // frame was counted.
    EXPECT_EQ(psx_rewind_capture_due(), 1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    const uint32_t at = psx_rewind_frame();
    frame(true);
    // With the browser open a whole frame and a poll change nothing: the count stands still and
    // the due capture is not taken.
    EXPECT_EQ(psx_rewind_frame(), at);
    EXPECT_EQ(strip(), (std::vector<uint32_t>{1, 5, 9}));
}

// The arrays are sized at configure: a deeper setting afterwards waits for
// the next configure instead of running past them.
TEST_F(Rewind, ADepthSetWhileRunningWaitsForTheNextConfigure)
{
    psx_rewind_set_depth(50);
    configure(1);
    ASSERT_EQ(psx_rewind_depth(), 50u);
    psx_rewind_set_depth(100);
    // The getter reports the depth in use, not the one waiting for the next configure.
    EXPECT_EQ(psx_rewind_depth(), 50u);
    for (int f = 1; f <= 60; f++)
        frame(true);
    const std::vector<uint32_t> kept = strip();
    ASSERT_EQ(kept.size(), 50u);
    // Sixty captures into fifty places push out ticks 1 to 10.
    EXPECT_EQ(kept.front(), 11u);
    EXPECT_EQ(kept.back(), 60u);
    configure(1);
    EXPECT_EQ(psx_rewind_depth(), 100u);
}

// Frames counted until the next capture falls due, after one was taken.
int frames_until_due()
{
    // The limit of 30 is twice the longest interval used here, so a result of 0 means no capture
    // fell due. The loop takes no capture itself; the caller has to poll before counting again.
    for (int f = 1; f <= 30; f++) {
        psx_rewind_note_frame();
        if (psx_rewind_capture_due())
            return f;
    }
    return 0;
}

TEST_F(Rewind, TheFmvIntervalHoldsWhileMoviesOr24BitPicturesShow)
{
    configure(15);
    frame(true);
    EXPECT_EQ(frames_until_due(), 15);
    // Takes the due capture, so that the next count starts from zero.
    psx_rewind_poll(&cpu_, kResume);
    EXPECT_EQ(psx_rewind_capture_due(), 0);

    gpu_write_gp1(0x08000010u); // 320 wide, 24-bit colour
    ASSERT_EQ(gpu_display_is_depth24(), 1);
    EXPECT_EQ(frames_until_due(), 4);
    psx_rewind_poll(&cpu_, kResume);
    gpu_write_gp1(0x08000000u);
    ASSERT_EQ(gpu_display_is_depth24(), 0);

    // This time the display is back to 15-bit colour, so the decode alone has to select the short
    // interval. The counting loop runs no game code, so the cycle count does not move away from
    // it.
    mdec_last_color_decode_cycle = psx_cycle_count; // a movie frame was just decoded
    EXPECT_EQ(frames_until_due(), 4);
    psx_rewind_poll(&cpu_, kResume);
    // Wraps to a huge unsigned value, which does not count as a recent decode.
    mdec_last_color_decode_cycle = (uint64_t)-1000;
    EXPECT_EQ(frames_until_due(), 15);
}

TEST_F(Rewind, AcceptingTick20Of10To50LoadsItAndDropsTheNewer)
{
    configure(1);
    Digests at20{};
    for (int k = 1; k <= 5; k++) {
        // The game frame runs while nothing is due. Ten counted frames then make a capture due,
        // and the single poll takes it, so round k is captured at tick 10 * k in spite of the
        // interval of 1.
        fake_game_run_frames(&cpu_, 1);
        for (int f = 0; f < 10; f++)
            psx_rewind_note_frame();
        cpu_.pc = kResume;
        psx_rewind_poll(&cpu_, kResume);
        // Taken right after the poll, when the machine is still as the snapshot of tick 20
        // recorded it.
        if (k == 2)
            at20 = take_digests(cpu_);
    }
    ASSERT_EQ(strip(), (std::vector<uint32_t>{10, 20, 30, 40, 50}));
    disturb(); // the game goes on; nothing is due, so nothing is captured
    ASSERT_EQ(strip(), (std::vector<uint32_t>{10, 20, 30, 40, 50}));

    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_STREQ(host_osd_last_message(), "Rewind");
    // Opening selects the newest of the five, index 4.
    EXPECT_EQ(psx_rewind_selection(), 4);
    uint32_t now = 5000;
    // Keys held at opening do nothing until released.
    psx_rewind_nav_held(true, false, true, false, now);
    EXPECT_EQ(psx_rewind_selection(), 4);
    EXPECT_TRUE(psx_rewind_is_open());
    psx_rewind_nav_held(false, false, false, false, now += 16);
    for (int i = 0; i < 3; i++)
        press(true, false, false, false, now);
    // Three single presses go from index 4 to 1, which is tick 20.
    EXPECT_EQ(psx_rewind_selection(), 1);
    press(false, false, true, false, now);
    // Accepting closes the browser and stages the load; the machine itself changes later.
    EXPECT_FALSE(psx_rewind_is_open());

    // The staged load runs at the next safe point, inside the scheduler.
    cpu_.pc = kMain;
    // main_fn runs its check points until a poll performs the load, and the scheduler then
    // continues at kResume. That is why the jump needs a running scheduler.
    psx_scheduler_run(&cpu_);
    ASSERT_EQ(g_resumes, 1);
    EXPECT_EQ(g_at_resume.differing(at20), "");
    EXPECT_EQ(strip(), (std::vector<uint32_t>{10, 20}));
    // The ring and the strip have to lose the same ticks, or a thumbnail would stand for a
    // snapshot that is gone.
    EXPECT_EQ(ticks_of(psx_rewind_ring()), (std::vector<uint32_t>{10, 20}));
    EXPECT_EQ(psx_rewind_selection(), 1);
    EXPECT_EQ(psx_rewind_frame(), 20u);
    EXPECT_STREQ(host_osd_last_message(), "Rewind loaded");

    // Counting goes on from the loaded frame.
    frame(true);
    EXPECT_EQ(strip(), (std::vector<uint32_t>{10, 20, 21}));
}

TEST_F(Rewind, AFailedLoadKeepsTheRingAndTheMachineAndSaysSo)
{
    configure(1);
    for (int f = 1; f <= 3; f++)
        frame(true);
    // Tick 2's snapshot now says it resumes at a vector: refused before
    // anything changes.
    RbeSnapRing* ring = (RbeSnapRing*)psx_rewind_ring();
    for (uint32_t i = 0; i < ring->depth; i++) {
        if (!ring->slots[i].valid || ring->slots[i].tick != 2)
            continue;
        // Parses the stored bytes into sections, so that the patch lands inside the CPU section.
        const std::vector<SectionAt> s = sections_of(Bytes(ring->slots[i].data, ring->slots[i].data + ring->slots[i].size));
        const SectionAt* cpu = find_section(s, BOOT_STATE_SEC_CPU);
        ASSERT_NE(cpu, nullptr);
        uint32_t pc = 0;
        ASSERT_EQ(boot_state_peek_cpu_context_buffer(ring->slots[i].data, ring->slots[i].size, &pc, nullptr, nullptr), 1);
        // The payload starts 16 bytes after the section's offset. The scan goes word by word and
        // changes the first one equal to the recorded pc.
        for (size_t off = cpu->offset + 16; off + 4 <= cpu->offset + 16 + cpu->length; off += 4)
            if (std::memcmp(ring->slots[i].data + off, &pc, 4) == 0) {
                const uint32_t vec = 0x80000080u;
                std::memcpy(ring->slots[i].data + off, &vec, 4);
                break;
            }
        // Reads the context back, because another register could have held the same value and been
        // patched in place of the pc.
        ASSERT_EQ(boot_state_peek_cpu_context_buffer(ring->slots[i].data, ring->slots[i].size, &pc, nullptr, nullptr), 1);
        ASSERT_EQ(pc, 0x80000080u);
    }
    ASSERT_EQ(psx_rewind_toggle(), 1);
    // Opening selects tick 3, so one step back gives the patched tick 2.
    psx_rewind_move(-1);
    psx_rewind_accept();
    // Taken after the accept and before the poll, so it covers just the failed load.
    const Digests before = take_digests(cpu_);
    kvtest::CapturedStderr captured_err;
    psx_rewind_poll(&cpu_, kResume);
    const std::string err = captured_err.text();
    EXPECT_NE(err.find("kestrovan: rewind load of frame 2 failed (unusable resume pc)"), std::string::npos) << err;
    EXPECT_STREQ(host_osd_last_message(), "Rewind load failed");
    EXPECT_EQ(take_digests(cpu_).differing(before), "");
    EXPECT_EQ(strip(), (std::vector<uint32_t>{1, 2, 3}));
    // The frame count stays at 3 and does not jump to the 2 that was asked for.
    EXPECT_EQ(psx_rewind_frame(), 3u);
}

TEST_F(Rewind, HeldKeysRepeatAfter280AndThenEvery70Milliseconds)
{
    configure(1);
    for (int f = 1; f <= 10; f++)
        frame(true);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    // The result is the number of snapshots, not the distance moved: it is 10 although the
    // selection can go back only nine.
    EXPECT_EQ(psx_rewind_move(-100), 10);
    EXPECT_EQ(psx_rewind_selection(), 0);
    // A pass with no key held comes first, since keys count only once they have been released
    // after opening.
    psx_rewind_nav_held(false, false, false, false, 1000);
    psx_rewind_nav_held(false, true, false, false, 1000);
    EXPECT_EQ(psx_rewind_selection(), 1);
    // The press at 1000 steps at once. At 279 ms held nothing more happens, and at 280 the second
    // step comes. The following one is due at 1280 + 70 = 1350.
    psx_rewind_nav_held(false, true, false, false, 1279);
    EXPECT_EQ(psx_rewind_selection(), 1);
    psx_rewind_nav_held(false, true, false, false, 1280);
    EXPECT_EQ(psx_rewind_selection(), 2);
    psx_rewind_nav_held(false, true, false, false, 1349);
    EXPECT_EQ(psx_rewind_selection(), 2);
    psx_rewind_nav_held(false, true, false, false, 1350);
    EXPECT_EQ(psx_rewind_selection(), 3);
    // 150 ms have passed since the last step, room for two repeats, yet the selection moves by
    // one.
    psx_rewind_nav_held(false, true, false, false, 1500); // one step per pass at most
    EXPECT_EQ(psx_rewind_selection(), 4);
    psx_rewind_nav_held(false, false, false, false, 1510);
    psx_rewind_nav_held(false, false, false, false, 2000);
    EXPECT_EQ(psx_rewind_selection(), 4);
    // Clamped at both ends; cancel closes even with accept held.
    EXPECT_EQ(psx_rewind_move(100), 10);
    EXPECT_EQ(psx_rewind_selection(), 9);
    psx_rewind_nav_held(false, false, true, true, 2100);
    EXPECT_FALSE(psx_rewind_is_open());
    // A closed browser answers 0 and does not move.
    EXPECT_EQ(psx_rewind_move(-1), 0);
    psx_rewind_poll(&cpu_, kResume); // nothing was staged
    EXPECT_EQ(psx_rewind_frame(), 10u);
}

TEST_F(Rewind, ThePanelSlidesOverThe180MillisecondEase)
{
    configure(1);
    EXPECT_EQ(psx_rewind_needs_present(), 0);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_STREQ(host_osd_last_message(), "Rewind (no snaps yet)");
    EXPECT_EQ(psx_rewind_needs_present(), 1);
    // The outputs start with junk so that the call can be seen to reset them when there is no
    // image.
    void* px = (void*)1;
    int32_t w = 1, h = 1;
    EXPECT_EQ(psx_rewind_overlay_image(&px, &w, &h), 0);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
    // The first tick after the toggle sets the start of the slide, so it still reads 0.
    psx_rewind_present_tick(1000);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.0f);
    psx_rewind_present_tick(1090);
    // Halfway through the 180 ms the ease gives 1 - (1 - 0.5)^2 = 0.75: fast at first, then
    // slowing.
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.75f);
    EXPECT_EQ(psx_rewind_overlay_image(&px, &w, &h), 1);
    EXPECT_NE(px, nullptr);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 176);
    psx_rewind_present_tick(1180);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 1.0f);
    // The presenters place it at the bottom, over the text and volume,
    // under the menu.
    HostOsdLayer layers[4];
    // The 640 by 176 image is doubled to fill the width of 1280, which makes it 352 high and puts
    // its top at 960 - 352 = 608.
    host_osd_layers(1280, 960, layers);
    EXPECT_EQ(layers[HOST_OSD_LAYER_REWIND].width, 640);
    EXPECT_FLOAT_EQ(layers[HOST_OSD_LAYER_REWIND].y, 960.0f - 352.0f);
    EXPECT_FLOAT_EQ(layers[HOST_OSD_LAYER_REWIND].w, 1280.0f);
    EXPECT_FLOAT_EQ(layers[HOST_OSD_LAYER_REWIND].h, 352.0f);
    EXPECT_EQ(host_osd_needs_present(), 1);
    // Accept with nothing captured does nothing.
    psx_rewind_nav_held(false, false, false, false, 1200);
    psx_rewind_nav_held(false, false, true, false, 1216);
    EXPECT_TRUE(psx_rewind_is_open());
    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_FALSE(psx_rewind_is_open());
    // The browser is closed already, but the panel still has to be drawn until it has slid out.
    EXPECT_EQ(psx_rewind_needs_present(), 1);
    psx_rewind_present_tick(2000);
    // The closing slide also starts at its first tick, so the 820 ms since the last one do not
    // count.
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 1.0f);
    psx_rewind_present_tick(2090);
    // The same curve backwards: 1 - 0.75 at the halfway point.
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.25f);
    psx_rewind_present_tick(2180);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.0f);
    EXPECT_EQ(psx_rewind_needs_present(), 0);
    EXPECT_EQ(psx_rewind_overlay_image(&px, &w, &h), 0);
}

std::string golden(const std::string& name) { return std::string(KV_TEST_DATA_DIR) + "/rewind/" + name + ".png"; }

TEST_F(Rewind, ThePanelImageWithAndWithoutSnapshots)
{
    configure(1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_present_tick(1000);
    // 200 ms is past the end of the slide, so the picture is compared with the panel at rest.
    psx_rewind_present_tick(1200);
    void* px = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_EQ(psx_rewind_overlay_image(&px, &w, &h), 1);
    kvtest::expect_golden_png(golden("empty"), "rewind_empty", (const uint32_t*)px, w, h);
    psx_rewind_toggle();
    psx_rewind_present_tick(2000);
    psx_rewind_present_tick(2200);

    for (int f = 1; f <= 8; f++) {
        fake_game_run_frames(&cpu_, 1);
        // Five counted frames per capture put the ticks at 5, 10 and so on up to 40.
        for (int n = 0; n < 5; n++)
            psx_rewind_note_frame();
        psx_rewind_poll(&cpu_, kResume);
    }
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_present_tick(3000);
    psx_rewind_present_tick(3200);
    // Moves from the newest, index 7, to index 4, so the picture shows a selection with snapshots
    // on both sides.
    psx_rewind_move(-3);
    ASSERT_EQ(psx_rewind_overlay_image(&px, &w, &h), 1);
    kvtest::expect_golden_png(golden("strip"), "rewind_strip", (const uint32_t*)px, w, h);
}

} // namespace
