// Debug commands over the interpreter's records and watches, the probe
// trace, the dispatch and BIOS-call traces, the BIOS emulation's ring, the
// guest TTY and the card-manager trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "fake_kernel.h"
#include "machine/bios_hle.h"
#include "machine/guest_tty.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/interp_core.h"
#include "tests/support/test_files.h"
#include "debug_client.h"
#include "case_names.h"

extern "C" void debug_hooks_c_call_all(CPUState* cpu);

namespace {

using Json = nlohmann::json;

using dbgtest::first_line;
using dbgtest::joined;
using dbgtest::run;

// Splits at newlines. A final newline adds no empty line, so a reply ending in one counts just its
// text lines, and text after the last newline still becomes a line of its own.
std::vector<std::string> lines_of(const std::string& reply)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < reply.size()) {
        const size_t nl = reply.find('\n', at);
        out.push_back(reply.substr(at, nl - at));
        at = nl == std::string::npos ? reply.size() : nl + 1;
    }
    return out;
}

// Fixture for commands run in this process with no socket: run passes the line straight to the
// server. Each test starts from empty block and flow records and has its own temporary folder for
// dump files.
class InterpCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug_server_init_services();
        dirty_ram_xprobe_reset();
        // The block record and its count are globals that outlive the test, so they are saved here
        // and put back in TearDown.
        saved_block_ = g_dirty_ram_block_log;
        saved_block_seq_ = g_dirty_ram_block_log_seq;
        g_dirty_ram_block_log = DirtyRamBlockLog{};
        g_dirty_ram_block_log_seq = 0;
        g_dirty_ram_flow_log = DirtyRamFlowLog{};
        g_dirty_ram_flow_log_seq = 0;
        dir_ = kvtest::make_temp_dir("dbg_interp");
        debug_server_set_file_dir(dir_.c_str());
    }
    void TearDown() override
    {
        debug_server_set_file_dir("");
        kvtest::remove_tree(dir_);
        g_dirty_ram_block_log = saved_block_;
        g_dirty_ram_block_log_seq = saved_block_seq_;
        g_dirty_ram_flow_log_seq = 0;
        dirty_ram_xprobe_reset();
        debug_server_init_services();
    }
    std::string dir_;
    DirtyRamBlockLog saved_block_{};
    uint64_t saved_block_seq_ = 0;
};

TEST_F(InterpCommands, EmptyRecordsAnswerNothingAndDumpEmptyFiles)
{
    const Json b = first_line(run("{\"cmd\":\"dirty_block_log\",\"id\":3}"));
    EXPECT_EQ(b["total"], 0);
    EXPECT_EQ(b["available"], 0);
    EXPECT_EQ(b["entries"].size(), 0u);
    EXPECT_EQ(b["emitted"], 0);
    EXPECT_EQ(b["target_hi"], "0xFFFFFFFF");
    for (const char* cmd : {"dirty_insn_dump_file", "dirty_block_dump_file"}) {
        EXPECT_EQ(run(std::string("{\"cmd\":\"") + cmd + "\",\"id\":4,\"path\":\"out.json\"}"),
                  "{\"id\":4,\"ok\":true,\"file\":\"out.json\",\"entries\":0}\n")
            << cmd;
        EXPECT_EQ(kvtest::read_file(dir_ + "/out.json"), "[]\n") << cmd;
    }
    // The default names.
    run("{\"cmd\":\"dirty_insn_dump_file\"}");
    run("{\"cmd\":\"dirty_block_dump_file\"}");
    EXPECT_EQ(kvtest::list_dir(dir_), (std::vector<std::string>{"dirty_block_log.json", "dirty_insn_log.json", "out.json"}));
    // The abort and midblock counts are read live for the expected text because the fixture
    // doesn't clear them itself; the rest of the report must be at its zero state.
    EXPECT_EQ(run("{\"cmd\":\"dirty_ram_unsupported\",\"id\":1}"),
              "{\"id\":1,\"ok\":true,\"aborts\":" + std::to_string(g_dirty_ram_aborts) + ",\"midblock\":" +
                  std::to_string(g_dirty_ram_unsupported_midblock) + ",\"entry\":\"0x00000000\",\"entry_ra\":" +
                  "\"0x00000000\",\"entry_sp\":\"0x00000000\",\"entry_insns\":0,\"last_pc\":\"0x00000000\"," +
                  "\"last_insn\":\"0x00000000\",\"reason\":\"\"}\n");
}

