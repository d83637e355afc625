// CD audio: XA-ADPCM sectors met during a read reach the SPU's CD input at
// 44100 Hz; CD-DA tracks play, report, auto-pause and end with INT4.
#include <cstring>

#include "cdrom_test_util.h"
#include "devices/cdrom_internal.h"
#include "devices/spu.h"
#include "devices/spu_internal.h"

using namespace cdt;

using Bytes = std::vector<uint8_t>;

namespace {

const uint8_t kParamsPlain[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// In each byte bits 4 to 5 choose the prediction filter, here 2, and the low four bits are the
// shift, here 0.
const uint8_t kParamsFilter2[8] = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};

struct XaSpec {
    uint8_t channel;
    uint8_t coding;
    // A borrowed pointer: the array must outlive the spec, which the static tables above do.
    const uint8_t* params = kParamsPlain;
    // The low nibble 1 and the high nibble 2 decode, with filter 0 and shift 0, to 1 << 12 = 4096
    // and 2 << 12 = 8192, so the two units can be told apart.
    uint8_t data = 0x21;
};

// Data sectors 0..9, the given XA sectors from 10, then data again.
Bytes xa_image(const std::vector<XaSpec>& xa)
{
    Bytes img;
    uint32_t lba = 0;
    auto add = [&](const Bytes& s) { img.insert(img.end(), s.begin(), s.end()); };
    for (; lba < 10; ++lba)
        add(kvtest::raw_data_sector(lba, 2, kvtest::pattern_user_data(lba).data()));
    // The sector numbers run on through the XA part: three specs take 10 to 12 and data resumes at
    // 13.
    for (const XaSpec& x : xa)
        add(kvtest::xa_audio_sector(lba++, 1, x.channel, x.coding, x.params, x.data));
    // The end is fixed before the loop, because lba itself moves.
    for (uint32_t end = lba + 10; lba < end; ++lba)
        add(kvtest::raw_data_sector(lba, 2, kvtest::pattern_user_data(lba).data()));
    return img;
}

} // namespace

TEST(CdromXa, DecodesConstantNibblesIntoConstantFrames)
{
    Bytes sec = kvtest::xa_audio_sector(0, 1, 0, 0x01, kParamsPlain, 0x21);
    // Sized for the longest result, mono at 18900 Hz.
    static int16_t out[9408 * 2];
    // The decoder keeps its prediction history between sectors, so each decode that checks exact
    // values starts from a reset.
    kvcd::reset_xa();
    int32_t n = kvcd::xa_decode_sector(sec.data(), 0x01, out);
    // A sector holds 18 x 8 x 28 = 4032 samples, or 2016 stereo frames. At 37800 Hz they become
    // 2016 x 7 / 6 = 2352 frames at 44100 Hz. Mono doubles that to 4704, and half the rate doubles
    // it again to 9408.
    ASSERT_EQ(n, 2352);
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[2 * i], 4096) << i;
        ASSERT_EQ(out[2 * i + 1], 8192) << i;
    }
    kvcd::reset_xa();
    EXPECT_EQ(kvcd::xa_decode_sector(sec.data(), 0x00, out), 4704);
    kvcd::reset_xa();
    n = kvcd::xa_decode_sector(sec.data(), 0x04, out);
    ASSERT_EQ(n, 9408);
    // Mono: 28 samples of the low-nibble unit, then 28 of the high one,
    // each stretched 44100/18900 times by the resampler.
    EXPECT_EQ(out[0], 4096);
    EXPECT_EQ(out[1], 4096);
    EXPECT_EQ(out[2 * 9407], 8192);
    EXPECT_EQ(kvcd::xa_decode_sector(sec.data(), 0x08, out), 0) << "reserved rate";
    EXPECT_EQ(kvcd::xa_decode_sector(sec.data(), 0x10, out), 0) << "8-bit samples";
}

struct VolumeCase {
    const char* name;
    uint8_t vol[4];
    int16_t in_l, in_r, out_l, out_r;
};

