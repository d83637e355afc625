/*
 * Drives the event ring through its C functions and checks what comes back by sequence number, as
 * JSON in a caller's buffer and as JSON in a file. Sequence numbers are pulled out of the dumped
 * text by plain string search, which shows which events survived and in what order. The ring, its
 * dump folder and the machine variables it samples are process-wide, so the fixture clears the
 * ring and resets the folder before a test body runs. Tests that write files work in a fresh
 * temporary folder.
 */
#include <gtest/gtest.h>

#include "test_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine/cpu_state.h"
#include "machine/event_ring.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"

namespace {

using kvtest::list_dir;
using kvtest::read_file;
using kvtest::remove_tree;

std::string make_temp_dir() { return kvtest::make_temp_dir("event_ring"); }


// Every "seq" value in a dump, in order.
std::vector<uint64_t> seqs_in(const std::string& text)
{
    std::vector<uint64_t> out;
    const std::string key = "{\"seq\":";
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1))
        out.push_back(std::strtoull(text.c_str() + pos + key.size(), nullptr, 10));
    return out;
}

// On a cleared ring the events get sequence numbers 0 to n-1. The payload repeats the index, but
// detail keeps only its low byte: event 300 has detail 44 and aux 300.
void record_many(uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        event_ring_record_aux(EVENT_RING_ENQ, (uint8_t)i, (uint32_t)i);
}

// Both ends are inclusive: 69744 to 69999 asks for 256 entries. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void expect_consecutive(const std::vector<uint64_t>& seqs, uint64_t first, uint64_t last)
{
    ASSERT_EQ(seqs.size(), last - first + 1);
    for (size_t i = 0; i < seqs.size(); ++i)
        ASSERT_EQ(seqs[i], first + i);
}

// Each test starts from the ring of a fresh run: empty, dumps to the
// working folder.
class EventRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        event_ring_clear();
        // Without this a folder chosen by an earlier test, deleted by then, would still be the
        // target.
        event_ring_set_dump_dir(nullptr);
    }
};

} // namespace

TEST_F(EventRing, EntryCarriesMachineState)
{
    // These four variables are sampled when the event is recorded, so they must be set first; they
    // come back as pc, func, istat and imask.
    g_debug_last_store_pc = 0x80012344u;
    g_debug_current_func_addr = 0x80012000u;
    i_stat = 0x5u;
    i_mask = 0x7Fu;
    event_ring_record_aux(EVENT_RING_DMA_KICK, 2, 0x01000401u);
    const uint64_t cycle_after = psx_get_cycle_count();

    ASSERT_EQ(event_ring_total(), 1u);
    const EventRingEntry* e = event_ring_get(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->seq, 0u);
    EXPECT_EQ(e->cycle, cycle_after);
    EXPECT_EQ(e->pc, 0x80012344u);
    EXPECT_EQ(e->func, 0x80012000u);
    EXPECT_EQ(e->ovl, 0u);
    EXPECT_EQ(e->istat, 0x5u);
    EXPECT_EQ(e->imask, 0x7Fu);
    EXPECT_EQ(e->aux, 0x01000401u);
    EXPECT_EQ(e->kind, EVENT_RING_DMA_KICK);
    EXPECT_EQ(e->mode, EVENT_RING_MODE_STATIC);
    EXPECT_EQ(e->detail, 2u);

    // The form without a payload stores aux as 0. Index 2 equals the total here, so it gives null.
    event_ring_record(EVENT_RING_IRQ_GATE, 3);
    ASSERT_NE(event_ring_get(1), nullptr);
    EXPECT_EQ(event_ring_get(1)->aux, 0u);
    EXPECT_EQ(event_ring_get(2), nullptr);

    char buf[2048];
    event_ring_dump_json(buf, sizeof buf, 1);
    char expected[1024];
    // Sequence, cycle and detail are printed in decimal, the machine words as 0x and eight
    // upper-case hex digits, so the mask 0x7F reads 0x0000007F.
    std::snprintf(expected, sizeof expected,
                  "{\"total\":2,\"events\":[{\"seq\":1,\"cycle\":%llu,\"kind\":\"IRQ_GATE\",\"mode\":\"STATIC\","
                  "\"pc\":\"0x80012344\",\"func\":\"0x80012000\",\"ovl\":\"0x00000000\",\"istat\":\"0x00000005\","
                  "\"imask\":\"0x0000007F\",\"detail\":3,\"aux\":\"0x00000000\"}]}",
                  (unsigned long long)event_ring_get(1)->cycle);
    EXPECT_STREQ(buf, expected);
}

