// Headless host frames: no presentation, no pacing, pads released, and the
// guest's drawing still goes on.
#include <gtest/gtest.h>

#include "devices/sio.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/present_ring.h"
#include "platform/message_box.h"
#include "present_test_util.h"

TEST(FrameHeadless, FramesAreSkippedAndPadsReleased)
{
    g_headless = 1;
    const uint64_t presented = present_ring_total(), notes = load_transition_total();
    kvh::Display d;
    kvh::gpu_display(d);
    kvh::draw_test_scene(320, 240);
    sio_init();
    sio_set_pad_state_slot(0, 0x0000u);
    for (int i = 0; i < 10; i++) {
        const HostFrameResult r = sdl_vblank_present_body();
        EXPECT_TRUE(r.skipped);
        EXPECT_FALSE(r.netplay);
        EXPECT_EQ(r.admit_frame, -1);
    }
    EXPECT_EQ(s_frame_count, 10u);
    EXPECT_EQ(present_ring_total(), presented);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu);
    // The first frame noted the load state, as every first frame does.
    EXPECT_EQ(load_transition_total(), notes + 1u);
}
