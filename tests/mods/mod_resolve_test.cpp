// Resolution of stores made by the tests: the selection checks that end it
// early, dependency order, built-in resolvers, the entries collected per
// package, derived discs and target matching.
#include <gtest/gtest.h>

#include "mods/mod_registry.h"
#include "plan_fixture.h"
#include "case_names.h"

namespace {

using namespace modtest;
using Strings = std::vector<std::string>;

// Stores are built in memory, resolved, and the resulting ModResolution compared field by field,
// with errors as an ordered list. The tests follow resolution through its stages: selection
// checks, dependency order, entries from patches, overlays, plugins and resources or from a
// built-in resolver, and finally collisions between writes. The failing cases that look at the
// plan expect it to be empty, not partly filled. Overlay payloads are read from disk, so those
// tests need a folder, and tests that register resolvers clear them afterwards.
const std::string kDisc(64, 'd');

// Takes the package by value and returns it, so calls can be nested with with_write; the default
// "*" accepts whichever version is installed.
ModPackage with_dep(ModPackage p, const std::string& id, const std::string& version = "*")
{
    p.dependencies.push_back({id, version});
    return p;
}

ModPackage with_write(ModPackage p, uint64_t offset)
{
    p.patches.push_back(literal_patch(ModPatchTarget::main_exe, offset, {1}, {2}));
    return p;
}

Strings ids(const ModResolution& r)
{
    Strings out;
    for (const ModPackage* p : r.packages)
        out.push_back(p->id);
    return out;
}

// One store holds a separate fault per package, with ids chosen so that the expected messages
// follow id order. Nothing of the plan may survive, not even for packages that are sound
// themselves, such as eee.
TEST(ModResolve, SelectionErrorsEndResolutionInTheOrderFound)
{
    ModPackageManager m;
    add(m, with_write(plan_package("aaa"), 0x100));
    m.selections["aaa"].version = "9.0.0";  // pinned, not installed
    ModPackage other_game = with_write(plan_package("bbb"), 0x100);
    other_game.targets = {ModTarget{"other-game", "", ""}};
    add(m, other_game);
    // bbb is installed and switched on but aimed at another game, so it does not count as an
    // enabled dependency: ccc gets an error of its own besides bbb's.
    add(m, with_write(with_dep(plan_package("ccc"), "bbb"), 0x100));
    add(m, with_dep(plan_package("ddd"), "eee", ">=2.0.0"));
    // Installed and enabled, but 1.2.0 is below the >=2.0.0 that ddd asks for.
    add(m, plan_package("eee", "1.2.0"));
    ModPackage fff = plan_package("fff");
    fff.conflicts = {"ggg"};
    ModPackage ggg = plan_package("ggg");
    // The two conflicting packages each report the other from their own side, while a conflict
    // with an id that is not installed gives no message.
    ggg.conflicts = {"fff", "not-installed"};
    add(m, fff);
    add(m, ggg);
    ModPackage hhh = plan_package("hhh");
    hhh.resolver = "builtin:nope";
    add(m, hhh);
    add(m, plan_package("iii"));
    // Written straight into the stored selection, past any setter, so it is resolution that has to
    // refuse the value.
    m.selections["iii"].features["f"].values["v"] = "007";
    ModPackage jjj = plan_package("jjj");
    jjj.features.push_back({"g", "Second", "", "", "General", false});
    // Feature g is off by default while f is on, which breaks the constraint; the message uses the
    // display name "Second", not the id.
    jjj.constraints.push_back(requires_constraint("f", "g"));
    add(m, jjj);
    // Switched off and aimed at another game: no error.
    ModPackage off = plan_package("kkk");
    off.targets = {ModTarget{"other-game", "", ""}};
    add(m, off);
    // Feature f is on by default, so without this stored choice the package would be active and
    // its target would be reported.
    m.selections["kkk"].features["f"] = {false, true, {}, {}};

    const ModResolution r = m.resolve("vales-cairn", "", kDisc);
    EXPECT_EQ(r.errors, (Strings{"selected package/version is not installed: aaa",
                                 "package does not target this game/image: bbb", "ccc requires enabled package bbb",
                                 "ddd requires eee >=2.0.0", "fff conflicts with ggg", "ggg conflicts with fff",
                                 "hhh: built-in resolver is unavailable: nope", "iii/f: invalid value for v",
                                 "jjj/f: requires Second to be enabled"}));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.fingerprint.empty());
    EXPECT_TRUE(r.packages.empty());
    EXPECT_TRUE(r.writes.empty());
    EXPECT_TRUE(r.diagnostics.empty());
}

