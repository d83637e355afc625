/*
 * Checks the freeze watchdog in three layers: the policy that decides when a dump may be written,
 * the writers that turn trace rings into JSON, and the running heartbeat with its dump files.
 * Policy and writer tests run in this process, where the rings are globals that a test borrows and
 * must put back. Heartbeat tests fork a child that works inside a temporary directory, advances or
 * holds the frame counter, and then exits, halts or crashes. The parent judges the child by its
 * exit status and the files left behind, and one test reads the heartbeat file while the child is
 * still writing.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_rings.h"
#include "diagnostics/freeze_dump_policy.h"
#include "diagnostics/freeze_dump_sections.h"
#include "diagnostics/freeze_heartbeat.h"
#include "diagnostics/traces.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "overlays/dirty_ram_interp.h"
#include "test_files.h"
#include "child_process.h"
#include "case_names.h"
#include "sign_wait.h"

using Json = nlohmann::ordered_json;

// The guest thread of the spin test sits here; the stack samples must find
// it by name.
extern "C" __attribute__((noinline)) void freeze_test_spin_loop(double seconds, int32_t stop_on_dump);

namespace {

// ---- dump policy ------------------------------------------------------------------------

struct Step {
    // 0 is a healthy beat, 1 a hard freeze, 4 the fatal kind and 5 a spin freeze; 2 and 3 are
    // further kinds that share their dump allowance with 5.
    uint32_t kind;
    // Nonzero once a fatal halt has taken over: observe then refuses every kind and does not count
    // the refusal as a suppressed event.
    int32_t suppress;
    int32_t expect;  // what observe returns
    int32_t outcome; // -1: nothing recorded, else the dump's success
};

// A sequence of beats and the policy's counters as they must stand after the last one.
struct PolicyCase {
    const char* name;
    std::vector<Step> steps;
    uint32_t written, failures, suppressed;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

std::vector<Step> repeat(Step s, int n) { return std::vector<Step>((size_t)n, s); }
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A beat that finds nothing wrong: no dump is asked for, so no result is recorded.
const Step kHealthy{0, 0, 0, -1};

// The cases show two separate allowances, one written dump for kind 1 and one shared by kinds 2, 3
// and 5. Repeats inside an episode are ignored without being counted; a new episode whose
// allowance is spent counts as one suppressed event. A failed dump may be tried again, but three
// failures use the allowance up: after 5, 5 and 3 have failed, the next 5 is suppressed while a 1
// still gets its dump.
std::vector<PolicyCase> policy_cases()
{
    return {
        {"OneHardFreeze", join({{{1, 0, 1, 1}}, repeat({1, 0, 0, -1}, 30)}), 1, 0, 0},
        {"SlowThenHardGiveTwo", join({{{3, 0, 1, 1}}, repeat({3, 0, 0, -1}, 5), {{1, 0, 1, 1}}, repeat({1, 0, 0, -1}, 5)}),
         2, 0, 0},
        // 19 healthy beats do not end the episode; the 20th does, and the
        // next hard freeze is a new, suppressed episode.
        {"SecondEpisodeSuppressed",
         join({{{1, 0, 1, 1}}, repeat(kHealthy, 19), {{1, 0, 0, -1}}, repeat(kHealthy, 20), {{1, 0, 0, -1}},
               repeat(kHealthy, 20), {{5, 0, 1, 1}}, repeat(kHealthy, 20), {{1, 0, 0, -1}}}),
         2, 0, 2},
        {"NonHardEpisodeAfterDoneIsSuppressed",
         join({{{5, 0, 1, 1}}, repeat(kHealthy, 20), {{2, 0, 0, -1}}, repeat(kHealthy, 20), {{3, 0, 0, -1}}}), 1, 0, 2},
        {"ThreeFailuresLatch", {{5, 0, 1, 0}, {5, 0, 1, 0}, {3, 0, 1, 0}, {5, 0, 0, -1}, {1, 0, 1, 1}}, 1, 3, 1},
        {"HardFailuresLatchApart", {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 0, -1}, {3, 0, 0, -1}}, 0, 3, 1},
        {"FatalStopsAll", {{1, 1, 0, -1}, {3, 1, 0, -1}, {5, 1, 0, -1}, {2, 1, 0, -1}}, 0, 0, 0},
        {"FatalKindAndStrangersIgnored", {{4, 0, 0, -1}, {9, 0, 0, -1}, {3, 0, 1, 1}}, 1, 0, 0},
    };
}

class DumpPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(DumpPolicy, FollowsTheSteps)
{
    // A zeroed policy is the starting state: no episode open and nothing pending.
    FreezeDumpPolicy p{};
    int i = 0;
    for (const Step& s : GetParam().steps) {
        EXPECT_EQ(freeze_dump_policy_observe(&p, s.kind, s.suppress), s.expect) << "step " << i;
        // Only steps in which observe granted a dump carry an outcome; reporting it settles the
        // pending kind.
        if (s.outcome >= 0)
            freeze_dump_policy_record_result(&p, s.outcome);
        ++i;
    }
    EXPECT_EQ(p.dumps_written, GetParam().written);
    EXPECT_EQ(p.dump_failures, GetParam().failures);
    EXPECT_EQ(p.suppressed_events, GetParam().suppressed);
    // Every granted dump has been answered, so nothing may be left waiting.
    EXPECT_EQ(p.pending_kind, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, DumpPolicy, ::testing::ValuesIn(policy_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DumpPolicy, NullPolicyAndNothingPendingAreHarmless)
{
    EXPECT_EQ(freeze_dump_policy_observe(nullptr, 1, 0), 0);
    freeze_dump_policy_record_result(nullptr, 1);
    FreezeDumpPolicy p{};
    // Without a granted dump a reported success has nothing to settle and must not raise the
    // counter.
    freeze_dump_policy_record_result(&p, 1);
    EXPECT_EQ(p.dumps_written, 0u);
    EXPECT_STREQ(freeze_kind_name(5), "spin_freeze");
    EXPECT_STREQ(freeze_kind_name(77), "unknown");
}

TEST(FreezeDumpPath, FormatsAndRefusesWhatDoesNotFit)
{
    char buf[128];
    ASSERT_EQ(freeze_dump_format_path(buf, sizeof buf, "psx-runtime", 1700000000, 3), 1);
    EXPECT_STREQ(buf, "psx_freeze_dump_psx-runtime_1700000000_3.json");
    // The name is 27 characters long, so a buffer of 28 just holds it with its terminator and one
    // of 27 is refused rather than given a cut name.
    const size_t len = std::strlen("psx_freeze_dump_b_-5_0.json");
    struct {
        uint64_t size;
        int expect;
    } cases[] = {{len + 1, 1}, {len, 0}, {1, 0}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(freeze_dump_format_path(buf, c.size, "b", -5, 0), c.expect) << c.size;
    EXPECT_EQ(freeze_dump_format_path(nullptr, 64, "b", 1, 1), 0);
    EXPECT_EQ(freeze_dump_format_path(buf, 64, nullptr, 1, 1), 0);
}

// ---- section writers ----------------------------------------------------------------------

std::string capture(const std::function<void(FILE*)>& write)
{
    char* data = nullptr;
    size_t size = 0;
    // The writers want a FILE, so they get one backed by memory. Its buffer and size are only
    // settled by fclose, and the buffer is then the caller's to free.
    FILE* f = open_memstream(&data, &size);
    write(f);
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

TEST(DumpSections, DmaTraceWindowFollowsTheCapAndSkipsStaleSlots)
{
    std::vector<DmaTraceEntry> ring(DMA_TRACE_SIZE);
    // More events than the ring has slots: the oldest still held is 20000 - 16384 = 3616, and a
    // cap of 2048 starts the list at 20000 - 2048 = 17952.
    const uint64_t total = 20000;
    for (uint64_t s = 0; s < total; ++s) {
        DmaTraceEntry& e = ring[s % DMA_TRACE_SIZE];
        e = DmaTraceEntry{};
        e.seq = s;
        e.kind = s % 3 == 0 ? 'S' : s % 3 == 1 ? 'W' : 'C';
    }
    Json j = Json::parse(capture([&](FILE* f) { freeze_dump_dma_trace_from(f, ring.data(), total, 2048); }));
    EXPECT_EQ(j["total"], 20000);
    EXPECT_EQ(j["oldest"], 3616);
    ASSERT_EQ(j["entries"].size(), 2048u);
    EXPECT_EQ(j["entries"][0]["seq"], 17952);
    EXPECT_EQ(j["entries"][2047]["seq"], 19999);
    EXPECT_EQ(j["emitted"], 2048);
    // 17952 divides by 3, so this entry was stored as 'S'.
    EXPECT_EQ(j["entries"][0]["kind"], "start");

    // A slot overwritten out of turn is left out; a cap above the total
    // lists everything from sequence 0.
    ring[19000 % DMA_TRACE_SIZE].seq = 1;
    // Sequence 19000 lies inside the window, and its slot now carries another number, so one entry
    // fewer comes out.
    j = Json::parse(capture([&](FILE* f) { freeze_dump_dma_trace_from(f, ring.data(), total, 2048); }));
    EXPECT_EQ(j["emitted"], 2047);
    // The unused slots also hold sequence 0; the total of 100 is what keeps the writer from
    // listing them.
    std::vector<DmaTraceEntry> small(DMA_TRACE_SIZE);
    for (uint64_t s = 0; s < 100; ++s)
        small[s].seq = s;
    j = Json::parse(capture([&](FILE* f) { freeze_dump_dma_trace_from(f, small.data(), 100, 2048); }));
    EXPECT_EQ(j["oldest"], 0);
    ASSERT_EQ(j["entries"].size(), 100u);
    EXPECT_EQ(j["entries"][0]["seq"], 0);
}

TEST(DumpSections, RingsThatDoNotExistAreEmpty)
{
    // A debug server or a trace armed earlier in this process owns these
    // rings; the dumps must also cope with their absence.
    WriteAllEntry* const all = s_wtrace_all;
    WriteTraceEntry* const ranged = s_wtrace;
    FrameHistoryRecord* const history = s_frame_history;
    ThreadTraceEntry* const threads = s_thread_trace;
    RestoreTraceEntry* const restores = s_restore_trace;
    FnEntryRecord* const entries = s_fn_entry;
    // With its ring pointer null, each writer must still give a valid empty array, since its
    // output is placed inside a larger JSON file.
    s_wtrace_all = nullptr;
    s_wtrace = nullptr;
    s_frame_history = nullptr;
    s_thread_trace = nullptr;
    s_restore_trace = nullptr;
    s_fn_entry = nullptr;
    const std::pair<const char*, void (*)(FILE*, uint32_t)> writers[] = {
        {"wtrace_all", debug_server_freeze_dump_wtrace_all_json},
        {"wtrace", debug_server_freeze_dump_wtrace_json},
        {"frame_history", debug_server_freeze_dump_frame_history_json},
        {"thread_trace", debug_server_freeze_dump_thread_trace_json},
        {"restore_trace", debug_server_freeze_dump_restore_trace_json},
        {"fn_entry", debug_server_freeze_dump_fn_entry_json},
    };
    for (const auto& w : writers)
        EXPECT_EQ(capture([&](FILE* f) { w.second(f, 65536); }), "[]") << w.first;
    // The cap must not matter when there is nothing to list, even at 0 and at the largest 32-bit
    // value.
    for (uint32_t cap : {0u, 1u, 65536u, 0xFFFFFFFFu})
        EXPECT_EQ(capture([&](FILE* f) { debug_server_freeze_dump_sio_pc_json(f, cap); }), "[]");
    // The checks above are EXPECTs, which do not leave the test, so a failure among them still
    // reaches this restoring of the rings.
    s_wtrace_all = all;
    s_wtrace = ranged;
    s_frame_history = history;
    s_thread_trace = threads;
    s_restore_trace = restores;
    s_fn_entry = entries;
}

TEST(DumpSections, FunctionEntryWindowChecksSequences)
{
    std::vector<FnEntryRecord> ring(FN_ENTRY_RING_SIZE);
    for (uint64_t s = 0; s < 10; ++s) {
        ring[s].seq = s;
        ring[s].func = 0x80010000u + (uint32_t)s;
    }
    // A cap of 4 out of 10 covers sequences 6 to 9. Slot 7 no longer holds its own number, so 6, 8
    // and 9 remain.
    ring[7].seq = 99;
    s_fn_entry = ring.data();
    s_fn_entry_seq = 10;
    const Json j = Json::parse(capture([](FILE* f) { debug_server_freeze_dump_fn_entry_json(f, 4); }));
    // The ring is a local vector, so the global must let go of it before an ASSERT can end the
    // test.
    s_fn_entry = nullptr;
    s_fn_entry_seq = 0;
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["seq"], 6);
    EXPECT_EQ(j[1]["seq"], 8);
    EXPECT_EQ(j[2]["func"], "0x80010009");
}

TEST(DumpSections, WriteTraceTakesTheNewestByPosition)
{
    std::vector<WriteTraceEntry> ring(WTRACE_RING_SIZE);
    // Ten writes past a full ring overwrite slots 0 to 9 and leave the head at 10, the next slot
    // to fill. The newest three are therefore in slots 7, 8 and 9, listed oldest first.
    const uint64_t total = WTRACE_RING_SIZE + 10;
    for (uint64_t s = 0; s < total; ++s)
        ring[s % WTRACE_RING_SIZE].seq = s;
    s_wtrace = ring.data();
    s_wtrace_seq = total;
    s_wtrace_head = (uint32_t)(total % WTRACE_RING_SIZE);
    const Json j = Json::parse(capture([](FILE* f) { debug_server_freeze_dump_wtrace_json(f, 3); }));
    // The globals are detached before the first ASSERT, as they point into a vector that dies with
    // the test.
    s_wtrace = nullptr;
    s_wtrace_seq = 0;
    s_wtrace_head = 0;
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["seq"], total - 3);
    EXPECT_EQ(j[2]["seq"], total - 1);
}

TEST(DumpSections, DirtyBlockListsOnlyTheLatestRecord)
{
    const DirtyRamBlockLog saved = g_dirty_ram_block_log;
    const uint64_t saved_seq = g_dirty_ram_block_log_seq;
    // The counter is the number of the next record, so the stored one is current only when it is
    // exactly one less: 5 with 4 is listed, 5 with 3 or 5 is not. A counter of 0 means that
    // nothing has been recorded, whatever the record holds.
    struct {
        uint64_t counter, stored;
        size_t entries;
    } cases[] = {{0, 0, 0}, {5, 4, 1}, {5, 3, 0}, {5, 5, 0}, {1, 0, 1}};
    for (const auto& c : cases) {
        g_dirty_ram_block_log = DirtyRamBlockLog{};
        g_dirty_ram_block_log.seq = c.stored;
        g_dirty_ram_block_log.target = 0x80020000u;
        g_dirty_ram_block_log_seq = c.counter;
        const Json j = Json::parse(capture([](FILE* f) { debug_server_freeze_dump_dirty_block_json(f, 262144); }));
        ASSERT_EQ(j.size(), c.entries) << c.counter << "/" << c.stored;
        if (c.entries) {
            EXPECT_EQ(j[0]["target"], "0x80020000");
        }
    }
    // Later tests in this process share the log, so the saved record and counter go back together.
    g_dirty_ram_block_log = saved;
    g_dirty_ram_block_log_seq = saved_seq;
}

TEST(DumpSections, DeviceTraceNeverArmedAndStateRecordsParse)
{
    // Disarming and resetting first removes events that earlier tests may have left in the shared
    // trace.
    device_trace_arm(0);
    device_trace_reset();
    Json j = Json::parse(capture([](FILE* f) { debug_server_freeze_dump_irq_trace_json(f, 2048); }));
    EXPECT_EQ(j["armed"], 0);
    EXPECT_EQ(j["entries"].size(), 0u);
    EXPECT_EQ(j["emitted"], 0);
    device_trace_arm(1);
    device_trace_note(3, 7);
    device_trace_note(0, 1);
    // The text is captured before the trace is disarmed, because the armed flag is part of the
    // output.
    j = Json::parse(capture([](FILE* f) { debug_server_freeze_dump_irq_trace_json(f, 2048); }));
    device_trace_arm(0);
    device_trace_reset();
    EXPECT_EQ(j["armed"], 1);
    ASSERT_EQ(j["entries"].size(), 2u);
    EXPECT_EQ(j["entries"][0]["srcn"], 3);
    EXPECT_EQ(j["entries"][1]["detail"], 1);

    j = Json::parse(capture([](FILE* f) { debug_server_freeze_dump_dma_state_json(f); }));
    // The console's DMA controller has seven channels.
    EXPECT_EQ(j["channels"].size(), 7u);
    j = Json::parse(capture([](FILE* f) { debug_server_freeze_dump_mdec_state_json(f); }));
    EXPECT_TRUE(j.contains("dma_read_underflows"));
    j = Json::parse(capture([](FILE* f) { debug_server_freeze_dump_mdec_trace_json(f, 1024); }));
    EXPECT_TRUE(j.contains("emitted"));
}

// ---- the heartbeat, in child processes ------------------------------------------------------

// The child exits as the runtime does: the heartbeat is stopped at exit, so
// a fatal halt's exit never cuts a beat in the middle of its file.
int run_child(const std::string& dir, const std::function<void()>& fn)
{
    return dbgtest::run_child(
        dir,
        [&] {
            std::atexit(freeze_heartbeat_stop);
            fn();
        },
        0);
}

std::vector<std::string> dumps_in(const std::string& dir)
{
    std::vector<std::string> out;
    // A name counts only if it starts with the dump prefix and ends in .json, so a name with
    // anything after that ending is left out. The result holds bare names, to which callers add
    // the directory.
    for (const std::string& name : kvtest::list_dir(dir))
        if (name.rfind("psx_freeze_dump_psx-runtime_", 0) == 0 && name.size() > 5 &&
            name.compare(name.size() - 5, 5, ".json") == 0)
            out.push_back(name);
    return out;
}

Json read_json(const std::string& path)
{
    // Parsing without exceptions turns a damaged file into a discarded value, which callers test
    // before they look up keys.
    return Json::parse(kvtest::read_file(path), nullptr, false);
}

void sleep_ms(int ms)
{
    // 1200 ms becomes 1 s and 200000000 ns. An interrupted nanosleep stores the time still to go
    // in the same variable, so the loop sleeps the remainder and not the whole span again.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The keys in file order. The JSON type used here keeps insertion order, so the comparison notices
// a moved key as well as a missing or additional one.
const std::vector<std::string> kHeartbeatKeys = {
    "backend", "wall_clock_epoch", "frame_count", "psx_cycle_count", "current_func", "last_store_pc",
    "total_checks", "dispatch_count", "in_exception", "post_exception_cooldown", "exception_entries",
    "exception_reentry_blocks", "sio_irq_pending", "sio_irq_countdown", "sio_stat", "sio_ctrl", "sio_card_active",
    "i_stat", "i_mask", "mc_max_state", "tx_writes", "dirty_ram_blocks", "dirty_ram_insns",
    "dirty_pump_max_gap_insns", "dirty_pump_count", "t1_count", "t1_target", "t1_mode", "t1_clock_src",
    "t1_irq_on_target", "t1_irq_fired", "bail_top_site_ra", "bail_top_wild_pc", "bail_top_site_sp",
    "bail_top_guest_sp", "bail_top_count", "bail_unique_keys", "bail_first_site_ra", "bail_first_wild_pc",
    "bail_first_frame", "bail_first_in_exc", "ra_tw_latched", "ra_tw_site", "ra_tw_pc", "ra_tw_prev_ra",
    "ra_tw_frame", "ra_tw_in_exc", "ra_tw_sp", "vblank_raise_count", "vblank_deliver_count", "vblank_ack_count",
    "irq_deliver_count", "tcp_send_stall_ms", "tcp_clients_dropped", "bail_first", "bail_resolved",
    "bail_flattened", "bail_anomaly", "automatic_freeze_dumps", "failed_freeze_dumps", "suppressed_freeze_events",
    "automatic_freeze_dump_limit", "fatal", "ring", "cpu", "scratchpad", "ram_peeks",
};

TEST(FreezeHeartbeat, FileKeysAndAShortRingOldestFirst)
{
    const std::string dir = kvtest::make_temp_dir("heartbeat");
    const int status = run_child(dir, [] {
        // Beats are written by direct calls, without the heartbeat thread, so their number is
        // exact. Five are too few to be classified as a freeze.
        for (int i = 0; i < 5; ++i) {
            s_frame_count = 100u * (uint64_t)i;
            heartbeat_write();
        }
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const Json j = read_json(dir + "/psx_freeze_heartbeat.json");
    ASSERT_FALSE(j.is_discarded());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, kHeartbeatKeys);
    ASSERT_EQ(j["ring"].size(), 5u);
    // Frames 0, 100, 200, 300 and 400 must appear in that order, although the ring is not full.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(j["ring"][i]["frame"], 100 * i);
    EXPECT_TRUE(j["fatal"].is_null());
    EXPECT_EQ(j["backend"], "psx-runtime");
    EXPECT_EQ(j["automatic_freeze_dump_limit"], 2);
    EXPECT_EQ(j["cpu"]["gpr"].size(), 32u);
    // An empty listing would let the loop below pass without checking a single name.
    EXPECT_FALSE(kvtest::list_dir(dir).empty());
    for (const std::string& name : kvtest::list_dir(dir))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    kvtest::remove_tree(dir);
}

TEST(FreezeHeartbeat, WarmUpNeverClassifiesAndTheRingKeepsSixtyFour)
{
    const std::string dir = kvtest::make_temp_dir("warmup");
    // The frame counter never moves: the 20th beat is the first that may
    // call it a hard freeze.
    std::vector<size_t> counts;
    const int status = run_child(dir, [] {
        s_frame_count = 7;
        for (int i = 0; i < 19; ++i)
            heartbeat_write();
        // Assertions made in the child would not reach the parent, so each stage has its own exit
        // code: 3 for a dump during warm-up, 4 for none or several at the 20th beat, 5 for a
        // change after that.
        if (!dumps_in(".").empty())
            _exit(3);
        heartbeat_write();
        if (dumps_in(".").size() != 1)
            _exit(4);
        // With these, 80 beats have been written, enough to overflow the 64 ring places, and the
        // same frozen episode must not produce a second dump.
        for (int i = 0; i < 60; ++i)
            heartbeat_write();
        _exit(dumps_in(".").size() == 1 ? 0 : 5);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const Json hb = read_json(dir + "/psx_freeze_heartbeat.json");
    ASSERT_FALSE(hb.is_discarded());
    EXPECT_EQ(hb["ring"].size(), 64u);
    EXPECT_EQ(hb["automatic_freeze_dumps"], 1);
    const std::vector<std::string> dumps = dumps_in(dir);
    ASSERT_EQ(dumps.size(), 1u);
    const Json d = read_json(dir + "/" + dumps[0]);
    ASSERT_FALSE(d.is_discarded());
    EXPECT_EQ(d["wedge_kind_name"], "hard_freeze");
    // The dump was made at the 20th beat, so it holds just the beats up to then, unlike the
    // heartbeat file from the end of the run.
    EXPECT_EQ(d["heartbeat_ring"].size(), 20u);
    EXPECT_EQ(d["sio_pc_trace"], Json::array());
    kvtest::remove_tree(dir);
}

// Frames advance at about 60 a second while the guest's position stays;
// with stop_on_dump the loop ends as soon as a dump file appears.
std::atomic<int32_t> g_spin_sink{0};

} // namespace

// Kept out of line, with C naming and outside the unnamed namespace, so that a stack walk can
// resolve it to this plain name.
extern "C" __attribute__((noinline)) void freeze_test_spin_loop(double seconds, int32_t stop_on_dump)
{
    struct timespec t0, now;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    double last_frame = 0;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double t = (double)(now.tv_sec - t0.tv_sec) + (double)(now.tv_nsec - t0.tv_nsec) * 1e-9;
        if (t >= seconds)
            return;
        // Counts at most one frame per sixtieth of a second. The directory is searched only on
        // such a tick, which keeps most of the time in the loop itself.
        if (t - last_frame >= 1.0 / 60.0) {
            ++s_frame_count;
            last_frame = t;
            if (stop_on_dump && !dumps_in(".").empty())
                return;
        }
        g_spin_sink.fetch_add(1, std::memory_order_relaxed);
    }
}

namespace {

TEST(FreezeHeartbeat, HeldFramesGiveExactlyOneHardFreezeDump)
{
    const std::string dir = kvtest::make_temp_dir("hardfreeze");
    const int status = run_child(dir, [&dir] {
        // Set once and then left alone: a frame counter that stands still is what the heartbeat
        // takes for a hard freeze.
        s_frame_count = 1;
        freeze_heartbeat_start("psx-runtime");
        // The held frames are judged after the heartbeat's warm-up beats,
        // which a loaded machine may stretch: the dump is waited for, then
        // a dozen more beats (1.2 s) pass with the frames still held.
        kvtest::wait_for_sign([&dir] { return !dumps_in(dir).empty(); });
        sleep_ms(1200);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::vector<std::string> dumps = dumps_in(dir);
    ASSERT_EQ(dumps.size(), 1u);
    const Json d = read_json(dir + "/" + dumps[0]);
    ASSERT_FALSE(d.is_discarded());
    EXPECT_EQ(d["wedge_kind_name"], "hard_freeze");
    EXPECT_EQ(d["wedge_kind"], 1);
    // A hard freeze carries one stack walk and no samples; a spin freeze is the other way round.
    EXPECT_FALSE(d["main_stack"].empty());
    EXPECT_EQ(d["main_stack_samples"], Json::array());
    const Json hb = read_json(dir + "/psx_freeze_heartbeat.json");
    EXPECT_EQ(hb["automatic_freeze_dumps"], 1);
    kvtest::remove_tree(dir);
}

TEST(FreezeHeartbeat, SpinningGuestGivesEightStackSamplesNamingIt)
{
    const std::string dir = kvtest::make_temp_dir("spin");
    const int status = run_child(dir, [] {
        freeze_heartbeat_start("psx-runtime");
        // Three seconds give the heartbeat time for its warm-up and for all eight samples before
        // the child exits.
        freeze_test_spin_loop(3.0, 0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::vector<std::string> dumps = dumps_in(dir);
    ASSERT_EQ(dumps.size(), 1u);
    const Json d = read_json(dir + "/" + dumps[0]);
    ASSERT_FALSE(d.is_discarded());
    EXPECT_EQ(d["wedge_kind_name"], "spin_freeze");
    EXPECT_EQ(d["main_stack"], Json::array());
    ASSERT_EQ(d["main_stack_samples"].size(), 8u);
    // A walk waits a bounded time for the spinning thread to answer; on a
    // loaded machine one may come back empty. Every walk that came back
    // finds the loop, and at least one comes back.
    int named = 0, walked = 0;
    for (const Json& walk : d["main_stack_samples"]) {
        walked += walk.empty() ? 0 : 1;
        for (const Json& frame : walk)
            if (frame.contains("symbol") &&
                frame["symbol"].get<std::string>().find("freeze_test_spin_loop") != std::string::npos) {
                ++named;
                EXPECT_TRUE(frame.contains("module"));
                EXPECT_TRUE(frame.contains("rva"));
                // Stopping at the first match counts a walk once even if the loop shows up in
                // several frames, so the equality below means that every answered walk found it.
                break;
            }
    }
    EXPECT_GE(walked, 1);
    EXPECT_EQ(named, walked);
    kvtest::remove_tree(dir);
}

TEST(FreezeHeartbeat, FatalHaltWritesOneFatalDumpAndTheEscapedReason)
{
    const std::string dir = kvtest::make_temp_dir("fatal");
    const int status = run_child(dir, [] {
        freeze_heartbeat_start("psx-runtime");
        // Frames and guest position both move, and about half a second is well short of the 20
        // warm-up beats, so no automatic dump can join the fatal one.
        for (int i = 0; i < 30; ++i) {
            ++s_frame_count;
            ++g_debug_current_func_addr;
            sleep_ms(16);
        }
        psx_fatal_halt("disc \"B\"\\read\nfailed");
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<std::string> dumps = dumps_in(dir);
    ASSERT_EQ(dumps.size(), 1u);
    const Json d = read_json(dir + "/" + dumps[0]);
    ASSERT_FALSE(d.is_discarded());
    EXPECT_EQ(d["wedge_kind_name"], "fatal");
    const Json hb = read_json(dir + "/psx_freeze_heartbeat.json");
    ASSERT_FALSE(hb.is_discarded());
    // Quotes and backslash survive the round trip through JSON, while the newline in the reason
    // has become a space.
    EXPECT_EQ(hb["fatal"], "disc \"B\"\\read failed");
    kvtest::remove_tree(dir);
}

// The thread's kernel id, found by its name; 0 when none has it.
pid_t thread_named(const char* name)
{
    // Each entry in this directory is named after a thread id, and its comm file holds the
    // thread's name.
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = kvtest::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        // The kernel ends the name with a newline, which would spoil the comparison.
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == name)
            found = (pid_t)std::atoi(e->d_name);
    }
    closedir(d);
    return found;
}

}  // namespace

// glibc's lock of its list of open streams, which fopen takes.
extern "C" void _IO_list_lock(void);

namespace {

// Which thread crashes: it holds the lock every fopen needs (as a thread
// that is opening or closing a file does) when the fault arrives.
enum class Crasher { Heartbeat, Main, Other };

struct CrashCase {
    const char* name;
    Crasher thread;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

// Has the signature of a thread function so that it can be started as a thread, and is also called
// directly on the main thread.
void* crash_holding_the_stream_lock(void*)
{
    platform_crash_thread_init();
    _IO_list_lock();
    // Aimed at the calling thread's own id; a signal sent to the whole process could be handled by
    // any of its threads.
    syscall(SYS_tgkill, getpid(), (pid_t)syscall(SYS_gettid), SIGSEGV);
    // The thread must not return from here, as it still holds the lock.
    for (;;)
        pause();
}

class CrashDump : public ::testing::TestWithParam<CrashCase> {};

// A crash on any thread writes its fatal dump from inside its own signal
// handler, with the report's writer: a dump through stdio would wait for
// ever on the lock the crashed thread holds, and a crashed thread that
// waited for another thread's dump would hold the process frozen before
// it died without one.
TEST_P(CrashDump, IsWrittenWithoutStdioAndTheProcessEndsPromptly)
{
    const CrashCase& c = GetParam();
    const std::string dir = kvtest::make_temp_dir("crashdump");
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const int status = run_child(dir, [&c] {
        // If the child hangs, the alarm ends it with SIGALRM, and the check for SIGSEGV fails
        // instead of the test waiting for ever.
        alarm(60);
        psx_crash_trace_install_handlers();
        freeze_heartbeat_start("psx-runtime");
        // Ten frames over some 160 ms give the heartbeat time to record a beat, which the dump's
        // frame count and ring are checked for.
        for (int i = 0; i < 10; ++i) {
            ++s_frame_count;
            sleep_ms(16);
        }
        if (c.thread == Crasher::Heartbeat) {
            const pid_t heartbeat = thread_named("psx-heartbeat");
            // Leaving with a normal exit code makes the parent's WIFSIGNALED check fail and print
            // the status.
            if (heartbeat == 0)
                std::_Exit(95);
            // Here the main thread keeps the lock while the heartbeat thread takes the fault, so
            // the handler runs on a thread that would have to wait for another one.
            _IO_list_lock();
            syscall(SYS_tgkill, getpid(), heartbeat, SIGSEGV);
        } else if (c.thread == Crasher::Main) {
            crash_holding_the_stream_lock(nullptr);
        } else {
            pthread_t t;
            pthread_create(&t, nullptr, crash_holding_the_stream_lock, nullptr);
        }
        // The main thread stays alive so that only the signal can end the process.
        for (;;)
            pause();
    });
    clock_gettime(CLOCK_MONOTONIC, &t1);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The process must still die of the fault itself after its files are written, so that its
    // parent sees a crash and not an ordinary exit.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // Far below the ten seconds a wait for another thread's dump took.
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 8);
    const std::vector<std::string> dumps = dumps_in(dir);
    ASSERT_EQ(dumps.size(), 1u);
    const Json d = read_json(dir + "/" + dumps[0]);
    ASSERT_FALSE(d.is_discarded());
    EXPECT_EQ(d["backend"], "psx-runtime");
    EXPECT_EQ(d["wedge_kind_name"], "fatal");
    EXPECT_GE(d["frame_count"].get<uint64_t>(), 10u);
    EXPECT_FALSE(d["heartbeat_ring"].empty());
    // The crash leaves its run report beside the dump, so both files must come out of the one
    // handler.
    const Json r = read_json(dir + "/psx_last_run_report.json");
    EXPECT_EQ(r["reason"], "seh");
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(OnAnyThread, CrashDump,
                         ::testing::Values(CrashCase{"HeartbeatThread", Crasher::Heartbeat},
                                           CrashCase{"MainThread", Crasher::Main},
                                           CrashCase{"AnotherThread", Crasher::Other}),
                         kvtest::CaseName());

// What a player or another program left where the watchdog writes.
enum class Planted { Link, Fifo };

// One obstacle and the place where it is put before the child starts.
struct PlantCase {
    const char* name;
    bool heartbeat; // at the heartbeat's name, else at the names a dump may take
    Planted what;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

bool is_regular(const std::string& path)
{
    struct stat st;
    // lstat looks at the name itself, so a link to a regular file does not count as one.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class WatchdogFiles : public ::testing::TestWithParam<PlantCase> {};

// The watchdog's files replace their own names: a link there is replaced,
// not written through (the file it points to keeps its bytes), and a FIFO
// is never opened (opening one for writing waits for a reader that never
// comes, and the fatal halt waited ten seconds for a dump that never came).
TEST_P(WatchdogFiles, ReplaceTheirNameNeverWhatIsThere)
{
    const PlantCase& c = GetParam();
    const std::string dir = kvtest::make_temp_dir("wdfiles");
    const std::string victim = dir + "/victim.txt";
    {
        FILE* f = std::fopen(victim.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("keep me", f);
        std::fclose(f);
    }
    auto plant = [&](const std::string& name) {
        const std::string path = dir + "/" + name;
        if (c.what == Planted::Link)
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        else
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    };
    std::vector<std::string> planted;
    if (c.heartbeat) {
        planted.push_back("psx_freeze_heartbeat.json");
    } else {
        // Dumps are named by the wall clock and their sequence number.
        const long long now = (long long)time(nullptr);
        // The dump's second cannot be known in advance, so 63 seconds with three sequence numbers
        // each are covered, 189 names in all; the late end allows for a slow machine.
        for (long long e = now - 2; e <= now + 60; ++e)
            for (int seq = 0; seq < 3; ++seq)
                planted.push_back("psx_freeze_dump_psx-runtime_" + std::to_string(e) + "_" + std::to_string(seq) +
                                  ".json");
    }
    for (const std::string& name : planted)
        plant(name);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const int status = run_child(dir, [] {
        // A child blocked on opening a FIFO is killed by the alarm, and the parent then sees a
        // signal where it wants an exit.
        alarm(60);
        freeze_heartbeat_start("psx-runtime");
        // Too short for the heartbeat to classify anything, so the halt's dump is the only one
        // expected.
        for (int i = 0; i < 30; ++i) {
            ++s_frame_count;
            sleep_ms(16);
        }
        psx_fatal_halt("planted");
    });
    clock_gettime(CLOCK_MONOTONIC, &t1);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 8);
    // Had the watchdog written through a link, these bytes would be gone.
    EXPECT_EQ(kvtest::read_file(victim), "keep me");
    std::vector<std::string> written;
    // The planted names match the dump pattern too; only the one that was replaced is now a
    // regular file.
    for (const std::string& name : dumps_in(dir))
        if (is_regular(dir + "/" + name))
            written.push_back(name);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(read_json(dir + "/" + written[0])["wedge_kind_name"], "fatal");
    ASSERT_TRUE(is_regular(dir + "/psx_freeze_heartbeat.json"));
    EXPECT_EQ(read_json(dir + "/psx_freeze_heartbeat.json")["fatal"], "planted");
    // Beside what was planted (one name of it now the new file) only the
    // victim, the run report and the other watchdog file: no temporary one.
    const std::vector<std::string> left = kvtest::list_dir(dir);
    // With dump names planted that is 189 + 3 = 192 entries, with the heartbeat's name 1 + 3 = 4.
    EXPECT_EQ(left.size(), planted.size() + 3u) << ::testing::PrintToString(left);
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Planted, WatchdogFiles,
                         ::testing::Values(PlantCase{"DumpNameIsALink", false, Planted::Link},
                                           PlantCase{"DumpNameIsAFifo", false, Planted::Fifo},
                                           PlantCase{"HeartbeatIsALink", true, Planted::Link},
                                           PlantCase{"HeartbeatIsAFifo", true, Planted::Fifo}),
                         kvtest::CaseName());

TEST(FreezeHeartbeat, FatalDuringAnAutomaticDumpStillGetsItsOwn)
{
    const std::string dir = kvtest::make_temp_dir("fatalrace");
    const int status = run_child(dir, [] {
        freeze_heartbeat_start("psx-runtime");
        // The spin dump's file appears when it is opened, while its stack
        // samples are still being taken.
        freeze_test_spin_loop(5.0, 1);
        // The halt comes while the spin dump is still being written: it must neither be refused
        // because of that dump nor leave it cut short.
        psx_fatal_halt("late");
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::vector<std::string> kinds;
    for (const std::string& name : dumps_in(dir)) {
        const Json d = read_json(dir + "/" + name);
        ASSERT_FALSE(d.is_discarded()) << name;
        kinds.push_back(d["wedge_kind_name"]);
    }
    // Files are listed by name and not by kind, so the kinds are sorted before they are compared.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"fatal", "spin_freeze"}));
    kvtest::remove_tree(dir);
}

TEST(FreezeHeartbeat, AReaderNeverSeesAPartialFile)
{
    const std::string dir = kvtest::make_temp_dir("reader");
    std::fflush(stdout);
    // Forks here instead of through the helper, because the parent has to read while the child is
    // still running.
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        freeze_heartbeat_start("psx-runtime");
        // About 1.4 seconds in which frame and position both move, so beats are written but no
        // freeze is seen.
        for (int i = 0; i < 90; ++i) {
            ++s_frame_count;
            ++g_debug_current_func_addr;
            sleep_ms(16);
        }
        _exit(0);
    }
    // Read for as long as the child writes: it may start late on a loaded
    // machine.
    int parsed = 0, bad = 0;
    uint64_t last_frame = 0;
    bool moved = false;
    int status = 0;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
    while (std::chrono::steady_clock::now() < until) {
        // Polls without blocking; once this has collected the child there is nothing left to wait
        // for, which the ended flag records.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        FILE* f = std::fopen((dir + "/psx_freeze_heartbeat.json").c_str(), "rb");
        // Before the first beat there is no file yet, which is not counted as a bad read.
        if (!f)
            continue;
        std::string text;
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
        const Json j = Json::parse(text, nullptr, false);
        // An empty or cut file fails to parse and is counted here; not one is allowed.
        if (j.is_discarded()) {
            ++bad;
            continue;
        }
        ++parsed;
        const uint64_t frame = j["frame_count"];
        // A changed frame count proves that the reads saw successive files and not the same one
        // again and again. The first read has nothing to compare with.
        if (parsed > 1 && frame != last_frame)
            moved = true;
        last_frame = frame;
    }
    // When the time is up the child is killed and then reaped, with the wait repeated if it is
    // interrupted; a child already collected skips both steps.
    if (!ended)
        kill(pid, SIGKILL);
    while (!ended && waitpid(pid, &status, 0) < 0) {
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(parsed, 10);
    EXPECT_TRUE(moved);
    kvtest::remove_tree(dir);
}

} // namespace
