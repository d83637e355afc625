// MDEC registers, command protocol, DMA flow control, activity clock and
// the snapshot section.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/mdec.h"
#include "machine/psx_cycles.h"

namespace {

// Drives the decoder through its two registers, its DMA calls and its saved section, and checks
// the answers as literal words, byte offsets and cycle counts. Finished output waits inside the
// device and holds back DMA input until it is read, so the flow tests decode, drain and decode
// again. Where a state is awkward to reach by commands, a test takes a snapshot, patches
// little-endian fields with put32 and restores the result. Every test starts from mdec_init with
// the clock at 5,000,000.
constexpr uint32_t kMdec0 = 0x1F801820u;
constexpr uint32_t kMdec1 = 0x1F801824u;

class Mdec : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycle_count = 5000000;
        mdec_init();
    }
};

/* A monochrome decode of `blocks` DC-only blocks (64 output bytes each). */
void mono_decode(uint32_t blocks)
{
    // One word carries one whole block, so the word count equals the block count. The output is
    // left waiting for the caller to drain.
    mdec_write(kMdec0, 0x28000000u | blocks);  // depth 1
    for (uint32_t b = 0; b < blocks; b++)
        mdec_write(kMdec0, 0xFE000000u);        // DC 0, then end of block
}

std::vector<uint8_t> snapshot()
{
    std::vector<uint8_t> s(mdec_snapshot_bytes());
    mdec_snapshot_write(s.data());
    return s;
}

