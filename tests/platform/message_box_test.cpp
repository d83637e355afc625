// The runtime's warning and information boxes on the tests' X server, on a
// desktop that sets no locale, with SDL's video never started (as at
// start-up, before the launcher's or the game's window): a box whose text
// holds a long dash and Cyrillic comes up in the real zenity and is closed
// by the player; where zenity is not there, or cannot show the text, the
// next dialog program shows it and standard error says why zenity did not;
// where no program can, or no display is there, standard error says so,
// and the call still returns; a headless run shows none and says nothing
// more.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "case_names.h"
#include "child_wait.h"
#include "desktop_session.h"
#include "disc_builder.h"
#include "fake_dialog.h"
#include "platform/message_box.h"
#include "platform/sdl_core.h"
#include "test_files.h"
#include "x_keyboard.h"
#include "xvfb_server.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

const char kTitle[] = "\u0414\u0438\u0441\u043a \u2014 Disc Image Not Found";
const char kText[] = "\u041e\u0431\u0440\u0430\u0437 \u0434\u0438\u0441\u043a\u0430 \u2014 not found.\n\n"
                     "Selected path:\n/home/\u0438\u0433\u0440\u043e\u043a/game.cue";

// Where the box is asked for: on the tests' X server, in a run with no
// display (neither DISPLAY nor WAYLAND_DISPLAY), or in a headless run on
// the X server.
enum class Run { Desktop, NoDisplay, Headless };

struct BoxCase {
    const char* name;
    bool information;
    // Null: PATH as it is (the real zenity is on it). Otherwise the whole
    // PATH is a folder holding only these programs: links to the real ones,
    // or "C-zenity", the real zenity started in the "C" locale whatever it
    // is given (as SDL starts it from a program with none set).
    std::vector<const char*> programs;
    const char* shown_by; // the program whose window comes up; null: none
    const char* said;     // standard error says so as well ("" nothing)
    Run run = Run::Desktop;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class DesktopMessageBox : public ::testing::TestWithParam<BoxCase> {
public:
    void SetUp() override
    {
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
        dir_ = kvtest::make_temp_dir("message_box");
        desktop_ = std::make_unique<kvtest::DesktopWithoutLocale>(dir_ + "/home");
        const char* path = std::getenv("PATH");
        had_path_ = path != nullptr;
        old_path_ = path ? path : "";
        // Boxes need no window of SDL's.
        ASSERT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
        g_headless = 0;
    }
    void TearDown() override
    {
        g_headless = 0;
        if (had_path_)
            setenv("PATH", old_path_.c_str(), 1);
        desktop_.reset();
        kvtest::remove_tree(dir_);
    }

    // PATH holds only the programs named.
    void programs_only(const std::vector<const char*>& programs)
    {
        const std::string bin = dir_ + "/bin";
        kvtest::make_dirs(bin);
        for (const std::string p : programs) {
            if (p == "C-zenity") {
                kvtest::write_text(bin + "/zenity", "#!/bin/sh\nexec /usr/bin/env -u LC_ALL -u LANG LC_ALL=C "
                                                    "/usr/bin/zenity \"$@\"\n");
                chmod((bin + "/zenity").c_str(), 0755);
            } else {
                ASSERT_EQ(symlink(("/usr/bin/" + p).c_str(), (bin + "/" + p).c_str()), 0) << p;
            }
        }
        setenv("PATH", bin.c_str(), 1);
    }

    std::string dir_;
    std::unique_ptr<kvtest::DesktopWithoutLocale> desktop_;
    bool had_path_ = false;
    std::string old_path_;
};

TEST_P(DesktopMessageBox, ComesUpOrStandardErrorSaysWhyNot)
{
    const BoxCase& c = GetParam();
    // Where no box may come, a stand-in zenity that answers at once says
    // whether one was asked for (the real one would wait for a player).
    std::unique_ptr<kvtest::FakeDialog> stand_in;
    if (c.run != Run::Desktop) {
        kvtest::make_dirs(dir_ + "/bin");
        stand_in = std::make_unique<kvtest::FakeDialog>(dir_ + "/bin", "zenity", std::vector<std::string>{});
    } else if (!c.programs.empty() || !c.shown_by) {
        programs_only(c.programs);
    }
    if (c.run == Run::NoDisplay) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    g_headless = c.run == Run::Headless ? 1 : 0;
    std::atomic<bool> returned{false};
    std::string player_failure;
    bool window_seen = false;
    std::vector<pid_t> showing;
    std::thread player;
    if (c.shown_by)
        player = std::thread([&] {
            kvtest::XKeyboard keys;
            keys.give_up_when(&returned);
            if (std::string(c.shown_by) == "xmessage")
                keys.without_pings();
            window_seen = keys.error().empty() && keys.focus_window(kTitle) != 0;
            // The window is the program's that was to show it, which this
            // process started (through its keeper).
            showing = kvtest::own_children(c.shown_by, "\u2014 not found");
            if (!window_seen || !keys.press_until_closed("Return"))
                player_failure = keys.error();
        });
    kvtest::CapturedStderr err;
    if (c.information)
        launcher_info(kTitle, kText);
    else
        launcher_warning(kTitle, kText);
    const std::string said = err.text();
    returned = true;
    if (player.joinable())
        player.join();
    EXPECT_NE(said.find(std::string(kTitle) + ": " + kText + "\n"), std::string::npos) << said;
    if (c.shown_by) {
        EXPECT_TRUE(window_seen) << player_failure << "\n" << said;
        EXPECT_EQ(showing.size(), 1u) << c.shown_by << " is not the program that showed it";
        EXPECT_EQ(player_failure, "");
        EXPECT_EQ(said.find("could not be shown"), std::string::npos) << said;
    }
    if (stand_in) {
        EXPECT_EQ(stand_in->runs(), 0) << "a box was asked for";
    }
    if (*c.said)
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    else
        EXPECT_EQ(said.find("kestrovan: the message box"), std::string::npos) << said;
    for (const pid_t pid : kvtest::own_children(c.shown_by ? c.shown_by : "zenity"))
        EXPECT_TRUE(kvtest::end_process(pid)) << "a box outlived its call";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, DesktopMessageBox,
    ::testing::Values(
        BoxCase{"zenity shows a warning in Cyrillic with a long dash", false, {}, "zenity", ""},
        BoxCase{"zenity shows an information box", true, {}, "zenity", ""},
        BoxCase{"xmessage shows it without zenity", false, {"xmessage"}, "xmessage",
                "kestrovan: the message box \"\u0414\u0438\u0441\u043a \u2014 Disc Image Not Found\" was shown by "
                "xmessage (zenity is not on PATH; kdialog is not on PATH)"},
        BoxCase{"xmessage shows it when zenity refuses the text", false, {"C-zenity", "xmessage"}, "xmessage",
                "(zenity ended with status 255 (This option is not available. Please see --help for all possible "
                "usages.); kdialog is not on PATH)"},
        BoxCase{"no program can show it", false, {}, nullptr,
                "could not be shown (zenity is not on PATH; kdialog is not on PATH; xmessage is not on PATH); its "
                "text is printed above"},
        BoxCase{"no display", false, {}, nullptr,
                "kestrovan: the message box \"\u0414\u0438\u0441\u043a \u2014 Disc Image Not Found\" could not be "
                "shown (no display: neither DISPLAY nor WAYLAND_DISPLAY is set); its text is printed above\n",
                Run::NoDisplay},
        BoxCase{"headless", true, {}, nullptr, "", Run::Headless}),
    kvtest::CaseName());

} // namespace
