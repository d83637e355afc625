#include "disc/runtime_paths_cfg.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "captured_output.h"
#include "disc_fixture.h"
#include "fake_dialog.h"
#include "host/runtime_paths.h"
#include "platform/message_box.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

class SidecarTest : public DiscTest {
protected:
    void SetUp() override
    {
        DiscTest::SetUp();
        kvtest::make_dirs(at("bin"));
        exe_ = at("bin/kestrovan");
        runtime_paths_set_module_path_for_tests(exe_.c_str());
        g_headless = 0;
    }
    void TearDown() override
    {
        sidecar_reads_forget();
        g_headless = 0;
        set_picker_game_name("Kestrovan");
        runtime_paths_set_module_path_for_tests(nullptr);
        DiscTest::TearDown();
    }
    std::string exe_;
};

TEST_F(SidecarTest, PathBesideTheExecutable)
{
    EXPECT_EQ(sidecar_cfg_path(nullptr, "bios.cfg"), fs::path(at("bin/bios.cfg")));
}

TEST_F(SidecarTest, ReadTakesTheFirstLineWithoutLineEnds)
{
    struct Case {
        const char* content;
        const char* expected;
    } cases[] = {
        {"C:/dumps/SCPH1001.BIN\r\n", "C:/dumps/SCPH1001.BIN"},
        {"/d/a b.bin\r\r\n/second/line\n", "/d/a b.bin"},
        {"/d/no-line-end.bin", "/d/no-line-end.bin"},
        {"  /d/spaces kept  \n", "  /d/spaces kept  "},
        {"\n", ""},
        {"\r\n/after/empty/line\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        kvtest::write_text(at("bin/disc.cfg"), c.content);
        EXPECT_EQ(read_cached_path(nullptr, "disc.cfg"), fs::path(c.expected)) << c.content;
    }
}

TEST_F(SidecarTest, MissingFileReadsEmptyAndWritingCreatesIt)
{
    EXPECT_TRUE(read_cached_path(nullptr, "bios.cfg").empty());
    write_cached_path(nullptr, "bios.cfg", "/roms/x y/scph1001.bin");
    EXPECT_EQ(kvtest::read_file(at("bin/bios.cfg")), "/roms/x y/scph1001.bin\n");
    EXPECT_EQ(read_cached_path(nullptr, "bios.cfg"), fs::path("/roms/x y/scph1001.bin"));
    write_cached_path(nullptr, "bios.cfg", fs::path());
    EXPECT_EQ(kvtest::read_file(at("bin/bios.cfg")), "\n");
    EXPECT_TRUE(read_cached_path(nullptr, "bios.cfg").empty());
}

TEST_F(SidecarTest, PathWithALineBreakIsRefusedAndTheOldFileKept)
{
    ASSERT_TRUE(write_cached_path(nullptr, "disc.cfg", "/games/kept.cue"));
    for (const char* bad : {"/games/two\nlines.cue", "/games/cr\r.cue", "/games/end.cue\r"}) {
        kvtest::CapturedStderr captured_err;
        EXPECT_FALSE(write_cached_path(nullptr, "disc.cfg", bad));
        EXPECT_EQ(captured_err.text(),
                  "kestrovan: disc.cfg not written: the path holds a line break, which a one-line file cannot "
                  "keep\n");
        EXPECT_EQ(kvtest::read_file(at("bin/disc.cfg")), "/games/kept.cue\n");
    }
    // Other bytes are kept as they are; the replace leaves no temporary.
    const std::string odd = "/games/caf\xE9 \"x\" \\ \t.bin";
    EXPECT_TRUE(write_cached_path(nullptr, "disc.cfg", odd));
    EXPECT_EQ(read_cached_path(nullptr, "disc.cfg").native(), odd);
    EXPECT_EQ(kvtest::list_dir(at("bin")), (std::vector<std::string>{"disc.cfg"}));
}

// A sidecar that cannot be written is skipped and said once, with its path
// and the reason, however often it is written again. (Tests run as root,
// so a read-only folder would not stop the write.)
TEST_F(SidecarTest, UnwritableSidecarIsSkippedAndSaidOnce)
{
    kvtest::make_dirs(at("bin/bios.cfg/kept"));  // a folder where the file belongs
    kvtest::write_text(at("plain"), "x");
    const struct {
        const char* module; // the executable's path, relative to the test's folder
        const char* sidecar;
        int err;
    } rows[] = {{"bin/kestrovan", "bin/bios.cfg", EISDIR}, {"plain/kestrovan", "plain/bios.cfg", ENOTDIR}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sidecar);
        const std::string module = at(row.module);
        runtime_paths_set_module_path_for_tests(module.c_str());
        kvtest::CapturedStderr captured_err;
        for (int i = 0; i < 3; i++)
            EXPECT_FALSE(write_cached_path(nullptr, "bios.cfg", "/x"));
        EXPECT_EQ(captured_err.text(),
                  "kestrovan: " + at(row.sidecar) + " not written: " + std::strerror(row.err) + "\n");
        EXPECT_TRUE(read_cached_path(nullptr, "bios.cfg").empty());
    }
}

