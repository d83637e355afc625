/*
 * Tests how PS1::ISOReader finds, lists and reads files on an ISO 9660 volume. One group builds a
 * well-formed tree with genisoimage and runs the same checks on it as a raw Mode 2 image and as a
 * 2048-byte one. The other writes directory records by hand, so that lengths, identifiers and
 * padding can be wrong in chosen ways, and expects bad entries to be skipped or a directory to
 * come back empty. In both, the volume descriptor leads to the root directory, whose records give
 * the location and length of everything below it.
 */
#include "disc/iso_reader.h"

#include <cstring>

#include "disc_fixture.h"

using kvtest::Bytes;

namespace {

// ---- genisoimage trees -------------------------------------------------

Bytes exe_bytes()
{
    // 5000 bytes are two full sectors and 904 bytes of a third, so reading the file back covers a
    // partly used last sector.
    Bytes b(5000);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = (uint8_t)(i * 31 + 7);
    std::memcpy(b.data(), "PS-X EXE", 8);
    return b;
}

// raw: converted to Mode 2 Form 1 .bin; otherwise the 2048-byte .iso.
class Iso9660TreeTest : public DiscTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        DiscTest::SetUp();
        const std::string src = at("tree");
        kvtest::make_dirs(src + "/DATA/SUB");
        kvtest::make_dirs(src + "/BIG");
        kvtest::write_text(src + "/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\nTCB = 4\r\n");
        kvtest::write_bytes(src + "/SLUS_123.45", exe_bytes());
        kvtest::write_text(src + "/DATA/FILE.BIN", "file in data");
        kvtest::write_text(src + "/DATA/SUB/X.BIN", "two deep");
        // Enough entries that the folder needs a second sector.
        for (int i = 0; i < 80; ++i)
            kvtest::write_text(src + "/BIG/F" + std::to_string(1000 + i) + ".DAT", std::to_string(i));
        Bytes iso = kvtest::build_iso(src, "GAME DISC");
        // An ASSERT in SetUp keeps the test body from running on an image that was never built.
        ASSERT_FALSE(iso.empty()) << "genisoimage failed";
        image_ = GetParam() ? at("game.bin") : at("game.iso");
        kvtest::write_bytes(image_, GetParam() ? kvtest::iso_to_mode2_form1(iso) : iso);
        ASSERT_TRUE(reader_.Open(image_));
    }
    std::string image_;
    PS1::ISOReader reader_;
};

TEST_P(Iso9660TreeTest, VolumeDescriptor)
{
    // Blanks are dropped wherever they stand.
    EXPECT_EQ(reader_.GetVolumeID(), "GAMEDISC");
    // One 64-bit value carries both numbers: the root's sector in the low half and its length in
    // bytes in the high half. Four short entries fit in a single sector, hence 2048.
    const uint64_t root = reader_.GetRootDirectory();
    EXPECT_NE((uint32_t)root, 0u);
    EXPECT_EQ(root >> 32, 2048u);
}

TEST_P(Iso9660TreeTest, FindFileNames)
{
    // Lookup ignores case, accepts either slash and goes one folder deep, so DATA/SUB/X.BIN is not
    // found although it is on the disc. A leading slash is accepted for a file in the root but not
    // before a folder. Entry names have lost their version suffix, so a path ending in ;1 matches
    // nothing.
    struct Case {
        const char* path;
        bool found;
        const char* name;
        bool directory;
    } cases[] = {
        {"system.cnf", true, "SYSTEM.CNF", false},
        {"SYSTEM.CNF;1", false, "", false},
        {"/SYSTEM.CNF", true, "SYSTEM.CNF", false},
        {"DATA/FILE.BIN", true, "FILE.BIN", false},
        {"data\\file.bin", true, "FILE.BIN", false},
        {"/DATA/FILE.BIN", false, "", false},
        {"DATA/SUB/X.BIN", false, "", false},
        {"A/B/X.BIN", false, "", false},
        {"DATA", true, "DATA", true},
        {"NOPE.BIN", false, "", false},
        {"NODIR/FILE.BIN", false, "", false},
    };
    for (const Case& c : cases) {
        PS1::ISOFileEntry e;
        // A marker value: a failed lookup must leave the caller's entry as it was.
        e.name = "untouched";
        EXPECT_EQ(reader_.FindFile(c.path, e), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(e.name, c.name) << c.path;
            EXPECT_EQ(e.directory, c.directory) << c.path;
        } else {
            EXPECT_EQ(e.name, "untouched") << c.path;
        }
    }
}

