// Context build, scale, swap interval, the fallback on every build failure
// and shutdown.
#include <gtest/gtest.h>

#include "gl_test_util.h"
#include "gpu/gpu_sw_renderer.h"

using namespace kvtest;

namespace {

class GlContext : public GlTest {};

} // namespace

TEST_F(GlContext, BuildPrintsContextAndPipelineLines)
{
    std::string why;
    window_ = open_test_window(true, 320, 240, &why);
    ASSERT_NE(window_, nullptr) << why;
    testing::internal::CaptureStdout();
    gr_set_backend(GR_BACKEND_OPENGL);
    gpu_init();
    gr_set_scale(2);
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestrovan: renderer = opengl (opengl)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kestrovan: OpenGL context created ("), std::string::npos) << out;
    EXPECT_NE(out.find("kestrovan: GL GPU pipeline ready (internal scale 2x, mask-bit stencil, texture window, GPU "
                       "copy/upload)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(gr_scale(), 2);
    EXPECT_NE(SDL_GL_GetCurrentContext(), nullptr);
}
