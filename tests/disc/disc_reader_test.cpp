/*
 * Checks the iso_* functions that read a disc through an IsoHandle: their answers without a disc,
 * the sector numbers they derive from a cue sheet, and the reads that a 2048-byte image can serve.
 * The last test puts a mod write into the state behind mod_runtime_state(), then reads one sector
 * through the handle and again through PS1::ISOReader, and only the handle's copy may differ from
 * the image. That state outlives a test body, so the plan is installed before the reads and
 * dropped after them.
 */
#include "disc/disc_reader.h"

#include "disc/iso_reader.h"
#include "mods/mod_disc_patch.h"
#include "mods/mod_runtime_start.h"

#include "disc_fixture.h"

using kvtest::Bytes;

namespace {

class DiscReaderTest : public DiscTest {};

TEST_F(DiscReaderTest, NullHandleAnswers)
{
    uint8_t buf[2352];
    EXPECT_EQ(iso_read_sector(nullptr, 0, buf), 0);
    EXPECT_EQ(iso_read_raw_sector(nullptr, 0, buf, 2352), 0);
    EXPECT_EQ(iso_sector_count(nullptr), 0);
    // One track is reported even without a disc; the queries for track 1 then describe a data
    // track at sector 0.
    EXPECT_EQ(iso_track_count(nullptr), 1);
    EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0);
    EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0);
    EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
    iso_close(nullptr);
}

TEST_F(DiscReaderTest, OpenFailuresGiveNull)
{
    // The track file exists, so w.cue is refused for its WAVE type and not for a missing file.
    kvtest::write_bytes(at("a.bin"), Bytes(2352));
    kvtest::write_text(at("w.cue"), "FILE \"a.bin\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    EXPECT_EQ(iso_open(at("missing.bin").c_str()), nullptr);
    EXPECT_EQ(iso_open(at("w.cue").c_str()), nullptr);
}

TEST_F(DiscReaderTest, TrackTableThroughHandle)
{
    kvtest::write_bytes(at("t1.bin"), kvtest::raw_pattern_image(100, 1));
    kvtest::write_bytes(at("t2.bin"), kvtest::raw_pattern_image(200, 2));
    kvtest::write_text(at("g.cue"), kvtest::cue_text({{"t1.bin", "BINARY", true, {{1, "MODE2/2352", -1, -1, 0}}},
                                                      {"t2.bin", "BINARY", true, {{2, "AUDIO", -1, 0, 150}}}}));
    IsoHandle h = iso_open(at("g.cue").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(iso_sector_count(h), 300);
    EXPECT_EQ(iso_track_count(h), 2);
    // t1.bin fills sectors 0 to 99, so t2.bin begins at 100. Its offsets 0 and 150 put the pregap
    // at 100 and the start at 250.
    EXPECT_EQ(iso_track_start_lba(h, 2), 250);
    EXPECT_EQ(iso_track_pregap_lba(h, 2), 100);
    EXPECT_EQ(iso_track_is_audio(h, 2), 1);
    EXPECT_EQ(iso_track_is_audio(h, 1), 0);
    uint8_t raw[2352];
    // This fails on two counts, sector and size. The next call keeps sector 0, so only the size,
    // one byte short, can refuse it.
    EXPECT_EQ(iso_read_raw_sector(h, 2351, raw, 2351), 0);
    EXPECT_EQ(iso_read_raw_sector(h, 0, raw, 2351), 0);
    EXPECT_EQ(iso_read_raw_sector(h, 0, raw, 2352), 1);
    EXPECT_EQ(iso_read_raw_sector(h, 300, raw, 2352), 0);
    iso_close(h);
}

TEST_F(DiscReaderTest, UserDataImageReadsOnlyUserData)
{
    kvtest::write_bytes(at("u.iso"), Bytes(2048 * 2, 0x5A));
    IsoHandle h = iso_open(at("u.iso").c_str());
    ASSERT_NE(h, nullptr);
    uint8_t raw[2352];
    // A 2048-byte image stores no sync or header bytes, so there is no raw sector to return,
    // however large the buffer.
    EXPECT_EQ(iso_read_raw_sector(h, 0, raw, 2352), 0);
    EXPECT_EQ(iso_read_sector(h, 0, raw), 1);
    EXPECT_EQ(raw[0], 0x5A);
    iso_close(h);
}

// A plan with one user-data write at the start of sector 3, as a commit
// leaves it, for the flat reads to apply.
void plan_user_write_lba3(uint8_t stock)
{
    KestrovanV4::RuntimeMods& s = KestrovanV4::mod_runtime_state();
    KestrovanV4::ModResolution::Write w;
    w.target = KestrovanV4::ModPatchTarget::disc_user;
    w.offset = 3 * 2048;
    w.expected = {stock};
    // Flipping all the bits makes the patched byte differ from the stock one whatever its value.
    w.bytes = {uint8_t(stock ^ 0xFF)};
    s.active = KestrovanV4::ModResolution();
    s.active.ok = true;
    s.active.writes = {w};
    // Maps sector 3 to entry 0 of active.writes; it must agree with the offset, 6144 / 2048 = 3.
    s.user_write_index = {{3, {0}}};
    s.initialized = s.disc_patches_enabled = true;
    s.disc_rejected = false;
}

void drop_plan()
{
    KestrovanV4::RuntimeMods& s = KestrovanV4::mod_runtime_state();
    s.active = KestrovanV4::ModResolution();
    s.user_write_index.clear();
    s.initialized = s.disc_patches_enabled = false;
}

TEST_F(DiscReaderTest, ModsSeePatchedSectorsOnlyThroughTheFlatReads)
{
    kvtest::write_bytes(at("a.bin"), kvtest::raw_pattern_image(8));
    const Bytes want = kvtest::pattern_user_data(3);
    plan_user_write_lba3(want[0]);
    IsoHandle h = iso_open(at("a.bin").c_str());
    ASSERT_NE(h, nullptr);
    uint8_t user[2048];
    uint8_t raw[2352];
    ASSERT_EQ(iso_read_sector(h, 3, user), 1);
    EXPECT_EQ(user[0], (uint8_t)(want[0] ^ 0xFF));
    // A raw read of the Form 1 sector gets the user-data write at 24.
    ASSERT_EQ(iso_read_raw_sector(h, 3, raw, 4000), 1);
    EXPECT_EQ(raw[24], (uint8_t)(want[0] ^ 0xFF));
    ASSERT_EQ(iso_read_sector(h, 2, user), 1);
    EXPECT_EQ(Bytes(user, user + 2048), kvtest::pattern_user_data(2));
    EXPECT_EQ(iso_read_sector(h, 8, user), 0);  // failed reads are not patched

    // The reader itself returns the image as stored.
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(at("a.bin")));
    ASSERT_TRUE(r.ReadSector(3, user));
    EXPECT_EQ(Bytes(user, user + 2048), want);
    iso_close(h);
    drop_plan();
}

} // namespace
