// Module file names, .ranges manifests, the structural rule and the
// delay-slot rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mips_harness.h"
#include "overlays/overlay_loader.h"
#include "case_names.h"

using namespace mips;

namespace {

// Checks, mostly through tables of cases, what the overlay loader accepts before native code can
// stand for guest code: module file names, manifest text, the shape of one manifest entry, and the
// branches inside its ranges. A table row holds an input and its expected result; a parameterised
// test feeds the row to one loader function and compares. Single tests cover null arguments, a
// missing file, array growth and the end of RAM. The manifest parser returns an array that the
// caller must free. No test depends on another, and guest RAM is a local buffer where it is
// needed.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// -------------------------------------------------------------------------
// File names

struct NameCase {
    // A plain C string, so the row can hold the empty name; null cannot be a row because the test
    // streams this pointer into its failure text.
    const char* name;
    int valid;
    uint32_t region, crc;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as NameCase; otherwise a failing case is shown as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ModuleName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModuleName, FollowsTheGrammar)
{
    const NameCase& c = GetParam();
    // The two start values differ from each other and from the values in the table, so a store on
    // the failure path, or swapped outputs, would show.
    uint32_t region = 0x11111111u, crc = 0x22222222u;
    EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &region, &crc), c.valid) << c.name;
    if (c.valid) {
        EXPECT_EQ(region, c.region);
        EXPECT_EQ(crc, c.crc);
    } else {
        EXPECT_EQ(region, 0x11111111u) << "nothing is stored on failure";
        EXPECT_EQ(crc, 0x22222222u);
    }
}

// Accepted names are eight hex digits, an underscore, eight hex digits, an optional third group of
// eight, then ".so". Hex digits may be in either case but the extension may not, so "DEADBEEF.so"
// passes and "deadbeef.SO" fails. The third group is checked too, though its value is not
// returned: "0000000x" refuses the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleName,
    ::testing::Values(NameCase{"0001a000_DEADBEEF.so", 1, 0x0001A000u, 0xDEADBEEFu},
                      NameCase{"0001A000_deadbeef_00000001.so", 1, 0x0001A000u, 0xDEADBEEFu},
                      NameCase{"0001a000_deadbeef.SO", 0, 0, 0}, NameCase{"0001a000-deadbeef.so", 0, 0, 0},
                      NameCase{"0001a000_deadbeef.dll", 0, 0, 0}, NameCase{"0001a000_deadbeef0.so", 0, 0, 0},
                      NameCase{"0001a000_deadbeeg.so", 0, 0, 0}, NameCase{"0001a000_deadbeef-00000001.so", 0, 0, 0},
                      NameCase{"0001a000_deadbeef_0000000x.so", 0, 0, 0}, NameCase{"", 0, 0, 0}), kvtest::CaseName());

// A plain TEST can share the name ModuleName because the parameterised suite runs as
// Cases/ModuleName. A filter of "ModuleName.*" therefore selects this test only.
TEST(ModuleName, NullNameAndNullOutputs)
{
    EXPECT_EQ(psx_overlay_cache_name_parse(nullptr, nullptr, nullptr), 0);
    // Both outputs are optional: a valid name still gives 1 when there is nowhere to store its
    // parts.
    EXPECT_EQ(psx_overlay_cache_name_parse("00010000_00000000.so", nullptr, nullptr), 1);
}

// -------------------------------------------------------------------------
// Manifests

struct ManifestCase {
    const char* what;
    std::string text;
    int valid;
    // Number of F records on success. A refused text expects 0, even when records before the bad
    // one were good.
    int count;
    // 0 without a provenance header, 1 for hosted-v1, 2 for orphan-v1, and -1 when the header is
    // unknown or appears twice. A value of -1 does not refuse the manifest.
    int provenance;
    int has_pair;
    // Compared in every row, so it must be 0 wherever has_pair is 0.
    uint64_t pair;
};

void PrintTo(const ManifestCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

// Numbers in a manifest are hex, so kR covers 0x100 bytes from 0x8001A000 and the entry in kF is
// its first word. The pair forms the smallest good manifest, which other rows put after the line
// they examine.
const std::string kF = "F 8001a000 1234abcd\n";
const std::string kR = "R 8001a000 100\n";

// One entry with ranges at 0x80010000, 0x80010100 and so on to 0x80011000, each 0x10 bytes long.
// They are aligned and do not overlap, so the number of ranges is the only reason for a refusal.
std::string seventeen_ranges()
{
    std::string t = "F 80010000 1\n";
    for (int i = 0; i < 17; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "R %08x 10\n", 0x80010000u + 0x100u * (uint32_t)i);
        t += line;
    }
    return t;
}

