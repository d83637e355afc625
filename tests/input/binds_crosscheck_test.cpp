// What the launcher's bridge writes, read back through the runtime's own
// readers: keybinds.ini, input.ini and the KeyMap section of config.ini
// must give the runtime the bindings the launcher shows.
#include <gtest/gtest.h>

#include <string>

#include "binds_test_util.h"
#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "input/launcher_binds.h"
#include "input/psx_binds.h"
#include "input/psx_keybinds.h"
#include "input/psx_pad_binds.h"
#include "input_fixture.h"
#include "launcher_model_fixture.h"

namespace {

// The launcher store's input order.
const char* const kStoreInputs[24] = {
    "up",    "down",   "left",  "right",   "triangle", "circle",  "cross",   "square",
    "l1",    "l2",     "r1",    "r2",      "l3",       "r3",      "start",   "select",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up",  "rs_down", "rs_left", "rs_right",
};

// Turns an input's name into its place in the launcher store, or -1 for a name the store does not
// have. The tests go through names because the runtime keeps its own order: cross is 6 here but 4
// in psx_keybinds.
int store_index(const std::string& name)
{
    for (int i = 0; i < 24; i++)
        if (name == kStoreInputs[i])
            return i;
    return -1;
}

class BindsCrossCheck : public BindsDirTest {
protected:
    void SetUp() override
    {
        BindsDirTest::SetUp();
        kvi::reset_input_state();
        m = make_model("psx", 8);
        m->settings.multitap = 1;
        // The bridge borrows both paths for as long as the launcher runs.
        config = path("config.ini");
        bindings = path("keybinds.ini");
        launcher_binds_load(m.get(), config.c_str(), bindings.c_str());
    }
    // The bridge's two global paths are cleared first, while the strings they point into still
    // exist; the base fixture is torn down last.
    void TearDown() override
    {
        g_launcher_config_path = g_launcher_keybinds_path = nullptr;
        kvi::reset_input_state();
        kvi::release_stand_ins();
        BindsDirTest::TearDown();
    }
    std::unique_ptr<LauncherModel> m;
    // Members rather than locals of SetUp, because the bridge keeps the c_str() pointers: neither
    // string may be changed or destroyed while a test runs.
    std::string config, bindings;
};

// Modifier bits as the launcher hands them over. The hotkey test asks the runtime about partly
// different bits, such as 0x0002 for a chord written with 0x0001.
constexpr int kShift = 0x0001, kCtrl = 0x0040, kAlt = 0x0200;

} // namespace

// Rebinds keys through the launcher, feeds the written file to the runtime, then compares both
// readers for five players, each button and both slots. Slot 0 is the runtime's main key and slot
// 1 its alternate.
TEST_F(BindsCrossCheck, KeybindsIniGivesTheRuntimeTheSameKeys)
{
    const int cross = store_index("cross"), circle = store_index("circle"), start = store_index("start");
    launcher_binds_set_button_slot(m.get(), 1, cross, 0, 27);
    launcher_binds_set_button_slot(m.get(), 1, cross, 1, 513);
    launcher_binds_set_button(m.get(), 2, circle, 20);
    // A first slot of 0 beside a filled second one: both readers must agree on which slot holds
    // 58.
    launcher_binds_set_button_slot(m.get(), 3, start, 0, 0);
    launcher_binds_set_button_slot(m.get(), 3, start, 1, 58);
    launcher_binds_set_button_slot(m.get(), 5, store_index("rs_up"), 0, 44);
    launcher_binds_set_button_slot(m.get(), 4, store_index("l2"), 1, 517);
    const std::string text = get("keybinds.ini");
    psx_keybinds_apply_text(text.data(), text.size());
    const char* file = g_launcher_keybinds_path;
    for (int p = 1; p <= 5; p++)
        for (int i = 0; i < psx_keybinds_button_count(); i++) {
            // Players count from 1 in the runtime and from 0 in rui_psx_binds_get_slot, hence p -
            // 1; buttons are matched by name, as their order differs.
            const int j = store_index(psx_keybinds_button_name(i));
            // Stops the test before a -1 could index kStoreInputs in the messages below.
            ASSERT_GE(j, 0) << psx_keybinds_button_name(i);
            EXPECT_EQ(psx_keybinds_get_button(p, i), rui_psx_binds_get_slot(file, p - 1, j, 0))
                << "player " << p << " " << kStoreInputs[j];
            EXPECT_EQ(psx_keybinds_get_button_alt(p, i), rui_psx_binds_get_slot(file, p - 1, j, 1))
                << "player " << p << " " << kStoreInputs[j];
        }
    // The loop only shows that the two readers agree, which they would also do if both missed a
    // write; this pins one key to the value set above.
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), 513) << "the runtime's cross";
}

