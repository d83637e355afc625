// The launcher's mod provider: enumeration orders, record filling with
// truncation, option and resource states, diagnostics from the preview,
// and the mutators, installs (in the call and beside the launcher's
// frames) and commits with their error text.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "config/toml_reader.h"
#include "disc_builder.h"
#include "launcher/launcher_entry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "plan_fixture.h"
#include "zip_builder.h"

namespace {

using namespace modtest;

class ModProvider : public ModsFolder {
protected:
    void SetUp() override
    {
        ModsFolder::SetUp();
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(root, "vales-cairn", 0x80010000, root / "none.exe", &error)) << error;
    }
    RuntimeMods& s() { return mod_runtime_state(); }
    const DudedoLauncherCModProvider& pv() { return *mod_runtime_launcher_provider(); }
    ModPackage& install(const ModPackage& p)
    {
        add(s().manager, p);
        return s().manager.packages[p.id][p.version];
    }
};

TEST_F(ModProvider, PackagesAreListedByIdWithTruncatedTexts)
{
    ModPackage b = plan_package("b");
    b.name = std::string(200, 'n');
    for (int i = 0; i < 10; ++i)
        b.author_links.push_back({"link" + std::to_string(i), "https://example.org/" + std::to_string(i)});
    b.author = "Ann";
    install(b);
    install(plan_package("a"));
    // Chosen version not installed: the id is counted but answers nothing.
    install(plan_package("c"));
    s().manager.selections["c"].version = "9.9.9";

    ASSERT_EQ(pv().package_count(nullptr), 3);
    DudedoLauncherCModPackage rec;
    std::memset(&rec, 0x5A, sizeof rec);
    EXPECT_EQ(pv().package_get(nullptr, 3, &rec), 0);
    EXPECT_EQ(pv().package_get(nullptr, -1, &rec), 0);
    EXPECT_EQ(pv().package_get(nullptr, 2, &rec), 0);
    EXPECT_EQ(pv().package_get(nullptr, 0, nullptr), 0);
    EXPECT_EQ(uint8_t(rec.id[0]), 0x5A);  // untouched

    ASSERT_EQ(pv().package_get(nullptr, 0, &rec), 1);
    EXPECT_STREQ(rec.id, "a");
    ASSERT_EQ(pv().package_get(nullptr, 1, &rec), 1);
    EXPECT_STREQ(rec.id, "b");
    EXPECT_EQ(std::string(rec.name), std::string(127, 'n'));
    EXPECT_EQ(rec.author_link_count, 8);
    EXPECT_STREQ(rec.author_links[7].name, "link7");
    EXPECT_EQ(rec.enabled, 1);  // feature f is on by default
    EXPECT_EQ(rec.removable, 0);
    EXPECT_EQ(rec.option_count, 1);
    EXPECT_EQ(rec.notice[0], '\0');
}

TEST_F(ModProvider, VersionsInByteOrderAndWhichAreRemovable)
{
    install(plan_package("p", "1.9.0"));
    install(plan_package("p", "1.10.0"));
    s().manager.selections["p"].version = "1.9.0";
    ASSERT_EQ(pv().version_count(nullptr, "p"), 2);
    EXPECT_EQ(pv().version_count(nullptr, "q"), 0);
    DudedoLauncherCModVersion v;
    ASSERT_EQ(pv().version_get(nullptr, "p", 0, &v), 1);
    EXPECT_STREQ(v.version, "1.10.0");
    EXPECT_EQ(v.selected, 0);
    EXPECT_EQ(v.removable, 1);
    ASSERT_EQ(pv().version_get(nullptr, "p", 1, &v), 1);
    EXPECT_STREQ(v.version, "1.9.0");
    EXPECT_EQ(v.selected, 1);
    EXPECT_EQ(v.removable, 0);  // its feature is on
    EXPECT_EQ(pv().version_get(nullptr, "p", 2, &v), 0);
    EXPECT_EQ(pv().version_get(nullptr, nullptr, 0, &v), 0);
}