void put32(std::vector<uint8_t>& s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[off + i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

TEST_F(Mdec, StatusAfterInitAndControlWrites)
{
    EXPECT_EQ(mdec_read(kMdec1), 0x8604FFFFu);
    mdec_write(kMdec1, 0x60000000u);
    EXPECT_EQ(mdec_read(kMdec1), 0x9604FFFFu);
    // A 3-word decode: 2 words still expected after the first parameter.
    mdec_write(kMdec0, 0x38000003u);
    // The low half of the status is the number of words still owed minus one: 3 owed reads 2, then
    // 1 after a parameter, and idle reads 0 - 1 = 0xFFFF.
    EXPECT_EQ(mdec_read(kMdec1), 0xB6040002u);
    mdec_write(kMdec0, 0xFE000000u);
    EXPECT_EQ(mdec_read(kMdec1), 0xB6040001u);
    // Reset drops the half-received command and keeps the DMA enables given.
    mdec_write(kMdec1, 0x80000000u | 0x40000000u);
    EXPECT_EQ(mdec_read(kMdec1), 0x9604FFFFu);
    EXPECT_EQ(mdec_dma_write_ready(), 1);
}

TEST_F(Mdec, IgnoredCommandsStillSetTheOutputFlags)
{
    const struct {
        uint32_t word;
        uint32_t status;
    } cases[] = {
        {0x00000000u, 0x8004FFFFu},  // command 0, depth 0
        {0x1E000000u, 0x8784FFFFu},  // command 0 with every flag bit
        {0x20000000u, 0x8004FFFFu},  // decode of 0 words
        {0xE8000000u, 0x8204FFFFu},  // command 7, depth 1
    };
    // Bits 25 to 28 of the command appear two places lower in the status: 0x1E000000 >> 2 adds
    // 0x07800000 to the bare 0x8004FFFF.
    for (const auto& c : cases) {
        mdec_write(kMdec0, c.word);
        EXPECT_EQ(mdec_read(kMdec1), c.status) << std::hex << c.word;
        EXPECT_EQ(mdec_dma_write_ready(), 1);
    }
}

TEST_F(Mdec, QuantCommandWithoutColourBitTakes16WordsAndCopiesTheTable)
{
    mdec_write(kMdec0, 0x40000000u);
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_EQ(mdec_read(kMdec1) & 0xFFFFu, 15u - i);
        // Word i holds the bytes 4i + 1 to 4i + 4. The last word is 0x403F3E3D, so no byte carries
        // into its neighbour.
        mdec_write(kMdec0, 0x04030201u + 0x04040404u * i);
    }
    EXPECT_EQ(mdec_read(kMdec1) & 0xFFFFu, 0xFFFFu);
    std::vector<uint8_t> s = snapshot();
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(s[68 + i], i + 1);
    // Offsets 68 and 132 hold the two 64-byte tables, and the one table sent must fill both.
    EXPECT_EQ(0, memcmp(&s[68], &s[132], 64));
}

TEST_F(Mdec, ScaleCommandStoresTransposedAndShifted)
{
    mdec_write(kMdec0, 0x60000000u);
    // Even entries go out as -8i and odd ones as 8i + 7, so dropping three bits must leave -i and
    // i. The added 7 shows that the fraction is cut off, not rounded.
    for (uint32_t i = 0; i < 64; i += 2)
        mdec_write(kMdec0, (uint16_t)(-(int)(i * 8)) | (uint32_t)(uint16_t)((i + 1) * 8 + 7) << 16);
    std::vector<uint8_t> s = snapshot();
    for (int i = 0; i < 64; i++) {
        int16_t want = (int16_t)((i % 2 ? (i * 8 + 7) : -(i * 8)) >> 3);
        // Entry 10 arrives in row 1, column 2 and is stored at 2 * 8 + 1 = 17, which is bytes 230
        // and 231.
        int at = (i % 8) * 8 + i / 8;
        EXPECT_EQ((int16_t)(s[196 + 2 * at] | s[197 + 2 * at] << 8), want) << i;
    }
}

TEST_F(Mdec, OutputBlocksInputUntilRead)
{
    const uint32_t decodes = mdec_get_decode_count(); // counted since program start
    mono_decode(1);
    EXPECT_EQ(mdec_dma_read_ready(), 1);
    EXPECT_EQ(mdec_read(kMdec1) & 0xF8000000u, 0x60000000u);
    mdec_write(kMdec1, 0x20000000u);
    EXPECT_EQ(mdec_read(kMdec1) & 0xF8000000u, 0x68000000u);
    // The next command's parameters are expected, yet input stops.
    const uint32_t next[] = {0x28000002u, 0xFE000000u, 0xFE000000u};
    // The command word goes through the register, which accepts it even though 64 unread bytes
    // hold back DMA input.
    mdec_write(kMdec0, next[0]);
    EXPECT_EQ(mdec_dma_write_ready(), 0);
    EXPECT_EQ(mdec_dma_write_words(next + 1, 2), 0u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(mdec_dma_read_word(), 0x80808080u);
    EXPECT_EQ(mdec_dma_read_ready(), 0);
    EXPECT_EQ(mdec_dma_write_ready(), 1);
    EXPECT_EQ(mdec_dma_write_words(next + 1, 2), 2u);
    EXPECT_EQ(mdec_get_decode_count() - decodes, 2u);
}

TEST_F(Mdec, DmaBlockInputStopsWhenOutputAppears)
{
    const uint32_t words[] = {0x28000001u, 0xFE000000u, 0x28000001u, 0xFE000000u};
    // The first two words form a complete decode, whose output stops the transfer before the
    // second command. The caller has to resume from the returned count.
    EXPECT_EQ(mdec_dma_write_words(words, 4), 2u);
    uint32_t dst[20];
    EXPECT_EQ(mdec_dma_read_words(dst, 20), 16u);
    EXPECT_EQ(mdec_dma_write_words(words + 2, 2), 2u);
}

TEST_F(Mdec, ReadingPastTheEndCountsUnderflowsAndPadsTheLastWord)
{
    EXPECT_EQ(mdec_read(kMdec0), 0u);
    MdecDebugState st;
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.dma_read_underflows, 1u);
    // Six waiting output bytes, restored through a section.
    mono_decode(1);
    std::vector<uint8_t> s = snapshot();
    // Six bytes leave the second word half filled. The output size at offset 328 has to agree with
    // the shortened body.
    s.resize(MDEC_SNAPSHOT_FIXED_BYTES + 6);
    put32(s, 328, 6);
    for (int i = 0; i < 6; i++)
        s[MDEC_SNAPSHOT_FIXED_BYTES + i] = (uint8_t)(0x11 * (i + 1));
    ASSERT_EQ(mdec_snapshot_read(s.data(), (uint32_t)s.size()), 1);
    EXPECT_EQ(mdec_dma_read_word(), 0x44332211u);
    EXPECT_EQ(mdec_dma_read_word(), 0x00006655u);
    EXPECT_EQ(mdec_dma_read_word(), 0u);
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.dma_read_underflows, 1u);
    EXPECT_EQ(st.dma_out_words, 3u);
}

