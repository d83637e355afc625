/*
 * Checks how the optional TOML tables of a game config turn into a RuntimeConfig: defaults,
 * precedence between keys, accepted edge values and warm CD route rules. Each test appends a piece
 * of TOML to a minimal config and loads it, through rt when it should succeed and through
 * load_error when the message matters. Warnings go to stderr, so the route test captures that
 * stream around the load.
 */
#include "config/game_config.h"

#include <gtest/gtest.h>

#include "captured_output.h"
#include "config_test_support.h"

using namespace KestrovanV4;
using kvcfg::minimal_with;

class RuntimeBlock : public kvcfg::ProjectDir {
protected:
    // Returns the runtime part by value, so it stays usable after the loaded config is gone.
    RuntimeConfig rt(const std::string& tail) { return load(minimal_with(tail)).runtime; }
};

TEST_F(RuntimeBlock, DefaultsWithoutAnyTable)
{
    const RuntimeConfig r = rt("");
    EXPECT_EQ(r.language, "en");
    EXPECT_TRUE(r.languages.empty());
    EXPECT_EQ(r.renderer, 1u);
    EXPECT_TRUE(r.antialiasing);
    EXPECT_TRUE(r.low_latency_input);
    EXPECT_EQ(r.vsync, 1);
    EXPECT_EQ(r.supersampling, 1u);
    EXPECT_EQ(r.aspect_w, 4);
    EXPECT_EQ(r.aspect_h, 3);
    EXPECT_EQ(r.buffer_ms, 180u);
    EXPECT_EQ(r.fmv_skip_no_xa_hold, 4u);
    EXPECT_EQ(r.p1_pad_mode, PadMode::Analog);
    EXPECT_EQ(r.p2_pad_mode, PadMode::Analog);
    EXPECT_FALSE(r.has_pad_modes);
    EXPECT_EQ(r.multitap_port, 1u);
    EXPECT_TRUE(r.multitap_analog);
    EXPECT_TRUE(r.openbios);
    EXPECT_TRUE(r.bios_hle);
    EXPECT_TRUE(r.hle_scheduler);
    // The has_ flags tell an absent setting from one given with its default value; timing_mode
    // reads "stock" either way.
    EXPECT_FALSE(r.has_timing);
    EXPECT_EQ(r.timing_mode, "stock");
    EXPECT_DOUBLE_EQ(r.pgxp_tolerance, 0.5);
    EXPECT_TRUE(r.offer_frame_interpolation);
    EXPECT_TRUE(r.offer_skip_fmv);
    EXPECT_FALSE(r.has_debug_port);
    EXPECT_TRUE(r.warm_cd_routes.empty());
}

TEST_F(RuntimeBlock, LanguagePrecedence)
{
    // [runtime] language wins over [localization] default, which wins over [localization]
    // language. The two calls write the last two keys in opposite order, so position in the file
    // does not decide.
    EXPECT_EQ(rt("[localization]\nlanguage = \"ja\"\ndefault = \"fr\"\n[runtime]\nlanguage = \"de\"\n").language,
              "de");
    EXPECT_EQ(rt("[localization]\ndefault = \"fr\"\nlanguage = \"ja\"\n").language, "fr");
    // A languages value that is not an array is ignored.
    EXPECT_TRUE(rt("[localization]\nlanguages = \"en\"\n").languages.empty());
}