// Cuts the text at its last "R ", which drops the range at 0x80011000 and keeps the newline before
// it. The two rows thus sit on either side of the limit of 16.
std::string sixteen_ranges() { return seventeen_ranges().substr(0, seventeen_ranges().rfind("R ")); }

// The line limit is 128 characters, without the newline or a CR just before it: "#" plus 127
// passes, also with CRLF, and "#" plus 128 fails. A CR earlier in the line does not shorten it.
// Bytes outside ASCII and NUL refuse the text even in a comment; the NUL row gives its length of 6
// because the string constructor would otherwise stop at the NUL.
std::vector<ManifestCase> manifest_cases()
{
    // Ends in a blank so that rows can append the value directly. "xhosted-v1" must then count as
    // unknown, which rules out matching only the end of the line.
    const std::string header = "# kestrovan overlay provenance ";
    // Entries are brought to KSEG0 form, so 0001a000 duplicates 8001a000 and a001a000 is accepted,
    // while a range start in physical form is refused. Ranges must end by 0x80200000: 0x801ffff0
    // plus 0x20 gives 0x80200010 and fails. Word alignment is enforced for the last entry only, so
    // the same kind of misaligned entry passes before a good one and refuses the manifest after
    // it.
    return {
        {"one function", kF + kR, 1, 1, 0, 0, 0},
        {"zero length", kF + "R 8001a000 0\n", 0, 0, 0, 0, 0},
        {"R before F is ignored", "R 80020000 40\n" + kF + kR, 1, 1, 0, 0, 0},
        {"CRLF lines", "F 8001a000 1234abcd\r\nR 8001a000 100\r\n", 1, 1, 0, 0, 0},
        {"blanks around fields", " \tF\t8001a000  1234abcd \v\f\n  R 8001a000 100\t\n", 1, 1, 0, 0, 0},
        {"no final newline", kF + "R 8001a000 100", 1, 1, 0, 0, 0},
        {"comment of 128 characters", "#" + repeat('x', 127) + "\n" + kF + kR, 1, 1, 0, 0, 0},
        {"128 characters then CR", "#" + repeat('x', 127) + "\r\n" + kF + kR, 1, 1, 0, 0, 0},
        {"comment of 129 characters", "#" + repeat('x', 128) + "\n" + kF + kR, 0, 0, 0, 0, 0},
        {"160 characters with an early CR", "#\r" + repeat('x', 158) + "\n" + kF + kR, 0, 0, 0, 0, 0},
        {"trailing text after a CR", "F 8001a000 1234abcd\rx\n" + kR, 0, 0, 0, 0, 0},
        {"non-ASCII comment", "# caf\xc3\xa9\n" + kF + kR, 0, 0, 0, 0, 0},
        {"NUL in a comment", std::string("# a\0b\n", 6) + kF + kR, 0, 0, 0, 0, 0},
        {"hosted header", header + "hosted-v1\n" + kF + kR, 1, 1, 1, 0, 0},
        {"orphan header with CR", header + "orphan-v1\r\n" + kF + kR, 1, 1, 2, 0, 0},
        {"unknown header", header + "hosted-v2\n" + kF + kR, 1, 1, -1, 0, 0},
        {"header with a longer ending", header + "xhosted-v1\n" + kF + kR, 1, 1, -1, 0, 0},
        {"two valid headers", header + "hosted-v1\n" + header + "hosted-v1\n" + kF + kR, 1, 1, -1, 0, 0},
        {"header not at column 0", " " + header + "hosted-v1\n" + kF + kR, 1, 1, 0, 0, 0},
        {"sixteen ranges", sixteen_ranges(), 1, 1, 0, 0, 0},
        {"seventeen ranges", seventeen_ranges(), 0, 0, 0, 0, 0},
        {"one P line", "P 0123456789abcdef\n" + kF + kR, 1, 1, 0, 1, 0x0123456789ABCDEFull},
        {"two P lines", "P 1\nP 1\n" + kF + kR, 0, 0, 0, 0, 0},
        {"P with 17 digits", "P 10123456789abcdef\n" + kF + kR, 0, 0, 0, 0, 0},
        {"F with 9 digits", "F 08001a000 1234abcd\n" + kR, 0, 0, 0, 0, 0},
        {"bad digit", "F 8001a00g 1234abcd\n" + kR, 0, 0, 0, 0, 0},
        {"missing field", "F 8001a000\n" + kR, 0, 0, 0, 0, 0},
        {"trailing field", "F 8001a000 1234abcd 5\n" + kR, 0, 0, 0, 0, 0},
        {"field glued to text", "F 8001a000 1234abcdz\n" + kR, 0, 0, 0, 0, 0},
        {"record letter glued", "Fx 8001a000 1\n" + kF + kR, 1, 1, 0, 0, 0},
        {"lower-case letter is no record", "f 8001a000 1\n" + kF + kR, 1, 1, 0, 0, 0},
        {"no F line", "# nothing\n", 0, 0, 0, 0, 0},
        {"empty", "", 0, 0, 0, 0, 0},
        {"entry without ranges", kF, 0, 0, 0, 0, 0},
        {"entry outside its ranges", "F 8001a000 1\nR 8001a004 100\n", 0, 0, 0, 0, 0},
        {"duplicate entry, two forms", kF + kR + "F 0001a000 5\nR 8001a000 100\n", 0, 0, 0, 0, 0},
        {"range starting above RAM", "F 80200000 1\nR 80200000 10\n", 0, 0, 0, 0, 0},
        {"range past the end of RAM", "F 801ffff0 1\nR 801ffff0 20\n", 0, 0, 0, 0, 0},
        {"physical range start", "F 8001a000 1\nR 0001a000 100\n", 0, 0, 0, 0, 0},
        {"an earlier entry need not be word-built", "F 8001a002 1\nR 8001a000 3\n" + kF + kR, 1, 2, 0, 0, 0},
        {"the last entry must be structurally valid", kF + kR + "F 8001a102 1\nR 8001a100 3\n", 0, 0, 0, 0, 0},
        {"KSEG1 entry is stored in KSEG0 form", "F a001a000 1\nR 8001a000 8\n", 1, 1, 0, 0, 0},
    };
}

