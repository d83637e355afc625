// End-to-end start-up with the fake code backend linked: headless boot to
// the reset vector, the failure rows of start-up, and settings.toml
// recovery.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "captured_output.h"
#include "config/game_options_store.h"
#include "config/user_settings.h"
#include "devices/cdrom.h"
#include "devices/memcard.h"
#include "disc/chd_reader.h"
#include "diagnostics/fntrace.h"
#include "diagnostics/traces.h"
#include "chd_builder.h"
#include "disc_builder.h"
#include "held_by_child.h"
#include "host/boot.h"
#include "host/exit_trace.h"
#include "host/guest_start.h"
#include "host/host_frame.h"
#include "machine/bios_hle.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "host/start_options.h"
#include "other_user.h"
#include "startup_fixture.h"

namespace {

using kvstart::contains;
using kvstart::Folder;
using kvstart::kGameToml;
using kvstart::run_main;

struct Entered {
    int calls = 0;
    uint32_t pc = 0;
    uint32_t sr = 0;
    bool had_window = false;
};
Entered g_entered;

void note_enter(CPUState* cpu)
{
    g_entered.calls++;
    g_entered.pc = cpu->pc;
    g_entered.sr = cpu->cop0[PSX_COP0_SR];
    g_entered.had_window = sdl_window != nullptr;
}

bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

TEST(StartupBoot, HeadlessRunBootsTheResetVectorWithDiscAndCards)
{
    Folder f("boot_headless");
    fake_backend_install();
    g_entered = Entered{};
    const std::string disc = f.path("game.bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    guest_start_set_enter_hook(note_enter);

    // The traces arm just before the scheduler, not at start-up.
    setenv("PSX_PARITY_TRACE", "1", 1);
    kvtest::CapturedStdout captured_out;
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
    const std::string out = captured_out.text();
    unsetenv("PSX_PARITY_TRACE");
    parity_trace_arm(0);
    device_trace_arm(0);

    EXPECT_EQ(rc, 0);
    ASSERT_EQ(g_entered.calls, 1);
    EXPECT_EQ(g_entered.pc, 0xBFC00000u);
    EXPECT_EQ(g_entered.sr, 0x00400000u);
    EXPECT_FALSE(g_entered.had_window);
    // The scheduler dispatched into the backend at the reset vector first.
    EXPECT_EQ(g_fake_last_miss_pc, 0xBFC00000u);
    EXPECT_TRUE(cdrom_has_disc());
    EXPECT_TRUE(exists(f.path("card1.mcd")));
    EXPECT_TRUE(exists(f.path("card2.mcd")));
    EXPECT_TRUE(exists(f.path(EXIT_TRACE_FILE)));

    const char* order[] = {"kestrovan runtime: loading BIOS from ", "kestrovan: renderer backend requested: ",
                           "kestrovan: headless frontend enabled", "kestrovan runtime: executing from PC=0xBFC00000",
                           "kestrovan: thread scheduler = ", "kestrovan: parity trace ARMED tcb=0xA000E35C "
                           "trigger=0x800CD3F8 (6 watch)\n", "kestrovan: device-event trace ARMED\n",
                           "kestrovan runtime: execution completed, PC=",
                           "\nkestrovan runtime: [slice diag] slice_fired="};
    size_t at = 0;
    for (const char* line : order) {
        const size_t p = out.find(line, at);
        ASSERT_NE(p, std::string::npos) << line << "\n" << out;
        at = p;
    }
}

// The threads of this process still running: a thread whose exit is under
// way (the kernel's PF_EXITING in its flags, set before a join returns) may
// be listed a moment longer and is not among them.
std::vector<std::string> running_thread_names()
{
    constexpr unsigned long kExiting = 0x4;
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string stat = kvtest::read_file(task.path().string() + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue; // gone since the listing
        // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
        std::istringstream rest(stat.substr(close + 1));
        std::string field;
        for (int i = 0; i < 6; ++i)
            rest >> field;
        unsigned long flags = 0;
        rest >> flags;
        if (!(flags & kExiting))
            names.push_back(stat.substr(open + 1, close - open - 1));
    }
    return names;
}

// A run inside the test process stands for a whole process: nothing it
// started goes on beating (and signalling the tests that follow) after it.
TEST(StartupBoot, AFinishedRunLeavesNoWatchdogThread)
{
    Folder f("boot_threads");
    fake_backend_install();
    g_entered = Entered{};
    guest_start_set_enter_hook(note_enter);
    kvtest::CapturedStdout captured_out;
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios()});
    (void)captured_out.text();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(g_entered.calls, 1);
    const std::vector<std::string> names = running_thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "psx-heartbeat"), 0) << ::testing::PrintToString(names);
}