TEST_F(EventRing, KindNames)
{
    // Indexed by kind number. Kind 11 is past the last named one and must print NONE like 0;
    // 0xFFFF is recorded as the thirteenth event for the same check.
    const char* names[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE",  "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                           "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",         "DEQ",          "NONE"};
    for (uint16_t k = 0; k < 12; ++k)
        event_ring_record(k, 0);
    event_ring_record(0xFFFF, 0);
    char buf[65536];
    std::string text(buf, event_ring_dump_json(buf, sizeof buf, 13));
    for (uint16_t k = 0; k < 13; ++k) {
        std::string want = "{\"seq\":" + std::to_string(k) + ",";
        size_t pos = text.find(want);
        ASSERT_NE(pos, std::string::npos);
        std::string kind = "\"kind\":\"" + std::string(k < 12 ? names[k] : "NONE") + "\"";
        // Both searches start at this entry, and the first kind key found must be the expected
        // one. A plain find would also accept the name in a later entry.
        EXPECT_EQ(text.find(kind, pos), text.find("\"kind\"", pos)) << "kind " << k;
    }
}

TEST_F(EventRing, InterpreterModeWhenInterpreterActive)
{
    // The native overlay loader answers "no function in progress" until it
    // is built, so only the interpreter case can be produced here.
    event_ring_record(EVENT_RING_ENQ, 16);
    g_dirty_interp_active = 1;
    event_ring_record(EVENT_RING_ENQ, 16);
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // flag set for later tests.
    g_dirty_interp_active = 0;
    ASSERT_NE(event_ring_get(0), nullptr);
    ASSERT_NE(event_ring_get(1), nullptr);
    EXPECT_EQ(event_ring_get(0)->mode, EVENT_RING_MODE_STATIC);
    EXPECT_EQ(event_ring_get(1)->mode, EVENT_RING_MODE_INTERP);

    char buf[4096];
    std::string text(buf, event_ring_dump_json(buf, sizeof buf, 0));
    EXPECT_NE(text.find("\"seq\":1,\"cycle\":"), std::string::npos);
    EXPECT_NE(text.find("\"mode\":\"INTERP\""), std::string::npos);
}

TEST_F(EventRing, SeventyThousandEvents)
{
    // The ring holds 65536 events, so 70000 push out the first 70000 - 65536 = 4464. Lookup goes
    // by sequence number, not by slot: 4463 is gone and 4464 is the oldest left.
    record_many(70000);
    EXPECT_EQ(event_ring_total(), 70000u);
    EXPECT_EQ(event_ring_get(4463), nullptr);
    ASSERT_NE(event_ring_get(4464), nullptr);
    EXPECT_EQ(event_ring_get(4464)->seq, 4464u);

    std::vector<char> buf(256 * 512 + 1024);
    int32_t len = event_ring_dump_json(buf.data(), (int32_t)buf.size(), 256);
    std::string text(buf.data(), (size_t)len);
    EXPECT_EQ(len, (int32_t)std::strlen(buf.data()));
    EXPECT_EQ(text.rfind("{\"total\":70000,\"events\":[", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 3), "}]}");
    expect_consecutive(seqs_in(text), 69744, 69999);

    // More than the ring holds is limited to what it holds.
    std::vector<char> big(65536 * 512 + 1024);
    len = event_ring_dump_json(big.data(), (int32_t)big.size(), 100000);
    expect_consecutive(seqs_in(std::string(big.data(), (size_t)len)), 4464, 69999);

    const std::string dir = make_temp_dir();
    event_ring_set_dump_dir(dir.c_str());
    // The file dump takes no limit and returns the number of entries written, not a length. Its
    // text is a bare array, one entry per line, without the total.
    EXPECT_EQ(event_ring_dump_file("ring.json"), 65536);
    std::string file = read_file(dir + "/ring.json");
    EXPECT_EQ(file.rfind("[{\"seq\":4464,", 0), 0u);
    EXPECT_EQ(file.substr(file.size() - 3), "}]\n");
    EXPECT_NE(file.find("},\n{\"seq\":4465,"), std::string::npos);
    expect_consecutive(seqs_in(file), 4464, 69999);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"ring.json"});
    remove_tree(dir);
}

TEST_F(EventRing, JsonBufferOfAtMost600BytesListsNoEvents)
{
    record_many(5);
    for (int32_t size : {600, 400, 25}) {
        // The 16 marker bytes lie beyond the size passed in, so a write past the end shows as a
        // changed '#'.
        std::vector<char> buf((size_t)size + 16, '#');
        int32_t len = event_ring_dump_json(buf.data(), size, 256);
        EXPECT_STREQ(buf.data(), "{\"total\":5,\"events\":[]}") << "size " << size;
        EXPECT_EQ(len, 23);
        for (size_t i = (size_t)size; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], '#') << "size " << size;
    }
    // Just above the reserve there is room for one entry.
    std::vector<char> buf(700);
    // Of the five events the oldest is the one listed, so a list that runs out of room is cut at
    // its newer end.
    std::string text(buf.data(), (size_t)event_ring_dump_json(buf.data(), (int32_t)buf.size(), 256));
    expect_consecutive(seqs_in(text), 0, 0);
}