TEST(CdromXa, VolumeMatrix)
{
    // A volume of 128 is a gain of 1. The outer two entries keep a sample on its own side and the
    // middle two cross it over. In the clamp case 20000 x 255 / 128 is about 39843, beyond 16
    // bits; in the half mix 500 + 1500 = 2000.
    const VolumeCase cases[] = {
        {"unity", {128, 0, 0, 128}, 1000, -2000, 1000, -2000},
        {"swap", {0, 128, 128, 0}, 1000, -2000, -2000, 1000},
        {"amplify and clamp", {255, 0, 0, 255}, 20000, -20000, 32767, -32768},
        {"half mix", {64, 64, 64, 64}, 1000, 3000, 2000, 2000},
    };
    for (const VolumeCase& c : cases) {
        std::memcpy(kvcd::g.cd_decode_vol, c.vol, 4);
        int16_t f[2] = {c.in_l, c.in_r};
        kvcd::apply_volume(f, 1);
        EXPECT_EQ(f[0], c.out_l) << c.name;
        EXPECT_EQ(f[1], c.out_r) << c.name;
    }
}

TEST_F(CdromTest, XaSectorsReachTheSpuAndStayOutOfTheData)
{
    kvtest::write_bytes(at("xa.bin"), xa_image({{0, 0x01}, {0, 0x04}, {0, 0x00}}));
    cdrom_init(at("xa.bin").c_str());
    // Double speed plus XA playback. The filter bit stays clear, so sectors of any channel are
    // played.
    exchange(0x0E, {0xC0});
    setloc(10);
    exchange(0x06);
    // One count for each coding in the image, in disc order, as in the decoder test.
    const uint64_t want[3] = {2352, 9408, 4704};
    // The first sector is due 451584 cycles after the read command. The exchange has used 5000 of
    // them and one is held back, so each full step below crosses exactly one sector.
    step(451584 - 5000 - 1);
    uint64_t before = g_spu.cd_push_frames;
    for (uint64_t w : want) {
        step(225792);
        EXPECT_FALSE(line_raised()) << "an XA audio sector was delivered as data";
        EXPECT_EQ(g_spu.cd_push_frames - before, w);
        before = g_spu.cd_push_frames;
    }
    EXPECT_EQ(cdrom_xa_stream_active(), 1);
    // Streaming audio does not count as loading.
    EXPECT_EQ(cdrom_load_in_progress(), 0);
    run_until_irq();
    EXPECT_EQ(irq_flag(), 1);
    ack();
    index(0);
    // Port 3 at index 0 requests the sector data; without this the read from port 2 would not
    // return the sector's bytes.
    cdrom_write(kPort3, 0x80);
    EXPECT_EQ(cdrom_read(kPort2), kvtest::pattern_user_data(13)[0]);
}

TEST_F(CdromTest, FilteredXaSectorOfAnotherChannelIsNeitherPlayedNorDelivered)
{
    kvtest::write_bytes(at("xa.bin"), xa_image({{0, 0x01}, {0, 0x01}}));
    cdrom_init(at("xa.bin").c_str());
    // Selects file 1, channel 5, while the image holds channel 0. The mode below adds the filter
    // bit.
    exchange(0x0D, {1, 5});
    exchange(0x0E, {0xC8});
    setloc(10);
    exchange(0x06);
    uint64_t before = g_spu.cd_push_frames;
    // Ends just before the second XA sector is due, so the window takes in the first one.
    step(451584 + 225792 - 5000 - 1);
    EXPECT_FALSE(line_raised());
    EXPECT_EQ(g_spu.cd_push_frames, before);
}

TEST_F(CdromTest, InterleavedChannelsRestartTheDecoderHistory)
{
    // Silent units through filter 2: zero history stays silent, any other
    // history rings on.
    kvtest::write_bytes(at("xa.bin"), xa_image({{0, 0x01, kParamsFilter2, 0x00}, {1, 0x01, kParamsFilter2, 0x00}}));
    cdrom_init(at("xa.bin").c_str());
    exchange(0x0E, {0xC0});
    setloc(10);
    exchange(0x06);
    // Ends on the very cycle the first XA sector is decoded, leaving its channel's history in
    // place.
    step(451584 - 5000);
    EXPECT_EQ(kvcd::g.xa_stream_channel, 0);
    // A history that silent input could not produce. If it survived the change to channel 1,
    // filter 2 would keep it sounding.
    kvcd::g.xa_hist_l[0] = 12345;
    step(225792);
    EXPECT_EQ(kvcd::g.xa_stream_channel, 1);
    EXPECT_EQ(kvcd::g.xa_hist_l[0], 0) << "history of the old channel carried over";
    EXPECT_EQ(kvcd::g.xa_hist_l[1], 0);
}

