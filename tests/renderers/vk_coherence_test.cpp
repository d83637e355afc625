// Vulkan VRAM coherence: fills, copies, transfers and single writes of the
// oracle corpus leave the GPU copy equal to the software rasterizer's
// VRAM; upload queueing and flushing, read-backs, netplay, the 24-bit movie
// policy, and what happens when staging buffers, the work command buffer or
// the device fail.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "captured_output.h"
#include "gl_test_util.h"
#include "gp0_corpus.h"
#include "host/netplay.h"
#include "vk_test_util.h"

using namespace kvtest;
using namespace vkr;

namespace {

// Checks that the Vulkan renderer's VRAM image and the emulator's CPU VRAM agree after each kind
// of work, and that failed Vulkan calls lose no pixels. Most tests snapshot CPU VRAM as the
// expectation, then have read_back_everything overwrite it from the GPU, so the comparison sees
// the GPU's pixels. Others watch the renderer's own queue, dirty flag and counters to see when
// uploads and read-backs happen. The failure tests route three Vulkan entry points through
// wrappers driven by global switches, which must be off while a renderer starts or shuts down.
class VkCoherence : public VkTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start(1));
        // The start-up upload leaves the GPU copy newer than nothing.
        (void)gr_vram_read(0, 0);
    }
};

// Makes the GPU copy the CPU's view: uploads what is queued and reads the
// whole VRAM back over the CPU VRAM.
void read_back_everything()
{
    // The flush has to come first: the read-back replaces the whole CPU VRAM, so pixels still
    // waiting in the queue would be overwritten by older ones.
    flush_cpu_upload();
    pack_box_add(0, 0, 1023, 511);
    // Set by hand because gr_vram_read goes to the GPU only when this flag is set; the box added
    // above makes that read cover all 1024 x 512 pixels.
    s_gpu_dirty = 1;
    const uint64_t before = vk_counters().readbacks;
    (void)gr_vram_read(0, 0);
    // Without this check a skipped read-back would go unnoticed, and callers would compare the CPU
    // VRAM with itself.
    ASSERT_EQ(vk_counters().readbacks, before + 1);
}

int32_t netplay_on(void) { return 1; }

// A 320 x 240 display at (x, y), 15- or 24-bit.
void set_display(int x, int y, bool depth24)
{
    gpu_write_gp1(0x05000000u | (uint32_t)y << 10 | (uint32_t)x);
    // The horizontal range is 0xC60 - 0x260 = 2560 video clocks, 320 pixels at 8 clocks each; the
    // vertical range on the next line is 256 - 16 = 240 lines.
    gpu_write_gp1(0x06000000u | 0xC60u << 12 | 0x260u);
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u);
    gpu_write_gp1(0x08000000u | 1u | (depth24 ? 0x10u : 0u));
}

// Repeatable pseudo-random pixels: one seed gives one sequence. Bit 15 stays clear, so a test that
// needs the mask bit sets it itself.
std::vector<uint16_t> pattern(int n, uint16_t seed)
{
    std::vector<uint16_t> v((size_t)n);
    uint32_t s = seed;
    for (uint16_t& p : v) {
        s = s * 1103515245u + 12345u;
        p = (uint16_t)((s >> 12) & 0x7FFFu);
    }
    return v;
}

struct OracleCase {
    Gp0Case c;
    int scale;
};

void PrintTo(const OracleCase& o, std::ostream* os) { *os << o.c.name << " at scale " << o.scale; }

class VkOracle : public VkTest, public testing::WithParamInterface<OracleCase> {};

// Copies run at scale 2 as well as 1, so each copy case appears twice in the list; fills and
// transfers appear once, and other classes are left out.
std::vector<OracleCase> vram_cases()
{
    std::vector<OracleCase> out;
    for (const Gp0Case& c : gp0_corpus()) {
        if (c.cls != Gp0Class::Fill && c.cls != Gp0Class::Copy && c.cls != Gp0Class::Transfer)
            continue;
        out.push_back({c, 1});
        if (c.cls == Gp0Class::Copy)
            out.push_back({c, 2});
    }
    return out;
}