TEST_F(BindsCrossCheck, InputIniGivesTheRuntimeTheSamePadSources)
{
    // A hand-edited list in the global mapping, then rebinds of one pad.
    put("input.ini", get("input.ini") + "[mapping.9f00]\ncircle = b, rightshoulder\n");
    // Comes after the section is added to the file, so the launcher side starts from a file that
    // already holds the list.
    rui_psx_pad_binds_init(psx_input_ini_path());
    // Gives the first player a pad with a GUID, so the rebinds below have a mapping of their own
    // to go to.
    launcher_model_set_source(m.get(), 0, 2, 5, "Pad", "03000000aabb");
    launcher_binds_set_pad_button(m.get(), 1, store_index("cross"), 1, 2, 0);
    launcher_binds_set_pad_button(m.get(), 1, store_index("l2"), 2, 4, 1);
    launcher_binds_set_pad_button(m.get(), 1, store_index("ls_left"), 2, 0, -1);
    launcher_binds_set_pad_button(m.get(), 1, store_index("up"), 1, 12, 0);
    const std::string text = get("input.ini");
    input_config_apply_text(text);
    // One map for the pad rebound here and one for the 9f00 section; the loop below looks up the
    // empty GUID as well.
    ASSERT_EQ(controller_maps_by_guid.size(), 2u) << text;
    for (const char* guid : {"", "03000000aabb", "9f00"})
        for (const PsxButtonMap& e : controller_map_for_guid(guid)) {
            // The launcher's label is parsed with the runtime's own parser, so lists of sources
            // are compared and not their spelling.
            char label[256];
            rui_psx_pad_binds_label(psx_input_ini_path(), guid, store_index(e.name), label, sizeof label);
            EXPECT_EQ(e.sources, parse_source_list(label)) << "pad '" << guid << "' " << e.name << " = " << label;
        }
    const PsxControllerMap& map = controller_map_for_guid("9f00");
    EXPECT_EQ(map[controller_map_index("circle")].sources.size(), 2u) << "the list survived the rewrites";
}

TEST_F(BindsCrossCheck, KeyMapGivesTheRuntimeTheSameHotkeys)
{
    // The first number is the launcher's place for the hotkey, while the runtime is asked by
    // HOST_ACTION name; a wrong pairing of the two fails the matches below.
    launcher_binds_set_hotkey(m.get(), 4, 9, kShift);              // Turbo
    launcher_binds_set_hotkey(m.get(), 0, 13, kCtrl | kAlt);       // Fullscreen
    launcher_binds_set_hotkey(m.get(), 7, 0x40000057, 0);          // VolumeUp
    launcher_binds_set_hotkey(m.get(), 9, 'f', kShift | kCtrl);    // DisplayPerf
    launcher_binds_set_hotkey(m.get(), 14, 0, 0);                  // Rewind
    launcher_binds_set_hotkey(m.get(), 15, 0x40000040, kAlt);      // SaveStateMenu
    host_keymap_load(path("config.ini").c_str());
    EXPECT_TRUE(host_keymap_match(HOST_ACTION_TURBO, 9, 0x0002));
    // The same key without its modifier must not fire the action.
    EXPECT_FALSE(host_keymap_match(HOST_ACTION_TURBO, 9, 0));
    // Written with 0x0040 and 0x0200, asked with 0x0080 and 0x0100: the chord must match on either
    // bit of a modifier.
    EXPECT_TRUE(host_keymap_match(HOST_ACTION_FULLSCREEN, 13, 0x0080 | 0x0100));
    // The new chord stands as the action's only binding, with no earlier one left beside it.
    EXPECT_EQ(host_keymap_binding_count(HOST_ACTION_FULLSCREEN), 1);
    EXPECT_TRUE(host_keymap_match(HOST_ACTION_VOLUME_UP, 0x40000057, 0));
    EXPECT_TRUE(host_keymap_match(HOST_ACTION_DISPLAY_PERF, 'f', 0x0001 | 0x0040));
    EXPECT_EQ(host_keymap_binding_count(HOST_ACTION_REWIND), 0) << "an empty chord unbinds";
    EXPECT_TRUE(host_keymap_match(HOST_ACTION_SAVE_STATE_MENU, 0x40000040, 0x0100));
    host_keymap_load(nullptr);
}
