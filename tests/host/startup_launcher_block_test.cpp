// The settings block handed to the launcher and taken back after PLAY.
#include <gtest/gtest.h>

#include <cstring>

#include "host/launcher_handoff.h"
#include "host/module_settings.h"

namespace {

using KestrovanV4::PadMode;
using KestrovanV4::UserSettings;

// Clearing the block first gives every member that launcher_block_fill leaves alone a known value,
// 0 or an empty string, so the checks never read indeterminate memory.
DudedoLauncherCSettings filled(const UserSettings& cur, const LauncherBlockContext& ctx)
{
    DudedoLauncherCSettings b;
    std::memset(&b, 0, sizeof b);
    launcher_block_fill(&b, cur, ctx);
    return b;
}

TEST(StartupLauncherBlock, FillConvertsTheCurrentSettings)
{
    // Each row edits default settings and a default context, then checks the block made from them.
    // The lambdas capture nothing, which is what lets them convert to these plain function
    // pointers.
    struct Case {
        const char* name;
        void (*edit)(UserSettings&, LauncherBlockContext&);
        void (*check)(const DudedoLauncherCSettings&);
    };
    // The window rows fit one scale step per 320 pixels, rounded down and held between 1 and 6:
    // 1920 gives 6, 2560 would give 8 and is cut to 6, and 600 gives 1. The source rows show that
    // device words are matched without regard to case or surrounding spaces, since " None " and
    // "KEYBOARD" are both recognised.
    const Case cases[] = {
        {"window 1920 shows scale 6", [](UserSettings& s, LauncherBlockContext&) { s.window_width = 1920; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.window_scale, 6); }},
        {"window 2560 shows at most scale 6", [](UserSettings& s, LauncherBlockContext&) { s.window_width = 2560; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.window_scale, 6); }},
        {"window 600 shows scale 1", [](UserSettings& s, LauncherBlockContext&) { s.window_width = 600; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.window_scale, 1); }},
        {"16:9 is aspect 1 and the widescreen flags",
         [](UserSettings& s, LauncherBlockContext&) {
             s.aspect_w = 16;
             s.aspect_h = 9;
         },
         [](const DudedoLauncherCSettings& b) {
             EXPECT_EQ(b.aspect_index, 1);
             EXPECT_EQ(b.widescreen, 1);
             EXPECT_EQ(b.widescreen_copy, 1);
         }},
        {"21:9 is aspect 2",
         [](UserSettings& s, LauncherBlockContext&) {
             s.aspect_w = 21;
             s.aspect_h = 9;
         },
         [](const DudedoLauncherCSettings& b) {
             // The aspect has its own index, but the widescreen flag stays 0: of the two wide
             // shapes tested, 16:9 alone sets it.
             EXPECT_EQ(b.aspect_index, 2);
             EXPECT_EQ(b.widescreen, 0);
         }},
        {"software kept when settings named it",
         [](UserSettings& s, LauncherBlockContext& c) {
             s.renderer = 0;
             // Software rendering, 0, survives only together with this flag. The next row leaves
             // the flag at its default and the same renderer comes out as 1.
             c.settings_named_renderer = true;
         },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.renderer, 0); }},
        {"software from elsewhere shows OpenGL", [](UserSettings& s, LauncherBlockContext&) { s.renderer = 0; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.renderer, 1); }},
        {"Vulkan not offered shows OpenGL", [](UserSettings& s, LauncherBlockContext&) { s.renderer = 2; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.renderer, 1); }},
        {"Vulkan offered is kept",
         [](UserSettings& s, LauncherBlockContext& c) {
             s.renderer = 2;
             // Without the offer, renderer 2 falls back to 1, as the row above shows. Both
             // conditions are needed for the launcher to be shown Vulkan.
             c.offer_vulkan = true;
         },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.renderer, 2); }},
        {"FMV filter 3 is 4, out of range is 1",
         [](UserSettings& s, LauncherBlockContext&) { s.fmv_filter = 3; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.fmv_filter, 4); }},
        {"FMV filter out of range is 1", [](UserSettings& s, LauncherBlockContext&) { s.fmv_filter = 9; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.fmv_filter, 1); }},
        {"source none", [](UserSettings& s, LauncherBlockContext&) { s.player_device[0] = " None "; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.source[0], 0); }},
        {"source keyboard", [](UserSettings& s, LauncherBlockContext&) { s.player_device[0] = "KEYBOARD"; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.source[0], 1); }},
        {"source auto has no device name", [](UserSettings& s, LauncherBlockContext&) { s.player_device[0] = "auto"; },
         [](const DudedoLauncherCSettings& b) {
             EXPECT_EQ(b.source[0], 2);
             EXPECT_STREQ(b.gamepad_guid[0], "");
         }},
        {"a device name is copied, cut to 39 characters",
         [](UserSettings& s, LauncherBlockContext&) {
             // The first 32 characters are the hexadecimal part, and 7 more, "EXTRA-L", make the
             // 39 that are kept. The string comparison also proves that the cut name is still
             // terminated.
             s.player_device[0] = "03000000de280000ff11000001000000EXTRA-LONG-NAME";
         },
         [](const DudedoLauncherCSettings& b) {
             EXPECT_EQ(b.source[0], 2);
             EXPECT_STREQ(b.gamepad_guid[0], "03000000de280000ff11000001000000EXTRA-L");
         }},
        {"deadzone 3277 is 10 percent", [](UserSettings& s, LauncherBlockContext&) { s.player_deadzone[0] = 3277; },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.deadzone[0], 10); }},
        {"rewind depth and interval below 1 take defaults",
         [](UserSettings& s, LauncherBlockContext&) {
             // Zero and a negative number are both covered, and each field has its own default, 50
             // for the depth and 15 for the interval.
             s.rewind_depth = 0;
             s.rewind_interval = -3;
         },
         [](const DudedoLauncherCSettings& b) {
             EXPECT_EQ(b.rewind_depth, 50);
             EXPECT_EQ(b.rewind_interval, 15);
         }},
        {"invalid hotkey codes take defaults",
         [](UserSettings& s, LauncherBlockContext&) {
             // One bad and one good code: 50 is replaced by the default, while 7 passes through.
             // Slot 0 of shortcut_pad is for rewind and slot 1 for the save state menu, so the row
             // also catches swapped slots.
             s.rewind_pad = 50;
             s.save_state_menu_pad = 7;
         },
         [](const DudedoLauncherCSettings& b) {
             EXPECT_EQ(b.shortcut_pad[0], MODULE_HOTKEY_PAD_REWIND_DEFAULT);
             EXPECT_EQ(b.shortcut_pad[1], 7);
         }},
        {"language index in the game's list",
         [](UserSettings& s, LauncherBlockContext& c) {
             c.languages = {"en", "ja", "fr"};
             s.language = "fr";
         },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.language_index, 2); }},
        {"an unlisted language is index 0",
         [](UserSettings& s, LauncherBlockContext& c) {
             // Index 0 is also the index of "en", so the block alone cannot tell an unlisted
             // language from the first one in the list.
             c.languages = {"en", "ja"};
             s.language = "de";
         },
         [](const DudedoLauncherCSettings& b) { EXPECT_EQ(b.language_index, 0); }},
        {"cards default to the writable-state directory",
         [](UserSettings& s, LauncherBlockContext& c) {
             // Only the second card has a path of its own. The first falls back to card1.mcd
             // inside writable_dir, so one row covers both the default and the explicit path.
             c.writable_dir = "/saves";
             s.has_card2 = true;
             s.card2 = "/elsewhere/b.mcd";
         },
         [](const DudedoLauncherCSettings& b) {
             EXPECT_STREQ(b.memcard_path[0], "/saves/card1.mcd");
             EXPECT_STREQ(b.memcard_path[1], "/elsewhere/b.mcd");
         }},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so an edit cannot leak into the next one.
        UserSettings s;
        LauncherBlockContext ctx;
        c.edit(s, ctx);
        // Adds the row's name to any failure reported up to the end of this pass, since the checks
        // all share the same helper lines.
        SCOPED_TRACE(c.name);
        c.check(filled(s, ctx));
    }
}

