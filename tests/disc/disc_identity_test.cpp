/*
 * Checks what is reported about a disc image: its track layout, volume name, serial, region,
 * checksum and fitness for netplay. Images are built in memory, written to the test's folder and
 * identified by path, and the fields that come back are compared with values worked out from the
 * same bytes. Small images of 2048-byte sectors carry a text at a known place; a fuller one is
 * built from a file tree and converted to raw sectors. Read errors are produced by swapping the
 * process-wide file opener, which has to be put back afterwards. The netplay rules are also run on
 * results filled in by hand, without a disc.
 */
#include "disc/disc_identity.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/checksum.h"

#include "disc_fixture.h"

using namespace KestrovanV4;
using kvtest::Bytes;

namespace {

std::string sha256_hex(const std::string& text)
{
    uint8_t d[32];
    psx_sha256_compute(text.data(), text.size(), d);
    // Two digits for each of the 32 bytes, plus one byte for the terminator. Each snprintf writes
    // two digits and a null, and the next call overwrites that null. The digits are in small
    // letters, as the fingerprints are expected to be.
    char hex[65];
    for (int i = 0; i < 32; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 64);
}

uint32_t crc_of(const Bytes& b) { return crc32_compute(b.data(), b.size()); }

// A 2048-byte-sector image of n sectors with a descriptor at 16 and the
// given text in sector 20.
Bytes cooked_with_text(const std::string& text, const char* volume = "HANDMADE", uint32_t n = 24)
{
    Bytes img = kvtest::user_data_image_with_pvd(n, volume);
    // Nothing here checks the length: the text has to fit between sector 20 and the end of the
    // image, which is 4 * 2048 = 8192 bytes with the default 24 sectors, and n must be above 20
    // for a text that is not empty.
    std::memcpy(img.data() + 20 * 2048, text.data(), text.size());
    return img;
}

class DiscIdentityTest : public DiscTest {
protected:
    // A genisoimage tree converted to raw Mode 2 Form 1 sectors.
    Bytes game_bin()
    {
        const std::string src = at("tree");
        kvtest::make_dirs(src);
        kvtest::write_text(src + "/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\n");
        kvtest::write_text(src + "/SLUS_123.45", "PS-X EXE");
        Bytes iso = kvtest::build_iso(src, "GAME DISC");
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not
        // compile in a function that returns one.
        EXPECT_FALSE(iso.empty());
        // The source tree is removed so that the test's folder holds just the files the test
        // itself writes.
        kvtest::remove_tree(src);
        return kvtest::iso_to_mode2_form1(iso);
    }
    // Identifies a file of the test's folder. Note the order: crc asks for the checksum to be
    // computed, while the last two arguments give the value to compare with and say whether there
    // is one. identify_disc takes these in another order.
    DiscIdentity identify(const std::string& name, const std::string& serial = "", bool crc = false,
                          const NetplayDiscExpect* np = nullptr, uint32_t expected_crc = 0, bool crc_expected = false)
    {
        return identify_disc(at(name), serial, expected_crc, crc_expected, crc, np);
    }
};

TEST_F(DiscIdentityTest, BinIdentifiedThroughItsCue)
{
    const Bytes data = game_bin();
    // The .bin is what gets picked, with its sheet beside it. The result must describe the whole
    // disc of the sheet, both tracks, and not just the picked file.
    kvtest::write_bytes(at("Game.bin"), data);
    kvtest::write_bytes(at("Game (Track 2).bin"), Bytes(2352 * 300, 0x33));
    kvtest::write_text(at("Game.cue"),
                       kvtest::cue_text({{"Game.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}},
                                         {"Game (Track 2).bin", "BINARY", true, {{2, "AUDIO", -1, 0, 150}}}}));
    DiscIdentity id = identify("Game.bin", "SLUS-12345", true, nullptr, crc_of(data), true);
    EXPECT_TRUE(id.readable);
    EXPECT_TRUE(id.via_cue);
    EXPECT_TRUE(id.cue_substituted);
    EXPECT_FALSE(id.cue_fallback);
    EXPECT_TRUE(id.toc_opened);
    EXPECT_EQ(id.track_count, 2);
    // The size of the data track depends on the image builder, so it is taken from the file. The
    // 300 audio sectors follow it, which puts the lead-out at sectors + 300.
    const uint32_t sectors = (uint32_t)(data.size() / 2352);
    EXPECT_EQ(id.leadout_lba, sectors + 300);
    EXPECT_TRUE(id.iso9660_header);
    EXPECT_EQ(id.volume_id, "GAME DISC");
    EXPECT_EQ(id.serial, "SLUS-12345");
    EXPECT_EQ(id.region, "NTSC-U");
    EXPECT_TRUE(id.serial_expected);
    EXPECT_TRUE(id.serial_in_image);
    EXPECT_TRUE(id.crc_computed);
    EXPECT_EQ(id.crc32, crc_of(data));  // the data file only
    EXPECT_TRUE(id.crc_matches);
    EXPECT_EQ(id.error, "");
    // The fingerprint is the SHA-256 of exactly this text, so a changed separator or final newline
    // changes it. Track 2's file begins at the disc position given by sectors and its INDEX 01
    // lies 150 further in. The pregap field holds the position where the pregap starts, not its
    // length.
    const std::string toc = "kestrovan-toc-v1\ntracks=2\nleadout=" + std::to_string(sectors + 300) +
                            "\nt=1,a=0,start=0,pregap=0\nt=2,a=1,start=" + std::to_string(sectors + 150) +
                            ",pregap=" + std::to_string(sectors) + "\n";
    EXPECT_EQ(id.toc_fingerprint, sha256_hex(toc));
}

TEST_F(DiscIdentityTest, TocFingerprintOfASingleImage)
{
    // A lone image counts as one data track from 0 to its end, 30 sectors here. The volume name is
    // not part of the hashed text.
    kvtest::write_bytes(at("one.iso"), cooked_with_text("", "V", 30));
    DiscIdentity id = identify("one.iso");
    EXPECT_EQ(id.track_count, 1);
    EXPECT_EQ(id.leadout_lba, 30u);
    EXPECT_EQ(id.toc_fingerprint, sha256_hex("kestrovan-toc-v1\ntracks=1\nleadout=30\nt=1,a=0,start=0,pregap=0\n"));
}

TEST_F(DiscIdentityTest, DescriptorLocations)
{
    const Bytes cooked = cooked_with_text("", "GAME DISC", 24);
    // Cuts sector 16, which holds the descriptor, out of the cooked image so that the raw one
    // carries the same volume name.
    const Bytes pvd(cooked.begin() + 16 * 2048, cooked.begin() + 17 * 2048);
    Bytes raw;
    for (uint32_t lba = 0; lba < 20; ++lba) {
        // The temporary zero sector lives until the end of this full statement, so its pointer is
        // valid during the call. Storing the pointer first and calling afterwards would leave it
        // dangling.
        Bytes s = kvtest::raw_data_sector(lba, 2, lba == 16 ? pvd.data() : Bytes(2048).data());
        raw.insert(raw.end(), s.begin(), s.end());
    }
    // A file of raw size whose descriptor sits where a cooked image has it.
    Bytes raw_size_cooked = cooked;
    // The cooked image is 24 * 2048 = 49152 bytes and grows to 21 * 2352 = 49392. The size now
    // divides by 2352, but the descriptor is still at 16 * 2048, so the size alone cannot tell
    // where to look.
    raw_size_cooked.resize(2352 * 21, 0);
    struct Case {
        const char* name;
        Bytes image;
        bool header;
    } cases[] = {
        {"raw.bin", raw, true},
        {"cooked.iso", cooked, true},
        {"mixed.img", raw_size_cooked, true},
        {"small.iso", Bytes(cooked.begin(), cooked.begin() + 16 * 2048), false},
        {"tiny.car", Bytes(100, 1), false},
    };
    // small.iso ends just before sector 16, so its descriptor is gone. Such files are still
    // readable but report an error, and the CRC is left out even though it was asked for.
    for (const Case& c : cases) {
        kvtest::write_bytes(at(c.name), c.image);
        DiscIdentity id = identify(c.name, "", true);
        EXPECT_TRUE(id.readable) << c.name;
        EXPECT_EQ(id.iso9660_header, c.header) << c.name;
        if (c.header) {
            EXPECT_EQ(id.volume_id, "GAME DISC") << c.name;
            EXPECT_EQ(id.error, "") << c.name;
            EXPECT_TRUE(id.crc_computed) << c.name;
            EXPECT_EQ(id.crc32, crc_of(c.image)) << c.name;
        } else {
            EXPECT_EQ(id.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.") << c.name;
            EXPECT_FALSE(id.crc_computed) << c.name;
            EXPECT_EQ(id.volume_id, "");
        }
    }
}

TEST_F(DiscIdentityTest, BootSerialScan)
{
    // Sets the length limit of a boot name to its edge. Leading slashes do not count: 21 + 1 + 11
    // = 33 bytes fit, while one more D makes 34 and cuts off the serial's last digit, so no serial
    // is found.
    const std::string d21(21, 'D');
    struct Case {
        // A std::string, because one text contains null bytes, which would end a plain C string.
        // That case also shows the scan going on past a boot name that is no serial, PSX.EXE, to
        // the next one.
        std::string text;
        const char* serial;
        const char* region;
    } cases[] = {
        {"BOOT = CDROM:\\SCES_123.45;1", "SCES-12345", "PAL"},
        {"BOOT=cdrom:SLPM_123.45", "SLPM-12345", "NTSC-J"},
        {std::string("cdrom:\\PSX.EXE;1") + std::string(40, '\0') + "cdrom:\\SLES_012.34;1", "SLES-01234", "PAL"},
        {"cdrom://" + d21 + "/SLUS_123.45;1", "SLUS-12345", "NTSC-U"},    // 33 bytes: kept whole
        {"cdrom:\\" + d21 + "D/SLUS_123.45;1", "", ""},                  // cut after the 33rd byte
        {"cdrom:\\ABCD_123.45", "ABCD-12345", ""},
        {"cdrom:\\SLUS_12X.45", "", ""},
        {"no boot line", "", ""},
    };
    for (const Case& c : cases) {
        // The position in the table gives each case a file of its own.
        const std::string name = "s" + std::to_string(&c - cases) + ".iso";
        kvtest::write_bytes(at(name), cooked_with_text(c.text));
        DiscIdentity id = identify(name);
        EXPECT_EQ(id.serial, c.serial) << c.text;
        EXPECT_EQ(id.region, c.region) << c.text;
    }
}

TEST_F(DiscIdentityTest, RegionFallsBackToTheExpectedSerial)
{
    // Neither image contains a serial, so the region comes from the prefix of the expected one, in
    // either letter case. This works without a descriptor too, as small.iso shows. An unknown or
    // too short prefix gives no region, and the expected serial is not reported as the disc's own.
    kvtest::write_bytes(at("n.iso"), cooked_with_text("nothing here"));
    kvtest::write_bytes(at("small.iso"), Bytes(2048 * 4));
    struct Case {
        const char* image;
        const char* expected;
        const char* region;
    } cases[] = {
        {"n.iso", "SCUS-12345", "NTSC-U"}, {"n.iso", "lsp9-00001", "NTSC-U"}, {"n.iso", "ABCD-12345", ""},
        {"n.iso", "SLE", ""}, {"small.iso", "SLPS-00001", "NTSC-J"},
    };
    for (const Case& c : cases) {
        DiscIdentity id = identify(c.image, c.expected);
        EXPECT_EQ(id.serial, "");
        EXPECT_EQ(id.region, c.region) << c.expected;
        EXPECT_TRUE(id.serial_expected);
        EXPECT_FALSE(id.serial_in_image);
    }
}

TEST_F(DiscIdentityTest, ExpectedSerialSearch)
{
    // The expected serial is raised to capitals but the image's bytes are compared as they are, so
    // small letters in the image do not match. With a dash, sles-01234 is also looked for as
    // SLES_012.34; without one, just the plain run of characters is.
    struct Case {
        const char* text;
        const char* expected;
        bool found;
    } cases[] = {
        {"xx SLES_012.34 xx", "sles-01234", true},  {"xx SLES-01234 xx", "sles-01234", true},
        {"xx sles_012.34 xx", "sles-01234", false}, {"xx SLES01234 xx", "sles01234", true},
        {"xx SLES_012.34 xx", "SLES01234", false},  {"xx sles01234 xx", "sles01234", false},
    };
    for (const Case& c : cases) {
        const std::string name = "e" + std::to_string(&c - cases) + ".iso";
        kvtest::write_bytes(at(name), cooked_with_text(c.text));
        DiscIdentity id = identify(name, c.expected);
        EXPECT_EQ(id.serial_in_image, c.found) << c.text << " / " << c.expected;
    }
    // Uses the first case's image again, which does contain a serial: without an expected one,
    // both flags stay false.
    DiscIdentity none = identify("e0.iso");
    EXPECT_FALSE(none.serial_expected);
    EXPECT_FALSE(none.serial_in_image);
}

TEST_F(DiscIdentityTest, CrcOnlyWhenAsked)
{
    const Bytes img = cooked_with_text("");
    kvtest::write_bytes(at("c.iso"), img);
    // The right CRC is expected, but nothing is computed, so it must not count as a match.
    DiscIdentity off = identify("c.iso", "", false, nullptr, crc_of(img), true);
    EXPECT_FALSE(off.crc_computed);
    EXPECT_EQ(off.crc32, 0u);
    EXPECT_TRUE(off.crc_expected);
    EXPECT_FALSE(off.crc_matches);
    // Flipping one bit gives an expected value that is sure to differ from the real one.
    DiscIdentity wrong = identify("c.iso", "", true, nullptr, crc_of(img) ^ 1, true);
    EXPECT_TRUE(wrong.crc_computed);
    EXPECT_FALSE(wrong.crc_matches);
}

// Reads normally up to a limit, then fails as a device error would.
struct FailingStream {
    // The wrapped file, owned by the stream and closed in failing_close. The count beside it
    // covers the bytes read over the life of the stream, and seeking back does not restore it.
    std::FILE* real;
    size_t left;
};
ssize_t failing_read(void* cookie, char* buf, size_t size)
{
    FailingStream* s = static_cast<FailingStream*>(cookie);
    if (s->left == 0) {
        errno = EIO;
        return -1;
    }
    // Gives out no more than what is left, so the read that reaches the limit is short and the
    // next one fails. At the real end of the file this returns 0, which the stream takes as end of
    // file and not as an error.
    size_t n = std::fread(buf, 1, size < s->left ? size : s->left, s->real);
    s->left -= n;
    return (ssize_t)n;
}
int failing_seek(void* cookie, off64_t* off, int whence)
{
    FailingStream* s = static_cast<FailingStream*>(cookie);
    // A cookie seek has to store the resulting position in *off, since the stream relies on it.
    // That is why the position is read back, whatever whence was.
    if (fseeko(s->real, *off, whence) != 0)
        return -1;
    *off = ftello(s->real);
    return 0;
}
int failing_close(void* cookie)
{
    // Runs when the reader closes its stream, and frees the state that open_failing allocated.
    FailingStream* s = static_cast<FailingStream*>(cookie);
    std::fclose(s->real);
    delete s;
    return 0;
}
// The opener receives nothing but a path, so the limit travels through this global. It is read at
// each open: set it before identifying, and every stream opened starts with the full amount.
size_t g_fail_after = 0;
std::FILE* open_failing(const char* path)
{
    std::FILE* real = std::fopen(path, "rb");
    // A file that cannot be opened gives null, as fopen itself would.
    if (!real)
        return nullptr;
    cookie_io_functions_t io = {failing_read, nullptr, failing_seek, failing_close};
    return fopencookie(new FailingStream{real, g_fail_after}, "rb", io);
}

TEST_F(DiscIdentityTest, ReadErrorDuringCrcGivesNoCrc)
{
    // The header check and the scan read 16 MiB at most; the file is larger,
    // and the stream fails once 20 MiB have been read in total.
    Bytes img = cooked_with_text("cdrom:\\SLUS_123.45;1");
    // Filler takes the image past the 20 MiB limit, while the serial stays near the start, within
    // reach of the scan.
    img.resize(24u * 1024 * 1024, 0x42);
    kvtest::write_bytes(at("big.iso"), img);
    g_fail_after = 20u * 1024 * 1024;
    set_disc_file_opener_for_tests(open_failing);
    DiscIdentity id = identify("big.iso", "", true, nullptr, crc_of(img), true);
    // Puts the normal opener back before the checks, so that the second identification below reads
    // to the end and no later test gets the failing one.
    set_disc_file_opener_for_tests(nullptr);
    EXPECT_TRUE(id.readable);
    EXPECT_EQ(id.serial, "SLUS-12345");
    EXPECT_FALSE(id.crc_computed);
    EXPECT_EQ(id.crc32, 0u);
    EXPECT_FALSE(id.crc_matches);
    EXPECT_EQ(id.error, "The disc image could not be read to its end, so its CRC-32 is unknown.");

    DiscIdentity ok = identify("big.iso", "", true, nullptr, crc_of(img), true);
    EXPECT_TRUE(ok.crc_computed);
    EXPECT_TRUE(ok.crc_matches);
}

TEST_F(DiscIdentityTest, CueWithAllTracksMissingIsNotReadable)
{
    // The sheet is written without its two track files. The error lists both missing names, not
    // just the first.
    kvtest::write_text(at("Game.cue"), kvtest::cue_text({{"Game.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}},
                                                         {"Game (Track 2).bin", "BINARY", true,
                                                          {{2, "AUDIO", -1, -1, 0}}}}));
    DiscIdentity id = identify("Game.cue");
    EXPECT_FALSE(id.readable);
    EXPECT_FALSE(id.toc_opened);
    EXPECT_FALSE(id.netplay_ok);  // no expectation: it follows toc_opened
    EXPECT_EQ(id.error, "The cue sheet \"Game.cue\" references files that are not next to it: \"Game.bin\", "
                        "\"Game (Track 2).bin\".");

    // A missing sheet is named by its file name, a missing image by its full path.
    DiscIdentity absent = identify("Nothing.cue");
    EXPECT_FALSE(absent.readable);
    EXPECT_EQ(absent.error, "The cue sheet \"Nothing.cue\" could not be read: it does not exist.");
    DiscIdentity bin = identify("Nothing.bin");
    EXPECT_FALSE(bin.readable);
    EXPECT_EQ(bin.error, "The disc image " + at("Nothing.bin") + " does not exist.");
}

TEST_F(DiscIdentityTest, FileThatIsNoChdIsRefusedSayingSo)
{
    // The extension chooses the CHD reader and the content is then refused. netplay_ok is true
    // here although five tracks are required and nothing opened, so it cannot be read as a sign of
    // an open disc.
    kvtest::write_bytes(at("g.chd"), Bytes(4096, 1));
    NetplayDiscExpect np;
    np.required_tracks = 5;
    DiscIdentity id = identify("g.chd", "", true, &np);
    EXPECT_FALSE(id.readable);
    EXPECT_FALSE(id.toc_opened);
    EXPECT_EQ(id.error, "Could not open or decode the CHD disc image: " + at("g.chd") + " is not a CHD file.");
    EXPECT_TRUE(id.netplay_ok);
}

TEST_F(DiscIdentityTest, NetplayVerdicts)
{
    // A result that meets the full set of requirements. The variants below each change one field
    // of it, so a refusal can be traced to one rule.
    DiscIdentity base;
    base.toc_opened = true;
    base.via_cue = true;
    base.track_count = 1;
    base.leadout_lba = 500;
    base.toc_fingerprint = std::string(64, 'a');
    auto expect = [](bool cue, int tracks, bool has_lead, uint32_t lead, std::string fp) {
        // Zero tracks and an empty fingerprint mean no requirement. The lead-out has a flag of its
        // own to say whether one is set.
        NetplayDiscExpect e;
        e.require_cue = cue;
        e.required_tracks = tracks;
        e.has_required_leadout = has_lead;
        e.required_leadout_lba = lead;
        e.required_disc_fp = fp;
        return e;
    };
    DiscIdentity bare = base;
    bare.via_cue = false;
    DiscIdentity fallback = base;
    fallback.cue_fallback = true;
    DiscIdentity closed = base;
    closed.toc_opened = false;
    struct Case {
        DiscIdentity id;
        // The fingerprint is compared with letter case: 64 capital A do not match the 64 small
        // ones in base. A result that fell back from its sheet is refused like a bare image, even
        // with via_cue set.
        NetplayDiscExpect e;
        const char* message;  // empty: accepted
    } cases[] = {
        {base, expect(true, 1, true, 500, std::string(64, 'a')), ""},
        {base, expect(false, 0, false, 0, ""), ""},
        {closed, expect(false, 0, false, 0, ""), "Disc TOC could not be opened for netplay."},
        {bare, expect(true, 1, true, 500, ""),
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {fallback, expect(true, 0, false, 0, ""),
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {base, expect(false, 2, false, 0, ""),
         "Disc has 1 track(s); netplay requires 2 (use the supported multi-track .cue dump)."},
        {base, expect(false, 1, true, 501, ""), "Disc lead-out LBA 500 != required 501."},
        {base, expect(false, 0, false, 0, std::string(64, 'A')),
         "Disc TOC fingerprint does not match this build's required dump."},
    };
    for (Case& c : cases) {
        // Left-over values show that a verdict overwrites both fields: accepting has to clear the
        // old message as well as set netplay_ok.
        c.id.netplay_message = "stale";
        c.id.netplay_ok = false;
        apply_netplay_disc_expect(c.id, c.e);
        EXPECT_EQ(c.id.netplay_ok, std::string(c.message).empty()) << c.message;
        EXPECT_EQ(c.id.netplay_message, c.message);
    }
}

TEST_F(DiscIdentityTest, BareBinWithCueRequirementIsRefused)
{
    // No sheet lies beside the image. It opens with one track, which meets the track count, so the
    // refusal comes from the missing sheet alone.
    kvtest::write_bytes(at("solo.bin"), game_bin());
    NetplayDiscExpect np;
    np.require_cue = true;
    np.required_tracks = 1;
    DiscIdentity id = identify("solo.bin", "", false, &np);
    EXPECT_TRUE(id.toc_opened);
    EXPECT_FALSE(id.netplay_ok);
    EXPECT_EQ(id.netplay_message,
              "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
}

} // namespace
