// The renderer backend table: slot order, selection with its fallback
// lines, forwarding with 16-bit narrowing and the empty slots.
#include <gtest/gtest.h>

#include <cstddef>

#include "captured_output.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/gpu_vk_renderer.h"

namespace {

std::vector<std::string> g_seen;
// Holds the colour that a stub below last received, after the forwarder has converted it.
uint32_t g_last_color = 0;

void s_fill(int32_t, int32_t, int32_t, int32_t, uint16_t c) { g_last_color = c; }
void s_line(int32_t, int32_t, int32_t, int32_t, uint16_t c) { g_last_color = c; }
// The 77 is a marker: it differs from the 0 that an empty slot answers, so a test can tell whether
// the stub was reached.
int32_t s_render_wide(uint32_t*, int32_t, int32_t, int32_t, int32_t) { return 77; }

// Starts from the full software table, swaps in the two colour stubs and empties the optional
// slots. The argument decides whether render_wide_display is filled. The table is returned by
// value, and the caller has to keep it alive for as long as it is installed.
GrBackend partial_table(int with_wide_display)
{
    GrBackend t = SW_BACKEND;
    t.name = "vulkan";
    t.fill_rect = s_fill;
    t.draw_line = s_line;
    t.set_precise_triangle = nullptr;
    t.set_perspective_triangle = nullptr;
    t.wide_configure = nullptr;
    t.wide_set_target = nullptr;
    t.wide_disable_target = nullptr;
    t.wide_clear = nullptr;
    t.wide_clear_margins = nullptr;
    t.render_wide_display = with_wide_display ? s_render_wide : nullptr;
    t.wide_dump_full = nullptr;
    return t;
}

// The tables the tests install live on their stack: the software table is
// active again after each test.
class GpuRender : public ::testing::Test {
protected:
    // Selecting the backend is not enough, since one test points the renderer at its own array.
    // The init call brings it back to the GPU's VRAM.
    void TearDown() override
    {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        gr_init(gpu_get_vram());
    }
};

} // namespace

TEST_F(GpuRender, SlotOrder)
{
    // Each member is one pointer wide, so a slot's offset is its index times the pointer size. A
    // member added in the middle shifts all later ones and breaks tables that are filled by
    // position.
    const size_t p = sizeof(void*);
    EXPECT_EQ(offsetof(GrBackend, name), 0 * p);
    EXPECT_EQ(offsetof(GrBackend, init), 1 * p);
    EXPECT_EQ(offsetof(GrBackend, set_precise_triangle), 10 * p);
    EXPECT_EQ(offsetof(GrBackend, fill_rect), 12 * p);
    EXPECT_EQ(offsetof(GrBackend, draw_flat_triangle), 14 * p);
    EXPECT_EQ(offsetof(GrBackend, draw_shaded_line), 22 * p);
    EXPECT_EQ(offsetof(GrBackend, render_display), 23 * p);
    EXPECT_EQ(offsetof(GrBackend, vram_write), 25 * p);
    EXPECT_EQ(offsetof(GrBackend, set_draw_area), 29 * p);
    EXPECT_EQ(offsetof(GrBackend, set_draw_offset), 31 * p);
    EXPECT_EQ(offsetof(GrBackend, wide_configure), 32 * p);
    EXPECT_EQ(offsetof(GrBackend, render_wide_display), 37 * p);
    EXPECT_EQ(offsetof(GrBackend, wide_dump_full), 38 * p);
}

// The table is chosen once for the process, so earlier tests may have
// chosen another: selection 0 is what start-up makes of "software".
TEST_F(GpuRender, SoftwareTableIsCompleteAndSelectionZeroActivatesIt)
{
    EXPECT_STREQ(SW_BACKEND.name, "software");
    // Reads the table as a plain array of pointers, so a failure reports the slot index. The 39
    // matches the last slot, 38, in the test above and must grow with the struct.
    const void* const* slots = reinterpret_cast<const void* const*>(&SW_BACKEND);
    for (int i = 0; i < 39; i++)
        EXPECT_NE(slots[i], nullptr) << i;
    gr_set_backend(0);
    EXPECT_EQ(gr_active_table(), &SW_BACKEND);
    EXPECT_EQ(gr_backend(), 0);
}

