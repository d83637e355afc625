// Present ring, load-transition ring and present screenshot requests.
#include <gtest/gtest.h>

#include <string>

#include "gpu/gpu_render.h"
#include "host/present_ring.h"
#include "platform/message_box.h"

// The rings live as long as the process: each test counts from where the
// tests before it left them.
TEST(PresentRing, OldestReadableEntryAndWrap)
{
    // Publishes any entry an earlier test left pending, so that base is the index the first commit
    // below will take.
    present_ring_publish();
    const uint64_t base = present_ring_total();
    // Each commit publishes the entry before it, so the last of these still needs the explicit
    // publish that follows. The loop runs ten past the ring's size, which overwrites the entries
    // at base to base + 9.
    for (uint32_t i = 0; i < PRESENT_RING_SIZE + 10; i++)
        present_ring_commit(PRESENT_KIND_CANONICAL, (uint16_t)i, 240, (uint16_t)i);
    present_ring_publish();
    const uint64_t total = present_ring_total();
    ASSERT_EQ(total - base, PRESENT_RING_SIZE + 10u);
    PresentRingEntry e;
    // total - PRESENT_RING_SIZE is base + 10, the commit made with i = 10, hence the width of 10.
    // One index lower has been overwritten, and total itself is one past the newest entry.
    EXPECT_EQ(present_ring_get(total - PRESENT_RING_SIZE, &e), 1);
    EXPECT_EQ(e.width, 10);
    EXPECT_EQ(present_ring_get(total - PRESENT_RING_SIZE - 1, &e), 0);
    EXPECT_EQ(present_ring_get(total, &e), 0);
    EXPECT_EQ(present_ring_get(total - 1, &e), 1);
    EXPECT_EQ(e.present_width, (uint16_t)(PRESENT_RING_SIZE + 9));
    EXPECT_EQ(e.kind, PRESENT_KIND_CANONICAL);
    EXPECT_EQ(e.wide_fallback, 0);
}

TEST(PresentRing, NewestEntryIsReadableOnlyOncePublished)
{
    present_ring_publish();
    const uint64_t base = present_ring_total();
    // The returned pointer reaches the pending entry, which the total does not count yet. Its
    // fields may be changed through it until the next commit.
    PresentRingEntry* e = present_ring_commit(PRESENT_KIND_WIDE, 320, 240, 426);
    PresentRingEntry out;
    EXPECT_EQ(present_ring_total(), base);
    EXPECT_EQ(present_ring_get(base, &out), 0) << "still being written (the routing may rewrite it)";
    e->kind = PRESENT_KIND_CANONICAL;
    e->wide_fallback = 1;
    // This commit publishes the entry above with its rewritten fields. The blank one stays
    // pending, which is why a test has to publish before it reads its base.
    present_ring_commit(PRESENT_KIND_BLANK, 0, 0, 0);
    ASSERT_EQ(present_ring_get(base, &out), 1);
    EXPECT_EQ(out.kind, PRESENT_KIND_CANONICAL);
    EXPECT_EQ(out.wide_fallback, 1);
}

TEST(LoadTransitions, RecordsChangesOnlyFirstAlways)
{
    load_transition_reset_for_boot(); // a run's first frame
    const uint64_t base = load_transition_total();
    load_transition_note(1, 10, 0, 0, 0, 0);
    load_transition_note(2, 20, 0, 0, 0, 0);
    // Three of the five notes are kept: frame 1 as the first after the reset, frame 3 for its
    // changed states and frame 5 for its changed last argument. Frame 2 repeats frame 1, and frame
    // 4 differs from frame 3 only in the load run, which does not count as a change.
    load_transition_note(3, 30, 1, 1, 1, 0);
    load_transition_note(4, 40, 2, 1, 1, 0);
    load_transition_note(5, 50, 70000, 1, 1, 1);
    ASSERT_EQ(load_transition_total() - base, 3u);
    LoadTransitionEntry e;
    ASSERT_EQ(load_transition_get(base, &e), 1);
    EXPECT_EQ(e.frame, 1u);
    ASSERT_EQ(load_transition_get(base + 2, &e), 1);
    EXPECT_EQ(e.frame, 5u);
    EXPECT_EQ(e.host_ms, 50u);
    // A run of 70000 saturates at 65535; plain truncation to 16 bits would give 4464.
    EXPECT_EQ(e.load_run, 0xFFFF);
    EXPECT_EQ(e.turbo, 1);
    EXPECT_EQ(load_transition_get(base + 3, &e), 0);
    // The alternating argument makes each note a change, so the loop fills the whole ring and
    // pushes out the three entries above.
    for (uint32_t i = 0; i < LOAD_TRANSITION_RING_SIZE; i++)
        load_transition_note(10 + i, 0, 0, (int32_t)(i & 1), 0, 0);
    EXPECT_EQ(load_transition_get(load_transition_total() - LOAD_TRANSITION_RING_SIZE, &e), 1);
    EXPECT_EQ(load_transition_get(load_transition_total() - LOAD_TRANSITION_RING_SIZE - 1, &e), 0);
}

// A path of any length is staged and taken whole: one cut to fit would
// name another file.
TEST(PresentShot, PathsAreStagedWhole)
{
    const std::string longest = "/tmp/" + std::string(4082, 'a') + ".png";
    ASSERT_EQ(longest.size(), 4091u);
    EXPECT_EQ(present_shot_request(""), 0);
    EXPECT_EQ(present_shot_request(nullptr), 0);
    EXPECT_EQ(present_shot_request(longest.c_str()), 1);
    // There is one slot: this request replaces the long path still waiting in it, and the first
    // take empties it.
    EXPECT_EQ(present_shot_request("/tmp/kv_shots_fixed/A-b.c.png"), 1);
    std::string taken;
    ASSERT_EQ(present_shot_take(taken), 1);
    EXPECT_EQ(taken, "/tmp/kv_shots_fixed/A-b.c.png") << "a new request replaces the path";
    EXPECT_EQ(present_shot_take(taken), 0);
    ASSERT_EQ(present_shot_request(longest.c_str()), 1);
    ASSERT_EQ(present_shot_take(taken), 1);
    EXPECT_EQ(taken, longest);
}

TEST(PresentShot, DoneCounts)
{
    const uint32_t seq = present_shot_seq();
    present_shot_done(1);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 1u);
    // A nonzero result other than 1 still reads back as 1.
    present_shot_done(7);
    EXPECT_EQ(present_shot_ok(), 1u);
    present_shot_done(0);
    EXPECT_EQ(present_shot_ok(), 0u);
}

TEST(PresentShot, RefusedHeadlessAndUnderVulkan)
{
    g_headless = 1;
    EXPECT_EQ(present_shot_request("/tmp/a.png"), 0);
    g_headless = 0;
    // Installs the current table again under the Vulkan tag, so only the backend's identity
    // changes and no Vulkan device is needed.
    gr_install_table(gr_active_table(), GR_BACKEND_VULKAN);
    EXPECT_EQ(present_shot_request("/tmp/a.png"), 0);
    gr_install_table(gr_active_table(), GR_BACKEND_SOFTWARE);
    EXPECT_EQ(present_shot_request("/tmp/a.png"), 1);
    // Takes the path so that it is not left staged for a later test.
    std::string taken;
    EXPECT_EQ(present_shot_take(taken), 1);
}
