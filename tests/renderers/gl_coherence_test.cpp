// VRAM coherence between the CPU VRAM and the GPU copies: uploads and
// their merging, read-backs, render-to-texture, CPU-authoritative dual
// mode, the state-load restage, coherence events and present tiles, and
// the 24-bit movie upload policy.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "gl_test_util.h"
#include "gp0_corpus.h"
#include "host/host_frame.h"

using namespace kvtest;

namespace {

uint16_t vram_at(int x, int y) { return gpu_get_vram()[(size_t)y * 1024 + (size_t)x]; }

GlPendingUploads pending()
{
    GlPendingUploads p;
    gl_renderer_diag(nullptr, &p, nullptr);
    return p;
}

// A 320 x 240 display at (x, y), 15- or 24-bit.
void set_display(int x, int y, bool depth24)
{
    gpu_write_gp1(0x05000000u | (uint32_t)y << 10 | (uint32_t)x);
    gpu_write_gp1(0x06000000u | 0xC60u << 12 | 0x260u);
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u);
    gpu_write_gp1(0x08000000u | 1u | (depth24 ? 0x10u : 0u));
}

class GlCoherence : public GlTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start(1));
        gl_renderer_flush_cpu_uploads();
    }
};

} // namespace

TEST_F(GlCoherence, SeventeenthDistinctRectangleFlushesTheSixteen)
{
    const uint64_t flushes = counters().upload_flushes;
    for (int i = 0; i < 16; i++)
        gr_vram_write(i * 8, 400, (uint16_t)(0x100 + i));
    EXPECT_EQ(pending().count, 16);
    EXPECT_EQ(counters().upload_flushes, flushes);
    gr_vram_write(500, 400, 0x7777);
    EXPECT_EQ(counters().upload_flushes, flushes + 1);
    EXPECT_EQ(pending().count, 1);
    // The flushed pixels reached the GPU copy: a GPU copy of them reads back.
    gp0_words({0x80000000u, xy(0, 400), xy(0, 410), 0x00010080u});
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(8 * 15, 410), 0x10F);
}

TEST_F(GlCoherence, TransferWrappingBothEdgesQueuesFour)
{
    const uint64_t from = gl_renderer_coh_total();
    gp0_upload(1020, 510, 8, 4, std::vector<uint16_t>(32, 0x1111));
    const GlPendingUploads p = pending();
    EXPECT_EQ(p.count, 4);
    EXPECT_EQ(p.x0, 0);
    EXPECT_EQ(p.y0, 0);
    EXPECT_EQ(p.x1, 1023);
    EXPECT_EQ(p.y1, 511);
    EXPECT_EQ(coh_count(from, GL_COH_CPU_TRANSFER), 1);
}

TEST_F(GlCoherence, OneReadBackPerCpuReadAfterDrawingAndNoneForASecondRead)
{
    const uint64_t rb = counters().readbacks, packs = counters().packs;
    EXPECT_EQ(gr_vram_read(0, 0), 0);
    EXPECT_EQ(counters().readbacks, rb) << "nothing drawn yet";
    gp0_words({0x60000000u | 0xF8F8F8u, xy(4, 4), 0x00020002u});
    EXPECT_EQ(gr_vram_read(5, 5), 0x7FFF);
    EXPECT_EQ(counters().readbacks, rb + 1);
    EXPECT_EQ(counters().packs, packs + 1);
    uint16_t out[4];
    gr_vram_transfer_out(4, 4, 2, 2, out);
    EXPECT_EQ(gr_vram_read(4, 4), 0x7FFF);
    EXPECT_EQ(out[3], 0x7FFF);
    EXPECT_EQ(counters().readbacks, rb + 1);
    int32_t dirty = 1;
    gl_renderer_diag(&dirty, nullptr, nullptr);
    EXPECT_EQ(dirty, 0);
}

TEST_F(GlCoherence, RenderToTexturePacksBeforeSampling)
{
    // Draw into a 15-bit page on the GPU, then sample it.
    gp0_words({0x60000000u | 0x0000F8u, xy(512, 0), 0x00080008u});
    const uint64_t packs = counters().packs;
    gp0_words({0xE1000000u | 8u | 2u << 7, 0x65000000u, xy(100, 100), 0u, 0x00040004u});
    EXPECT_EQ(counters().packs, packs + 1);
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(101, 101), 0x001F);
    // Drawing elsewhere does not pack again before the next sampling.
    gp0_words({0x60000000u | 0x0000F8u, xy(300, 300), 0x00080008u});
    gp0_words({0x65000000u, xy(100, 100), 0u, 0x00040004u});
    EXPECT_EQ(counters().packs, packs + 2) << "the read-back packed, the new box lies outside the page";
}

