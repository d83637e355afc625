#include "config/game_options.h"
#include "config/game_options_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "captured_output.h"
#include "case_names.h"
#include "config_test_support.h"
#include "machine/memory.h"
#include "other_user.h"
#include "platform/fs.h"
#include "test_files.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

class GameOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = kvtest::make_temp_dir("options"); }
    void TearDown() override { kvtest::remove_tree(dir_); }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<GameOption> load(const std::string& toml)
    {
        kvcfg::write_text(at("game_options.toml"), toml);
        return load_game_options(at("game_options.toml"));
    }
    std::string load_error(const std::string& toml)
    {
        return kvcfg::error_text_of([&] { load(toml); });
    }
    std::string dir_;
};

TEST_F(GameOptionsTest, ReadsOptionsInFileOrder)
{
    const std::vector<GameOption> opts = load(
        "[[option]]\nname = \"volume\"\naddr = \"0x800A0000\"\nsize = 2\ninit_store_pc = \"80012340\"\nmax = 9\n"
        "[[option]]\nname = \"lang\"\naddr = \"800A0004\"\nsize = 1\nmin = 5\n");
    ASSERT_EQ(opts.size(), 2u);
    EXPECT_EQ(opts[0].name, "volume");
    EXPECT_EQ(opts[0].addr, 0x800A0000u);
    EXPECT_EQ(opts[0].size, 2);
    EXPECT_EQ(static_cast<uint32_t>(opts[0].init_store_pc), 0x80012340u);
    EXPECT_TRUE(opts[0].has_range);
    EXPECT_EQ(opts[0].min, 0);
    EXPECT_EQ(opts[0].max, 9);
    // min without max gives no range.
    EXPECT_EQ(opts[1].name, "lang");
    EXPECT_FALSE(opts[1].has_range);
    EXPECT_EQ(opts[1].init_store_pc, 0);

    EXPECT_TRUE(load_game_options(at("missing.toml")).empty());
    EXPECT_TRUE(load_game_options("").empty());
    EXPECT_TRUE(load("title = \"x\"\n").empty());
}

TEST_F(GameOptionsTest, Errors)
{
    const std::string head = "[[option]]\nname = \"vol\"\n";
    EXPECT_EQ(load_error(head + "addr = \"10\"\nsize = 3\n"), "game_options [[option]] 'vol' size must be 1 or 2: 3");
    EXPECT_EQ(load_error(head + "addr = \"10\"\nsize = 1\nmax = 3\nmin = 5\n"), "game_options 'vol' max (3) < min (5)");
    EXPECT_NE(load_error(head + "addr = \"xyz\"\nsize = 1\n").find("game_options [[option]] 'vol' addr"),
              std::string::npos);
    EXPECT_NE(load_error(head + "addr = \"10\"\nsize = 1\ninit_store_pc = \"q\"\n").find("game_options 'vol' init_store_pc"),
              std::string::npos);
    for (const std::string& bad : {head + "size = 1\n", head + "addr = 16\nsize = 1\n", head + "addr = \"10\"\nsize = \"1\"\n",
                                   std::string("[[option]\n")})
        EXPECT_NE(load_error(bad), "(no error)") << bad;
}

// The run-time store over guest RAM.
class OptionStoreTest : public GameOptionsTest {
protected:
    void configure(int count, const int32_t* mins = nullptr, const int32_t* maxs = nullptr)
    {
        addrs_.clear();
        sizes_.clear();
        names_.clear();
        name_ptrs_.clear();
        for (int i = 0; i < count; ++i) {
            addrs_.push_back(0x80010000u + 4u * i);
            sizes_.push_back(i == 1 ? 2 : 1);
            names_.push_back("opt" + std::to_string(i));
        }
        for (const std::string& n : names_)
            name_ptrs_.push_back(n.c_str());
        EXPECT_EQ(game_options_configure(at("game.options").c_str(), addrs_.data(), sizes_.data(), name_ptrs_.data(),
                                         mins, maxs, count),
                  0);
    }
    void ram(uint32_t addr, uint8_t v) { memory_get_ram_ptr()[addr & 0x1FFFFF] = v; }
    // The game stores an option's value as generated code does: through
    // the store, which may hand back the saved value, into guest RAM.
    void store(uint32_t addr, uint32_t v, int size = 1)
    {
        const uint32_t kept = psx_game_option_store(addr, v);
        for (int b = 0; b < size; ++b)
            ram(addr + b, static_cast<uint8_t>(kept >> (8 * b)));
    }
    std::vector<uint32_t> addrs_;
    std::vector<uint8_t> sizes_;
    std::vector<std::string> names_;
    std::vector<const char*> name_ptrs_;
};

