// Shared set-up of the OpenGL renderer tests: the X server of the test
// program, a hidden window, the GPU core on the OpenGL table and a built
// context at a given scale.
#ifndef KESTROVAN_TESTS_RENDERERS_GL_TEST_UTIL_H
#define KESTROVAN_TESTS_RENDERERS_GL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "renderers/gl_internal.h"
#include "test_window.h"

namespace kvtest {

class GlTest : public testing::Test {
protected:
    // Builds the pipeline at `scale` on a hidden window of win_w x win_h
    // pixels; the test fails when it cannot.
    void start(int scale = 1, int win_w = 320, int win_h = 240);
    void TearDown() override;
    SDL_Window* window_ = nullptr;
};

// The test program's X server (started on first use) and a hidden window
// for OpenGL on it; "" or why not.
std::string open_gl_window(SDL_Window** window, int w = 320, int h = 240);
// gr_set_backend without its report line.
void select_backend(int32_t which);
// GP0 words, one after another.
void gp0_words(const std::vector<uint32_t>& words);
// A CPU-to-VRAM transfer of w x h halfwords through GP0.
void gp0_upload(int x, int y, int w, int h, const std::vector<uint16_t>& px);
// Drawing area over all of VRAM, no offset, masks off.
void gp0_full_area();
uint32_t xy(int32_t x, int32_t y);

// Coherence events of one kind recorded since index `from`.
int coh_count(uint64_t from, uint8_t kind);
GlRendererCounters counters();

// A screenshot of the next present: requests it, runs `present`, and reads
// the written picture (0xFFRRGGBB, rows top to bottom); empty when no shot
// was written.
std::vector<uint32_t> present_shot(const std::function<void()>& present, int* w, int* h);

} // namespace kvtest

#endif