TEST_F(GlCoherence, CoherenceEventsAndPresentTiles)
{
    for (uint64_t& row : glr::s_present_tiles.rows)
        row = 0;
    s_frame_count = 42;
    const uint64_t from = gl_renderer_coh_total();
    gp0_words({0x60000000u | 0xF80000u, xy(40, 20), 0x00040004u});
    gl_renderer_flush_cpu_uploads();
    GlCohEvent e;
    ASSERT_EQ(gl_renderer_coh_get(gl_renderer_coh_total() - 1, &e), 1);
    EXPECT_EQ(e.kind, GL_COH_PRIM);
    EXPECT_EQ(e.frame, 42u);
    EXPECT_EQ(e.x0, 40);
    EXPECT_EQ(e.y0, 20);
    EXPECT_EQ(e.x1, 44);
    EXPECT_EQ(e.y1, 24);
    EXPECT_EQ(gl_renderer_present_rect_dirty(32, 16, 16, 16), 1);
    EXPECT_EQ(gl_renderer_present_rect_dirty(64, 16, 16, 16), 0);
    EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 0, 16), 0);

    // Marks: uploads, fills, copy destinations and primitives; not the
    // copy source, packs, read-backs or CPU transfers.
    struct Step {
        std::vector<uint32_t> words;
        int x, y;
        int dirty;
    };
    const Step steps[] = {
        {{0x02000000u, xy(160, 0), 0x00100010u}, 160, 0, 1},
        {{0x80000000u, xy(320, 0), xy(480, 0), 0x00040004u}, 320, 0, 0},
        {{}, 480, 0, 1},
    };
    for (const Step& s : steps) {
        gp0_words(s.words);
        EXPECT_EQ(gl_renderer_present_rect_dirty(s.x, s.y, 16, 16), s.dirty) << s.x;
    }
    gp0_upload(640, 256, 4, 4, std::vector<uint16_t>(16, 0x0101));
    EXPECT_EQ(gl_renderer_present_rect_dirty(640, 256, 16, 16), 0) << "queued, not yet uploaded";
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(gl_renderer_present_rect_dirty(640, 256, 16, 16), 1);
    EXPECT_EQ(coh_count(from, GL_COH_FILL), 1);
    EXPECT_EQ(coh_count(from, GL_COH_COPY_SRC), 1);
    EXPECT_EQ(coh_count(from, GL_COH_COPY_DST), 1);
    EXPECT_EQ(coh_count(from, GL_COH_CPU_TRANSFER), 1);
    EXPECT_EQ(coh_count(from, GL_COH_UPLOAD), 1);
    gl_renderer_sync_cpu();
    EXPECT_EQ(coh_count(from, GL_COH_PACK), 1);
    EXPECT_EQ(coh_count(from, GL_COH_READBACK), 1);
    s_frame_count = 0;
}

TEST_F(GlCoherence, EventRingKeepsTheLast65536)
{
    for (int i = 0; i < 65537; i++)
        gr_vram_transfer_in(0, 0, 1, 1, (const uint16_t*)"\x01\x00");
    const uint64_t total = gl_renderer_coh_total();
    GlCohEvent e;
    EXPECT_EQ(gl_renderer_coh_get(total - 1, &e), 1);
    EXPECT_EQ(e.kind, GL_COH_CPU_TRANSFER);
    EXPECT_EQ(gl_renderer_coh_get(total - 65536, &e), 1);
    EXPECT_EQ(gl_renderer_coh_get(total - 65537, &e), 0);
    EXPECT_EQ(gl_renderer_coh_get(total, &e), 0);
}

TEST_F(GlCoherence, DualModeNeverReadsBackAndItsCpuVramIsTheSoftwareOne)
{
    gl_renderer_set_cpu_auth_dual(1);
    const uint64_t rb = counters().readbacks;
    for (const Gp0Case& c : gp0_corpus()) {
        select_backend(GR_BACKEND_SOFTWARE);
        gpu_init();
        gp0_corpus_play(c);
        const std::vector<uint16_t> sw(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
        select_backend(GR_BACKEND_OPENGL);
        gpu_init();
        gp0_corpus_play(c);
        (void)gr_vram_read(0, 0);
        gl_renderer_sync_cpu();
        EXPECT_EQ(std::memcmp(sw.data(), gpu_get_vram(), sw.size() * 2), 0) << c.name;
    }
    EXPECT_EQ(counters().readbacks, rb);
    int32_t dirty = 1;
    gl_renderer_diag(&dirty, nullptr, nullptr);
    EXPECT_EQ(dirty, 0);
}

TEST_F(GlCoherence, RestageAfterAStateLoadReplacesBothGpuCopies)
{
    gp0_words({0x60000000u | 0xF8F8F8u, xy(0, 0), 0x00100010u});
    gl_renderer_flush_cpu_uploads();
    // The loader writes the CPU VRAM directly.
    uint16_t* v = gpu_get_vram();
    for (size_t i = 0; i < 1024 * 512; i++)
        v[i] = (uint16_t)(i & 0x7FFF);
    gl_renderer_restage_vram_after_savestate();
    gp0_words({0x80000000u, xy(0, 0), xy(600, 300), 0x00100010u});
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(3, 2), (uint16_t)(2 * 1024 + 3));
    EXPECT_EQ(vram_at(603, 302), (uint16_t)(2 * 1024 + 3)) << "the GPU copy holds the loaded pixels";
    EXPECT_EQ(pending().count, 0);

    // A state loaded with a 24-bit display starts with the policy on.
    set_display(0, 0, true);
    gl_renderer_restage_vram_after_savestate();
    const uint64_t flushes = counters().upload_flushes;
    gp0_upload(0, 0, 480, 240, std::vector<uint16_t>(480 * 240, 0x2222));
    EXPECT_EQ(pending().count, 0) << "a movie frame over the displayed band";
    EXPECT_EQ(counters().upload_flushes, flushes);
}