TEST_F(ModProvider, FeaturesOptionsAndChoices)
{
    ModPackage a = plan_package("a");
    a.author = "Package author";
    a.features.push_back(ModFeature{"g", "G", "Own author", "desc", "Looks", false, true, false});
    ModOption off;
    off.feature = "f";
    off.id = "off";
    off.type = ModOptionType::boolean;
    off.default_value = "false";
    a.options.push_back(off);
    a.options[0].disabled_by = "off";
    Package choices("x");
    choices.choice("f", "mode", {"one", "two"}).choice("g", "mode", {"three"});
    for (const ModOption& o : choices.p.options)
        a.options.push_back(o);
    install(a);
    install(plan_package("b"));

    ASSERT_EQ(pv().feature_count(nullptr), 3);
    DudedoLauncherCModFeature f;
    ASSERT_EQ(pv().feature_get(nullptr, 0, &f), 1);
    EXPECT_STREQ(f.package_id, "a");
    EXPECT_STREQ(f.id, "f");
    EXPECT_STREQ(f.author, "Package author");  // empty feature author
    EXPECT_EQ(f.option_count, 3);
    ASSERT_EQ(pv().feature_get(nullptr, 1, &f), 1);
    EXPECT_STREQ(f.author, "Own author");
    EXPECT_EQ(f.hidden, 1);
    EXPECT_EQ(f.enabled, 0);
    ASSERT_EQ(pv().feature_get(nullptr, 2, &f), 1);
    EXPECT_STREQ(f.package_id, "b");
    EXPECT_EQ(pv().feature_get(nullptr, 3, &f), 0);

    DudedoLauncherCModOption o;
    for (const char* value : {"true", "TRUE", "1"}) {
        s().manager.selections["a"].features["f"].values["off"] = value;
        ASSERT_EQ(pv().feature_option_get(nullptr, "a", "f", 0, &o), 1);
        EXPECT_STREQ(o.id, "v");
        EXPECT_EQ(o.disabled, std::strcmp(value, "true") == 0) << value;
    }
    ASSERT_EQ(pv().option_get(nullptr, "a", 3, &o), 1);  // package-level: every feature
    EXPECT_STREQ(o.id, "mode");
    EXPECT_EQ(o.choice_count, 1);
    EXPECT_EQ(pv().option_get(nullptr, "a", 4, &o), 0);

    DudedoLauncherCModChoice c;
    ASSERT_EQ(pv().choice_get(nullptr, "a", "mode", 1, &c), 1);  // first "mode" in manifest order
    EXPECT_STREQ(c.value, "two");
    ASSERT_EQ(pv().feature_choice_get(nullptr, "a", "g", "mode", 0, &c), 1);
    EXPECT_STREQ(c.value, "three");
    EXPECT_EQ(pv().feature_choice_get(nullptr, "a", "g", "mode", 1, &c), 0);
}

TEST_F(ModProvider, DiagnosticsNameTheOtherSide)
{
    install(plan_package("a"));
    install(plan_package("b"));
    ModPackage& b = s().manager.packages["b"]["1.0.0"];
    b.features[0].id = "g";
    b.options[0].feature = "g";
    s().preview.diagnostics.push_back({"a/f collides with b/g", "main_exe:0x10-0x11", "a", "f", "b", "g"});
    EXPECT_EQ(pv().diagnostic_count(nullptr, "a", "f"), 1);
    EXPECT_EQ(pv().diagnostic_count(nullptr, "b", "g"), 1);
    DudedoLauncherCModDiagnostic d;
    ASSERT_EQ(pv().diagnostic_get(nullptr, "a", "f", 0, &d), 1);
    EXPECT_EQ(d.severity, 2);
    EXPECT_STREQ(d.other_package, "b");
    EXPECT_STREQ(d.other_feature, "g");
    EXPECT_STREQ(d.resource, "main_exe:0x10-0x11");
    ASSERT_EQ(pv().diagnostic_get(nullptr, "b", "g", 0, &d), 1);
    EXPECT_STREQ(d.other_package, "a");
    EXPECT_STREQ(d.other_feature, "f");
    DudedoLauncherCModFeature f;
    ASSERT_EQ(pv().feature_get(nullptr, 1, &f), 1);
    EXPECT_EQ(f.has_diagnostic, 1);
    EXPECT_STREQ(f.diagnostic, "a/f collides with b/g");
}

