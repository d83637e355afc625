// The GPU linked-list walker: its timing against a table of callbacks, and
// channel 2 in linked-list mode sending an ordering table from guest RAM
// through the GPU into the software rasterizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fake_game.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "machine/dma.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"

namespace {

// A callback table over a small word map that logs what happens and when.
struct Fake {
    // Reading through operator[] creates missing words as 0, so a packet whose data was not set up
    // logs words such as 516=0.
    std::map<uint32_t, uint32_t> mem;
    std::vector<std::string> log;
    // Advanced by run() alone; a test that calls dma_gpu_ll_advance directly leaves it at 0.
    uint64_t now = 0;
    // Nodes at this rank or later are refused; a negative value turns refusal off.
    int32_t drop_from_rank = -1;
    GpuLlWalker* walker = nullptr;

    static Fake* self(void* u) { return static_cast<Fake*>(u); }
    static uint32_t read(void* u, uint32_t a) { return self(u)->mem[a]; }
    static int32_t begin(void* u, uint32_t node, uint32_t n)
    {
        Fake* f = self(u);
        // The rank test comes first, so the walker pointer is not touched while refusal is off.
        // With refusal on, run() or the test must have set it.
        bool drop = f->drop_from_rank >= 0 && f->walker->rank >= f->drop_from_rank;
        f->log.push_back("node " + std::to_string(node) + " n" + std::to_string(n) + " @" + std::to_string(f->now) +
                         (drop ? " dropped" : ""));
        // Returning 0 keeps the node's words from reaching emit, though the walker still spends
        // their time.
        return drop ? 0 : 1;
    }
    static void emit(void* u, uint32_t a, uint32_t w)
    {
        self(u)->log.push_back("word " + std::to_string(a) + "=" + std::to_string(w) + " @" +
                               std::to_string(self(u)->now));
    }
    static void complete(void* u, int32_t aborted)
    {
        self(u)->log.push_back("complete " + std::to_string(aborted) + " @" + std::to_string(self(u)->now));
    }
};

const GpuLlOps kOps = {nullptr, Fake::read, Fake::begin, Fake::emit, Fake::complete};

// Advance one cycle at a time until the walk ends.
void run(GpuLlWalker& w, Fake& f, uint64_t limit = 1000)
{
    f.walker = &w;
    // The cycle limit ends a walk that never completes, so a broken walker shows up as a failed
    // expectation and not as a hang.
    while (w.active && f.now < limit) {
        // The clock moves before the advance, so an event handled in the eighth call is stamped
        // @8.
        f.now += 1;
        dma_gpu_ll_advance(&w, 1, &kOps, &f);
    }
}

// The top byte of a header is its word count and the low 24 bits are the next address; 0xFFFFFF
// ends the list. The first empty node gives rank 0.
TEST(GpuLlWalker, EmptyEndNodeCompletesEightCyclesAfterStart)
{
    Fake f;
    f.mem[0x100] = 0x00FFFFFFu;
    GpuLlWalker w;
    dma_gpu_ll_start(&w, 0x100, DMA_GPU_LL_NODE_LIMIT);
    run(w, f);
    EXPECT_EQ(f.log, (std::vector<std::string>{"node 256 n0 @8", "complete 0 @8"}));
    EXPECT_EQ(w.rank, 0);
    EXPECT_EQ(w.nodes, 1u);
}

// A packet costs 8 cycles for the header and 5 more before its words go out together at 13. One
// cycle per word then delays completion to 13 + 3 = 16. The words total includes the header, hence
// 4.
TEST(GpuLlWalker, PacketNodeSendsItsWordsAtOnceAndCompletesAfterThem)
{
    Fake f;
    f.mem[0x100] = 0x03FFFFFFu;
    f.mem[0x104] = 11;
    f.mem[0x108] = 12;
    f.mem[0x10C] = 13;
    GpuLlWalker w;
    dma_gpu_ll_start(&w, 0x100, DMA_GPU_LL_NODE_LIMIT);
    run(w, f);
    EXPECT_EQ(f.log, (std::vector<std::string>{"node 256 n3 @13", "word 260=11 @13", "word 264=12 @13",
                                               "word 268=13 @13", "complete 0 @16"}));
    EXPECT_EQ(w.words, 4u);
}

TEST(GpuLlWalker, ChainTimingFollowsNodeSizes)
{
    Fake f;
    f.mem[0x100] = 0x00000200u; // empty -> 0x200
    f.mem[0x200] = 0x02000300u; // 2 words -> 0x300
    f.mem[0x300] = 0x00FFFFFFu; // empty end
    GpuLlWalker w;
    dma_gpu_ll_start(&w, 0x100, DMA_GPU_LL_NODE_LIMIT);
    run(w, f);
    // headers at 8, 16; packet at 21; next header 2 + 8 later at 31
    EXPECT_EQ(f.log, (std::vector<std::string>{"node 256 n0 @8", "node 512 n2 @21", "word 516=0 @21",
                                               "word 520=0 @21", "node 768 n0 @31", "complete 0 @31"}));
    // Rank counts empty nodes from 0 and packets leave it alone: two empty nodes and one packet
    // end at rank 1.
    EXPECT_EQ(w.rank, 1);
}

// Surplus cycles are not carried over. The advance of 100 handles one header, and the next is
// still a full 8 cycles away, so 7 leave the walk active and 1 more ends it.
TEST(GpuLlWalker, OneStepPerAdvanceWhateverTheCycles)
{
    Fake f;
    f.mem[0x100] = 0x00000200u;
    f.mem[0x200] = 0x00FFFFFFu;
    GpuLlWalker w;
    dma_gpu_ll_start(&w, 0x100, DMA_GPU_LL_NODE_LIMIT);
    f.walker = &w;
    dma_gpu_ll_advance(&w, 100, &kOps, &f);
    EXPECT_EQ(w.nodes, 1u);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 8u);
    dma_gpu_ll_advance(&w, 7, &kOps, &f);
    EXPECT_TRUE(w.active);
    dma_gpu_ll_advance(&w, 1, &kOps, &f);
    EXPECT_FALSE(w.active);
}

