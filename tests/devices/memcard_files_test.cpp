// Card image files: creation, loading and refusal at start-up, the log
// lines, atomic write-back and what happens when the disk says no.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "captured_output.h"
#include "devices/memcard.h"
#include "test_files.h"

namespace {

// Checks how card images move between memory and disk, in a temporary folder created before each
// test and removed after it. init starts both slots and returns the printed text; a test then
// writes sectors, flushes, and reads the files back with read_file, independently of the card
// code. A sector write marks the card dirty, and the tests look for it on disk after memcard_flush
// and memcard_flush_all. Slots count from 0 in calls and in the log, but from 1 in console
// messages. Two plain tests cover the blank layout and the read summary without a folder.
class MemcardFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = kvtest::make_temp_dir("memcard"); }
    void TearDown() override { kvtest::remove_tree(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void write_file(const std::string& name, size_t size, char fill)
    {
        // Replaces an earlier file of that name. The temporary stream closes at the end of the
        // statement, so the bytes are written before the next call; size 0 leaves an empty file.
        std::ofstream(path(name), std::ios::binary) << std::string(size, fill);
    }

    // Runs start-up and returns what it printed on standard output.
    std::string init(const char* dir, const MemcardSlotConfig* cfg = nullptr)
    {
        kvtest::CapturedStdout captured_out;
        memcard_init_slots(dir, cfg);
        return captured_out.text();
    }

    std::string dir_;
};

std::vector<uint8_t> blank()
{
    std::vector<uint8_t> img(MEMCARD_BYTES);
    memcard_format(img.data());
    return img;
}

// All 128 byte values differ, so a shifted copy cannot compare equal, and the seed tells sectors
// apart.
std::vector<uint8_t> sector_of(uint8_t seed)
{
    std::vector<uint8_t> s(128);
    for (int i = 0; i < 128; ++i)
        s[i] = (uint8_t)(seed ^ i);
    return s;
}

} // namespace

TEST(MemcardFormat, BlankCardLayout)
{
    std::vector<uint8_t> img = blank();
    EXPECT_EQ(img[0], 'M');
    EXPECT_EQ(img[1], 'C');
    // The last byte of a frame is the XOR of those before it: 0x4D ^ 0x43 = 0x0E, the remaining
    // bytes being zero.
    EXPECT_EQ(img[127], 0x0E);
    EXPECT_TRUE(std::equal(img.begin(), img.begin() + 128, img.begin() + 63 * 128)) << "frame 63 copies frame 0";
    for (int f = 1; f <= 15; ++f) {
        EXPECT_EQ(img[f * 128], 0xA0);
        EXPECT_EQ(img[f * 128 + 8], 0xFF);
        // For the checksum to be 0xA0, the 0xFF at offset 8 needs a second one to cancel it: 0xA0
        // ^ 0xFF ^ 0xFF = 0xA0.
        EXPECT_EQ(img[f * 128 + 127], 0xA0);
    }
    for (int f = 16; f <= 35; ++f) {
        EXPECT_EQ(img[f * 128 + 0], 0xFF);
        EXPECT_EQ(img[f * 128 + 3], 0xFF);
        EXPECT_EQ(img[f * 128 + 4], 0x00);
        EXPECT_EQ(img[f * 128 + 127], 0x00);
    }
    EXPECT_EQ(img[36 * 128], 0x00);
    EXPECT_EQ(img[62 * 128 + 127], 0x00);
    EXPECT_EQ(img[64 * 128], 0xFF);
    EXPECT_EQ(img[MEMCARD_BYTES - 1], 0xFF);
}