// ---- Seam replacements ----------------------------------------------------

PFN_vkCreateBuffer g_real_create_buffer = nullptr;
// Size in bytes of the one buffer creation to refuse; 0 refuses none. Matching on the exact size
// lets a test fail one buffer while the others are still made.
VkDeviceSize g_refused_size = 0;

VKAPI_ATTR VkResult VKAPI_CALL create_buffer_refusing(VkDevice d, const VkBufferCreateInfo* ci,
                                                      const VkAllocationCallbacks* a, VkBuffer* out)
{
    if (g_refused_size != 0 && ci->size == g_refused_size)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return g_real_create_buffer(d, ci, a, out);
}

PFN_vkQueueWaitIdle g_real_wait = nullptr;
bool g_lose_device = false;

VKAPI_ATTR VkResult VKAPI_CALL wait_losing(VkQueue q)
{
    // The real wait runs even when a loss is to be reported, so the queue is truly idle and only
    // the result is replaced.
    const VkResult r = g_real_wait(q);
    return g_lose_device ? VK_ERROR_DEVICE_LOST : r;
}

PFN_vkBeginCommandBuffer g_real_begin = nullptr;
bool g_refuse_begin = false;

VKAPI_ATTR VkResult VKAPI_CALL begin_refusing(VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi)
{
    return g_refuse_begin ? VK_ERROR_OUT_OF_HOST_MEMORY : g_real_begin(cb, bi);
}

// Receives each Vulkan function's name and real address and returns the address to use. For the
// three wrapped functions it stores the real one first, since the wrappers call through it; all
// others pass unchanged.
PFN_vkVoidFunction failing_filter(const char* name, PFN_vkVoidFunction real)
{
    if (std::strcmp(name, "vkCreateBuffer") == 0) {
        g_real_create_buffer = (PFN_vkCreateBuffer)real;
        return (PFN_vkVoidFunction)create_buffer_refusing;
    }
    if (std::strcmp(name, "vkQueueWaitIdle") == 0) {
        g_real_wait = (PFN_vkQueueWaitIdle)real;
        return (PFN_vkVoidFunction)wait_losing;
    }
    if (std::strcmp(name, "vkBeginCommandBuffer") == 0) {
        g_real_begin = (PFN_vkBeginCommandBuffer)real;
        return (PFN_vkVoidFunction)begin_refusing;
    }
    return real;
}

class VkFailures : public VkTest {
protected:
    void SetUp() override
    {
        // The switches are globals that outlive a test, so they are cleared before start. The
        // filter must also be installed before start, so that the renderer picks up the wrappers.
        g_refused_size = 0;
        g_lose_device = false;
        g_refuse_begin = false;
        vk_renderer_test_set_proc_filter(failing_filter);
        ASSERT_NO_FATAL_FAILURE(start(1));
        (void)gr_vram_read(0, 0);
    }
    void TearDown() override
    {
        // Cleared before the base class shuts the renderer down, so that shutdown does not meet
        // refused calls even when a test stopped early with a switch on.
        g_refused_size = 0;
        g_lose_device = false;
        g_refuse_begin = false;
        VkTest::TearDown();
    }
};

} // namespace

// Plays one corpus case on the software renderer, keeps its VRAM, then plays it again on Vulkan.
// The read-back before the second snapshot matters, because the CPU VRAM alone would not show what
// the GPU holds.
TEST_P(VkOracle, VramAfterReadBackEqualsSoftware)
{
    const OracleCase& o = GetParam();
    select_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    gp0_corpus_play(o.c);
    const std::vector<uint16_t> sw = vram_copy();

    ASSERT_NO_FATAL_FAILURE(start(o.scale));
    gp0_corpus_play(o.c);
    read_back_everything();
    const std::vector<uint16_t> vk = vram_copy();
    size_t bad = 0, first = 0;
    // The count rises only on a mismatch, so `first` keeps the earliest one; index 1025 is
    // reported as (1, 1). With no mismatch it stays 0, a valid index for the message.
    for (size_t i = 0; i < sw.size(); i++)
        if (sw[i] != vk[i] && bad++ == 0)
            first = i;
    EXPECT_EQ(bad, 0u) << o.c.name << ": first difference at (" << first % 1024 << ", " << first / 1024
                       << ") software " << std::hex << sw[first] << " vulkan " << vk[first];
}

