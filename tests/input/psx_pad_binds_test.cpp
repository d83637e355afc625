// The launcher's PS1 gamepad store (input.ini): creation, the stick-entry
// upgrade, the d-pad repair, source lists, profiles and their limits.
#include <gtest/gtest.h>

#include <string>

#include "binds_test_util.h"
#include "input/binds_io.h"
#include "input/psx_pad_binds.h"

namespace {

// Drives the PS1 gamepad store through its C functions against an input.ini in the test's own
// folder, then compares both the answers and the file text. Each test puts a file down or leaves
// it missing, calls rui_psx_pad_binds_init to load it, and only then asks or changes anything. The
// path goes into every call, the empty guid reads the global [mapping], and any other guid names a
// pad's own section. Expected texts are exact, so key order, padding and blank lines in these
// constants are part of what is checked.
const char kDefaultHead[] = "; Kestrovan input mapping. PSX buttons are active when any listed\n"
                            "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
                            "; [gamepads] lists previously used pads (guid = display name).\n"
                            "\n"
                            "[controller]\n"
                            "enabled = true\n"
                            "device = 0\n"
                            "deadzone = 3277\n"
                            "\n";

// The order of the lines is also the numbering of the inputs: up is 0, square is 7 and rs_right is
// 23. Keys are padded to ten characters before the equals sign, which lets tests tell a written
// file from a hand-made one with single spaces.
const char kDefaultMapping[] = "[mapping]\n"
                               "up        = dpup\n"
                               "down      = dpdown\n"
                               "left      = dpleft\n"
                               "right     = dpright\n"
                               "triangle  = y\n"
                               "circle    = b\n"
                               "cross     = a\n"
                               "square    = x\n"
                               "l1        = leftshoulder\n"
                               "l2        = lefttrigger\n"
                               "r1        = rightshoulder\n"
                               "r2        = righttrigger\n"
                               "l3        = leftstick\n"
                               "r3        = rightstick\n"
                               "start     = start\n"
                               "select    = back\n"
                               "ls_up     = lefty-\n"
                               "ls_down   = lefty+\n"
                               "ls_left   = leftx-\n"
                               "ls_right  = leftx+\n"
                               "rs_up     = righty-\n"
                               "rs_down   = righty+\n"
                               "rs_left   = rightx-\n"
                               "rs_right  = rightx+\n"
                               "\n";

// Every stick line present, so loading alone does not rewrite the file.
const char kStickLines[] = "ls_up = lefty-\nls_down = lefty+\nls_left = leftx-\nls_right = leftx+\n"
                           "rs_up = righty-\nrs_down = righty+\nrs_left = rightx-\nrs_right = rightx+\n";

// Positions counted from zero in the order of kDefaultMapping. Tests also use 7 for square, and 24
// as the first number past the end.
constexpr int kUp = 0, kDown = 1, kCross = 6;

class PsxPadBindsTest : public BindsDirTest {
protected:
    // Returns a new string on each call, so a pointer from ini().c_str() is good only within the
    // same full expression.
    std::string ini() const { return path("input.ini"); }
    std::string label(const char* guid, int input, int size = 64)
    {
        // The "?" shows up in a failed comparison if the call leaves the buffer untouched. The
        // size handed over can be smaller than buf, which is how truncation is tested.
        char buf[256] = "?";
        rui_psx_pad_binds_label(ini().c_str(), guid, input, buf, size);
        return buf;
    }
};

} // namespace

TEST_F(PsxPadBindsTest, MissingFileIsCreatedWithTheDefaults)
{
    EXPECT_EQ(rui_psx_pad_binds_init(ini().c_str()), 0);
    EXPECT_EQ(get("input.ini"), std::string(kDefaultHead) + kDefaultMapping);
    EXPECT_EQ(rui_psx_pad_binds_known_count(ini().c_str()), 0);
}

TEST_F(PsxPadBindsTest, OldMappingWithoutStickLinesIsRewrittenKeepingController)
{
    // Both mapping lines already hold default values, so the missing stick entries are what call
    // for the rewrite. The controller section keeps its own deadzone of 5000 but loses its empty
    // lines, and [mapping] therefore follows it directly.
    put("input.ini", "[controller]\nenabled = true\n\ndeadzone = 5000\n\n[mapping]\nup = dpup\ncross = a\n");
    rui_psx_pad_binds_init(ini().c_str());
    EXPECT_EQ(get("input.ini"), std::string("[controller]\nenabled = true\ndeadzone = 5000\n") + kDefaultMapping);
}