TEST_F(GpuRender, SelectionTakesTheHardwareTablesAndFallsBackForOthers)
{
    struct Case {
        int32_t which;
        const char* out;
        int32_t effective;
        const GrBackend* table;
    };
    // Selections 1 and 2 print a line and take their hardware table. The unknown number 7 falls
    // back to software without printing, just as 0 does.
    const Case cases[] = {
        {1, "kestrovan: renderer = opengl (opengl)\n", 1, &GL_BACKEND},
        {2, "kestrovan: renderer = vulkan (vulkan)\n", 2, &VK_BACKEND},
        {7, "", 0, &SW_BACKEND},
        {0, "", 0, &SW_BACKEND},
    };
    for (const Case& c : cases) {
        // A different table is active before each selection, so a match proves that this call
        // installed the expected one. The local table dies at the end of the round, by which time
        // the selection has replaced it.
        GrBackend other = partial_table(0);
        gr_install_table(&other, 2);
        kvtest::CapturedStdout captured_out;
        gr_set_backend(c.which);
        EXPECT_EQ(captured_out.text(), c.out);
        EXPECT_EQ(gr_backend(), c.effective);
        EXPECT_EQ(gr_active_table(), c.table);
    }
    gr_set_backend(0);
}

TEST_F(GpuRender, ForwardersNarrowSixteenBitArguments)
{
    GrBackend t = partial_table(0);
    gr_install_table(&t, 2);
    // Only the low 16 bits reach the slot: 0x12345 arrives as 0x2345, and 0xFFFF8001 below as
    // 0x8001.
    gr_fill_rect(0, 0, 1, 1, 0x12345u);
    EXPECT_EQ(g_last_color, 0x2345u);
    gr_draw_line(0, 0, 1, 1, 0xFFFF8001u);
    EXPECT_EQ(g_last_color, 0x8001u);
}

TEST_F(GpuRender, EmptySlotsAreSkippedOrAnswerZero)
{
    GrBackend t = partial_table(0);
    gr_install_table(&t, 2);
    // These slots are null in the table, so each forwarder has to check its slot before calling
    // through it.
    gr_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
    gr_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
    gr_wide_configure(400, 40);
    gr_wide_set_target(0);
    gr_wide_disable_target();
    gr_wide_clear(0, 0, 1, 0);
    gr_wide_clear_margins(0, 0, 1, 0, 3);
    uint32_t px[4];
    int32_t w = -1, h = -1;
    EXPECT_EQ(gr_wide_dump_full(px, 4, &w, &h, 0), 0);
    EXPECT_EQ(gr_render_wide_display(px, 16, 0, 0, 1), 0);
    EXPECT_EQ(gr_wide_supported(), 0);
    // Wide support follows render_wide_display alone: filling that slot turns the answer to 1,
    // although wide_dump_full is still empty and keeps answering 0.
    GrBackend t2 = partial_table(1);
    gr_install_table(&t2, 2);
    EXPECT_EQ(gr_wide_supported(), 1);
    EXPECT_EQ(gr_render_wide_display(px, 16, 0, 0, 1), 77);
    EXPECT_EQ(gr_wide_dump_full(px, 4, &w, &h, 0), 0);
}

TEST_F(GpuRender, SoftwareVramOperationsWrap)
{
    // The array takes 1 MiB, too much to put on the stack without care. Being static it also
    // starts as zeros, which the check of vram[16] relies on.
    static uint16_t vram[1024 * 512];
    gr_set_backend(0);
    gr_init(vram);
    const uint16_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Columns 1020 to 1023 receive 1 to 4, then x wraps within the same row and columns 0 to 3
    // receive 5 to 8.
    gr_vram_transfer_in(1020, 511, 8, 1, src);
    EXPECT_EQ(gr_vram_read(1023, 511), 4);
    EXPECT_EQ(gr_vram_read(0, 511), 5);
    EXPECT_EQ(gr_vram_read(3, 511), 8);
    // The fill covers 1008 to 1023 and wraps onto 0 to 15, so column 16 is the first one left
    // untouched.
    gr_fill_rect(1008, 0, 32, 1, 0x7FFF);
    sw_raster_sync(); // the array is read directly
    EXPECT_EQ(vram[1008], 0x7FFF);
    EXPECT_EQ(vram[15], 0x7FFF);
    EXPECT_EQ(vram[16], 0);
    uint32_t out[3];
    vram[100] = 0x7FFF;
    vram[101] = 0x8000;
    vram[102] = 0x001F;
    // The pitch is in bytes: 3 pixels of 4 bytes make 12. Red sits in the low five bits of a VRAM
    // pixel but in bits 16-23 of the output, 31 widens to 0xFF, and alpha is opaque even for
    // 0x8000, whose bit 15 is not colour.
    EXPECT_EQ(gr_render_display(out, 12, 100, 0, 3, 1), 3);
    EXPECT_EQ(out[0], 0xFFFFFFFFu);
    EXPECT_EQ(out[1], 0xFF000000u);
    EXPECT_EQ(out[2], 0xFFFF0000u);
}