INSTANTIATE_TEST_SUITE_P(Corpus, VkOracle, testing::ValuesIn(vram_cases()),
                         [](const testing::TestParamInfo<OracleCase>& i) {
                             // The scale is part of the name because googletest requires unique
                             // names and copy cases occur at both scales.
                             return i.param.c.name + "_x" + std::to_string(i.param.scale);
                         });

TEST_F(VkCoherence, SingleWritesReachTheGpuCopy)
{
    const std::vector<uint16_t> v = pattern(40, 7);
    // x runs from 1000 to 1039 and passes the last column, 1023, at i = 24, so the writes also
    // cross the right edge. Odd i carry bit 15, which must survive the round trip too.
    for (int i = 0; i < 40; i++)
        gr_vram_write(1000 + i, 511, (uint16_t)(v[(size_t)i] | (i & 1 ? 0x8000u : 0u)));
    const std::vector<uint16_t> expect = vram_copy();
    read_back_everything();
    EXPECT_EQ(vram_copy(), expect);
}

TEST_F(VkCoherence, TransferOverTheRightEdgeQueuesTwoRectangles)
{
    gp0_upload(1016, 100, 16, 16, pattern(256, 3));
    // Sixteen columns from 1016 reach 1031: eight fit in 1016..1023 and eight continue at 0..7.
    // Rectangle limits are inclusive, so 16 rows from 100 end at 115. The assertion also guards
    // the indexing below.
    ASSERT_EQ(s_up.n, 2);
    EXPECT_EQ(s_up.rects[0].x0, 1016);
    EXPECT_EQ(s_up.rects[0].x1, 1023);
    EXPECT_EQ(s_up.rects[1].x0, 0);
    EXPECT_EQ(s_up.rects[1].x1, 7);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(s_up.rects[i].y0, 100);
        EXPECT_EQ(s_up.rects[i].y1, 115);
    }
}

TEST_F(VkCoherence, SixtyFifthDistinctRectangleFlushesTheSixtyFour)
{
    const uint64_t flushes = vk_counters().upload_flushes;
    // The writes lie 8 columns and 4 rows apart so that each stays a rectangle of its own: i = 33
    // goes to (8, 304). The queue is then full but not yet sent.
    for (int i = 0; i < 64; i++)
        gr_vram_write((i % 32) * 8, 300 + (i / 32) * 4, (uint16_t)(0x100 + i));
    EXPECT_EQ(s_up.n, 64);
    EXPECT_EQ(vk_counters().upload_flushes, flushes);
    gr_vram_write(700, 400, 0x7777);
    EXPECT_EQ(vk_counters().upload_flushes, flushes + 1);
    // The write that found the queue full is not part of the flush; it starts the next queue.
    EXPECT_EQ(s_up.n, 1);
    const std::vector<uint16_t> expect = vram_copy();
    read_back_everything();
    EXPECT_EQ(vram_copy(), expect);
}