TEST_F(ModProvider, ResourceStatus)
{
    ModPackage a = plan_package("a");
    a.resources.push_back(Package("a").resource("f", "dir", "directory").p.resources[0]);
    a.resources.push_back(Package("a").resource("f", "img", "file").p.resources[0]);
    install(a);
    const fs::path file = root / "art.png";
    write_text(file, "x");
    ASSERT_EQ(pv().feature_resource_count(nullptr, "a", "f"), 2);
    DudedoLauncherCModResource r;
    ASSERT_EQ(pv().feature_resource_get(nullptr, "a", "f", 0, &r), 1);
    EXPECT_EQ(r.present, 0);
    EXPECT_STREQ(r.status, "Not selected");
    EXPECT_EQ(pv().feature_resource_set_path(nullptr, "a", "f", "dir", file.c_str()), 0);  // the store refuses
    // A path chosen earlier that is no longer a directory.
    s().manager.selections["a"].features["f"].resources["dir"] = file.string();
    ASSERT_EQ(pv().feature_resource_get(nullptr, "a", "f", 0, &r), 1);
    EXPECT_EQ(r.present, 0);
    EXPECT_STREQ(r.status, "Selected path is missing");
    EXPECT_STREQ(r.path, file.c_str());
    ASSERT_EQ(pv().feature_resource_set_path(nullptr, "a", "f", "img", file.c_str()), 1);
    ASSERT_EQ(pv().feature_resource_get(nullptr, "a", "f", 1, &r), 1);
    EXPECT_EQ(r.present, 1);
    EXPECT_STREQ(r.status, "Selected");
    EXPECT_STREQ(r.format, "file");
    EXPECT_EQ(pv().feature_resource_set_path(nullptr, "a", "f", "img", "\xff\xfe"), 0);
    EXPECT_STRNE(pv().error(nullptr), "");
}

// A path is the bytes the system gives: a disc and an archive whose paths
// are not UTF-8 text (a Latin-1 "é") are used whole; only a resource path,
// which state.toml keeps as TOML text, must be UTF-8, and the store says
// so in its own words.
TEST_F(ModProvider, PathsAreTheBytesTheSystemGives)
{
    const fs::path folder = root / "caf\xE9";
    fs::create_directories(folder);
    const fs::path disc = folder / "jeu\xE9.bin";
    kvtest::write_bytes(disc.string(), kvtest::raw_pattern_image(16));
    EXPECT_EQ(pv().commit(nullptr, disc.c_str()), 1) << pv().error(nullptr);
    EXPECT_EQ(s().disc_path, disc);

    const fs::path archive = folder / "paquet\xE9.psxmod";
    kvtest::ZipEntry entry;
    entry.name = "manifest.toml";
    entry.data = manifest("lat.pkg", "1.0.0", feature("main", false));
    kvtest::write_text(archive.string(), kvtest::build_zip({entry}).bytes);
    EXPECT_EQ(pv().install(nullptr, archive.c_str()), 1) << pv().error(nullptr);
    EXPECT_EQ(s().manager.packages.count("lat.pkg"), 1u);

    ModPackage a = plan_package("a");
    a.resources.push_back(Package("a").resource("f", "img", "file").p.resources[0]);
    install(a);
    const fs::path art = folder / "art\xE9.png";
    write_text(art, "x");
    EXPECT_EQ(pv().feature_resource_set_path(nullptr, "a", "f", "img", art.c_str()), 0);
    EXPECT_STREQ(pv().error(nullptr), "selected resource path is not valid UTF-8");
}