TEST_F(MemcardFiles, FirstStartCreatesBothCardsAndLogs)
{
    std::string out = init(dir_.c_str());
    EXPECT_EQ(kvtest::read_file(path("card1.mcd")).size(), MEMCARD_BYTES);
    EXPECT_EQ(kvtest::read_file(path("card2.mcd")).size(), MEMCARD_BYTES);
    // The console line counts slots from 1, the log from 0. The magic 4D43 is the card's first two
    // bytes, 'M' and 'C', in hex.
    EXPECT_NE(out.find("kestrovan: card slot=1 path=\"" + path("card1.mcd") +
                       "\" bytes=131072 outcome=created_blank magic=4D43 occupied_blocks=0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kestrovan: card slot=2 path=\"" + path("card2.mcd")), std::string::npos);
    std::string log = kvtest::read_file(path("writable-state.log"));
    // rfind with position 0 tests how the string starts. The value after epoch= is not compared,
    // so log lines are matched from the next field on.
    EXPECT_EQ(log.rfind("epoch=", 0), 0u);
    EXPECT_NE(log.find(" event=card_startup slot=0 path=\"" + path("card1.mcd") +
                       "\" bytes=131072 outcome=created_blank magic=4D43 occupied_blocks=0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" slot=1 path=\"" + path("card2.mcd")), std::string::npos);
    EXPECT_TRUE(memcard_is_present(0));
    EXPECT_TRUE(memcard_is_present(1));
}

