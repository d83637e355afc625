// Choosing the ROM or disc: roster placement by path and by stem, the size
// text, hashing of cartridge images past their headers, the disc check,
// sibling discs found from one disc's name, and the effective path.
#include <gtest/gtest.h>

#include "captured_output.h"
#include "launcher/ostrelui_hash.h"
#include "launcher_test_util.h"

namespace {

using kvlaunch::make_model;
using kvlaunch::psx_info;
using kvlaunch::TempDir;
using kvlaunch::write_bytes;

// Byte i is the low byte of i * 13 + 1, so the data starts 1, 14, 27. As 13 is odd, any 256
// neighbouring bytes all differ before the pattern repeats.
std::vector<uint8_t> body(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 13 + 1);
    return v;
}

DudedoLauncherCGameInfo cart_info() { return kvlaunch::console_info("SUPER NINTENDO"); }

// The digests are taken from the bare 1 MiB image, which is then stored behind 512 filler bytes,
// as it is, and behind a 16-byte iNES header. All three files must match the same digests, which
// works only if the header is skipped before hashing.
TEST(LauncherRom, CartridgeHashedPastCopierAndINesHeaders)
{
    TempDir dir("lrom");
    const std::vector<uint8_t> rom = body(1 << 20);
    const uint32_t crc = ostrelui_crc32_compute(rom.data(), rom.size());
    uint8_t sha[20];
    ostrelui_sha1_compute(rom.data(), rom.size(), sha);
    char sha_hex[41];
    ostrelui_sha1_hex(sha, sha_hex);
    std::string upper = sha_hex;
    for (char& c : upper)
        c = (char)std::toupper((unsigned char)c);
    // The expected digest is given in upper case while m->rom_sha1 is compared with the text as
    // ostrelui_sha1_hex wrote it, so a match must not depend on the list's letter case. The entry
    // points into upper, which has to stay unchanged while gi is in use.
    const char* sha_list[1] = {upper.c_str()};
    uint8_t sha256[1][32];
    ostrelui_sha256_compute(rom.data(), rom.size(), sha256[0]);

    std::vector<uint8_t> copier(512, 0xEE);
    copier.insert(copier.end(), rom.begin(), rom.end());
    std::vector<uint8_t> ines = {'N', 'E', 'S', 0x1A};
    ines.resize(16, 0);
    ines.insert(ines.end(), rom.begin(), rom.end());
    // 16 header bytes, 1048576 image bytes and 496 zeros make 1049088 in all.
    ines.resize(rom.size() + 512, 0); // same size as the copier image
    std::vector<uint8_t> ines_short = {'N', 'E', 'S', 0x1A};
    ines_short.resize(16, 0);
    ines_short.insert(ines_short.end(), rom.begin(), rom.end());
    write_bytes(dir.path("copier.smc"), copier);
    write_bytes(dir.path("plain.sfc"), rom);
    write_bytes(dir.path("ines.nes"), ines_short);

    DudedoLauncherCGameInfo gi = cart_info();
    gi.rom_crc32 = crc;
    gi.has_rom_crc32 = 1;
    gi.rom_sha1 = sha_list;
    gi.rom_sha1_count = 1;
    gi.rom_sha256 = sha256;
    gi.rom_sha256_count = 1;
    for (const char* name : {"copier.smc", "plain.sfc", "ines.nes"}) {
        auto m = make_model();
        launcher_model_init(m.get(), nullptr, &gi, dir.path(name).c_str());
        EXPECT_EQ(m->rom_crc_ok, 1) << name;
        EXPECT_EQ(m->rom_sha256_ok, 1) << name;
        EXPECT_EQ(m->rom_sha1_ok, 1) << name;
        EXPECT_STREQ(m->rom_sha1, sha_hex) << name;
        EXPECT_EQ(launcher_model_rom_verified(m.get()), 1) << name;
        EXPECT_STREQ(m->rom_name, name);
    }
    // A copier-sized image that starts with the iNES mark skips 16 bytes.
    write_bytes(dir.path("ines512.nes"), ines);
    auto m = make_model();
    launcher_model_init(m.get(), nullptr, &gi, dir.path("ines512.nes").c_str());
    std::vector<uint8_t> tail(ines.begin() + 16, ines.end());
    // The tail still carries the 496 padding zeros, so its CRC is worked out here and decides
    // which flag value is expected.
    EXPECT_EQ(m->rom_crc_ok, ostrelui_crc32_compute(tail.data(), tail.size()) == crc);
    EXPECT_STREQ(m->rom_size_text, "1.00 MB (8 Mbit)");

    // A wrong expectation fails verification; no expectation verifies nothing.
    gi.rom_crc32 = crc ^ 1;
    // Flipping one bit makes the CRC expectation wrong while both SHA expectations still fit, so a
    // single failed check must withhold verification. The model is reused, so init also has to
    // replace the earlier results.
    launcher_model_init(m.get(), nullptr, &gi, dir.path("plain.sfc").c_str());
    EXPECT_EQ(launcher_model_rom_verified(m.get()), 0);
    DudedoLauncherCGameInfo none = cart_info();
    launcher_model_init(m.get(), nullptr, &none, dir.path("plain.sfc").c_str());
    EXPECT_EQ(launcher_model_rom_verified(m.get()), 0);
    EXPECT_STREQ(m->rom_sha1, "");
}

