// The ROM patcher on patches from the test encoder: IPS and IPS32 records,
// growth and end markers, the four BPS actions and three checksums, and
// every refusal, which must leave the outputs untouched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "launcher/ips_patch.h"
#include "launcher/ostrelui_hash.h"
#include "patch_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::bps_number;
using kvtest::BpsBuilder;
using kvtest::IpsBuilder;

// Builds small source images and patches in memory, applies them through the IPS, BPS and
// dispatching entry points, and compares the bytes that come back. One helper funnels the
// table-driven calls, so output ownership and the state of the out values after a refusal are
// checked in one place. The IPS table mixes accepted and refused patches, while the BPS table
// holds refusals alone and leaves successes to separate tests. Several BPS rows start from a valid
// patch, change one part and recompute the last checksum, so that the refusal comes from the
// change itself. The shared images are namespace constants built in order of definition, so one
// derived from another has to stay below it.
Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes v(n);
    // Because 29 is odd, the values repeat only after 256 bytes. Within the 16 and 64 byte sources
    // all bytes differ, so a copy from a wrong offset shows up in the comparison. Seed 1 gives 1,
    // 30, 59 and so on.
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 29 + seed);
    return v;
}

// The first argument is taken by value and grown, so the caller's own vector stays as it was.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The raw return code is kept, so tests can tell 1 from other non-zero values. The bytes stay
// empty after a refusal.
struct Applied {
    int32_t ok;
    Bytes out;
};

// Runs one apply function; a refusal must not touch the out values.
Applied run(int32_t (*fn)(const uint8_t*, uint64_t, const uint8_t*, uint64_t, uint8_t**, uint64_t*), const Bytes& src,
            const Bytes& patch)
{
    uint8_t sentinel = 0;
    // A recognisable address and size go in, so any write by a refusing function is noticed.
    uint8_t* out = &sentinel;
    uint64_t size = 0xDEADull;
    const int32_t ok = fn(src.data(), src.size(), patch.data(), patch.size(), &out, &size);
    Applied a{ok, {}};
    // On success the buffer belongs to the caller and is released with free after copying. An
    // apply function must therefore replace the pointer even for an empty result, or free would be
    // handed the address of a local variable.
    if (ok) {
        a.out.assign(out, out + size);
        std::free(out);
    } else {
        EXPECT_EQ(out, &sentinel);
        EXPECT_EQ(size, 0xDEADull);
    }
    return a;
}

// Bytes held once, however often the table's rows are copied: the program
// builds its tables at every start, each test in it too, and one expected
// image is 4 MiB.
struct Held {
    std::shared_ptr<const Bytes> bytes;
    // The implicit conversion lets a table row give plain bytes. The default is an empty image,
    // not a null pointer, so refusal rows can leave it out as {}.
    Held(Bytes b = {}) : bytes(std::make_shared<const Bytes>(std::move(b))) {}
};

// For a row with ok false the expected image is not compared.
struct PatchCase {
    const char* name;
    Bytes src;
    Bytes patch;
    bool ok;
    Held expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name instead
// of a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const PatchCase& c) { return os << c.name; }

class IpsCases : public ::testing::TestWithParam<PatchCase> {};

TEST_P(IpsCases, AppliesOrRefusesWhole)
{
    const PatchCase& c = GetParam();
    const Applied a = run(ips_apply, c.src, c.patch);
    ASSERT_EQ(a.ok, c.ok ? 1 : 0);
    if (c.ok) {
        EXPECT_EQ(a.out, *c.expected.bytes);
    }
    // The dispatcher sends both IPS kinds (and anything unknown) here.
    const Applied d = run(rom_patch_apply, c.src, c.patch);
    // After a refusal both byte vectors are empty, so these two checks hold for accepted and
    // refused rows alike.
    EXPECT_EQ(d.ok, a.ok);
    EXPECT_EQ(d.out, a.out);
}

const Bytes kSrc = pattern(16);

// Writes the bytes over a copy of the base, filling any gap with zeros. With 16 bytes, at 20 and
// two bytes to write, the result has 22 bytes and 16 to 19 are zero.
Bytes with(Bytes base, size_t at, const Bytes& bytes)
{
    if (base.size() < at + bytes.size())
        base.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), base.begin() + at);
    return base;
}