TEST(StartupBoot, FailureRowsEndWithTheirLineAndStatus)
{
    struct Row {
        const char* name;
        bool backend;
        std::vector<std::string> (*args)(const Folder&);
        const char* stderr_regex;
    };
    const Row rows[] = {
        {"no code backend: the setup host message", false,
         [](const Folder& f) { return std::vector<std::string>{"--headless"}; },
         "Setup host .* finish Generate & rebuild.*kestrovan: the setup host starts no game until Generate & "
         "rebuild has built it; exiting"},
        {"no usable BIOS", true,
         [](const Folder& f) { return std::vector<std::string>{"--headless", "--bios", f.path("missing.bin")}; },
         "kestrovan: no BIOS selected; exiting"},
        {"game.toml that does not load", true,
         [](const Folder& f) {
             kvtest::write_text(f.path("bad.toml"), "[game\nname = ");
             return std::vector<std::string>{"--headless", "--game", f.path("bad.toml")};
         },
         "kestrovan: failed to load --game .*bad.toml: "},
        {"writable-state folder that cannot be created", true,
         [](const Folder& f) {
             kvtest::write_text(f.path("blocker"), "a file");
             return std::vector<std::string>{"--headless", "--memcard-dir", f.path("blocker/cards")};
         },
         "kestrovan: cannot create --memcard-dir .*blocker/cards: "},
        {"netplay in this offline build", true,
         [](const Folder& f) {
             return std::vector<std::string>{"--headless", "--bios", f.retail_bios(), "--net-bind", "0.0.0.0:7000"};
         },
         "kestrovan: netplay refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                Folder f("boot_fail");
                if (row.backend)
                    fake_backend_install();
                else
                    psx_bios_registry_install(nullptr, 0); // earlier tests installed one
                std::exit(run_main(f.exe(), row.args(f)));
            },
            testing::ExitedWithCode(1), row.stderr_regex);
    }
}

TEST(StartupBoot, HelpPrintsTheUsageAndEnds)
{
    for (const char* h : {"--help", "-h"}) {
        Folder f("help");
        kvtest::CapturedStdout captured_out;
        const int rc = run_main(f.exe(), {h, "--headless"});
        const std::string out = captured_out.text();
        EXPECT_EQ(rc, 0) << h;
        EXPECT_EQ(out, start_options_usage()) << h;
    }
}

// A --bios that cannot be a BIOS says what it is, before start-up ends.
TEST(StartupBoot, BiosThatIsNoBiosFileIsNamed)
{
    struct Row {
        const char* name;
        void (*make)(const Folder&);
        const char* stderr_regex;
    };
    const Row rows[] = {
        {"missing", [](const Folder&) {}, "BIOS Not Found: There is no BIOS file at:\n.*/given"},
        {"folder", [](const Folder& f) { kvtest::make_dirs(f.path("given")); }, "BIOS Is a Folder: "},
        {"disc image",
         [](const Folder& f) { kvtest::write_bytes(f.path("given"), kvtest::raw_pattern_image(600)); },
         "BIOS Is a Disc Image: This file is 1411200 bytes"},
        // Never waited on or read without end.
        {"fifo", [](const Folder& f) { ASSERT_EQ(mkfifo(f.path("given").c_str(), 0600), 0); },
         "BIOS Not a File: .*/given"},
        {"link to /dev/zero", [](const Folder& f) { ASSERT_EQ(symlink("/dev/zero", f.path("given").c_str()), 0); },
         "BIOS Not a File: .*/given"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                alarm(20); // a reader that waits ends the child, failing the row
                Folder f("bios_kind");
                fake_backend_install();
                row.make(f);
                std::exit(run_main(f.exe(), {"--headless", "--bios", f.path("given")}));
            },
            testing::ExitedWithCode(1), row.stderr_regex);
    }
}

