// Context build, scale, swap interval, the fallback on every build failure,
// a GPU reset under a live pipeline, and shutdown.
#include <gtest/gtest.h>

#include "captured_output.h"
#include "gl_test_util.h"
#include "gpu/gpu_sw_renderer.h"
#include "case_names.h"

using namespace kvtest;

namespace {

// Unlike tests that call start(), most of these select the backend, reset the GPU and call build()
// themselves, so they can set scale, swap interval or a fault beforehand and check what the build
// prints.
class GlContext : public GlTest {
protected:
    // Builds on a fresh window, returning the result and what it printed.
    int32_t build(std::string* out)
    {
        // An open window is used again, so a test can shut the renderer down and build a second
        // time.
        if (!window_) {
            // EXPECT with a plain return, because the ASSERT macros return no value and do not
            // compile in a function that must give one. On this path *out is left as it was.
            EXPECT_EQ(open_gl_window(&window_), "");
            if (!window_)
                return 0;
        }
        kvtest::CapturedStdout captured_out;
        const int32_t ok = gl_renderer_init_context(window_);
        *out = captured_out.text();
        return ok;
    }
};

// Looks at the CPU VRAM without a read-back; some tests use this to show that a pixel is still on
// the GPU alone.
uint16_t vram_at(int x, int y) { return gpu_get_vram()[(size_t)y * 1024 + (size_t)x]; }

// The space after the last hex escape matters: a hex digit there would be read as part of the
// escape.
const char kFallback[] = "kestrovan: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n";

} // namespace

TEST_F(GlContext, BuildPrintsContextAndPipelineLines)
{
    std::string out;
    kvtest::CapturedStdout captured_out;
    gr_set_backend(GR_BACKEND_OPENGL);
    // Read before build() starts a capture of its own.
    const std::string selected = captured_out.text();
    EXPECT_EQ(selected, "kestrovan: renderer = opengl (opengl)\n");
    gpu_init();
    gr_set_scale(2);
    ASSERT_EQ(build(&out), 1) << out;
    // rfind with position 0 tests for a prefix; the text after the bracket is left open.
    EXPECT_EQ(out.rfind("kestrovan: OpenGL context created (", 0), 0u) << out;
    EXPECT_NE(out.find("kestrovan: GL GPU pipeline ready (internal scale 2x, mask-bit stencil, texture window, GPU "
                       "copy/upload)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(gr_scale(), 2);
    EXPECT_NE(SDL_GL_GetCurrentContext(), nullptr);
    // The first pipeline must be gone before the next build. The scale is not requested again, yet
    // the second ready line still says 2x, so the request outlives a shutdown.
    gl_renderer_shutdown();

    gl_renderer_set_cpu_auth_dual(1);
    ASSERT_EQ(build(&out), 1) << out;
    EXPECT_NE(out.find("kestrovan: GL GPU pipeline ready (dual-raster, internal scale 2x, SW@1x authority, no FBO "
                       "readback)\n"),
              std::string::npos)
        << out;
}

TEST_F(GlContext, ScaleRequestsClampAndApplyAtTheNextBuild)
{
    select_backend(GR_BACKEND_OPENGL);
    gpu_init();
    // Pairs of requested and stored scale: below 1 becomes 1, above 4 becomes 4.
    const int32_t cases[][2] = {{-3, 1}, {0, 1}, {1, 1}, {3, 3}, {4, 4}, {5, 4}, {9, 4}};
    for (const auto& c : cases) {
        gr_set_scale(c[0]);
        EXPECT_EQ(glr::s_req_scale, c[1]) << c[0];
        EXPECT_EQ(sw_renderer_scale(), 1) << "the software copy stays at native resolution";
    }
    gr_set_scale(3);
    std::string out;
    ASSERT_EQ(build(&out), 1) << out;
    EXPECT_EQ(gr_scale(), 3);
    // This request is kept for later: the running pipeline stays at 3, and the build after the
    // shutdown comes up at 1.
    gr_set_scale(1);
    EXPECT_EQ(gr_scale(), 3) << "the scale of a running pipeline is fixed";
    gl_renderer_shutdown();
    ASSERT_EQ(build(&out), 1) << out;
    EXPECT_EQ(gr_scale(), 1);
}

TEST_F(GlContext, RefusedAdaptiveIntervalLeavesOne)
{
    select_backend(GR_BACKEND_OPENGL);
    gpu_init();
    gl_renderer_set_swap_interval(-1);
    EXPECT_EQ(glr::s_swap_interval, -1) << "without a context the request is only stored";
    std::string out;
    ASSERT_EQ(build(&out), 1) << out;
    // Expects a driver that refuses -1, where the build settles on 1. The same request is then
    // made with a live context and ends the same way.
    EXPECT_EQ(glr::s_swap_interval, 1);
    gl_renderer_set_swap_interval(-1);
    EXPECT_EQ(glr::s_swap_interval, 1);
    // An interval the driver accepts is stored as given, so 1 is not simply the answer to
    // everything.
    gl_renderer_set_swap_interval(0);
    EXPECT_EQ(glr::s_swap_interval, 0);
}

TEST_F(GlContext, WholeVramIsQueuedAtBuildSoTheFirstGpuUseSeesTheCpuVram)
{
    select_backend(GR_BACKEND_OPENGL);
    gpu_init();
    gp0_full_area();
    // Written while no pipeline exists: CPU VRAM only.
    gp0_upload(100, 50, 4, 1, {0x1234, 0x0421, 0x7FFF, 0x8001});
    std::string out;
    ASSERT_EQ(build(&out), 1) << out;
    GlPendingUploads p;
    gl_renderer_diag(nullptr, &p, nullptr);
    // One rectangle with inclusive corners covers all 1024 x 512 pixels.
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.x0, 0);
    EXPECT_EQ(p.y0, 0);
    EXPECT_EQ(p.x1, 1023);
    EXPECT_EQ(p.y1, 511);
    // The copy runs on the GPU, so the right pixels can arrive only if the queued upload went in
    // first.
    gp0_words({0x80000000u, xy(100, 50), xy(200, 60), 0x00010004u}); // copy on the GPU
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(200, 60), 0x1234);
    EXPECT_EQ(vram_at(201, 60), 0x0421);
    EXPECT_EQ(vram_at(202, 60), 0x7FFF);
    // Also shows that bit 15 survives the upload, the copy and the read-back.
    EXPECT_EQ(vram_at(203, 60), 0x8001);
}

