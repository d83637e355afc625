// Shared set-up of the Vulkan renderer tests: the test program's X server,
// lavapipe with the validation layer (every report fails the test), a
// hidden Vulkan window, the GPU core on the Vulkan table and a built
// context at a given scale; and small tools to look inside the GPU copies.
#ifndef KESTROVAN_TESTS_RENDERERS_VK_TEST_UTIL_H
#define KESTROVAN_TESTS_RENDERERS_VK_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "renderers/vk_internal.h"
#include "test_window.h"

namespace kvtest {

class VkTest : public testing::Test {
protected:
    // Builds the context at `scale`; the test fails when it cannot.
    void start(int scale = 1, int win_w = 320, int win_h = 240);
    // Builds the context and returns what it printed and its result.
    int32_t start_capturing(std::string* out, int scale = 1, int win_w = 320, int win_h = 240);
    // The X server, the Vulkan environment and the window, without a
    // context; the test fails when any is missing.
    void open_window(int w = 320, int h = 240);
    void TearDown() override;
    SDL_Window* window_ = nullptr;
};

// The validation layer's reports since the last look; "" when none.
std::string validation_reports();

// The high-resolution VRAM image as RGBA bytes (red in the low byte),
// w x h image pixels from (x, y).
std::vector<uint32_t> read_vram_image(int x, int y, int w, int h);
// An untextured quad over VRAM pixels (x0, y0)-(x1, y1) in one colour
// (channels and alpha 0..1), drawn through the geometry batch with the
// given semi-transparency (-1 opaque) and mask bits.
void draw_quad(float x0, float y0, float x1, float y1, const float rgba[4], int32_t semi, int32_t mask_set,
               int32_t mask_check);

VkRendererCounters vk_counters();
uint16_t vram_at(int x, int y);
std::vector<uint16_t> vram_copy();

} // namespace kvtest

#endif