TEST_F(Mdec, RecentlyActiveWindow)
{
    // The clock, 5,000,000, is less than the window of 30 * 338688 + 169344 = 10,329,984 cycles,
    // so "no decode yet" must not be mistaken for a decode at cycle 0.
    EXPECT_EQ(mdec_recently_active(30), 0);
    EXPECT_EQ(mdec_color_age_cycles(), -1);
    mdec_write(kMdec0, 0x38000001u);  // 15-bit colour decode of one word
    // This is far too little input for a macroblock, yet a colour decode without output still sets
    // the clock.
    mdec_write(kMdec0, 0xFE00FE00u);
    const uint64_t t = psx_cycle_count;
    ASSERT_EQ(mdec_last_color_decode_cycle, t);
    const struct {
        uint64_t after;
        uint32_t n;
        int32_t want;
    } cases[] = {{169344, 0, 1}, {169345, 0, 0}, {508032, 1, 1}, {508033, 1, 0}};
    for (const auto& c : cases) {
        psx_cycle_count = t + c.after;
        EXPECT_EQ(mdec_recently_active(c.n), c.want) << c.after;
    }
    // The decode now lies one cycle in the future, which has to read as inactive.
    psx_cycle_count = t - 1;
    EXPECT_EQ(mdec_recently_active(30), 0);
}

TEST_F(Mdec, SnapshotSizeRejectionsAndRoundTrip)
{
    // 10 parameter halfwords received of a 2-macroblock colour decode, and
    // 768 bytes of output from the previous one are waiting.
    mdec_write(kMdec0, 0x30000001u);
    mdec_write(kMdec0, 0xFE00FE00u);
    ASSERT_EQ(mdec_dma_read_ready(), 0);  // 15-bit: no full macroblock
    std::vector<uint8_t> s = snapshot();
    EXPECT_EQ(s.size(), 340u);
    // A section is 340 fixed bytes, then input at two bytes a halfword, then output: 340 + 10 * 2
    // + 768 = 1128.
    s.resize(MDEC_SNAPSHOT_FIXED_BYTES + 20 + 768);
    put32(s, 8, 2 * 0x40);       // expected halfwords
    put32(s, 4, 0x30000040u);    // the command that asks for them
    s[64] = 1;                   // busy
    put32(s, 324, 10);
    put32(s, 328, 768);
    for (size_t i = MDEC_SNAPSHOT_FIXED_BYTES; i < s.size(); i++)
        s[i] = (uint8_t)i;
    EXPECT_EQ(s.size(), 1128u);
    ASSERT_EQ(mdec_snapshot_read(s.data(), (uint32_t)s.size()), 1);
    EXPECT_EQ(mdec_snapshot_bytes(), 1128u);
    EXPECT_EQ(snapshot(), s);

    std::vector<uint8_t> v2 = s;
    put32(v2, 0, 2);
    EXPECT_EQ(mdec_snapshot_read(v2.data(), (uint32_t)v2.size()), 0);
    EXPECT_EQ(mdec_snapshot_read(s.data(), 339), 0);
    EXPECT_EQ(mdec_snapshot_read(nullptr, 1128), 0);
    EXPECT_EQ(mdec_snapshot_read(s.data(), 1127), 0);  // body short by one byte
}