// Fifty headers take 400 cycles. The limit is acted on when the next header would be due, at 408,
// and complete then receives 1 for aborted while addr stays on the last node.
TEST(GpuLlWalker, LoopingListEndsAtTheNodeLimit)
{
    Fake f;
    f.mem[0x100] = 0x00000100u; // points at itself
    GpuLlWalker w;
    dma_gpu_ll_start(&w, 0x100, 50);
    run(w, f, 100000);
    ASSERT_FALSE(f.log.empty());
    EXPECT_EQ(f.log.back(), "complete 1 @408");
    EXPECT_EQ(w.nodes, 50u);
    EXPECT_EQ(w.limit_hit, 1);
    EXPECT_EQ(w.addr, 0x100u);
}

// Refusal does not change the timing: the second header lands at 16, its packet at 21 and
// completion one word later at 22. The words total still counts two headers and one data word.
TEST(GpuLlWalker, RefusedNodeIsReadButNotSent)
{
    Fake f;
    f.drop_from_rank = 0;
    f.mem[0x100] = 0x00000200u;
    f.mem[0x200] = 0x01FFFFFFu;
    f.mem[0x204] = 7;
    GpuLlWalker w;
    dma_gpu_ll_start(&w, 0x100, DMA_GPU_LL_NODE_LIMIT);
    run(w, f);
    EXPECT_EQ(f.log, (std::vector<std::string>{"node 256 n0 @8 dropped", "node 512 n1 @21 dropped",
                                               "complete 0 @22"}));
    EXPECT_EQ(w.node_accepted, 0);
    EXPECT_EQ(w.words, 3u);
}

// Both a table without read_word and a null table leave the walker active with no node taken, even
// when a header is due. After the cancel, 0xFFFFFFFF stands for no event ahead.
TEST(GpuLlWalker, WithoutReadCallbackNothingHappens)
{
    GpuLlOps ops = kOps;
    ops.read_word = nullptr;
    GpuLlWalker w;
    dma_gpu_ll_start(&w, 0x100, 10);
    dma_gpu_ll_advance(&w, 8, &ops, nullptr);
    dma_gpu_ll_advance(&w, 8, nullptr, nullptr);
    EXPECT_TRUE(w.active);
    EXPECT_EQ(w.nodes, 0u);
    dma_gpu_ll_cancel(&w);
    EXPECT_FALSE(w.active);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
}

// ---- channel 2 in linked-list mode ----

constexpr uint32_t kDicr = 0x1F8010F4u;
// Packs a vertex with y in the upper half and x in the lower, 11 bits each, so negative values
// keep their two's complement low bits. xy(32, 16) gives 0x00100020.
uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }

// Runs the same walker through the real channel 2 registers. The interrupt mask admits DMA alone,
// and i_stat is cleared last so that a DMA bit seen later comes from the test's own transfer.
class GpuLinkedList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_game_start(&cpu_), 0);
        psx_write_word(0x1F801074u, 1u << PSX_IRQ_DMA);
        i_stat = 0;
    }
    uint16_t px(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }
    CPUState cpu_;
};