TEST_F(MemcardFiles, ExistingCardLoadsAndCountsOccupiedBlocks)
{
    std::vector<uint8_t> img = blank();
    // The first byte of a directory frame is the state of its block: 0x51 and 0x53 count as
    // occupied, 0xA1 does not. The frame checksums are left as they were, and the card must load
    // all the same.
    img[1 * 128] = 0x51;
    img[2 * 128] = 0x53;
    img[3 * 128] = 0xA1;
    FILE* f = std::fopen(path("card1.mcd").c_str(), "wb");
    std::fwrite(img.data(), 1, img.size(), f);
    std::fclose(f);
    std::string out = init(dir_.c_str());
    EXPECT_NE(out.find("bytes=131072 outcome=loaded_existing magic=4D43 occupied_blocks=2"), std::string::npos)
        << out;
    MemcardSummary s;
    ASSERT_EQ(memcard_summary_path(path("card1.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.exists, 1);
    EXPECT_EQ(s.formatted, 1);
    EXPECT_EQ(s.used_blocks, 2);
    EXPECT_EQ(s.total_blocks, 15);
    EXPECT_EQ(s.block_used[0] + s.block_used[1] + s.block_used[2], 2);
    EXPECT_GT(s.mtime, 0);
}

TEST_F(MemcardFiles, WrongSizeIsRefusedAndNeverOverwritten)
{
    struct Case {
        size_t size;
    } cases[] = {{100000}, {200000}, {0}};
    // Too short, too long and empty, against the 131072 bytes a card needs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        write_file("card1.mcd", c.size, 'x');
        kvtest::CapturedStderr captured_err;
        std::string out = init(dir_.c_str());
        const std::string err = captured_err.text();
        EXPECT_NE(out.find("bytes=" + std::to_string(c.size) + " outcome=rejected_invalid_size"),
                  std::string::npos)
            << out;
        // The player is told which file was passed over, and why.
        EXPECT_NE(err.find("kestrovan: memory card " + path("card1.mcd") +
                           " refused: it is not a memory card image (" + std::to_string(c.size) +
                           " bytes, a card is 131072)"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(memcard_is_present(0));
        // With no card in the slot a write fails, while a flush succeeds because nothing is
        // pending. Neither may touch the refused file.
        uint8_t sector[128] = {};
        EXPECT_EQ(memcard_write_sector(0, 0, sector), -1);
        EXPECT_EQ(memcard_flush(0), 0);
        memcard_flush_all();
        EXPECT_EQ(kvtest::read_file(path("card1.mcd")), std::string(c.size, 'x'));
    }
}

// The log is the folder's own: a link planted at its name is not followed,
// so the file it leads to gets no line.
TEST_F(MemcardFiles, LogIsNeverWrittenThroughALink)
{
    std::ofstream(path("other.txt")) << "keep\n";
    ASSERT_EQ(symlink(path("other.txt").c_str(), path("writable-state.log").c_str()), 0);
    init(dir_.c_str());
    EXPECT_EQ(kvtest::read_file(path("other.txt")), "keep\n");
    // Going without the log must not cost the player the card.
    EXPECT_TRUE(memcard_is_present(0));
}

TEST_F(MemcardFiles, DisabledPortLogsAndHasNoCard)
{
    // A null path with 1 means the default name inside the folder. The 0 switches the second port
    // off, so it is logged with an empty path.
    const MemcardSlotConfig cfg[2] = {{nullptr, 1}, {nullptr, 0}};
    std::string out = init(dir_.c_str(), cfg);
    EXPECT_NE(out.find("kestrovan: card slot=2 path=\"\" bytes=0 outcome=disabled magic=0000 occupied_blocks=0"),
              std::string::npos)
        << out;
    EXPECT_FALSE(memcard_is_present(1));
    EXPECT_NE(kvtest::read_file(path("writable-state.log")).find("slot=1 path=\"\" bytes=0 outcome=disabled"),
              std::string::npos);
}

TEST_F(MemcardFiles, ConfiguredPathWinsOverTheFolder)
{
    const std::string custom = path("mine.mcd");
    // The entry holds a bare pointer, so custom has to outlive the call. An empty path counts as
    // not configured and falls back to the folder.
    const MemcardSlotConfig cfg[2] = {{custom.c_str(), 1}, {"", 1}};
    init(dir_.c_str(), cfg);
    EXPECT_EQ(kvtest::read_file(custom).size(), MEMCARD_BYTES);
    EXPECT_EQ(kvtest::read_file(path("card2.mcd")).size(), MEMCARD_BYTES);
    const char* p = nullptr;
    // Outputs the caller does not need may be null.
    memcard_debug_info(0, &p, nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(p), custom);
}

TEST_F(MemcardFiles, EmptyFolderIsNoFolder)
{
    for (const char* d : {"", (const char*)nullptr}) {
        std::string out = init(d);
        EXPECT_EQ(out, "");
        EXPECT_FALSE(memcard_is_present(0));
        // Starting from null makes EXPECT_STREQ fail if the call leaves p unwritten.
        const char* p = nullptr;
        memcard_debug_info(0, &p, nullptr, nullptr, nullptr);
        EXPECT_STREQ(p, "");
    }
}

TEST_F(MemcardFiles, NestedFolderIsCreated)
{
    const std::string nested = dir_ + "/a/b/c/";
    init(nested.c_str());
    EXPECT_EQ(kvtest::read_file(dir_ + "/a/b/c/card1.mcd").size(), MEMCARD_BYTES);
}

TEST_F(MemcardFiles, SectorWriteReachesTheFileAtomically)
{
    init(dir_.c_str());
    std::vector<uint8_t> s = sector_of(0x5A);
    // Sector 700 lies at byte 700 * 128 = 89600. The card then stays dirty until a flush has saved
    // it.
    ASSERT_EQ(memcard_write_sector(0, 700, s.data()), 0);
    int32_t dirty = 0;
    memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
    EXPECT_EQ(dirty, 1);
    ASSERT_EQ(memcard_flush(0), 0);
    memcard_flush_all();
    memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
    EXPECT_EQ(dirty, 0);
    std::string file = kvtest::read_file(path("card1.mcd"));
    ASSERT_EQ(file.size(), MEMCARD_BYTES);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), (const uint8_t*)file.data() + 700 * 128));
    // Nothing but the cards and the log is left behind in the folder.
    EXPECT_EQ(kvtest::list_dir(dir_), (std::vector<std::string>{"card1.mcd", "card2.mcd", "writable-state.log"}));
}

TEST_F(MemcardFiles, FailedWriteStaysDirtyIsReportedAndRetried)
{
    const std::string sub = dir_ + "/cards";
    init(sub.c_str());
    // With the folder removed after start-up, the card lives on in memory but has nowhere to be
    // saved.
    kvtest::remove_tree(sub);
    std::vector<uint8_t> s = sector_of(0x11);
    kvtest::CapturedStderr captured_err;
    memcard_write_sector(0, 5, s.data());
    memcard_flush(0);
    memcard_flush_all();
    memcard_write_sector(0, 6, s.data());
    memcard_flush(0);
    memcard_flush_all();
    std::string err = captured_err.text();
    int32_t dirty = 0;
    memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
    EXPECT_EQ(dirty, 1);
    EXPECT_NE(err.find("memory card 1 could not be saved"), std::string::npos) << err;
    // Equal first and last positions mean the message occurs once, although two rounds of saving
    // failed.
    EXPECT_EQ(err.find("could not be saved"), err.rfind("could not be saved")) << "logged once: " << err;
    EXPECT_NE(err.find("memory card 1 NOT saved"), std::string::npos) << "exit flush failure is visible";

    // Once the folder is back, the next flush saves both sectors.
    mkdir(sub.c_str(), 0777);
    // No new write comes first: the dirty mark kept from the failed rounds is enough to trigger
    // this save. The old file went with the folder, so all 131072 bytes have to be written, not
    // just the changed sectors.
    memcard_flush(0);
    memcard_flush_all();
    memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
    EXPECT_EQ(dirty, 0);
    std::string file = kvtest::read_file(sub + "/card1.mcd");
    ASSERT_EQ(file.size(), MEMCARD_BYTES);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), (const uint8_t*)file.data() + 6 * 128));
}

