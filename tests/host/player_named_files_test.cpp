// Every reader of a file the player or another program names meets things
// that are not files: a FIFO, a folder, a device, links to them. Each reader
// refuses them at once and, where it speaks to the player, names the file.
// A reader runs in a child process with a time bound, so one that waits on
// a FIFO or reads /dev/zero without end fails the case instead of hanging.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bounded_child.h"
#include "case_names.h"
#include "config/game_config.h"
#include "config/toml_access.h"
#include "config/user_settings.h"
#include "devices/memcard.h"
#include "disc/bios_select.h"
#include "disc/chd_reader.h"
#include "disc/cue_sheet.h"
#include "disc/disc_identity.h"
#include "disc/iso_reader.h"
#include "disc/disc_select.h"
#include "disc/ps1_exe_parser.h"
#include "fake_backend.h"
#include "launcher/launcher_callbacks.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_internal.h"
#include "mods/mod_image_hash.h"
#include "mods/mod_packages.h"
#include "test_files.h"

namespace {

// What a reader made of the path: whether it refused it, and the text it
// gave (returned or printed on standard error), which must name the file
// when the reader speaks at all.
struct Outcome {
    bool refused = false;
    std::string said;
    bool speaks = false;
};

struct Reader {
    const char* name;
    Outcome (*read)(const std::string& path);
    // Names the file with its folder; a line on the launcher's page names
    // it alone.
    bool whole_path = true;
};

template <class F> Outcome caught(F f)
{
    Outcome o;
    o.speaks = true;
    try {
        f();
    } catch (const std::exception& e) {
        o.refused = true;
        o.said = e.what();
    }
    return o;
}

const Reader kReaders[] = {
    {"bios image",
     [](const std::string& p) {
         fake_backend_install();
         uint64_t size = 99;
         Outcome o;
         o.refused = KestrovanV4::bios_backend_for_file(p, nullptr, &size) == nullptr && size == 0;
         return o;
     }},
    {"cue sheet",
     [](const std::string& p) {
         Outcome o;
         o.refused = !KestrovanV4::parse_cue_sheet(p).ok;
         return o;
     }},
    {"disc image reader",
     [](const std::string& p) {
         PS1::ISOReader r;
         Outcome o{!r.Open(p), r.Note(), true};
         return o;
     }},
    {"chd reader",
     [](const std::string& p) {
         ChdFile* c = nullptr;
         Outcome o;
         o.refused = chd_file_open(p.c_str(), &c) != CHD_OK;
         chd_file_close(c);
         return o;
     }},
    {"disc identity",
     [](const std::string& p) {
         const KestrovanV4::DiscIdentity id = KestrovanV4::identify_disc(p, "", 0, false, true, nullptr);
         return Outcome{!id.readable, id.error, true};
     }},
    {"start-up disc check",
     [](const std::string& p) {
         const KestrovanV4::DiscImageCheck c = KestrovanV4::validate_disc_image(p, "");
         return Outcome{!c.readable, c.message, true};
     }},
    {"launcher disc verdict",
     [](const std::string& p) {
         DudedoLauncherCDiscVerify v{};
         ae_disc_verify(p.c_str(), &v);
         return Outcome{v.verdict == 3, v.message, true};
     },
     false},
    {"memory card summary",
     [](const std::string& p) {
         MemcardSummary s{};
         memcard_summary_path(p.c_str(), &s);
         Outcome o;
         o.refused = s.exists == 0;
         return o;
     }},
    {"memory card at start",
     [](const std::string& p) {
         MemcardSlotConfig slots[2] = {{p.c_str(), 1}, {nullptr, 0}};
         memcard_init_slots(nullptr, slots);
         Outcome o;
         o.refused = memcard_is_present(0) == 0;
         o.speaks = true; // on standard error
         return o;
     }},
    {"ps-x exe",
     [](const std::string& p) {
         std::string message;
         const bool none = !Kestrovan::PS1ExeParser::parse_file(p, message).has_value();
         return Outcome{none, message, true};
     }},
    {"game description", [](const std::string& p) { return caught([&] { KestrovanV4::load_game_config(p); }); }},
    {"toml document",
     [](const std::string& p) { return caught([&] { KestrovanV4::toml_access::read_file(p, KestrovanV4::toml_access::kSettingsFile); }); }},
    {"settings",
     [](const std::string& p) {
         const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(p);
         return Outcome{s.read_error, s.parse_message, true};
     }},
    {"mod manifest",
     [](const std::string& p) {
         KestrovanV4::ModPackage pkg;
         std::string error;
         return Outcome{!KestrovanV4::ModPackageManager::read_manifest(p, pkg, &error), error, true};
     }},
    {"mod package file",
     [](const std::string& p) {
         std::vector<uint8_t> bytes;
         std::string error;
         return Outcome{!KestrovanV4::read_file(p, bytes, &error), error, true};
     }},
    {"disc fingerprint",
     [](const std::string& p) {
         std::string fp, error;
         return Outcome{!KestrovanV4::sha256_file(p, fp, &error), error, true};
     }},
    {"launcher whole file",
     [](const std::string& p) {
         uint8_t* data = nullptr;
         size_t size = 0;
         Outcome o;
         o.refused = lm_read_whole_file(p.c_str(), &data, &size) == 0;
         std::free(data);
         return o;
     }},
    {"launcher file check",
     [](const std::string& p) {
         Outcome o;
         o.refused = lm_file_readable(p.c_str()) == 0;
         return o;
     }},
};

struct Kind {
    const char* name;
    void (*make)(const std::string& dir, const std::string& path);
};

const Kind kKinds[] = {
    {"fifo", [](const std::string&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    {"folder", [](const std::string&, const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    {"dev zero", [](const std::string&, const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
    {"link to fifo",
     [](const std::string& dir, const std::string& p) {
         ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
         ASSERT_EQ(symlink("pipe", p.c_str()), 0);
     }},
    {"link to folder",
     [](const std::string& dir, const std::string& p) {
         ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
         ASSERT_EQ(symlink("sub", p.c_str()), 0);
     }},
};

struct Case {
    const Reader* reader;
    const Kind* kind;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.reader->name << " / " << c.kind->name; }

std::vector<Case> all_cases()
{
    std::vector<Case> out;
    for (const Reader& r : kReaders)
        for (const Kind& k : kKinds)
            out.push_back({&r, &k});
    return out;
}

// Runs the reader in a child with standard error to a file; the child
// reports on a pipe. Returns false when the child did not end in time.
bool run_bounded(const Reader& reader, const std::string& path, const std::string& err_file, Outcome& out)
{
    std::string got;
    // Generous: a reader that refuses at once takes milliseconds.
    const bool ended = kvtest::run_bounded_child(
        [&] {
            const Outcome o = reader.read(path);
            return std::string(o.refused ? "1" : "0") + (o.speaks ? "1" : "0") + o.said;
        },
        20000, got, err_file);
    if (!ended || got.size() < 2)
        return false;
    out.refused = got[0] == '1';
    out.speaks = got[1] == '1';
    out.said = got.substr(2) + kvtest::read_file(err_file);
    return true;
}

class PlayerNamedFiles : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { dir_ = kvtest::make_temp_dir("player_files"); }
    void TearDown() override { kvtest::remove_tree(dir_); }
    std::string dir_;
};

TEST_P(PlayerNamedFiles, AreRefusedAtOnceAndNamed)
{
    const Case& c = GetParam();
    const std::string path = dir_ + "/given.bin";
    c.kind->make(dir_, path);
    Outcome o;
    ASSERT_TRUE(run_bounded(*c.reader, path, dir_ + "/stderr.txt", o))
        << c.reader->name << " waited on or read without end a " << c.kind->name;
    EXPECT_TRUE(o.refused) << o.said;
    if (o.speaks) {
        EXPECT_NE(o.said.find(c.reader->whole_path ? path : std::string(" given.bin ")), std::string::npos) << o.said;
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, PlayerNamedFiles, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return kvtest::case_name_part(std::string(info.param.reader->name) + " " +
                                                      info.param.kind->name);
                         });

} // namespace