TEST_F(OptionStoreTest, LoadedValuesAnswerStoresInEveryAddressView)
{
    kvcfg::write_text(at("game.options"), "# c\nopt0=0x10\nopt1 = 7\nunknown=3\n\nopt2=010\nopt2=011\n");
    configure(3);
    // "opt1 = 7" has the key "opt1 " and matches nothing.
    for (uint32_t view : {0x00000000u, 0x80000000u, 0xA0000000u})
        EXPECT_EQ(psx_game_option_store(view | 0x00010000u, 99), 0x10u) << view;
    EXPECT_EQ(psx_game_option_store(0x80010004u, 99), 99u);
    EXPECT_EQ(psx_game_option_store(0x80010008u, 99), 9u);  // octal 011, the later line wins
    EXPECT_EQ(psx_game_option_store(0x8001000Cu, 42), 42u);
}

TEST_F(OptionStoreTest, RangeVersionAndCountRules)
{
    const int32_t mins[3] = {0, 0, -5};
    const int32_t maxs[3] = {3, 100, 5};
    kvcfg::write_text(at("game.options"), "opt0=4\nopt1=100\nopt2=-5\n");
    configure(3, mins, maxs);
    EXPECT_EQ(psx_game_option_store(0x80010000u, 1), 1u);  // 4 rejected
    EXPECT_EQ(psx_game_option_store(0x80010004u, 1), 100u);
    EXPECT_EQ(psx_game_option_store(0x80010008u, 1), static_cast<uint32_t>(-5));
    char json[2048];
    game_options_debug_json(json, sizeof json);
    EXPECT_NE(std::string(json).find("\"matched\":2,\"rejected\":1,\"version_rejected\":0"), std::string::npos) << json;

    // A newer format loads nothing, not even lines before it.
    kvcfg::write_text(at("game.options"), "opt0=1\nformat_version=2\n");
    configure(3);
    EXPECT_EQ(psx_game_option_store(0x80010000u, 7), 7u);

    // Only the first 32 of 40 options take part.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "opt" + std::to_string(i) + "=1\n";
    kvcfg::write_text(at("game.options"), text);
    configure(40);
    EXPECT_EQ(psx_game_option_store(0x80010000u + 4 * 31, 0), 1u);
    EXPECT_EQ(psx_game_option_store(0x80010000u + 4 * 32, 0), 0u);
    EXPECT_EQ(game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 3), 3);
    EXPECT_EQ(game_options_configure(at("x").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
}

TEST_F(OptionStoreTest, SavedAtExitOnlyWhenSomethingIsSet)
{
    configure(3);
    for (int i = 0; i < 3; ++i)
        store(0x80010000u + 4 * i, 0, i == 1 ? 2 : 1);
    game_options_save_now();
    EXPECT_FALSE(fs::exists(at("game.options")));
    store(0x80010004u, 0x1234, 2);
    game_options_save_now();
    EXPECT_EQ(kvtest::read_file(at("game.options")),
              "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n"
              "opt0=0\nopt1=4660\nopt2=0\n");
    // The saved file loads back; with a file loaded, all-zero values are
    // written too.
    configure(3);
    EXPECT_EQ(psx_game_option_store(0x80010004u, 0), 4660u);
    ram(0x80010004u, 0);
    ram(0x80010005u, 0);
    game_options_save_now();
    EXPECT_NE(kvtest::read_file(at("game.options")).find("opt1=0\n"), std::string::npos);
}

// At exit the file takes what the game stored this run, and keeps the
// rest as it was: a run that ended before the game stored its options (a
// quick quit, a boot that failed) leaves their saved values alone, and
// lines the run never loaded (out of range, unknown, a comment) stay byte
// for byte.
struct ExitSaveCase {
    const char* name;
    const char* file;                             // the value file at start; null: none
    std::vector<std::pair<int, uint32_t>> stores; // option index, value the game stores
    const char* after;                            // the file after exit; null: none
    bool newer = false;                           // the file is of a newer format, which is said once
};

void PrintTo(const ExitSaveCase& c, std::ostream* os) { *os << c.name; }

class ExitSave : public OptionStoreTest, public ::testing::WithParamInterface<ExitSaveCase> {};

TEST_P(ExitSave, WritesWhatTheGameStoredAndKeepsTheRest)
{
    const ExitSaveCase& c = GetParam();
    if (c.file)
        kvcfg::write_text(at("game.options"), c.file);
    const int32_t mins[3] = {0, 0, 0};
    const int32_t maxs[3] = {9, 65535, 9};
    configure(3, mins, maxs);
    // Guest RAM as a run leaves it that has not come to its options.
    for (int i = 0; i < 12; ++i)
        ram(0x80010000u + i, 0);
    for (const auto& s : c.stores)
        store(0x80010000u + 4 * s.first, s.second, s.first == 1 ? 2 : 1);
    kvtest::CapturedStderr captured_err;
    game_options_save_now();
    game_options_save_now();
    EXPECT_EQ(captured_err.text(),
              c.newer ? "kestrovan: game options file " + at("game.options") +
                            " is of a newer format; it is left as it is, and this run's option values are not kept\n"
                      : "");
    if (c.after)
        EXPECT_EQ(kvtest::read_file(at("game.options")), c.after);
    else
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("game.options"))));
}