TEST_P(Iso9660TreeTest, ReadsSystemCnfAndBootExe)
{
    char cnf[256] = {0};
    // The last byte of the buffer is held back so that the text stays terminated; the string is
    // built from the returned count.
    const uint64_t n = reader_.ReadFile("SYSTEM.CNF", (uint8_t*)cnf, sizeof(cnf) - 1);
    EXPECT_EQ(std::string(cnf, n), "BOOT = cdrom:\\SLUS_123.45;1\r\nTCB = 4\r\n");

    const Bytes want = exe_bytes();
    EXPECT_EQ(reader_.GetFileSize("slus_123.45"), want.size());
    // The filler reveals an overrun: copying the third sector whole would write up to byte 6144,
    // past the file's 5000.
    Bytes big(8192, 0xEE);
    ASSERT_EQ(reader_.ReadFile("SLUS_123.45", big.data(), big.size()), want.size());
    EXPECT_EQ(Bytes(big.begin(), big.begin() + (long)want.size()), want);
    EXPECT_EQ(big[want.size()], 0xEE);  // nothing past the file's length

    // Here the buffer is the limit, and it ends inside the second sector, so that sector must be
    // copied only in part.
    Bytes small(3000, 0xEE);
    ASSERT_EQ(reader_.ReadFile("SLUS_123.45", small.data(), small.size()), 3000u);
    EXPECT_EQ(small, Bytes(want.begin(), want.begin() + 3000));
    EXPECT_EQ(reader_.ReadFile("SLUS_123.45", nullptr, 10), 0u);
    EXPECT_EQ(reader_.ReadFile("MISSING", small.data(), small.size()), 0u);
    EXPECT_EQ(reader_.GetFileSize("MISSING"), 0u);
}

TEST_P(Iso9660TreeTest, ListsDirectoriesInDiscOrder)
{
    std::vector<PS1::ISOFileEntry> root = reader_.ListFiles("");
    std::vector<std::string> names;
    for (const auto& e : root)
        names.push_back(e.name);
    // A directory also holds records for itself and its parent; the listing leaves both out.
    EXPECT_EQ(names, (std::vector<std::string>{"BIG", "DATA", "SLUS_123.45", "SYSTEM.CNF"}));

    PS1::ISOFileEntry big;
    ASSERT_TRUE(reader_.FindFile("BIG", big));
    // A record is 33 bytes plus its name, so at least 42 here, and 80 of them need 3360 bytes or
    // more.
    EXPECT_GT(big.data_length, 2048u);  // spans two sectors
    std::vector<PS1::ISOFileEntry> list = reader_.ListFiles("big");
    // The exact count shows that no record is lost or repeated where the walk crosses into the
    // next sector.
    ASSERT_EQ(list.size(), 80u);
    EXPECT_EQ(list.front().name, "F1000.DAT");
    EXPECT_EQ(list.back().name, "F1079.DAT");
    char text[8] = {0};
    // The last record lies at least 79 * 42 = 3318 bytes into the folder, so this lookup has to go
    // past the first sector as well.
    EXPECT_EQ(reader_.ReadFile("BIG/F1079.DAT", (uint8_t*)text, sizeof(text)), 2u);
    EXPECT_STREQ(text, "79");
    EXPECT_TRUE(reader_.ListFiles("SYSTEM.CNF").empty());  // not a directory
}

// The lambda names the two runs Raw and Cooked in the test output instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Layouts, Iso9660TreeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Raw" : "Cooked"; });

// ---- hand-made directories for damaged records -------------------------

Bytes dir_record(const std::string& id, uint32_t lba, uint32_t len, bool dir)
{
    return kvtest::iso_dir_record(id, lba, len, dir);
}

// 24 sectors of 2048 bytes: descriptor at 16, root at 18 (given bytes).
Bytes cooked_image(const Bytes& root, uint32_t root_len)
{
    // root_len is the length the descriptor claims, independent of how many bytes are copied in;
    // the tests use the difference to lie about the root's size.
    Bytes img = kvtest::user_data_image_with_pvd(24, "HANDMADE", 18, root_len);
    std::memcpy(img.data() + 18 * 2048, root.data(), root.size());
    return img;
}

// A test may call open() several times: h.iso is rewritten and the same reader_ opens it again, so
// nothing from the previous image may show through.
class Iso9660DamageTest : public DiscTest {
protected:
    bool open(const Bytes& img)
    {
        kvtest::write_bytes(at("h.iso"), img);
        return reader_.Open(at("h.iso"));
    }
    std::vector<std::string> root_names()
    {
        std::vector<std::string> n;
        for (const auto& e : reader_.ListFiles(""))
            n.push_back(e.name);
        return n;
    }
    PS1::ISOReader reader_;
};