// A --disc that is no disc image is refused at start-up with the reason,
// at once: a folder, a FIFO, a device, an empty file, a cue sheet naming a
// missing track, a CHD that is none or is cut short.
TEST(StartupBoot, DiscThatIsNoDiscImageIsRefusedWithTheReason)
{
    struct Row {
        const char* name;
        const char* file;
        void (*make)(const Folder&, const std::string&);
        const char* stderr_regex;
    };
    const Row rows[] = {
        {"missing", "given.bin", [](const Folder&, const std::string&) {},
         "Disc Image Not Found: The disc image .*/given.bin does not exist"},
        {"folder", "given", [](const Folder&, const std::string& p) { kvtest::make_dirs(p); },
         "Disc Image Not Found: The disc image .*/given is a folder, not a file"},
        {"fifo", "given.bin", [](const Folder&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "Disc Image Not Found: .*/given.bin is not a regular file"},
        {"link to /dev/zero", "given.iso",
         [](const Folder&, const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "Disc Image Not Found: .*/given.iso is not a regular file"},
        {"empty file", "given.bin", [](const Folder&, const std::string& p) { kvtest::write_text(p, ""); },
         "Disc Image Not Found: The disc image .*/given.bin is empty \\(0 bytes\\)"},
        {"cue sheet naming a missing track", "given.cue",
         [](const Folder&, const std::string& p) {
             kvtest::write_text(p, "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
         },
         "Disc Image Not Found: The cue sheet \"given.cue\" references files that are not next to it: "
         "\"gone.bin\""},
        {"file named .chd that is no CHD", "given.chd",
         [](const Folder&, const std::string& p) { kvtest::write_bytes(p, kvtest::raw_pattern_image(4)); },
         "Disc Image Not Found: Could not open or decode the CHD disc image: .*/given.chd is not a CHD file\\."},
        {"CHD cut short in its map", "given.chd",
         [](const Folder&, const std::string& p) {
             kvtest::ChdImage image;
             kvtest::Bytes frame = kvtest::raw_data_sector(0, 2, kvtest::pattern_user_data(0).data());
             frame.resize(CHD_FRAME_BYTES, 0);
             image.stored.push_back(kvtest::chd_cdzs_hunk(frame));
             image.map.push_back(kvtest::chd_stored(0));
             kvtest::Bytes file = kvtest::chd_write(image);
             uint64_t map = 0;
             for (int i = 40; i < 48; ++i)
                 map = map << 8 | file[i];
             file.resize(map + 10);
             kvtest::write_bytes(p, file);
         },
         "Disc Image Not Found: Could not open or decode the CHD disc image: .*/given.chd has its hunk map past "
         "the end of the file \\(the file may be cut short\\)\\."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                alarm(20); // a reader that waits ends the child, failing the row
                Folder f("disc_kind");
                fake_backend_install();
                row.make(f, f.path(row.file));
                // Refused: without a game description the run goes on.
                const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", f.path(row.file)});
                std::exit(rc == 0 ? 3 : 4);
            },
            testing::ExitedWithCode(3), row.stderr_regex);
    }
}

// A memory card that is a FIFO or a folder leaves its slot empty with a
// line naming it; start-up never waits on it.
TEST(StartupBoot, MemoryCardThatIsNoFileLeavesTheSlotEmpty)
{
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "folder");
        EXPECT_EXIT(
            {
                alarm(20);
                Folder f("card_kind");
                fake_backend_install();
                kvtest::make_dirs(f.path("cards"));
                const std::string card = f.path("cards/card1.mcd");
                if (fifo)
                    mkfifo(card.c_str(), 0600);
                else
                    kvtest::make_dirs(card);
                const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--memcard-dir",
                                                  f.path("cards")});
                std::exit(rc == 0 && !memcard_is_present(0) && memcard_is_present(1) ? 3 : 4);
            },
            testing::ExitedWithCode(3), "kestrovan: memory card .*/cards/card1.mcd is (not a regular file|a folder)");
    }
}

// The card files settings.toml names (as PLAY writes them) win over
// --memcard-dir; without them the cards go to that folder. --help and the
// README say so.
TEST(StartupBoot, MemcardDirMovesCardsOnlyWhenSettingsNameNone)
{
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "settings name the cards" : "no card named");
        Folder f(named ? "cards_named" : "cards_unnamed");
        fake_backend_install();
        if (named)
            kvtest::write_text(f.path("settings.toml"), "[memcard]\ncard1 = \"" + f.path("card1.mcd") +
                                                            "\"\ncard2 = \"" + f.path("card2.mcd") + "\"\n");
        const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--memcard-dir", f.path("elsewhere")});
        ASSERT_EQ(rc, 0);
        const char* card = nullptr;
        memcard_debug_info(0, &card, nullptr, nullptr, nullptr);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(std::string(card), named ? f.path("card1.mcd") : f.path("elsewhere") + "/card1.mcd");
        memcard_flush_all();
    }
}

