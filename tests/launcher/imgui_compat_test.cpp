// The compatibility calls for later Dear ImGui widgets, in headless frames.
#include <gtest/gtest.h>

#include "headless_gui.h"
#include "platform/imgui_compat.h"

TEST(ImguiCompat, ALinkReportsItsClickAndTooltipsWaitForTheNormalDelay)
{
    kvtest::HeadlessGui gui(400, 300);
    int clicks = 0, text_ready = 0, button_ready = 0;
    const auto draw = [&] {
        if (kv_imgui_text_link("Open the manual", ImVec4(0.3f, 0.6f, 1.0f, 1.0f)))
            clicks++;
        text_ready = kv_imgui_item_hovered_delay_normal();
        ImGui::Button("Help");
        button_ready = kv_imgui_item_hovered_delay_normal();
    };
    gui.frame(draw);
    ASSERT_TRUE(gui.click_text("Open the manual"));
    gui.frame(draw);
    gui.frame(draw);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
    // Resting on the text: ready only after 0.40 s of frames (1/60 s each).
    int frames = 0;
    text_ready = 0;
    while (!text_ready && frames < 60) {
        gui.frame(draw);
        frames++;
    }
    EXPECT_GE(frames, 20);
    EXPECT_LE(frames, 26);
    EXPECT_EQ(button_ready, 0);
    ASSERT_TRUE(gui.click_text("Help")); // moves the mouse there
    frames = 0;
    while (!button_ready && frames < 60) {
        gui.frame(draw);
        frames++;
    }
    EXPECT_GE(frames, 20);
    EXPECT_LE(frames, 28);
}