TEST(LauncherRom, MissingOrEmptyFileShowsNoSize)
{
    TempDir dir("lrom");
    write_bytes(dir.path("empty.bin"), {});
    auto m = make_model();
    DudedoLauncherCGameInfo gi = cart_info();
    launcher_model_init(m.get(), nullptr, &gi, dir.path("empty.bin").c_str());
    // rom_set records that a path was chosen, not that the file holds data.
    EXPECT_EQ(m->rom_set, 1);
    EXPECT_STREQ(m->rom_size_text, "--");
    launcher_model_set_rom(m.get(), dir.path("missing.bin").c_str());
    EXPECT_STREQ(m->rom_size_text, "--");
    // A long path is kept whole (only the shown name is cut); one with a
    // name the system cannot open is refused and the ROM stays.
    std::string long_path;
    // Each turn adds 201 characters, so the loop ends after five turns at 1005. Every folder name
    // is 200 long, short enough for the system to open.
    while (long_path.size() < 1000)
        long_path += "/" + std::string(200, 'a');
    launcher_model_set_rom(m.get(), long_path.c_str());
    EXPECT_EQ(std::string(m->rom_path), long_path);
    EXPECT_EQ(std::strlen(m->rom_name), 127u);
    kvtest::CapturedStderr captured_err;
    // At 601 characters this path is shorter than the one just accepted; its single 600-character
    // name is what gets it refused.
    launcher_model_set_rom(m.get(), ("/" + std::string(600, 'a')).c_str());
    EXPECT_NE(captured_err.text().find("refused: a name in it is too long"), std::string::npos);
    EXPECT_EQ(std::string(m->rom_path), long_path);
}

// The callback is a plain function pointer and gets nothing from the test, so its count lives out
// here. A test that reads it must set it to zero before init.
int32_t s_checks = 0;
int32_t fake_disc_check(const char* path, DudedoLauncherCDiscVerify* out)
{
    ++s_checks;
    std::memset(out->serial, 'S', sizeof out->serial); // unterminated on purpose
    std::snprintf(out->region, sizeof out->region, "NTSC-U");
    out->verdict = 2;
    out->netplay_ok = 1;
    return 1;
}

// The record claims a CRC expectation as well as a disc check. Init must call the check exactly
// once and leave the CRC flag at 0, so the disc does not count as a verified ROM even though the
// check returned 1.
TEST(LauncherRom, PlayStationDiscIsCheckedNotHashed)
{
    TempDir dir("lrom");
    write_bytes(dir.path("game.bin"), body(3 * 2352));
    DudedoLauncherCGameInfo gi = psx_info();
    gi.disc_verify = fake_disc_check;
    gi.has_rom_crc32 = 1;
    auto m = make_model();
    s_checks = 0;
    launcher_model_init(m.get(), nullptr, &gi, dir.path("game.bin").c_str());
    EXPECT_EQ(s_checks, 1);
    EXPECT_EQ(m->rom_crc_ok, 0);
    EXPECT_EQ(launcher_model_rom_verified(m.get()), 0);
    EXPECT_STRNE(m->rom_size_text, "--");
    EXPECT_EQ(m->disc_check.verdict, 2);
    // The fake left no null in its serial, so a length of 15 proves that the model's record ends
    // the text itself.
    EXPECT_EQ(std::strlen(m->disc_check.serial), 15u);
    EXPECT_STREQ(m->disc_check.region, "NTSC-U");
}