// A memory card that cannot be made at start-up says why on standard
// error, not only "create_failed" on standard output: a folder that is not
// there, a path through a file, a disk that takes no more (a file-size
// limit stands in for a full disk), a name too long to hold.
TEST(StartupBoot, MemoryCardThatCannotBeMadeSaysWhy)
{
    struct Row {
        const char* name;
        const char* card; // the card1 path, below the folder
        bool full_disk;
        const char* stderr_regex;
    };
    const Row rows[] = {
        {"folder that is not there", "lost/card1.mcd", false,
         "kestrovan: memory card .*/lost/card1.mcd cannot be created: No such file or directory; slot 1 has no "
         "card"},
        {"path through a file", "blocker/card1.mcd", false,
         "kestrovan: memory card .*/blocker/card1.mcd does not exist \\(a part of its path is not a folder\\); "
         "slot 1 has no card"},
        {"full disk", "cards/card1.mcd", true,
         "kestrovan: memory card .*/cards/card1.mcd cannot be created: File too large; slot 1 has no card"},
        {"name too long", nullptr, false,
         "kestrovan: memory card .*/xxxx+ refused: a name in it is too long \\(at most 255 bytes between "
         "slashes\\); slot 1 has no card"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                alarm(20);
                Folder f("card_make");
                fake_backend_install();
                kvtest::write_text(f.path("blocker"), "a file, not a folder\n");
                kvtest::make_dirs(f.path("cards"));
                const std::string card = row.card ? f.path(row.card) : f.path(std::string(600, 'x'));
                kvtest::write_text(f.path("settings.toml"), "[memcard]\ncard1 = \"" + card + "\"\n");
                const std::string bios = f.retail_bios();
                std::unique_ptr<kvtest::FileSizeLimit> full;
                if (row.full_disk)
                    full.reset(new kvtest::FileSizeLimit(4096));
                const int rc = run_main(f.exe(), {"--headless", "--bios", bios});
                std::exit(rc == 0 && !memcard_is_present(0) && memcard_is_present(1) == !row.full_disk ? 3 : 4);
            },
            testing::ExitedWithCode(3), row.stderr_regex);
    }
}

