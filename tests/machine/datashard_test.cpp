// Data shards: recording a guest call's memory effects, replaying them at a
// later call with the same key and inputs, poisoning, and the shard files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fake_game.h"
#include "fake_kernel.h"
#include "machine/datashard.h"
#include "machine/dma.h"
#include "machine/exceptions.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "test_files.h"
#include "case_names.h"

namespace {

// Runs small guest functions through the shard recorder and checks what gets stored, replayed and
// refused. The helper call() asks psx_datashard_enter first: a nonzero answer means the effects
// were replayed and the body is skipped; otherwise the body runs and psx_datashard_ret ends the
// recording. The DataShards fixture gives each of its tests a new cache directory, so file counts
// are exact, and reads the module's own counters through st(). The file tests take one recorded
// shard, alter its bytes, name or file type, and offer it to the parser or to the loader.
enum { V0 = 2, A0 = 4, A1 = 5, SP = 29, RA = 31 };
constexpr uint32_t kInc = 0x80050000u;   // v0 = [a0]; [a1] = v0 + 1; a stack word
constexpr uint32_t kByte = 0x80050100u;  // writes a byte at a0, reads it back
constexpr uint32_t kSlow = 0x80050200u;  // 10000 cycles, writes a0 at a1
constexpr uint32_t kRet = 0x80040000u;

// One input word, two written words, a result register and a cycle count, so a single call
// exercises several kinds of effect. With SP at 0x801FF000 the frame word lands at 0x801FEFF8, the
// address the replay test clears and checks.
void inc_body(CPUState* c)
{
    uint32_t v = c->read_word(c->gpr[A0]);
    c->write_word(c->gpr[A1], v + 1);
    c->write_word(c->gpr[SP] - 8, c->gpr[RA]); // its own frame
    c->gpr[V0] = v;
    psx_advance_cycles(100);
}

void byte_body(CPUState* c)
{
    c->write_byte(c->gpr[A0], 0x5A);
    c->gpr[V0] = c->read_byte(c->gpr[A0]);
    psx_advance_cycles(10);
}

void slow_body(CPUState* c)
{
    c->write_word(c->gpr[A1], c->gpr[A0]);
    psx_advance_cycles(10000);
}

// What generated code wraps a listed function with.
int32_t call(CPUState* c, uint32_t func, void (*body)(CPUState*), uint32_t a0, uint32_t a1)
{
    c->gpr[A0] = a0;
    c->gpr[A1] = a1;
    c->gpr[RA] = kRet;
    // The argument registers and RA must be set before this: a changed argument selects another
    // shard, and a replay ends with pc at the return address.
    if (psx_datashard_enter(c, func))
        return 1;
    body(c);
    // A replay sets pc itself, so the path that really ran the body has to do the same to leave
    // the CPU in an equal state.
    c->pc = c->gpr[RA];
    psx_datashard_ret(c);
    return 0;
}

// Stores the word low byte first, as the shard files hold it: 0x80050400 becomes 00 04 05 80. The
// caller must make sure that four bytes exist at `at`.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

class DataShards : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_game_start(&cpu_), 0);
        // The stack pointer is part of a shard's key, so it starts at one fixed value; a test that
        // wants another key changes it.
        cpu_.gpr[SP] = 0x801FF000u;
        dir_ = kvtest::make_temp_dir("datashard");
        ds_init(dir_.c_str(), "GAME");
        ds_set_enabled(1);
    }
    void TearDown() override { kvtest::remove_tree(dir_); }
    std::vector<std::string> files() { return kvtest::list_dir(ds_cache_dir()); }
    std::vector<uint8_t> file_bytes(const std::string& name)
    {
        std::string s = kvtest::read_file(std::string(ds_cache_dir()) + "/" + name);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    const DataShardStats& st() { return *ds_get_stats(); }
    // Records one call of kInc and returns its shard file, under the
    // function key `key`.
    void record_shard(std::vector<uint8_t>* out, uint32_t key = kInc)
    {
        // With 5 as the input the recorded shard writes 6 at 0x80060100. The loading test depends
        // on both numbers.
        psx_write_word(0x80060000u, 5);
        call(&cpu_, kInc, inc_body, 0x80060000u, 0x80060100u);
        // A failed ASSERT returns from this helper only, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop before they use an empty vector.
        ASSERT_EQ(files().size(), 1u);
        *out = file_bytes(files()[0]);
        // Byte 4 holds the function key. Rewriting it lets a recording of kInc pass as a shard of
        // a function that has no recordings yet.
        put32(*out, 4, key);
    }
    CPUState cpu_;
    std::string dir_;
};

