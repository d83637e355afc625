// Selection changes and the feature constraints that keep a selection
// consistent: every refusal with its message (and nothing changed), the
// requirement and cascade rules, and removing installed versions.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_packages.h"
#include "mods_folder.h"
#include "case_names.h"

using namespace KestrovanV4;
using namespace modtest;

namespace {

// Puts a package straight into the manager's in-memory map, by id and then version, so no manifest
// has to exist on disk. Installing the same id and version again overwrites the earlier one. No
// selection is touched, so a package installed this way runs on its defaults until a test writes
// to m.selections.
void install(ModPackageManager& m, const Package& pkg)
{
    m.packages[pkg.p.id][pkg.p.version] = pkg.p;
}

// The selections as text, to tell whether a refused change left them alone.
std::string dump(const std::map<std::string, ModSelection>& selections)
{
    // The result is compared as one string, so every field a refused change could alter has to
    // appear in it. The selections come from a std::map, so the packages are listed in the same
    // order each time.
    std::string out;
    for (const auto& [id, s] : selections) {
        out += id + (s.enabled ? " on" : " off") + " v=" + s.version;
        for (const auto& [k, v] : s.values)
            out += " " + k + "=" + v;
        for (const auto& [fid, f] : s.features) {
            // Parentheses mark a feature whose enabled_set is false. A change that merely turns
            // such an entry into an explicit choice therefore alters the text too, even when the
            // on/off value stays the same.
            out += " [" + fid + (f.enabled_set ? (f.enabled ? " on" : " off") : (f.enabled ? " (on)" : " (off)"));
            for (const auto& [k, v] : f.values)
                out += " " + k + "=" + v;
            for (const auto& [k, v] : f.resources)
                out += " " + k + ":" + v;
            out += "]";
        }
        out += "\n";
    }
    return out;
}

// ---------------------------------------------------------------- every refusal

class Refusals : public ModsFolder {
protected:
    // Builds the three packages the refusals need: "old" is legacy and healthy, "gone" is pinned
    // to a version it does not have, and "feat" has features. The base SetUp runs first because
    // the steps after it use root.
    void SetUp() override
    {
        ModsFolder::SetUp();
        m.set_root(root);
        // The 9 is the highest value accepted and "1" the default: the tests below store 9 in this
        // option and have 10 refused.
        install(m, Package("old").legacy().integer("legacy", "level", 9, "1"));
        install(m, Package("gone").legacy());
        // Package gives version 1.0.0 unless told otherwise, so this pin points at nothing
        // installed. "gone" is then a known package without a usable version, a different case
        // from an id that is not known at all.
        m.selections["gone"].version = "0.0.1";
        // Each feature serves a group of refusals. "bad" requires a feature that is not declared,
        // so it can never be switched on. "ranged" must keep lo <= hi and starts at 1 and 5, so
        // either option can hold a value that is valid alone and still breaks the pair. "main" has
        // one file resource and one folder resource.
        install(m, Package("feat")
                       .feature("main", true, "Main")
                       .feature("bad", false)
                       .feature("ranged", true)
                       .integer("main", "level", 9, "1")
                       .integer("ranged", "lo", 9, "1", "Low")
                       .integer("ranged", "hi", 9, "5", "High")
                       .ordered("ranged", {"lo", "hi"})
                       .requires_("bad", "nowhere")
                       .resource("main", "art", "file")
                       .resource("main", "dir", "folder"));
        // A real file, so that ResourceFileForFolder fails on the kind of path and not because the
        // path is missing.
        write_text(root / "file.bin", "x");
        // A stored choice gives the before and after texts something to lose. It is also the value
        // that must survive select_version in AcceptedChangesStoreTheirValues.
        m.selections["feat"].features["main"].values["level"] = "4";
    }
    // Each test, and each row of the table, gets a new fixture object and so a new manager; no
    // change carries over to the next.
    ModPackageManager m;
};

using RefusalRun = std::function<bool(ModPackageManager& m, const fs::path& root, std::string* error)>;

// One call that must be refused, with the exact error text. The manager and the folder are passed
// to run as arguments because the table is built before any fixture exists. The error pointer may
// be null.
struct RefusalCase {
    const char* name;
    RefusalRun run;
    const char* message;
};

// set_feature_resource_path of a path below the test's folder.
RefusalRun resource(const char* feature, const char* id, const char* path)
{
    // The captured pointers are copied, which is enough because callers pass string literals. An
    // empty path is handed over as an empty fs::path: root / "" would name the test folder itself,
    // and the case would then meet the check for a file instead of the one for an empty path.
    return [=](ModPackageManager& m, const fs::path& root, std::string* e) {
        return m.set_feature_resource_path("feat", feature, id, *path ? root / path : fs::path(), e);
    };
}

// GoogleTest finds this overload by argument type and prints the case name in failure messages, in
// place of the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the packages prepared by Refusals with GetParam(), so each row runs against the same
// starting state.
class RefusalTable : public Refusals, public ::testing::WithParamInterface<RefusalCase> {};

// Runs one row twice. The first call must return false, give the exact message and leave both the
// selections text and the number of package ids as they were. Because nothing changed, the second
// call meets the same state and must be refused again, this time with a null error pointer.
TEST_P(RefusalTable, NamesTheReasonAndChangesNothing)
{
    const std::string before = dump(m.selections);
    const size_t installed = m.packages.size();
    std::string error;
    EXPECT_FALSE(GetParam().run(m, root, &error));
    EXPECT_EQ(error, GetParam().message);
    EXPECT_EQ(dump(m.selections), before);
    EXPECT_EQ(m.packages.size(), installed);
    // The error text is optional.
    EXPECT_FALSE(GetParam().run(m, root, nullptr));
}

using M = ModPackageManager;

// Some rows depend on the values from SetUp. FeatureOptionInvalid passes "02", a number within the
// limit of 9 that is refused for the way it is written. FeatureOptionBreaksConstraint passes lo =
// 8, valid alone, but hi is still 5 and 8 <= 5 fails. The legacy rows show that the feature calls
// do not accept "legacy" as a feature name, although old's option is declared under it. The last
// argument turns the row name into the test name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTable,
    ::testing::Values(
        RefusalCase{"EnableAbsent",
                    [](M& m, const fs::path&, std::string* e) { return m.set_enabled("nope", true, e); },
                    "package is not installed"},
        RefusalCase{"EnablePinGone",
                    [](M& m, const fs::path&, std::string* e) { return m.set_enabled("gone", true, e); },
                    "package/version is not installed"},
        RefusalCase{"EnableFeatureStyle",
                    [](M& m, const fs::path&, std::string* e) { return m.set_enabled("feat", true, e); },
                    "feature-style packages must be enabled per feature"},
        RefusalCase{"SelectMissingVersion",
                    [](M& m, const fs::path&, std::string* e) { return m.select_version("feat", "2.0.0", e); },
                    "package version is not installed"},
        RefusalCase{"SelectAbsentPackage",
                    [](M& m, const fs::path&, std::string* e) { return m.select_version("nope", "1.0.0", e); },
                    "package version is not installed"},
        RefusalCase{"RemoveMissingVersion",
                    [](M& m, const fs::path&, std::string* e) { return m.remove_version("old", "2.0.0", e); },
                    "package version is not installed"},
        RefusalCase{"OptionAbsent",
                    [](M& m, const fs::path&, std::string* e) { return m.set_option("nope", "a", "1", e); },
                    "package/version is not installed"},
        RefusalCase{"OptionFeatureStyle",
                    [](M& m, const fs::path&, std::string* e) { return m.set_option("feat", "level", "1", e); },
                    "feature-style package options must name a feature"},
        RefusalCase{"OptionUnknown",
                    [](M& m, const fs::path&, std::string* e) { return m.set_option("old", "speed", "1", e); },
                    "unknown package option"},
        RefusalCase{"OptionInvalid",
                    [](M& m, const fs::path&, std::string* e) { return m.set_option("old", "level", "10", e); },
                    "invalid option value"},
        RefusalCase{
            "FeatureOptionNoPackage",
            [](M& m, const fs::path&, std::string* e) { return m.set_feature_option("nope", "main", "level", "2", e); },
            "unknown feature option"},
        RefusalCase{
            "FeatureOptionNoFeature",
            [](M& m, const fs::path&, std::string* e) { return m.set_feature_option("feat", "x", "level", "2", e); },
            "unknown feature option"},
        RefusalCase{"FeatureOptionLegacyFeature",
                    [](M& m, const fs::path&,
                       std::string* e) { return m.set_feature_option("old", "legacy", "level", "2", e); },
                    "unknown feature option"},
        RefusalCase{
            "FeatureOptionNoOption",
            [](M& m, const fs::path&, std::string* e) { return m.set_feature_option("feat", "main", "lo", "2", e); },
            "unknown feature option"},
        RefusalCase{"FeatureOptionInvalid",
                    [](M& m, const fs::path&,
                       std::string* e) { return m.set_feature_option("feat", "main", "level", "02", e); },
                    "invalid feature option value"},
        RefusalCase{
            "FeatureOptionBreaksConstraint",
            [](M& m, const fs::path&, std::string* e) { return m.set_feature_option("feat", "ranged", "lo", "8", e); },
            "feat/ranged: Low must be less than or equal to High"},
        RefusalCase{"FeatureUnknown",
                    [](M& m, const fs::path&, std::string* e) { return m.set_feature_enabled("feat", "x", true, e); },
                    "unknown package feature"},
        RefusalCase{
            "FeatureLegacy",
            [](M& m, const fs::path&, std::string* e) { return m.set_feature_enabled("old", "legacy", true, e); },
            "unknown package feature"},
        RefusalCase{
            "FeatureNoVersion",
            [](M& m, const fs::path&, std::string* e) { return m.set_feature_enabled("gone", "legacy", true, e); },
            "unknown package feature"},
        RefusalCase{"FeatureInvalidRequirement",
                    [](M& m, const fs::path&, std::string* e) { return m.set_feature_enabled("feat", "bad", true, e); },
                    "bad: has an invalid feature requirement"},
        RefusalCase{"ResourceUnknown", resource("main", "nope", "file.bin"), "unknown feature resource"},
        RefusalCase{"ResourceOtherFeature", resource("ranged", "art", "file.bin"), "unknown feature resource"},
        RefusalCase{"ResourceEmptyPath", resource("main", "art", ""), "resource path is empty"},
        RefusalCase{"ResourceFileForFolder", resource("main", "dir", "file.bin"),
                    "selected resource path is not a directory"},
        RefusalCase{"ResourceMissingFolder", resource("main", "dir", "missing"),
                    "selected resource path is not a directory"},
        RefusalCase{"ResourceMissingFile", resource("main", "art", "missing.bin"),
                    "selected resource path is not a file"},
        RefusalCase{"ResourceFolderForFile", resource("main", "art", "."), "selected resource path is not a file"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// state.toml keeps resource paths as TOML text, which must be UTF-8.
TEST_F(Refusals, ResourcePathThatIsNotUtf8IsRefused)
{
    // The byte E9 opens a three-byte sequence in UTF-8, but a dot follows where a continuation
    // byte has to be, so the name is not valid UTF-8. The file is created first so that the
    // refusal comes from the encoding and not from a missing file.
    const fs::path odd = root / "caf\xE9.png";
    write_text(odd, "x");
    const std::string before = dump(m.selections);
    std::string error;
    EXPECT_FALSE(m.set_feature_resource_path("feat", "main", "art", odd, &error));
    EXPECT_EQ(error, "selected resource path is not valid UTF-8");
    EXPECT_EQ(dump(m.selections), before);
}

// The counterpart of the table: the same setters, called with values they accept and without an
// error pointer, return true and store what they were given.
TEST_F(Refusals, AcceptedChangesStoreTheirValues)
{
    EXPECT_TRUE(m.set_enabled("old", true));
    // 9 is the limit itself and is accepted; the table has 10 refused.
    EXPECT_TRUE(m.set_option("old", "level", "9"));
    EXPECT_TRUE(m.selections.at("old").enabled);
    EXPECT_EQ(m.selections.at("old").values.at("level"), "9");

    EXPECT_TRUE(m.select_version("feat", "1.0.0"));
    EXPECT_EQ(m.selections.at("feat").version, "1.0.0");
    // Choosing a version keeps the feature choices.
    EXPECT_EQ(m.selections.at("feat").features.at("main").values.at("level"), "4");

    // Raising hi to 9 keeps the order, as lo is still 1.
    EXPECT_TRUE(m.set_feature_option("feat", "ranged", "hi", "9"));
    // References into the selections are taken after the change they check, so the test does not
    // depend on whether a setter edits the stored entry or replaces it.
    const ModFeatureSelection& ranged = m.selections.at("feat").features.at("ranged");
    EXPECT_EQ(ranged.values.at("hi"), "9");
    // Setting an option creates an entry for the feature but does not decide whether it is on;
    // with enabled_set false the feature keeps following its default from the package.
    EXPECT_FALSE(ranged.enabled_set);

    EXPECT_TRUE(m.set_feature_resource_path("feat", "main", "art", root / "file.bin"));
    EXPECT_TRUE(m.set_feature_resource_path("feat", "main", "dir", root));
    const ModFeatureSelection& main = m.selections.at("feat").features.at("main");
    // The path is stored as it was given, in full, and not relative to the mods folder.
    EXPECT_EQ(main.resources.at("art"), (root / "file.bin").string());
    EXPECT_EQ(main.resources.at("dir"), root.string());
    // A resource path, like an option value, leaves the on/off choice of its feature open.
    EXPECT_FALSE(main.enabled_set);
}

// ---------------------------------------------------------------- requirements and cascade

TEST(FeatureRequirements, SwitchingOnSwitchesOnWhatIsRequiredWithItsValue)
{
    ModPackageManager m;
    install(m, Package("pkg")
                   .feature("a", false)
                   .feature("b", false)
                   .integer("b", "speed", 9, "1")
                   .requires_("a", "b", "speed", "3"));
    // 7 is a valid value chosen beforehand. Starting from it shows that a requirement replaces an
    // explicit choice and does not merely fill in a missing one: speed goes from 7 to the required
    // 3.
    m.selections["pkg"].features["b"].values["speed"] = "7";
    ASSERT_TRUE(m.set_feature_enabled("pkg", "a", true));
    const ModSelection& s = m.selections.at("pkg");
    EXPECT_TRUE(s.features.at("a").enabled && s.features.at("a").enabled_set);
    // The required feature becomes an explicit choice as well, so it no longer depends on its
    // default, which is off.
    EXPECT_TRUE(s.features.at("b").enabled && s.features.at("b").enabled_set);
    EXPECT_EQ(s.features.at("b").values.at("speed"), "3");
}

TEST(FeatureRequirements, ACycleOfRequirementsEnds)
{
    ModPackageManager m;
    install(m, Package("pkg").feature("a", false).feature("b", false).requires_("a", "b").requires_("b", "a"));
    // b needs a, and a needs b again. Following the requirements has to stop at a feature that is
    // already being handled, or this call would not return.
    ASSERT_TRUE(m.set_feature_enabled("pkg", "b", true));
    EXPECT_TRUE(m.feature_enabled("pkg", "a"));
    EXPECT_TRUE(m.feature_enabled("pkg", "b"));
    // Switching one off switches the other off through the cascade.
    ASSERT_TRUE(m.set_feature_enabled("pkg", "a", false));
    EXPECT_FALSE(m.feature_enabled("pkg", "b"));
}

TEST(FeatureRequirements, SwitchingOffRunsDownAChain)
{
    ModPackageManager m;
    install(m, Package("pkg")
                   .feature("a", false)
                   .feature("b", false)
                   .feature("c", false)
                   .feature("free", true)
                   .requires_("a", "b")
                   .requires_("b", "c"));
    // a names only b, and b names c, so c is reached in two steps.
    ASSERT_TRUE(m.set_feature_enabled("pkg", "a", true));
    EXPECT_TRUE(m.feature_enabled("pkg", "c"));
    // Switching c off breaks b, and only then is a broken too. A single pass that looked at a
    // before b would still find b on and leave a running, so the cascade must go on until nothing
    // more changes.
    ASSERT_TRUE(m.set_feature_enabled("pkg", "c", false));
    const ModSelection& s = m.selections.at("pkg");
    for (const char* f : {"a", "b", "c"}) {
        // Features switched off by the cascade are stored as explicit choices, just like c, which
        // was switched off directly.
        EXPECT_TRUE(s.features.at(f).enabled_set) << f;
        EXPECT_FALSE(s.features.at(f).enabled) << f;
    }
    EXPECT_TRUE(m.feature_enabled("pkg", "free"));
    // The cascade writes entries for what it changes. "free" has no requirement, so it stays on by
    // its default and gets no entry.
    EXPECT_FALSE(s.features.count("free"));
}

TEST(FeatureRequirements, ChangingARequiredOptionSwitchesTheRequirerOff)
{
    ModPackageManager m;
    install(m, Package("pkg")
                   .feature("a", false)
                   .feature("b", false)
                   .choice("b", "mode", {"slow", "fast"})
                   .requires_("a", "b", "mode", "fast"));
    // The first choice, "slow", is the default, so switching a on has to set mode to "fast" to
    // meet its requirement.
    ASSERT_TRUE(m.set_feature_enabled("pkg", "a", true));
    EXPECT_EQ(m.feature_option_value("pkg", "b", "mode"), "fast");
    // The option change wins: it is accepted, and the feature whose requirement it breaks is
    // switched off. A broken lo/hi order, by contrast, gets the change refused. b was switched on
    // because of a, but it is not switched off along with it.
    ASSERT_TRUE(m.set_feature_option("pkg", "b", "mode", "slow"));
    EXPECT_FALSE(m.feature_enabled("pkg", "a"));
    EXPECT_TRUE(m.feature_enabled("pkg", "b"));
    EXPECT_EQ(m.feature_option_value("pkg", "b", "mode"), "slow");
}

TEST(FeatureRequirements, AChangeThatStillBreaksAConstraintIsRefusedWhole)
{
    ModPackageManager m;
    // a requires b with lo = 9, but b keeps lo <= hi and hi is 5.
    install(m, Package("pkg")
                   .feature("a", false)
                   .feature("b", false)
                   .integer("b", "lo", 9, "1", "Low")
                   .integer("b", "hi", 9, "5", "High")
                   .ordered("b", {"lo", "hi"})
                   .requires_("a", "b", "lo", "9"));
    std::string error;
    // Switching a on would switch b on and set its lo to 9. With hi at its default of 5, 9 <= 5
    // fails. The message begins with package and feature, here b, where the rule is broken, and
    // not a, which was asked for.
    EXPECT_FALSE(m.set_feature_enabled("pkg", "a", true, &error));
    EXPECT_EQ(error, "pkg/b: Low must be less than or equal to High");
    // The map is still empty, without even a blank entry for "pkg". Code that creates the entry
    // before the constraints have been checked would fail here.
    EXPECT_TRUE(m.selections.empty());
    EXPECT_FALSE(m.feature_enabled("pkg", "b"));
}

TEST(FeatureRequirements, ApplyEmptiesTheVisitingSetAgain)
{
    // a leads to b, and b requires x, which is not declared. The failure thus comes one level
    // below the feature that is asked for.
    const Package pkg = Package("pkg")
                            .feature("a", false)
                            .feature("b", false)
                            .feature("c", false)
                            .requires_("a", "b")
                            .requires_("b", "x");
    ModSelection s;
    std::set<std::string> visiting;
    std::string error;
    EXPECT_FALSE(apply_feature_requirements(pkg.p, s, "a", visiting, &error));
    // The message names the feature that holds the invalid requirement, not the one the call
    // started from.
    EXPECT_EQ(error, "b: has an invalid feature requirement");
    // The set must be cleared on the failing path too. A name left behind would look like a
    // feature still being handled if the caller used the set again.
    EXPECT_TRUE(visiting.empty());
    // b was switched on before its own requirement failed; callers work on
    // a copy.
    EXPECT_TRUE(s.features.at("b").enabled);
    // An entry that was there before the call belongs to the caller. The call succeeds and must
    // leave it in place, removing only names it added itself.
    visiting.insert("c");
    EXPECT_TRUE(apply_feature_requirements(pkg.p, s, "c", visiting, &error));
    EXPECT_EQ(visiting, std::set<std::string>{"c"});
}

TEST(FeatureRequirements, CascadeCreatesExplicitEntriesForDefaults)
{
    const Package pkg = Package("pkg").feature("a", true).feature("b", false).requires_("a", "b");
    ModSelection s;
    // a is on by default while the b it requires is off, and the selection is empty. Switching a
    // off therefore needs an entry with enabled_set true; without one, the default would turn it
    // on again.
    cascade_unsatisfied_feature_requirements(pkg.p, s);
    ASSERT_TRUE(s.features.count("a"));
    EXPECT_TRUE(s.features.at("a").enabled_set);
    EXPECT_FALSE(s.features.at("a").enabled);
    // b was off already, so the cascade has nothing to write for it.
    EXPECT_FALSE(s.features.count("b"));
}

// ---------------------------------------------------------------- the constraint check

struct ConstraintCase {
    const char* name;
    ModConstraint constraint;
    bool satisfied;
    // For a satisfied constraint this is the text the test put there beforehand, which shows that
    // the message is written on failure alone.
    const char* message;
};

void PrintTo(const ConstraintCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

// Starts from a requirement that holds, as the RequiredOn row shows, and changes nothing but the
// kind. The refusal can then come only from the unknown kind.
ModConstraint odd_kind()
{
    ModConstraint c = requires_constraint("on", "named");
    c.kind = static_cast<ModConstraintKind>(7);
    return c;
}

// Needs no folder or manager: the check works on a package and a selection alone.
class ConstraintTable : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(ConstraintTable, DecidesWithItsMessage)
{
    // The selection passed below is empty, so these defaults decide each row. on and named are
    // enabled, off and disabled are not; mode is "slow", plain is "x", lo is 4 and hi is 2. The
    // lower bound is above the upper one on purpose, so one order fails and the reverse holds.
    const Package pkg = Package("pkg")
                            .feature("on", true)
                            .feature("off", false)
                            .feature("named", true, "Named")
                            .feature("bare", true)
                            .feature("disabled", false, "Disabled")
                            .choice("named", "mode", {"slow", "fast"}, "Mode")
                            .choice("named", "plain", {"x", "y"})
                            .integer("on", "lo", 9, "4", "Low")
                            .integer("on", "hi", 9, "2", "High")
                            .choice("on", "word", {"w"});
    // A marker that no failure message equals, so a write on success would be noticed.
    std::string message = "untouched";
    EXPECT_EQ(runtime_constraint_satisfied(pkg.p, ModSelection(), GetParam().constraint, &message),
              GetParam().satisfied);
    EXPECT_EQ(message, GetParam().message);
    // The message argument can be left out, and the answer must stay the same.
    EXPECT_EQ(runtime_constraint_satisfied(pkg.p, ModSelection(), GetParam().constraint), GetParam().satisfied);
}

// Messages use the label where there is one and the id otherwise: disabled appears as "Disabled",
// off as "off", mode as "Mode", plain as "plain". For the ordered rows, {lo, hi} compares 4 <= 2
// and fails, while {hi, lo} compares 2 <= 4 and holds. OrderedOwnerOff names options that its
// feature does not have and still passes, since a feature that is off is not checked any further.
// Something undeclared counts as a requirement that is not met.
INSTANTIATE_TEST_SUITE_P(
    Table, ConstraintTable,
    ::testing::Values(
        // A constraint binds only while its feature is on.
        ConstraintCase{"OwnerOff", requires_constraint("off", "disabled"), true, "untouched"},
        ConstraintCase{"OwnerUndeclared", requires_constraint("nope", "disabled"), true, "untouched"},
        ConstraintCase{"RequiredOn", requires_constraint("on", "named"), true, "untouched"},
        ConstraintCase{"RequiredOffByName", requires_constraint("on", "disabled"), false,
                       "requires Disabled to be enabled"},
        ConstraintCase{"RequiredOffUnnamed", requires_constraint("on", "off"), false, "requires off to be enabled"},
        ConstraintCase{"RequiredUndeclared", requires_constraint("on", "ghost"), false, "requires ghost to be enabled"},
        ConstraintCase{"OptionHolds", requires_constraint("on", "named", "mode", "slow"), true, "untouched"},
        ConstraintCase{"OptionByLabel", requires_constraint("on", "named", "mode", "fast"), false,
                       "requires Named Mode = fast"},
        ConstraintCase{"OptionWithoutLabel", requires_constraint("on", "named", "plain", "y"), false,
                       "requires Named plain = y"},
        ConstraintCase{"OptionUndeclared", requires_constraint("on", "named", "ghost", "1"), false,
                       "requires Named ghost = 1"},
        ConstraintCase{"OrderedBroken", ordered_constraint("on", {"lo", "hi"}), false,
                       "Low must be less than or equal to High"},
        ConstraintCase{"OrderedHolds", ordered_constraint("on", {"hi", "lo"}), true, "untouched"},
        ConstraintCase{"OrderedNotInteger", ordered_constraint("on", {"lo", "word"}), false,
                       "constraint references a non-integer value"},
        ConstraintCase{"OrderedOwnerOff", ordered_constraint("off", {"lo", "hi"}), true, "untouched"},
        ConstraintCase{"UnknownKind", odd_kind(), false, "unsupported constraint kind"}),
    [](const ::testing::TestParamInfo<ConstraintCase>& info) { return std::string(info.param.name); });

TEST(PackageConstraints, ReportTheFirstBrokenOneWithItsFeature)
{
    // a -> c holds because c is on by default; c -> b and a -> b are both broken. The first broken
    // one in the order of declaration belongs to c. A search feature by feature would report a, so
    // the order of these calls matters.
    Package pkg = Package("pkg")
                      .feature("a", true)
                      .feature("b", false)
                      .feature("c", true)
                      .requires_("a", "c")
                      .requires_("c", "b")
                      .requires_("a", "b");
    std::string feature, message;
    EXPECT_FALSE(package_constraints_satisfied(pkg.p, ModSelection(), &feature, &message));
    EXPECT_EQ(feature, "c");
    EXPECT_EQ(message, "requires b to be enabled");
    ModSelection s;
    // The two flags make b explicitly on, with no option values or resources. That meets both
    // broken requirements at once.
    s.features["b"] = {true, true, {}, {}};
    EXPECT_TRUE(package_constraints_satisfied(pkg.p, s, &feature, &message));
}

// ---------------------------------------------------------------- removing versions

using RemoveVersion = ModsFolder;

TEST_F(RemoveVersion, TheActiveVersionStaysOthersGo)
{
    // These packages are written to disk, unlike those from install(), because removal must delete
    // the version's folder as well as its entry in the map.
    add_package("hud", "1.0.0", manifest("hud", "1.0.0", feature("main", true)));
    add_package("hud", "2.0.0", manifest("hud", "2.0.0", feature("main", true)));
    ModPackageManager m = scanned();
    std::string error;
    // Nothing is pinned, so the newer 2.0.0 is the selected version, and it is active because main
    // is on by default.
    EXPECT_FALSE(m.remove_version("hud", "2.0.0", &error));
    EXPECT_EQ(error, "cannot remove an active package version");
    EXPECT_TRUE(fs::exists(root / "packages/hud/2.0.0/manifest.toml"));

    // Not the selected version: never active.
    EXPECT_TRUE(m.remove_version("hud", "1.0.0", &error)) << error;
    EXPECT_FALSE(fs::exists(root / "packages/hud/1.0.0"));
    EXPECT_EQ(m.packages.at("hud").size(), 1u);

    // With its one feature off the package is no longer active, and its selected version may be
    // removed.
    ASSERT_TRUE(m.set_feature_enabled("hud", "main", false));
    EXPECT_TRUE(m.remove_version("hud", "2.0.0", &error)) << error;
    EXPECT_FALSE(fs::exists(root / "packages/hud/2.0.0"));
    // Removing the last version drops the package id too, so that no id stays behind with an empty
    // list of versions.
    EXPECT_FALSE(m.packages.count("hud"));
    // The selection outlives the package.
    EXPECT_TRUE(m.selections.count("hud"));
}

TEST_F(RemoveVersion, AVersionAnActivePackageNeedsStays)
{
    // x is active through main, and its dependency accepts both versions of y added below.
    add_package("x", "1.0.0", manifest("x", "1.0.0", dependency("y", ">=1.0.0") + feature("main", true)));
    add_package("y", "1.2.0", manifest("y", "1.2.0"));
    add_package("y", "1.3.0", manifest("y", "1.3.0"));
    ModPackageManager m = scanned();
    std::string error;
    // 1.3.0 would satisfy x as well; the removal is refused all the same.
    EXPECT_FALSE(m.remove_version("y", "1.2.0", &error));
    // The message names the package that holds the version in place, so the user knows what to
    // switch off.
    EXPECT_EQ(error, "cannot remove a version required by x");
    // The dependency of a package that is not active does not count, so switching off x's one
    // feature frees y 1.2.0.
    ASSERT_TRUE(m.set_feature_enabled("x", "main", false));
    EXPECT_TRUE(m.remove_version("y", "1.2.0", &error)) << error;
    // at("y") relies on 1.3.0 still being installed; the id would be gone if that had been the
    // last version.
    EXPECT_EQ(m.packages.at("y").count("1.2.0"), 0u);
}

TEST_F(RemoveVersion, APinnedVersionThatIsRemovedLeavesNothingSelected)
{
    add_package("old", "1.0.0", manifest("old", "1.0.0"));
    add_package("old", "2.0.0", manifest("old", "2.0.0"));
    ModPackageManager m = scanned();
    // The pin is needed to make the older version the selected one.
    ASSERT_TRUE(m.select_version("old", "1.0.0"));
    // A legacy package that is switched off is not active.
    EXPECT_TRUE(m.remove_version("old", "1.0.0"));
    // 2.0.0 is still installed, but a pin is not replaced by another version: the package has no
    // selected version until the user chooses one.
    EXPECT_EQ(m.selected_package("old"), nullptr);
    EXPECT_EQ(m.selections.at("old").version, "1.0.0");
    std::string error;
    // The same state as "gone" in Refusals, reached here through a real removal, and refused with
    // the same message.
    EXPECT_FALSE(m.set_enabled("old", true, &error));
    EXPECT_EQ(error, "package/version is not installed");
}

}  // namespace
