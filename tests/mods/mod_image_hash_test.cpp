// Fingerprints of disc images and executables, the data file of a cue
// sheet, and stock ranges in both disc addressings.
#include <gtest/gtest.h>

#include "disc_builder.h"
#include "machine/checksum.h"
#include "mods/mod_image_hash.h"
#include "plan_fixture.h"
#include "case_names.h"

namespace {

using namespace modtest;

// Hashes bytes held in memory through fingerprint_text. The iterator pair carries zero bytes
// along, which a C string would stop at.
std::string sha_of(const Bytes& b)
{
    return fingerprint_text(std::string(b.begin(), b.end()));
}

// Test files go under the inherited root. extract reuses the names x.cue and x.bin, so a second
// call in one test replaces the first bin.
class ModImageHash : public ModsFolder {
protected:
    // The bin chdman extracts from a CHD fixture.
    fs::path extract(const std::string& chd)
    {
        const std::string cue = (root / "x.cue").string();
        const std::string bin = (root / "x.bin").string();
        // The array borrows its pointers from chd, cue and bin, so those strings must outlive the
        // run. -f lets chdman overwrite an earlier x.bin.
        const char* argv[] = {"/usr/bin/chdman", "extractcd", "-f", "-i", chd.c_str(), "-o", cue.c_str(), "-ob",
                              bin.c_str(), nullptr};
        // Starting at -1 keeps a run that sets no exit code from passing as 0. ASSERT cannot be
        // used in a function that returns a value, so after a failure the path still goes back to
        // the caller.
        int32_t code = -1;
        EXPECT_EQ(platform_process_run(argv, &code), 0);
        EXPECT_EQ(code, 0);
        return bin;
    }
    fs::path put(const std::string& name, const Bytes& b)
    {
        kvtest::write_bytes((root / name).string(), b);
        return root / name;
    }
};

TEST_F(ModImageHash, FilesHashLikeSha256sum)
{
    // An empty path counts as success and has to clear the old text, not leave it standing.
    std::string fp = "stale";
    EXPECT_TRUE(sha256_file("", fp));
    EXPECT_TRUE(fp.empty());

    // Over one 1 MiB read, so the streaming crosses chunks.
    const fs::path bin = put("game.bin", kvtest::raw_pattern_image(500));
    // 500 raw sectors of 2352 bytes are 1,176,000 bytes, just over the 1,048,576 of one read.
    ASSERT_TRUE(sha256_file(bin, fp));
    EXPECT_EQ(fp, sha256sum_of(bin));
    const fs::path iso = put("game.iso", kvtest::user_data_image_with_pvd(20, "VOL"));
    ASSERT_TRUE(sha256_file(iso, fp));
    EXPECT_EQ(fp, sha256sum_of(iso));
    // The extension .00 belongs to no image format, so the file's plain bytes are what gets
    // hashed.
    const fs::path exe = put("SLUS_000.00", Bytes(3000, 0x5A));
    ASSERT_TRUE(sha256_file(exe, fp));
    EXPECT_EQ(fp, sha256sum_of(exe));

    std::string error;
    EXPECT_FALSE(sha256_file(root / "absent.exe", fp, &error));
    EXPECT_EQ(error, "cannot fingerprint image: " + (root / "absent.exe").string());
}

TEST_F(ModImageHash, CueSheetsNameTheirFirstFile)
{
    const Bytes image = kvtest::raw_pattern_image(12);
    put("Game (Disc 1).bin", image);
    // The name holds spaces and parentheses, so it must be read up to the closing quote. The
    // second FILE line must not replace the first.
    const std::string quoted = "REM made by hand\n  FILE \"Game (Disc 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                               "    INDEX 01 00:00:00\nFILE \"second.bin\" BINARY\n";
    write_text(root / "quoted.cue", quoted);
    EXPECT_EQ(raw_image_path(root / "quoted.cue"), root / "Game (Disc 1).bin");
    std::string fp;
    // Hashing a cue hashes the bin it names, not the text of the sheet.
    ASSERT_TRUE(sha256_file(root / "quoted.cue", fp));
    EXPECT_EQ(fp, sha_of(image));

    // Lower-case keywords, an upper-case extension, a leading tab, CRLF ends and a bare name must
    // all work. The name is relative to the cue's folder, and since paths compare by their text,
    // sub/.. has to be folded away.
    write_text(root / "sub" / "lower.CUE", "\t file ../track.bin binary\r\n  track 01 mode2/2352\r\n");
    EXPECT_EQ(raw_image_path(root / "sub" / "lower.CUE"), root / "track.bin");
    // The line with the unclosed quote and the FILE without a name are both passed over, and the
    // search goes on to the third line.
    write_text(root / "unclosed.cue", "FILE \"never closed.bin BINARY\nFILE\nFILE other.bin\n");
    EXPECT_EQ(raw_image_path(root / "unclosed.cue"), root / "other.bin");
    // A path that is not a cue comes back unchanged; this test writes no game.bin, so the file
    // need not exist.
    EXPECT_EQ(raw_image_path(root / "game.bin"), root / "game.bin");

    std::string error;
    write_text(root / "empty.cue", "REM nothing\nTRACK 01 MODE2/2352\n");
    EXPECT_TRUE(raw_image_path(root / "empty.cue", &error).empty());
    EXPECT_EQ(error, "disc CUE has no source file: " + (root / "empty.cue").string());
    EXPECT_TRUE(raw_image_path(root / "none.cue", &error).empty());
    EXPECT_EQ(error, "cannot open disc CUE: " + (root / "none.cue").string());
}

// A CHD is fingerprinted by its decoded raw sectors: the bin that chdman
// extracts from it, whatever the compression and the letter case of the
// extension.
class ModImageHashChd : public ModImageHash, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModImageHashChd, EqualsTheExtractedBin)
{
    const std::string chd = std::string(KV_TEST_DATA_DIR) + "/chd/" + GetParam() + ".chd";
    const fs::path bin = extract(chd);
    std::string from_chd, from_bin;
    ASSERT_TRUE(sha256_file(chd, from_chd));
    ASSERT_TRUE(sha256_file(bin, from_bin));
    EXPECT_EQ(from_chd, from_bin);
    // Guards against hashing the compressed container itself, which would still give a plausible
    // fingerprint.
    EXPECT_NE(from_chd, sha256sum_of(chd));
    fs::copy_file(chd, root / "UPPER.CHD");
    std::string upper;
    ASSERT_TRUE(sha256_file(root / "UPPER.CHD", upper));
    EXPECT_EQ(upper, from_chd);

