// The launcher's file requests answered in the real zenity on the tests' X
// server, typed into as a player would, on a desktop that sets no locale:
// a disc picked in a folder named outside ASCII is the disc chosen, and
// memory cards named outside ASCII are made under those names, one never
// in place of another, and an existing card is replaced only when the
// player says so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_wait.h"
#include "desktop_session.h"
#include "disc_builder.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_ui.h"
#include "launcher_test_util.h"
#include "platform/message_box.h"
#include "test_files.h"
#include "x_keyboard.h"
#include "xvfb_server.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

const char* const kPsx[] = {"*.cue", "*.bin", "*.car"};
const char* const kCards[] = {"*.mcd", "*.mcr", "*.mc"};
const char kDiscTitle[] = "Select Disc";
const char kCardTitle[] = "Create new memory card";

// The dialogs this process started that still run (a player's script that
// failed leaves one waiting); ended so that the request returns.
void end_own_dialogs()
{
    for (const pid_t pid : kvtest::own_children("zenity"))
        kill(pid, SIGTERM);
}

// Runs the request on this thread while the player, on another, does
// what the script says with the dialogs it opens. The script's failure,
// or "".
std::string with_player(const std::function<void()>& request, const std::function<bool(kvtest::XKeyboard&)>& player)
{
    std::string failure;
    std::atomic<bool> returned{false};
    std::thread t([&] {
        kvtest::XKeyboard keys;
        keys.give_up_when(&returned);
        if (!keys.error().empty() || !player(keys)) {
            failure = keys.error().empty() ? "the player's script stopped" : keys.error();
            end_own_dialogs();
        }
    });
    request();
    returned = true;
    t.join();
    return failure;
}

// Types the path into the file dialog titled title and confirms it, as a
// player does: the open dialog takes a typed path once asked for a
// location (Control+L), the save dialog in its name field. GTK's chooser
// reads its folders while the first keys arrive, and may fill the field
// over what was typed or pass over an Enter it was not ready for; a name
// that exists may bring up the field's list of completions, which takes
// the Enter for itself. The player presses Enter again, and then types the
// whole path again over what the field holds.
bool pick(kvtest::XKeyboard& keys, const char* title, const std::string& path, bool location)
{
    if (!keys.focus_window(title))
        return false;
    for (int attempt = 0; attempt < 20; attempt++) {
        if ((location && !keys.press("l", true)) || !keys.press("a", true) || !keys.type(path))
            return keys.gone_within(0);
        for (int enter = 0; enter < 2; enter++) {
            if (!keys.press("Return"))
                return keys.gone_within(0);
            if (keys.gone_within(1500))
                return true;
        }
    }
    return false;
}

void new_card(LauncherModel* m, const char* path, int32_t slot) { launcher_model_new_memcard(m, slot, path); }

struct Model {
    DudedoLauncherCGameInfo info = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    Model() { launcher_model_init(m.get(), &settings, &info, nullptr); }
};

TEST(DesktopDialog, NamesOutsideAsciiComeBackWholeWithoutALocale)
{
    ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    g_headless = 0;
    kvlaunch::TempDir dir("desktop_dialog");
    kvtest::DesktopWithoutLocale desktop(dir.path("home"));
    kvtest::make_dirs(dir.path("Игры"));
    const std::string disc = dir.path("Игры/game.cue");
    kvtest::write_text(disc, "x");
    const std::string card1 = dir.path("карта.mcd"), card2 = dir.path("почта.mcd");
    Model md;
    LauncherModel* m = md.m.get();
    ASSERT_EQ(launcher_native_file_picker_available(), 1) << "zenity is installed by scripts/setup.sh";

    // Browse For Disc, into the folder.
    EXPECT_EQ(with_player([&] { request_file_picker(m, BUILTIN_PICKER_GAME, kDiscTitle, kPsx, 3, "PS1 disc", 0); },
                          [&](kvtest::XKeyboard& k) { return pick(k, kDiscTitle, disc, true); }),
              "");
    EXPECT_EQ(std::string(m->rom_path), disc);

    // Card 1 New, named in Cyrillic; its saves land in it.
    EXPECT_EQ(with_player([&] { request_file_for(m, kCardTitle, kCards, 3, "PS1 memory card (.mcd)", 1, new_card, 0); },
                          [&](kvtest::XKeyboard& k) { return pick(k, kCardTitle, card1, false); }),
              "");
    const std::string made1 = m->settings.memcard_path[0];
    EXPECT_EQ(made1, card1);
    std::string saves = kvtest::read_file(made1);
    EXPECT_EQ(saves.size(), 131072u) << "a blank card is made under the name typed";
    saves.resize(131072);
    saves.replace(0x2000, 12, "SAVES OF ONE");
    kvtest::write_text(made1, saves);

    // Card 2 New, another Cyrillic name: a card of its own.
    EXPECT_EQ(with_player([&] { request_file_for(m, kCardTitle, kCards, 3, "PS1 memory card (.mcd)", 1, new_card, 1); },
                          [&](kvtest::XKeyboard& k) { return pick(k, kCardTitle, card2, false); }),
              "");
    EXPECT_EQ(std::string(m->settings.memcard_path[1]), card2);
    EXPECT_EQ(kvtest::read_file(card2).size(), 131072u);
    EXPECT_TRUE(kvtest::read_file(made1) == saves) << "card 1 lost its saves";

    // Card 2 New named as card 1: asked by that name, and No keeps it.
    EXPECT_EQ(with_player([&] { request_file_for(m, kCardTitle, kCards, 3, "PS1 memory card (.mcd)", 1, new_card, 1); },
                          [&](kvtest::XKeyboard& k) {
                              // The question's default answer is No.
                              return pick(k, kCardTitle, card1, false) && k.focus_window(kCardTitle) &&
                                     k.press_until_closed("Return");
                          }),
              "");
    EXPECT_EQ(std::string(m->settings.memcard_path[1]), card2);
    EXPECT_TRUE(kvtest::read_file(made1) == saves) << "card 1 lost its saves";
}

} // namespace
