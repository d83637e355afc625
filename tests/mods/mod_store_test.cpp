// The package store: scanning packages/<id>/<version> folders, which version
// a selection means, and the feature and option queries built on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_packages.h"
#include "mods_folder.h"
#include "case_names.h"
#include "other_user.h"

using namespace KestrovanV4;
using namespace modtest;

namespace {

// ---------------------------------------------------------------- scan

using Scan = ModsFolder;

TEST_F(Scan, NoPackagesFolderMeansNothingInstalled)
{
    ModPackageManager m(root / "missing");
    std::string error;
    EXPECT_TRUE(m.scan(&error));
    EXPECT_TRUE(m.packages.empty());
    m.set_root(root);
    EXPECT_TRUE(m.scan(&error));
    EXPECT_TRUE(m.packages.empty());
    EXPECT_TRUE(error.empty());
}

TEST_F(Scan, ReadsVersionsFollowsLinksAndSkipsBrokenManifests)
{
    add_package("alpha", "1.0.0", manifest("alpha", "1.0.0"));
    add_package("alpha", "1.1.0", "format_version = 1\nid = ");     // broken: skipped
    fs::create_directories(root / "packages" / "alpha" / "2.0.0");  // no manifest: skipped
    write_text(root / "packages" / "alpha" / "notes.txt", "a file, not a version");
    // A linked id folder and a linked version folder.
    write_text(root / "elsewhere" / "beta" / "1.0.0" / "manifest.toml", manifest("beta", "1.0.0"));
    write_text(root / "elsewhere" / "gamma-1.0.0" / "manifest.toml", manifest("gamma", "1.0.0"));
    fs::create_symlink("../elsewhere/beta", root / "packages" / "beta");
    fs::create_directories(root / "packages" / "gamma");
    fs::create_symlink("../../elsewhere/gamma-1.0.0", root / "packages" / "gamma" / "1.0.0");

    ModPackageManager m = scanned();
    ASSERT_EQ(m.packages.size(), 3u);
    ASSERT_EQ(m.packages["alpha"].size(), 1u);
    EXPECT_EQ(m.packages["alpha"].begin()->first, "1.0.0");
    EXPECT_EQ(m.packages["alpha"]["1.0.0"].directory, root / "packages" / "alpha" / "1.0.0");
    EXPECT_EQ(m.packages["beta"].count("1.0.0"), 1u);
    EXPECT_EQ(m.packages["gamma"].count("1.0.0"), 1u);
}

// A manifest the reader refuses leaves its version out of the packages but
// not unnamed: the store keeps the reader's reason for each such version,
// and says which package and version it is.
TEST_F(Scan, RefusedManifestsAreKeptWithTheReadersReason)
{
    add_package("alpha", "1.0.0", manifest("alpha", "1.0.0"));
    const fs::path broken = add_package("alpha", "1.1.0", "format_version = 1\nid = ");
    const fs::path derived = add_package(
        "ru", "1.0.0",
        manifest("ru", "1.0.0",
                 "[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" + std::string(64, 'a') +
                     "\"\noutput_size = 4096\n",
                 1));
    ModPackageManager m = scanned();
    ASSERT_EQ(m.packages.size(), 1u);
    ASSERT_EQ(m.refused.size(), 2u);
    ASSERT_EQ(m.refused.at("alpha").count("1.1.0"), 1u);
    const std::string alpha_reason = m.refused.at("alpha").at("1.1.0");
    const std::string ru_reason = m.refused.at("ru").at("1.0.0");
    EXPECT_EQ(alpha_reason.rfind((broken / "manifest.toml").string() + ": ", 0), 0u) << alpha_reason;
    EXPECT_EQ(ru_reason.rfind((derived / "manifest.toml").string() + ": ", 0), 0u) << ru_reason;
    EXPECT_NE(ru_reason.find("output_sha256"), std::string::npos) << ru_reason;
    EXPECT_EQ(m.refused_text(), "mod package alpha 1.1.0 is not loaded: " + alpha_reason +
                                    "\nmod package ru 1.0.0 is not loaded: " + ru_reason);

    // Which selections mean a refused version.
    EXPECT_TRUE(m.selection_refused("ru"));
    EXPECT_FALSE(m.selection_refused("alpha"));  // 1.0.0 is installed and meant
    m.selections["alpha"].version = "1.1.0";
    EXPECT_TRUE(m.selection_refused("alpha"));
    m.selections["ru"].version = "2.0.0";
    EXPECT_FALSE(m.selection_refused("ru"));  // a version that is not there at all

    // A scan after the folders are mended forgets them.
    fs::remove_all(root / "packages" / "ru");
    fs::remove_all(broken);
    m = scanned();
    EXPECT_TRUE(m.refused.empty());
    EXPECT_EQ(m.refused_text(), "");
}

// A package folder that does not match its manifest costs that package
// only: it is kept among the refused with the reason, and the packages
// beside it are installed.
struct MisplacedCase {
    const char* name;
    const char* folder_id;
    const char* folder_version;
    const char* manifest_id;
    const char* manifest_version;
    bool right_folder_too;   // the same package also lies in its own folder
    const char* refused_id;  // where the store keeps it
    const char* refused_version;
    const char* reason;      // after "<manifest path>: "
};

void PrintTo(const MisplacedCase& c, std::ostream* os) { *os << c.name; }

class MisplacedPackage : public ModsFolder, public ::testing::WithParamInterface<MisplacedCase> {};

TEST_P(MisplacedPackage, CostsThatPackageOnly)
{
    const MisplacedCase& c = GetParam();
    add_package("aaa", "1.0.0", manifest("aaa", "1.0.0"));
    const fs::path stray =
        add_package(c.folder_id, c.folder_version, manifest(c.manifest_id, c.manifest_version));
    if (c.right_folder_too)
        add_package(c.manifest_id, c.manifest_version, manifest(c.manifest_id, c.manifest_version));
    add_package("zzz", "1.0.0", manifest("zzz", "1.0.0"));
    ModPackageManager m(root);
    m.selections["kept"].enabled = true;
    std::string error = "untouched";
    EXPECT_TRUE(m.scan(&error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(m.packages.count("aaa"), 1u);
    EXPECT_EQ(m.packages.count("zzz"), 1u);
    EXPECT_EQ(m.packages.count(c.manifest_id), c.right_folder_too ? 1u : 0u);
    EXPECT_EQ(m.packages.size(), c.right_folder_too ? 3u : 2u);
    EXPECT_EQ(m.refused, (ModRefusedMap{{c.refused_id, {{c.refused_version, (stray / "manifest.toml").string() +
                                                                                   ": " + c.reason}}}}));
    EXPECT_EQ(m.refused_text(), std::string("mod package ") + c.refused_id + " " + c.refused_version +
                                    " is not loaded: " + (stray / "manifest.toml").string() + ": " + c.reason);
    EXPECT_TRUE(m.selections.at("kept").enabled);
    // The choices saved for the package its manifest names are kept for it.
    EXPECT_EQ(m.selection_refused(c.manifest_id), !c.right_folder_too);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, MisplacedPackage,
    ::testing::Values(
        MisplacedCase{"AnotherIdFolder", "foo", "1.0.0", "bar", "1.0.0", false, "bar", "1.0.0",
                      "package path does not match manifest id/version: its folder must be packages/bar/1.0.0"},
        MisplacedCase{"ShortVersionFolder", "foo", "1.0", "foo", "1.0.0", false, "foo", "1.0.0",
                      "package path does not match manifest id/version: its folder must be packages/foo/1.0.0"},
        MisplacedCase{"CopyOfAnInstalledOne", "foo-main", "2.0.0", "foo", "2.0.0", true, "foo-main", "2.0.0",
                      "package path does not match manifest id/version: a copy of foo 2.0.0, which is loaded "
                      "from packages/foo/2.0.0"}),
    kvtest::CaseName());

// An entry that stands where a package's folder (or one of its versions)
// should, and is none, costs that package only: a file, a link to a
// folder that is gone, a link loop. It is named with the reason, the
// packages beside it are installed, and the choices saved for it are kept
// (its selection counts as refused).
enum class Odd { File, GoneTarget, Loop };

struct OddFolderCase {
    const char* name;
    Odd odd;
    bool version; // where a version folder should be, else where the id folder should be
    const char* why;
};

void PrintTo(const OddFolderCase& c, std::ostream* os) { *os << c.name; }

class OddPackageFolder : public ModsFolder, public ::testing::WithParamInterface<OddFolderCase> {};

TEST_P(OddPackageFolder, IsNamedAndCostsThatPackageOnly)
{
    const OddFolderCase& c = GetParam();
    add_package("aaa", "1.0.0", manifest("aaa", "1.0.0"));
    add_package("zzz", "1.0.0", manifest("zzz", "1.0.0"));
    const fs::path place = c.version ? root / "packages" / "odd" / "1.0.0" : root / "packages" / "odd";
    fs::create_directories(place.parent_path());
    if (c.odd == Odd::File)
        write_text(place, "not a folder");
    else
        fs::create_symlink(c.odd == Odd::Loop ? place.filename() : fs::path("gone"), place);
    ModPackageManager m(root);
    m.selections["odd"].enabled = true;
    std::string error = "untouched";
    EXPECT_TRUE(m.scan(&error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(m.packages.size(), 2u);
    EXPECT_EQ(m.refused, (ModRefusedMap{{"odd", {{c.version ? "1.0.0" : "", place.string() + ": " + c.why}}}}));
    EXPECT_TRUE(m.selection_refused("odd"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, OddPackageFolder,
    ::testing::Values(OddFolderCase{"a file for the package", Odd::File, false, "not a folder"},
                      OddFolderCase{"a link to a package that is gone", Odd::GoneTarget, false,
                                    "a link to gone, which is not there"},
                      OddFolderCase{"a link loop for the package", Odd::Loop, false,
                                    "a link that cannot be followed: Too many levels of symbolic links"},
                      OddFolderCase{"a file for a version", Odd::File, true, "not a folder"},
                      OddFolderCase{"a link to a version that is gone", Odd::GoneTarget, true,
                                    "a link to gone, which is not there"},
                      OddFolderCase{"a link loop for a version", Odd::Loop, true,
                                    "a link that cannot be followed: Too many levels of symbolic links"}),
    kvtest::CaseName());

// Folders the store may not read cost their packages only: an id folder
// that cannot be listed, and a version folder whose manifest cannot be
// looked for. Root reads everything, so the scan runs in a child that
// permission bits bind.
TEST_F(Scan, FoldersThatCannotBeReadCostTheirPackagesOnly)
{
    add_package("alpha", "1.0.0", manifest("alpha", "1.0.0"));
    const fs::path closed = add_package("closed", "1.0.0", manifest("closed", "1.0.0")).parent_path();
    const fs::path sealed = add_package("beta", "2.0.0", manifest("beta", "2.0.0"));
    add_package("beta", "1.0.0", manifest("beta", "1.0.0"));
    // Mode 0: closed to their owner too.
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    ASSERT_EQ(chmod(sealed.c_str(), 0), 0);
    for (const fs::path& p : {root, root / "packages", root / "packages" / "alpha", root / "packages" / "beta"})
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    const int dir_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const int status = kvtest::as_unprivileged(dir_fd, [] {
        ModPackageManager m(".");
        m.selections["closed"].version = "9.9.9";
        std::string error;
        EXPECT_TRUE(m.scan(&error)) << error;
        EXPECT_EQ(m.packages.count("alpha"), 1u);
        EXPECT_EQ(m.packages.count("beta") ? m.packages.at("beta").count("1.0.0") : 0u, 1u);
        EXPECT_EQ(m.packages.count("closed"), 0u);
        EXPECT_EQ(m.refused, (ModRefusedMap{{"beta", {{"2.0.0", "./packages/beta/2.0.0/manifest.toml: "
                                                                 "Permission denied"}}},
                                            {"closed", {{"", "./packages/closed: Permission denied"}}}}));
        EXPECT_EQ(m.refused_text(), "mod package beta 2.0.0 is not loaded: ./packages/beta/2.0.0/manifest.toml: "
                                    "Permission denied\nmod package closed is not loaded: ./packages/closed: "
                                    "Permission denied");
        // Any version of the folder that could not be listed may be there.
        EXPECT_TRUE(m.selection_refused("closed"));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    close(dir_fd);
    // Open again, so that the fixture can remove them.
    chmod(closed.c_str(), 0755);
    chmod(sealed.c_str(), 0755);
    EXPECT_EQ(status, 0);
}

// Large folders are read by several threads; the result is that of
// reading in order.
TEST_F(Scan, ManyPackagesGiveTheResultOfReadingInOrder)
{
    auto id_of = [](int i) { return "pkg" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
    for (int i = 0; i < 60; i++) {
        add_package(id_of(i), "1.0.0", manifest(id_of(i), "1.0.0"));
        add_package(id_of(i), "2.0.0", manifest(id_of(i), i == 45 || i == 50 ? "2.0.1" : "2.0.0"));
    }
    ModPackageManager m = scanned();
    ASSERT_EQ(m.packages.size(), 60u);
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(m.packages.at(id_of(i)).size(), i == 45 || i == 50 ? 1u : 2u) << i;
    ASSERT_EQ(m.refused.size(), 2u);
    for (int i : {45, 50})
        EXPECT_EQ(m.refused.at(id_of(i)).at("2.0.1"),
                  (root / "packages" / id_of(i) / "2.0.0" / "manifest.toml").string() +
                      ": package path does not match manifest id/version: its folder must be packages/" + id_of(i) +
                      "/2.0.1");
}

TEST_F(Scan, PackagesThatIsNotAFolderCannotBeScanned)
{
    write_text(root / "packages", "not a folder");
    ModPackageManager m(root);
    std::string error;
    EXPECT_FALSE(m.scan(&error));
    EXPECT_EQ(error, "cannot scan packages: " + (root / "packages").string() + ": not a folder");
}

TEST_F(Scan, RescanKeepsSelectionsAndSetRootForgetsBoth)
{
    add_package("alpha", "1.0.0", manifest("alpha", "1.0.0"));
    ModPackageManager m = scanned();
    m.selections["alpha"].version = "9.9.9";
    EXPECT_TRUE(m.scan());
    EXPECT_EQ(m.selections.at("alpha").version, "9.9.9");
    m.set_root(root / "other");
    EXPECT_EQ(m.root, root / "other");
    EXPECT_TRUE(m.packages.empty());
    EXPECT_TRUE(m.selections.empty());
}

// ---------------------------------------------------------------- find_selected

struct SelectedCase {
    std::vector<std::string> installed;
    std::string pinned;
    std::string expected;  // empty: none
};

void PrintTo(const SelectedCase& c, std::ostream* os)
{
    *os << c.installed.size() << " versions, pin '" << c.pinned << "' -> '" << c.expected << "'";
}

class FindSelected : public ::testing::TestWithParam<SelectedCase> {};

TEST_P(FindSelected, PicksTheNewestOrThePin)
{
    ModPackageMap packages;
    for (const std::string& v : GetParam().installed) {
        packages["pkg"][v].id = "pkg";
        packages["pkg"][v].version = v;
    }
    ModSelection s;
    s.version = GetParam().pinned;
    const ModPackage* p = find_selected(packages, "pkg", s);
    if (GetParam().expected.empty()) {
        EXPECT_EQ(p, nullptr);
    } else {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->version, GetParam().expected);
    }
    EXPECT_EQ(find_selected(packages, "other", s), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, FindSelected,
                         ::testing::Values(SelectedCase{{"1.2.0", "1.10.0"}, "", "1.10.0"},
                                           SelectedCase{{"1.2.0", "1.10.0"}, "1.2.0", "1.2.0"},
                                           // A pin that is gone selects nothing, whatever else is installed.
                                           SelectedCase{{"1.2.0", "1.10.0"}, "2.0.0", ""},
                                           SelectedCase{{"1.0.0", "1.0.0-beta"}, "", "1.0.0"},
                                           SelectedCase{{"2.0.0-rc.1", "1.9.9"}, "", "2.0.0-rc.1"},
                                           // Equal rank: the first in text order stays.
                                           SelectedCase{{"01.0.0", "1.0.0"}, "", "01.0.0"},
                                           // Texts that are not versions compare as bytes.
                                           SelectedCase{{"beta", "alpha"}, "", "beta"}, SelectedCase{{}, "", ""}), kvtest::CaseName());

// ---------------------------------------------------------------- features and options

// hud is on by default, camera off; hud has the integer option speed
// (default 2) and the resource art.
ModPackage feature_package()
{
    return Package("pkg")
        .feature("hud", true)
        .feature("camera", false)
        .integer("hud", "speed", 10, "2")
        .resource("hud", "art", "file")
        .p;
}

ModPackage legacy_package()
{
    return Package("old").legacy().integer("legacy", "level", 9, "1").p;
}

TEST(FeatureRules, ExplicitChoiceOverridesTheDeclaredDefault)
{
    const ModPackage p = feature_package();
    const ModFeature& hud = p.features[0];
    const ModFeature& camera = p.features[1];
    ModSelection s;
    EXPECT_TRUE(is_feature_enabled(p, s, hud));
    EXPECT_FALSE(is_feature_enabled(p, s, camera));
    EXPECT_TRUE(has_enabled_feature(p, s));
    s.features["hud"].enabled = false;  // not an explicit choice yet
    EXPECT_TRUE(is_feature_enabled(p, s, hud));
    s.features["hud"].enabled_set = true;
    EXPECT_FALSE(is_feature_enabled(p, s, hud));
    EXPECT_FALSE(has_enabled_feature(p, s));
    // The package-level switch means nothing for a feature-style package.
    s.enabled = true;
    EXPECT_FALSE(has_enabled_feature(p, s));
    s.features["camera"] = {true, true, {}, {}};
    EXPECT_TRUE(is_feature_enabled(p, s, camera));
}

TEST(FeatureRules, LegacyFeatureFollowsThePackageSwitchAndValues)
{
    const ModPackage p = legacy_package();
    ModSelection s;
    EXPECT_FALSE(is_feature_enabled(p, s, p.features[0]));
    EXPECT_EQ(effective_option_value(p, s, "legacy", "level"), "1");
    s.enabled = true;
    s.values["level"] = "7";
    // Feature entries do not reach a legacy feature.
    s.features["legacy"] = {false, true, {{"level", "3"}}, {}};
    EXPECT_TRUE(is_feature_enabled(p, s, p.features[0]));
    EXPECT_EQ(effective_option_value(p, s, "legacy", "level"), "7");
    EXPECT_TRUE(effective_resource_path(p, s, "legacy", "art").empty());
}

TEST(FeatureRules, OptionValuesResourcesAndConditions)
{
    const ModPackage p = feature_package();
    ModSelection s;
    EXPECT_EQ(effective_option_value(p, s, "hud", "speed"), "2");
    EXPECT_EQ(effective_option_value(p, s, "hud", "undeclared"), "");
    EXPECT_EQ(effective_option_value(p, s, "nope", "speed"), "");
    s.values["speed"] = "9";  // package-level values are a legacy package's
    EXPECT_EQ(effective_option_value(p, s, "hud", "speed"), "2");
    s.features["hud"].values["speed"] = "5";
    EXPECT_EQ(effective_option_value(p, s, "hud", "speed"), "5");

    EXPECT_TRUE(effective_resource_path(p, s, "hud", "art").empty());
    s.features["hud"].resources["art"] = "/data/art.png";
    EXPECT_EQ(effective_resource_path(p, s, "hud", "art"), fs::path("/data/art.png"));
    EXPECT_TRUE(effective_resource_path(p, s, "nope", "art").empty());

    EXPECT_TRUE(conditions_match(p, s, "hud", {}));
    EXPECT_TRUE(conditions_match(p, s, "hud", {{"speed", "5"}}));
    EXPECT_FALSE(conditions_match(p, s, "hud", {{"speed", "05"}}));
    EXPECT_FALSE(conditions_match(p, s, "hud", {{"speed", "5"}, {"undeclared", "x"}}));
    EXPECT_TRUE(conditions_match(p, s, "hud", {{"speed", "5"}, {"undeclared", ""}}));
}

TEST(StoreQueries, AnswerForTheSelectedVersionOnly)
{
    ModPackageManager m;
    ModPackage v1 = feature_package();
    ModPackage v2 = feature_package();
    v2.version = "2.0.0";
    v2.features[1].default_enabled = true;
    m.packages["pkg"]["1.0.0"] = v1;
    m.packages["pkg"]["2.0.0"] = v2;
    EXPECT_EQ(m.selected_package("pkg")->version, "2.0.0");
    EXPECT_TRUE(m.feature_enabled("pkg", "camera"));
    EXPECT_EQ(m.selected_feature("pkg", "camera")->id, "camera");
    EXPECT_EQ(m.selected_feature("pkg", "nope"), nullptr);
    EXPECT_FALSE(m.feature_enabled("pkg", "nope"));
    EXPECT_EQ(m.feature_option_value("pkg", "hud", "speed"), "2");
    // Queries answer with the empty selection and do not store one.
    EXPECT_TRUE(m.selections.empty());
    m.selections["pkg"].features["hud"].resources["art"] = "art.png";
    EXPECT_EQ(m.feature_resource_path("pkg", "hud", "art"), fs::path("art.png"));

    m.selections["pkg"].version = "1.0.0";
    EXPECT_FALSE(m.feature_enabled("pkg", "camera"));

    // Pinned to a version that was removed: nothing is selected.
    m.selections["pkg"].version = "3.0.0";
    EXPECT_EQ(m.selected_package("pkg"), nullptr);
    EXPECT_EQ(m.selected_feature("pkg", "hud"), nullptr);
    EXPECT_FALSE(m.feature_enabled("pkg", "hud"));
    EXPECT_EQ(m.feature_option_value("pkg", "hud", "speed"), "");
    EXPECT_TRUE(m.feature_resource_path("pkg", "hud", "art").empty());
    EXPECT_EQ(m.selected_package("unknown"), nullptr);
}

}  // namespace