TEST_F(DataShards, RecordedCallReplaysItsWritesRegistersAndCycles)
{
    psx_write_word(0x80060000u, 41);
    EXPECT_EQ(call(&cpu_, kInc, inc_body, 0x80060000u, 0x80060100u), 0);
    EXPECT_EQ(st().captures_ok, 1u);
    ASSERT_EQ(files().size(), 1u);
    // the read range keeps the value from before the call
    std::vector<uint8_t> bytes = file_bytes(files()[0]);
    // The parsed shard is a heap block that the caller must free. Its range offsets are RAM
    // offsets, so address 0x80060000 appears as 0x60000.
    DataShard* s = ds_parse_file(bytes.data(), bytes.size(), kInc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_read, 1u);
    EXPECT_EQ(s->read_ranges[0].offset, 0x60000u);
    EXPECT_EQ(s->read_ranges[0].length, 4u);
    EXPECT_EQ(s->read_bytes[0], 41u);
    EXPECT_EQ(s->n_write, 2u);
    EXPECT_EQ(s->sp, 0x801FF000u);
    EXPECT_EQ(s->cycles, 100u);
    free(s);

    // Both written words and V0 are cleared first, so the values checked below can come only from
    // the replay and not from the recorded run.
    psx_write_word(0x80060100u, 0);
    psx_write_word(0x801FEFF8u, 0);
    cpu_.gpr[V0] = 0;
    uint64_t c0 = psx_get_cycle_count();
    EXPECT_EQ(call(&cpu_, kInc, inc_body, 0x80060000u, 0x80060100u), 1);
    EXPECT_EQ(psx_read_word(0x80060100u), 42u);
    EXPECT_EQ(psx_read_word(0x801FEFF8u), kRet);
    EXPECT_EQ(cpu_.gpr[V0], 41u);
    EXPECT_EQ(cpu_.pc, kRet);
    EXPECT_EQ(psx_get_cycle_count() - c0, 100u);
    EXPECT_EQ(st().replays, 1u);
}

TEST_F(DataShards, ChangedInputOrArgumentsRecordAnotherShard)
{
    psx_write_word(0x80060000u, 1);
    call(&cpu_, kInc, inc_body, 0x80060000u, 0x80060100u);
    psx_write_word(0x80060000u, 2); // same key, different input
    EXPECT_EQ(call(&cpu_, kInc, inc_body, 0x80060000u, 0x80060100u), 0);
    EXPECT_EQ(st().verify_fail, 1u);
    EXPECT_EQ(call(&cpu_, kInc, inc_body, 0x80060000u, 0x80060104u), 0); // other a1
    // Inputs 1 and 2 gave two shards under the same key, and the changed a1 gave a third. A failed
    // input check adds a shard and leaves the earlier ones in place.
    EXPECT_EQ(st().shards, 3u);
    psx_write_word(0x80060000u, 1);
    EXPECT_EQ(call(&cpu_, kInc, inc_body, 0x80060000u, 0x80060100u), 1); // the first still replays
}

TEST_F(DataShards, ADifferentStackPointerIsADifferentKey)
{
    call(&cpu_, kInc, inc_body, 0x80060000u, 0x80060100u);
    psx_write_word(0x801FDFF8u, 0xCAFEu); // a live word of the caller below
    // The frame word moves from 0x801FEFF8 to 0x801FDFF8. Replaying the first shard here would
    // write into the old frame and leave the new one unwritten.
    cpu_.gpr[SP] = 0x801FE000u;
    EXPECT_EQ(call(&cpu_, kInc, inc_body, 0x80060000u, 0x80060100u), 0);
    EXPECT_EQ(psx_read_word(0x801FEFF8u), kRet); // the old frame was not replayed over
    EXPECT_EQ(st().replays, 0u);
    EXPECT_EQ(st().captures_ok, 2u);
}