TEST(StartupLauncherBlock, TakeConvertsTheBlockBack)
{
    // Here the edit may also change the settings, because they hold the current values that
    // launcher_block_take keeps when the block has nothing usable to offer.
    struct Case {
        const char* name;
        void (*edit)(DudedoLauncherCSettings&, UserSettings&, LauncherBlockContext&);
        void (*check)(const UserSettings&);
    };
    // The filter numbers in the block are one above those in the settings: block 2 comes back as
    // 1, just as setting 3 went out as 4 in the fill test. An out-of-range 5 becomes 0.
    const Case cases[] = {
        {"keyboard stores digital pads",
         [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext&) {
             b.source[0] = 1;
             b.pad_mode[0] = 1;
         },
         [](const UserSettings& s) {
             EXPECT_EQ(s.player_device[0], "keyboard");
             EXPECT_EQ(s.player_pad_mode[0], PadMode::Digital);
         }},
        {"none", [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext&) { b.source[0] = 0; },
         [](const UserSettings& s) { EXPECT_EQ(s.player_device[0], "none"); }},
        {"a returned device name wins",
         [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext&) {
             b.source[0] = 2;
             // The copy is unbounded, so the text must fit the field, which holds 39 characters
             // and the terminator.
             std::strcpy(b.gamepad_guid[0], "pad-guid");
         },
         [](const UserSettings& s) { EXPECT_EQ(s.player_device[0], "pad-guid"); }},
        {"gamepad without a name from keyboard",
         [](DudedoLauncherCSettings& b, UserSettings& s, LauncherBlockContext&) {
             // The block was cleared, so it carries no device name. The old "keyboard" cannot
             // stand for a gamepad, and the general word "gamepad" is stored instead.
             b.source[0] = 2;
             s.player_device[0] = "keyboard";
         },
         [](const UserSettings& s) { EXPECT_EQ(s.player_device[0], "gamepad"); }},
        {"gamepad without a name keeps a named device",
         [](DudedoLauncherCSettings& b, UserSettings& s, LauncherBlockContext&) {
             // Also without a name in the block, but the current setting already names a device,
             // so it is kept and the player's choice is not lost.
             b.source[0] = 2;
             s.player_device[0] = "My Pad";
         },
         [](const UserSettings& s) { EXPECT_EQ(s.player_device[0], "My Pad"); }},
        {"deadzone percent back to both deadzones",
         [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext&) { b.deadzone[0] = 50; },
         [](const UserSettings& s) {
             // Half of 32767 is 16383.5, cut to 16383. The percentage of the first player is also
             // stored as the common deadzone, and has_deadzone marks it as set.
             EXPECT_EQ(s.player_deadzone[0], 16383u);
             EXPECT_TRUE(s.has_deadzone);
             EXPECT_EQ(s.deadzone, 16383u);
         }},
        {"aspect 1 is 16:9", [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext&) { b.aspect_index = 1; },
         [](const UserSettings& s) {
             EXPECT_EQ(s.aspect_w, 16);
             EXPECT_EQ(s.aspect_h, 9);
         }},
        {"aspect 7 is 4:3", [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext&) { b.aspect_index = 7; },
         [](const UserSettings& s) {
             // An index with no known aspect falls back to 4:3 instead of leaving the shape as it
             // was.
             EXPECT_EQ(s.aspect_w, 4);
             EXPECT_EQ(s.aspect_h, 3);
         }},
        {"FMV filter 2 is bilinear, 0 is nearest",
         [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext&) { b.fmv_filter = 2; },
         [](const UserSettings& s) { EXPECT_EQ(s.fmv_filter, 1); }},
        {"FMV filter out of range is nearest",
         [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext&) { b.fmv_filter = 5; },
         [](const UserSettings& s) { EXPECT_EQ(s.fmv_filter, 0); }},
        {"language by index, out of range keeps the current",
         [](DudedoLauncherCSettings& b, UserSettings& s, LauncherBlockContext& c) {
             c.languages = {"en", "ja"};
             s.language = "en";
             // Index 5 is past the end of a two-entry list, so it must not be used to look up a
             // language, and "en" stays.
             b.language_index = 5;
         },
         [](const UserSettings& s) { EXPECT_EQ(s.language, "en"); }},
        {"disc number only for a multi-disc game",
         [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext& c) {
             // With a single disc the number 2 is ignored and no selection is recorded. The next
             // row differs only in the disc count, which shows that the count decides.
             c.disc_count = 1;
             b.disc_number = 2;
         },
         [](const UserSettings& s) { EXPECT_FALSE(s.has_disc_selected); }},
        {"disc number of a two-disc game",
         [](DudedoLauncherCSettings& b, UserSettings&, LauncherBlockContext& c) {
             c.disc_count = 2;
             b.disc_number = 2;
         },
         [](const UserSettings& s) {
             EXPECT_TRUE(s.has_disc_selected);
             EXPECT_EQ(s.disc_selected, 2);
         }},
        {"empty card paths keep the current ones",
         [](DudedoLauncherCSettings& b, UserSettings& s, LauncherBlockContext&) {
             s.has_card1 = true;
             s.card1 = "/old/card1.mcd";
             // Only the second path is filled in. The first is empty from the clearing of the
             // block, which means no change, so the old card 1 path stays.
             std::strcpy(b.memcard_path[1], "/new/card2.mcd");
         },
         [](const UserSettings& s) {
             EXPECT_EQ(s.card1.string(), "/old/card1.mcd");
             EXPECT_EQ(s.card2.string(), "/new/card2.mcd");
         }},
    };
    for (const Case& c : cases) {
        DudedoLauncherCSettings b;
        std::memset(&b, 0, sizeof b);
        // launcher_block_fill treats a depth or interval below 1 as unset, so the cleared block is
        // given usable ones. No row checks them.
        b.rewind_depth = 100;
        b.rewind_interval = 4;
        UserSettings s;
        LauncherBlockContext ctx;
        c.edit(b, s, ctx);
        // Must follow the edit, which prepares both the block and the current settings, and come
        // before the check, which reads the settings changed here.
        launcher_block_take(&b, s, ctx);
        SCOPED_TRACE(c.name);
        c.check(s);
    }
}

TEST(StartupLauncherBlock, RegionLabelFromTheGameId)
{
    // A region text that is given wins over the id: "(World)" is returned although SLUS alone
    // would mean "(USA)". Otherwise the prefix of the id decides, in either case of letters, and
    // an id that is too short or unknown, such as "AB" or "XYZW-1", gives an empty label.
    const struct {
        const char* region;
        const char* id;
        const char* want;
    } cases[] = {
        {"", "slus-00001", "(USA)"}, {"", "LSP-123", "(USA)"}, {"", "SCES-1", "(Europe)"},
        {"", "slpm-8", "(Japan)"},   {"", "AB", ""},           {"", "XYZW-1", ""},
        {"(World)", "SLUS-1", "(World)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launcher_region_label(c.region, c.id), c.want) << c.id;
}

} // namespace