TEST_F(GlCoherence, Depth24PolicySkipsOnlyFrameSizedTransfersOverTheBand)
{
    set_display(0, 0, true);
    struct Case {
        int x, y, w, h;
        bool uploaded;
    };
    const Case cases[] = {
        {0, 0, 480, 240, false},   // a frame over the band
        {0, 256, 480, 240, true},  // a frame elsewhere
        {16, 16, 16, 16, true},    // small
        {0, 0, 480, 120, false},   // half the band
        {0, 0, 1024, 512, true},   // all of VRAM is still uploaded
    };
    for (const Case& c : cases) {
        gl_renderer_flush_cpu_uploads();
        gp0_upload(c.x, c.y, c.w, c.h, std::vector<uint16_t>((size_t)c.w * c.h, 0x3333));
        EXPECT_EQ(pending().count > 0, c.uploaded) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        EXPECT_EQ(vram_at(c.x + 1, c.y + 1), 0x3333) << "the CPU VRAM always takes it";
    }
}

TEST_F(GlCoherence, Depth24EntryUploadsPendingWrites)
{
    gp0_upload(700, 300, 2, 1, {0x1357, 0x2468});
    set_display(0, 0, true);
    gp0_upload(0, 0, 480, 240, std::vector<uint16_t>(480 * 240, 0x0F0F)); // enters the policy
    gp0_words({0x80000000u, xy(700, 300), xy(800, 300), 0x00010002u});     // a GPU copy of the earlier write
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(800, 300), 0x1357);
    EXPECT_EQ(vram_at(801, 300), 0x2468);
}

// Entering the policy reads back GPU drawing the CPU VRAM lacks; the write
// that enters it must survive that read-back, uploaded or not.
TEST_F(GlCoherence, Depth24EntryKeepsTheWriteThatEntersIt)
{
    struct Case {
        const char* what;
        int x, y;
        std::function<void(uint16_t)> write;
    };
    const Case cases[] = {
        {"small transfer", 700, 300, [](uint16_t v) { gp0_upload(700, 300, 2, 1, {v, v}); }},
        {"movie frame over the band", 1, 1,
         [](uint16_t v) { gp0_upload(0, 0, 480, 240, std::vector<uint16_t>(480 * 240, v)); }},
        {"single write", 700, 300, [](uint16_t v) { gr_vram_write(700, 300, v); }},
    };
    gp0_full_area();
    uint16_t value = 0x1111;
    for (const Case& c : cases) {
        gp0_words({0x60000000u | 0x00F800u, xy(600, 0), 0x00040004u}); // GPU drawing, not read back
        set_display(0, 0, true);
        c.write(value);
        EXPECT_EQ(vram_at(c.x, c.y), value) << c.what;
        EXPECT_EQ(vram_at(601, 1), 0x03E0) << c.what << ": the drawing was read back";
        if (c.x >= 480) { // uploaded: the GPU copy holds the new pixel too
            gp0_words({0x80000000u, xy(c.x, c.y), xy(c.x, c.y + 100), 0x00010001u});
            gl_renderer_sync_cpu();
            EXPECT_EQ(vram_at(c.x, c.y + 100), value) << c.what;
        }
        set_display(0, 0, false);
        gr_vram_write(1000, 500, 0); // leaves the policy
        gp0_words({0x02000000u, xy(592, 0), 0x00100020u}); // clears the drawn spot
        gl_renderer_sync_cpu();
        value = (uint16_t)(value + 0x1111);
    }
}

TEST_F(GlCoherence, Depth24ExitKeepsTheMoviePixelsAndPresentsAgain)
{
    set_display(0, 0, true);
    gp0_upload(0, 0, 480, 240, std::vector<uint16_t>(480 * 240, 0x0F0F));
    gp0_upload(0, 0, 480, 240, std::vector<uint16_t>(480 * 240, 0x1E1E)); // the last movie frame
    EXPECT_EQ(pending().count, 0);
    glr::s_force_present_remaining = 0;
    set_display(0, 0, false);
    gr_vram_write(900, 500, 1); // the next CPU write notices the change
    EXPECT_EQ(glr::s_force_present_remaining, 8);
    EXPECT_EQ(glr::s_last_present_path, -1);
    EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 1024, 512), 1);
    // GPU drawing, then a read-back: the band keeps the movie's pixels.
    gp0_words({0x60000000u | 0x0000F8u, xy(600, 0), 0x00020002u});
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(100, 100), 0x1E1E);
    EXPECT_EQ(vram_at(479, 239), 0x1E1E);
    // The GPU copy matches the CPU VRAM there: a GPU copy of it reads back.
    gp0_words({0x80000000u, xy(100, 100), xy(600, 300), 0x00010001u});
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(600, 300), 0x1E1E);
}