// The launcher is given a chosen path whole, however long; one the system
// cannot take by name reaches it as none, its status saying why: a cut path
// would show (and start the next choice in) another folder.
TEST_F(ModProvider, ResourcePathsAreGivenWholeOrRefusedByTheirReason)
{
    ModPackage a = plan_package("a");
    a.resources.push_back(Package("a").resource("f", "img", "file").p.resources[0]);
    install(a);
    std::string& chosen = s().manager.selections["a"].features["f"].resources["img"];
    DudedoLauncherCModResource r;
    std::string long_path = root.string();
    for (char c : {'d', 'e', 'f', 'g', 'h', 'i'})
        long_path += "/" + std::string(200, c);
    long_path += "/bezel.png";
    ASSERT_GT(long_path.size(), 1100u);
    chosen = long_path;
    ASSERT_EQ(pv().feature_resource_get(nullptr, "a", "f", 0, &r), 1);
    EXPECT_EQ(std::string(r.path), long_path);
    EXPECT_STREQ(r.status, "Selected path is missing");
    std::string past = long_path;
    while (past.size() < 4200)
        past = (root / std::string(200, 'q')).string() + past.substr(root.string().size());
    chosen = past;
    ASSERT_EQ(pv().feature_resource_get(nullptr, "a", "f", 0, &r), 1);
    EXPECT_STREQ(r.path, "");
    EXPECT_EQ(r.present, 0);
    EXPECT_STREQ(r.status, "Selected path cannot be used: its name is too long (at most 4095 bytes)");
}

TEST_F(ModProvider, MutatorsKeepTheErrorAndRefreshThePreview)
{
    install(plan_package("a"));
    // Before the first commit a change leaves the preview empty.
    ASSERT_EQ(pv().feature_set_option(nullptr, "a", "f", "v", "5"), 1);
    EXPECT_TRUE(s().preview.fingerprint.empty());
    EXPECT_EQ(pv().feature_enable(nullptr, "a", "f", 0), 1);
    EXPECT_FALSE(s().manager.feature_enabled("a", "f"));

    const fs::path bad = root / "bad.psxmod";
    write_text(bad, "not a zip");
    s().preview.errors = {"marker"};
    EXPECT_EQ(pv().install(nullptr, bad.c_str()), 0);
    const std::string message = pv().error(nullptr);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(s().preview.errors, (std::vector<std::string>{"marker"}));
    DudedoLauncherCModPackage rec;
    pv().package_get(nullptr, 0, &rec);
    EXPECT_EQ(pv().feature_count(nullptr), 1);
    EXPECT_EQ(pv().error(nullptr), message);  // gets leave it
    EXPECT_EQ(pv().set_option(nullptr, "a", "v", "1"), 0);  // feature-style: refused
    EXPECT_STRNE(pv().error(nullptr), message.c_str());
    EXPECT_EQ(pv().set_option(nullptr, nullptr, "v", "1"), 0);

    // PLAY with a null path commits with an empty one; afterwards every
    // change re-resolves against the recorded disc.
    const fs::path disc = root / "game.bin";
    kvtest::write_bytes(disc.string(), kvtest::raw_pattern_image(2));
    EXPECT_EQ(pv().commit(nullptr, nullptr), 1);
    EXPECT_STREQ(pv().error(nullptr), "");
    ASSERT_EQ(pv().commit(nullptr, disc.c_str()), 1);
    ASSERT_EQ(pv().feature_enable(nullptr, "a", "f", 1), 1);
    EXPECT_TRUE(s().preview.ok);
    EXPECT_FALSE(s().preview.fingerprint.empty());
    EXPECT_NE(s().preview.fingerprint, s().active.fingerprint);

    EXPECT_EQ(pv().set_option(nullptr, "a", "v", "1"), 0);
    EXPECT_EQ(pv().commit_netplay(nullptr, "anything"), 1);
    EXPECT_STREQ(pv().error(nullptr), "");
    EXPECT_EQ(pv().install_extension, nullptr);
}

// A store of many packages on disk, scanned at start-up, and archives of
// more.
class ModProviderInstall : public ModProvider {
protected:
    static constexpr int kOthers = 24;
    void SetUp() override
    {
        ModsFolder::SetUp();
        for (int i = 0; i < kOthers; ++i) {
            const std::string id = "other" + std::to_string(i);
            add_package(id, "1.0.0", manifest(id, "1.0.0", feature("main", false)));
        }
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(root, "vales-cairn", 0x80010000, root / "none.exe", &error)) << error;
        ASSERT_EQ(s().manager.packages.size(), size_t(kOthers));
        archive = make_archive("fresh");
    }
    void TearDown() override
    {
        mod_provider_set_install_gate_for_tests(nullptr);
        ModProvider::TearDown();
    }
    fs::path make_archive(const std::string& id)
    {
        const fs::path path = root / (id + ".psxmod");
        kvtest::ZipEntry entry;
        entry.name = "manifest.toml";
        entry.data = manifest(id, "2.0.0", feature("main", true));
        kvtest::write_text(path.string(), kvtest::build_zip({entry}).bytes);
        return path;
    }
    // Polls as the launcher's frames do until the install has ended.
    int32_t poll_until_ended()
    {
        int32_t rc;
        while ((rc = pv().install_poll(nullptr)) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return rc;
    }
    fs::path archive;
};