namespace {

// Track 1 data (LBA 0..19), tracks 2 and 3 audio (20..29, 30..39), track 4
// data (40..49), in one file.
void write_mixed_disc(const std::string& dir)
{
    Bytes img;
    for (uint32_t lba = 0; lba < 50; ++lba) {
        Bytes s;
        if (lba >= 20 && lba < 40) {
            s.assign(2352, 0);
            for (int i = 0; i < 588; ++i) {
                // One negative sample is the loudest of the sector, so the peak in the reports
                // must be a magnitude: 3000, not 1000.
                int16_t l = (int16_t)(i == 7 ? -3000 : 1000), r = 500;
                std::memcpy(&s[4 * i], &l, 2);
                std::memcpy(&s[4 * i + 2], &r, 2);
            }
        } else {
            s = kvtest::raw_data_sector(lba, 2, kvtest::pattern_user_data(lba).data());
        }
        img.insert(img.end(), s.begin(), s.end());
    }
    kvtest::write_bytes(dir + "/mixed.bin", img);
    kvtest::CueFileSpec f;
    f.name = "mixed.bin";
    // The last number of each track is its start sector within the file.
    f.tracks = {{1, "MODE2/2352", -1, -1, 0}, {2, "AUDIO", -1, -1, 20}, {3, "AUDIO", -1, -1, 30},
                {4, "MODE2/2352", -1, -1, 40}};
    kvtest::write_text(dir + "/mixed.cue", kvtest::cue_text({f}));
}

} // namespace

struct EndCase {
    const char* name;
    uint8_t mode;
    uint64_t sectors;
};

TEST_F(CdromTest, CddaPlaysToTheTrackEndAndRaisesInt4)
{
    write_mixed_disc(dir_);
    // Track 2 is 10 sectors long. With auto-pause playback ends there; without it track 3 plays
    // too and the data track 4 stops it after 20 sectors.
    const EndCase cases[] = {{"auto-pause", 0x02, 10}, {"into the next audio track", 0x00, 20}};
    for (const EndCase& c : cases) {
        cdrom_init(at("mixed.cue").c_str());
        exchange(0x0E, {c.mode});
        uint64_t before = g_spu.cd_push_frames;
        uint8_t code = 0;
        Bytes r = exchange(0x03, {0x02}, &code);
        EXPECT_EQ(code, 3) << c.name;
        ASSERT_FALSE(r.empty()) << c.name;
        // Playing (0x80) with the motor on (0x02).
        EXPECT_EQ(r[0], 0x82) << c.name;
        // Twenty sectors at single speed take 20 x 451584 cycles; the limit allows twice that.
        run_until_irq(40 * 451584);
        EXPECT_EQ(irq_flag(), 4) << c.name;
        const Bytes end = response();
        ASSERT_FALSE(end.empty()) << c.name;
        EXPECT_EQ(end[0] & 0x80, 0) << c.name;
        ack();
        // A sector holds 588 stereo frames of 4 bytes, so the cases expect 5880 and 11760.
        EXPECT_EQ(g_spu.cd_push_frames - before, c.sectors * 588) << c.name;
    }
}

TEST_F(CdromTest, CddaReportsAbsoluteAndRelativePositions)
{
    write_mixed_disc(dir_);
    cdrom_init(at("mixed.cue").c_str());
    exchange(0x0E, {0x04});
    exchange(0x03, {0x02});
    // LBA 20 is absolute frame 170 (ff 20): absolute time.
    run_until_irq();
    ASSERT_EQ(irq_flag(), 1);
    // Status, track, index, then minutes, seconds and frames in BCD: 170 = 2 x 75 + 20 gives
    // 00:02:20. The last two bytes are the peak, 0x0BB8 = 3000, low byte first.
    EXPECT_EQ(response(), (Bytes{0x82, 0x02, 0x01, 0x00, 0x02, 0x20, 0xB8, 0x0B}));
    ack();
    // LBA 30 is absolute frame 180 (ff 30): relative time in track 3.
    run_until_irq();
    ASSERT_EQ(irq_flag(), 1);
    // Track 3 starts at LBA 30, so its relative time is zero. The 0x80 in the seconds byte marks
    // the time as relative.
    EXPECT_EQ(response(), (Bytes{0x82, 0x03, 0x01, 0x00, 0x80, 0x00, 0xB8, 0x0B}));
    ack();
}