TEST_F(PsxPadBindsTest, DpadCollisionIsRepairedButASwapStays)
{
    // Up and down share dpdown, which leaves dpup without an owner. The repair gives up its
    // default back and leaves down as it was.
    put("input.ini", std::string("[mapping]\nup = dpdown\ndown = dpdown\n") + kStickLines);
    rui_psx_pad_binds_init(ini().c_str());
    EXPECT_EQ(label("", kUp), "dpup");
    EXPECT_EQ(label("", kDown), "dpdown");
    // The padded spelling can only come from the writer, since the input used single spaces.
    EXPECT_NE(get("input.ini").find("up        = dpup\n"), std::string::npos) << "the repair is written";

    // Here each direction still has a source of its own, so this counts as the player's choice and
    // not as damage.
    const std::string swapped = std::string("[mapping]\nup = dpdown\ndown = dpup\n") + kStickLines;
    put("input.ini", swapped);
    rui_psx_pad_binds_init(ini().c_str());
    EXPECT_EQ(label("", kUp), "dpdown");
    EXPECT_EQ(label("", kDown), "dpup");
    EXPECT_EQ(get("input.ini"), swapped) << "a file naming the sticks without a collision is left alone";
}

TEST_F(PsxPadBindsTest, SourceListsAreKeptAndARebindReplacesTheList)
{
    // Covers untidy lists: spaces around an entry are trimmed, B is lowercased, and "none" beside
    // real sources is dropped, so "a, B ,none" reads as "a, b".
    put("input.ini", std::string("[mapping]\ncross = a, B ,none\ncircle = None\n") + kStickLines +
                         "[mapping.00ff]\nsquare = x,leftshoulder\n");
    rui_psx_pad_binds_init(ini().c_str());
    EXPECT_EQ(label("", kCross), "a, b");
    // Any write brings the lists back whole; "None" reads as no source.
    ASSERT_EQ(rui_psx_pad_binds_remember(ini().c_str(), "00ff", "Pad", -1), 1);
    const std::string text = get("input.ini");
    EXPECT_NE(text.find("cross     = a, b\n"), std::string::npos) << text;
    EXPECT_NE(text.find("circle    = none\n"), std::string::npos) << text;
    EXPECT_NE(text.find("square    = x, leftshoulder\n"), std::string::npos) << text;

    // The arguments after the guid are input 7 (square), kind 1 for a button, button 0 and an
    // unused direction. The former pair x, leftshoulder gives way to the single source a.
    ASSERT_EQ(rui_psx_pad_binds_set(ini().c_str(), "00ff", 7, 1, 0, 0), 1);
    EXPECT_EQ(label("00ff", 7), "a");
    // A pad's section starts with its deadzone and name flag, ahead of the inputs. The file gave
    // no deadzone for this pad, so 10 is written.
    EXPECT_NE(get("input.ini").find("[mapping.00ff]\ndeadzone  = 10\nname_custom = 0\nup"), std::string::npos);
}

TEST_F(PsxPadBindsTest, DeadzonesAreClampedAndCapitalisedHeadersLowercased)
{
    // One value lies above the range and one below it: 250 becomes 100 and -5 becomes 0. The third
    // section has capitals in both the word and the guid, and must be found under "abcdef".
    put("input.ini", std::string("[mapping]\n") + kStickLines +
                         "[mapping.aaaa]\ndeadzone = 250\n[mapping.bbbb]\ndeadzone = -5\n[Mapping.ABCDEF]\nname = Big\n");
    rui_psx_pad_binds_init(ini().c_str());
    EXPECT_EQ(rui_psx_pad_binds_deadzone(ini().c_str(), "aaaa"), 100);
    EXPECT_EQ(rui_psx_pad_binds_deadzone(ini().c_str(), "bbbb"), 0);
    // A guid the file does not mention gets the default of 10, and asking about it does not add
    // it: the count below stays at 3.
    EXPECT_EQ(rui_psx_pad_binds_deadzone(ini().c_str(), "cccc"), 10);
    char name[64];
    rui_psx_pad_binds_name(ini().c_str(), "abcdef", name, sizeof name);
    EXPECT_STREQ(name, "Big");
    EXPECT_EQ(rui_psx_pad_binds_known_count(ini().c_str()), 3);
}