TEST_F(VkCoherence, OneReadBackAfterGpuWorkAndNoneForASecondRead)
{
    const uint64_t rb = vk_counters().readbacks;
    EXPECT_EQ(gr_vram_read(5, 5), 0);
    EXPECT_EQ(vk_counters().readbacks, rb) << "nothing new on the GPU";
    gp0_upload(0, 0, 8, 8, pattern(64, 9));
    gp0_words({0x80000000u, xy(0, 0), xy(200, 200), 0x00080008u});
    // The 8 x 8 copy moves (0, 0) to (200, 200), so (203, 204) must show (3, 4). The first read
    // fetches the GPU's work and clears the flag, so the second, at (204, 204), costs no further
    // read-back.
    const uint16_t want = vram_at(3, 4);
    EXPECT_EQ(gr_vram_read(203, 204), want);
    EXPECT_EQ(vk_counters().readbacks, rb + 1);
    EXPECT_EQ(s_gpu_dirty, 0);
    EXPECT_EQ(gr_vram_read(204, 204), vram_at(4, 4));
    EXPECT_EQ(vk_counters().readbacks, rb + 1);
}

TEST_F(VkCoherence, DuringNetplayAReadOnlyClearsTheFlagAndSeesTheCpuCopy)
{
    s_netplay_active = netplay_on;
    // An overlapping copy with mask check: the CPU VRAM gets it as the GPU
    // does, every source pixel read before it is overwritten.
    std::vector<uint16_t> src = pattern(40 * 4, 5);
    // Every seventh source pixel carries the mask bit. Where source and target overlap, these
    // pixels are also targets that the mask check must protect.
    for (size_t i = 0; i < src.size(); i += 7)
        src[i] |= 0x8000u;
    gp0_upload(40, 10, 40, 4, src);
    gp0_words({0xE6000003u, 0x80000000u, xy(40, 10), xy(45, 11), 0x00040028u, 0xE6000000u});
    // What the copy must give, from the pixels before it.
    std::vector<uint16_t> before((size_t)1024 * 512, 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 40; x++)
            before[(size_t)(10 + y) * 1024 + (size_t)(40 + x)] = src[(size_t)y * 40 + (size_t)x];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 40; x++) {
            // Reading from `src` rather than `before` models a copy whose source is read before
            // being overwritten. Target (45, 11) becomes src[0] with bit 15 set; target (49, 11)
            // already holds src[49], whose mask bit is set as 49 is a multiple of 7, so it stays.
            const size_t d = (size_t)(11 + y) * 1024 + (size_t)(45 + x);
            if (!(before[d] & 0x8000u))
                before[d] = (uint16_t)(src[(size_t)y * 40 + (size_t)x] | 0x8000u);
        }
    const uint64_t rb = vk_counters().readbacks;
    EXPECT_EQ(s_gpu_dirty, 1);
    (void)gr_vram_read(50, 12);
    EXPECT_EQ(vk_counters().readbacks, rb);
    EXPECT_EQ(s_gpu_dirty, 0);
    // Rows 10..14 and columns 40..84 enclose both source and target, so pixels beside the copy are
    // checked to be still zero.
    for (int y = 10; y < 15; y++)
        for (int x = 40; x < 85; x++)
            EXPECT_EQ(vram_at(x, y), before[(size_t)y * 1024 + (size_t)x]) << x << "," << y;
    // The GPU copy made the same copy.
    s_netplay_active = psx_netplay_active;
    // The real netplay query has to be back in place by now: with netplay on, a read skips the
    // read-back and the helper's assertion would fail.
    read_back_everything();
    for (int y = 10; y < 15; y++)
        for (int x = 40; x < 85; x++)
            EXPECT_EQ(vram_at(x, y), before[(size_t)y * 1024 + (size_t)x]) << x << "," << y;
}

