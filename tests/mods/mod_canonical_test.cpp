// The canonical text of a plan, byte for byte, and its fingerprint against
// sha256sum.
#include <gtest/gtest.h>

#include "plan_fixture.h"

namespace {

using namespace modtest;

// Plans are built by hand, turned into text by canonical_resolution and compared with literal
// strings, so a change of order, separator or number format shows up at once. The fingerprint is
// the hash of that text; it is checked against an outside tool and against what resolve reports.
// The last test goes through resolve alone and asks which changes to packages and selections move
// the fingerprint.
class ModCanonical : public ModsFolder {};

TEST_F(ModCanonical, EmptyPlansAndTheirFingerprint)
{
    const std::string d(64, 'd');
    const std::string text = canonical_resolution({}, {}, {}, {}, {}, {}, {}, d);
    EXPECT_EQ(text, "source_disc=" + d + "\n");
    // An empty disc hash still gets its line, so the text is never empty.
    EXPECT_EQ(canonical_resolution({}, {}, {}, {}, {}, {}, {}, ""), "source_disc=\n");
    write_text(root / "plan.txt", text);
    EXPECT_EQ(fingerprint_text(text), sha256sum_of(root / "plan.txt"));
    // A manager without packages must hash exactly the text above, which ties resolve to
    // canonical_resolution.
    EXPECT_EQ(ModPackageManager().resolve("g", "", d).fingerprint, fingerprint_text(text));
}

TEST_F(ModCanonical, EveryKindOfLine)
{
    ModPackage p = plan_package("p", "2.1.0");
    p.features.push_back({"off", "", "", "", "General", false});
    // The copy keeps the first option's other settings and moves to the feature that is off, so
    // the plan has an option whose feature is disabled.
    ModOption o = p.options[0];
    o.feature = "off";
    o.id = "w";
    p.options.push_back(o);
    std::map<std::string, ModSelection> sel;
    sel["p"].features["f"].values["v"] = "4";
    sel["p"].features["off"].values["w"] = "9";

    ModResolution::DerivedDisc dd{"vcdiff", "/somewhere/x.vcdiff", std::string(64, '1'), 1048576,
                                  std::string(64, '2'), "p"};
    // Offsets are printed in hex without a prefix, so 0x930 becomes 930, while the derived disc's
    // size stays decimal. The sparse patch prints its whole guard, then each owned run as offset
    // and bytes: {2, {0x11, 0x22}} becomes 2=1122 and a comma.
    const std::string text = canonical_resolution(
        {&p}, sel,
        {whole(ModPatchTarget::disc_raw, 0x930, {0, 0, 0, 0}, {1, 2, 3, 4}, "p", "f"),
         sparse(ModPatchTarget::disc_user, 0x1000, {0xAA, 0xBB, 0xCC, 0xDD}, {{2, {0x11, 0x22}}}, "p", "f"),
         whole(ModPatchTarget::main_exe, 0, {0x0F}, {0xF0}, "p", "f")},
        {overlay(ModPatchTarget::disc_user, 0x800, {1}, "p", "f", std::string(64, 'e'))}, {dd},
        {{"psx.bezel", "p", "f"}}, {{"p", "f", "music", "/music/a b.ogg"}}, "D");
    // The overlay line carries two hashes: first that of its payload, here the single byte 1, then
    // the one passed in.
    const std::string payload_sha = fingerprint_text(std::string(1, '\1'));
    // The disabled feature and its value are listed too, which is why changing them changes the
    // fingerprint.
    EXPECT_EQ(text, "source_disc=D\n"
                    "p@2.1.0\n"
                    "feature:f=enabled\n"
                    "feature:f:v=4\n"
                    "feature:off=disabled\n"
                    "feature:off:w=9\n"
                    "disc_raw@930:00000000>01020304:p:f\n"
                    "sparse_disc_user@1000:guard=aabbccdd:owned=2=1122,:p:f\n"
                    "main_exe@0:0f>f0:p:f\n"
                    "disc_user_overlay@800:" +
                        payload_sha + ":" + std::string(64, 'e') +
                        ":p:f\n"
                        "derived_disc:vcdiff:" +
                        std::string(64, '1') + ":1048576:" + std::string(64, '2') +
                        ":p\n"
                        "plugin:psx.bezel:p:f\n"
                        "resource:p:f:music=/music/a b.ogg\n");
}

TEST(ModFingerprint, ChangesWithAnOffOptionAndWithOrderButNotByItself)
{
    ModPackage p = plan_package("p");
    p.features.push_back({"off", "", "", "", "General", false});
    ModOption o = p.options[0];
    o.feature = "off";
    o.id = "w";
    p.options.push_back(o);
    // The two patches differ only in offset and do not touch each other, so their order can change
    // without a conflict.
    p.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x10, {0}, {1}));
    p.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x20, {0}, {1}));
    ModPackageManager m;
    add(m, p);
    const std::string first = m.resolve("g", "", "").fingerprint;
    ASSERT_EQ(first.size(), 64u);
    // Resolving again with nothing changed must give the same value.
    EXPECT_EQ(m.resolve("g", "", "").fingerprint, first);
    m.selections["p"].features["off"].values["w"] = "1";
    const std::string off_changed = m.resolve("g", "", "").fingerprint;
    EXPECT_NE(off_changed, first);
    m.packages["p"]["1.0.0"].patches[0].order = 7;
    // Compared with off_changed, not first, so that the new order alone has to account for the
    // difference.
    EXPECT_NE(m.resolve("g", "", "").fingerprint, off_changed);
}

} // namespace
