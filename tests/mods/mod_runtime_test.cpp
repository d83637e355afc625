// The mod runtime record: initialisation, commits that index the plan's
// disc patches or fail without touching the plan in force, the stock
// checks of overlays, the saved selection, netplay and plugin activation.
#include <gtest/gtest.h>

#include "captured_output.h"
#include "case_names.h"
#include "disc_builder.h"
#include "launcher/launcher_entry.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "plan_fixture.h"
#include "test_files.h"

namespace {

using namespace modtest;
using Positions = std::vector<uint64_t>;

class ModRuntime : public ModsFolder {
protected:
    void SetUp() override
    {
        ModsFolder::SetUp();
        disc = root.parent_path() / (root.filename().string() + "-game.bin");
        kvtest::write_bytes(disc.string(), kvtest::raw_pattern_image(10));
        exe = root / "SLUS_000.00";
        write_text(exe, "PS-X EXE");
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(root, "vales-cairn", 0x80010000, exe, &error)) << error;
    }
    void TearDown() override
    {
        fs::remove(disc);
        mod_clear_plugins_for_tests();
        ModsFolder::TearDown();
    }
    RuntimeMods& s() { return mod_runtime_state(); }
    ModPackage& install(const ModPackage& p)
    {
        add(s().manager, p);
        return s().manager.packages[p.id][p.version];
    }
    ModOverlay payload_overlay(uint64_t offset, size_t size, const std::string& expected_sha256 = "")
    {
        const std::string bytes(size, 'o');
        const fs::path file = root / ("payload-" + std::to_string(offset) + "-" + std::to_string(size) + ".bin");
        write_text(file, bytes);
        ModOverlay o;
        o.feature = "f";
        o.target = ModPatchTarget::disc_raw;
        o.offset = offset;
        o.file = file;
        o.sha256 = fingerprint_text(bytes);
        o.expected_sha256 = expected_sha256;
        o.payload_size = size;
        return o;
    }

    fs::path disc;
    fs::path exe;
};