TEST_F(PsxPadBindsTest, NewGuidStartsFromTheDefaultsAndTheGlobalMapping)
{
    put("input.ini", std::string("[mapping]\ncross = x\n") + kStickLines);
    rui_psx_pad_binds_init(ini().c_str());
    // Button 12 is the d-pad's down.
    ASSERT_EQ(rui_psx_pad_binds_set(ini().c_str(), "1234", kUp, 1, 12, 0), 1);
    const std::string text = get("input.ini");
    const size_t at = text.find("[mapping.1234]\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("\n[gamepads]\n"), std::string::npos) << "no name yet";
    // Comparing up to the end of the text also proves that the new section comes last. Up holds
    // the new source, cross = x is copied from the global mapping, and the rest are defaults. Up
    // and down may both be dpdown here, because the write does not undo what was just asked for.
    EXPECT_EQ(text.compare(at, std::string::npos,
                           "[mapping.1234]\ndeadzone  = 10\nname_custom = 0\nup        = dpdown\n"
                           "down      = dpdown\nleft      = dpleft\nright     = dpright\ntriangle  = y\n"
                           "circle    = b\ncross     = x\nsquare    = x\nl1        = leftshoulder\n"
                           "l2        = lefttrigger\nr1        = rightshoulder\nr2        = righttrigger\n"
                           "l3        = leftstick\nr3        = rightstick\nstart     = start\n"
                           "select    = back\nls_up     = lefty-\nls_down   = lefty+\nls_left   = leftx-\n"
                           "ls_right  = leftx+\nrs_up     = righty-\nrs_down   = righty+\nrs_left   = rightx-\n"
                           "rs_right  = rightx+\n\n"),
              0)
        << text;
    // An axis: its name and the direction.
    ASSERT_EQ(rui_psx_pad_binds_set(ini().c_str(), "1234", kDown, 2, 1, -1), 1);
    // Kind 2 is an axis: axis 1 is lefty, and the direction -1 adds the minus sign.
    EXPECT_EQ(label("1234", kDown), "lefty-");
    ASSERT_EQ(rui_psx_pad_binds_remember(ini().c_str(), "1234", "Arcade Stick", -1), 1);
    // The first remembered name brings in the [gamepads] section, placed before [mapping].
    EXPECT_NE(get("input.ini").find("[gamepads]\n1234 = Arcade Stick\n\n[mapping]\n"), std::string::npos);
}

TEST_F(PsxPadBindsTest, LabelsNamesAndTheControllerFallback)
{
    // Three gaps in one file: a global input without a source, a pad carrying only the generic
    // name "Gamepad", and a pad whose name is blank.
    put("input.ini", std::string("[mapping]\nup = none\n") + kStickLines +
                         "[gamepads]\n0123456789abcdef = Gamepad\nab = \n");
    rui_psx_pad_binds_init(ini().c_str());
    EXPECT_EQ(label("0123456789abcdef", kUp), "dpup") << "no source anywhere: the default";
    // The last input is 23, so 24 is out of range and gets a text instead of reading past the
    // table.
    EXPECT_EQ(label("0123456789abcdef", 24), "(unbound)");
    // The size includes the terminating zero, so three bytes leave room for "dp".
    EXPECT_EQ(label("0123456789abcdef", kUp, 3), "dp");
    char guid[40], name[64];
    ASSERT_EQ(rui_psx_pad_binds_known_at(ini().c_str(), 0, guid, sizeof guid, name, sizeof name), 1);
    EXPECT_STREQ(guid, "0123456789abcdef");
    // A generic name is replaced by the last eight characters of the guid. The literal is split
    // after \xA6 because a hex escape would otherwise swallow the digits 89abcdef that follow.
    EXPECT_STREQ(name, "Controller \xE2\x80\xA6" "89abcdef");
    ASSERT_EQ(rui_psx_pad_binds_known_at(ini().c_str(), 1, guid, sizeof guid, name, sizeof name), 1);
    // The guid "ab" is too short to give such a tail, so the plain word stands alone.
    EXPECT_STREQ(name, "Controller");
    EXPECT_EQ(rui_psx_pad_binds_known_at(ini().c_str(), 2, guid, sizeof guid, name, sizeof name), 0);
    EXPECT_EQ(rui_psx_pad_binds_known_at(ini().c_str(), -1, guid, sizeof guid, name, sizeof name), 0);
}

TEST_F(PsxPadBindsTest, NamesCustomFlagsAndDeletion)
{
    rui_psx_pad_binds_init(ini().c_str());
    // Keeps the string alive for the whole test; a pointer taken straight from ini() would dangle
    // after this statement.
    const std::string keep = ini();
    const char* p = keep.c_str();
    ASSERT_EQ(rui_psx_pad_binds_remember(p, "aa", "Gamepad", 40), 1);
    char name[64];
    rui_psx_pad_binds_name(p, "aa", name, sizeof name);
    EXPECT_STREQ(name, "") << "\"Gamepad\" is not a name worth remembering";
    EXPECT_EQ(rui_psx_pad_binds_deadzone(p, "aa"), 40);
    ASSERT_EQ(rui_psx_pad_binds_rename(p, "aa", "Mine"), 1);
    EXPECT_EQ(rui_psx_pad_binds_name_is_custom(p, "aa"), 1);
    // The reported name must lose against the custom one, yet the deadzone in the same call still
    // applies, clamped from 500 to 100.
    rui_psx_pad_binds_remember(p, "aa", "Reported", 500);
    rui_psx_pad_binds_name(p, "aa", name, sizeof name);
    EXPECT_STREQ(name, "Mine") << "a custom name stays";
    EXPECT_EQ(rui_psx_pad_binds_deadzone(p, "aa"), 100);
    EXPECT_EQ(rui_psx_pad_binds_rename(p, "aa", ""), 0);
    // Saving a profile takes even "Gamepad" literally, unlike remember. The 0 clears the custom
    // flag, and -1 as deadzone ends at the default 10 instead of keeping 100.
    ASSERT_EQ(rui_psx_pad_binds_save_profile(p, "aa", "Gamepad", 0, -1), 1);
    rui_psx_pad_binds_name(p, "aa", name, sizeof name);
    EXPECT_STREQ(name, "Gamepad");
    EXPECT_EQ(rui_psx_pad_binds_deadzone(p, "aa"), 10);
    EXPECT_EQ(rui_psx_pad_binds_name_is_custom(p, "aa"), 0);
    EXPECT_EQ(rui_psx_pad_binds_delete(p, "zz"), 0);
    ASSERT_EQ(rui_psx_pad_binds_delete(p, "aa"), 1);
    // The other sections survive a rewrite without their empty lines.
    EXPECT_EQ(get("input.ini"), "; Kestrovan input mapping. PSX buttons are active when any listed\n"
                                "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
                                "; [gamepads] lists previously used pads (guid = display name).\n"
                                "[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n" +
                                    std::string(kDefaultMapping));
    // The empty guid can be read through the label function, but writing through it is refused, as
    // is a null guid.
    EXPECT_EQ(rui_psx_pad_binds_set(p, "", 0, 1, 0, 0), 0);
    EXPECT_EQ(rui_psx_pad_binds_set(p, nullptr, 0, 1, 0, 0), 0);
}

TEST_F(PsxPadBindsTest, SeventeenthGuidChangesAndWritesNothing)
{
    rui_psx_pad_binds_init(ini().c_str());
    // Fills every profile slot, guid0 to guid15, so that guid16 is the first one without a place.
    for (int i = 0; i < PSX_PAD_BINDS_PROFILES; i++)
        ASSERT_EQ(rui_psx_pad_binds_reset(ini().c_str(), ("guid" + std::to_string(i)).c_str()), 1);
    // Equal text alone would not reveal a rewrite with the same bytes, so the file's id is
    // compared as well.
    const std::string before = get("input.ini"), id = file_id("input.ini");
    EXPECT_EQ(rui_psx_pad_binds_set(ini().c_str(), "guid16", kCross, 1, 1, 0), 0);
    EXPECT_EQ(rui_psx_pad_binds_remember(ini().c_str(), "guid16", "Late", -1), 0);
    EXPECT_EQ(get("input.ini"), before);
    EXPECT_EQ(file_id("input.ini"), id);
    EXPECT_EQ(rui_psx_pad_binds_known_count(ini().c_str()), 16);
}

TEST_F(PsxPadBindsTest, ControlCharactersInNamesStayOnTheirLine)
{
    rui_psx_pad_binds_init(ini().c_str());
    // Written as it stands, this name would end its line and open a second [mapping] with up = a
    // at the next load. The line breaks become spaces instead.
    ASSERT_EQ(rui_psx_pad_binds_rename(ini().c_str(), "aa", "Evil\n[mapping]\nup = a"), 1);
    // Loads the file again, so the checks below see what was really written.
    rui_psx_pad_binds_init(ini().c_str());
    EXPECT_EQ(label("", kUp), "dpup");
    char name[64];
    rui_psx_pad_binds_name(ini().c_str(), "aa", name, sizeof name);
    EXPECT_STREQ(name, "Evil [mapping] up = a");
}

TEST_F(PsxPadBindsTest, FileThatCannotBeReadIsNeverReplaced)
{
    // With a file too large to load, init must report failure. Treating it like a missing file
    // would put the defaults over the player's content.
    put_oversized("input.ini");
    const std::string before = get("input.ini");
    EXPECT_EQ(rui_psx_pad_binds_init(ini().c_str()), BINDS_WRITE_FAILED);
    EXPECT_EQ(rui_psx_pad_binds_set(ini().c_str(), "aa", kCross, 1, 0, 0), BINDS_WRITE_FAILED);
    EXPECT_EQ(label("aa", kCross), "a") << "the change stays in memory";
    EXPECT_EQ(get("input.ini"), before);
}