TEST_F(MemcardFiles, SectorAndPortBoundsAreRefused)
{
    init(dir_.c_str());
    uint8_t buf[128];
    // Ports run from 0 to 1 and sectors from 0 to 1023, so 2 and 1024 are the first values past
    // each limit.
    EXPECT_EQ(memcard_read_sector(2, 0, buf), -1);
    EXPECT_EQ(memcard_read_sector(0, 1024, buf), -1);
    EXPECT_EQ(memcard_write_sector(0, 1024, buf), -1);
    EXPECT_EQ(memcard_flush(2), -1);
    EXPECT_EQ(memcard_is_present(7), 0);
    uint8_t out[64];
    // A read that crosses the end is cut to the 10 bytes left; one that starts at the end returns
    // 0.
    EXPECT_EQ(memcard_debug_read_buffer(0, MEMCARD_BYTES - 10, 64, out), 10u);
    EXPECT_EQ(memcard_debug_read_buffer(0, MEMCARD_BYTES, 64, out), 0u);
    EXPECT_EQ(memcard_debug_read_buffer(0, 0, 0, out), 0u);
}

TEST_F(MemcardFiles, SummaryOfMissingAndShortFiles)
{
    MemcardSummary s;
    EXPECT_EQ(memcard_summary_path(nullptr, nullptr), -1);
    // A missing file is a normal answer, not an error: the call returns 0 and reports the absence
    // through exists.
    EXPECT_EQ(memcard_summary_path(path("none.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.exists, 0);
    EXPECT_EQ(s.total_blocks, 15);
    write_file("short.mcd", 500, 'M');
    EXPECT_EQ(memcard_summary_path(path("short.mcd").c_str(), &s), 0);
    EXPECT_EQ(s.exists, 1);
    EXPECT_EQ(s.formatted, 0);
    EXPECT_EQ(s.bytes_read, 500);
}

TEST_F(MemcardFiles, ImportExportAndReload)
{
    init(dir_.c_str());
    std::vector<uint8_t> img = blank();
    // This is the first byte of frame 64, 0xFF on a blank card, so 0x42 tells the imported image
    // from a fresh one.
    img[64 * 128] = 0x42;
    ASSERT_EQ(memcard_import_raw(1, img.data()), 0);
    std::vector<uint8_t> out(MEMCARD_BYTES);
    ASSERT_EQ(memcard_export_raw(1, out.data()), 0);
    EXPECT_EQ(out, img);
    // No flush comes in between, so the import itself must have written the file.
    EXPECT_EQ(kvtest::read_file(path("card2.mcd"))[64 * 128], 0x42);

    // Changes the file behind the slot's back. The reload reads the bound paths again, drops slot
    // 0 for its wrong size and keeps slot 1.
    write_file("card1.mcd", 10, 'z');
    memcard_reload_bound();
    EXPECT_FALSE(memcard_is_present(0));
    EXPECT_TRUE(memcard_is_present(1));
    EXPECT_EQ(memcard_format_file(path("fresh.mcd").c_str()), 0);
    EXPECT_EQ(memcard_format_file(""), -1);
}

TEST(CardReadSummary, KeepsTheFirst32Reads)
{
    card_read_summary_reset();
    uint8_t data[128] = {1, 2, 3};
    for (int i = 0; i < 40; ++i)
        card_read_summary_record(0, 'R', (uint16_t)i, 0, 128, data);
    const CardReadSummaryRecord* r = nullptr;
    ASSERT_EQ(card_read_summary_get(&r), 32u);
    EXPECT_EQ(r[31].sector, 31);
    // The destination goes to the latest record kept. r is not fetched again, so it must point at
    // the live table and not at a copy.
    card_read_summary_set_dest(0x80100000u);
    EXPECT_EQ(r[31].dest_ram, 0x80100000u);
    card_read_summary_reset();
    EXPECT_EQ(card_read_summary_get(nullptr), 0u);
}

// A card is saved through a temporary file beside it whose name is longer
// than the card's: a card at a path the system opens but cannot save by
// (4,068 to 4,095 bytes with a short name) is refused at the door, with
// the reason, and left as it is; one a byte shorter loads and saves.
TEST_F(MemcardFiles, CardWhoseSaveCannotLandIsRefusedAtTheDoor)
{
    struct Case {
        size_t length;
        bool taken;
    };
    // 4067 is the longest path accepted and 4068 the first refused. 4095 is the longest that Linux
    // opens, as its limit of 4096 includes the terminating zero.
    for (const Case c : {Case{4067, true}, Case{4068, false}, Case{4095, false}}) {
        SCOPED_TRACE(c.length);
        // "/card1.mcd" adds the other 10 characters.
        const std::string folder = kvtest::long_folder_path(dir_, c.length - 10);
        ASSERT_FALSE(folder.empty());
        const std::string card = folder + "/card1.mcd";
        ASSERT_EQ(card.size(), c.length);
        std::vector<uint8_t> img = blank();
        {
            // The inner block closes the stream, so the whole image is on disk before start-up
            // reads it.
            std::ofstream f(card, std::ios::binary);
            f.write((const char*)img.data(), (std::streamsize)img.size());
        }
        // Slot 2 is switched off so that the captured error text concerns this card alone and can
        // be compared whole.
        const MemcardSlotConfig cfg[2] = {{card.c_str(), 1}, {nullptr, 0}};
        kvtest::CapturedStderr captured_err;
        init(dir_.c_str(), cfg);
        const std::string err = captured_err.text();
        EXPECT_EQ(memcard_is_present(0), c.taken ? 1 : 0);
        if (c.taken) {
            EXPECT_EQ(err, "");
            const std::vector<uint8_t> s = sector_of(7);
            ASSERT_EQ(memcard_write_sector(0, 100, s.data()), 0);
            memcard_flush_all();
            EXPECT_EQ(kvtest::read_file(card).substr(100 * 128, 128), std::string(s.begin(), s.end()));
        } else {
            EXPECT_EQ(err, "kestrovan: memory card " + card +
                               " refused: its name is too long to be saved (at most 4067 bytes: a save first writes "
                               "a temporary file with a longer name beside it); slot 1 has no card\n");
            EXPECT_EQ(kvtest::read_file(card), std::string(img.begin(), img.end()));
        }
    }
}