// Whether the install runs in the call or beside the frames, only the
// package it put in the store is read (once, from the archive): the other
// packages stay as the start-up scan left them, and the new version is the
// one selected.
TEST_F(ModProviderInstall, OnlyTheInstalledPackageIsRead)
{
    ModPackage& kept = s().manager.packages.at("other3").at("1.0.0");
    kept.name = "changed in memory only";
    size_t installed = kOthers;
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside the frames" : "in the call");
        const std::string id = beside ? "fresh-beside" : "fresh-in-call";
        const fs::path path = make_archive(id);
        const uint64_t before = toml_reader::readings_started();
        if (beside) {
            ASSERT_EQ(pv().install_start(nullptr, path.c_str()), 1) << pv().error(nullptr);
            ASSERT_EQ(poll_until_ended(), 1) << pv().error(nullptr);
        } else {
            ASSERT_EQ(pv().install(nullptr, path.c_str()), 1) << pv().error(nullptr);
        }
        EXPECT_EQ(toml_reader::readings_started() - before, 1u);
        EXPECT_EQ(s().manager.packages.size(), ++installed);
        EXPECT_EQ(s().manager.packages.at("other3").at("1.0.0").name, "changed in memory only");
        const ModPackage* fresh = s().manager.selected_package(id);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->directory, root / "packages" / id / "2.0.0");
        EXPECT_EQ(s().manager.selections.at(id).version, "2.0.0");
        EXPECT_TRUE(s().manager.feature_enabled(id, "main"));
    }
}

std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

void hold_install()
{
    g_held = true;
    while (!g_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Held on its worker, the install changes nothing the launcher reads and
// takes no second install; once let go, the poll takes it in. A failed
// one says what the install in the call says.
TEST_F(ModProviderInstall, BesideTheFramesTheStoreChangesOnlyWhenThePollTakesTheResult)
{
    g_held = false;
    g_release = false;
    mod_provider_set_install_gate_for_tests(hold_install);
    struct Release {
        ~Release() { g_release = true; }
    } release;
    ASSERT_EQ(pv().install_start(nullptr, archive.c_str()), 1) << pv().error(nullptr);
    while (!g_held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pv().install_poll(nullptr), 0);
    EXPECT_EQ(pv().package_count(nullptr), kOthers);
    EXPECT_EQ(pv().install_start(nullptr, archive.c_str()), 0);
    EXPECT_STREQ(pv().error(nullptr), "another package is still being installed");
    EXPECT_FALSE(fs::exists(root / "packages" / "fresh"));
    g_release = true;
    ASSERT_EQ(poll_until_ended(), 1) << pv().error(nullptr);
    EXPECT_EQ(pv().package_count(nullptr), kOthers + 1);
    EXPECT_EQ(pv().install_poll(nullptr), 0);  // nothing runs

    mod_provider_set_install_gate_for_tests(nullptr);
    for (const char* bytes : {"not a zip", ""}) {
        const fs::path bad = root / "bad.psxmod";
        write_text(bad, bytes);
        ASSERT_EQ(pv().install(nullptr, bad.c_str()), 0);
        const std::string in_the_call = pv().error(nullptr);
        ASSERT_FALSE(in_the_call.empty());
        ASSERT_EQ(pv().install_start(nullptr, bad.c_str()), 1);
        EXPECT_EQ(poll_until_ended(), -1);
        EXPECT_EQ(pv().error(nullptr), in_the_call);
    }
    // Installing the same version again is refused as in the call.
    ASSERT_EQ(pv().install_start(nullptr, archive.c_str()), 1);
    EXPECT_EQ(poll_until_ended(), -1);
    EXPECT_STREQ(pv().error(nullptr), "package version is already installed");
    EXPECT_EQ(pv().package_count(nullptr), kOthers + 1);
}

} // namespace
