// state.toml: the written layout, reading formats 1 and 2 with every
// refusal, texts that need quoting, and a save that never loses the old file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_packages.h"
#include "mods_folder.h"

using namespace KestrovanV4;
using namespace modtest;

namespace {

// Fixture for the tests that write a state.toml, by hand or through save_state, and check either
// the exact bytes on disk or the selections that load_state leaves in a manager. Those that need
// installed packages add them first and take a scanned manager. The others use a manager that has
// never scanned, so reading must work from the file alone.
class StateFile : public ModsFolder {
protected:
    // Serves both to read the file back and as the start of each expected load error, so it must
    // be spelled just as the manager spells the path.
    std::string state_path() const { return (root / "state.toml").string(); }
    // Loads text as state.toml into a fresh manager.
    ModPackageManager load(const std::string& text, bool expect_ok = true, std::string* error = nullptr)
    {
        write_text(root / "state.toml", text);
        // Not scanned, so packages is empty and nothing a test sees in selections can come from a
        // manifest.
        ModPackageManager m(root);
        std::string e;
        // EXPECT rather than ASSERT, because a fatal gtest assertion only compiles in a function
        // returning void. A wrong result is reported and the manager is still returned.
        EXPECT_EQ(m.load_state(&e), expect_ok) << e;
        if (error)
            *error = e;
        return m;
    }
};

TEST_F(StateFile, NothingChosenIsOneLine)
{
    // Neither new nor mods exists yet: loading has to accept that, and saving has to create both
    // levels.
    ModPackageManager m(root / "new" / "mods");
    std::string error;
    ASSERT_TRUE(m.load_state(&error)) << error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    EXPECT_EQ(kvtest::read_file((root / "new/mods/state.toml").string()), "format_version = 2\n");
    // Only the file itself: the temporary one is gone.
    EXPECT_EQ(kvtest::list_dir((root / "new/mods").string()), std::vector<std::string>{"state.toml"});
}

TEST_F(StateFile, NoFileMeansNoSelections)
{
    ModPackageManager m(root);
    // Set before loading so that the empty map below proves load_state clears old entries, not
    // merely that it adds none.
    m.selections["stale"].enabled = true;
    std::string error;
    EXPECT_TRUE(m.load_state(&error));
    EXPECT_TRUE(m.selections.empty());
}

TEST_F(StateFile, WrittenLayout)
{
    // The old package is the legacy kind, whose switch and values sit on the package; feat is the
    // feature kind, whose choices sit in its features.
    add_package("old", "1.0.0", manifest("old", "1.0.0", int_option("legacy", "level", 0, 9, 1), 1));
    add_package("feat", "1.0.0", manifest("feat", "1.0.0", feature("hud", true) + feature("cam", false)));
    ModPackageManager m = scanned();
    ASSERT_TRUE(m.load_state());
    m.selections["old"].enabled = true;
    m.selections["old"].values["level"] = "4";
    m.selections["feat"].version = "1.0.0";
    m.selections["feat"].values["ignored"] = "x";               // not legacy: not written
    m.selections["feat"].features["cam"].values["fov"] = "90";  // no explicit switch: the default
    // The order is enabled, enabled_set, values, resources. Here hud is explicitly switched off
    // although its manifest turns it on, so the file must say false.
    m.selections["feat"].features["hud"] = {false, true, {}, {{"art", "/a/b.png"}}};
    m.selections["feat"].features["ghost"].enabled = true;  // undeclared: the stored switch
    m.selections["gone"].version = "3.0.0";                 // not installed: id and version only
    m.selections["gone"].enabled = true;
    m.selections["gone"].values["x"] = "1";
    ASSERT_TRUE(m.save_state());
    // The match is byte for byte. All package tables come before the feature tables, and both are
    // sorted by id, not by the order set above. What is empty gets no line or table: old has no
    // version line, and hud has no [feature.values]. A feature-style package gets no enabled line
    // either.
    EXPECT_EQ(kvtest::read_file(state_path()),
              "format_version = 2\n"
              "\n[[package]]\nid = \"feat\"\nversion = \"1.0.0\"\n"
              "\n[[package]]\nid = \"gone\"\nversion = \"3.0.0\"\n"
              "\n[[package]]\nid = \"old\"\nenabled = true\n[package.values]\nlevel = \"4\"\n"
              "\n[[feature]]\npackage_id = \"feat\"\nid = \"cam\"\nenabled = false\n[feature.values]\nfov = \"90\"\n"
              "\n[[feature]]\npackage_id = \"feat\"\nid = \"ghost\"\nenabled = true\n"
              "\n[[feature]]\npackage_id = \"feat\"\nid = \"hud\"\nenabled = false\n[feature.resources]\nart = "
              "\"/a/b.png\"\n");

    // Read back: every feature entry is now an explicit choice, and what
    // was not written for the missing legacy package is gone.
    ModPackageManager back = scanned();
    ASSERT_TRUE(back.load_state());
    EXPECT_TRUE(back.selections.at("old").enabled);
    EXPECT_EQ(back.selections.at("old").values.at("level"), "4");
    EXPECT_FALSE(back.selections.at("gone").enabled);
    EXPECT_TRUE(back.selections.at("gone").values.empty());
    EXPECT_TRUE(back.selections.at("feat").values.empty());
    // Before saving, cam had no explicit switch and was written with its declared default, false.
    // Read back it counts as chosen, so a later change of that default would no longer reach it.
    const ModFeatureSelection& cam = back.selections.at("feat").features.at("cam");
    EXPECT_TRUE(cam.enabled_set);
    EXPECT_FALSE(cam.enabled);
    EXPECT_EQ(back.selections.at("feat").features.at("hud").resources.at("art"), "/a/b.png");
}

// A legacy package of an earlier build, whose derived disc lacks the output
// checksum this build asks for.
std::string refused_legacy_manifest(const std::string& version)
{
    // The patch digest has the full 64 hex digits of a SHA-256, so the absent output_sha256
    // remains the reason for refusal.
    return manifest("ru", version,
                    int_option("legacy", "level", 0, 9, 1) +
                        "[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" + std::string(64, 'a') +
                        "\"\noutput_size = 4096\n",
                    1);
}

// The state text is also the expected output, so it must follow the writer's layout exactly:
// sorted ids, a blank line before each table, no lines for empty fields. The name becomes part of
// the gtest name and may hold only letters, digits and underscores.
struct KeptChoice {
    const char* name;
    const char* state;  // state.toml as an earlier build saved it
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of KeptChoice;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const KeptChoice& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one StateFile already has.
class RefusedPackageChoices : public StateFile, public ::testing::WithParamInterface<KeptChoice> {};

// A chosen package whose manifest this build refuses is not installed, but
// the player's switch and values for it are saved as they were read, so a
// build that reads the package again finds them.
TEST_P(RefusedPackageChoices, AreSavedAsTheyWereRead)
{
    // Two refused versions, so that an entry without a pin and a pin to either version all mean a
    // refused package.
    add_package("ru", "1.0.0", refused_legacy_manifest("1.0.0"));
    add_package("ru", "1.1.0", refused_legacy_manifest("1.1.0"));
    add_package("other", "1.0.0", manifest("other", "1.0.0", feature("hud", true)));
    const std::string text = GetParam().state;
    write_text(root / "state.toml", text);
    ModPackageManager m = scanned();
    ASSERT_TRUE(m.load_state());
    // Guards the test itself: were ru installed, saving would take the ordinary legacy path and
    // the comparison below would prove nothing about refused packages.
    EXPECT_EQ(m.packages.count("ru"), 0u);
    ASSERT_TRUE(m.save_state());
    // Contrast with the package that is not there at all in WrittenLayout, which keeps only its id
    // and version. Here the scan found the folder and refused it, so the switch and values must
    // survive too.
    EXPECT_EQ(kvtest::read_file(state_path()), text);
}

INSTANTIATE_TEST_SUITE_P(
    StateFile, RefusedPackageChoices,
    ::testing::Values(
        KeptChoice{"newest_version",
                   "format_version = 2\n"
                   "\n[[package]]\nid = \"other\"\n"
                   "\n[[package]]\nid = \"ru\"\nenabled = true\n[package.values]\nlevel = \"4\"\n"
                   "\n[[feature]]\npackage_id = \"other\"\nid = \"hud\"\nenabled = false\n"},
        KeptChoice{"pinned_version",
                   "format_version = 2\n"
                   "\n[[package]]\nid = \"ru\"\nversion = \"1.0.0\"\nenabled = true\n[package.values]\nlevel = "
                   "\"7\"\n"},
        KeptChoice{"switched_off_with_values",
                   "format_version = 2\n"
                   "\n[[package]]\nid = \"ru\"\nversion = \"1.1.0\"\nenabled = false\n[package.values]\nlevel = "
                   "\"2\"\n"}),
    [](const ::testing::TestParamInfo<KeptChoice>& i) { return std::string(i.param.name); });

TEST_F(StateFile, TextsAndKeysThatNeedQuotingReadBackUnchanged)
{
    add_package("feat", "1.0.0", manifest("feat", "1.0.0", feature("hud", true)));
    ModPackageManager m = scanned();
    ASSERT_TRUE(m.load_state());
    // Quotes, a backslash, LF, CR LF, a tab, control bytes and a two-byte UTF-8 letter. A hex
    // escape takes in every hex digit after it, so keep the space after \x7F when editing.
    const std::string tricky = "say \"hi\" C:\\dir\nnext\r\n\ttab \x01\x1F\x7F end caf\xC3\xA9";
    ModFeatureSelection& hud = m.selections["feat"].features["hud"];
    // Written bare, a.b would be a dotted TOML key and read back as a table a holding b, so the
    // writer has to quote it. The empty key below is likewise valid only in quotes.
    hud.values["a.b"] = tricky;
    hud.values["with space"] = "1";
    hud.values[""] = "empty key";
    hud.values["plain_key-1"] = "";
    hud.resources["art"] = "/tmp/\"quoted\"\\dir\n";
    // This pin matches no installed version, yet the feature table must still be written, since
    // the checks below read hud back.
    m.selections["feat"].version = "1.0.0-\x02";
    ASSERT_TRUE(m.save_state());
    const std::string text = kvtest::read_file(state_path());
    EXPECT_NE(text.find("\"a.b\" = "), std::string::npos);
    // Letters, digits, underscores and hyphens are allowed in a bare TOML key, so this one stays
    // unquoted.
    EXPECT_NE(text.find("plain_key-1 = \"\""), std::string::npos);
    EXPECT_NE(text.find("\\u0001\\u001F\\u007F"), std::string::npos);
    EXPECT_NE(text.find("\\u0002"), std::string::npos);

    ModPackageManager back(root);
    std::string error;
    ASSERT_TRUE(back.load_state(&error)) << error;
    const ModFeatureSelection& read = back.selections.at("feat").features.at("hud");
    // hud still refers into the first manager, so this compares what was read with what that
    // manager holds after saving.
    EXPECT_EQ(read.values, hud.values);
    EXPECT_EQ(read.resources, hud.resources);
    EXPECT_EQ(back.selections.at("feat").version, "1.0.0-\x02");
}

TEST_F(StateFile, ValuesOfEveryScalarTypeAndLenientKeys)
{
    // Wrong types for a package's enabled and version are passed over, leaving false and an empty
    // text, whereas a feature's enabled must be a boolean or the load fails. Integers and booleans
    // among the values become text, and the quoted "x.y" stays one key. The unknown table at the
    // end is ignored, even with a float in it.
    ModPackageManager m = load("format_version = 2\n[[package]]\nid = \"p\"\nenabled = \"yes\"\nversion = 3\n"
                               "[package.values]\na = 5\nb = -3\nc = true\nd = \"fast\"\n\"x.y\" = false\n"
                               "[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = true\n"
                               "[feature.values]\nn = 0\n[feature.resources]\nart = \"/p\"\n"
                               "[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = false\n"
                               "[other]\nignored = 1.5\n");
    const ModSelection& p = m.selections.at("p");
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.version, "");
    EXPECT_EQ(p.values, (std::map<std::string, std::string>{
                            {"a", "5"}, {"b", "-3"}, {"c", "true"}, {"d", "fast"}, {"x.y", "false"}}));
    // A feature table without a package table makes the selection; a later
    // table for the same feature replaces the earlier one.
    const ModSelection& q = m.selections.at("q");
    // The feature's enabled = true does not carry over to the switch of the package entry made for
    // it.
    EXPECT_FALSE(q.enabled);
    EXPECT_TRUE(q.version.empty());
    const ModFeatureSelection& f = q.features.at("f");
    EXPECT_TRUE(f.enabled_set);
    EXPECT_FALSE(f.enabled);
    // The first table gave n and art; both being gone shows that the second table replaces the
    // entry instead of merging into it.
    EXPECT_TRUE(f.values.empty() && f.resources.empty());
}

TEST_F(StateFile, Version1IgnoresFeatureTables)
{
    // The last table has an invalid package id and lacks id and enabled, each of which fails a
    // format 2 load. Under format 1 it must not even be checked, and q must not appear.
    ModPackageManager m = load("format_version = 1\n[[package]]\nid = \"p\"\nenabled = true\nversion = \"1.0.0\"\n"
                               "[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = true\n"
                               "[[feature]]\npackage_id = \"BAD ID\"\n");
    EXPECT_EQ(m.selections.size(), 1u);
    EXPECT_TRUE(m.selections.at("p").enabled);
    EXPECT_EQ(m.selections.at("p").version, "1.0.0");
}

struct LoadFailure {
    const char* name;
    std::string text;
    std::string message;  // after "<path>: "; empty: only the prefix is fixed
};

void PrintTo(const LoadFailure& c, std::ostream* os)
{
    *os << c.name;
}

class LoadFailures : public StateFile, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(LoadFailures, NameTheFileAndTheReason)
{
    std::string error;
    load(GetParam().text, false, &error);
    const std::string prefix = state_path() + ": ";
    // ASSERT, because substr below throws std::out_of_range when the error is shorter than the
    // prefix.
    ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    if (!GetParam().message.empty())
        EXPECT_EQ(error.substr(prefix.size()), GetParam().message);
    else
        EXPECT_GT(error.size(), prefix.size());
}

// Ends inside the [[package]] table, so a line appended directly, such as values = 1, becomes a
// key of package p. kFeat is a complete, valid feature, which leaves the table appended after it
// as the only thing that can fail.
const std::string kPkg = "format_version = 2\n[[package]]\nid = \"p\"\n";
const std::string kFeat = "[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n";

// Ids with a capital, a leading dot or a space are refused, and the NotUtf8 row shows that even a
// comment must be valid UTF-8. Floats and arrays are not accepted as option values, and resource
// paths must be text, so art = 5 fails although 5 would do as an option value.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadFailures,
    ::testing::Values(
        LoadFailure{"Syntax", "format_version = \n", ""},
        LoadFailure{"NoFormatVersion", "[[package]]\nid = \"p\"\n", ""},
        LoadFailure{"FormatVersionText", "format_version = \"2\"\n", ""},
        LoadFailure{"FormatVersion3", "format_version = 3\n", "unsupported state format_version"},
        LoadFailure{"FormatVersion0", "format_version = 0\n", "unsupported state format_version"},
        LoadFailure{"NotUtf8", "format_version = 2\n# caf\xE9\n", ""},
        LoadFailure{"PackageIdMissing", "format_version = 2\n[[package]]\nversion = \"1\"\n", ""},
        LoadFailure{"PackageIdInvalid", "format_version = 2\n[[package]]\nid = \"Big\"\n", "invalid state package id"},
        LoadFailure{"PackageValueFloat", kPkg + "[package.values]\na = 1.5\n", "state option values must be scalar"},
        LoadFailure{"PackageValueArray", kPkg + "values = { a = [1] }\n", "state option values must be scalar"},
        LoadFailure{"PackageValuesNotTable", kPkg + "values = 1\n", ""},
        LoadFailure{"FeatureIdMissing", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nenabled = true\n", ""},
        LoadFailure{"FeaturePackageInvalid",
                    "format_version = 2\n[[feature]]\npackage_id = \".p\"\nid = \"f\"\nenabled = true\n",
                    "invalid state feature identity"},
        LoadFailure{"FeatureIdInvalid",
                    "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"F\"\nenabled = true\n",
                    "invalid state feature identity"},
        LoadFailure{"FeatureEnabledMissing", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\n", ""},
        LoadFailure{"FeatureEnabledText",
                    "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = \"yes\"\n", ""},
        LoadFailure{"FeatureValueFloat", kPkg + kFeat + "[feature.values]\nn = 2.5\n",
                    "state feature option values must be scalar"},
        LoadFailure{"ResourceIdInvalid", kPkg + kFeat + "[feature.resources]\n\"a b\" = \"/x\"\n",
                    "invalid state feature resource id"},
        LoadFailure{"ResourceNotText", kPkg + kFeat + "[feature.resources]\nart = 5\n",
                    "state feature resource paths must be strings"}),
    [](const ::testing::TestParamInfo<LoadFailure>& info) { return std::string(info.param.name); });

TEST_F(StateFile, AFailedLoadKeepsWhatWasReadBeforeIt)
{
    std::string error;
    // Three entries in file order: package p and feature f are good, then g fails on its float
    // value.
    ModPackageManager m = load(kPkg + "enabled = true\n" + kFeat +
                                   "[[feature]]\npackage_id = \"p\"\nid = \"g\"\nenabled = false\n"
                                   "[feature.values]\nbad = 1.5\n",
                               false, &error);
    EXPECT_EQ(error, state_path() + ": state feature option values must be scalar");
    EXPECT_TRUE(m.selections.at("p").enabled);
    // Only f is there: g is not stored with the part of it that was valid. Loading is not all or
    // nothing, so after a false result a caller still holds the entries read before the error.
    EXPECT_EQ(m.selections.at("p").features.size(), 1u);
    EXPECT_TRUE(m.selections.at("p").features.count("f"));
}

// The old file is never deleted to make room: a save that cannot replace it
// leaves it as it was.
TEST_F(StateFile, ASaveThatCannotReplaceTheFileKeepsIt)
{
    ModPackageManager m(root);
    ASSERT_TRUE(m.load_state());
    // Made after the load, which would otherwise meet a folder where the file should be. A file
    // cannot be renamed over a directory, and the entry inside keeps a plain remove from clearing
    // it away.
    fs::create_directories(root / "state.toml" / "held");
    m.selections["p"].enabled = true;
    std::string error;
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error.rfind("cannot publish state: ", 0), 0u) << error;
    EXPECT_TRUE(fs::is_directory(root / "state.toml"));
    // Also shows that the failed save left no temporary file behind.
    EXPECT_EQ(kvtest::list_dir(root.string()), std::vector<std::string>{"state.toml"});
}

TEST_F(StateFile, ASaveWhoseFolderCannotBeMadeSaysSo)
{
    write_text(root / "file", "x");
    // A regular file stands where a parent folder should be. Loading treats that as no state file
    // and succeeds; only saving, which has to create the folder, fails.
    ModPackageManager m(root / "file" / "mods");
    std::string error;
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error, "cannot create mods directory: Not a directory");
}

TEST_F(StateFile, ASavedSelectionReplacesTheOldFileWhole)
{
    ModPackageManager m(root);
    ASSERT_TRUE(m.load_state());
    // No package is installed here, so only id and version would be written; that is why the test
    // tells the two saves apart by version and not by the switch.
    m.selections["a"].version = "1.0.0";
    ASSERT_TRUE(m.save_state());
    m.selections.clear();
    m.selections["b"].version = "2.0.0";
    ASSERT_TRUE(m.save_state());
    ModPackageManager back(root);
    ASSERT_TRUE(back.load_state());
    // A count of one shows that saving writes just the current selections and does not merge in
    // the a entry already on disk.
    EXPECT_EQ(back.selections.size(), 1u);
    EXPECT_EQ(back.selections.at("b").version, "2.0.0");
}

}  // namespace