// The run row starts at 14 and repeats 5 times, so the image grows from 16 to 19 bytes. The IPS32
// row with offset 0x454F46 yields 4,542,279 bytes, the large image that is held once. In
// CutDataRecordRefusesAll the first record is complete and the second promises 4 bytes but has 2;
// the whole patch must fail, not just its tail. The last argument turns row names into test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Patcher, IpsCases,
    ::testing::Values(
        PatchCase{"DataRecordOverwrites", kSrc, IpsBuilder().data(2, {9, 9, 9}).end().bytes(), true,
                  with(kSrc, 2, {9, 9, 9})},
        PatchCase{"RecordPastTheEndGrowsWithZeros", kSrc, IpsBuilder().data(20, {7, 7}).end().bytes(), true,
                  with(kSrc, 20, {7, 7})},
        PatchCase{"RunRecordRepeatsItsValue", kSrc, IpsBuilder().run(14, 5, 0xAB).end().bytes(), true,
                  with(kSrc, 14, Bytes(5, 0xAB))},
        PatchCase{"EmptyPatchCopiesTheSource", kSrc, IpsBuilder().end().bytes(), true, kSrc},
        PatchCase{"EmptyPatchOnEmptySource", {}, IpsBuilder().end().bytes(), true, {}},
        PatchCase{"GrowsAnEmptySourcePastItsFirstRoom", {}, IpsBuilder().run(5000, 3, 1).end().bytes(), true,
                  with(Bytes(), 5000, Bytes(3, 1))},
        // An offset that reads "EOF" is the marker, so the record after it
        // is never read.
        PatchCase{"OffsetSpellingEofEndsThePatch", kSrc,
                  IpsBuilder().data(0, {1}).raw({'E', 'O', 'F', 0, 1, 5}).bytes(), true, with(kSrc, 0, {1})},
        PatchCase{"TruncationAfterTheMarkerIsIgnored", kSrc, IpsBuilder().end().raw({0, 0, 4}).bytes(), true, kSrc},
        PatchCase{"NoMarkerAtARecordBoundaryIsComplete", kSrc, IpsBuilder().data(1, {5}).bytes(), true,
                  with(kSrc, 1, {5})},
        PatchCase{"FewerTrailingBytesThanAnOffsetAreComplete", kSrc, IpsBuilder().data(1, {5}).raw({0, 0}).bytes(),
                  true, with(kSrc, 1, {5})},
        PatchCase{"Ips32FourByteOffsets", kSrc, IpsBuilder(true).data(0x11, {3}).run(2, 2, 4).end().bytes(), true,
                  with(with(kSrc, 0x11, {3}), 2, {4, 4})},
        PatchCase{"Ips32EofIsAnOffsetNotTheMarker", kSrc,
                  IpsBuilder(true).raw({0, 'E', 'O', 'F', 0, 1, 6}).end().bytes(), true, with(kSrc, 0x454F46, {6})},
        PatchCase{"CutDataRecordRefusesAll", kSrc, IpsBuilder().data(0, {1}).raw({0, 0, 8, 0, 4, 1, 2}).bytes(),
                  false, {}},
        PatchCase{"CutRunRecordRefuses", kSrc, IpsBuilder().raw({0, 0, 3, 0, 0, 0}).bytes(), false, {}},
        PatchCase{"SizeFieldMissingRefuses", kSrc, IpsBuilder().raw({0, 0, 3, 0}).bytes(), false, {}},
        PatchCase{"ShorterThanMagicAndOffsetRefuses", kSrc, Bytes{'P', 'A', 'T', 'C', 'H', 'E', 'O'}, false, {}},
        PatchCase{"FourBytesRefuse", kSrc, Bytes{'P', 'A', 'T', 'C'}, false, {}},
        PatchCase{"UnknownMagicRefuses", kSrc, Bytes{'P', 'A', 'T', 'C', 'X', 'E', 'O', 'F'}, false, {}},
        // IPS32 reaches 4 GiB; an image above 1 GiB is refused before it
        // is allocated.
        PatchCase{"Ips32PastTheCeilingRefuses", kSrc, IpsBuilder(true).data(0x40000000u, {1}).end().bytes(), false,
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RomPatcher, DetectsFormatsByMagicAndLength)
{
    const struct {
        Bytes patch;
        int32_t format;
    } cases[] = {
        {{}, ROM_PATCH_UNKNOWN},
        {{'B', 'P', 'S'}, ROM_PATCH_UNKNOWN},
        {{'B', 'P', 'S', '1'}, ROM_PATCH_BPS},
        {{'P', 'A', 'T', 'C'}, ROM_PATCH_UNKNOWN},
        {{'P', 'A', 'T', 'C', 'H'}, ROM_PATCH_IPS},
        {{'I', 'P', 'S', '3', '2'}, ROM_PATCH_IPS32},
        {{'U', 'P', 'S', '1', 0}, ROM_PATCH_UNKNOWN},
    };
    // An empty vector may return a non-null data pointer, so null is passed explicitly to cover
    // null with length 0.
    for (const auto& c : cases)
        EXPECT_EQ(ips_detect_format(c.patch.empty() ? nullptr : c.patch.data(), c.patch.size()), c.format);
    const Bytes bps4 = {'B', 'P', 'S', '1'};
    // Four bytes are enough to be recognised as BPS but not to hold the sizes and checksums, so
    // detection succeeds and applying fails.
    EXPECT_EQ(run(rom_patch_apply, kSrc, bps4).ok, 0);
}

TEST(RomPatcher, RefusesNullOutputsAndNullSourceWithLength)
{
    const Bytes patch = IpsBuilder().end().bytes();
    uint8_t* out = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(ips_apply(kSrc.data(), kSrc.size(), patch.data(), patch.size(), nullptr, &size), 0);
    EXPECT_EQ(ips_apply(kSrc.data(), kSrc.size(), patch.data(), patch.size(), &out, nullptr), 0);
    EXPECT_EQ(ips_apply(nullptr, 4, patch.data(), patch.size(), &out, &size), 0);
    EXPECT_EQ(ips_apply(kSrc.data(), kSrc.size(), nullptr, 0, &out, &size), 0);
    // This patch is valid and turns the source into itself, which leaves the null arguments as the
    // only ground for refusal.
    const Bytes bps = BpsBuilder().source_read(16).finish(kSrc, kSrc);
    EXPECT_EQ(bps_apply(nullptr, 16, bps.data(), bps.size(), &out, &size), 0);
    EXPECT_EQ(bps_apply(kSrc.data(), kSrc.size(), bps.data(), bps.size(), nullptr, &size), 0);
    // One check at the end covers the earlier calls that were given this pointer, since none of
    // them may set it.
    EXPECT_EQ(out, nullptr);
}

// --- BPS ---

const Bytes kBpsSrc = pattern(64, 3);

// 16 source bytes in place, 4 literal bytes, 8 source bytes from offset 40,
// then the last byte repeated 6 times by a target copy one byte behind,
// then 4 bytes copied back from the start of the target.
Bytes all_actions_target()
{
    Bytes t(kBpsSrc.begin(), kBpsSrc.begin() + 16);
    t = cat(t, {'W', 'X', 'Y', 'Z'});
    t.insert(t.end(), kBpsSrc.begin() + 40, kBpsSrc.begin() + 48);
    // Each pass repeats byte 27, filling 28 to 33. A vector must accept its own element in
    // push_back even when it reallocates.
    for (int i = 0; i < 6; ++i)
        t.push_back(t.back());
    // Fills 34 to 37 from bytes 0 to 3, which brings the target to 38 bytes.
    for (int i = 0; i < 4; ++i)
        t.push_back(t[i]);
    return t;
}

BpsBuilder all_actions()
{
    // Copy offsets are relative to where the previous copy of the same kind stopped, and both
    // start at 0. The run reads from 27 while writing from 28, so it rereads bytes it has just
    // written; a block copy that assumes separate ranges would give a different result.
    return BpsBuilder()
        .source_read(16)
        .target_read({'W', 'X', 'Y', 'Z'})
        .source_copy(8, 40)
        .target_copy(6, 27)
        .target_copy(4, -33); // back from 33 (after the run) to 0
}

TEST(RomPatcherBps, AllFourActionsWithMetadataSkipped)
{
    const Bytes target = all_actions_target();
    const Applied a = run(bps_apply, kBpsSrc, all_actions().finish(kBpsSrc, target, "{\"title\":\"x\"}"));
    ASSERT_EQ(a.ok, 1);
    EXPECT_EQ(a.out, target);
    const Applied d = run(rom_patch_apply, kBpsSrc, all_actions().finish(kBpsSrc, target));
    EXPECT_EQ(d.ok, 1);
    EXPECT_EQ(d.out, target);
}

TEST(RomPatcherBps, EmptyTargetNeedsNoActions)
{
    const Applied a = run(bps_apply, kBpsSrc, BpsBuilder().finish(kBpsSrc, {}));
    ASSERT_EQ(a.ok, 1);
    EXPECT_TRUE(a.out.empty());
    // A single byte of output already exceeds a declared size of 0.
    EXPECT_EQ(run(bps_apply, kBpsSrc, BpsBuilder().source_read(1).finish(kBpsSrc, {})).ok, 0);
}

// A patch whose header claims a huge target, with checksums right: refused
// before anything is allocated.
Bytes huge_target_patch(uint64_t declared)
{
    Bytes p = {'B', 'P', 'S', '1'};
    p = cat(p, bps_number(kBpsSrc.size()));
    p = cat(p, bps_number(declared));
    // Metadata length zero, so the actions follow directly.
    p = cat(p, bps_number(0));
    // The low two bits choose the action, here 3 for a target copy, and the rest is the length
    // minus one. This asks for 1 MiB from a few bytes of patch.
    p = cat(p, bps_number(((1ull << 20) - 1) << 2 | 3));
    p = cat(p, bps_number(0));
    // The footer of a real patch for this source; restamp() puts the patch
    // checksum right.
    const Bytes good = BpsBuilder().finish(kBpsSrc, {});
    // The last 12 bytes are the source, target and patch checksums, four bytes each.
    p.insert(p.end(), good.end() - 12, good.end());
    return p;
}

struct BpsRefusal {
    const char* name;
    Bytes patch;
};

std::ostream& operator<<(std::ostream& os, const BpsRefusal& c) { return os << c.name; }

// Re-stamps the patch checksum after an edit, so only the edit is judged.
Bytes restamp(Bytes p)
{
    // The checksum covers everything before its own four bytes, so the old value has to go before
    // the new one is computed.
    p.resize(p.size() - 4);
    const uint32_t crc = ostrelui_crc32_compute(p.data(), p.size());
    // Stored with the least significant byte first.
    for (int i = 0; i < 4; ++i)
        p.push_back((uint8_t)(crc >> (8 * i)));
    return p;
}

class BpsRefusals : public ::testing::TestWithParam<BpsRefusal> {};

// The helper checks the out values, so only the return code is left to test here, both directly
// and through the dispatcher.
TEST_P(BpsRefusals, RefusedWithOutputsUntouched)
{
    EXPECT_EQ(run(bps_apply, kBpsSrc, GetParam().patch).ok, 0);
    EXPECT_EQ(run(rom_patch_apply, kBpsSrc, GetParam().patch).ok, 0);
}

// Counts from 1 at the last byte: 1 to 4 fall in the patch checksum and 5 to 8 in the target
// checksum. Zero would index past the end.
Bytes flip(Bytes p, size_t from_end)
{
    p[p.size() - from_end] ^= 0x01;
    return p;
}

const Bytes kTarget = all_actions_target();

// Writing 63 over the source size keeps the layout, since 63 and 64 both encode in one byte. The
// good target has 38 bytes, so reading 16 leaves it short and reading 64 overruns it. Reading 8
// source bytes at position 60 would need 68 of the 64 there. The target copy from offset 4 starts
// exactly where output has stopped, so nothing is there to copy. TooShort has 18 bytes, one less
// than the magic, three one-byte numbers and the 12 byte footer need.
INSTANTIATE_TEST_SUITE_P(
    Patcher, BpsRefusals,
    ::testing::Values(
        BpsRefusal{"OtherSource", all_actions().finish(pattern(64, 9), kTarget)},
        BpsRefusal{"PatchChecksum", flip(all_actions().finish(kBpsSrc, kTarget), 1)},
        BpsRefusal{"TargetChecksum", restamp(flip(all_actions().finish(kBpsSrc, kTarget), 5))},
        BpsRefusal{"SourceSizeDiffers", restamp(with(all_actions().finish(kBpsSrc, kTarget), 4, bps_number(63)))},
        BpsRefusal{"GarbageBeforeTheFooter", all_actions().raw({0x80}).finish(kBpsSrc, kTarget)},
        BpsRefusal{"ActionsEndBeforeTheTargetIsFull", BpsBuilder().source_read(16).finish(kBpsSrc, kTarget)},
        BpsRefusal{"ActionLongerThanTheTarget", BpsBuilder().source_read(64).finish(kBpsSrc, kTarget)},
        BpsRefusal{"SourceReadPastTheSource",
                   BpsBuilder().target_read(Bytes(60, 1)).source_read(8).finish(kBpsSrc, Bytes(68, 1))},
        BpsRefusal{"TargetReadIntoTheFooter", BpsBuilder().raw(bps_number(39 << 2 | 1)).finish(kBpsSrc, kTarget)},
        BpsRefusal{"SourceCopyPastTheSource", BpsBuilder().source_copy(8, 60).finish(kBpsSrc, Bytes(8, 0))},
        BpsRefusal{"SourceCopyBeforeZero", BpsBuilder().source_copy(8, -1).finish(kBpsSrc, Bytes(8, 0))},
        BpsRefusal{"TargetCopyOfUnwrittenBytes",
                   BpsBuilder().source_read(4).target_copy(4, 4).finish(kBpsSrc, Bytes(8, 0))},
        BpsRefusal{"NumberOfElevenBytes", BpsBuilder().raw(Bytes(10, 0)).raw({0x80}).finish(kBpsSrc, kTarget)},
        BpsRefusal{"TooShort", Bytes{'B', 'P', 'S', '1', 0x80, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Declared targets far past 1 GiB are refused before allocation.
        BpsRefusal{"TargetOf2To63", restamp(huge_target_patch(1ull << 63))},
        BpsRefusal{"TargetJustPastTheCeiling", restamp(huge_target_patch(ROM_PATCH_MAX_OUTPUT + 1))}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