TEST_F(ModRuntime, InitialiseFingerprintsTheExecutableAndMasksTheEntry)
{
    EXPECT_TRUE(s().initialized);
    EXPECT_EQ(s().exe_sha256, sha256sum_of(exe));
    EXPECT_EQ(s().entry_address, 0x00010000u);
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(root, "g", 0xA0010000, root / "no-such.exe", &error));
    EXPECT_TRUE(s().exe_sha256.empty());
    EXPECT_TRUE(s().last_error.empty());

    write_text(root / "state.toml", "this is = = not toml");
    EXPECT_FALSE(mod_runtime_initialize(root, "g", 0, exe, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(s().initialized);
    // Uninitialised: a commit changes nothing and succeeds.
    error = "untouched";
    EXPECT_TRUE(mod_runtime_commit(disc, &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(s().disc_path.empty());
    kvtest::CapturedStdout captured_out;
    EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
    EXPECT_EQ(captured_out.text(), "");
    EXPECT_TRUE(error.empty());
}

TEST_F(ModRuntime, CommitIndexesTheDiscPatchesBySector)
{
    ModPackage p = plan_package("p");
    // Overlays are made for one disc, which the package names.
    p.targets.front().disc_sha256 = sha256sum_of(disc);
    p.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x80010000, {0}, {1}));
    // Under the overlay, writing what the overlay puts there.
    p.patches.push_back(literal_patch(ModPatchTarget::disc_raw, 4704, {0}, {'o'}));
    p.patches.push_back(literal_patch(ModPatchTarget::disc_user, 4096, {0}, {1}));
    p.overlays.push_back(payload_overlay(2000, 3000));
    ModOverlay user = payload_overlay(2048, 1);
    user.target = ModPatchTarget::disc_user;
    p.overlays.push_back(user);
    install(p);
    s().applied = true;

    std::string error;
    ASSERT_TRUE(mod_runtime_commit(disc, &error)) << error;
    EXPECT_EQ(s().raw_write_index, (ModSectorIndex{{2, Positions{1}}}));
    EXPECT_EQ(s().user_write_index, (ModSectorIndex{{2, Positions{2}}}));
    EXPECT_EQ(s().raw_overlay_index, (ModSectorIndex{{0, {0}}, {1, {0}}, {2, {0}}}));
    EXPECT_EQ(s().user_overlay_index, (ModSectorIndex{{1, {1}}}));
    EXPECT_FALSE(s().applied);
    EXPECT_TRUE(s().effective_disc_path.empty());
    EXPECT_EQ(s().disc_sha256, sha256sum_of(disc));
    EXPECT_EQ(mod_runtime_fingerprint(), s().active.fingerprint);
    EXPECT_EQ(s().preview.fingerprint, s().active.fingerprint);
    // No choice changed: nothing is written.
    EXPECT_FALSE(fs::exists(root / "state.toml"));
}

TEST_F(ModRuntime, FailedCommitsKeepThePlanInForceAndTheSavedSelection)
{
    ModPackage& p = install(plan_package("p"));
    p.patches.push_back(literal_patch(ModPatchTarget::disc_raw, 4704, {0}, {1}));
    std::string error;
    ASSERT_TRUE(mod_runtime_commit(disc, &error)) << error;
    const std::string active = s().active.fingerprint;
    const std::string saved = kvtest::read_file((root / "state.toml").string());

    // Three errors, one per line.
    s().manager.selections["p"].features["f"].values["v"] = "x";
    ModPackage q = plan_package("q");
    q.dependencies.push_back({"nope", "*"});
    q.conflicts = {"p"};
    install(q);
    EXPECT_FALSE(mod_runtime_commit(disc, &error));
    EXPECT_EQ(error, "p/f: invalid value for v\nq requires enabled package nope\nq conflicts with p");
    EXPECT_EQ(s().last_error, error);
    EXPECT_FALSE(s().preview.ok);
    EXPECT_EQ(s().preview.errors.size(), 3u);
    EXPECT_EQ(s().active.fingerprint, active);
    EXPECT_EQ(s().raw_write_index.size(), 1u);
    EXPECT_EQ(kvtest::read_file((root / "state.toml").string()), saved);
    s().manager.packages.erase("q");
    s().manager.selections.erase("p");

    struct Stock {
        std::string expected_sha256;
        uint64_t offset;
        std::string error;
    };
    const Bytes image = kvtest::raw_pattern_image(10);
    const std::string right = fingerprint_text(std::string(image.begin() + 2000, image.begin() + 2016));
    for (const Stock& c : {Stock{std::string(64, 'a'), 2000, "p/f: stock overlay range checksum failed"},
                           Stock{right, 23520 - 8, "overlay expected range exceeds stock image"}}) {
        p.overlays = {payload_overlay(c.offset, 16, c.expected_sha256)};
        EXPECT_FALSE(mod_runtime_commit(disc, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(s().preview.ok);
        EXPECT_EQ(s().active.fingerprint, active);
        EXPECT_EQ(kvtest::read_file((root / "state.toml").string()), saved);
    }
    p.overlays = {payload_overlay(2000, 16, right)};
    ASSERT_TRUE(mod_runtime_commit(disc, &error)) << error;
    EXPECT_NE(s().active.fingerprint, active);
    EXPECT_TRUE(s().last_error.empty());
}

// A chosen package whose manifest this build refuses: start-up names it and
// the reason on standard error, the launcher's provider answers the same
// words before anything else failed, the game goes on without it, and the
// commit keeps the player's switch and values for it in state.toml.
TEST_F(ModRuntime, ARefusedPackageIsNamedAndItsChoicesKept)
{
    const fs::path folder = add_package(
        "ru", "1.0.0",
        manifest("ru", "1.0.0",
                 int_option("legacy", "level", 0, 9, 1) + "[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
                     std::string(64, 'a') + "\"\noutput_size = 4096\n",
                 1));
    const std::string state =
        "format_version = 2\n\n[[package]]\nid = \"ru\"\nenabled = true\n[package.values]\nlevel = \"4\"\n";
    write_text(root / "state.toml", state);
    std::string error;
    kvtest::CapturedStderr captured_err;
    ASSERT_TRUE(mod_runtime_initialize(root, "vales-cairn", 0x80010000, exe, &error)) << error;
    const std::string said = captured_err.text();
    const std::string reason = s().manager.refused.at("ru").at("1.0.0");
    EXPECT_EQ(reason.rfind((folder / "manifest.toml").string() + ": ", 0), 0u) << reason;
    EXPECT_EQ(said, "kestrovan: mod package ru 1.0.0 is not loaded: " + reason + "\n");
    const DudedoLauncherCModProvider* provider = mod_runtime_launcher_provider();
    EXPECT_STREQ(provider->error(provider->user), ("mod package ru 1.0.0 is not loaded: " + reason).c_str());

    EXPECT_TRUE(mod_runtime_commit(disc, &error)) << error;
    EXPECT_FALSE(mod_runtime_has_selected_mods());
    EXPECT_EQ(kvtest::read_file((root / "state.toml").string()), state);
}

// A package that lies in a folder its manifest does not name beside two
// good ones with choices: start-up names it, the others come with the
// player's choices, a change to them is saved by the commit, and the
// switch and values saved for the misplaced one stay in state.toml.
TEST_F(ModRuntime, AMisplacedPackageCostsItselfOnly)
{
    auto any_disc = [](const std::string& id, const std::string& body) {
        return "format_version = 5\nid = " + q(id) + "\nversion = \"1.0.0\"\nname = " + q(id) +
               "\n[[target]]\ngame_id = \"*\"\n" + body;
    };
    add_package("alpha", "1.0.0", any_disc("alpha", feature("fast", false)));
    add_package("beta", "1.0.0", any_disc("beta", feature("big", true) + int_option("big", "size", 0, 10, 3)));
    const fs::path stray = add_package("gamma", "1.0", any_disc("gamma", int_option("legacy", "level", 0, 9, 1)));
    const std::string state = "format_version = 2\n\n[[package]]\nid = \"alpha\"\n\n[[package]]\nid = \"beta\"\n\n"
                              "[[package]]\nid = \"gamma\"\nenabled = true\n[package.values]\nlevel = \"4\"\n\n"
                              "[[feature]]\npackage_id = \"alpha\"\nid = \"fast\"\nenabled = true\n\n"
                              "[[feature]]\npackage_id = \"beta\"\nid = \"big\"\nenabled = true\n"
                              "[feature.values]\nsize = \"7\"\n";
    write_text(root / "state.toml", state);
    std::string error;
    kvtest::CapturedStderr captured_err;
    ASSERT_TRUE(mod_runtime_initialize(root, "vales-cairn", 0x80010000, exe, &error)) << error;
    const std::string said = captured_err.text();
    const std::string line = "mod package gamma 1.0.0 is not loaded: " + (stray / "manifest.toml").string() +
                             ": package path does not match manifest id/version: its folder must be "
                             "packages/gamma/1.0.0";
    EXPECT_EQ(said, "kestrovan: " + line + "\n");
    const DudedoLauncherCModProvider* pv = mod_runtime_launcher_provider();
    EXPECT_EQ(std::string(pv->error(pv->user)), line);
    EXPECT_TRUE(s().manager.feature_enabled("alpha", "fast"));
    EXPECT_EQ(s().manager.feature_option_value("beta", "big", "size"), "7");

    ASSERT_EQ(pv->feature_set_option(pv->user, "beta", "big", "size", "9"), 1) << pv->error(pv->user);
    ASSERT_TRUE(mod_runtime_commit(disc, &error)) << error;
    EXPECT_TRUE(mod_runtime_has_selected_mods());
    EXPECT_EQ(s().active.packages.size(), 2u);
    std::string saved = state;
    saved.replace(saved.find("size = \"7\""), 10, "size = \"9\"");
    EXPECT_EQ(kvtest::read_file((root / "state.toml").string()), saved);
}

// Saved choices that cannot be read are neither replaced by defaults nor
// overwritten: start-up says why, the launcher's pages say that nothing
// can be changed or saved and refuse changes, and the game starts without
// mods, saying so once.
struct UnreadableChoicesCase {
    const char* name;
    const char* state;  // state.toml, or null for none
    bool packages_file; // a file where the packages folder belongs
    const char* why;    // after "<path>: " (state.toml) or as it stands
};

void PrintTo(const UnreadableChoicesCase& c, std::ostream* os) { *os << c.name; }

class UnreadableChoices : public ModRuntime, public ::testing::WithParamInterface<UnreadableChoicesCase> {};

TEST_P(UnreadableChoices, AreNeitherTakenNorOverwritten)
{
    const UnreadableChoicesCase& c = GetParam();
    if (c.packages_file) {
        write_text(root / "packages", "not a folder");
    } else {
        add_package("alpha", "1.0.0",
                    "format_version = 5\nid = \"alpha\"\nversion = \"1.0.0\"\nname = \"A\"\n[[target]]\n"
                    "game_id = \"*\"\n" +
                        feature("fast", true));
    }
    if (c.state)
        write_text(root / "state.toml", c.state);
    const std::string before = c.state ? c.state : "";
    std::string error;
    kvtest::CapturedStderr captured_err;
    EXPECT_FALSE(mod_runtime_initialize(root, "vales-cairn", 0x80010000, exe, &error));
    (void)captured_err.text();
    const std::string why = c.state ? (root / "state.toml").string() + ": " + c.why
                                    : std::string(c.why) + (root / "packages").string() + ": not a folder";
    EXPECT_EQ(error.rfind(why, 0), 0u) << error;
    EXPECT_EQ(s().unavailable, error);
    const DudedoLauncherCModProvider* pv = mod_runtime_launcher_provider();
    const std::string off = "mods are off for this run, and changes here cannot be saved: " + error;
    EXPECT_EQ(std::string(pv->error(pv->user)), off);
    // No feature shows as taking part: none does this run.
    if (!c.packages_file) {
        DudedoLauncherCModFeature f;
        ASSERT_EQ(pv->feature_get(pv->user, 0, &f), 1);
        EXPECT_STREQ(f.id, "fast");
        EXPECT_EQ(f.enabled, 0);
    }
    EXPECT_EQ(pv->feature_enable(pv->user, "alpha", "fast", 0), 0);
    EXPECT_EQ(pv->set_option(pv->user, "alpha", "level", "2"), 0);
    EXPECT_EQ(std::string(pv->error(pv->user)), off);
    EXPECT_TRUE(s().manager.selections.empty() || c.state);

    // PLAY's commit and the boot's: the game starts without mods, said once.
    kvtest::CapturedStderr captured_err2;
    EXPECT_EQ(pv->commit(pv->user, disc.c_str()), 1);
    EXPECT_TRUE(mod_runtime_commit(disc, &error));
    EXPECT_EQ(captured_err2.text(), "kestrovan: the game starts without mods: " + s().unavailable + "\n");
    EXPECT_TRUE(s().active.packages.empty());
    if (c.state)
        EXPECT_EQ(kvtest::read_file((root / "state.toml").string()), before);
    else
        EXPECT_FALSE(fs::exists(root / "state.toml"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableChoices,
    ::testing::Values(
        UnreadableChoicesCase{"NotToml", "format_version = 2\n[[package]\nid = \"alpha\"\n", false, ""},
        UnreadableChoicesCase{"FutureFormat", "format_version = 3\n", false, "unsupported state format_version"},
        UnreadableChoicesCase{"OneBadValue",
                              "format_version = 2\n\n[[package]]\nid = \"alpha\"\n[package.values]\nlevel = 1.5\n",
                              false, "state option values must be scalar"},
        UnreadableChoicesCase{"PackagesIsAFile", nullptr, true, "cannot scan packages: "}),
    kvtest::CaseName());

// With no package installed, no choice held and no state.toml there is
// nothing to keep: a commit makes no mods folder and writes nothing. A file
// where the folder should be is no folder that is not there: the mods are
// off for the run, said with the reason, and the file stays. A choice held
// is still saved, and one that cannot be says where.
TEST_F(ModRuntime, NothingToKeepIsNotSaved)
{
    std::string error;
    const fs::path absent = root / "absent";
    ASSERT_TRUE(mod_runtime_initialize(absent, "vales-cairn", 0x80010000, exe, &error)) << error;
    EXPECT_TRUE(mod_runtime_commit(disc, &error)) << error;
    EXPECT_FALSE(fs::exists(absent));

    const fs::path stray = root / "stray";
    write_text(stray, "not a folder");
    EXPECT_FALSE(mod_runtime_initialize(stray, "vales-cairn", 0x80010000, exe, &error));
    EXPECT_EQ(error, "cannot scan packages: " + stray.string() + ": not a folder");
    EXPECT_TRUE(mod_runtime_commit(disc, &error)) << error;
    EXPECT_EQ(kvtest::read_file(stray.string()), "not a folder");

    // The file comes after the start.
    ASSERT_TRUE(mod_runtime_initialize(absent, "vales-cairn", 0x80010000, exe, &error)) << error;
    write_text(absent, "not a folder");
    s().manager.selections["p"].enabled = false;
    EXPECT_FALSE(mod_runtime_commit(disc, &error));
    EXPECT_EQ(error, "the mod choices cannot be saved in " + (absent / "state.toml").string() +
                         ": cannot create mods directory: Not a directory");
    fs::remove(absent);

    ASSERT_TRUE(mod_runtime_initialize(absent, "vales-cairn", 0x80010000, exe, &error)) << error;
    s().manager.selections["p"].enabled = false;
    EXPECT_TRUE(mod_runtime_commit(disc, &error)) << error;
    EXPECT_TRUE(fs::exists(absent / "state.toml"));
}

// While a selected package names the disc's fingerprint, the disc is
// hashed once per path.
TEST_F(ModRuntime, TheDiscIsFingerprintedWhenItsPathChanges)
{
    std::string error;
    ASSERT_TRUE(mod_runtime_commit("", &error));
    EXPECT_TRUE(s().disc_sha256.empty());
    EXPECT_EQ(s().active.fingerprint, fingerprint_text("source_disc=\n"));
    install(plan_package("p")).targets.push_back(ModTarget{"*", "", std::string(64, 'a')});
    ASSERT_TRUE(mod_runtime_commit(disc, &error));
    const std::string first = s().disc_sha256;
    EXPECT_EQ(first, sha256sum_of(disc));
    write_text(disc, "changed");
    ASSERT_TRUE(mod_runtime_commit(disc, &error));
    EXPECT_EQ(s().disc_sha256, first);
    ASSERT_TRUE(mod_runtime_commit(exe, &error));
    EXPECT_EQ(s().disc_sha256, sha256sum_of(exe));
}

// The whole image is read for its fingerprint only while a selected
// package pins the disc: a commit without one reads none of it, and one
// that selects such a package later hashes it then.
TEST_F(ModRuntime, TheDiscIsReadWholeOnlyWhileASelectedPackagePinsIt)
{
    const fs::path big = root.parent_path() / (root.filename().string() + "-big.bin");
    const uint64_t size = 48ull << 20;
    kvtest::write_sparse_disc(big.string(), size);
    install(plan_package("loose")).patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x80010000, {0}, {1}));
    std::string error;
    uint64_t before = kvtest::bytes_read_by_process();
    ASSERT_TRUE(mod_runtime_commit(big, &error)) << error;
    EXPECT_LT(kvtest::bytes_read_by_process() - before, size / 4);
    EXPECT_TRUE(s().disc_sha256.empty());

    const std::string sum = sha256sum_of(big);
    install(plan_package("pinned")).targets = {ModTarget{"*", "", sum}};
    before = kvtest::bytes_read_by_process();
    ASSERT_TRUE(mod_runtime_commit(big, &error)) << error;
    EXPECT_GE(kvtest::bytes_read_by_process() - before, size);
    EXPECT_EQ(s().disc_sha256, sum);
    fs::remove(big);
}

// A pinned disc far larger than any CD is refused unread, and the commit
// says why its fingerprint is missing.
TEST_F(ModRuntime, APinnedDiscTooLargeForACdFailsTheCommitWithTheReason)
{
    const fs::path big = root.parent_path() / (root.filename().string() + "-huge.bin");
    kvtest::write_sparse_disc(big.string(), 64ull << 30);
    install(plan_package("p")).targets = {ModTarget{"*", "", std::string(64, 'a')}};
    std::string error;
    const uint64_t before = kvtest::bytes_read_by_process();
    EXPECT_FALSE(mod_runtime_commit(big, &error));
    EXPECT_LT(kvtest::bytes_read_by_process() - before, 32ull << 20);
    EXPECT_EQ(error, "package does not target this game/image: p\ncannot fingerprint image: " + big.string() +
                         " is 64.0 GiB, larger than any CD image (the limit is 2 GiB)");
    fs::remove(big);
}

int g_activations = 0;
std::string g_seen_plugin;

TEST_F(ModRuntime, PluginsActivateOnceAndNetplayDropsThePlan)
{
    g_activations = 0;
    mod_clear_plugins_for_tests();
    ASSERT_TRUE(mod_register_activation_plugin("psx.test", [] {
        ++g_activations;
        const ModResolution::Plugin* p = mod_runtime_state().current_plugin;
        g_seen_plugin = p ? p->package + "/" + p->feature : "none";
    }));
    ModPackage& p = install(plan_package("p"));
    p.plugins.push_back({"f", "psx.test", {}, 0});
    p.patches.push_back(literal_patch(ModPatchTarget::disc_user, 0, {0}, {1}));
    std::string error;
    ASSERT_TRUE(mod_runtime_commit(disc, &error)) << error;
    mod_runtime_activate_plugins();
    EXPECT_EQ(g_activations, 1);
    EXPECT_EQ(g_seen_plugin, "p/f");
    EXPECT_EQ(s().current_plugin, nullptr);

    mod_runtime_enable_disc_patches();
    error = "old";
    kvtest::CapturedStdout captured_out;
    EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
    EXPECT_EQ(captured_out.text(), "kestrovan: mods cleared for netplay (vanilla session)\n");
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(s().active.ok);
    EXPECT_TRUE(s().user_write_index.empty());
    EXPECT_FALSE(s().disc_patches_enabled);
    EXPECT_EQ(s().disc_path, disc);
    mod_runtime_activate_plugins();
    EXPECT_EQ(g_activations, 1);
}

} // namespace