TEST_F(InterpCommands, DumpFilesTakeBareNamesInTheDiagnosticsFolderOnly)
{
    // The empty string is a name that was given, so it is refused like the others; the default
    // name applies when path is left out.
    for (const char* bad : {"../escape.json", "/tmp/abs.json", "a/b.json", "..", ""}) {
        const Json r = first_line(run(std::string("{\"cmd\":\"dirty_block_dump_file\",\"path\":\"") + bad + "\"}"));
        EXPECT_EQ(r["ok"], false) << bad;
        EXPECT_EQ(r["error"], "path must be a bare file name") << bad;
    }
    EXPECT_TRUE(kvtest::list_dir(dir_).empty());
    // A folder that cannot be written gives "open failed".
    debug_server_set_file_dir((dir_ + "/missing").c_str());
    EXPECT_EQ(first_line(run("{\"cmd\":\"dirty_insn_dump_file\"}"))["error"], "open failed");
}

TEST_F(InterpCommands, RecordsFilteredByHalfOpenWindows)
{
    // The count says seven records were made, but one is held, the last, with seq 6. That is why
    // total is 7 and available is 1.
    g_dirty_ram_block_log_seq = 7;
    g_dirty_ram_block_log = DirtyRamBlockLog{6, 0x80020000u, 0x80010008u, 1, 2, 3, 4, 5, 6, 0x77u, 0x801FFF00u, 9};
    // The record's target is 0x80020000. As a lower bound that value lets it in; as an upper bound
    // it keeps it out, since the window is lo <= target < hi. Both spellings, with and without 0x,
    // are read as hexadecimal.
    struct Case {
        const char* args;
        int emitted;
    } cases[] = {
        {"", 1},
        {",\"target_lo\":\"80020000\"", 1},
        {",\"target_hi\":\"0x80020000\"", 0},
        {",\"target_lo\":\"80020004\"", 0},
        {",\"target_lo\":\"8001FFFC\",\"target_hi\":\"80020004\"", 1},
    };
    for (const Case& c : cases) {
        const Json r = first_line(run(std::string("{\"cmd\":\"dirty_block_log\"") + c.args + "}"));
        EXPECT_EQ(r["emitted"], c.emitted) << c.args;
        EXPECT_EQ(r["entries"].size(), (size_t)c.emitted) << c.args;
    }
    const Json b = first_line(run("{\"cmd\":\"dirty_block_log\"}"));
    EXPECT_EQ(b["total"], 7);
    EXPECT_EQ(b["available"], 1);
    EXPECT_EQ(b["entries"][0]["t2"], "0x00000077");
    EXPECT_EQ(b["entries"][0]["sp"], "0x801FFF00");

    g_dirty_ram_flow_log_seq = 1;
    g_dirty_ram_flow_log = DirtyRamFlowLog{0, 0x80030000u, 0x80040000u, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(first_line(run("{\"cmd\":\"dirty_flow_log\",\"target_hi\":\"80040000\"}"))["emitted"], 0);
    EXPECT_EQ(first_line(run("{\"cmd\":\"dirty_flow_log\"}"))["entries"][0]["pc"], "0x80030000");

    // The instruction record as the marker leaves it: before_s0 equals
    // after_s0, so changed_only drops it.
    dirty_ram_log_marker(0x80050000u, 0x80060000u, 57);
    Json r = first_line(run("{\"cmd\":\"dirty_insn_log\",\"changed_only\":1}"));
    EXPECT_EQ(r["changed_only"], 1);
    EXPECT_EQ(r["emitted"], 0);
    // Now before_s0 and after_s0 differ, so the changed_only filter lets the record through. The 7
    // in the next request is taken as on and echoed as 1.
    g_dirty_ram_insn_log.after_s0 = 5;
    r = first_line(run("{\"cmd\":\"dirty_insn_log\",\"changed_only\":7,\"pc_lo\":\"80050000\"}"));
    ASSERT_EQ(r["emitted"], 1);
    EXPECT_EQ(r["changed_only"], 1);
    EXPECT_EQ(r["entries"][0]["target"], "0x80060000");
    EXPECT_EQ(r["entries"][0]["transferred"], 1);
    EXPECT_EQ(r["entries"][0].size(), 27u);
    EXPECT_EQ(first_line(run("{\"cmd\":\"dirty_insn_log\",\"pc_hi\":\"80050000\"}"))["emitted"], 0);

    // The files hold the record without a filter; the instruction entry
    // leaves out at, k0, k1 and the thread words.
    EXPECT_EQ(first_line(run("{\"cmd\":\"dirty_insn_dump_file\"}"))["entries"], 1);
    const Json f = Json::parse(kvtest::read_file(dir_ + "/dirty_insn_log.json"), nullptr, false);
    ASSERT_EQ(f.size(), 1u);
    // The listing gives 27 fields an entry and the file 20; the seven missing are the ones named
    // above.
    EXPECT_EQ(f[0].size(), 20u);
    EXPECT_FALSE(f[0].contains("k0"));
    EXPECT_EQ(first_line(run("{\"cmd\":\"dirty_block_dump_file\",\"path\":\"b.json\"}"))["entries"], 1);
    const Json g = Json::parse(kvtest::read_file(dir_ + "/b.json"), nullptr, false);
    EXPECT_EQ(g[0]["target"], "0x80020000");
}

TEST_F(InterpCommands, StatsStopNearThirtyKilobytesAndKeepTheBitmaps)
{
    std::vector<DirtyRamPcEntry> saved(g_dirty_ram_pc_table, g_dirty_ram_pc_table + 4000);
    // Slot 5 has no pc and slot 6 has no hits, so both are skipped and the sixth listed entry
    // comes from slot 7: 0x80100000 + 4 * 7 = 0x8010001C. The large counts make each entry long,
    // so the list reaches its limit well before 4000 entries.
    for (uint32_t i = 0; i < 4000; ++i)
        g_dirty_ram_pc_table[i] = DirtyRamPcEntry{i == 5 ? 0u : 0x80100000u + 4 * i, 0, i == 6 ? 0u : 1000000u + i,
                                                  12345678u, 77};
    const std::string reply = run("{\"cmd\":\"dirty_ram_stats\",\"id\":2}");
    // Restored before the first assertion, since a failing ASSERT returns from the test at once
    // and would leave the made-up entries behind.
    std::memcpy(g_dirty_ram_pc_table, saved.data(), saved.size() * sizeof saved[0]);
    ASSERT_EQ(lines_of(reply).size(), 1u);
    EXPECT_LT(reply.size(), 32768u);
    const Json r = first_line(reply);
    ASSERT_FALSE(r.is_discarded()) << reply.substr(reply.size() - 200);
    const Json& per_pc = r["per_pc"];
    ASSERT_GT(per_pc.size(), 100u);
    EXPECT_LT(per_pc.size(), 4000u);
    EXPECT_EQ(per_pc[0]["pc"], "0x80100000");
    EXPECT_EQ(per_pc[5]["pc"], "0x8010001C") << "slots without a pc or hits are skipped, in slot order";
    // The list stops growing once the reply has passed 30719 characters, and the overshoot stays
    // under 120, about one entry. The room left below 32768 takes the bitmaps and the closing
    // fields, so the JSON stays complete.
    const size_t list_end = reply.find("],\"dirty_bitmap_words\"");
    EXPECT_GT(list_end, 30719u);
    EXPECT_LT(list_end, 30719u + 120u);
    EXPECT_EQ(r["dirty_bitmap_words"].size(), 16u);
    EXPECT_EQ(r["text_modified_bitmap_words"].size(), 16u);
    EXPECT_EQ(r["text_diverged_bitmap_words"].size(), 16u);
    EXPECT_TRUE(r.contains("text_exact_last_ref"));
}

TEST_F(InterpCommands, ProbeTraceListsTheNewestAsLines)
{
    EXPECT_EQ(run("{\"cmd\":\"probe_trace\",\"id\":1,\"count\":0}"),
              "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n");
    for (uint32_t i = 0; i < 5; ++i) {
        ProbeTraceEntry e{};
        e.pc = 0x80010000u + i;
        e.in_exc = (uint8_t)(i & 1);
        debug_server_probe_test_record(&e);
    }
    // Five records are numbered 0 to 4, so the newest two are 3 and 4, listed oldest first. The
    // reply is four lines: the header, one per entry and the closing line. joined puts them
    // together, because the header alone isn't valid JSON.
    const std::string reply = run("{\"cmd\":\"probe_trace\",\"count\":2}");
    EXPECT_EQ(lines_of(reply).size(), 4u);
    const Json r = joined(reply);
    ASSERT_EQ(r["entries"].size(), 2u);
    EXPECT_EQ(r["entries"][0]["seq"], 3);
    EXPECT_EQ(r["entries"][1]["pc"], "0x80010004");
    EXPECT_EQ(joined(run("{\"cmd\":\"probe_trace\",\"count\":99999}"))["entries"].size(), 5u);
    EXPECT_EQ(run("{\"cmd\":\"probe_clear\",\"id\":9}"), "{\"id\":9,\"ok\":true}\n");
    EXPECT_EQ(joined(run("{\"cmd\":\"probe_trace\"}"))["total"], 0);
}

// Generated code, built as C, calls the entry points; the empty ones leave
// the probe and dispatch rings as they were.
TEST_F(InterpCommands, HooksCalledFromCLeaveTheRingsEmpty)
{
    CPUState cpu{};
    debug_hooks_c_call_all(&cpu);
    EXPECT_EQ(joined(run("{\"cmd\":\"probe_trace\"}"))["total"], 0);
    // One of the calls does leave a mark: debug_server_log_call_entry_fn stores its address as the
    // last function entered. It is cleared afterwards because the variable is global.
    EXPECT_EQ(g_psx_last_fn_entry, 0x80010080u);
    g_psx_last_fn_entry = 0;
}

// ---- dispatch, BIOS calls, TTY, card manager ----

TEST_F(InterpCommands, UnknownDispatchSummaryRanksAndRebuildsItsTable)
{
    crash_trace_unknown_reset();
    EXPECT_EQ(first_line(run("{\"cmd\":\"unknown_dispatch_log\",\"tail\":5}"))["tail"], 0);
    // The ring filled: 250 targets, the first 36 seen 263 times, the
    // others 262.
    for (uint32_t k = 0; k < 65536; ++k)
        psx_unknown_dispatch_record(0x80100000u + 4 * (k % 250), 0x00100000u + 4 * (k % 250), 0, 0, 0);
    // 65536 = 262 * 250 + 36, so the remainder gives the first 36 targets one extra hit. The
    // summary lists 200 of the 250 targets, highest count first; entry 36 is the first with 262
    // and has the address 0x00100000 + 4 * 36 = 0x00100090. The second pass repeats the request to
    // show that asking doesn't change the answer.
    for (int pass = 0; pass < 2; ++pass) {
        const Json r = first_line(run("{\"cmd\":\"unknown_dispatch_log\",\"tail\":0}"));
        EXPECT_EQ(r["unique"], 250) << pass;
        ASSERT_EQ(r["summary"].size(), 200u) << pass;
        EXPECT_EQ(r["summary"][0]["phys"], "0x00100000");
        EXPECT_EQ(r["summary"][0]["count"], 263);
        EXPECT_EQ(r["summary"][35]["count"], 263);
        EXPECT_EQ(r["summary"][36]["count"], 262);
        EXPECT_EQ(r["summary"][36]["phys"], "0x00100090");
    }
    EXPECT_EQ(crash_trace_unknown_hits(0x00100000u), 263u);
    const uint64_t total = crash_trace_unknown_seq_get();
    const Json t = first_line(run("{\"cmd\":\"unknown_dispatch_log\",\"tail\":5}"));
    EXPECT_EQ(t["tail"], 5);
    ASSERT_EQ(t["entries"].size(), 5u);
    EXPECT_EQ(t["entries"][4]["seq"], total - 1);
    // A tail above the ring's 65536 records is cut to that.
    EXPECT_EQ(first_line(run("{\"cmd\":\"unknown_dispatch_log\",\"tail\":70000}"))["tail"], 65536);
    const Json s = first_line(run("{\"cmd\":\"dispatch_stats\"}"));
    EXPECT_EQ(s["miss_total"], total);
    EXPECT_EQ(s["miss_unique"], 250);
    // Past the ring, the summary counts only what it still holds.
    for (uint32_t k = 0; k < 65536 - 10; ++k)
        psx_unknown_dispatch_record(0x80200000u, 0x00200000u, 0, 0, 0);
    // The 65526 new records push out all but ten of the old ones. The first reply's unique count
    // still includes the 250 old targets plus the new one; the table is then rebuilt from the
    // ring, and the second reply finds 1 + 10 = 11. The ten are distinct because the targets
    // repeat only after 250 records.
    const Json w = first_line(run("{\"cmd\":\"unknown_dispatch_log\"}"));
    EXPECT_EQ(w["unique"], 251) << "counted before the rebuild";
    EXPECT_EQ(w["summary"][0]["count"], 65526);
    EXPECT_EQ(w["summary"].size(), 200u);
    const Json w2 = first_line(run("{\"cmd\":\"unknown_dispatch_log\"}"));
    EXPECT_EQ(w2["unique"], 11);
    EXPECT_EQ(w2["summary"].size(), 11u) << "the new target and the ten old ones still held";
    crash_trace_unknown_reset();
}

TEST_F(InterpCommands, BiosCallCountsAndEntriesFilterByIndexAndTable)
{
    EXPECT_EQ(first_line(run("{\"cmd\":\"bioscall_dump\",\"tail\":5}"))["tail"], 0);
    psx_bioscall_record(0xA0, 0, 0, 0, 0, 0, 0, 0);
    psx_bioscall_record(0xB0, 0, 0, 0, 0, 0, 0, 0);
    psx_bioscall_record(0xB0, 0, 0, 0, 0, 0, 0, 0);
    psx_bioscall_record(0xB0, 7, 0, 0, 0, 0, 0, 0);
    // An index of 0 is a filter in its own right and not the same as leaving it out: it matches
    // function 0 of both tables, A0 and B0, so two of the three unique calls remain. Adding the
    // table leaves one, which was called twice.
    Json r = first_line(run("{\"cmd\":\"bioscall_dump\",\"index\":0}"));
    EXPECT_EQ(r["total"], 4);
    EXPECT_EQ(r["unique"], 3);
    ASSERT_EQ(r["counts"].size(), 2u);
    r = first_line(run("{\"cmd\":\"bioscall_dump\",\"index\":0,\"table\":\"0xB0\"}"));
    ASSERT_EQ(r["counts"].size(), 1u);
    EXPECT_EQ(r["counts"][0]["count"], 2);
    // The table may also be a plain number, 176 = 0xB0. Records 1 to 3 are the B0 calls, so the
    // tail of three starts at seq 1.
    r = first_line(run("{\"cmd\":\"bioscall_dump\",\"tail\":3,\"table\":176}"));
    EXPECT_EQ(r["tail"], 3);
    ASSERT_EQ(r["entries"].size(), 3u);
    EXPECT_EQ(r["entries"][0]["seq"], 1);
    EXPECT_EQ(r["entries"][2]["index"], 7);
}

TEST_F(InterpCommands, GuestTtyTailCapsAtTheRing)
{
    psx_guest_tty_reset();
    EXPECT_EQ(run("{\"cmd\":\"guest_tty_dump\",\"id\":1,\"tail\":0}"),
              "{\"id\":1,\"ok\":true,\"total\":0,\"tail\":0,\"hex\":\"\"}\n");
    psx_guest_tty_putchar('h');
    psx_guest_tty_putchar('I');
    EXPECT_EQ(first_line(run("{\"cmd\":\"guest_tty_dump\",\"tail\":-4}"))["hex"], "");
    EXPECT_EQ(first_line(run("{\"cmd\":\"guest_tty_dump\"}"))["hex"], "6849");
    for (int i = 0; i < 70000; ++i)
        psx_guest_tty_putchar('x');
    // 2 + 70000 characters were written but the ring holds 65536, so the tail is cut to that; at
    // two hex digits a byte the text is 131072 long.
    const Json r = first_line(run("{\"cmd\":\"guest_tty_dump\",\"tail\":100000}"));
    EXPECT_EQ(r["total"], 70002);
    EXPECT_EQ(r["tail"], 65536);
    EXPECT_EQ(r["hex"].get<std::string>().size(), 131072u);
    psx_guest_tty_reset();
}

TEST_F(InterpCommands, DispatchTableAndTail)
{
    debug_server_dispatch_test_add(0x80010000u);
    debug_server_dispatch_test_add(0x80014000u); // same first slot: probed on
    // The address is found only if the lookup steps past the slot taken by 0x80010000. total stays
    // 0 because adding to the table this way doesn't count as a dispatch.
    EXPECT_EQ(run("{\"cmd\":\"dispatch_check\",\"id\":1,\"addr\":\"0x80014000\"}"),
              "{\"id\":1,\"ok\":true,\"addr\":\"0x80014000\",\"found\":true,\"total\":0}\n");
    EXPECT_EQ(first_line(run("{\"cmd\":\"dispatch_check\",\"addr\":\"0x80010004\"}"))["found"], false);
    EXPECT_EQ(first_line(run("{\"cmd\":\"dispatch_check\"}"))["addr"], "0x00000000");
    // The tail lists dispatches that were traced and not the table, so the two added addresses
    // don't appear whatever the arguments.
    for (const char* args : {"", ",\"count\":5", ",\"addr\":\"0x80010000\""})
        EXPECT_EQ(run(std::string("{\"cmd\":\"dispatch_tail\",\"id\":2") + args + "}"),
                  "{\"id\":2,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n]}\n")
            << args;
}

TEST_F(InterpCommands, CardManagerTraceWindows)
{
    for (uint32_t i = 0; i < 20; ++i) {
        CardMgrTraceEntry e;
        // Filling the entry with 0xFF gives its fields their widest hexadecimal values, which the
        // full listing below uses to check that 20 such entries fit in one reply. frame is then
        // set to a number of its own.
        std::memset(&e, 0xFF, sizeof e);
        e.frame = i;
        debug_server_card_mgr_test_record(&e);
    }
    // The sequence numbers run from 0 to 19. Without before, the window ends at the newest; with
    // it, the window ends just below that number, so before 10 and count 2 gives 8 and 9. A before
    // past the end, such as 99, acts as if it were left out. newest here turns the order round,
    // giving 19, 18, 17.
    struct Case {
        const char* args;
        std::vector<int> seqs;
    } cases[] = {
        {",\"count\":3", {17, 18, 19}},
        {",\"count\":3,\"newest\":1", {19, 18, 17}},
        {",\"before\":10,\"count\":2", {8, 9}},
        {",\"before\":10", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {",\"before\":99,\"count\":1", {19}},
    };
    for (const Case& c : cases) {
        const Json r = first_line(run(std::string("{\"cmd\":\"card_mgr_trace\"") + c.args + "}"));
        ASSERT_FALSE(r.is_discarded()) << c.args;
        std::vector<int> got;
        for (const Json& e : r["entries"])
            got.push_back(e["seq"]);
        EXPECT_EQ(got, c.seqs) << c.args;
    }
    // Entries of the widest values all fit.
    const Json all = first_line(run("{\"cmd\":\"card_mgr_trace\"}"));
    ASSERT_EQ(all["entries"].size(), 20u);
    EXPECT_EQ(all["entries"][0]["s756c"], "0xFFFFFFFF");
    EXPECT_EQ(all["entries"][0]["src"], 255);
    EXPECT_EQ(run("{\"cmd\":\"card_mgr_clear\",\"id\":3}"), "{\"id\":3,\"ok\":true}\n");
    EXPECT_EQ(first_line(run("{\"cmd\":\"card_mgr_trace\"}"))["total"], 0);
}

TEST(InterpHleDump, StatusListingAndStart)
{
    CPUState cpu{};
    ASSERT_EQ(fake_kernel_machine_start(&cpu), 0);
    psx_bios_hle_configure(1, 0);
    debug_server_init_services();
    Json r = first_line(run("{\"cmd\":\"hle_dump\"}"));
    EXPECT_EQ(r["backend"], psx_bios_hle_backend_name());
    EXPECT_EQ(r["total"], 0);
    // Distinct unemulated A0 calls, one ring record each.
    for (uint32_t i = 0; i < 16390; ++i) {
        // Register 9 holds the function number of the call and register 4 its first argument. Even
        // records call 0x3E and odd ones 0x3F, and the changing argument keeps the calls distinct.
        cpu.gpr[9] = i % 2 ? 0x3Fu : 0x3Eu;
        cpu.gpr[4] = i;
        g_psx_bios_hle_hook(&cpu, 0xA0u);
    }
    ASSERT_EQ(psx_hle_ring_seq(), 16390u);
    // 16390 records in a ring of 16384 leave 6 as the oldest. since overrides tail here: a tail of
    // 1 would have given one entry, but since 0 asks for everything and is raised to 6.
    r = first_line(run("{\"cmd\":\"hle_dump\",\"tail\":1,\"since\":0}"));
    EXPECT_EQ(r["start"], 6);
    EXPECT_EQ(r["entries"].size(), 16384u);
    EXPECT_EQ(r["truncated"], 0);
    // The last four start at 16390 - 4 = 16386, an even number, so the first is a 0x3E call.
    r = first_line(run("{\"cmd\":\"hle_dump\",\"tail\":4}"));
    EXPECT_EQ(r["start"], 16386);
    ASSERT_EQ(r["entries"].size(), 4u);
    EXPECT_EQ(r["entries"][0]["fn"], "0x3E");
    EXPECT_EQ(r["entries"][0]["vec"], "0xA0");
    // The filter works inside the tail: of records 16386 to 16389 the odd two, 16387 and 16389,
    // are calls to 63 = 0x3F.
    r = first_line(run("{\"cmd\":\"hle_dump\",\"tail\":4,\"fn\":63,\"route\":0}"));
    ASSERT_EQ(r["entries"].size(), 2u);
    EXPECT_EQ(r["entries"][1]["seq"], 16389);
    EXPECT_EQ(first_line(run("{\"cmd\":\"hle_dump\",\"tail\":4,\"route\":1}"))["entries"].size(), 0u);
    EXPECT_EQ(first_line(run("{\"cmd\":\"hle_dump\",\"tail\":9,\"since\":16389}"))["entries"].size(), 1u);
    psx_bios_hle_configure(0, 0);
}

// ---- the interpreter watches ----

struct WatchCase {
    const char* name;
    std::vector<std::string> requests; // all but the last set up
    std::string reply;                 // the last request's reply
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class InterpWatch : public InterpCommands, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(InterpWatch, Replies)
{
    const auto& reqs = GetParam().requests;
    // Written as i + 1 < size() because size() - 1 would wrap round for an empty list. These
    // replies are ignored; the state the requests leave behind is what the last one reports. The
    // list needs at least one request, as back() is read next.
    for (size_t i = 0; i + 1 < reqs.size(); ++i)
        run(reqs[i]);
    EXPECT_EQ(run(reqs.back()), GetParam().reply + "\n");
}

// The 32 registers as a watch prints them before it has caught anything. The text ends with two
// braces, closing the registers and the whole reply, so it has to come last in an expected reply.
const std::string kZeroRegs =
    "\"regs\":{\"zero\":\"0x00000000\",\"at\":\"0x00000000\",\"v0\":\"0x00000000\",\"v1\":\"0x00000000\",\"a0\":"
    "\"0x00000000\",\"a1\":\"0x00000000\",\"a2\":\"0x00000000\",\"a3\":\"0x00000000\",\"t0\":\"0x00000000\",\"t1\":"
    "\"0x00000000\",\"t2\":\"0x00000000\",\"t3\":\"0x00000000\",\"t4\":\"0x00000000\",\"t5\":\"0x00000000\",\"t6\":"
    "\"0x00000000\",\"t7\":\"0x00000000\",\"s0\":\"0x00000000\",\"s1\":\"0x00000000\",\"s2\":\"0x00000000\",\"s3\":"
    "\"0x00000000\",\"s4\":\"0x00000000\",\"s5\":\"0x00000000\",\"s6\":\"0x00000000\",\"s7\":\"0x00000000\",\"t8\":"
    "\"0x00000000\",\"t9\":\"0x00000000\",\"k0\":\"0x00000000\",\"k1\":\"0x00000000\",\"gp\":\"0x00000000\",\"sp\":"
    "\"0x00000000\",\"fp\":\"0x00000000\",\"ra\":\"0x00000000\"}}";

// insn_freeze masks its address, 0x80100000 to 0x00100000. For s3_smear_watch lo decides: given
// alone it stores zeros for hi and excl, and without it the stored window stays. callret_watch
// needs both bounds with hi above lo, so an equal pair is stored but doesn't arm, and a non-zero
// lo alone is an error that leaves the window as it was. The number 0 for lo and a true disarm
// both clear the window. The case names become test names, so they hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterpWatch,
    ::testing::Values(
        WatchCase{"freeze_masks_the_address",
                  {"{\"cmd\":\"insn_freeze\",\"id\":1,\"addr\":\"0x80100000\",\"nth\":2}"},
                  "{\"id\":1,\"ok\":true,\"freeze_addr\":\"0x00100000\",\"nth\":2}"},
        WatchCase{"freeze_without_addr_keeps_it_and_rearms",
                  {"{\"cmd\":\"insn_freeze\",\"addr\":\"80100000\"}", "{\"cmd\":\"insn_freeze\",\"nth\":3}",
                   "{\"cmd\":\"insn_freeze_status\",\"id\":2}"},
                  "{\"id\":2,\"ok\":true,\"freeze_addr\":\"0x00100000\",\"nth\":3,\"count\":0,\"frozen\":0,"
                  "\"insn_log_seq\":0}"},
        WatchCase{"gate_stores_each_bound_given",
                  {"{\"cmd\":\"dirty_insn_gate\",\"lo\":\"100\",\"hi\":\"200\"}",
                   "{\"cmd\":\"dirty_insn_gate\",\"id\":3,\"hi\":\"300\"}"},
                  "{\"id\":3,\"ok\":true,\"gate_lo\":\"0x00000100\",\"gate_hi\":\"0x00000300\"}"},
        WatchCase{"target_then_empty_snapshot",
                  {"{\"cmd\":\"insn_freeze_target\",\"target\":\"80123456\"}",
                   "{\"cmd\":\"insn_freeze_snapshot\",\"id\":4}"},
                  "{\"id\":4,\"ok\":true,\"valid\":0,\"pc\":\"0x00000000\",\"insn\":\"0x00000000\",\"tcb\":"
                  "\"0x00000000\",\"target\":\"0x80123456\"," +
                      kZeroRegs},
        WatchCase{"ra_load_watch_sets_the_value",
                  {"{\"cmd\":\"ra_load_watch\",\"id\":5,\"value\":\"8001A954\"}"},
                  "{\"id\":5,\"ok\":true,\"watch\":\"0x8001A954\",\"valid\":0,\"load_pc\":\"0x00000000\",\"insn\":"
                  "\"0x00000000\",\"before_ra\":\"0x00000000\",\"src_addr\":\"0x00000000\"," +
                      kZeroRegs},
        WatchCase{"s3_lo_only_stores_zeros_and_is_not_armed",
                  {"{\"cmd\":\"s3_smear_watch\",\"lo\":\"10\",\"hi\":\"20\",\"excl\":\"5\"}",
                   "{\"cmd\":\"s3_smear_watch\",\"id\":6,\"lo\":\"30\"}"},
                  "{\"id\":6,\"ok\":true,\"armed\":false,\"lo\":\"0x00000030\",\"hi\":\"0x00000000\",\"excl\":"
                  "\"0x00000000\",\"valid\":0,\"pc\":\"0x00000000\",\"insn\":\"0x00000000\",\"s3_old\":\"0x00000000\","
                  "\"s3_new\":\"0x00000000\",\"call_target\":\"0x00000000\",\"frame\":0}"},
        WatchCase{"s3_without_lo_changes_nothing",
                  {"{\"cmd\":\"s3_smear_watch\",\"lo\":\"10\",\"hi\":\"20\"}",
                   "{\"cmd\":\"s3_smear_watch\",\"id\":7,\"hi\":\"99\"}"},
                  "{\"id\":7,\"ok\":true,\"armed\":true,\"lo\":\"0x00000010\",\"hi\":\"0x00000020\",\"excl\":"
                  "\"0x00000000\",\"valid\":0,\"pc\":\"0x00000000\",\"insn\":\"0x00000000\",\"s3_old\":\"0x00000000\","
                  "\"s3_new\":\"0x00000000\",\"call_target\":\"0x00000000\",\"frame\":0}"},
        WatchCase{"callret_arms",
                  {"{\"cmd\":\"callret_watch\",\"id\":8,\"lo\":\"80010000\",\"hi\":\"80020000\"}"},
                  "{\"id\":8,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"armed\":true}"},
        WatchCase{"callret_empty_window",
                  {"{\"cmd\":\"callret_watch\",\"id\":9,\"lo\":\"80010000\",\"hi\":\"80010000\"}"},
                  "{\"id\":9,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80010000\",\"armed\":false,\"note\":"
                  "\"empty window (hi <= lo) - NOT recording\"}"},
        WatchCase{"callret_disarm_true_wins",
                  {"{\"cmd\":\"callret_watch\",\"id\":10,\"disarm\":true,\"lo\":\"1\",\"hi\":\"2\"}"},
                  "{\"id\":10,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}"},
        WatchCase{"callret_disarm_false_lists",
                  {"{\"cmd\":\"callret_watch\",\"id\":11,\"disarm\":false}"},
                  "{\"id\":11,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\",\"total\":0,"
                  "\"entries\":[]}"},
        WatchCase{"callret_lo_without_hi",
                  {"{\"cmd\":\"callret_watch\",\"lo\":\"10\",\"hi\":\"20\"}",
                   "{\"cmd\":\"callret_watch\",\"id\":12,\"lo\":\"5\"}"},
                  "{\"id\":12,\"ok\":false,\"error\":\"lo without hi\",\"armed\":true,\"lo\":\"0x00000010\",\"hi\":"
                  "\"0x00000020\",\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left "
                  "unchanged\"}"},
        WatchCase{"callret_legacy_lo_zero",
                  {"{\"cmd\":\"callret_watch\",\"lo\":\"10\",\"hi\":\"20\"}",
                   "{\"cmd\":\"callret_watch\",\"id\":13,\"lo\":0}"},
                  "{\"id\":13,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\",\"note\":"
                  "\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterpCommands, CallReturnListingShowsTheNewestSixtyFour)
{
    g_callret_lo = 0x80010000u;
    g_callret_hi = 0x80020000u;
    CPUState cpu{};
    for (uint32_t i = 0; i < 70; ++i) {
        // The stack pointer is set to the call's number, so sp_b tells which call an entry came
        // from.
        cpu.gpr[29] = i;
        const uint64_t h = callret_open(&cpu, 0x80010000u + 4 * i, 0x80030000u);
        callret_end(h, &cpu, 13);
    }
    const Json r = first_line(run("{\"cmd\":\"callret_watch\"}"));
    EXPECT_EQ(r["armed"], true);
    EXPECT_EQ(r["total"], 70);
    ASSERT_EQ(r["entries"].size(), 64u);
    // Of calls 0 to 69 the newest 64 are 6 to 69. The first listed is therefore at 0x80010000 + 4
    // * 6 = 0x80010018, and the last has the stack pointer 69 = 0x45.
    EXPECT_EQ(r["entries"][0]["pc"], "0x80010018");
    EXPECT_EQ(r["entries"][63]["sp_b"], "0x00000045");
    EXPECT_EQ(r["entries"][63]["path"], 13);
}

} // namespace