TEST_F(DataShards, ByteWrittenBeforeItIsReadIsNoInput)
{
    // The address is odd on purpose: tracking has to work per byte, since the read finds exactly
    // the byte this call stored and so depends on nothing from before the call.
    call(&cpu_, kByte, byte_body, 0x80061003u, 0);
    ASSERT_EQ(files().size(), 1u);
    std::vector<uint8_t> bytes = file_bytes(files()[0]);
    DataShard* s = ds_parse_file(bytes.data(), bytes.size(), kByte);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_read, 0u);
    ASSERT_EQ(s->n_write, 1u);
    EXPECT_EQ(s->write_ranges[0].offset, 0x61003u);
    EXPECT_EQ(s->write_bytes[0], 0x5Au);
    free(s);
}

// At namespace scope because the interrupt hook is a lambda without captures and has no other way
// to hand its result to the test.
uint64_t g_irq_at = 0;

TEST_F(DataShards, ReplayChargesInSlicesWithACheckPointAfterEach)
{
    // Records first, with the counter not yet set up, so the interrupt falls in the replay and not
    // in the recording.
    call(&cpu_, kSlow, slow_body, 7, 0x80062000u);
    // counter 2 on the system clock reaches 3000 inside the second slice;
    // its interrupt is taken at the check point that ends that slice
    psx_write_word(0x1F801074u, 1u << 6);
    g_irq_at = 0;
    g_fk_irq_hook = [](CPUState*) {
        if (g_fk_entry_istat & (1u << 6))
            g_irq_at = psx_get_cycle_count();
    };
    psx_write_word(0x1F801128u, 3000);
    // Writing a counter's mode restarts it from zero, so this comes after the target and directly
    // before the cycle count is sampled.
    psx_write_word(0x1F801124u, 0x0018u);
    uint64_t c0 = psx_get_cycle_count();
    ASSERT_EQ(call(&cpu_, kSlow, slow_body, 7, 0x80062000u), 1);
    // taken at the check point after the second slice, not the first or third
    EXPECT_GE(g_irq_at - c0, 4096u);
    // Slices are 2048 cycles long, so check points fall at 2048, 4096 and 6144, and a target of
    // 3000 is noticed at 4096. The 16 spare cycles leave room for what interrupt entry charges
    // before the hook runs.
    EXPECT_LT(g_irq_at - c0, 4096u + 16u);
    // the replay's 10000 cycles plus what the interrupt handler charged
    EXPECT_GE(psx_get_cycle_count() - c0, 10000u);
    EXPECT_LT(psx_get_cycle_count() - c0, 10000u + 16u);
    // Only the recorded cycles are credited; those charged by the interrupt handler are left out.
    EXPECT_EQ(st().cyc_credited, 10000u);
    EXPECT_EQ(cpu_.pc, kRet);
}

// One way to make a recording unusable, paired with a pointer to the counter that must rise, so a
// single test body can check every reason.
struct PoisonCase {
    const char* name;
    void (*body)(CPUState*);
    uint32_t DataShardStats::*reason;
};