TEST_F(VkCoherence, MovieFramesOverTheDisplayed24BitBandAreNotUploaded)
{
    set_display(0, 0, true);
    // A 24-bit pixel takes one and a half VRAM columns, so the 320-pixel picture fills 480
    // columns. This upload covers it exactly and is held back, with its inclusive box 0..479 by
    // 0..239 remembered.
    gp0_upload(0, 0, 480, 240, pattern(480 * 240, 11));
    EXPECT_EQ(s_up.n, 0) << "a frame of the displayed picture";
    EXPECT_EQ(s_depth24_skip_up, 1);
    ASSERT_EQ(s_d24_skip_fb.used, 1);
    EXPECT_EQ(s_d24_skip_fb.x0, 0);
    EXPECT_EQ(s_d24_skip_fb.x1, 479);
    EXPECT_EQ(s_d24_skip_fb.y1, 239);
    gp0_upload(500, 0, 480, 240, pattern(480 * 240, 12));
    EXPECT_EQ(s_up.n, 1) << "elsewhere";
    gp0_upload(0, 0, 16, 16, pattern(256, 13));
    EXPECT_EQ(s_up.n, 2) << "too small for a frame";
}

TEST_F(VkCoherence, EnteringTheMovieModeUploadsWhatWasQueued)
{
    set_display(0, 0, false);
    gp0_upload(600, 300, 20, 20, pattern(400, 21));
    ASSERT_EQ(s_up.n, 1);
    const uint64_t flushes = vk_counters().upload_flushes;
    set_display(0, 0, true);
    gp0_upload(0, 0, 480, 240, pattern(480 * 240, 22));
    // The first held-back frame also sends the earlier queue, so uploads made before the movie are
    // not held up by it.
    EXPECT_EQ(vk_counters().upload_flushes, flushes + 1);
    EXPECT_EQ(s_up.n, 0);
    // The GPU copy has the pre-movie upload: a GPU copy of it reads back.
    gp0_words({0x80000000u, xy(600, 300), xy(700, 400), 0x00140014u});
    const uint16_t want = vram_at(610, 310);
    EXPECT_EQ(gr_vram_read(710, 410), want);
    // An area never uploaded would read as zero, so a zero here would let the comparison above
    // pass without proving anything.
    EXPECT_NE(want, 0);
}

TEST_F(VkCoherence, LeavingTheMovieModeUploadsTheBandTheMovieLeftBehind)
{
    set_display(0, 0, true);
    gp0_upload(0, 0, 480, 240, pattern(480 * 240, 31));
    const std::vector<uint16_t> movie = vram_copy();
    set_display(0, 0, false);
    // The change of mode is noticed at the next VRAM write, not at the display command; this
    // single pixel, outside the band, is enough to end the skipping.
    gr_vram_write(900, 500, 0x1234);
    EXPECT_EQ(s_depth24_skip_up, 0);
    EXPECT_EQ(s_d24_skip_fb.used, 0);
    // GPU work, then a read-back: the movie's pixels come back, not the
    // older ones the GPU copy held.
    gp0_words({0x80000000u, xy(0, 0), xy(0, 300), 0x00100010u});
    (void)gr_vram_read(0, 0);
    for (int y = 0; y < 240; y += 7)
        for (int x = 0; x < 480; x += 5)
            ASSERT_EQ(vram_at(x, y), movie[(size_t)y * 1024 + (size_t)x]) << x << "," << y;
    // This pixel was copied from (3, 2) by the GPU, so it is right only if the movie band was
    // uploaded before the copy ran.
    EXPECT_EQ(vram_at(3, 302), movie[(size_t)2 * 1024 + 3]);
}

TEST_F(VkFailures, ASecondStagingBufferThatCannotBeMadeLeavesTheRectanglesQueued)
{
    vk_gpu_sync_internal();
    // With the cache emptied, the next upload has to create its staging buffers and so reaches the
    // refusing wrapper. The sync before it lets the GPU finish with them first.
    for (StagingEntry& e : s_staging_cache)
        if (e.buf)
            staging_destroy(e.buf, e.mem);
    gp0_upload(10, 10, 10, 10, pattern(100, 41));
    ASSERT_EQ(s_up.n, 1);
    const uint64_t flushes = vk_counters().upload_flushes;
    // 10 x 10 pixels at four bytes each make 400 bytes, so only the buffer of that size is
    // refused.
    g_refused_size = 100 * 4;
    flush_cpu_upload();
    EXPECT_EQ(s_up.n, 1);
    EXPECT_EQ(vk_counters().upload_flushes, flushes);
    int in_use = 0;
    for (const StagingEntry& e : s_staging_cache)
        in_use += e.buf && e.in_use;
    EXPECT_EQ(in_use, 0) << "the first buffer went back to the cache";
    g_refused_size = 0;
    const std::vector<uint16_t> expect = vram_copy();
    read_back_everything();
    // The single flush is the one inside read_back_everything, which sends the rectangle that
    // stayed queued.
    EXPECT_EQ(vk_counters().upload_flushes, flushes + 1);
    EXPECT_EQ(vram_copy(), expect);
}

