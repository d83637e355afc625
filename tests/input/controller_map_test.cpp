// input.ini: the default file, the sections and their rules, source lists
// and the launcher's device text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/controller_map.h"
#include "input/psx_keybinds.h"
#include "input_fixture.h"
#include "case_names.h"

namespace {

using Sources = std::vector<PsxButtonSource>;
// Short names for the expected lists below. The number beside each is a button index for B and an
// axis index for P and N; axes 4 and 5 are the left and right trigger.
constexpr int32_t B = PSX_BUTTON_SOURCE_BUTTON, P = PSX_BUTTON_SOURCE_AXIS_POS, N = PSX_BUTTON_SOURCE_AXIS_NEG;

// Returns a reference into the map, so it lasts no longer than the map's entry. The index is used
// unchecked: pass only names the map knows.
const Sources& sources_of(const PsxControllerMap& map, const char* name)
{
    return map[controller_map_index(name)].sources;
}

// The maps, the per-GUID table and the deadzone are globals that applying a text changes, so every
// test starts with a reset.
class ControllerMapTest : public ::testing::Test {
protected:
    void SetUp() override { kvi::reset_input_state(); }
    void TearDown() override
    {
        kvi::release_stand_ins();
        kvi::remove_exe_dir();
    }
};

} // namespace

TEST_F(ControllerMapTest, MissingFileIsWrittenWithTheDefaultsAndKeybindsFollow)
{
    const auto dir = kvi::make_exe_dir();
    load_input_config("kestrovan");
    const std::string text = kvi::read_file(dir / "input.ini");
    // The size pins the length separately from the comparison below, so an edit to the shared
    // default text that changes its length also has to be made here.
    EXPECT_EQ(text.size(), 872u);
    EXPECT_EQ(text, k_input_ini_default_text);
    EXPECT_NE(text.find("; Axis capture may append +/\xE2\x88\x92; both"), std::string::npos);
    EXPECT_NE(text.find("[mapping]\nup = dpup\n"), std::string::npos);
    EXPECT_NE(text.find("rs_right = rightx+\n"), std::string::npos);
    // The built-in map is in force and the keyboard bindings were read too.
    EXPECT_EQ(sources_of(controller_map, "cross"), (Sources{{B, 0}}));
    EXPECT_EQ(sources_of(controller_map, "ls_up"), (Sources{{N, 1}}));
    EXPECT_TRUE(std::filesystem::exists(dir / "keybinds.ini"));

    // The written file reads back to the same maps; it is not rewritten.
    kvi::write_file(dir / "input.ini", "[mapping]\ncross = b\n");
    load_input_config("kestrovan");
    EXPECT_EQ(sources_of(controller_map, "cross"), (Sources{{B, 1}}));
    EXPECT_EQ(kvi::read_file(dir / "input.ini"), "[mapping]\ncross = b\n");
}

// One text to apply and the sources expected for one entry. The label becomes the test's name, so
// it must be unique and made of letters, digits and underscores.
struct IniCase {
    const char* label;
    const char* text;
    const char* entry;
    Sources expected;       // in controller_map
    // Null when only the shared map matters; guid_expected is then not looked at.
    const char* guid;       // also check this per-GUID map, when set
    Sources guid_expected;
};

void PrintTo(const IniCase& c, std::ostream* os) { *os << c.label; }

// Combines the fixture with a parameter, so each case gets the state reset of ControllerMapTest
// and none sees maps left by another.
class InputIniCases : public ControllerMapTest, public ::testing::WithParamInterface<IniCase> {};

TEST_P(InputIniCases, Apply)
{
    const IniCase& c = GetParam();
    input_config_apply_text(c.text);
    EXPECT_EQ(sources_of(controller_map, c.entry), c.expected);
    if (c.guid) {
        // Has to stop the test here: `at` below would throw for a GUID without a map.
        ASSERT_TRUE(controller_maps_by_guid.count(c.guid)) << c.guid;
        EXPECT_EQ(sources_of(controller_maps_by_guid.at(c.guid), c.entry), c.guid_expected);
    }
}