// GoogleTest finds this overload by argument lookup and uses it to print the parameter, in place
// of a dump of the struct's raw bytes.
void PrintTo(const PoisonCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class DataShardPoison : public DataShards, public ::testing::WithParamInterface<PoisonCase> {};

TEST_P(DataShardPoison, UnreplayableCallLeavesNoShard)
{
    const PoisonCase& p = GetParam();
    call(&cpu_, 0x80050300u, p.body, 0x80060000u, 0);
    EXPECT_EQ(st().*(p.reason), 1u);
    EXPECT_EQ(st().captures_poisoned, 1u);
    EXPECT_EQ(st().captures_ok, 0u);
    EXPECT_EQ(st().last_poison_key, 0x80050300u);
    EXPECT_TRUE(files().empty());
    // Recording must be off again after the return, or later guest accesses would still be treated
    // as part of this call.
    EXPECT_EQ(g_ds_recording, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, DataShardPoison,
    ::testing::Values(
        PoisonCase{"Mmio", [](CPUState* c) { c->gpr[V0] = c->read_word(0x1F801070u); }, &DataShardStats::poison_mmio},
        PoisonCase{"Dma",
                   [](CPUState* c) {
                       // a word an asynchronous transfer stores while the call runs
                       ++g_dma_exec_depth;
                       // The raised depth is what marks this store as a transfer's; the same store
                       // at depth zero would be an ordinary output of the call.
                       c->write_word(0x80060000u, 1);
                       --g_dma_exec_depth;
                   },
                   &DataShardStats::poison_dma},
        PoisonCase{"Thread", [](CPUState*) { ds_note_thread_switch(); }, &DataShardStats::poison_thread},
        PoisonCase{"Reentry",
                   [](CPUState* c) {
                       uint32_t ra = c->gpr[RA];
                       c->gpr[RA] = 0x80050310u;
                       EXPECT_EQ(psx_datashard_enter(c, 0x80050300u), 0);
                       // call() copies RA into pc after the body, so the outer return address has
                       // to be back before the body ends.
                       c->gpr[RA] = ra;
                   },
                   &DataShardStats::poison_stale}),
    [](const ::testing::TestParamInfo<PoisonCase>& i) { return std::string(i.param.name); });

// ---- shard files ----

TEST_F(DataShards, FilesAreAcceptedOnlyWhenEveryCountAndRangeHolds)
{
    std::vector<uint8_t> good;
    ASSERT_NO_FATAL_FAILURE(record_shard(&good));
    DataShard* ok = ds_parse_file(good.data(), good.size(), kInc);
    ASSERT_NE(ok, nullptr);
    free(ok);

    // layout: 8 header words, 5 key words, 19 registers, then the ranges
    const size_t rr = 32 * 4;
    // The read range starts at byte 128 and takes 8 bytes for offset and length plus 4 data bytes,
    // which puts the write range at byte 140.
    const size_t wr = rr + 8 + 4; // one read range of 4 bytes
    struct Case {
        const char* name;
        void (*mutate)(std::vector<uint8_t>&);
    };
    // Each case breaks one rule. RAM ends at 0x200000 and the scratchpad follows up to 0x200400,
    // so a 4-byte range at 0x1FFFFE or 0x2003FE crosses an end. At 0xFFFFFFFE the end wraps round
    // to 2. A count of 0x20000001 times 8 bytes per range is 8 in 32 bits, the size of one range.
    const Case cases[] = {
        {"truncated", [](std::vector<uint8_t>& b) { b.pop_back(); }},
        {"trailing byte", [](std::vector<uint8_t>& b) { b.push_back(0); }},
        {"old magic", [](std::vector<uint8_t>& b) { put32(b, 0, 0x31534450u); }},
        {"other function", [](std::vector<uint8_t>& b) { put32(b, 4, kByte); }},
        {"range past RAM", [](std::vector<uint8_t>& b) { put32(b, rr, 0x1FFFFEu); }},
        {"range into I/O", [](std::vector<uint8_t>& b) { put32(b, rr, 0x2003FEu); }},
        {"range at I/O", [](std::vector<uint8_t>& b) { put32(b, wr, 0x200400u); }},
        {"zero length", [](std::vector<uint8_t>& b) {
             put32(b, rr + 4, 0);
         }},
        {"lengths off the total", [](std::vector<uint8_t>& b) { put32(b, rr + 4, 3); }},
        {"offset wraps", [](std::vector<uint8_t>& b) { put32(b, rr, 0xFFFFFFFEu); }},
        {"count overflow", [](std::vector<uint8_t>& b) { put32(b, 16, 0x20000001u); }},
        {"huge lengths", [](std::vector<uint8_t>& b) { put32(b, 24, 0xFFFFFFF8u); }},
    };
    for (const Case& c : cases) {
        // Starts from an intact copy each time, so a refusal is due to this case's change alone.
        std::vector<uint8_t> b = good;
        c.mutate(b);
        EXPECT_EQ(ds_parse_file(b.data(), b.size(), kInc), nullptr) << c.name;
    }
}

TEST_F(DataShards, LoadingSkipsRefusedFilesAndReplaysGoodOnes)
{
    constexpr uint32_t kOther = 0x80050400u;
    std::vector<uint8_t> good;
    ASSERT_NO_FATAL_FAILURE(record_shard(&good, kOther));
    std::vector<uint8_t> bad = good;
    put32(bad, 32 * 4 + 8 + 4, 0x200000u); // write range at the scratchpad...
    put32(bad, 32 * 4 + 8 + 4 + 4, 0x500u); // ...running past it into I/O
    auto write = [&](const char* name, const std::vector<uint8_t>& b) {
        std::ofstream(std::string(ds_cache_dir()) + "/" + name, std::ios::binary)
            .write((const char*)b.data(), (std::streamsize)b.size());
    };
    write("80050400_00000001.dss", bad);
    write("80050400_00000002.dss", good);
    write("80050401_00000003.dss", good); // another key's name
    // Taken after the files are written: the loader looks for them at the first call of kOther,
    // not in ds_init, and only one of the three may raise the count.
    uint32_t shards = st().shards;
    psx_write_word(0x80060100u, 0);
    EXPECT_EQ(call(&cpu_, kOther, inc_body, 0x80060000u, 0x80060100u), 1);
    EXPECT_EQ(st().shards, shards + 1);
    // The word at 0x80060000 still holds 5 from record_shard, so the input check passes and the
    // replay writes 6.
    EXPECT_EQ(psx_read_word(0x80060100u), 6u);
}

TEST_F(DataShards, LinksFifosAndOversizeFilesAreSkippedUnread)
{
    constexpr uint32_t kOther = 0x80050400u;
    std::vector<uint8_t> good;
    ASSERT_NO_FATAL_FAILURE(record_shard(&good, kOther));
    const std::string dir = ds_cache_dir();
    // The link's target lies in a directory of its own, outside the cache, and is removed
    // separately at the end of the test.
    const std::string target = kvtest::make_temp_dir("datashard_target") + "/shard";
    std::ofstream(target, std::ios::binary).write((const char*)good.data(), (std::streamsize)good.size());
    // Valid names: a link to a good shard, a FIFO nothing writes to (opening
    // it for reading would wait forever), and a good shard padded past the
    // largest valid file.
    ASSERT_EQ(symlink(target.c_str(), (dir + "/80050400_00000001.dss").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/80050400_00000002.dss").c_str(), 0600), 0);
    const std::string big = dir + "/80050400_00000003.dss";
    std::ofstream(big, std::ios::binary).write((const char*)good.data(), (std::streamsize)good.size());
    // Extending the file leaves the valid shard at its start, so its size alone has to rule it
    // out.
    ASSERT_EQ(truncate(big.c_str(), (off_t)DS_FILE_MAX_BYTES + 1), 0);

    const uint32_t shards = st().shards;
    psx_write_word(0x80060100u, 0);
    EXPECT_EQ(call(&cpu_, kOther, inc_body, 0x80060000u, 0x80060100u), 0); // nothing loaded: recorded
    EXPECT_EQ(st().shards, shards + 1);                                     // only the new recording
    kvtest::remove_tree(target.substr(0, target.rfind('/')));
}

TEST(DataShardDir, GameNameCannotLeaveTheCacheRoot)
{
    std::string root = kvtest::make_temp_dir("datashard_root");
    ds_init(root.c_str(), "../..\\C:evil/name*?");
    std::string dir = ds_cache_dir();
    // Separators, the colon and the wildcards each become an underscore while dots stay. The
    // leading dots are harmless once no separator follows them: the whole name is a single
    // directory below the root.
    EXPECT_EQ(dir, root + "/.._.._C_evil_name__/datashards");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(dir.find('\\'), std::string::npos);
    kvtest::remove_tree(root);
}

} // namespace