class Manifest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(Manifest, ParsesOrRefusesWhole)
{
    const ManifestCase& c = GetParam();
    // Start values that no row expects. They prove that all four outputs are written on refusal as
    // well as on success.
    int32_t count = -1, has_pair = -1, prov = -7;
    uint64_t pair = 99;
    // Passes pointer and length, so a NUL inside the text reaches the parser instead of ending it.
    OverlayManifestEntry* e = parse_manifest_text(c.text.data(), c.text.size(), &count, &pair, &has_pair, &prov);
    EXPECT_EQ(e != nullptr, c.valid != 0) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_EQ(prov, c.provenance) << c.what;
    EXPECT_EQ(has_pair, c.has_pair) << c.what;
    EXPECT_EQ(pair, c.pair) << c.what;
    // The caller owns the array. On refusal e is null, which free accepts.
    std::free(e);
}

INSTANTIATE_TEST_SUITE_P(Cases, Manifest, ::testing::ValuesIn(manifest_cases()), kvtest::CaseName());

TEST(Manifest, EntriesAsWritten)
{
    // The gap between the ranges, 0x8001A008 to 0x8001A010, must survive: ranges are kept as
    // written and not merged. The P line is accepted although the caller passes null for the pair
    // outputs.
    const std::string t = "P ff\nF a001a000 1234abcd\nR 8001a000 8\nR 8001a010 10\n";
    int32_t n = 0;
    OverlayManifestEntry* e = parse_manifest_text(t.data(), t.size(), &n, nullptr, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(e[0].entry, 0x8001A000u);
    EXPECT_EQ(e[0].crc, 0x1234ABCDu);
    EXPECT_EQ(e[0].present, 1u);
    ASSERT_EQ(e[0].range_count, 2);
    EXPECT_EQ(e[0].range_start[1], 0x8001A010u);
    EXPECT_EQ(e[0].range_len[1], 0x10u);
    std::free(e);
}

// Entry i is one word at 0x80010000 + 4 * i with CRC i, so the last is 0x80012EDC with CRC 2999,
// written as bb7. Checking that last CRC shows that entry 2999 is filled in and not merely
// counted.
TEST(Manifest, ManyEntriesGrowTheArray)
{
    std::string t;
    for (uint32_t i = 0; i < 3000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "F %08x %x\nR %08x 4\n", 0x80010000u + 4 * i, i, 0x80010000u + 4 * i);
        t += line;
    }
    int32_t n = 0;
    OverlayManifestEntry* e = parse_manifest_text(t.data(), t.size(), &n, nullptr, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(n, 3000);
    EXPECT_EQ(e[2999].crc, 2999u);
    std::free(e);
}

// A file that cannot be opened must look like a refused text: null result and zeroed outputs, not
// the 5s left by the caller.
TEST(Manifest, MissingFileZeroesTheOutputs)
{
    int32_t n = 5, has = 5, prov = 5;
    uint64_t pair = 5;
    EXPECT_EQ(parse_manifest("/nonexistent/x.ranges", &n, &pair, &has, &prov), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(pair, 0u);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(prov, 0);
}

TEST(Manifest, HexFieldStopsAtBlanksOnly)
{
    const char* text = "  1f 2";
    const char* cur = text;
    uint64_t v = 0;
    ASSERT_EQ(manifest_hex_field(&cur, 8, &v), 1);
    EXPECT_EQ(v, 0x1Fu);
    // Two blanks and two digits were consumed, so the cursor rests on the blank before "2" and the
    // next call can continue from there.
    EXPECT_EQ(cur, text + 4);
    ASSERT_EQ(manifest_hex_field(&cur, 8, &v), 1);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(manifest_hex_field(&cur, 8, &v), 0) << "no digits left";
    const char* too_long = "123456789";
    // Nine digits against a limit of eight fail instead of being cut to the first eight.
    EXPECT_EQ(manifest_hex_field(&too_long, 8, &v), 0);
}

// -------------------------------------------------------------------------
// Structural rule

struct StructCase {
    const char* what;
    uint32_t entry;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // Copied into the entry, since an entry that is not present is invalid whatever its ranges.
    uint32_t present;
    int valid;
};

void PrintTo(const StructCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class Structure : public ::testing::TestWithParam<StructCase> {};

TEST_P(Structure, Rule)
{
    const StructCase& c = GetParam();
    // Value initialisation matters: range_count must start at 0 because the loop below uses it as
    // the index of the next free slot.
    OverlayManifestEntry e{};
    e.entry = c.entry;
    e.present = c.present;
    for (const auto& r : c.ranges) {
        e.range_start[e.range_count] = r.first;
        e.range_len[e.range_count] = r.second;
        e.range_count++;
    }
    EXPECT_EQ(man_structurally_valid(&e), c.valid) << c.what;
}

// The entry must be a whole word inside a range: 0x8001A0FC is the last word of 0x100 bytes at
// 0x8001A000, and 0x8001A100 is already past it. Ranges may touch at 0x8001A100, but one starting
// at 0x8001A0FC shares a word with the first and is refused. At the top of RAM, 0x801FFFFC plus 4
// ends exactly at 0x80200000 and passes; plus 8 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Structure,
    ::testing::Values(StructCase{"plain", 0x8001A000u, {{0x8001A000u, 0x100u}}, 1, 1},
                      StructCase{"not present", 0x8001A000u, {{0x8001A000u, 0x100u}}, 0, 0},
                      StructCase{"no range", 0x8001A000u, {}, 1, 0},
                      StructCase{"physical entry", 0x0001A000u, {{0x8001A000u, 0x100u}}, 1, 0},
                      StructCase{"misaligned entry", 0x8001A002u, {{0x8001A000u, 0x100u}}, 1, 0},
                      StructCase{"misaligned length", 0x8001A000u, {{0x8001A000u, 0x102u}}, 1, 0},
                      StructCase{"KSEG1 range", 0x8001A000u, {{0xA001A000u, 0x100u}}, 1, 0},
                      StructCase{"entry in the last word", 0x8001A0FCu, {{0x8001A000u, 0x100u}}, 1, 1},
                      StructCase{"entry past the last word", 0x8001A100u, {{0x8001A000u, 0x100u}}, 1, 0},
                      StructCase{"overlapping ranges",
                                 0x8001A000u,
                                 {{0x8001A000u, 0x100u}, {0x8001A0FCu, 0x10u}},
                                 1,
                                 0},
                      StructCase{"touching ranges", 0x8001A000u, {{0x8001A000u, 0x100u}, {0x8001A100u, 0x10u}}, 1, 1},
                      StructCase{"end of RAM", 0x801FFFFCu, {{0x801FFFFCu, 4u}}, 1, 1},
                      StructCase{"past the end of RAM", 0x801FFFFCu, {{0x801FFFFCu, 8u}}, 1, 0}), kvtest::CaseName());

// -------------------------------------------------------------------------
// Delay-slot rule, over a RAM image

struct SlotCase {
    const char* what;
    std::vector<uint32_t> words; // at 0x1000
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    int ok;
};

void PrintTo(const SlotCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class DelaySlots : public ::testing::TestWithParam<SlotCase> {};

TEST_P(DelaySlots, Rule)
{
    const SlotCase& c = GetParam();
    // Two megabytes of zeros, and a zero word is a MIPS nop. Offset 0x1000 here is guest address
    // 0x80001000 in the rows.
    std::vector<uint8_t> ram(0x200000);
    for (size_t i = 0; i < c.words.size(); ++i)
        std::memcpy(&ram[0x1000 + 4 * i], &c.words[i], 4);
    // The checker takes starts and lengths as parallel arrays, so both must be filled in the same
    // order.
    std::vector<uint32_t> s, l;
    for (const auto& r : c.ranges) {
        s.push_back(r.first);
        l.push_back(r.second);
    }
    EXPECT_EQ(ranges_delay_slots_ok_in(ram.data(), s.data(), l.data(), (int32_t)s.size()), c.ok) << c.what;
}

// Branch-likely forms skip their delay slot when not taken, unlike ordinary branches. These words
// are assembled by hand from opcode, register and offset fields.
constexpr uint32_t kBeql = (20u << 26) | (1u << 21) | (2u << 16) | 4u;
constexpr uint32_t kBc2f = (18u << 26) | (8u << 21) | 4u;
constexpr uint32_t kBltzl = (1u << 26) | (2u << 16) | 4u; // REGIMM rt 2
// Loads v0 from sp with offset 0. Or-ing in 0xFFFF turns the offset into -1, and the row still
// expects acceptance.
constexpr uint32_t kLw = (35u << 26) | (29u << 21) | (2u << 16);

// With 8 bytes from 0x80001000, the jr at 0x80001004 has its slot at 0x80001008, outside the
// range, so the row fails; a second range starting at 0x80001008 makes the same layout pass. A
// branch whose slot holds another branch is refused even when both lie inside the range. Or-ing 16
// into the rt field of bltz gives bltzal, which is accepted, while rt 2 is the likely form and is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelaySlots,
    ::testing::Values(
        SlotCase{"straight code", {addiu(v0, zero, 1), jr(ra), nop()}, {{0x80001000u, 12}}, 1},
        SlotCase{"slot outside every range", {addiu(v0, zero, 1), jr(ra), nop()}, {{0x80001000u, 8}}, 0},
        SlotCase{"slot in another range", {nop(), beq(zero, zero, 2), nop()}, {{0x80001000u, 8}, {0x80001008u, 4}}, 1},
        SlotCase{"branch in the delay slot", {beq(v0, v1, 2), j(0x80001000u), nop()}, {{0x80001000u, 12}}, 0},
        SlotCase{"branch-likely anywhere", {nop(), kBeql, nop(), nop()}, {{0x80001000u, 16}}, 0},
        SlotCase{"coprocessor branch", {kBc2f, nop()}, {{0x80001000u, 8}}, 0},
        SlotCase{"REGIMM likely", {kBltzl, nop()}, {{0x80001000u, 8}}, 0},
        SlotCase{"linking branches", {bltz(v0, 2) | (16u << 16), nop()}, {{0x80001000u, 8}}, 1},
        SlotCase{"loads are not examined", {kLw, kLw | 0xFFFFu}, {{0x80001000u, 8}}, 1},
        SlotCase{"misaligned range", {nop(), nop()}, {{0x80001002u, 4}}, 0},
        SlotCase{"empty range", {nop()}, {{0x80001000u, 0}}, 0}), kvtest::CaseName());

// The branch sits at offset 0x1FFFFC, so its slot would be at 0x200000, one word past the buffer.
// The answer must be 0, as it is for a null RAM pointer.
TEST(DelaySlots, BranchInTheLastWordOfRam)
{
    std::vector<uint8_t> ram(0x200000);
    const uint32_t b = beq(zero, zero, 1);
    std::memcpy(&ram[0x1FFFFC], &b, 4);
    const uint32_t s = 0x801FFFFCu, l = 4;
    EXPECT_EQ(ranges_delay_slots_ok_in(ram.data(), &s, &l, 1), 0);
    EXPECT_EQ(ranges_delay_slots_ok_in(nullptr, &s, &l, 1), 0) << "no RAM";
}

} // namespace
