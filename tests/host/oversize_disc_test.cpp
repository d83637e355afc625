// A file far larger than any CD named as the disc (a 64 GiB sparse file:
// no disk space, but minutes to read whole) is refused by its size on every
// road that reads a disc, with a message naming it, and nothing of it is
// read: not the image itself, not a track file of a cue sheet, not a CHD.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bounded_child.h"
#include "case_names.h"
#include "disc/disc_identity.h"
#include "disc/disc_select.h"
#include "disc/iso_reader.h"
#include "disc_builder.h"
#include "launcher/launcher_callbacks.h"
#include "mods/mod_image_hash.h"
#include "test_files.h"

namespace {

constexpr uint64_t kHuge = 64ull << 30;
// Far above what refusing needs (nothing) and far below a whole read.
constexpr uint64_t kReadBudget = 32ull << 20;

struct Outcome {
    bool refused = false;
    std::string said;
};

struct Reader {
    const char* name;
    Outcome (*read)(const std::string& path);
    bool resolves;     // finds the cue sheet that owns a track file named
    bool every_track;  // reads all tracks, not only the data track
};

const Reader kReaders[] = {
    {"disc image reader",
     [](const std::string& p) {
         PS1::ISOReader r;
         const bool open = r.Open(p);
         return Outcome{!open, r.Note()};
     },
     false, true},
    {"disc identity with its crc",
     [](const std::string& p) {
         const KestrovanV4::DiscIdentity id = KestrovanV4::identify_disc(p, "SLUS-00001", 0x1234, true, true, nullptr);
         return Outcome{!id.readable, id.error};
     },
     true, true},
    {"start-up disc check",
     [](const std::string& p) {
         const KestrovanV4::DiscImageCheck c = KestrovanV4::validate_disc_image(p, "");
         return Outcome{!c.readable, c.message};
     },
     true, true},
    {"launcher verdict of a game declaring a crc",
     [](const std::string& p) {
         g_lnch_has_crc = true;
         g_lnch_expected_crc = 0x1234;
         DudedoLauncherCDiscVerify v{};
         ae_disc_verify(p.c_str(), &v);
         g_lnch_has_crc = false;
         g_lnch_expected_crc = 0;
         return Outcome{v.verdict == 3, v.message};
     },
     true, true},
    {"mod disc fingerprint",
     [](const std::string& p) {
         std::string fp, error;
         return Outcome{!KestrovanV4::sha256_file(p, fp, &error), error};
     },
     true, false},
};

struct Kind {
    const char* name;
    const char* given;  // the file named as the disc
    const char* huge;   // the file that is too large
    void (*make)(const std::string& dir);
    bool through_cue = false;  // the huge file is reached only through the cue sheet owning the named one
    bool audio = false;        // the huge file holds no data track
};

const char* const kCueTwoTracks = "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                  "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";

const Kind kKinds[] = {
    {"bin", "given.bin", "given.bin", [](const std::string& d) { kvtest::write_sparse_disc(d + "/given.bin", kHuge); }},
    {"iso", "given.iso", "given.iso", [](const std::string& d) { kvtest::write_sparse_disc(d + "/given.iso", kHuge); }},
    {"img", "given.img", "given.img", [](const std::string& d) { kvtest::write_sparse_disc(d + "/given.img", kHuge); }},
    {"car", "given.car", "given.car", [](const std::string& d) { kvtest::write_sparse_disc(d + "/given.car", kHuge); }},
    {"chd", "given.chd", "given.chd", [](const std::string& d) { kvtest::write_sparse_disc(d + "/given.chd", kHuge); }},
    {"cue sheet naming a huge data track", "given.cue", "data.bin",
     [](const std::string& d) {
         kvtest::write_text(d + "/given.cue",
                            "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
         kvtest::write_sparse_disc(d + "/data.bin", kHuge);
     }},
    {"cue sheet naming a huge audio track", "given.cue", "audio.bin",
     [](const std::string& d) {
         kvtest::write_text(d + "/given.cue", kCueTwoTracks);
         kvtest::write_sparse_disc(d + "/data.bin", 64 * 2352);
         kvtest::write_sparse_disc(d + "/audio.bin", kHuge);
     },
     false, true},
    {"track file named alone beside its cue sheet", "data.bin", "audio.bin",
     [](const std::string& d) {
         kvtest::write_text(d + "/given.cue", kCueTwoTracks);
         kvtest::write_sparse_disc(d + "/data.bin", 64 * 2352);
         kvtest::write_sparse_disc(d + "/audio.bin", kHuge);
     },
     true, true},
};

struct Case {
    const Reader* reader;
    const Kind* kind;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.reader->name << " / " << c.kind->name; }

std::vector<Case> all_cases()
{
    std::vector<Case> out;
    for (const Reader& r : kReaders) {
        for (const Kind& k : kKinds) {
            if ((k.through_cue && !r.resolves) || (k.audio && !r.every_track))
                continue;
            out.push_back({&r, &k});
        }
    }
    return out;
}

class OversizeDisc : public ::testing::TestWithParam<Case> {
protected:
    // The disc sits deep, as a player's may: a message whose line is short
    // (the launcher's verdict) must still carry the reason.
    void SetUp() override
    {
        top_ = kvtest::make_temp_dir("big");
        dir_ = top_ + "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    }
    void TearDown() override { kvtest::remove_tree(top_); }
    std::string top_, dir_;
};

// The reader runs in a bounded child that reports the bytes it read, so a
// reader going through the whole file fails the case at the bound instead
// of holding the suite for minutes.
bool run_bounded(const Reader& reader, const std::string& path, Outcome& out, uint64_t& read)
{
    std::string got;
    const bool ended = kvtest::run_bounded_child(
        [&] {
            const uint64_t before = kvtest::bytes_read_by_process();
            const Outcome o = reader.read(path);
            return std::to_string(kvtest::bytes_read_by_process() - before) + " " + (o.refused ? "1" : "0") + o.said;
        },
        20000, got);
    const size_t space = got.find(' ');
    if (!ended || space == std::string::npos || space + 1 >= got.size())
        return false;
    read = std::strtoull(got.c_str(), nullptr, 10);
    out.refused = got[space + 1] == '1';
    out.said = got.substr(space + 2);
    return true;
}

TEST_P(OversizeDisc, IsRefusedBySizeWithoutReadingIt)
{
    const Case& c = GetParam();
    c.kind->make(dir_);
    Outcome o;
    uint64_t read = 0;
    ASSERT_TRUE(run_bounded(*c.reader, dir_ + "/" + c.kind->given, o, read))
        << c.reader->name << " went on reading the 64 GiB file";
    EXPECT_TRUE(o.refused) << o.said;
    EXPECT_NE(o.said.find(std::string(c.kind->huge) + " is 64.0 GiB, larger than any CD image (the limit is 2 GiB)"),
              std::string::npos)
        << o.said;
    EXPECT_LT(read, kReadBudget);
}

INSTANTIATE_TEST_SUITE_P(Roads, OversizeDisc, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return kvtest::case_name_part(std::string(info.param.reader->name) + " " +
                                                           info.param.kind->name);
                         });

} // namespace