#define KV_HEAD "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n"

INSTANTIATE_TEST_SUITE_P(
    Runs, ExitSave,
    ::testing::Values(
        ExitSaveCase{"quit before the game stored anything", KV_HEAD "opt0=3\nopt1=0x10\n", {},
                     KV_HEAD "opt0=3\nopt1=0x10\n"},
        ExitSaveCase{"quit at once from a file written by hand", "opt0 = 3\n\nopt2=7", {}, "opt0 = 3\n\nopt2=7"},
        ExitSaveCase{"one option stored, the others kept as they were",
                     KV_HEAD "# mine\nopt0=3\nopt1=70000\nvolume=4\nopt2=010\n",
                     {{1, 500}},
                     KV_HEAD "opt1=500\n# mine\nopt0=3\nvolume=4\nopt2=010\n"},
        ExitSaveCase{"a stored option takes the place of its saved line", KV_HEAD "opt0=3\nopt0=4\nopt2=1\n",
                     {{0, 6}, {2, 0}},
                     KV_HEAD "opt0=4\nopt2=1\n"},
        ExitSaveCase{"no file and the game stored zeros", nullptr, {{0, 0}, {1, 0}}, nullptr},
        ExitSaveCase{"no file and the game stored a value", nullptr, {{2, 7}}, KV_HEAD "opt2=7\n"},
        ExitSaveCase{"a file of a newer format is another build's", "format_version=2\nopt0=3\n", {{0, 1}},
                     "format_version=2\nopt0=3\n", true}),
    kvtest::CaseName());

#undef KV_HEAD

// A line is read in pieces of at most 255 bytes: a piece of a long line
// that names an option the game stored goes with the line it replaces,
// the line's other pieces stay.
TEST_F(OptionStoreTest, APieceOfALongLineGoesWithTheValueItHeld)
{
    const std::string filler(255, 'x');
    kvcfg::write_text(at("game.options"), "opt2=1\n" + filler + "opt0=5\n");
    configure(3);
    store(0x80010000u, 2);
    EXPECT_EQ(psx_read_byte(0x80010000u), 5u);
    ram(0x80010000u, 7); // changed in the game's menu later
    game_options_save_now();
    EXPECT_EQ(kvtest::read_file(at("game.options")),
              "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\nopt0=7\n"
              "opt2=1\n" + filler);
    configure(3);
    EXPECT_EQ(psx_game_option_store(0x80010000u, 0), 7u);
}

// Values that cannot be stored at exit are lost: the player is told once
// which file and why, however often the store is tried.
struct UnsavableOptionsCase {
    const char* name;
    enum Setup { FolderAtItsName, ItsFolderIsAFile, FolderNotWritable } setup;
    int err;
};

