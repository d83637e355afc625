// Start-up without the launcher, the disc named on the command line, in
// settings.toml or only in disc.cfg: the mods are judged against the disc
// that boots, a selection that does not fit it is refused in the words
// PLAY shows, and a derived disc made from one image is never mounted for
// another. Two discs made with genisoimage stand for two games.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "captured_output.h"
#include "case_names.h"
#include "disc_builder.h"
#include "mods/mod_packages.h"
#include "mods/mod_runtime_start.h"
#include "startup_fixture.h"

namespace {

using kvstart::contains;
using kvstart::Folder;
using kvstart::kGameToml; // a game build: its disc is required, and any disc of the right form is its disc
using kvstart::run_main;

std::string sha_of(const kvtest::Bytes& b) { return KestrovanV4::fingerprint_text(std::string(b.begin(), b.end())); }

// Game.cue/Game.bin (boot serial SLUS_000.01) and Game2.cue/Game2.bin
// (SLUS_000.02); the raw image of Game.
kvtest::Bytes write_discs(const Folder& f)
{
    kvtest::Bytes game;
    for (const char* name : {"Game", "Game2"}) {
        const std::string src = f.path(std::string(name) + "_src");
        kvtest::make_dirs(src);
        const bool first = std::string(name) == "Game";
        kvtest::write_text(src + "/SYSTEM.CNF",
                           std::string("BOOT = cdrom:\\SLUS_000.0") + (first ? "1" : "2") + ";1\r\nTCB = 4\r\n");
        kvtest::write_text(src + "/DATA.TXT", std::string(4000, first ? 'a' : 'b'));
        const kvtest::Bytes raw = kvtest::iso_to_mode2_form1(kvtest::build_iso(src, name));
        if (raw.empty())
            ADD_FAILURE() << "genisoimage made no image of " << src;
        kvtest::write_bytes(f.path(std::string(name) + ".bin"), raw);
        kvtest::CueFileSpec file;
        file.name = std::string(name) + ".bin";
        file.tracks.push_back(kvtest::CueTrackSpec{});
        kvtest::write_text(f.path(std::string(name) + ".cue"), kvtest::cue_text({file}));
        if (first)
            game = raw;
    }
    return game;
}

enum class Mod {
    pinned_to_game,         // a feature mod whose target names Game.bin's fingerprint
    any_disc,               // a feature mod for the game whatever its disc
    derived_pinned_to_game, // a derived disc of Game, its target naming Game.bin's fingerprint
    derived_of_game,        // a derived disc of Game, its target naming no disc
};

bool derives(Mod m) { return m == Mod::derived_pinned_to_game || m == Mod::derived_of_game; }

// Installs package p in f's mods folder; a derived disc is made from
// Game.bin by xdelta3 (bytes of DATA.TXT changed, one sector added).
void install_mod(const Folder& f, Mod mod, const kvtest::Bytes& game)
{
    const std::string dir = f.path("mods/packages/p/1.0.0");
    kvtest::make_dirs(dir);
    std::string target = "[[target]]\ngame_id = \"*\"\n";
    if (mod == Mod::pinned_to_game || mod == Mod::derived_pinned_to_game)
        target += "disc_sha256 = \"" + sha_of(game) + "\"\n";
    if (!derives(mod)) {
        kvtest::write_text(dir + "/manifest.toml", "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = "
                                                   "\"P\"\n" +
                                                       target +
                                                       "[[feature]]\nid = \"f\"\nname = \"F\"\n"
                                                       "default_enabled = true\n");
        return;
    }
    kvtest::Bytes modded = game;
    for (size_t i = 30 * kvtest::kRawSector; i < 31 * kvtest::kRawSector; ++i)
        modded[i] ^= 0x5A;
    modded.resize(modded.size() + kvtest::kRawSector, 0x11);
    const std::string modded_path = f.path("modded.bin");
    kvtest::write_bytes(modded_path, modded);
    ASSERT_EQ(kvtest::run_program({"xdelta3", "-e", "-f", "-s", f.path("Game.bin"), modded_path, dir + "/disc.vcdiff"}),
              0);
    const std::string delta = kvtest::read_file(dir + "/disc.vcdiff");
    kvtest::write_text(dir + "/manifest.toml",
                       "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n" + target +
                           "[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
                           KestrovanV4::fingerprint_text(delta) + "\"\noutput_size = " +
                           std::to_string(modded.size()) + "\noutput_sha256 = \"" + sha_of(modded) + "\"\n");
    kvtest::write_text(f.path("mods/state.toml"), "format_version = 2\n\n[[package]]\nid = \"p\"\nenabled = true\n");
}

void remember_disc(const Folder& f, const char* name)
{
    if (name)
        kvtest::write_text(f.path("settings.toml"), "[disc]\npath = \"" + f.path(name) + "\"\n");
    else
        std::filesystem::remove(f.path("settings.toml"));
}

struct DiscRoadCase {
    const char* name;
    const char* remembered; // the disc settings.toml names, or null
    const char* disc_cfg;   // the disc disc.cfg names, or null
    const char* disc_arg;   // --disc, or null
    Mod mod;
    bool cached;            // a run with Game remembered built the derived disc first
    const char* boots;      // the disc that boots, or null: refused with status 1
    const char* refusal;    // the start of PLAY's words for the refusal
};

void PrintTo(const DiscRoadCase& c, std::ostream* os) { *os << c.name; }

class StartupModsDisc : public ::testing::TestWithParam<DiscRoadCase> {};

TEST_P(StartupModsDisc, TheModsAreJudgedAgainstTheDiscThatBoots)
{
    const DiscRoadCase& c = GetParam();
    Folder f("mods_disc");
    fake_backend_install();
    kvtest::write_text(f.path("game.toml"), kGameToml);
    const kvtest::Bytes game = write_discs(f);
    install_mod(f, c.mod, game);
    const std::string bios = f.retail_bios();

    if (c.cached) {
        remember_disc(f, "Game.cue");
        kvtest::CapturedStdout captured_out;
        const int rc = run_main(f.exe(), {"--headless", "--bios", bios});
        const std::string out = captured_out.text();
        ASSERT_EQ(rc, 0) << out;
        ASSERT_TRUE(contains(out, "kestrovan: cached derived disc ")) << out;
    }
    remember_disc(f, c.remembered);
    if (c.disc_cfg)
        kvtest::write_text(f.path("disc.cfg"), f.path(c.disc_cfg) + "\n");
    std::vector<std::string> args = {"--headless", "--bios", bios};
    if (c.disc_arg) {
        args.push_back("--disc");
        args.push_back(f.path(c.disc_arg));
    }

    kvtest::CapturedStdout captured_out;
    kvtest::CapturedStderr captured_err;
    const int rc = run_main(f.exe(), args);
    const std::string err = captured_err.text();
    const std::string out = captured_out.text();
    const std::string chosen = f.path(c.disc_arg ? c.disc_arg : c.disc_cfg ? c.disc_cfg : c.remembered);

    if (!c.boots) {
        EXPECT_EQ(rc, 1) << out << err;
        EXPECT_FALSE(contains(out, "mounting private mod cache")) << out;
        // PLAY commits with the disc it hands over and shows what the
        // commit says; start-up says the same of the disc it would boot.
        std::string play;
        kvtest::CapturedStdout captured_out;
        EXPECT_FALSE(KestrovanV4::mod_runtime_commit(chosen, &play));
        captured_out.text();
        EXPECT_EQ(play.rfind(c.refusal, 0), 0u) << play;
        EXPECT_TRUE(contains(err, "kestrovan: cannot launch with selected mods: " + play + "\n")) << err;
        return;
    }
    ASSERT_EQ(rc, 0) << out << err;
    // The plan was made for the disc that boots.
    EXPECT_EQ(KestrovanV4::mod_runtime_state().disc_path, std::filesystem::path(chosen));
    const std::string serial = std::string(c.boots) == "Game2" ? "SLUS-00002" : "SLUS-00001";
    EXPECT_TRUE(contains(out, "kestrovan: disc region NTSC-U (serial " + serial + ")\n")) << out;
    const std::string derived = "kestrovan: stock disc remains " + chosen + "; mounting private mod cache ";
    EXPECT_EQ(contains(out, derived), derives(c.mod)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, StartupModsDisc,
    ::testing::Values(
        // The disc on the command line; settings.toml may remember another.
        DiscRoadCase{"--disc Game, a mod pinned to Game: boots Game", nullptr, nullptr, "Game.cue",
                     Mod::pinned_to_game, false, "Game", nullptr},
        DiscRoadCase{"Game kept, --disc Game2, a mod pinned to Game: refused", "Game.cue", nullptr, "Game2.cue",
                     Mod::pinned_to_game, false, nullptr, "package does not target this game/image: p"},
        DiscRoadCase{"Game kept, --disc Game2, a mod for any disc: boots Game2", "Game.cue", nullptr, "Game2.cue",
                     Mod::any_disc, false, "Game2", nullptr},
        DiscRoadCase{"--disc Game, a derived disc of Game: built and mounted", nullptr, nullptr, "Game.cue",
                     Mod::derived_of_game, false, "Game", nullptr},
        DiscRoadCase{"Game kept, --disc Game2, Game's pinned derived disc", "Game.cue", nullptr, "Game2.cue",
                     Mod::derived_pinned_to_game, true, nullptr, "package does not target this game/image: p"},
        DiscRoadCase{"Game kept, --disc Game2, Game's derived disc", "Game.cue", nullptr, "Game2.cue",
                     Mod::derived_of_game, true, nullptr, "p: derived disc checksum failed"},
        // The disc only in disc.cfg (a game build asks for one).
        DiscRoadCase{"disc.cfg Game, a mod pinned to Game: boots Game", nullptr, "Game.cue", nullptr,
                     Mod::pinned_to_game, false, "Game", nullptr},
        DiscRoadCase{"disc.cfg Game2, a mod pinned to Game: refused", nullptr, "Game2.cue", nullptr,
                     Mod::pinned_to_game, false, nullptr, "package does not target this game/image: p"},
        DiscRoadCase{"disc.cfg Game2, Game's derived disc", nullptr, "Game2.cue", nullptr, Mod::derived_of_game,
                     true, nullptr, "p: derived disc checksum failed"}),
    kvtest::CaseName());

} // namespace

namespace {

// No disc anywhere: the game boots with an empty drive, and a derived disc,
// which is made from the player's disc, says that none is chosen.
TEST(StartupModsNoDisc, ADerivedDiscSaysThatNoDiscIsChosen)
{
    Folder f("mods_no_disc");
    fake_backend_install();
    const kvtest::Bytes game = write_discs(f);
    install_mod(f, Mod::derived_of_game, game);
    kvtest::CapturedStdout captured_out;
    kvtest::CapturedStderr captured_err;
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios()});
    const std::string err = captured_err.text();
    const std::string out = captured_out.text();
    EXPECT_EQ(rc, 1) << out << err;
    EXPECT_TRUE(contains(err, "kestrovan: cannot launch with selected mods: p: a derived disc is made from the "
                              "game's disc image, and none is chosen\n"))
        << err;
}

} // namespace