// What a run could not read stays unread, and untouched, for the whole run:
// the one-path writers (the runtime's and the launcher's) neither write it
// over nor remove it, even once it reads; a new run looks again. One the
// run never read is looked at before it is written over.
TEST_F(SidecarTest, WhatTheRunCouldNotReadStaysAsItIsUntilTheNextRun)
{
    const std::string bios = at("bin/bios.cfg"), disc = at("bin/disc.cfg");
    ASSERT_EQ(symlink("bios.cfg", bios.c_str()), 0); // a loop of links
    sidecar_reads_forget();
    kvtest::CapturedStderr captured_err;
    const CachedPathRead read = read_cached_path_judged(nullptr, "bios.cfg");
    EXPECT_TRUE(read.path.empty());
    EXPECT_TRUE(read.look.could_not_judge());
    EXPECT_EQ(read.look.why(), "it is a loop of links");

    // Readable now, it stays as the run found it.
    ASSERT_EQ(unlink(bios.c_str()), 0);
    kvtest::write_text(bios, "/roms/kept.bin\n");
    EXPECT_TRUE(read_cached_path_judged(nullptr, "bios.cfg").look.could_not_judge());
    EXPECT_FALSE(write_cached_path(nullptr, "bios.cfg", "/roms/new.bin"));
    EXPECT_FALSE(store_sidecar_text(bios.c_str(), "/roms/new.bin"));
    EXPECT_FALSE(store_sidecar_text(bios.c_str(), nullptr));
    EXPECT_EQ(kvtest::read_file(bios), "/roms/kept.bin\n");

    // Never read before: looked at first, and left.
    kvtest::write_text(at("bin/big"), std::string((64u << 10) + 1, 'x'));
    ASSERT_EQ(symlink("big", disc.c_str()), 0);
    EXPECT_FALSE(store_sidecar_text(disc.c_str(), "/games/new.cue"));
    EXPECT_EQ(fs::read_symlink(disc), fs::path("big"));
    const std::string said = captured_err.text();
    EXPECT_EQ(kvtest::count_of(said, "bios.cfg not read: " + bios + " could not be read: it is a loop of links\n"), 1u)
        << said;
    EXPECT_EQ(kvtest::count_of(said, "kestrovan: " + bios + " not written: it could not be read this run (it is a "
                                     "loop of links), so it is left as it is\n"),
              1u)
        << said;
    EXPECT_EQ(kvtest::count_of(said, "kestrovan: " + disc + " not written: it could not be read this run (it is "
                                     "larger than 64 KiB), so it is left as it is\n"),
              1u)
        << said;

    // A new run reads it, and writes over it.
    sidecar_reads_forget();
    EXPECT_EQ(read_cached_path(nullptr, "bios.cfg"), fs::path("/roms/kept.bin"));
    EXPECT_TRUE(write_cached_path(nullptr, "bios.cfg", "/roms/new.bin"));
    EXPECT_EQ(kvtest::read_file(bios), "/roms/new.bin\n");
}

// A link to a file that is not in its folder remembers nothing; the write
// makes the file through it, and the link stays.
TEST_F(SidecarTest, ALinkToAFileNotInItsFolderRemembersNothingAndIsWrittenThrough)
{
    kvtest::make_dirs(at("bin/kept"));
    ASSERT_EQ(symlink("kept/bios.txt", at("bin/bios.cfg").c_str()), 0);
    kvtest::CapturedStderr captured_err;
    const CachedPathRead read = read_cached_path_judged(nullptr, "bios.cfg");
    EXPECT_TRUE(read.look.is_sound());
    EXPECT_TRUE(read.path.empty());
    EXPECT_TRUE(write_cached_path(nullptr, "bios.cfg", "/roms/a.bin"));
    EXPECT_EQ(fs::read_symlink(at("bin/bios.cfg")), fs::path("kept/bios.txt"));
    EXPECT_EQ(kvtest::read_file(at("bin/kept/bios.txt")), "/roms/a.bin\n");
    EXPECT_EQ(captured_err.text(), "");
}

const PlatformFileFilter kFilter[1] = {{"All Files (*.*)", "*.*"}};

TEST_F(SidecarTest, HeadlessPromptRefusesAndNamesTheOption)
{
    kvtest::FakeDialog tool(at("bin"), "zenity", {exe_});
    g_headless = 1;
    fs::path out = "kept";
    kvtest::CapturedStderr captured_err;
    EXPECT_FALSE(pick_runtime_file("Game \xe2\x80\x94 Step 2 of 2", kFilter, 1, out, "--disc"));
    EXPECT_EQ(captured_err.text(),
              "kestrovan: headless \xe2\x80\x94 cannot prompt for 'Game \xe2\x80\x94 Step 2 of 2'.\n"
              "  Supply it on the command line:  --disc <path>   (or set it in game.toml).\n");
    EXPECT_EQ(out, fs::path("kept"));
    EXPECT_EQ(tool.runs(), 0);
}

TEST_F(SidecarTest, PromptReturnsThePickedFile)
{
    kvtest::write_text(at("bin/picked.bin"), "x");
    kvtest::FakeDialog tool(at("bin"), "zenity", {at("bin/picked.bin"), "CANCEL"});
    fs::path out;
    EXPECT_TRUE(pick_runtime_file("T", kFilter, 1, out, "--bios"));
    EXPECT_EQ(out, fs::path(at("bin/picked.bin")));
    out = "kept";
    EXPECT_FALSE(pick_runtime_file("T", kFilter, 1, out, "--bios"));
    EXPECT_EQ(out, fs::path("kept"));
}

TEST_F(SidecarTest, GameNameOfThePrompts)
{
    EXPECT_EQ(picker_game_name(), "Kestrovan");
    set_picker_game_name("Quillory");
    EXPECT_EQ(picker_game_name(), "Quillory");
}

} // namespace