// Joins the records with no padding between them, as they stand within one directory sector.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(Iso9660DamageTest, IdentifierLongerThanItsRecordIsSkipped)
{
    Bytes bad = dir_record("BAD.BIN", 20, 10, false);
    // Byte 32 is the identifier's length. The record's own length in byte 0 stays right, which
    // lets the walk step over this record and still reach B.BIN.
    bad[32] = 200;  // claims far more than the record holds
    // The identifiers of the folder itself and its parent are the single bytes 0 and 1. They are
    // built by count because a "\0" literal would convert to an empty string.
    Bytes root = cat({dir_record(std::string(1, '\0'), 18, 2048, true), dir_record(std::string(1, '\1'), 18, 2048, true),
                      dir_record("A.BIN;1", 20, 10, false), bad, dir_record("B.BIN;1", 21, 10, false)});
    ASSERT_TRUE(open(cooked_image(root, 2048)));
    EXPECT_EQ(root_names(), (std::vector<std::string>{"A.BIN", "B.BIN"}));
}

TEST_F(Iso9660DamageTest, RecordsAreCheckedAgainstTheirBuffer)
{
    Bytes rec = dir_record("NAME.BIN;1", 20, 10, false);
    PS1::ISOFileEntry e;
    EXPECT_TRUE(PS1::ISOReader::ParseDirectoryRecord(rec.data(), rec.size(), e));
    EXPECT_EQ(e.name, "NAME.BIN");
    EXPECT_EQ(e.extent_lba, 20u);
    // With one byte fewer in the buffer, the length the record states no longer fits, so it is
    // refused although its name is intact.
    EXPECT_FALSE(PS1::ISOReader::ParseDirectoryRecord(rec.data(), rec.size() - 1, e));
    rec[32] = 0;
    EXPECT_FALSE(PS1::ISOReader::ParseDirectoryRecord(rec.data(), rec.size(), e));
    // The fixed part takes 33 bytes, including the identifier length at offset 32, so a record of
    // 32 cannot be complete.
    Bytes tiny(32, 0);
    tiny[0] = 32;
    EXPECT_FALSE(PS1::ISOReader::ParseDirectoryRecord(tiny.data(), tiny.size(), e));
    // The parser accepts the parent's record and names it; leaving it out is up to the listing.
    Bytes dots = dir_record(std::string(1, '\1'), 18, 2048, true);
    EXPECT_TRUE(PS1::ISOReader::ParseDirectoryRecord(dots.data(), dots.size(), e));
    EXPECT_EQ(e.name, "..");
    EXPECT_TRUE(e.directory);
}

TEST_F(Iso9660DamageTest, DirectoryLengthIsCappedByTheImage)
{
    // Root and a sub-folder both claim lengths far beyond the image.
    Bytes root = cat({dir_record("A.BIN;1", 20, 10, false), dir_record("HUGE", 19, 0xFFFFF800u, true),
                      dir_record("FAR", 0x7FFFFFF0u, 2048, true)});
    Bytes img = cooked_image(root, 2048);
    ASSERT_TRUE(open(img));
    // Only the extents are bad, so the records themselves are still listed; the trouble appears
    // when a folder is entered.
    EXPECT_EQ(root_names(), (std::vector<std::string>{"A.BIN", "HUGE", "FAR"}));
    // HUGE starts inside the image but claims nearly 4 GiB; FAR has a modest length but starts far
    // beyond the 24 sectors. Both come back empty.
    EXPECT_TRUE(reader_.ListFiles("HUGE").empty());
    EXPECT_TRUE(reader_.ListFiles("FAR").empty());
    PS1::ISOFileEntry e;
    EXPECT_FALSE(reader_.FindFile("FAR/X.BIN", e));

    Bytes big_root = cooked_image(root, 0xFFFFF000u);
    ASSERT_TRUE(open(big_root));
    EXPECT_TRUE(reader_.ListFiles("").empty());
}

