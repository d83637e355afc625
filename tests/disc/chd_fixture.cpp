/*
 * Builds the disc images behind the CHD fixtures in memory and writes them out as bin and cue
 * pairs. The raw data track is the base: the mixed and gap images append generated tones to it,
 * and the cooked image strips it down to user data. Nothing here depends on time or random input,
 * so tests can call the same functions again to get the expected bytes.
 */
#include "chd_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "disc/chd_codecs.h"

namespace kvchd {

using kvtest::kRawSector;
using kvtest::kUserSector;

Bytes data_track()
{
    // User data is laid out first at 2048 bytes a sector and wrapped into raw sectors afterwards,
    // so patches here need no raw header offsets.
    Bytes img = kvtest::user_data_image_with_pvd(kDataSectors, kVolume);
    for (uint32_t lba = 0; lba < kDataSectors; ++lba) {
        // The pattern would otherwise overwrite the volume descriptor already in the image.
        if (lba == kPvdLba)
            continue;
        Bytes u = kvtest::pattern_user_data(lba, 0x5A);
        std::memcpy(img.data() + (size_t)lba * kUserSector, u.data(), kUserSector);
    }
    const char boot[] = "BOOT = cdrom:\\SLUS_123.45;1\r\nTCB = 4\r\n";
    // Clears the pattern so that only zeros follow the boot text, which is copied without its
    // terminating NUL.
    std::memset(img.data() + (size_t)kBootLba * kUserSector, 0, kUserSector);
    std::memcpy(img.data() + (size_t)kBootLba * kUserSector, boot, sizeof(boot) - 1);

    Bytes out;
    for (uint32_t lba = 0; lba < kDataSectors; ++lba) {
        // Sectors 24 to 27 are Mode 1. At four frames a hunk they fill hunk 6 exactly, which the
        // format tests rely on.
        const bool mode1 = lba >= kMode1First && lba < kMode1First + kMode1Count;
        Bytes s = kvtest::raw_data_sector(lba, mode1 ? 1 : 2, img.data() + (size_t)lba * kUserSector);
        if (mode1)
            chd_ecc_generate(s.data());
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

Bytes audio_track(uint32_t sectors)
{
    // Two tones, so the audio compresses well with FLAC and poorly with
    // deflate and chdman picks FLAC where it may.
    Bytes out;
    // Four bytes hold one 16-bit stereo sample, so a 2352-byte sector takes 588 of them.
    const uint32_t samples = sectors * kRawSector / 4;
    for (uint32_t n = 0; n < samples; ++n) {
        const int16_t l = (int16_t)std::lround(9000.0 * std::sin(n * 0.0371));
        const int16_t r = (int16_t)std::lround(7000.0 * std::sin(n * 0.0517 + 1.0));
        for (int16_t v : {l, r}) {
            out.push_back((uint8_t)v);
            out.push_back((uint8_t)((uint16_t)v >> 8));
        }
    }
    return out;
}

Bytes cooked_track()
{
    const Bytes raw = data_track();
    Bytes out;
    for (uint32_t lba = 0; lba < kDataSectors; ++lba) {
        const uint8_t* s = raw.data() + (size_t)lba * kRawSector;
        // Byte 15 is the sector's mode. Mode 1 data follows the 16-byte header; Mode 2 Form 1 has
        // 8 subheader bytes more, hence 24.
        const uint8_t* user = s + (s[15] == 1 ? 16 : 24);
        out.insert(out.end(), user, user + kUserSector);
    }
    return out;
}

void write_fixture_sources(const std::string& dir)
{
    using kvtest::CueFileSpec;
    using kvtest::CueTrackSpec;
    const Bytes data = data_track();
    kvtest::write_bytes(dir + "/data.bin", data);
    kvtest::write_text(dir + "/data.cue", kvtest::cue_text({CueFileSpec{"data.bin", "BINARY", true, {CueTrackSpec{}}}}));

    // A stored pregap: INDEX 00 inside the file.
    Bytes mixed = data;
    const Bytes audio30 = audio_track(kAudioPregap + kAudioSectors);
    mixed.insert(mixed.end(), audio30.begin(), audio30.end());
    kvtest::write_bytes(dir + "/mixed.bin", mixed);
    // Indexes count sectors from the start of the file: INDEX 00 at 32, INDEX 01 at 32 + 10 = 42.
    CueTrackSpec a{2, "AUDIO", -1, (int)kDataSectors, (int)(kDataSectors + kAudioPregap)};
    kvtest::write_text(dir + "/mixed.cue", kvtest::cue_text({CueFileSpec{"mixed.bin", "BINARY", true, {CueTrackSpec{}, a}}}));

    // An unstored pregap: a PREGAP line, the file holds only the track.
    Bytes gap = data;
    // The tones restart at sample 0, so this equals the first 20 sectors of the 30 above, not the
    // 20 after their pregap.
    const Bytes audio20 = audio_track(kAudioSectors);
    gap.insert(gap.end(), audio20.begin(), audio20.end());
    kvtest::write_bytes(dir + "/gap.bin", gap);
    CueTrackSpec g{2, "AUDIO", (int)kAudioPregap, -1, (int)kDataSectors};
    kvtest::write_text(dir + "/gap.cue", kvtest::cue_text({CueFileSpec{"gap.bin", "BINARY", true, {CueTrackSpec{}, g}}}));

    kvtest::write_bytes(dir + "/cooked.bin", cooked_track());
    CueTrackSpec c{1, "MODE1/2048", -1, -1, 0};
    kvtest::write_text(dir + "/cooked.cue", kvtest::cue_text({CueFileSpec{"cooked.bin", "BINARY", true, {c}}}));
}

std::string fixture_path(const std::string& name) { return std::string(KV_TEST_DATA_DIR) + "/chd/" + name; }

} // namespace kvchd

// Not a test: tests/tools/make_chd_fixtures.sh runs it to write the chdman
// inputs into $KV_CHD_FIXTURE_OUT.
TEST(ChdFixtureSources, DISABLED_Write)
{
    const char* dir = std::getenv("KV_CHD_FIXTURE_OUT");
    // Stops here when the variable is unset, before a null pointer could become a std::string.
    ASSERT_NE(dir, nullptr);
    kvchd::write_fixture_sources(dir);
}