// Section order matters for GUID maps: the first `[mapping.<guid>]` header copies the shared map
// as it is then, so `cross` is 0 before `[mapping]` has set it to b and 1 after. A repeated header
// continues the same map. `enabled = off` empties all maps wherever it stands, while an unknown
// word leaves them on. Stick axes need a sign; a trigger without one counts as plus.
INSTANTIATE_TEST_SUITE_P(
    Rules, InputIniCases,
    ::testing::Values(
        IniCase{"two_sources", "[mapping]\ncross = a, x\n", "cross", {{B, 0}, {B, 2}}, nullptr, {}},
        IniCase{"trigger_minus_never_fires", "[mapping]\nl2 = lefttrigger-\n", "l2", {{N, 4}}, nullptr, {}},
        IniCase{"trigger_plus", "[mapping]\nl2 = lefttrigger+\n", "l2", {{P, 4}}, nullptr, {}},
        IniCase{"trigger_unsigned", "[MAPPING]\nL2 = LeftTrigger\n", "l2", {{P, 4}}, nullptr, {}},
        IniCase{"stick_axis_needs_a_sign", "[mapping]\nls_up = lefty\n", "ls_up", {}, nullptr, {}},
        IniCase{"lsup_alias", "[mapping]\nls_up = lsup\n", "ls_up", {{N, 1}}, nullptr, {}},
        IniCase{"unicode_minus", "[mapping]\nls_up = lefty\xE2\x88\x92\n", "ls_up", {{N, 1}}, nullptr, {}},
        IniCase{"comments_and_none", "[mapping]\ncross = none ; a\n# x\n", "cross", {}, nullptr, {}},
        IniCase{"unknown_names_dropped", "[mapping]\ncross = bogus, b, misc2\n", "cross", {{B, 1}, {B, 21}},
                nullptr, {}},
        IniCase{"disabled_after_mapping",
                "[mapping]\ncross = b\n[mapping.03abc]\ncircle = y\n[controller]\nenabled = off\n", "circle", {},
                "03abc", {}},
        IniCase{"disabled_before_mapping", "[controller]\nenabled = 0\n[mapping]\ncross = b\n", "cross", {},
                nullptr, {}},
        IniCase{"unknown_flag_keeps_enabled", "[controller]\nenabled = maybe\n[mapping]\ncross = b\n", "cross",
                {{B, 1}}, nullptr, {}},
        IniCase{"guid_before_mapping_copies_builtin", "[mapping.03AbC]\nsquare = y\n[mapping]\ncross = b\n",
                "cross", {{B, 1}}, "03abc", {{B, 0}}},
        IniCase{"guid_after_mapping_copies_file", "[mapping]\ncross = b\n[mapping.03abc]\nsquare = y\n", "cross",
                {{B, 1}}, "03abc", {{B, 1}}},
        IniCase{"second_header_continues", "[mapping.03abc]\ncross = y\n[gamepads]\n[mapping.03abc]\nsquare = a\n",
                "cross", {{B, 0}}, "03abc", {{B, 3}}},
        IniCase{"empty_guid_selects_nothing", "[mapping.]\ncross = y\n", "cross", {{B, 0}}, nullptr, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ControllerMapTest, DeadzoneIsClamped)
{
    for (const auto& [text, expected] : std::vector<std::pair<const char*, int32_t>>{
             {"[controller]\ndeadzone = 99999\n", 32767},
             {"[controller]\ndeadzone = -5\n", 0},
             {"[controller]\ndeadzone = soft\n", 0},
             {"[controller]\ndeadzone = 4000\n", 4000}}) {
        // Set anew for each text, so the result cannot come from the case before. It also shows
        // that `soft` gives 0 instead of keeping the previous value.
        controller_deadzone = 3277;
        input_config_apply_text(text);
        EXPECT_EQ(controller_deadzone, expected) << text;
    }
}

TEST_F(ControllerMapTest, EmptyGuidSectionAndUnknownSectionsAreIgnored)
{
    input_config_apply_text("[mapping.]\ncross = y\n[other]\ncross = y\n");
    EXPECT_TRUE(controller_maps_by_guid.empty());
}

TEST_F(ControllerMapTest, MapForPlayerUsesTheExactGuid)
{
    input_config_apply_text("[mapping.03abc]\ncross = y\n");
    PlayerInput p = g_players[0];
    std::snprintf(p.guid, sizeof p.guid, "03abc");
    // Compares addresses, since two maps could hold equal sources. GUIDs are lower-cased when the
    // file is read but looked up exactly, so "03ABC" misses the entry and gets the shared map, as
    // does an empty GUID.
    EXPECT_EQ(&controller_map_for(p), &controller_maps_by_guid.at("03abc"));
    std::snprintf(p.guid, sizeof p.guid, "03ABC");
    EXPECT_EQ(&controller_map_for(p), &controller_map);
    p.guid[0] = 0;
    EXPECT_EQ(&controller_map_for(p), &controller_map);
}

struct SourceCase {
    const char* text;
    Sources expected;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.text; }

class SourceListCases : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceListCases, Parse) { EXPECT_EQ(parse_source_list(GetParam().text), GetParam().expected) << GetParam().text; }

// Names are trimmed and matched in any case; order and duplicates are kept. Empty items, `none`,
// `disabled` and a lone sign add nothing. A sign on a button is ignored, so `x+` is button 2, but
// `righty` without a sign yields no source.
INSTANTIATE_TEST_SUITE_P(
    Names, SourceListCases,
    ::testing::Values(SourceCase{"a,b,x,y", {{B, 0}, {B, 1}, {B, 2}, {B, 3}}},
                      SourceCase{"view, select, guide, menu", {{B, 4}, {B, 4}, {B, 5}, {B, 6}}},
                      SourceCase{"lb,l1,rb,r1", {{B, 9}, {B, 9}, {B, 10}, {B, 10}}},
                      SourceCase{"dpadup,dpaddown,dpadleft,dpadright", {{B, 11}, {B, 12}, {B, 13}, {B, 14}}},
                      SourceCase{"lt, rt-, r2", {{P, 4}, {N, 5}, {P, 5}}},
                      SourceCase{"leftx+,leftx-,rightx+,righty-", {{P, 0}, {N, 0}, {P, 2}, {N, 3}}},
                      SourceCase{"lsright,lsleft,lsdown,rsright,rsleft,rsdown,rsup",
                                 {{P, 0}, {N, 0}, {P, 1}, {P, 2}, {N, 2}, {P, 3}, {N, 3}}},
                      SourceCase{"paddle1, touchpad, misc1", {{B, 16}, {B, 20}, {B, 15}}},
                      SourceCase{"  A , DPUP ,, disabled, NONE", {{B, 0}, {B, 11}}},
                      SourceCase{"a, a", {{B, 0}, {B, 0}}},
                      SourceCase{"+, -, x+", {{B, 2}}},
                      SourceCase{"righty", {}}), kvtest::CaseName());

// 1 is the keyboard, 0 no device and 2 any other text, including `auto`. Blanks and case are
// ignored, so a text of spaces counts as empty.
TEST(LauncherSource, DeviceTextToKind)
{
    using KestrovanV4::launcher_source_from_device;
    EXPECT_EQ(launcher_source_from_device("  KeyBoard \t"), 1);
    EXPECT_EQ(launcher_source_from_device(""), 0);
    EXPECT_EQ(launcher_source_from_device("   "), 0);
    EXPECT_EQ(launcher_source_from_device("None"), 0);
    EXPECT_EQ(launcher_source_from_device("Xbox Wireless Controller"), 2);
    EXPECT_EQ(launcher_source_from_device("auto"), 2);
}

TEST_F(ControllerMapTest, ApplySourcesToMapNamesAnEntry)
{
    apply_sources_to_map("start", "menu, y");
    EXPECT_EQ(sources_of(controller_map, "start"), (Sources{{B, 6}, {B, 3}}));
    // A full copy, so the loop can show that the unknown name `turbo` changed no entry at all.
    const PsxControllerMap before = controller_map;
    apply_sources_to_map("turbo", "a");
    for (int i = 0; i < PSX_INPUT_COUNT; i++)
        EXPECT_EQ(controller_map[i].sources, before[i].sources);
}