// A directory is read only as far as a CD directory can reach: one that
// claims more than the bound, root or below it, is refused with a note for
// the player, even where the image is large enough to hold it.
TEST_F(Iso9660DamageTest, DirectoriesLargerThanTheBoundAreRefusedWithANote)
{
    // 1 MiB, or 512 sectors. The images below have 20 + 512 + 1 = 533 sectors, so even a folder at
    // sector 20 claiming one byte more fits, and the bound alone can refuse it.
    constexpr uint32_t kMax = PS1::ISOReader::kDirectoryMaxBytes;
    struct Case {
        const char* name;
        uint32_t root_length;
        uint32_t sub_length;
        std::vector<std::string> root;
        // Also false when the root is refused, since SUB can be reached only through the root.
        bool sub_listed;
        std::string note;
    };
    const std::vector<std::string> names = {"A.BIN", "SUB"};
    const Case cases[] = {
        {"both at the bound", kMax, kMax, names, true, ""},
        {"root one byte past it", kMax + 1, 2048, {}, false,
         "the directory at sector 18 claims 1048577 bytes, more than a CD directory holds (the limit is 1 MiB)"},
        {"sub-folder one byte past it", 2048, kMax + 1, names, false,
         "the directory at sector 20 claims 1048577 bytes, more than a CD directory holds (the limit is 1 MiB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sub = dir_record("B.BIN;1", 21, 10, false);
        const Bytes root = cat({dir_record("A.BIN;1", 20, 10, false), dir_record("SUB", 20, c.sub_length, true)});
        // Room for both directories whole; the zero sector between them
        // ends the root's walk.
        Bytes img = kvtest::user_data_image_with_pvd(20 + kMax / 2048 + 1, "HANDMADE", 18, c.root_length);
        std::memcpy(img.data() + 18 * 2048, root.data(), root.size());
        std::memcpy(img.data() + 20 * 2048, sub.data(), sub.size());
        ASSERT_TRUE(open(img));
        // The previous case may have left a note in the same reader_, so this shows that opening
        // an image clears it.
        EXPECT_EQ(reader_.DirectoryNote(), "");
        EXPECT_EQ(root_names(), c.root);
        EXPECT_EQ(reader_.ListFiles("SUB").size(), c.sub_listed ? 1u : 0u);
        PS1::ISOFileEntry e;
        EXPECT_EQ(reader_.FindFile("SUB/B.BIN", e), c.sub_listed);
        // Several lookups have met the refused directory by now, yet the note still holds a single
        // message.
        EXPECT_EQ(reader_.DirectoryNote(), c.note);
    }
}

TEST_F(Iso9660DamageTest, ZeroPaddingMovesToTheNextSector)
{
    // The first sector ends with zeros after its last record; the walk
    // continues in the second.
    Bytes root(4096, 0);
    Bytes a = dir_record("A.BIN;1", 20, 10, false);
    Bytes b = dir_record("B.BIN;1", 21, 10, false);
    std::memcpy(root.data(), a.data(), a.size());
    // A record does not cross a sector boundary, so a zero length byte after A.BIN means the rest
    // of that sector is unused, and B.BIN is found at 2048. A sector that starts with zeros ends
    // the walk instead, as the bound test relies on.
    std::memcpy(root.data() + 2048, b.data(), b.size());
    ASSERT_TRUE(open(cooked_image(root, 4096)));
    EXPECT_EQ(root_names(), (std::vector<std::string>{"A.BIN", "B.BIN"}));
    // The same bytes with a claimed length of one sector: B.BIN is still in the image but outside
    // the directory, so it must not be listed.
    ASSERT_TRUE(open(cooked_image(root, 2048)));
    EXPECT_EQ(root_names(), (std::vector<std::string>{"A.BIN"}));
}

TEST_F(Iso9660DamageTest, ImageWithoutDescriptor)
{
    kvtest::Bytes audio;
    // 40 sectors reach past sector 16, where a descriptor would stand, so it is the content and
    // not a short image that leaves the reader without a volume.
    for (uint32_t i = 0; i < 40; ++i) {
        Bytes s = kvtest::audio_sector(i);
        audio.insert(audio.end(), s.begin(), s.end());
    }
    kvtest::write_bytes(at("audio.bin"), audio);
    // Opening succeeds without a file system; its absence shows only in the empty or zero answers
    // that follow.
    ASSERT_TRUE(reader_.Open(at("audio.bin")));
    EXPECT_EQ(reader_.GetVolumeID(), "");
    EXPECT_EQ(reader_.GetRootDirectory(), 0u);
    PS1::ISOFileEntry e;
    EXPECT_FALSE(reader_.FindFile("SYSTEM.CNF", e));
    EXPECT_TRUE(reader_.ListFiles("").empty());
}

TEST(Iso9660Fields, Read733TakesTheLittleEndianHalf)
{
    // Such a field stores its number twice, little-endian and then big-endian. The first four
    // bytes, 78 56 34 12, give 0x12345678; read in the wrong order they would give 0x78563412.
    const uint8_t f[8] = {0x78, 0x56, 0x34, 0x12, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(PS1::ISOReader::Read733(f), 0x12345678u);
}

} // namespace
