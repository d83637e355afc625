// A program kept in a long folder, or in one whose name holds a '\', keeps
// every file where it is named: the memory cards, the save states and the
// settings that PLAY writes. Nothing is made beside the folder, and no
// path is cut on its way through the launcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "captured_output.h"
#include "case_names.h"
#include "config/user_settings.h"
#include "disc_builder.h"
#include "host/launcher_handoff.h"
#include "launcher/launcher_model.h"
#include "startup_fixture.h"
#include "states/savestate.h"

namespace {

namespace fs = std::filesystem;
using kvstart::Folder;
using kvstart::CapturedRun;
using kvstart::run_main;
using kvstart::run_main_captured;
using kvstart::start_without_windows;

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every entry below top that is neither on the way down to dir nor inside
// it: what a run made somewhere it was not asked to.
std::vector<std::string> strays(const Folder& f)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(f.top(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string p = it->path().string();
        const bool above = f.dir().compare(0, p.size() + 1, p + "/") == 0;
        const bool inside = p.compare(0, f.dir().size() + 1, f.dir() + "/") == 0;
        if (!above && !inside && p != f.dir())
            out.push_back(p.substr(f.top().size()));
    }
    return out;
}

// The places a program is kept in: a folder named as folders unpacked from
// other systems are, and folders longer than any fixed-size path field had.
struct Place {
    const char* name;
    std::string (*below)(const std::string& top);
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

const Place kPlaces[] = {
    {"BackslashInTheFolderName", [](const std::string& top) {
         const std::string dir = top + "/Games\\Vale Cairn";
         return mkdir(dir.c_str(), 0755) == 0 ? dir : std::string();
     }},
    {"FolderOf505Bytes", [](const std::string& top) { return kvtest::long_folder_path(top, 505); }},
    {"FolderOf600Bytes", [](const std::string& top) { return kvtest::long_folder_path(top, 600); }},
    {"FolderOf1100Bytes", [](const std::string& top) { return kvtest::long_folder_path(top, 1100); }},
};

class ProgramFolder : public ::testing::TestWithParam<Place> {
protected:
    void SetUp() override { start_without_windows(); }
};

TEST_P(ProgramFolder, StartAndSaveStateStayInsideIt)
{
    Folder f("long_start", GetParam().below);
    kvtest::write_text(f.path("game.toml"), kvstart::kGameToml);
    const std::string disc = f.path("game.bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    kvtest::CapturedStdout captured_out;
    kvtest::CapturedStderr captured_err;
    const int rc = run_main(f.exe(), {"--headless", "--bios", f.retail_bios(), "--disc", disc});
    const std::string err = captured_err.text();
    const std::string out = captured_out.text();
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(std::string(savestate_dir()), f.path("scph1001")) << err;
    const uint8_t state[16] = {1, 2, 3};
    EXPECT_EQ(savestate_write_slot(3, state, sizeof state), 1) << err;
    EXPECT_TRUE(exists(f.path("scph1001/state_80010000_slot03.pst")));
    EXPECT_TRUE(exists(f.path("card1.mcd")));
    EXPECT_TRUE(exists(f.path("card2.mcd")));
    EXPECT_EQ(strays(f), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Startup, ProgramFolder, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

// The launcher: what the hand-off gives it, and what PLAY keeps.
struct Seen {
    int calls = 0;
    std::string cards[2];
    std::string disc;
    std::string model_rom;
    std::string model_cards[2];
    int32_t setup_required = -1;
};
Seen g_seen;

// PLAY through the launcher's own model, changing nothing.
int32_t model_play(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info, const char*,
                   const char* disc_path, char* out_disc, int32_t out_size)
{
    g_seen.calls++;
    g_seen.cards[0] = block->memcard_path[0];
    g_seen.cards[1] = block->memcard_path[1];
    g_seen.disc = disc_path ? disc_path : "";
    g_seen.setup_required = info->setup_required;
    static LauncherModel s_model;
    launcher_model_init(&s_model, block, info, disc_path);
    g_seen.model_rom = launcher_model_rom_path(&s_model);
    g_seen.model_cards[0] = s_model.settings.memcard_path[0];
    g_seen.model_cards[1] = s_model.settings.memcard_path[1];
    launcher_model_commit(&s_model, block);
    block->renderer = 0; // the dummy video driver has no OpenGL
    std::snprintf(out_disc, (size_t)out_size, "%s", launcher_model_effective_rom_path(&s_model));
    return LAUNCHER_RESULT_PLAY;
}

class LauncherInLongFolder : public ProgramFolder {
protected:
    void SetUp() override
    {
        ProgramFolder::SetUp();
        g_seen = Seen{};
        launcher_handoff_set_runner(model_play);
    }
    void TearDown() override { launcher_handoff_set_runner(nullptr); }
};

// The default cards beside the program reach the launcher whole, and PLAY
// names the player's own cards in settings.toml, never new ones under a
// cut name.
TEST_P(LauncherInLongFolder, PlayKeepsTheDefaultCardsBesideTheProgram)
{
    Folder f("long_play", GetParam().below);
    const std::string bios = f.retail_bios();
    const CapturedRun run = run_main_captured(f.exe(), {"--bios", bios});
    const int rc = run.rc;
    const std::string& err = run.err;
    ASSERT_EQ(rc, 0) << err;
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.cards[0], f.path("card1.mcd"));
    EXPECT_EQ(g_seen.cards[1], f.path("card2.mcd"));
    EXPECT_EQ(g_seen.model_cards[0], f.path("card1.mcd"));
    const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(f.path("settings.toml"));
    ASSERT_FALSE(s.parse_error);
    EXPECT_EQ(s.card1.string(), f.path("card1.mcd"));
    EXPECT_EQ(s.card2.string(), f.path("card2.mcd"));
    EXPECT_FALSE(exists(f.path("card1")));
    EXPECT_FALSE(exists(f.path("card2")));
    EXPECT_EQ(strays(f), std::vector<std::string>{});

    // A later run, headless too, uses the same cards.
    kvtest::CapturedStdout captured_out;
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(run_main(f.exe(), {"--headless", "--bios", bios}), 0);
    (void)captured_err.text();
    const std::string out = captured_out.text();
    EXPECT_TRUE(kvstart::contains(out, "path=\"" + f.path("card1.mcd") + "\"")) << out;
}

// A card remembered in settings.toml at a path longer than the old fields
// stays the player's card through PLAY.
TEST_P(LauncherInLongFolder, PlayKeepsARememberedCardWhole)
{
    Folder f("long_card", GetParam().below);
    const std::string saves = f.path("saves");
    ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
    const std::string card = saves + "/" + std::string(200, 'c') + "\xC3\xA9.mcd";
    kvtest::write_text(f.path("settings.toml"), "[memcard]\ncard1 = '" + card + "'\n");
    const CapturedRun run = run_main_captured(f.exe(), {"--bios", f.retail_bios()});
    const int rc = run.rc;
    const std::string& err = run.err;
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(g_seen.cards[0], card);
    EXPECT_EQ(g_seen.model_cards[0], card);
    const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(f.path("settings.toml"));
    EXPECT_EQ(s.card1.string(), card);
    EXPECT_EQ(strays(f), std::vector<std::string>{});
}

// A disc named on the command line reaches the launcher's model whole and
// passes its check there as it does without the launcher.
TEST_P(LauncherInLongFolder, DiscOnTheCommandLineReachesTheModelWhole)
{
    Folder f("long_disc", GetParam().below);
    const std::string disc = f.path("Game of the " + std::string(20, 'y') + ".bin");
    kvtest::write_bytes(disc, kvtest::raw_pattern_image(64));
    const CapturedRun run = run_main_captured(f.exe(), {"--bios", f.retail_bios(), "--disc", disc});
    const int rc = run.rc;
    const std::string& err = run.err;
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(g_seen.disc, disc);
    EXPECT_EQ(g_seen.model_rom, disc);
    EXPECT_EQ(g_seen.setup_required, 0) << err;
    EXPECT_FALSE(kvstart::contains(err, "refused")) << err;
    const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(f.path("settings.toml"));
    EXPECT_EQ(s.disc_path.string(), disc);
}

INSTANTIATE_TEST_SUITE_P(Startup, LauncherInLongFolder, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

// A path the system cannot open whole is refused by name on the way into
// the launcher; the player's choice stays in settings.toml.
TEST(StartupLongPaths, CardPastThePathLimitIsRefusedByNameAndKept)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("PSX_NO_LAUNCHER");
    fake_backend_install();
    g_seen = Seen{};
    launcher_handoff_set_runner(model_play);
    Folder f("too_long_card");
    std::string card = f.dir();
    while (card.size() < 4200)
        card += "/" + std::string(200, 'z');
    card += "/card1.mcd";
    kvtest::write_text(f.path("settings.toml"), "[memcard]\ncard1 = '" + card + "'\n");
    const CapturedRun run = run_main_captured(f.exe(), {"--bios", f.retail_bios()});
    const int rc = run.rc;
    const std::string& err = run.err;
    launcher_handoff_set_runner(nullptr);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(g_seen.cards[0], "");
    EXPECT_TRUE(kvstart::contains(
        err, "kestrovan: memory card " + card + " refused: its name is too long (at most 4095 bytes)\n"))
        << err;
    const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(f.path("settings.toml"));
    EXPECT_EQ(s.card1.string(), card);
    // Nothing was made under a name cut from it.
    EXPECT_FALSE(exists(f.path(std::string(200, 'z'))));
}

} // namespace

namespace {

// What the launcher's own model made of the hand-off, and whether PLAY went.
struct ModelSaw {
    std::string block_bios;
    int bios_ok = -1;
    std::string bios_message;
    int can_launch = -1;
    int card_enabled[2] = {-1, -1};
    std::string card_failure[2];
};
ModelSaw g_saw;
bool g_answer_with_openbios = false;

// The player looks, answers a refused BIOS with OpenBIOS when asked to,
// and presses PLAY when the model lets it.
int32_t model_answers_and_plays(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info,
                                const char*, const char* disc_path, char* out_disc, int32_t out_size)
{
    static LauncherModel s_model;
    LauncherModel* m = &s_model;
    launcher_model_init(m, block, info, disc_path);
    g_saw.block_bios = block->bios_path;
    g_saw.bios_ok = m->bios_ok;
    g_saw.bios_message = m->bios_message;
    for (int c = 0; c < 2; ++c) {
        g_saw.card_enabled[c] = m->settings.memcard_enabled[c];
        g_saw.card_failure[c] = m->memcards[c].failure;
    }
    // A disc check the test need not wait for: the disc is not the point.
    m->disc_check.verdict = 1;
    g_saw.can_launch = launcher_model_can_launch(m);
    if (g_answer_with_openbios)
        launcher_model_request_bios_path(m, "");
    if (!launcher_model_can_launch(m))
        return LAUNCHER_RESULT_CLOSED;
    launcher_model_commit(m, block);
    block->renderer = 0;
    std::snprintf(out_disc, (size_t)out_size, "%s", launcher_model_effective_rom_path(m));
    return LAUNCHER_RESULT_PLAY;
}

class PathsThroughPlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_without_windows();
        g_saw = ModelSaw{};
        g_answer_with_openbios = false;
        launcher_handoff_set_runner(model_answers_and_plays);
        // The image this build runs when the player takes OpenBIOS.
        kvtest::make_dirs(f_.path("bios"));
        ASSERT_EQ(fake_bios_write_file(f_.path("bios/openbios.bin").c_str(), 1), 0);
        disc_ = f_.path("game.bin");
        kvtest::write_bytes(disc_, kvtest::raw_pattern_image(64));
    }
    void TearDown() override { launcher_handoff_set_runner(nullptr); }
    // A path below the folder longer than the system opens.
    std::string too_long(const std::string& name) const
    {
        std::string p = f_.dir();
        while (p.size() < 4200)
            p += "/" + std::string(200, 'z');
        return p + "/" + name;
    }
    Folder f_{"through_play"};
    std::string disc_;
};

} // namespace

// A BIOS past what the system opens (remembered, or named with --bios over
// a good remembered one) is no "OK, OpenBIOS": the launcher says why and
// PLAY waits for the player's choice, which leaves the remembered path as
// it was. Taking OpenBIOS plays this run on it, and settings.toml keeps the
// player's own path.
TEST_F(PathsThroughPlay, BiosPastThePathLimitIsShownRefusedAndStaysRemembered)
{
    const std::string good = f_.retail_bios();
    const std::string lost = too_long("scph1001.bin");
    const struct {
        const char* name;
        std::string remembered; // [bios] path and bios.cfg
        std::vector<std::string> args;
    } rows[] = {{"remembered", lost, {"--disc", disc_}}, {"named with --bios", good, {"--bios", lost, "--disc", disc_}}};
    for (const auto& row : rows) {
        for (const bool answer : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (answer ? ", OpenBIOS taken" : ", no answer"));
            kvtest::write_text(f_.path("settings.toml"), "[bios]\npath = '" + row.remembered + "'\n");
            kvtest::write_text(f_.path("bios.cfg"), row.remembered + "\n");
            g_saw = ModelSaw{};
            g_answer_with_openbios = answer;
            const CapturedRun run = run_main_captured(f_.exe(), row.args);
            ASSERT_EQ(run.rc, 0) << run.err;
            EXPECT_EQ(g_saw.block_bios, "");
            EXPECT_EQ(g_saw.bios_ok, 0);
            EXPECT_EQ(g_saw.bios_message, "Your BIOS cannot be used: its name is too long (at most 4095 bytes). "
                                          "Browse for it again, or Use OpenBIOS.");
            EXPECT_EQ(g_saw.can_launch, 0);
            EXPECT_TRUE(kvstart::contains(run.err, "kestrovan: BIOS " + lost +
                                                       " refused: its name is too long (at most 4095 bytes)\n"))
                << run.err;
            EXPECT_EQ(kvstart::contains(run.out, "kestrovan runtime: loading BIOS from " + f_.path("bios/openbios.bin")),
                      answer)
                << run.out;
            EXPECT_EQ(KestrovanV4::load_user_settings(f_.path("settings.toml")).bios_path.string(), row.remembered);
            if (!answer)
                EXPECT_EQ(kvtest::read_file(f_.path("bios.cfg")), row.remembered + "\n");
        }
    }
}