TEST_F(Mdec, RefusedSectionsChangeNothing)
{
    mono_decode(2);
    mdec_write(kMdec1, 0x60000000u);
    const std::vector<uint8_t> before = snapshot();
    std::vector<uint8_t> base = before;
    // If fields were stored while later ones were still being checked, these altered values would
    // show up in the comparison with before.
    put32(base, 4, 0xDEADBEEFu);  // fields ahead of the faulty one
    put32(base, 12, 0x12345678u);

    struct Fault {
        const char* what;
        size_t off;
        uint32_t value;
    } faults[] = {
        {"output_pos past output_size", 48, 0x10000u},
        {"input_count too large", 324, 4194305u},
        {"output_size too large", 328, 8388609u},
        // A busy decode of 1 word whose restored count says it expects 5000.
        {"busy command expecting more than it asks for", 8, 5000u},
    };
    for (const Fault& f : faults) {
        std::vector<uint8_t> s = base;
        put32(s, f.off, f.value);
        if (f.off == 8) {
            put32(s, 4, 0x20000001u);
            s[64] = 1;
        }
        EXPECT_EQ(mdec_snapshot_read(s.data(), (uint32_t)s.size()), 0) << f.what;
        EXPECT_EQ(snapshot(), before) << f.what;
    }
}

TEST_F(Mdec, RestoredBusyCommandHasRoomForItsParameters)
{
    std::vector<uint8_t> s = snapshot();
    put32(s, 4, 0x3000FFFFu);    // colour decode of 65535 words
    put32(s, 8, 2u * 0xFFFFu);
    s[64] = 1;
    put32(s, 324, 4);
    s.resize(MDEC_SNAPSHOT_FIXED_BYTES + 8);
    ASSERT_EQ(mdec_snapshot_read(s.data(), (uint32_t)s.size()), 1);
    // Two words' worth is already in the section, so 65535 - 2 = 65533 words complete the command.
    // Taking them all needs an input buffer sized for the command, not for the restored data.
    std::vector<uint32_t> words(0xFFFFu - 2, 0xFE00FE00u);
    EXPECT_EQ(mdec_dma_write_words(words.data(), (uint32_t)words.size()), words.size());
    MdecDebugState st;
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.busy, 0u);
    EXPECT_EQ(st.decode_input_end, 2u * 0xFFFFu);
}

TEST_F(Mdec, SnapshotAgeRestoresTheColourClock)
{
    mdec_write(kMdec0, 0x30000001u);
    mdec_write(kMdec0, 0xFE00FE00u);
    psx_cycle_count += 200000;
    std::vector<uint8_t> s = snapshot();
    EXPECT_EQ(s[332] | s[333] << 8 | s[334] << 16, 200000);
    // The section stores an age, not a cycle number: on the new clock the decode moves to cycle
    // 8,800,000 and its age stays 200000.
    psx_cycle_count = 9000000;
    ASSERT_EQ(mdec_snapshot_read(s.data(), (uint32_t)s.size()), 1);
    EXPECT_EQ(mdec_color_age_cycles(), 200000);
}

TEST_F(Mdec, DebugEventRingIsEmpty)
{
    MdecTraceEvent ev[4];
    EXPECT_EQ(mdec_debug_get_event_total(), 0u);
    EXPECT_EQ(mdec_debug_copy_events(0, 100, ev, 4), 0u);
    EXPECT_EQ(mdec_debug_copy_events(0, 100, nullptr, 4), 0u);
    mdec_debug_dma_in_end(0, 32);
    MdecDebugState st;
    mdec_debug_get_state(&st);
    EXPECT_EQ(st.dma_in_words, 32u);
    mdec_debug_get_state(nullptr);
}
