/*
 * Sets up and tears down the OpenGL renderer around a test and offers short ways to feed it GP0
 * words, read its counters and capture a presented picture. start() opens the window, selects the
 * OpenGL table, initialises the GPU core and only then builds the GL context; TearDown() ends on
 * the software table. The GP0 helpers go through gpu_write_gp0, so they act on whichever backend
 * is selected.
 */
#include "gl_test_util.h"

#include "captured_output.h"
#include "host/present_ring.h"
#include "golden_picture.h"
#include "test_files.h"
#include "xvfb_server.h"

namespace {

// Registered during static initialisation, so it is in place before the tests run; googletest owns
// the object from then on.
testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

} // namespace

namespace kvtest {

std::string open_gl_window(SDL_Window** window, int w, int h)
{
    const std::string why = XvfbEnvironment::ensure();
    if (!why.empty())
        return "the X server for this test could not start: " + why;
    std::string err;
    *window = open_test_window(true, w, h, &err);
    return *window ? "" : err;
}

void GlTest::start(int scale, int win_w, int win_h)
{
    const std::string why = open_gl_window(&window_, win_w, win_h);
    // A failed ASSERT leaves start() only, so a test body calling it directly carries on unless it
    // wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(why, "");
    ASSERT_NE(window_, nullptr) << why;
    kvtest::CapturedStdout captured_out;
    gr_set_backend(GR_BACKEND_OPENGL);
    gpu_init();
    gr_set_scale(scale);
    const int32_t ok = gl_renderer_init_context(window_);
    const std::string out = captured_out.text();
    ASSERT_EQ(ok, 1) << out;
    gp0_full_area();
}

void GlTest::TearDown()
{
    // The renderer goes down while its window still exists. The settings reset below are global
    // and would otherwise carry over into the next test.
    gl_renderer_shutdown();
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_test_inject_fault(GL_FAULT_NONE, nullptr);
    gl_renderer_test_edit_programs(nullptr);
    select_backend(GR_BACKEND_SOFTWARE);
    if (window_)
        close_test_window(window_);
    window_ = nullptr;
}

void select_backend(int32_t which)
{
    kvtest::CapturedStdout captured_out;
    gr_set_backend(which);
    (void)captured_out.text();
}

void gp0_words(const std::vector<uint32_t>& words)
{
    for (uint32_t w : words)
        gpu_write_gp0(w);
}

void gp0_upload(int x, int y, int w, int h, const std::vector<uint16_t>& px)
{
    gp0_words({0xA0000000u, (uint32_t)y << 16 | (uint32_t)x, (uint32_t)h << 16 | (uint32_t)w});
    const size_t n = (size_t)w * (size_t)h;
    // Two halfwords per word, the first in the low half. Values missing from px are sent as 0, and
    // an odd count pads the last high half: 3 x 1 pixels take two words.
    for (size_t i = 0; i < n; i += 2) {
        const uint32_t lo = i < px.size() ? px[i] : 0, hi = i + 1 < n && i + 1 < px.size() ? px[i + 1] : 0;
        gpu_write_gp0(lo | hi << 16);
    }
}

void gp0_full_area() { gp0_words({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u, 0xE6000000u}); }

uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }

int coh_count(uint64_t from, uint8_t kind)
{
    int n = 0;
    GlCohEvent e;
    for (uint64_t i = from; i < gl_renderer_coh_total(); i++)
        if (gl_renderer_coh_get(i, &e) && e.kind == kind)
            n++;
    return n;
}

GlRendererCounters counters()
{
    GlRendererCounters c;
    gl_renderer_counters(&c);
    return c;
}

std::vector<uint32_t> present_shot(const std::function<void()>& present, int* w, int* h)
{
    const std::string dir = make_temp_dir("gl_shot");
    const uint32_t seq = present_shot_seq();
    EXPECT_EQ(present_shot_request((dir + "/shot.png").c_str()), 1);
    present();
    std::vector<uint32_t> px;
    // Exactly one finished, successful shot counts; otherwise px stays empty and w and h are not
    // written.
    if (present_shot_seq() == seq + 1 && present_shot_ok() == 1)
        px = load_png_argb(dir + "/shot.png", w, h);
    remove_tree(dir);
    return px;
}

} // namespace kvtest