// One way for the build to fail. entry names the GL function to treat as missing and is null for
// the other faults; line is searched for anywhere in the output.
struct FaultCase {
    const char* name;
    int32_t fault;
    const char* entry;
    const char* line; // printed before the fallback line
};

// Prints the case by its name; the default would dump bytes that include pointer values.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class GlBuildFault : public GlContext, public testing::WithParamInterface<FaultCase> {};

TEST_P(GlBuildFault, EndsInTheFallbackWithNoContextAndSoftwareDrawing)
{
    const FaultCase& c = GetParam();
    select_backend(GR_BACKEND_OPENGL);
    gpu_init();
    // Set right before build(), so that the build is what runs into the fault.
    gl_renderer_test_inject_fault(c.fault, c.entry);
    std::string out;
    EXPECT_EQ(build(&out), 0);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find(kFallback), std::string::npos) << out;
    EXPECT_EQ(out.find("GL GPU pipeline ready"), std::string::npos) << out;
    // A failed build must leave nothing half made: no current context, no stored one, and the
    // raster flag at 0.
    EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr);
    EXPECT_EQ(glr::s_ctx, nullptr);
    EXPECT_EQ(glr::s_raster_ok, 0);

    // The table stays selected and draws through the software rasterizer.
    EXPECT_EQ(gr_backend(), GR_BACKEND_OPENGL);
    gp0_full_area();
    gp0_words({0x60000000u | 0x0000F8u, xy(10, 10), 0x00040004u});
    // Read with no sync in between: the software rasterizer has already written the CPU VRAM.
    EXPECT_EQ(vram_at(11, 11), 0x001F);
    gp0_words({0x20000000u | 0x00F800u, xy(40, 40), xy(60, 40), xy(40, 60)});
    EXPECT_EQ(vram_at(42, 42), 0x03E0);
    // The same pixel through the selected backend's read, which has to work without a context too.
    EXPECT_EQ(gr_vram_read(11, 11), 0x001F);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, GlBuildFault,
                         testing::Values(FaultCase{"missing_entry_point", GL_FAULT_ENTRY_POINT, "glBlitFramebuffer", ""},
                                         FaultCase{"compile", GL_FAULT_COMPILE, nullptr,
                                                   "kestrovan: GL shader compile failed: "},
                                         FaultCase{"link", GL_FAULT_LINK, nullptr,
                                                   "kestrovan: GL program link failed: "},
                                         FaultCase{"incomplete_framebuffer", GL_FAULT_FBO, nullptr,
                                                   "kestrovan: GL FBO incomplete (0x"}),
                         [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST_F(GlContext, GpuResetUnderALivePipelineKeepsTheGpuDrawing)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    gp0_full_area();
    gp0_words({0x02000000u | 0x0000F8u, xy(64, 0), 0x00100010u});  // a fill, drawn at once
    gp0_words({0x60000000u | 0xF8F8F8u, xy(0, 0), 0x00100010u});    // a rectangle, still queued
    // At this point one drawing is finished on the GPU and the other still waits in a batch. The
    // reset may neither drop the batch nor upload older CPU pixels over the fill.
    gpu_write_gp1(0x00000000u);                                      // reset, VRAM kept
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(5, 5), 0x7FFF) << "the queued rectangle is drawn";
    EXPECT_EQ(vram_at(70, 5), 0x001F) << "the fill is not restaged over";
}

TEST_F(GlContext, ShutdownBringsTheCpuVramUpToDate)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    gp0_words({0x60000000u | 0x00F800u, xy(20, 20), 0x00040004u});
    EXPECT_EQ(vram_at(21, 21), 0) << "drawn on the GPU only";
    // The read-back has to happen while the context still exists; afterwards the GPU's pixels are
    // gone.
    gl_renderer_shutdown();
    EXPECT_EQ(vram_at(21, 21), 0x03E0);
    EXPECT_EQ(glr::s_raster_ok, 0);
    EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr);
}