// A run killed while it wrote its report or a freeze dump leaves the
// file's temporary file in the working folder; the next start removes it,
// but never one a live run is writing, nor anything else there: not a
// player's file, nor one of the unmarked names earlier versions gave, which
// cannot be told from a player's.
TEST(StartupBoot, AStartRemovesTheReportFileAKilledRunLeft)
{
    Folder f("report_leftover");
    fake_backend_install();
    const std::string dead = f.path(".psx_last_run_report.json.kestrovan-AbCdEfGhIjKl.tmp");
    const std::string dead_dump = f.path(".psx_freeze_dump_psx-runtime_1765000000_0.json.kestrovan-AbCdEfGhIjKl.tmp");
    const std::string live = f.path(".psx_last_run_report.json.kestrovan-LiveWriter12.tmp");
    const std::string others[] = {f.path("psx_last_run_report.json.bak"),
                                  f.path("psx_last_run_report.json.AbCdEfGhIjKl.tmp"),
                                  f.path("psx_last_run_report.json.MyBackup2026.tmp")};
    kvtest::write_text(dead, std::string(4096, 'd'));
    kvtest::write_text(dead_dump, std::string(4096, 'd'));
    for (const std::string& other : others)
        kvtest::write_text(other, "the player's copy");
    kvtest::HeldByChild writer([&live] {
        const int fd = open(live.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(writer.held());
    ASSERT_EQ(run_main(f.exe(), {"--headless", "--bios", f.retail_bios()}), 0);
    EXPECT_FALSE(exists(dead));
    EXPECT_FALSE(exists(dead_dump));
    EXPECT_TRUE(exists(live));
    for (const std::string& other : others)
        EXPECT_EQ(kvtest::read_file(other), "the player's copy") << other;
    writer.kill();
    // The next start, in the same process, sweeps the folder again.
    kvtest::write_text(dead, std::string(4096, 'd'));
    ASSERT_EQ(run_main(f.exe(), {"--headless", "--bios", f.retail_bios()}), 0);
    EXPECT_FALSE(exists(dead));
    EXPECT_FALSE(exists(live));
}

TEST(StartupBoot, SettingsWithSyntaxErrorReplaceTheOlderBadCopy)
{
    Folder f("settings_bad");
    fake_backend_install();
    const std::string broken = "[video]\nrenderer = \"software\n";
    kvtest::write_text(f.path("settings.toml"), broken);
    kvtest::write_text(f.path("settings.toml.bad"), "older copy\n");

    kvtest::CapturedStderr captured_err;
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios()});
    const std::string err = captured_err.text();

    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(contains(err, "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it "
                              "were ignored this run"))
        << err;
    EXPECT_TRUE(contains(err, "The broken file was preserved as:\n" + f.path("settings.toml.bad"))) << err;
    EXPECT_EQ(kvtest::read_file(f.path("settings.toml.bad")), broken);
    EXPECT_FALSE(exists(f.path("settings.toml")));
}

// A game named name with the id SLUS-01234 and one option, in f, with the
// fake backend installed; the path of its disc image.
std::string write_game_with_options(const Folder& f, const std::string& name)
{
    fake_backend_install();
    std::string toml = kGameToml;
    toml.replace(toml.find("name = \"Cairn\""), std::strlen("name = \"Cairn\""),
                 "name = \"" + name + "\"\nid = \"SLUS-01234\"");
    kvtest::write_text(f.path("game.toml"), toml);
    kvtest::write_text(f.path("game_options.toml"), "[[option]]\nname = \"volume\"\naddr = \"80020000\"\nsize = 1\n");
    const std::string disc = f.path("game.bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    return disc;
}

// The game-option values are kept under the game's id: a name holding a
// folder separator changes nothing, and values kept under the name by
// earlier builds are taken over once.
TEST(StartupBoot, GameDescriptionArmsItsOptionsUnderTheGameId)
{
    struct Case {
        const char* name;
        const char* game_name;
        const char* old_file;  // a value file under the name, or null
        const char* matched;   // the value count the store loaded
    };
    const Case cases[] = {
        {"plain name", "Cairn", nullptr, "\"matched\":0,"},
        {"name with a slash", "Cairn / Zovizariza", nullptr, "\"matched\":0,"},
        {"value file under the name", "Cairn", "Cairn.options", "\"matched\":1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f("boot_game");
        const std::string disc = write_game_with_options(f, c.game_name);
        if (c.old_file)
            kvtest::write_text(f.path(c.old_file), "format_version=1\nvolume=7\n");

        kvtest::CapturedStdout captured_out;
        const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
        const std::string out = captured_out.text();
        EXPECT_EQ(rc, 0) << out;
        EXPECT_TRUE(contains(out, "kestrovan: game options persistence armed (1 field(s)) -> " +
                                      f.path("SLUS-01234.options")))
            << out;
        char json[1024];
        game_options_debug_json(json, sizeof json);
        EXPECT_TRUE(contains(json, c.matched)) << json;
        if (c.old_file) {
            EXPECT_EQ(kvtest::read_file(f.path("SLUS-01234.options")), "format_version=1\nvolume=7\n");
        }
        EXPECT_TRUE(g_active_config_path == f.path("game.toml"));
    }
}

// The options a player saved survive a run that ended before the game
// stored them (here a headless boot that quits at once): the file stays
// byte for byte. Once the game has stored an option, its value in guest
// RAM at exit is what is kept.
TEST(StartupBoot, SavedOptionsSurviveARunThatEndsBeforeTheGameStoresThem)
{
    Folder f("boot_game");
    const std::string disc = write_game_with_options(f, "Cairn");
    const std::string values = f.path("SLUS-01234.options");
    const std::string saved = "# Persistent game options (issue #5). Written by the runtime on exit.\n"
                              "format_version=1\nvolume=3\n";
    const std::string said = f.path("said.txt");
    const int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    for (const bool game_stores : {false, true}) {
        SCOPED_TRACE(game_stores ? "the game stored its option" : "quit at once");
        kvtest::write_text(values, saved);
        const int status = kvtest::run_as_program(out, [&] {
            const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
            if (game_stores) {
                // Answered with the saved 3, then changed in the game's menu.
                if (psx_game_option_store(0x80020000u, 0) != 3u)
                    return 90;
                psx_write_byte(0x80020000u, 6);
            }
            return rc;
        });
        EXPECT_EQ(status, 0) << kvtest::read_file(said);
        EXPECT_EQ(kvtest::read_file(values),
                  game_stores ? "# Persistent game options (issue #5). Written by the runtime on exit.\n"
                                "format_version=1\nvolume=6\n"
                              : saved);
    }
    close(out);
}

// Values kept under the name by earlier builds are taken over by a bounded
// read: a file of 4 GiB there (sparse, no disk) is refused at once with
// its name, nothing is written under the id, and the game boots.
TEST(StartupBoot, OldOptionsFileOfAnySizeIsNotTakenOver)
{
    Folder f("boot_game");
    const std::string disc = write_game_with_options(f, "Cairn");
    kvtest::write_text(f.path("Cairn.options"), "format_version=1\nvolume=7\n");
    ASSERT_EQ(truncate(f.path("Cairn.options").c_str(), (off_t)4 << 30), 0);

    kvtest::CapturedStderr captured_err;
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
    const std::string err = captured_err.text();
    EXPECT_EQ(rc, 0) << err;
    EXPECT_TRUE(contains(err, "kestrovan: old game options file " + f.path("Cairn.options") +
                                  " is too large (over 1024 KiB); its values were not loaded\n"))
        << err;
    EXPECT_FALSE(exists(f.path("SLUS-01234.options")));
    char json[1024];
    game_options_debug_json(json, sizeof json);
    EXPECT_TRUE(contains(json, "\"matched\":0,")) << json;
}

// A run ends with its game's start and its boot turbo still set; the next
// boot begins without either, with or without a game description of its own.
TEST(StartupBoot, NextBootKeepsNothingOfTheEarlierGame)
{
    {
        Folder f("boot_game_then");
        fake_backend_install();
        kvtest::write_text(f.path("game.toml"), kGameToml);
        const std::string disc = f.path("game.bin");
        kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
        kvtest::CapturedStdout captured_out;
        const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
        const std::string out = captured_out.text();
        ASSERT_EQ(rc, 0) << out;
        ASSERT_TRUE(contains(out, "bios_boot=HLE (shell skipped)")) << out;
        EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1) << "the game had not started";
        host_reset_for_boot();
        EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 0) << "frames of the next machine are not dropped";
        fntrace_mark_game_started(nullptr);
    }
    Folder f("boot_plain_after");
    fake_backend_install();
    kvtest::CapturedStdout captured_out;
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios()});
    const std::string out = captured_out.text();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(fntrace_is_game_started(), 0);
}