// Without a disc check nothing is claimed about the disc: the record says
// "not checked" rather than an invented verified serial.
TEST(LauncherRom, DiscWithoutCheckStaysUnchecked)
{
    TempDir dir("lrom");
    write_bytes(dir.path("game.bin"), body(2352));
    DudedoLauncherCGameInfo gi = psx_info();
    // A region named by the game record must not be taken as a result of checking the disc.
    gi.region = "PAL";
    auto m = make_model();
    launcher_model_init(m.get(), nullptr, &gi, dir.path("game.bin").c_str());
    EXPECT_EQ(m->rom_set, 1);
    EXPECT_EQ(m->disc_check.verdict, 0);
    EXPECT_EQ(m->disc_check.iso_header, 0);
    EXPECT_STREQ(m->disc_check.serial, "");
}

// Three-disc roster shared by the tests below. SetUp stops short of launcher_model_init, so a test
// can change entries, counts or settings first, and no disc files exist until a test writes them.
class LauncherRoster : public ::testing::Test {
protected:
    void SetUp() override
    {
        d1_ = dir_.path("Game (Disc 1).cue");
        d2_ = dir_.path("Game (Disc 2).cue");
        d3_ = dir_.path("Game (Disc 3).cue");
        // The entries keep pointers into d1_, d2_ and d3_, so those strings must not change while
        // the roster is used.
        discs_[0] = {1, nullptr, d1_.c_str()};
        discs_[1] = {2, nullptr, d2_.c_str()};
        discs_[2] = {0, nullptr, d3_.c_str()};
        gi_ = psx_info();
        gi_.discs = discs_;
        gi_.disc_count = 3;
        m_ = make_model();
    }
    TempDir dir_{"lroster"};
    std::string d1_, d2_, d3_;
    SetupDiscEntry discs_[3];
    DudedoLauncherCGameInfo gi_;
    // Declared last and so destroyed first, before the record, the entries and the path strings it
    // was set up from.
    std::unique_ptr<LauncherModel> m_;
};

TEST_F(LauncherRoster, RomPicksDiscByPathOrStemElseOverridesSelected)
{
    launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    EXPECT_EQ(launcher_model_disc_selected(m_.get()), 0);
    launcher_model_set_rom(m_.get(), d2_.c_str());
    // The path equals that of the second entry, so only the selection moves: index 1, disc number
    // 2, and no override is written.
    EXPECT_EQ(m_->disc_selected, 1);
    EXPECT_EQ(m_->settings.disc_number, 2);
    EXPECT_STREQ(m_->disc_override[0], "");
    EXPECT_STREQ(m_->disc_override[1], "");
    // Same stem elsewhere, any letter case: disc 3 (number 0 counts as 3).
    launcher_model_set_rom(m_.get(), "/elsewhere/GAME (DISC 3).BIN");
    EXPECT_EQ(m_->disc_selected, 2);
    EXPECT_EQ(m_->settings.disc_number, 3);
    EXPECT_STREQ(m_->disc_override[2], "");
    // Unrelated: stored as the selected disc's override.
    launcher_model_set_rom(m_.get(), "/other/thing.cue");
    EXPECT_EQ(m_->disc_selected, 2);
    EXPECT_STREQ(m_->disc_override[2], "/other/thing.cue");
    EXPECT_STREQ(launcher_model_disc_path(m_.get(), 2), "/other/thing.cue");
    EXPECT_STREQ(launcher_model_disc_label(m_.get(), 2), "Disc 3");
    // Three discs have indexes 0 to 2; beyond them the label is empty and the number is 0.
    EXPECT_STREQ(launcher_model_disc_label(m_.get(), 3), "");
    EXPECT_STREQ(launcher_model_disc_suggested_name(m_.get(), 1), "Game (Disc 2).cue");
    EXPECT_EQ(launcher_model_disc_number(m_.get(), 7), 0);

    launcher_model_select_disc(m_.get(), 0);
    EXPECT_STREQ(m_->rom_path, d1_.c_str());
    // Disc 0 is the selected one, so changing its path must move rom_path along with it.
    launcher_model_set_disc_path(m_.get(), 0, "/x/first.cue");
    EXPECT_STREQ(m_->rom_path, "/x/first.cue");
    EXPECT_STREQ(launcher_model_effective_rom_path(m_.get()), "/x/first.cue");
    std::snprintf(m_->patched_rom_path, sizeof m_->patched_rom_path, "%s", "/cache/patched.sfc");
    EXPECT_STREQ(launcher_model_effective_rom_path(m_.get()), "/cache/patched.sfc");
    // Choosing a ROM drops the patched path, even when the ROM is the one already set; otherwise
    // the old patched image would still win.
    launcher_model_set_rom(m_.get(), "/x/first.cue");
    EXPECT_STREQ(launcher_model_effective_rom_path(m_.get()), "/x/first.cue");
    EXPECT_STREQ(launcher_model_effective_rom_path(nullptr), "");
}