TEST_F(VkFailures, WorkThatCannotBeRecordedKeepsEverythingConsistent)
{
    // Syncing first leaves no command buffer open, so the next work must begin one and meets the
    // refusal.
    vk_gpu_sync_internal();
    g_refuse_begin = true;
    // An upload stays queued.
    gp0_upload(100, 100, 8, 8, pattern(64, 51));
    flush_cpu_upload();
    EXPECT_EQ(s_up.n, 1);
    // A batch is dropped whole.
    const uint32_t base = s_vbase;
    const float white[4] = {1.0f, 1.0f, 1.0f, 0.0f};
    draw_quad(0, 0, 4, 4, white, -1, 0, 0);
    // Dropping the batch empties the vertex count without moving the base, so later vertices start
    // where this batch did.
    EXPECT_EQ(s_vcount, 0u);
    EXPECT_EQ(s_vbase, base);
    // A copy happens on the CPU and reaches the GPU copy with the next
    // upload.
    gp0_words({0x80000000u, xy(100, 100), xy(300, 300), 0x00080008u});
    EXPECT_EQ(vram_at(303, 304), vram_at(103, 104));
    // Reads find nothing to read back yet.
    s_gpu_dirty = 1;
    const uint64_t rb = vk_counters().readbacks;
    (void)gr_vram_read(0, 0);
    EXPECT_EQ(vk_counters().readbacks, rb);
    // The flag has to outlive the failed attempt; if it were cleared, later reads would take the
    // CPU VRAM as current and miss the GPU's work.
    EXPECT_EQ(s_gpu_dirty, 1);
    g_refuse_begin = false;
    const std::vector<uint16_t> expect = vram_copy();
    read_back_everything();
    EXPECT_EQ(vram_copy(), expect);
}

TEST_F(VkFailures, ALostDeviceHandsDrawingToTheSoftwareRendererWithOneLine)
{
    gp0_upload(0, 0, 16, 16, pattern(256, 61));
    gp0_words({0x80000000u, xy(0, 0), xy(400, 200), 0x00100010u});
    g_lose_device = true;
    // Capturing starts after the drawing, and two reads follow, so the exact match below also
    // shows that the loss is reported once and not per read.
    kvtest::CapturedStdout captured_out;
    (void)gr_vram_read(405, 205);
    (void)gr_vram_read(406, 206);
    const std::string out = captured_out.text();
    EXPECT_EQ(out, "kestrovan: vulkan: device lost \xE2\x80\x94 continuing on the software renderer\n");
    EXPECT_EQ(vk_renderer_device_lost(), 1);
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
    // The CPU VRAM kept every CPU write and the copy.
    EXPECT_EQ(vram_at(405, 205), vram_at(5, 5));
    // Drawing goes on in software.
    gp0_words({0x02000000u | 0x00FF00u, xy(64, 64), 0x00100010u});
    gp0_words({0x60000000u | 0x0000FFu, xy(80, 64), 0x00040004u});
    // Colours are given with red in the low byte, 8 bits a channel, and stored with 5: green 255
    // becomes 31 << 5 = 0x03E0, and red 255 becomes 31 = 0x001F.
    EXPECT_EQ(gr_vram_read(70, 70), 0x03E0);
    EXPECT_EQ(gr_vram_read(81, 65), 0x001F);
    g_lose_device = false;
}