TEST_F(RuntimeBlock, AcceptedEdgeValues)
{
    // The controller name is lowercased, and the floor may be an integer or, as below, a hex
    // string that keeps its segment bits.
    RuntimeConfig r = rt("[runtime]\ncontroller = \"DiGiTaL\"\noverlay_region_floor = 65536\n");
    EXPECT_EQ(r.controller, "digital");
    EXPECT_EQ(r.overlay_region_floor, 0x10000u);

    r = rt("[runtime]\noverlay_region_floor = \"0xA01FFFFF\"\n");
    EXPECT_EQ(r.overlay_region_floor, 0xA01FFFFFu);

    // Two dots inside a name, a leading "./" and an empty text are accepted, and each is stored
    // exactly as written.
    const char* dirs[] = {"a..b", "./x", "x", "a/b/c", ""};
    for (const char* d : dirs)
        EXPECT_EQ(rt(std::string("[runtime]\noverlay_capture_persist_dir = \"") + d + "\"\n")
                      .overlay_capture_persist_dir,
                  d);

    r = rt("[video]\nvsync = \"vsync\"\nframe_interpolation_fps = 0\n");
    EXPECT_EQ(r.vsync, 1);
    EXPECT_EQ(r.frame_interpolation_fps, 0);
    EXPECT_EQ(rt("[video]\nvsync = \"immediate\"\nframe_interpolation_fps = 90\n").vsync, 0);

    // An empty table is enough to set has_timing, while its values stay at their defaults.
    r = rt("[quillory_timing]\n");
    EXPECT_TRUE(r.has_timing);
    EXPECT_EQ(r.timing_mode, "stock");
    EXPECT_EQ(r.timing_extra_early, 0);

    // An empty string counts as not set, here and for the autocompile command below.
    r = rt("[controller]\np1_device = \"\"\noverlay = 1\n");
    EXPECT_FALSE(r.has_p1_device);

    r = rt("[runtime]\noverlay_autocompile_cmd = \"\"\n");
    EXPECT_FALSE(r.has_overlay_autocompile_cmd);
}

TEST_F(RuntimeBlock, PadModeKeysOverrideInOrder)
{
    // default_mode is applied after p2_analog, so it turns both pads digital although p2_analog
    // asks for analog.
    RuntimeConfig r = rt("[controller]\np2_analog = true\ndefault_mode = \"digital\"\n");
    EXPECT_TRUE(r.has_pad_modes);
    EXPECT_EQ(r.p1_pad_mode, PadMode::Digital);
    EXPECT_EQ(r.p2_pad_mode, PadMode::Digital);

    // default_analog makes both pads digital, then p2_mode overrides the second. The unknown text
    // must actively set analog; ignoring it would leave digital.
    r = rt("[controller]\ndefault_analog = false\np2_mode = \"whatever\"\n");
    EXPECT_EQ(r.p1_pad_mode, PadMode::Digital);
    EXPECT_EQ(r.p2_pad_mode, PadMode::Analog);  // unknown text: analog
}

TEST_F(RuntimeBlock, WarmCdRoutes)
{
    kvtest::CapturedStderr captured_err;
    // Routes are duplicates when arm_lba and the first LBA both match. 5/6 and 5/7 differ, as do
    // 100/200 and 100/300, so all four stay, with the singular route first.
    RuntimeConfig r = rt("[runtime]\nwarm_cd_route = { arm_lba = 5, lbas = [6] }\n"
                         "[[runtime.warm_cd_routes]]\narm_lba = 5\nlbas = [7, 6]\n"
                         "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200, 300]\n"
                         "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [300, 200]\n");
    const std::string err = captured_err.text();
    EXPECT_EQ(err, "kestrovan: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
    ASSERT_EQ(r.warm_cd_routes.size(), 4u);
    EXPECT_EQ(r.warm_cd_routes[0].arm_lba, 5);
    EXPECT_EQ(r.warm_cd_routes[0].lbas, std::vector<int32_t>{6});
    // The LBAs keep their written order and are not sorted.
    EXPECT_EQ(r.warm_cd_routes[3].lbas, (std::vector<int32_t>{300, 200}));

    // The singular route takes part in the duplicate test, and its warning
    // is printed even when it then fails.
    kvtest::CapturedStderr captured_err2;
    // The lists [6, 1] and [6] differ, but arm 5 and first LBA 6 match. The entry number counts
    // within the array only, so the first array entry is 0 despite the singular route.
    EXPECT_EQ(load_error(minimal_with("[runtime]\nwarm_cd_route = { arm_lba = 5, lbas = [6, 1] }\n"
                                      "[[runtime.warm_cd_routes]]\narm_lba = 5\nlbas = [6]\n")),
              "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 5 / first LBA 6");
    captured_err2.text();

    std::string many = "[runtime]\nwarm_cd_routes = [";
    // Arms 0 to 16 give 17 distinct routes, one over the limit, so the count is the only thing
    // wrong. TOML allows the trailing comma this leaves in the array.
    for (int i = 0; i < 17; i++)
        many += "{ arm_lba = " + std::to_string(i) + ", lbas = [1] },";
    many += "]\n";
    EXPECT_EQ(load_error(minimal_with(many)), "[[runtime.warm_cd_routes]] must contain 1..16 routes");
}
