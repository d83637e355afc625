// The package store: scanning packages/<id>/<version> folders, which version
// a selection means, and the feature and option queries built on it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_packages.h"
#include "mods_folder.h"
#include "case_names.h"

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

TEST_F(Scan, FolderThatDisagreesWithItsManifestStopsTheScan)
{
    add_package("aaa", "1.0.0", manifest("aaa", "1.0.0"));
    const fs::path foo = add_package("foo", "1.0.0", manifest("bar", "1.0.0"));
    add_package("zzz", "1.0.0", manifest("zzz", "1.0.0"));
    ModPackageManager m(root);
    m.selections["kept"].enabled = true;
    std::string error;
    EXPECT_FALSE(m.scan(&error));
    EXPECT_EQ(error, "package path does not match manifest id/version: " + (foo / "manifest.toml").string());
    // What was read before stays; the scan stopped before zzz.
    EXPECT_EQ(m.packages.size(), 1u);
    EXPECT_EQ(m.packages.count("aaa"), 1u);
    EXPECT_TRUE(m.selections.at("kept").enabled);

    fs::remove_all(root / "packages" / "foo");
    const fs::path v = add_package("zzz", "2.0.0", manifest("zzz", "2.0.1"));
    EXPECT_FALSE(m.scan(&error));
    EXPECT_EQ(error, "package path does not match manifest id/version: " + (v / "manifest.toml").string());
}

// Large folders are read by several threads; the result and the first
// error are those of reading in order.
TEST_F(Scan, ManyPackagesGiveTheResultOfReadingInOrder)
{
    auto id_of = [](int i) { return "pkg" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
    for (int i = 0; i < 60; i++) {
        add_package(id_of(i), "1.0.0", manifest(id_of(i), "1.0.0"));
        add_package(id_of(i), "2.0.0", manifest(id_of(i), i == 45 || i == 50 ? "2.0.1" : "2.0.0"));
    }
    ModPackageManager m(root);
    std::string error;
    EXPECT_FALSE(m.scan(&error));
    EXPECT_EQ(error, "package path does not match manifest id/version: " +
                         (root / "packages" / id_of(45) / "2.0.0" / "manifest.toml").string());
    ASSERT_EQ(m.packages.size(), 46u);
    EXPECT_EQ(m.packages.rbegin()->first, id_of(45));
    EXPECT_EQ(m.packages.rbegin()->second.size(), 1u);
    for (int i = 0; i < 45; i++)
        EXPECT_EQ(m.packages.at(id_of(i)).size(), 2u) << i;
}

TEST_F(Scan, PackagesThatIsNotAFolderCannotBeScanned)
{
    write_text(root / "packages", "not a folder");
    ModPackageManager m(root);
    std::string error;
    EXPECT_FALSE(m.scan(&error));
    EXPECT_EQ(error, "cannot scan packages: Not a directory");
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