TEST_F(GpuLinkedList, OrderingTableDrawsInTableOrderWithTheWalkersTiming)
{
    constexpr uint32_t ot = 0x80100000u;
    fake_game_clear_ot(&cpu_, ot, 4);
    // Opens the drawing area to the whole 1024 x 512 VRAM with a zero offset. It hangs on entry 3,
    // the first walked, because the triangle is clipped by these settings.
    const uint32_t env[3] = {0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u};
    fake_game_link(&cpu_, ot, 3, 0x80110000u, env, 3);
    const uint32_t fill[3] = {0x020000F8u, xy(0, 0), xy(32, 16)}; // red, drawn first
    fake_game_link(&cpu_, ot, 2, 0x80110020u, fill, 3);
    // Entry 0 is walked last, so the triangle covers the fill. Its 0xF8 blue becomes 31 in VRAM's
    // five-bit field, read back as 0x7C00; the fill's red becomes 0x001F.
    const uint32_t tri[4] = {0x20F80000u, xy(0, 0), xy(16, 0), xy(0, 16)}; // blue over it
    fake_game_link(&cpu_, ot, 0, 0x80110040u, tri, 4);
    fake_game_send_ot(&cpu_, ot, 4);
    uint64_t t0 = psx_get_cycle_count();

    // entry 3 (header +8, packet +13), env packet -> entry 3's link (+24),
    // fill (+29) -> entry 2 (+40) ... triangle, then the empty end node
    uint64_t done = 0;
    // Single-cycle steps make the cycle of the interrupt exact; the bound of 200 leaves room above
    // the expected 32 + 16 + 16 + 17 = 81.
    for (int i = 0; i < 200 && done == 0; ++i) {
        psx_advance_cycles(1);
        if (i_stat & (1u << PSX_IRQ_DMA))
            done = psx_get_cycle_count() - t0;
    }
    const GpuLlWalker* w = dma_get_gpu_walker();
    EXPECT_FALSE(w->active);
    EXPECT_EQ(w->nodes, 7u);
    EXPECT_EQ(w->rank, 3);
    // 4 empty table entries at 8 cycles each, 3 packets at 5 + n + 8 each
    EXPECT_EQ(done, 4u * 8u + (13u + 3u) + (13u + 3u) + (13u + 4u));
    // After a normal end MADR holds the end marker, not the address of the last node.
    EXPECT_EQ(dma_read(0x1F8010A0u), 0xFFFFFFu);
    EXPECT_EQ(dma_read(0x1F8010A8u) & 0x01000000u, 0u);
    EXPECT_EQ(px(1, 1), 0x7C00u);  // triangle on top
    // This pixel is inside the 32 x 16 fill but beyond the triangle's slanted edge, where x + y
    // reaches 16; (40, 20) lies outside both.
    EXPECT_EQ(px(30, 14), 0x001Fu); // fill around it
    EXPECT_EQ(px(40, 20), 0u);
    // Channel 2's completion flag is DICR bit 24 + 2 = 26.
    EXPECT_EQ(dma_read(kDicr) & 0x04000000u, 0x04000000u);
}

TEST_F(GpuLinkedList, CancelStopsTheWalkWithoutInterrupt)
{
    fake_game_clear_ot(&cpu_, 0x80100000u, 64);
    fake_game_send_ot(&cpu_, 0x80100000u, 64);
    // Sixty-four empty nodes need 512 cycles, so the cancel after 100 hits the walk midway, and
    // the later 2000 would expose a completion that survived it.
    psx_advance_cycles(100);
    EXPECT_TRUE(dma_get_gpu_walker()->active);
    psx_write_word(0x1F8010A8u, 0x00000401u);
    EXPECT_FALSE(dma_get_gpu_walker()->active);
    psx_advance_cycles(2000);
    EXPECT_EQ(i_stat & (1u << PSX_IRQ_DMA), 0u);
    EXPECT_EQ(dma_read(0x1F8010A8u), 0x00000401u);
}