// A card the hand-off refuses (past what the system opens, or where its
// save could not land) keeps the player's switch, off included, through
// the launcher and PLAY; the launcher's card slot says why.
TEST_F(PathsThroughPlay, RefusedCardKeepsItsSlotSwitch)
{
    const std::string past = too_long("card1.mcd");
    const std::string folder = kvtest::long_folder_path(f_.dir(), 4070);
    const std::string unsaved = folder + "/card1.mcd"; // 4,080 bytes
    const struct {
        const char* name;
        std::string card;
        bool enabled;
        const char* why;
    } rows[] = {{"past the path limit, slot off", past, false, "its name is too long (at most 4095 bytes)"},
                {"past the path limit, slot on", past, true, "its name is too long (at most 4095 bytes)"},
                {"its save cannot land, slot off", unsaved, false,
                 "its name is too long to be saved (at most 4067 bytes: a save first writes a temporary file with a "
                 "longer name beside it)"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kvtest::write_text(f_.path("settings.toml"), "[memcard]\ncard1 = '" + row.card + "'\nenable1 = " +
                                                         (row.enabled ? "true" : "false") + "\n");
        g_saw = ModelSaw{};
        const CapturedRun run = run_main_captured(f_.exe(), {"--bios", f_.retail_bios(), "--disc", disc_});
        ASSERT_EQ(run.rc, 0) << run.err;
        EXPECT_EQ(g_saw.card_enabled[0], row.enabled ? 1 : 0);
        EXPECT_EQ(g_saw.card_failure[0], std::string("Card refused: ") + row.why + ".");
        EXPECT_TRUE(kvstart::contains(run.err, "kestrovan: memory card " + row.card + " refused: " + row.why + "\n"))
            << run.err;
        const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(f_.path("settings.toml"));
        EXPECT_EQ(s.card1.string(), row.card);
        EXPECT_EQ(s.enable1, row.enabled);
        EXPECT_FALSE(exists(unsaved)) << "no card is made where its saves could not land";
    }
}