    std::string error;
    // The extension selects the decoder, so text under a .chd name must fail and not be hashed as
    // a plain file.
    write_text(root / "broken.chd", "not a chd");
    EXPECT_FALSE(sha256_file(root / "broken.chd", upper, &error));
    EXPECT_EQ(error, "cannot decode image fingerprint: " + (root / "broken.chd").string());
}

INSTANTIATE_TEST_SUITE_P(Codecs, ModImageHashChd, ::testing::Values("data_none", "data_cdzl", "data_cdlz"), kvtest::CaseName());

TEST_F(ModImageHash, StockRanges)
{
    const Bytes raw = kvtest::raw_pattern_image(10);
    const fs::path bin = put("game.bin", raw);
    std::string fp;
    ASSERT_TRUE(sha256_disc_range(bin, ModPatchTarget::disc_user, 2040, 16, fp));
    // User offset 2040 is 8 bytes before the end of sector 0. With 24 header bytes per raw sector
    // that is 2040 + 24 = 2064, and the other 8 bytes start sector 1 at 2352 + 24 = 2376.
    Bytes expected(raw.begin() + 2064, raw.begin() + 2072);
    expected.insert(expected.end(), raw.begin() + 2376, raw.begin() + 2384);
    EXPECT_EQ(fp, sha_of(expected));
    // Raw offsets are file offsets: 4000 to 7000 crosses the sector boundary at 4704, and the
    // header bytes there are hashed too.
    ASSERT_TRUE(sha256_disc_range(bin, ModPatchTarget::disc_raw, 4000, 3000, fp));
    EXPECT_EQ(fp, sha_of(Bytes(raw.begin() + 4000, raw.begin() + 7000)));
    write_text(root / "game.cue", "FILE \"game.bin\" BINARY\n");
    std::string via_cue;
    ASSERT_TRUE(sha256_disc_range(root / "game.cue", ModPatchTarget::disc_user, 2040, 16, via_cue));
    EXPECT_EQ(via_cue, sha_of(expected));

    const Bytes iso = kvtest::user_data_image_with_pvd(17, "VOL");
    const fs::path iso_path = put("game.iso", iso);
    // The ISO has no sector headers to skip, so the range runs straight across the boundary at
    // 2048.
    ASSERT_TRUE(sha256_disc_range(iso_path, ModPatchTarget::disc_raw, 2040, 16, fp));
    EXPECT_EQ(fp, sha_of(Bytes(iso.begin() + 2040, iso.begin() + 2056)));

    ASSERT_TRUE(sha256_disc_range(root / "absent.bin", ModPatchTarget::disc_raw, 0, 1, fp) == false);
    std::string error;
    fp = "kept";
    // A range of no bytes succeeds even at 1 GiB, far past the ten sectors, and gives the hash of
    // empty input.
    ASSERT_TRUE(sha256_disc_range(bin, ModPatchTarget::disc_user, 1u << 30, 0, fp, &error));
    EXPECT_EQ(fp, sha_of({}));
    fp = "kept";
    // 2048 * 9 + 2000 + 100 is 20532, which is 52 past the 20480 user bytes of ten sectors. A
    // failed call leaves fp as it was.
    EXPECT_FALSE(sha256_disc_range(bin, ModPatchTarget::disc_user, 2048 * 9 + 2000, 100, fp, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock image");
    EXPECT_EQ(fp, "kept");
    EXPECT_FALSE(sha256_disc_range(iso_path, ModPatchTarget::disc_raw, iso.size() - 1, 2, fp, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock image");
    // An end past 64 bits is past every image, not a wrap to its start.
    EXPECT_FALSE(sha256_disc_range(bin, ModPatchTarget::disc_raw, UINT64_MAX - 4, 16, fp, &error));
    // UINT64_MAX - 4 plus 16 would wrap to 11, an offset well inside the image.
    EXPECT_EQ(error, "overlay expected range exceeds stock image");
    EXPECT_FALSE(sha256_disc_range(root / "absent.bin", ModPatchTarget::disc_raw, 0, 1, fp, &error));
    EXPECT_EQ(error, "cannot open stock image range: " + (root / "absent.bin").string());
}

TEST_F(ModImageHash, StockRangesOfAChd)
{
    const std::string chd = std::string(KV_TEST_DATA_DIR) + "/chd/data_cdzl.chd";
    const fs::path bin = extract(chd);
    // The extracted bin is the reference for both addressings. 3000 bytes from 2040 cross two
    // sector boundaries either way, at 2352 and 4704 raw or 2048 and 4096 user.
    for (ModPatchTarget t : {ModPatchTarget::disc_raw, ModPatchTarget::disc_user}) {
        std::string a, b;
        ASSERT_TRUE(sha256_disc_range(chd, t, 2040, 3000, a));
        ASSERT_TRUE(sha256_disc_range(bin, t, 2040, 3000, b));
        EXPECT_EQ(a, b);
    }
    std::string fp, error;
    // One byte at user sector 32 is already too far, so this holds only while the fixture has at
    // most 32 sectors.
    EXPECT_FALSE(sha256_disc_range(chd, ModPatchTarget::disc_user, 2048 * 32, 1, fp, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock CHD");
    EXPECT_FALSE(sha256_disc_range(root / "no.chd", ModPatchTarget::disc_user, 0, 1, fp, &error));
    EXPECT_EQ(error, "cannot open stock CHD range: " + (root / "no.chd").string());
}

} // namespace