TEST_F(GpuLinkedList, ClearingTheDpcrEnablePausesTheWalk)
{
    fake_game_clear_ot(&cpu_, 0x80100000u, 8);
    fake_game_send_ot(&cpu_, 0x80100000u, 8);
    // Bit 11 is channel 2's enable in DPCR, at 4 * 2 + 3. Cleared before any cycle passes, it
    // holds the walk at zero nodes until it is set again; the start bit is not written a second
    // time.
    psx_write_word(0x1F8010F0u, psx_read_word(0x1F8010F0u) & ~0x800u);
    psx_advance_cycles(1000);
    EXPECT_EQ(dma_get_gpu_walker()->nodes, 0u);
    psx_write_word(0x1F8010F0u, psx_read_word(0x1F8010F0u) | 0x800u);
    psx_advance_cycles(1000);
    EXPECT_FALSE(dma_get_gpu_walker()->active);
    EXPECT_EQ(dma_get_gpu_walker()->nodes, 8u);
}

TEST_F(GpuLinkedList, LoopingListEndsAfterTheNodeLimitWithMadrAtTheLastNode)
{
    psx_write_word(0x100000u, 0x00100000u); // a node linking to itself
    fake_game_dma_kick(&cpu_, 2, 0x80100000u, 0, 0x01000401u);
    // The extra 8 cycles reach the header slot in which the limit is noticed.
    psx_advance_cycles(8u * DMA_GPU_LL_NODE_LIMIT + 8u);
    EXPECT_FALSE(dma_get_gpu_walker()->active);
    EXPECT_EQ(dma_get_gpu_walker()->nodes, DMA_GPU_LL_NODE_LIMIT);
    EXPECT_EQ(dma_read(0x1F8010A0u), 0x100000u);
}

TEST_F(GpuLinkedList, SnapshotNodeLimitIsClampedToTheControllersLimit)
{
    psx_write_word(0x100000u, 0x00100000u);
    fake_game_dma_kick(&cpu_, 2, 0x80100000u, 0, 0x01000401u);
    psx_advance_cycles(80);
    std::vector<uint8_t> snap(dma_snapshot_bytes());
    dma_snapshot_write(snap.data());
    // the walker's node_limit is the 7th u32 after its four flag bytes
    const size_t walker = 84 + 8 + 3 * 18;
    const size_t limit_at = walker + 4 + 6 * 4;
    ASSERT_EQ(snap[limit_at] | snap[limit_at + 1] << 8 | snap[limit_at + 2] << 16, (int)DMA_GPU_LL_NODE_LIMIT);
    snap[limit_at] = snap[limit_at + 1] = snap[limit_at + 2] = snap[limit_at + 3] = 0xFF;
    ASSERT_EQ(dma_snapshot_read(snap.data(), (int32_t)snap.size()), 1);
    EXPECT_EQ(dma_get_gpu_walker()->node_limit, DMA_GPU_LL_NODE_LIMIT);
    // Ten nodes were walked in the 80 cycles before the snapshot, so this span covers the
    // remaining ones and the slot that ends the walk.
    psx_advance_cycles(8u * DMA_GPU_LL_NODE_LIMIT);
    EXPECT_FALSE(dma_get_gpu_walker()->active);
    EXPECT_EQ(dma_get_gpu_walker()->nodes, DMA_GPU_LL_NODE_LIMIT);
}

TEST_F(GpuLinkedList, GameFilterDropsFarFlapPolygonsLateInTheTable)
{
    setenv("PSX_QZ_SIB_FLAP_LAST", "1", 1);
    constexpr uint32_t ot = 0x80100000u;
    constexpr uint32_t n = 2200;
    // a 0x36 packet (9 words); the filter samples positions 1, 3 and 5
    const uint32_t flap[9] = {0x36808080u, xy(10, 10), 0, 300u, xy(30, 10), 0, 0x00808080u, xy(10, 30), 0};
    struct Case {
        uint32_t rank;
        uint32_t sent;
    };
    for (Case c : {Case{1700, 0}, Case{1599, 1}}) {
        fake_game_clear_ot(&cpu_, ot, n);
        // the walk goes from entry n - 1 down, so rank r is entry n - 1 - r
        fake_game_link(&cpu_, ot, n - 1 - c.rank, 0x80180000u, flap, 9);
        // The opcode counter keeps running across cases, so each case compares against its own
        // starting value.
        uint32_t before = gpu_get_opcode_count(0x36);
        fake_game_send_ot(&cpu_, ot, n);
        // The table's empty nodes take 8 * 2200 cycles and the packet 5 + 9 + 8 = 22, which the
        // spare 100 covers.
        psx_advance_cycles(8u * n + 100u);
        ASSERT_FALSE(dma_get_gpu_walker()->active);
        EXPECT_EQ(gpu_get_opcode_count(0x36) - before, c.sent) << c.rank;
    }
}

} // namespace
