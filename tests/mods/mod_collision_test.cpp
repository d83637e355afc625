// The collision rules over plans written as records, and the bytes patches
// produce from encoded option values.
#include <gtest/gtest.h>

#include "plan_fixture.h"
#include "case_names.h"

namespace {

using namespace modtest;
using Strings = std::vector<std::string>;
// The expected errors below print a target by its enumerator name, as in "main_exe:0x100-0x101",
// so these aliases must stay in step with that text.
constexpr auto kMain = ModPatchTarget::main_exe;
constexpr auto kRaw = ModPatchTarget::disc_raw;
constexpr auto kUser = ModPatchTarget::disc_user;

// One row of the collision table. For two records of the same kind, an accepted pair leaves 2,
// while a folded pair and a rejected pair both leave 1, so only the errors tell folding from a
// collision.
struct CollisionCase {
    const char* name;
    std::vector<Write> writes;
    std::vector<ModResolution::Overlay> overlays;
    size_t writes_left;
    size_t overlays_left;
    Strings errors;
    std::string resource;  // of the one diagnostic, empty for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CollisionCase. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const CollisionCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ModCollisions : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(ModCollisions, FoldOrReport)
{
    const CollisionCase& c = GetParam();
    ModResolution plan;
    plan.writes = c.writes;
    plan.overlays = c.overlays;
    // The rules edit the plan in place, so the sizes checked afterwards count what survived, not
    // what was put in.
    apply_collision_rules(plan);
    EXPECT_EQ(plan.errors, c.errors);
    EXPECT_EQ(plan.writes.size(), c.writes_left);
    EXPECT_EQ(plan.overlays.size(), c.overlays_left);
    // An empty resource still allows errors: the invalid-write row expects three errors and not
    // one diagnostic.
    if (c.resource.empty()) {
        EXPECT_TRUE(plan.diagnostics.empty());
    } else {
        // This has to stop the test on failure, since the next line reads the first diagnostic.
        ASSERT_EQ(plan.diagnostics.size(), 1u);
        const ModResolution::Diagnostic& d = plan.diagnostics[0];
        EXPECT_EQ(d.resource, c.resource);
        // The checked at() throws when a row names a resource but lists no error, instead of
        // reading past the end.
        EXPECT_EQ(d.message, c.errors.at(0));
        // In every row that expects a diagnostic, "p" owns the record that stays and "q" the later
        // one that is dropped. A new row with a resource must keep that arrangement, as the owners
        // are fixed here and not taken from the row.
        EXPECT_EQ(d.package, "q");
        EXPECT_EQ(d.other_package, "p");
    }
}

// Four different bytes, so each position can be told apart. A whole write repeats the guard byte
// where it changes nothing, yet that byte still counts as written: {9, 9, 0xA2, 0xA3} and {0xA0,
// 0xA1, 8, 8} collide, while sparse fields over the same halves do not.
const Bytes kGuard{0xA0, 0xA1, 0xA2, 0xA3};

// Reported ranges are half-open and cover the first differing byte only: {1, 2} and {1, 3} at
// 0x930 differ at index 1, giving 0x931-0x932. An overlay at 0x92F is lined up by address first,
// so its index 2 meets the write's index 1. Raw 2352 * 5 + 24 and user 2048 * 5 both begin the
// data of sector 5, yet are accepted because the targets differ. The three invalid writes have a
// replacement shorter than the guard, a field running to 5 in a guard of 4, and an end past the
// 64-bit range.
INSTANTIATE_TEST_SUITE_P(
    Rules, ModCollisions,
    ::testing::Values(
        CollisionCase{"identical_writes_fold",
                      {whole(kRaw, 0x930, kGuard, {1, 2, 3, 4}), whole(kRaw, 0x930, kGuard, {1, 2, 3, 4}, "q", "g")},
                      {}, 1, 0, {}, ""},
        CollisionCase{"different_byte_collides",
                      {whole(kRaw, 0x930, {0, 0}, {1, 2}), whole(kRaw, 0x930, {0, 0}, {1, 3}, "q", "g")},
                      {}, 1, 0, {"q/g collides at disc_raw:0x931-0x932 with p/f"}, "disc_raw:0x931-0x932"},
        CollisionCase{"whole_writes_over_one_guard_collide",
                      {whole(kMain, 0x100, kGuard, {9, 9, 0xA2, 0xA3}), whole(kMain, 0x100, kGuard, {0xA0, 0xA1, 8, 8}, "q", "g")},
                      {}, 1, 0, {"q/g collides at main_exe:0x100-0x101 with p/f"}, "main_exe:0x100-0x101"},
        CollisionCase{"disjoint_fields_are_accepted",
                      {sparse(kMain, 0x100, kGuard, {{0, {9, 9}}}), sparse(kMain, 0x100, kGuard, {{2, {8, 8}}}, "q", "g")},
                      {}, 2, 0, {}, ""},
        CollisionCase{"guards_disagree_where_nobody_writes",
                      {sparse(kUser, 0x1000, kGuard, {{0, {9}}}),
                       sparse(kUser, 0x1000, {0xA0, 0xA1, 0xFF, 0xA3}, {{3, {8}}}, "q", "g")},
                      {}, 1, 0, {"q/g has an incompatible guard at disc_user:0x1002-0x1003 with p/f"},
                      "disc_user:0x1002-0x1003"},
        CollisionCase{"whole_and_field_writing_the_same",
                      {whole(kMain, 0x100, kGuard, {0xA0, 7, 0xA2, 0xA3}), sparse(kMain, 0x100, kGuard, {{1, {7}}}, "q", "g")},
                      {}, 2, 0, {}, ""},
        CollisionCase{"other_target_is_never_compared",
                      {whole(kRaw, 2352 * 5 + 24, {0}, {1}), whole(kUser, 2048 * 5, {0xFF}, {2}, "q", "g")},
                      {}, 2, 0, {}, ""},
        CollisionCase{"user_address_in_lower_case_hex",
                      {whole(kUser, 0xA3C, {0}, {1}), whole(kUser, 0xA3C, {0}, {2}, "q", "g")},
                      {}, 1, 0, {"q/g collides at disc_user:0xa3c-0xa3d with p/f"}, "disc_user:0xa3c-0xa3d"},
        CollisionCase{"invalid_write_has_no_diagnostic",
                      {whole(kMain, 0x100, kGuard, {1, 2, 3}, "q", "g"), sparse(kMain, 0x200, kGuard, {{3, {1, 2}}}, "q", "g"),
                       whole(kMain, UINT64_MAX - 1, kGuard, kGuard, "q", "g")},
                      {}, 0, 0,
                      {"q/g: resolver emitted invalid write", "q/g: resolver emitted invalid write",
                       "q/g: resolver emitted invalid write"},
                      ""},
        CollisionCase{"overlay_matching_a_write",
                      {whole(kRaw, 0x930, {0, 0}, {1, 2})}, {overlay(kRaw, 0x92F, {5, 1, 2, 6}, "q", "g")}, 1, 1, {}, ""},
        CollisionCase{"overlay_differing_from_a_write",
                      {whole(kRaw, 0x930, {0, 0}, {1, 2})}, {overlay(kRaw, 0x92F, {5, 1, 3, 6}, "q", "g")}, 1, 0,
                      {"q/g collides at disc_raw:0x931-0x932 with p/f"}, "disc_raw:0x931-0x932"},
        CollisionCase{"overlays_differing_only_in_stock_hash",
                      {},
                      {overlay(kUser, 0x800, {1, 2}, "p", "f", std::string(64, 'a')),
                       overlay(kUser, 0x800, {1, 2}, "q", "g", std::string(64, 'b'))},
                      0, 2, {}, ""},
        CollisionCase{"identical_overlays_fold",
                      {}, {overlay(kUser, 0x800, {1, 2}), overlay(kUser, 0x800, {1, 2}, "q", "g")}, 0, 1, {}, ""},
        CollisionCase{"overlapping_overlays_disagree",
                      {}, {overlay(kUser, 0x800, {1, 2, 3}), overlay(kUser, 0x801, {2, 4}, "q", "g")}, 0, 1,
                      {"q/g collides at disc_user:0x802-0x803 with p/f"}, "disc_user:0x802-0x803"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModCollisionPlugins, SameOwnerFoldsOtherOwnerCollides)
{
    ModResolution plan;
    // The second entry has the same id and owner as the first and folds silently. The third has
    // the same id from another owner and is dropped with an error. The fourth has an id of its
    // own, so four entries become two.
    plan.plugins = {{"psx.bezel", "p", "f"}, {"psx.bezel", "p", "f"}, {"psx.bezel", "q", "g"}, {"psx.other", "q", "g"}};
    apply_collision_rules(plan);
    ASSERT_EQ(plan.plugins.size(), 2u);
    EXPECT_EQ(plan.plugins[1].id, "psx.other");
    EXPECT_EQ(plan.errors, (Strings{"q/g collides at plugin:psx.bezel with p/f"}));
    ASSERT_EQ(plan.diagnostics.size(), 1u);
    EXPECT_EQ(plan.diagnostics[0].resource, "plugin:psx.bezel");
}

// Patches of the package "p", feature "f", with option "v" stored as value.
struct EncodingCase {
    const char* name;
    ModPatch patch;
    std::string value;
    bool writes;     // a write is produced
    Bytes bytes;     // its bytes (whole) or, for a field write, its fields joined
    std::string error;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

// The literal replacement stays empty because the option supplies the bytes. They go at index `at`
// of the guard, and the guard fills the rest: 4660 is 0x1234, so u16le at 2 over AA BB CC DD gives
// AA BB 34 12.
ModPatch from_option(ModValueEncoding e, uint64_t at, Bytes guard, int64_t addend = 0, bool omit = false)
{
    ModPatch p = literal_patch(kMain, 0x80010000, std::move(guard), {});
    p.replace_from_option = "v";
    p.encoding = e;
    p.replace_from_offset = at;
    // Added to the option's value before encoding: 1 with an addend of 0x100 becomes 0x101, stored
    // as 01 01 00 00.
    p.addend = addend;
    p.omit_when_default = omit;
    return p;
}

ModPatch fields(std::vector<ModPatchField> f, Bytes guard)
{
    ModPatch p = literal_patch(kMain, 0x80010000, std::move(guard), {});
    p.fields = std::move(f);
    return p;
}

// Unlike from_option, the offset here belongs to one field, and guard bytes outside the fields are
// not part of the write.
ModPatchField field_option(uint64_t at, ModValueEncoding e, const std::string& option = "v")
{
    ModPatchField f;
    f.offset = at;
    f.option = option;
    f.encoding = e;
    return f;
}

ModPatchField field_literal(uint64_t at, Bytes b)
{
    ModPatchField f;
    f.offset = at;
    f.replace = std::move(b);
    return f;
}

// A MIPS lui and ori pair on one register, little-endian with zero immediates, so the immediate is
// the low two bytes of each word. 2148676694 is 0x80123456: 0x8012 goes to bytes 0 and 1, 0x3456
// to bytes 4 and 5, and the opcode bytes between them stay.
const Bytes kLuiOri{0x00, 0x00, 0x04, 0x3C, 0x00, 0x00, 0x84, 0x34};

class ModEncodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(ModEncodings, Produce)
{
    const EncodingCase& c = GetParam();
    ModPackage p = plan_package("p");
    p.patches.push_back(c.patch);
    ModPackageManager m;
    add(m, p);
    // An empty value means the option is left unset, so the row exercises the package's default
    // and not an empty string.
    if (!c.value.empty())
        set_v(m, "p", c.value);
    std::vector<Write> writes;
    Strings errors;
    append_patch_writes(m.packages["p"]["1.0.0"], m.selections["p"], writes, errors);
    EXPECT_EQ(errors, c.error.empty() ? Strings{} : Strings{c.error});
    // One patch gives at most one write. A mismatch must end the test here because writes[0] is
    // read below.
    ASSERT_EQ(writes.size(), c.writes ? 1u : 0u);
    if (!c.writes)
        return;
    // Flattens either kind of write into one list. A whole write adds no fields; a field write has
    // to have no whole bytes, or they would show up in front.
    Bytes got = writes[0].bytes;
    for (const Write::Field& f : writes[0].fields) {
        // Each field is its offset, then its bytes, so {0, 5, 3, 9} reads as 5 at offset 0 and 9
        // at offset 3. The offset is cut to one byte, so rows need offsets below 256.
        got.push_back(uint8_t(f.offset));
        got.insert(got.end(), f.bytes.begin(), f.bytes.end());
    }
    EXPECT_EQ(got, c.bytes);
}

const std::string kReplaceError = "p/f: could not encode replace_from option v";
const std::string kFieldError = "p/f: could not encode sparse field option v";

// An option equal to its guard gives no write, but with omit_when_default a 7 set by hand is
// written even over a guard of 7, and only the unset option is left out. A literal equal to its
// guard is still written whole, whereas a field equal to its guard is dropped. One field that
// cannot be encoded, 300 as u8, discards the good field beside it too. The addend of -1 on the
// lowest 64-bit value must be reported, not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Values, ModEncodings,
    ::testing::Values(
        EncodingCase{"u16le_at_2", from_option(ModValueEncoding::u16le, 2, {0xAA, 0xBB, 0xCC, 0xDD}), "4660", true,
                     {0xAA, 0xBB, 0x34, 0x12}, ""},
        EncodingCase{"u8", from_option(ModValueEncoding::u8, 1, {0, 0}), "255", true, {0, 0xFF}, ""},
        EncodingCase{"u32le_max", from_option(ModValueEncoding::u32le, 0, {0, 0, 0, 0}), "4294967295", true,
                     {0xFF, 0xFF, 0xFF, 0xFF}, ""},
        EncodingCase{"u32le_with_addend", from_option(ModValueEncoding::u32le, 0, {0, 0, 0, 0}, 0x100), "1", true,
                     {0x01, 0x01, 0, 0}, ""},
        EncodingCase{"lui_ori", from_option(ModValueEncoding::mips_lui_ori_u32, 0, kLuiOri), "2148676694", true,
                     {0x12, 0x80, 0x04, 0x3C, 0x56, 0x34, 0x84, 0x34}, ""},
        EncodingCase{"u8_too_large", from_option(ModValueEncoding::u8, 0, {0}), "256", false, {}, kReplaceError},
        EncodingCase{"negative", from_option(ModValueEncoding::u16le, 0, {0, 0}), "-1", false, {}, kReplaceError},
        EncodingCase{"addend_overflow", from_option(ModValueEncoding::u32le, 0, {0, 0, 0, 0}, -1),
                     "-9223372036854775808", false, {}, kReplaceError},
        EncodingCase{"lui_ori_too_large", from_option(ModValueEncoding::mips_lui_ori_u32, 0, kLuiOri), "4294967296",
                     false, {}, kReplaceError},
        EncodingCase{"same_as_guard", from_option(ModValueEncoding::u8, 0, {7}), "7", false, {}, ""},
        EncodingCase{"same_as_guard_kept_when_omitting_defaults", from_option(ModValueEncoding::u8, 0, {7}, 0, true),
                     "7", true, {7}, ""},
        EncodingCase{"default_omitted", from_option(ModValueEncoding::u8, 0, {7}, 0, true), "", false, {}, ""},
        EncodingCase{"literal_equal_to_guard", literal_patch(kMain, 0x100, {1, 2}, {1, 2}), "", true, {1, 2}, ""},
        EncodingCase{"fields_sorted_and_unchanged_dropped",
                     fields({field_literal(3, {9}), field_option(0, ModValueEncoding::u8), field_literal(1, {0xBB})},
                            {0xAA, 0xBB, 0xCC, 0xDD}),
                     "5", true, {0, 5, 3, 9}, ""},
        EncodingCase{"field_lui_ori_two_spans", fields({field_option(0, ModValueEncoding::mips_lui_ori_u32)}, kLuiOri),
                     "2148676694", true, {0, 0x12, 0x80, 4, 0x56, 0x34}, ""},
        EncodingCase{"fields_already_hold_their_values",
                     fields({field_literal(0, {0xAA}), field_option(1, ModValueEncoding::u8)}, {0xAA, 0}), "0", false,
                     {}, ""},
        EncodingCase{"one_bad_field_drops_the_patch",
                     fields({field_literal(0, {1}), field_option(1, ModValueEncoding::u8)}, {0, 0}), "300", false, {},
                     kFieldError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModPatchSelection, OrderAndIntegerPredicates)
{
    ModPackage p = plan_package("p");
    // Each patch has its own address, so the offsets of the resulting writes show which patches
    // applied and in what order.
    auto at = [](uint64_t address, int64_t order) {
        ModPatch patch = literal_patch(kMain, address, {0}, {1});
        patch.order = order;
        return patch;
    };
    // Sorted by order this gives 0x20 (-1), 0x40 (0), then 0x10 and 0x30. Those two share order 5
    // and must keep their listed sequence, so the sort has to be stable.
    p.patches = {at(0x10, 5), at(0x20, -1), at(0x30, 5), at(0x40, 0)};
    ModPatch ge3 = at(0x50, 9);
    ge3.has_when_integer = true;
    ge3.when_integer_option = "v";
    ge3.when_integer_op = ModIntegerPredicateOp::ge;
    ge3.when_integer_value = 3;
    p.patches.push_back(ge3);
    ModPatch conditional = at(0x60, 9);
    // Shares order 9 with the patch before it, so it comes after 0x50 when both apply.
    conditional.when["v"] = "10";
    p.patches.push_back(conditional);

    // "10" passes the ge 3 test because it is compared as a number; as text it would sort before
    // "3". "03" does not pass and raises no error, so a leading zero keeps the value from counting
    // as the integer 3.
    for (const auto& [value, expected] : std::vector<std::pair<std::string, std::vector<uint64_t>>>{
             {"2", {0x20, 0x40, 0x10, 0x30}},
             {"3", {0x20, 0x40, 0x10, 0x30, 0x50}},
             {"10", {0x20, 0x40, 0x10, 0x30, 0x50, 0x60}},
             {"03", {0x20, 0x40, 0x10, 0x30}}}) {
        ModSelection sel;
        // The selection is filled directly, without the manager, so the text reaches the
        // predicates exactly as written here.
        sel.features["f"].values["v"] = value;
        std::vector<Write> writes;
        Strings errors;
        append_patch_writes(p, sel, writes, errors);
        std::vector<uint64_t> got;
        for (const Write& w : writes)
            got.push_back(w.offset);
        EXPECT_EQ(got, expected) << value;
        EXPECT_TRUE(errors.empty());
    }
}

} // namespace