TEST_F(LauncherRoster, AutofillFindsSiblingsAndNeverDiscTen)
{
    write_bytes(d1_, {1});
    write_bytes(d2_, {2});
    write_bytes(dir_.path("Game (Disc 10).cue"), {3});
    discs_[2].number = 10;
    discs_[0].path = "";
    launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    EXPECT_EQ(launcher_model_disc_count(m_.get()), 0); // first path empty: no roster

    discs_[0].path = d1_.c_str();
    const std::string missing = dir_.path("missing.cue");
    discs_[1].path = missing.c_str();
    discs_[2].path = missing.c_str();
    // The name looked for is now "(Disc 3)", which was never written, while the existing "(Disc
    // 10)" file must not be taken for it.
    discs_[2].number = 3;
    launcher_model_init(m_.get(), nullptr, &gi_, d1_.c_str());
    EXPECT_EQ(launcher_model_discs_ready_count(m_.get()), 1);
    EXPECT_EQ(launcher_model_autofill_sibling_discs(m_.get()), 1); // disc 3 has no file
    EXPECT_STREQ(m_->disc_override[1], d2_.c_str());
    EXPECT_STREQ(m_->disc_override[2], "");
    EXPECT_EQ(launcher_model_discs_ready_count(m_.get()), 2);

    // "Disc 1" is not the start of "Disc 10".
    const std::string ten = dir_.path("Game (Disc 10).cue");
    discs_[0].path = ten.c_str();
    discs_[0].number = 1;
    launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    EXPECT_EQ(launcher_model_autofill_sibling_discs(m_.get()), 0);
}

TEST_F(LauncherRoster, AutofillKeepsCapitalsAndFillsTheSelectedRom)
{
    const std::string a = dir_.path("GAME_DISC1.BIN");
    const std::string b = dir_.path("GAME_DISC2.BIN");
    write_bytes(a, {1});
    write_bytes(b, {2});
    const std::string missing = dir_.path("nope.bin");
    discs_[0].path = a.c_str();
    discs_[1].path = missing.c_str();
    // Only the first two entries count; the third still names a file that was never written.
    gi_.disc_count = 2;
    DudedoLauncherCSettings s = kvlaunch::zero_settings();
    // The saved number counts from 1, so 2 selects index 1, the disc whose file is missing and has
    // to be found.
    s.disc_number = 2;
    launcher_model_init(m_.get(), &s, &gi_, nullptr);
    EXPECT_EQ(m_->disc_selected, 1);
    EXPECT_EQ(launcher_model_autofill_sibling_discs(m_.get()), 1);
    EXPECT_STREQ(m_->disc_override[1], b.c_str());
    EXPECT_STREQ(m_->rom_path, b.c_str()); // the selected disc's ROM follows
}

} // namespace