TEST_F(EventRing, JsonNeverWritesPastTheBuffer)
{
    record_many(3);
    const std::string full = "{\"total\":3,\"events\":[]}";
    for (int32_t size : {1, 2, 10, 21, 22, 23, 24}) {
        std::vector<char> buf((size_t)size + 16, '#');
        int32_t len = event_ring_dump_json(buf.data(), size, 256);
        // Whatever fits, terminated; 24 bytes hold the whole text.
        EXPECT_EQ(len, size - 1) << "size " << size;
        // Reading up to the terminator also proves there is one. With size 10 the text is the nine
        // characters {"total": and a zero byte.
        EXPECT_EQ(std::string(buf.data()), full.substr(0, (size_t)size - 1)) << "size " << size;
        for (size_t i = (size_t)size; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], '#') << "size " << size;
    }
    char guard[4] = {'#', '#', '#', '#'};
    // A size of zero or less returns 0 and leaves even the first byte alone, so no terminator is
    // written.
    EXPECT_EQ(event_ring_dump_json(guard, 0, 256), 0);
    EXPECT_EQ(event_ring_dump_json(guard, -5, 256), 0);
    EXPECT_EQ(std::string(guard, 4), "####");
    EXPECT_EQ(event_ring_dump_json(nullptr, 4096, 256), 0);
}

TEST_F(EventRing, ClearedRingDumpsEmpty)
{
    record_many(10);
    event_ring_clear();
    EXPECT_EQ(event_ring_total(), 0u);
    EXPECT_EQ(event_ring_get(0), nullptr);

    char buf[1024];
    EXPECT_EQ(event_ring_dump_json(buf, sizeof buf, 0), 23);
    EXPECT_STREQ(buf, "{\"total\":0,\"events\":[]}");

    const std::string dir = make_temp_dir();
    event_ring_set_dump_dir(dir.c_str());
    // A null name selects event_ring.json. The result 0 is a count, not the failure value -1: the
    // file is still written, with an empty array.
    EXPECT_EQ(event_ring_dump_file(nullptr), 0);
    EXPECT_EQ(read_file(dir + "/event_ring.json"), "[]\n");
    remove_tree(dir);

    // Recording restarts at sequence 0.
    event_ring_record(EVENT_RING_DEQ, 16);
    ASSERT_NE(event_ring_get(0), nullptr);
    EXPECT_EQ(event_ring_get(0)->kind, EVENT_RING_DEQ);
}

TEST_F(EventRing, FileDumpAcceptsOnlyBareNames)
{
    record_many(3);
    const std::string root = make_temp_dir();
    const std::string dir = root + "/diag";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // With a real folder a in place, a/b fails because the name is refused, not because its parent
    // is missing. The extra level diag lets a file from ../x show up in root.
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
    event_ring_set_dump_dir(dir.c_str());

    for (const char* bad : {"../x", "a/b", "", "..", ".", "/tmp/x", "a\\b", "x\ny"})
        EXPECT_EQ(event_ring_dump_file(bad), -1) << "name '" << bad << "'";
    EXPECT_EQ(list_dir(root), std::vector<std::string>{"diag"});
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"a"});
    EXPECT_TRUE(list_dir(dir + "/a").empty());

    EXPECT_EQ(event_ring_dump_file("ok.json"), 3);
    std::vector<std::string> names = list_dir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ok.json"}));

    rmdir((dir + "/a").c_str());
    remove_tree(dir);
    rmdir(root.c_str());
}

TEST_F(EventRing, FileDumpDefaultsToWorkingDirectory)
{
    record_many(2);
    const std::string dir = make_temp_dir();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(event_ring_dump_file(nullptr), 2);
    std::string file = read_file(dir + "/event_ring.json");
    EXPECT_EQ(file.rfind("[{\"seq\":0,", 0), 0u);
    expect_consecutive(seqs_in(file), 0, 1);
    remove_tree(dir);
}

TEST_F(EventRing, FileDumpFailsWhenFolderIsMissing)
{
    record_many(2);
    const std::string dir = make_temp_dir();
    event_ring_set_dump_dir((dir + "/missing").c_str());
    EXPECT_EQ(event_ring_dump_file("ring.json"), -1);
    EXPECT_TRUE(list_dir(dir).empty());
    remove_tree(dir);
}

TEST_F(EventRing, FileDumpReplacesOldContent)
{
    const std::string dir = make_temp_dir();
    event_ring_set_dump_dir(dir.c_str());
    record_many(4);
    ASSERT_EQ(event_ring_dump_file("ring.json"), 4);
    event_ring_clear();
    // The second dump is shorter than the first, so entries left over from the four-entry file
    // would show up as extra sequence numbers.
    record_many(1);
    ASSERT_EQ(event_ring_dump_file("ring.json"), 1);
    expect_consecutive(seqs_in(read_file(dir + "/ring.json")), 0, 0);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"ring.json"});
    remove_tree(dir);
}