// By id alone the order would be p, q, r. Since p needs q, q moves ahead of it, and r, tied to
// neither, stays last, giving q, p, r. The writes follow the same order, which decides what is
// laid down first.
TEST(ModResolve, DependenciesComeFirstAndIndependentPackagesKeepIdOrder)
{
    ModPackageManager m;
    add(m, with_write(with_dep(plan_package("p"), "q", "^1.0.0"), 0x10));
    add(m, with_write(plan_package("q"), 0x20));
    add(m, with_write(plan_package("r"), 0x30));
    const ModResolution r = m.resolve("g", "", kDisc);
    ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(ids(r), (Strings{"q", "p", "r"}));
    ASSERT_EQ(r.writes.size(), 3u);
    EXPECT_EQ(r.writes[0].package, "q");
    EXPECT_EQ(r.writes[1].package, "p");
    EXPECT_EQ(r.fingerprint.size(), 64u);
    // Resolving an unchanged store again must give the same fingerprint, since it serves to tell
    // plans apart.
    EXPECT_EQ(m.resolve("g", "", kDisc).fingerprint, r.fingerprint);
}

TEST(ModResolve, ACycleIsReportedOnceAndNothingIsBuilt)
{
    ModPackageManager m;
    add(m, with_write(with_dep(plan_package("p"), "q"), 0x10));
    add(m, with_write(with_dep(plan_package("q"), "p"), 0x20));
    const ModResolution r = m.resolve("g", "", kDisc);
    // The loop p, q, p is named once, by its first id, and not again when q is looked at.
    EXPECT_EQ(r.errors, (Strings{"dependency cycle includes p"}));
    EXPECT_TRUE(r.writes.empty());
    EXPECT_TRUE(r.packages.empty());
}

TEST(ModResolve, NothingActiveIsAnEmptyPlanOfTheDisc)
{
    ModPackageManager m;
    ModResolution r = m.resolve("g", "", kDisc);
    EXPECT_TRUE(r.ok);
    // With no package active, the hashed text is just the source disc line, so the plan still
    // depends on which disc is used.
    EXPECT_EQ(r.fingerprint, fingerprint_text("source_disc=" + kDisc + "\n"));
    // A legacy package without a stored choice stays off.
    ModPackage legacy = legacy_package("old");
    legacy.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x10, {1}, {2}, "legacy"));
    add(m, legacy);
    r = m.resolve("g", "", kDisc);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.packages.empty());
    // A legacy package is switched on by the package-level flag, unlike plan_package, whose
    // feature is on without a stored choice.
    m.selections["old"].enabled = true;
    EXPECT_EQ(m.resolve("g", "", kDisc).writes.size(), 1u);
}

struct TargetCase {
    const char* name;
    ModTarget target;
    std::string exe;  // what the caller passes
    bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TargetCase; otherwise a failure would print the parameter as raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ModResolveTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ModResolveTargets, MatchOrReport)
{
    ModPackageManager m;
    ModPackage p = with_write(plan_package("p"), 0x10);
    p.targets = {GetParam().target};
    add(m, p);
    const ModResolution r = m.resolve("vales-cairn", GetParam().exe, kDisc);
    EXPECT_EQ(r.ok, GetParam().matches) << ::testing::PrintToString(r.errors);
    if (!GetParam().matches) {
        EXPECT_EQ(r.errors, (Strings{"package does not target this game/image: p"}));
    }
}