// Headless, a disc remembered in settings.toml or disc.cfg that is gone
// (moved, a link left dangling, a path through a file) is named with the
// reason, not only a request to supply one on the command line.
TEST(StartupBoot, RememberedDiscThatIsGoneIsNamedHeadless)
{
    struct Row {
        const char* name;
        const char* file;
        bool link;       // a link to a file that is gone, else nothing there
        bool in_cfg;     // remembered in disc.cfg (with a game description), else settings.toml
        const char* stderr_regex;
    };
    const Row rows[] = {
        {"moved", "gone.bin", false, false, "kestrovan: disc .*/gone.bin refused: it does not exist\n"},
        {"link left dangling", "linked.bin", true, false, "kestrovan: disc .*/linked.bin refused: it does not exist"},
        {"path through a file", "blocker/game.bin", false, false,
         "kestrovan: disc .*/blocker/game.bin refused: it does not exist \\(a part of its path is not a folder\\)"},
        {"moved, in disc.cfg", "gone.bin", false, true,
         "kestrovan: disc .*/gone.bin refused: it does not exist\n(.|\n)*no disc image selected"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                alarm(20);
                Folder f("disc_gone");
                fake_backend_install();
                kvtest::write_text(f.path("blocker"), "a file, not a folder\n");
                const std::string disc = f.path(row.file);
                if (row.link && symlink(f.path("moved-away.bin").c_str(), disc.c_str()) != 0)
                    std::exit(5);
                if (row.in_cfg) {
                    kvtest::write_text(f.path("game.toml"), kGameToml);
                    kvtest::write_text(f.path("disc.cfg"), disc + "\n");
                } else {
                    kvtest::write_text(f.path("settings.toml"), "[disc]\npath = \"" + disc + "\"\n");
                }
                std::exit(run_main(f.exe(), {"--headless", "--bios", f.retail_bios()}) == (row.in_cfg ? 1 : 0) ? 3
                                                                                                                 : 4);
            },
            testing::ExitedWithCode(3), row.stderr_regex);
    }
}

TEST(StartupBoot, GameDescriptionWithoutDiscStops)
{
    EXPECT_EXIT(
        {
            Folder f("boot_nodisc");
            fake_backend_install();
            kvtest::write_text(f.path("game.toml"), kGameToml);
            std::exit(run_main(f.exe(), {"--headless", "--bios", f.retail_bios()}));
        },
        testing::ExitedWithCode(1), "kestrovan: no disc image selected; exiting");
}

} // namespace