void PrintTo(const UnsavableOptionsCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class UnsavableOptions : public OptionStoreTest, public ::testing::WithParamInterface<UnsavableOptionsCase> {};

TEST_P(UnsavableOptions, SaysSoOnceWithTheReason)
{
    const UnsavableOptionsCase c = GetParam();
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    std::string target = std::string(real) + "/game.options";
    const auto store_twice = [&](const std::string& path) {
        const uint32_t addr = 0x80010004u;
        const uint8_t size = 2;
        const char* name = "opt1";
        EXPECT_EQ(game_options_configure(path.c_str(), &addr, &size, &name, nullptr, nullptr, 1), 0);
        store(addr, 0x34, size);
        game_options_save_now();
        game_options_save_now();
    };
    kvtest::CapturedStderr captured_err;
    switch (c.setup) {
    case UnsavableOptionsCase::FolderAtItsName:
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        store_twice(target);
        break;
    case UnsavableOptionsCase::ItsFolderIsAFile:
        kvcfg::write_text(at("plain"), "x");
        target = std::string(real) + "/plain/game.options";
        store_twice(target);
        break;
    case UnsavableOptionsCase::FolderNotWritable: {
        // Only root may write the test's folder now, whose writes the bits
        // do not bind: the store runs in a child they bind.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        const kvtest::ReadOnlyTree read_only(dir_);
        const int dir_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        const int status = kvtest::as_unprivileged(dir_fd, [&] {
            store_twice("game.options");
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        close(dir_fd);
        EXPECT_EQ(status, 0);
        break;
    }
    }
    const std::string err = captured_err.text();
    // Something other than a file at its name was not read at start, and
    // is left as it is rather than tried.
    if (c.setup == UnsavableOptionsCase::FolderAtItsName) {
        EXPECT_EQ(kvtest::count_of(err, "kestrovan: game options file " + target + " " + platform_file_refusal(c.err) +
                                            "; it is left as it is, and this run's option values are not kept\n"),
                  1u)
            << err;
        EXPECT_EQ(kvtest::count_of(err, "left as it is"), 1u) << err;
    } else {
        EXPECT_EQ(kvtest::count_of(err, "kestrovan: " + target + " not written: " + std::strerror(c.err) + "\n"), 1u)
            << err;
        EXPECT_EQ(kvtest::count_of(err, "not written"), 1u) << err;
    }
    EXPECT_FALSE(fs::is_regular_file(target));
}

INSTANTIATE_TEST_SUITE_P(
    Places, UnsavableOptions,
    ::testing::Values(UnsavableOptionsCase{"a folder bears its name", UnsavableOptionsCase::FolderAtItsName, EISDIR},
                      UnsavableOptionsCase{"its folder is a file", UnsavableOptionsCase::ItsFolderIsAFile, ENOTDIR},
                      UnsavableOptionsCase{"its folder may not be written", UnsavableOptionsCase::FolderNotWritable,
                                           EACCES}),
    kvtest::CaseName());

// The values are stored at exit, where the first failure to store them
// may come after other exit work has run (a run's store armed more than
// once in one process, as tests and relaunches do): the process still ends
// cleanly, saying it once.
TEST_F(OptionStoreTest, AFailedStoreAtExitEndsTheProcessCleanly)
{
    const std::string target = at("gone") + "/game.options";
    const std::string said = at("said.txt");
    const int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const int status = kvtest::run_in_child(out, [&] {
        const uint32_t addr = 0x80010004u;
        const uint8_t size = 1;
        const char* name = "opt1";
        game_options_configure(target.c_str(), &addr, &size, &name, nullptr, nullptr, 1);
        store(addr, 0x34);
        for (int i = 0; i < 3; i++)
            std::atexit(game_options_save_now);
        std::exit(0);
        return 1;
    });
    close(out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kvtest::read_file(said), "kestrovan: " + target + " not written: " + std::strerror(ENOENT) + "\n");
}

TEST_F(OptionStoreTest, DebugJsonIsCutSafely)
{
    kvcfg::write_text(at("game.options"), "opt0=5\n");
    configure(2);
    char full[1024];
    const int32_t len = game_options_debug_json(full, sizeof full);
    const std::string expected = "{\"count\":2,\"have_file\":1,\"fopen\":1,\"matched\":1,\"rejected\":0,"
                                 "\"version_rejected\":0,\"format_version\":1,\"path\":\"" + at("game.options") +
                                 "\",\"fields\":[{\"name\":\"opt0\",\"addr\":\"0x80010000\",\"size\":1,"
                                 "\"min\":-2147483648,\"max\":2147483647,\"loaded\":5,\"valid\":1,\"cur\":" +
                                 std::to_string(psx_read_byte(0x80010000u)) + "}";
    EXPECT_EQ(std::string(full).substr(0, expected.size()), expected);
    EXPECT_EQ(static_cast<size_t>(len), std::string(full).size());
    char small[20];
    std::memset(small, 'x', sizeof small);
    // Fields stop once the text no longer fits; the count reports the cut
    // header and the closing brackets.
    const size_t header = std::string(full).find("[{") + 1;
    EXPECT_EQ(game_options_debug_json(small, 16), static_cast<int32_t>(header + 2));
    EXPECT_EQ(small[15], '\0');
    EXPECT_EQ(small[16], 'x');
}

// Lines are taken in pieces of at most 255 bytes: the rest of a longer
// line is read as a line of its own.
TEST_F(OptionStoreTest, LongLinesAreReadInPieces)
{
    kvcfg::write_text(at("game.options"), std::string(255, 'x') + "opt0=5\n" + std::string(300, 'y') + "\nopt1=6");
    configure(2);
    EXPECT_EQ(psx_game_option_store(0x80010000u, 1), 5u);
    EXPECT_EQ(psx_game_option_store(0x80010004u, 1), 6u);
}

// What may stand at a value file's name that is no value file: each is
// refused at once, without reading it, with the file and the reason on
// standard error, whether it is the value file or one kept under the old
// name that start-up takes over.
struct BadValueFile {
    const char* name;
    void (*plant)(const std::string& path);
    const char* reason;
};

void PrintTo(const BadValueFile& c, std::ostream* os) { *os << c.name; }

class BadValueFileTest : public OptionStoreTest, public ::testing::WithParamInterface<BadValueFile> {};

// A value line, then holes up to 4 GiB: costs no disk, and a reader that
// reads it to its end would find the value.
void plant_sparse(const std::string& path)
{
    kvcfg::write_text(path, "opt0=7\n");
    ASSERT_EQ(truncate(path.c_str(), (off_t)4 << 30), 0);
}

const BadValueFile kBadValueFiles[] = {
    {"sparse_4_GiB", plant_sparse, " is too large (over 1024 KiB); its values were not loaded\n"},
    {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
     " is not a regular file (a pipe, socket or device); its values were not loaded\n"},
    {"folder", [](const std::string& p) { fs::create_directories(p); },
     " is a folder, not a file; its values were not loaded\n"},
    {"link_to_fifo",
     [](const std::string& p) {
         ASSERT_EQ(mkfifo((p + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p + ".fifo", p);
     },
     " is not a regular file (a pipe, socket or device); its values were not loaded\n"},
};

TEST_P(BadValueFileTest, IsRefusedWithoutReadingIt)
{
    GetParam().plant(at("game.options"));
    kvtest::CapturedStderr captured_err;
    configure(2);
    const std::string err = captured_err.text();
    EXPECT_EQ(err, "kestrovan: game options file " + at("game.options") + GetParam().reason);
    EXPECT_EQ(psx_game_option_store(0x80010000u, 1), 1u);
    char json[1024];
    game_options_debug_json(json, sizeof json);
    EXPECT_NE(std::string(json).find("\"have_file\":0,\"fopen\":0,\"matched\":0,"), std::string::npos) << json;
}

// Nor is it replaced at exit by what the run stored: every line it holds
// was never read. The player hears of it once.
TEST_P(BadValueFileTest, IsNeverReplacedAtExit)
{
    GetParam().plant(at("game.options"));
    const fs::file_type type = fs::symlink_status(at("game.options")).type();
    const uintmax_t size = fs::is_regular_file(fs::symlink_status(at("game.options"))) ? fs::file_size(at("game.options")) : 0;
    kvtest::CapturedStderr captured_err;
    configure(2);
    store(0x80010000u, 3);
    game_options_save_now();
    game_options_save_now();
    const std::string err = captured_err.text();
    const std::string reason = GetParam().reason;
    EXPECT_EQ(err, "kestrovan: game options file " + at("game.options") + reason + "kestrovan: game options file " +
                       at("game.options") + reason.substr(0, reason.find("; its values were not loaded")) +
                       "; it is left as it is, and this run's option values are not kept\n");
    EXPECT_EQ(fs::symlink_status(at("game.options")).type(), type);
    if (type == fs::file_type::regular) {
        EXPECT_EQ(fs::file_size(at("game.options")), size);
        const int fd = open(at("game.options").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char head[8] = {};
        EXPECT_EQ(read(fd, head, 7), 7);
        close(fd);
        EXPECT_STREQ(head, "opt0=7\n");
    }
}

// A value file of another owner that the run may not read, in a folder the
// run may write: the exit would replace it with the one value the game
// stored, every other line lost. It keeps them all.
TEST_F(OptionStoreTest, AFileTheRunMayNotReadKeepsEveryLine)
{
    const std::string lines = "# Persistent game options (issue #5). Written by the runtime on exit.\n"
                              "format_version=1\nopt0=3\nopt1=700\n# my note\nvolume=9\n";
    kvcfg::write_text(at("game.options"), lines);
    // Root's file, which only root may read, for a run as another user; as
    // a user, a file its owner may not read either.
    ASSERT_EQ(chmod(at("game.options").c_str(), kvtest::has_root_powers() ? 0600 : 0000), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const std::string said = kvtest::make_temp_dir("said") + "/said.txt";
    const int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(out, 0);
    const int dir_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const int status = kvtest::as_unprivileged(dir_fd, [&] {
        dup2(out, 2);
        const uint32_t addr = 0x80010000u;
        const uint8_t size = 1;
        const char* name = "opt0";
        game_options_configure("game.options", &addr, &size, &name, nullptr, nullptr, 1);
        store(addr, 5);
        game_options_save_now();
        return 0;
    });
    close(dir_fd);
    close(out);
    ASSERT_EQ(chmod(at("game.options").c_str(), 0600), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kvtest::read_file(at("game.options")), lines);
    EXPECT_EQ(kvtest::read_file(said),
              "kestrovan: game options file game.options cannot be opened (permission denied); its values were not "
              "loaded\nkestrovan: game options file game.options cannot be opened (permission denied); it is left as "
              "it is, and this run's option values are not kept\n");
    kvtest::remove_tree(fs::path(said).parent_path().string());
}

TEST_P(BadValueFileTest, IsNotTakenOverFromTheOldName)
{
    GetParam().plant(at("Cairn.options"));
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(game_options_adopt_legacy(at("Cairn.options").c_str(), at("SLUS-01234.options").c_str()), 0);
    const std::string err = captured_err.text();
    EXPECT_EQ(err, "kestrovan: old game options file " + at("Cairn.options") + GetParam().reason);
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("SLUS-01234.options"))));
}

INSTANTIATE_TEST_SUITE_P(Table, BadValueFileTest, ::testing::ValuesIn(kBadValueFiles),
                         [](const ::testing::TestParamInfo<BadValueFile>& i) { return std::string(i.param.name); });

// The old file is taken over once, byte for byte, and never over a value
// file (or anything else) already at the new name.
TEST_F(OptionStoreTest, OldValueFileIsTakenOverOnce)
{
    kvcfg::write_text(at("Cairn.options"), "format_version=1\nopt0=7\n");
    EXPECT_EQ(game_options_adopt_legacy(at("Cairn.options").c_str(), at("SLUS-01234.options").c_str()), 1);
    EXPECT_EQ(kvtest::read_file(at("SLUS-01234.options")), "format_version=1\nopt0=7\n");
    kvcfg::write_text(at("Cairn.options"), "opt0=8\n");
    EXPECT_EQ(game_options_adopt_legacy(at("Cairn.options").c_str(), at("SLUS-01234.options").c_str()), 0);
    EXPECT_EQ(kvtest::read_file(at("SLUS-01234.options")), "format_version=1\nopt0=7\n");
    fs::create_symlink(at("nowhere"), at("linked.options"));
    EXPECT_EQ(game_options_adopt_legacy(at("Cairn.options").c_str(), at("linked.options").c_str()), 0);
    EXPECT_FALSE(fs::exists(at("nowhere")));
    // Nothing under the old name: nothing to say.
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(game_options_adopt_legacy(at("Gone.options").c_str(), at("Gone-id.options").c_str()), 0);
    EXPECT_EQ(captured_err.text(), "");
}

} // namespace

namespace {

// The value file is named from the game id only when the id is a plain name:
// an id from a hand-edited game.toml never reaches outside the folder.
TEST(GameOptionsValuesPath, OnlyPlainIdsNameTheFile)
{
    struct Case {
        const char* id;
        const char* expected;  // empty: refused
    } cases[] = {
        {"SLUS-00001", "/state/SLUS-00001.options"},
        {"", "/state/game.options"},
        {nullptr, "/state/game.options"},
        {"../evil", ""},
        {"..", ""},
        {"a..b", ""},
        {"sub/dir", ""},
        {"/etc/passwd", ""},
        {"back\\slash", ""},
        {"bell\x07", ""},
        {"tab\tid", ""},
    };
    for (const Case& c : cases) {
        char out[256] = "stale";
        const int32_t ok = game_options_values_path("/state", c.id, out, sizeof out);
        EXPECT_EQ(ok, c.expected[0] ? 1 : 0) << (c.id ? c.id : "(null)");
        EXPECT_STREQ(out, c.expected) << (c.id ? c.id : "(null)");
    }
    char tiny[8] = "stale";
    EXPECT_EQ(game_options_values_path("/state", "SLUS-00001", tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "");
}

} // namespace