const std::string kExe(64, 'e');
// An empty hash in the target places no demand, and "*" takes any game. A hash that is given must
// equal the caller's: kExe against an empty string fails, as an unknown executable is no match,
// and 64 times 'D' fails against 'd' because case counts. The case names become test names, so
// they may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModResolveTargets,
    ::testing::Values(TargetCase{"any", {"*", "", ""}, "", true},
                      TargetCase{"game", {"vales-cairn", "", kDisc}, "", true},
                      TargetCase{"other_game", {"other", "", ""}, "", false},
                      TargetCase{"exe_hash", {"*", kExe, ""}, kExe, true},
                      TargetCase{"exe_hash_unknown", {"*", kExe, ""}, "", false},
                      TargetCase{"disc_hash_differs", {"*", "", std::string(64, 'a')}, "", false},
                      TargetCase{"hash_case_matters", {"*", "", std::string(64, 'D')}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

class ModResolveBuiltin : public ::testing::Test {
protected:
    void TearDown() override { mod_clear_builtin_resolvers_for_tests(); }
};

TEST_F(ModResolveBuiltin, RegisteredResolverWritesAndReportsFailure)
{
    ASSERT_TRUE(mod_register_builtin_resolver(
        "widen", [](const ModPackage& p, const ModSelection&, const ModBuiltinResolverContext& ctx,
                    std::vector<Write>& writes, Strings&) {
            // The context lists every candidate.
            writes.push_back(whole(ModPatchTarget::main_exe, 0x80010000, {0}, {Bytes::value_type(ctx.packages->size())},
                                   p.id, "f"));
            return true;
        }));
    // Fails without adding a message, so that the caller has to supply the generic one.
    ASSERT_TRUE(mod_register_builtin_resolver(
        "quiet", [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&, std::vector<Write>&,
                    Strings&) { return false; }));
    ASSERT_TRUE(mod_register_builtin_resolver(
        "loud", [](const ModPackage& p, const ModSelection&, const ModBuiltinResolverContext&, std::vector<Write>&,
                   Strings& errors) {
            errors.push_back(p.id + ": table is missing");
            return false;
        }));
    ModPackageManager m;
    ModPackage a = with_write(plan_package("a"), 0x10);  // its patches are not read
    a.resolver = "builtin:widen";
    add(m, a);
    add(m, with_write(plan_package("b"), 0x20));
    ModResolution r = m.resolve("g", "", kDisc);
    ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
    // One write from the resolver and one from b's patch; had a's own patch at 0x10 been read,
    // there would be three.
    ASSERT_EQ(r.writes.size(), 2u);
    EXPECT_EQ(r.writes[0].offset, 0x80010000u);
    // The byte is the size of the candidate list, which holds a and b, hence 2.
    EXPECT_EQ(r.writes[0].bytes, (Bytes{2}));

    ModPackage q = plan_package("q");
    q.resolver = "builtin:quiet";
    add(m, q);
    EXPECT_EQ(m.resolve("g", "", kDisc).errors, (Strings{"q: built-in resolver failed"}));
    ModPackage l = plan_package("l");
    l.resolver = "builtin:loud";
    add(m, l);
    // q is still in the store, yet its generic line is not expected once l, earlier in id order,
    // has given its own text.
    EXPECT_EQ(m.resolve("g", "", kDisc).errors, (Strings{"l: table is missing"}));
}

class ModResolveFiles : public ModsFolder {};

TEST_F(ModResolveFiles, EntryProblemsOfEveryPackageAreAllReported)
{
    const fs::path payload = root / "payload.bin";
    write_text(payload, "ABCD");
    ModPackage p = plan_package("p");
    ModOverlay o;
    o.feature = "f";
    o.target = ModPatchTarget::disc_user;
    o.offset = 0x800;
    o.file = payload;
    o.sha256 = fingerprint_text("ABCD");
    // Size and hash describe the four bytes "ABCD" written above, so this first overlay resolves
    // without an error.
    o.payload_size = 4;
    p.overlays.push_back(o);
    // The second overlay reuses the same record and differs just in its file, so the missing path
    // is its one problem.
    o.file = root / "missing.bin";
    p.overlays.push_back(o);
    p.plugins.push_back({"f", "psx.not-registered", {}, 0});
    p.resources.push_back({"f", "music", "Music", "", "", "", "file", true});
    // The last field marks a resource as required. It is false here, so leaving "extra" unselected
    // gives no error.
    p.resources.push_back({"f", "extra", "Extra", "", "", "", "file", false});
    ModPackageManager m;
    add(m, p);
    ModResolution r = m.resolve("g", "", kDisc);
    // Unlike a failed selection check, a bad entry does not stop the others from being examined:
    // overlay, plugin and resource are each reported in one run.
    EXPECT_EQ(r.errors, (Strings{"p/f: cannot open " + (root / "missing.bin").string(),
                                 "p/f: trusted plugin is unavailable: psx.not-registered",
                                 "p/f: required resource not selected: music"}));

    // Edited after installation: same size, other bytes.
    write_text(payload, "ABCE");
    // The manager holds its own copy of the package, so the change has to be made there and not in
    // p.
    m.packages["p"]["1.0.0"].overlays.pop_back();
    m.packages["p"]["1.0.0"].plugins.clear();
    m.selections["p"].features["f"].resources["music"] = "/music/track.ogg";
    r = m.resolve("g", "", kDisc);
    EXPECT_EQ(r.errors, (Strings{"p/f: overlay payload changed after installation"}));
    // Looking up the unselected "extra" must not add an empty entry to the user's stored choices.
    EXPECT_EQ(m.selections["p"].features["f"].resources.size(), 1u);

    // Putting the bytes back is enough to succeed with the same manager, because the payload is
    // read and hashed again on each resolution.
    write_text(payload, "ABCD");
    r = m.resolve("g", "", kDisc);
    ASSERT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
    ASSERT_EQ(r.overlays.size(), 1u);
    EXPECT_EQ(r.overlays[0].payload, (Bytes{'A', 'B', 'C', 'D'}));
    ASSERT_EQ(r.resources.size(), 1u);
    EXPECT_EQ(r.resources[0].path, "/music/track.ogg");
}

TEST(ModResolve, TwoDerivedDiscsAreRefused)
{
    ModPackage p = legacy_package("old", "x.vcdiff", std::string(64, '1'), 1048576, std::string(64, '2'));
    // Both discs belong to one package, so the limit counts discs and not packages, and the
    // message names "old" twice.
    p.derived_discs.push_back(p.derived_discs[0]);
    ModPackageManager m;
    add(m, p);
    m.selections["old"].enabled = true;
    const ModResolution r = m.resolve("g", "", kDisc);
    EXPECT_EQ(r.errors, (Strings{"more than one derived-disc provider is active: old, old"}));
    EXPECT_TRUE(r.derived_discs.empty());
}

TEST(ModResolve, ACollisionKeepsItsDiagnosticButNoPlan)
{
    ModPackageManager m;
    ModPackage p = plan_package("p");
    p.patches.push_back(literal_patch(ModPatchTarget::disc_raw, 0x930, {0, 0}, {1, 2}));
    ModPackage q = plan_package("q");
    q.patches.push_back(literal_patch(ModPatchTarget::disc_raw, 0x930, {0, 0}, {1, 3}));
    add(m, p);
    add(m, q);
    const ModResolution r = m.resolve("g", "", kDisc);
    // Both patches write 1 at 0x930, which is no collision; at 0x931 they differ, 2 against 3. The
    // range excludes its end, so 0x931-0x932 is that single byte. The later package, q, is the one
    // that reports it.
    EXPECT_EQ(r.errors, (Strings{"q/f collides at disc_raw:0x931-0x932 with p/f"}));
    // The diagnostic outlives the dropped plan, so a caller can still tell which two features
    // clash.
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].other_package, "p");
    EXPECT_TRUE(r.writes.empty());
    EXPECT_TRUE(r.packages.empty());
}

} // namespace
