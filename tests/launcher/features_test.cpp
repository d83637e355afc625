// Memory cards, the blank-card writer and the other consoles' features:
// Transfer Pak ports, save RAM, MSU-1, the solar sensor, passwords and the
// ROM patch prepared into its cache before PLAY.
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include "captured_output.h"
#include "devices/memcard.h"
#include "launcher/launcher_callbacks.h"
#include "launcher/memcard_format.h"
#include "launcher/ostrelui_hash.h"
#include "launcher_test_util.h"
#include "patch_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvlaunch::make_model;
using kvlaunch::TempDir;
using kvlaunch::write_bytes;
using kvtest::FileSizeLimit;

// A file that can't be opened gives an empty result, the same as a file of no bytes, so a caller
// comparing with empty can't tell a missing file from a cleared one.
Bytes read_all(const std::string& path)
{
    Bytes v;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return v;
    uint8_t buf[8192];
    size_t n;
    // The last read is usually shorter than the buffer, so n bytes are appended and not the
    // buffer's size. Zero ends the loop at the end of the file and on a read error alike.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

// Byte i is i * 31 + seed, cut to eight bits: with seed 5 the first bytes are 5, 36, 67. Two
// patterns with different seeds differ at every position, so a file mixed from two of them can't
// equal either.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 31 + seed);
    return v;
}

// A card with blocks 1 and 3 in use.
Bytes used_card()
{
    Bytes card(MEMCARD_BYTES);
    memcard_format(card.data());
    // Block n has its directory frame at n * 128, and the frame's first byte is the block's state.
    // Only that byte is changed here: the check byte at the frame's end stays as the blank format
    // left it.
    card[1 * 128] = 0x51;
    card[3 * 128] = 0x51;
    return card;
}

// --- The blank card ---

TEST(LauncherMemcard, BlankCardIsTheDeviceFormatAndReadsEmpty)
{
    TempDir dir("lcard");
    const std::string path = dir.path("new.mcd");
    write_bytes(path, Bytes(200000, 0x33)); // longer than a card: replaced whole
    ASSERT_EQ(ostrelui_memcard_format_file(path.c_str()), 0);
    const Bytes image = read_all(path);
    // 16 blocks of 8192 bytes. The 200000 bytes that stood there before would still show in the
    // size if the card had been written over the front of the old file.
    ASSERT_EQ(image.size(), 131072u);
    EXPECT_EQ(image[0], 'M');
    EXPECT_EQ(image[1], 'C');
    // A frame's last byte is the XOR of the 127 before it. Here only the two letters count: 0x4D ^
    // 0x43 = 0x0E.
    EXPECT_EQ(image[127], 0x0E);
    // Frame 63, at byte 8064, is the last frame of block 0 and must repeat the header frame byte
    // for byte.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 128, image.begin() + 63 * 128));
    // Frames 1 to 15 are the directory, one for each data block. 0xA0 marks the block free, and
    // the check byte is 0xA0 too because the rest of the frame cancels out in the XOR.
    for (int n = 1; n <= 15; ++n) {
        EXPECT_EQ(image[n * 128], 0xA0);
        EXPECT_EQ(image[n * 128 + 127], 0xA0);
    }
    for (int n = 16; n <= 35; ++n)
        EXPECT_EQ(image[n * 128 + 127], 0x00);
    // Block 0 holds 64 frames of 128 bytes, so the data blocks start at 8192. All fifteen must be
    // filled with 0xFF.
    EXPECT_TRUE(std::all_of(image.begin() + 8192, image.end(), [](uint8_t b) { return b == 0xFF; }));
    MemcardSummary s;
    ASSERT_EQ(memcard_summary_path(path.c_str(), &s), 0);
    EXPECT_EQ(s.formatted, 1);
    EXPECT_EQ(s.used_blocks, 0);
    EXPECT_EQ(ostrelui_memcard_format_file(""), -1);
    EXPECT_EQ(ostrelui_memcard_format_file(nullptr), -1);
}

// A card that cannot be written whole leaves the old one in place, and the
// model then keeps the card it had.
TEST(LauncherMemcard, FailedWriteLeavesTheOldCardAndStoresNothing)
{
    TempDir dir("lcard");
    // This path is only selected in the model and no file is made there, which is why the folder
    // must hold exactly one file at the end.
    const std::string old_path = dir.path("old.mcd");
    const std::string path = dir.path("card.mcd");
    write_bytes(path, used_card());
    auto m = make_model();
    DudedoLauncherCGameInfo gi = kvlaunch::psx_info();
    gi.memcard_inspect = ae_memcard_inspect;
    launcher_model_init(m.get(), nullptr, &gi, nullptr);
    launcher_model_set_memcard_path(m.get(), 0, old_path.c_str());
    {
        // The limit is half a card, so the 131072 bytes can't all be written. The formatter is
        // called directly first and then through the model, and the closing brace ends the limit
        // before the later steps.
        FileSizeLimit limit(65536);
        EXPECT_EQ(ostrelui_memcard_format_file(path.c_str()), -1);
        launcher_model_new_memcard(m.get(), 0, path.c_str());
    }
    EXPECT_EQ(read_all(path), used_card());
    EXPECT_EQ(kvtest::list_dir(dir.dir()).size(), 1u); // no temporary left behind
    // The new path must be stored only after the card is made. Otherwise slot 0 would now name a
    // card that the failed write never produced.
    EXPECT_STREQ(m->settings.memcard_path[0], old_path.c_str());
    EXPECT_EQ(m->memcards[0].created, 0);
    // A second way to fail: the parent folder doesn't exist, so no file can be created at all, and
    // the selection must hold as before.
    launcher_model_new_memcard(m.get(), 0, dir.path("missing/card.mcd").c_str());
    EXPECT_STREQ(m->settings.memcard_path[0], old_path.c_str());
}

// A new card is made and selected whether or not the game supplies an inspector. Without one, the
// inspected and formatted flags stay 0 although the file is a good blank card.
TEST(LauncherMemcard, NewCardIsSelectedAndInspectedWhenTheGameCan)
{
    TempDir dir("lcard");
    for (const bool inspect : {false, true}) {
        auto m = make_model();
        DudedoLauncherCGameInfo gi = kvlaunch::psx_info();
        gi.memcard_inspect = inspect ? ae_memcard_inspect : nullptr;
        launcher_model_init(m.get(), nullptr, &gi, nullptr);
        // Each pass uses its own file name, so the second can't pass on the card the first one
        // left.
        const std::string path = dir.path(inspect ? "b.mcd" : "a.mcd");
        launcher_model_new_memcard(m.get(), 1, path.c_str());
        EXPECT_STREQ(m->settings.memcard_path[1], path.c_str());
        EXPECT_EQ(m->memcards[1].created, 1);
        EXPECT_EQ(m->memcards[1].inspected, inspect ? 1 : 0);
        EXPECT_EQ(m->memcards[1].formatted, inspect ? 1 : 0);
        EXPECT_EQ(m->memcards[1].used_mask, 0u);
    }
    // Inspecting an existing card builds its used-block mask.
    auto m = make_model();
    DudedoLauncherCGameInfo gi = kvlaunch::psx_info();
    gi.memcard_inspect = ae_memcard_inspect;
    launcher_model_init(m.get(), nullptr, &gi, nullptr);
    write_bytes(dir.path("used.mcd"), used_card());
    launcher_model_set_memcard_path(m.get(), 0, dir.path("used.mcd").c_str());
    // Block n sets bit n - 1. Blocks 1 and 3 give 0b001 | 0b100 = 0x5.
    EXPECT_EQ(m->memcards[0].used_mask, 0x5u);
}

// --- Save RAM ---

TEST(LauncherSaveRam, ImportKeepsABackupAndNeverLeavesACutSave)
{
    TempDir dir("lsram");
    const std::string save = dir.path("game.srm");
    const std::string backup = save + ".bak";
    auto m = make_model();
    DudedoLauncherCGameInfo gi = kvlaunch::console_info("SUPER NINTENDO");
    gi.save_ram_path = save.c_str();
    launcher_model_init(m.get(), nullptr, &gi, nullptr);

    // Three seeds tell the contents apart: 1 is the first save, 2 the import that works, 3 the
    // import that fails. After the first import the save must hold seed 2 and the backup seed 1.
    write_bytes(save, pattern(8192, 1));
    write_bytes(dir.path("import.srm"), pattern(8192, 2));
    launcher_model_import_sram(m.get(), dir.path("import.srm").c_str());
    EXPECT_EQ(read_all(save), pattern(8192, 2));
    EXPECT_EQ(read_all(backup), pattern(8192, 1));

    write_bytes(dir.path("big.srm"), pattern(200000, 3));
    {
        // The import needs 200000 bytes and only 100000 can be written. The save must still be the
        // whole of seed 2, neither cut short nor partly overwritten with seed 3.
        FileSizeLimit limit(100000);
        launcher_model_import_sram(m.get(), dir.path("big.srm").c_str());
    }
    EXPECT_EQ(read_all(save), pattern(8192, 2));

    // Clearing also leaves a backup: it now holds seed 2, the save just cleared, in place of seed
    // 1.
    launcher_model_clear_sram(m.get());
    EXPECT_TRUE(read_all(save).empty());
    EXPECT_EQ(read_all(backup), pattern(8192, 2));
}

// --- Transfer Pak ---

int32_t g_inspections = 0;

// Stands in for the game's inspector and echoes its arguments, so the test can see what the model
// passed: the ROM path becomes the title, and the save path the trainer, with "-" for a null save.
// A ROM path containing "bad" is reported as not valid. The counter shows whether the model called
// at all.
int32_t fake_tpak_inspect(const char* rom, const char* save, DudedoLauncherCTpakInfo* out)
{
    ++g_inspections;
    std::snprintf(out->title, sizeof out->title, "%s", rom);
    std::snprintf(out->trainer, sizeof out->trainer, "%s", save ? save : "-");
    out->picture = 2;
    return std::strstr(rom, "bad") ? 0 : 1;
}

// Ports count from 0, so two ports means 0 and 1. Choosing a ROM switches its port on and has it
// inspected, and each port keeps its own result.
TEST(LauncherTpak, PortsSwitchInspectAndClear)
{
    auto m = make_model();
    DudedoLauncherCGameInfo gi = kvlaunch::console_info("NINTENDO 64");
    gi.tpak_ports = 2;
    gi.tpak_inspect = fake_tpak_inspect;
    launcher_model_init(m.get(), nullptr, &gi, nullptr);

    launcher_model_set_tpak_rom(m.get(), 0, "/carts/red.gb");
    EXPECT_EQ(m->settings.tpak_enabled[0], 1);
    EXPECT_EQ(m->tpak_valid[0], 1);
    EXPECT_STREQ(m->tpak_info[0].trainer, "-");
    launcher_model_set_tpak_save(m.get(), 0, "/carts/red.sav");
    // The trainer text comes only from the inspector, so its change from "-" shows that choosing a
    // save inspects the cartridge again with both paths.
    EXPECT_STREQ(m->tpak_info[0].trainer, "/carts/red.sav");
    launcher_model_set_tpak_rom(m.get(), 1, "/carts/bad.gb");
    EXPECT_EQ(m->tpak_valid[1], 0);
    launcher_model_clear_tpak(m.get(), 0);
    EXPECT_EQ(m->tpak_valid[0], 0);
    EXPECT_STREQ(m->settings.tpak_rom[0], "");
    EXPECT_EQ(launcher_model_tpak_enabled(m.get(), 0), 0);

    // Port 2 is beyond the game's ports.
    const int before = g_inspections;
    // The index is past the last port, so the call must be dropped before the inspector runs and
    // before the path is stored.
    launcher_model_set_tpak_rom(m.get(), 2, "/carts/x.gb");
    EXPECT_EQ(g_inspections, before);
    EXPECT_STREQ(m->settings.tpak_rom[2], "");

    // The three-state switch: 0 follows the cartridge, then toggles.
    const struct {
        int32_t enabled;
        bool cart;
        int32_t reads, after_toggle;
    } cases[] = {{1, false, 1, -1}, {0, true, 1, -1}, {0, false, 0, 1}, {-1, true, 0, 1}};
    // A stored 1 reads as on and -1 as off, whatever the cartridge; 0 reads as on only with a
    // cartridge. The toggle stores the opposite of what was read, as 1 or -1, so it leaves the
    // automatic state: 0 with a cartridge reads 1 and becomes -1.
    for (const auto& c : cases) {
        m->settings.tpak_enabled[1] = c.enabled;
        // The settings are written directly because choosing a ROM through the model would also
        // change the enabled state this row sets up.
        std::snprintf(m->settings.tpak_rom[1], sizeof m->settings.tpak_rom[1], "%s", c.cart ? "/carts/blue.gb" : "");
        EXPECT_EQ(launcher_model_tpak_enabled(m.get(), 1), c.reads);
        launcher_model_toggle_tpak(m.get(), 1);
        EXPECT_EQ(m->settings.tpak_enabled[1], c.after_toggle);
    }
}

// --- Small settings of the other profiles ---

TEST(LauncherFeatures, SolarTextsTrimAndNumbersClamp)
{
    auto m = make_model();
    DudedoLauncherCGameInfo gi = kvlaunch::console_info("GAME BOY ADVANCE");
    launcher_model_init(m.get(), nullptr, &gi, nullptr);
    launcher_model_set_solar_zip(m.get(), "12345");
    EXPECT_STREQ(m->settings.solar_zip, ""); // not offered

    // The same call was ignored a moment ago. The flag is set on the model by hand, since this
    // game's info doesn't offer the sensor.
    m->solar_offered = 1;
    launcher_model_set_solar_zip(m.get(), "  12345\t");
    EXPECT_STREQ(m->settings.solar_zip, "12345");
    // Twenty letters go in and the first fifteen are kept. Text that is too long is cut, not
    // refused.
    launcher_model_set_solar_zip(m.get(), "ABCDEFGHIJKLMNOPQRST");
    EXPECT_STREQ(m->settings.solar_zip, "ABCDEFGHIJKLMNO");
    launcher_model_set_solar_country(m.get(), " \tUS  ");
    EXPECT_STREQ(m->settings.solar_country, "US");
    // Full sun is held to 300 through 1200, so 50 rises to the lower bound and 5000 drops to the
    // upper one.
    launcher_model_set_solar_full_sun(m.get(), 50);
    EXPECT_EQ(m->settings.solar_full_sun, 300);
    launcher_model_set_solar_full_sun(m.get(), 5000);
    EXPECT_EQ(m->settings.solar_full_sun, 1200);
    launcher_model_set_solar_manual_step(m.get(), 9);
    EXPECT_EQ(m->settings.solar_manual_step, 8);
    launcher_model_set_solar_source(m.get(), 7);
    EXPECT_EQ(m->settings.solar_source, 1);

    EXPECT_STREQ(launcher_model_audio_device_label(m.get()), "(system default)");
    launcher_model_set_audio_device(m.get(), "USB Speakers");
    EXPECT_STREQ(launcher_model_audio_device_label(m.get()), "USB Speakers");
    launcher_model_toggle_msu1(m.get());
    launcher_model_toggle_hdpack(m.get());
    EXPECT_EQ(m->settings.msu1_enabled, 0);
    EXPECT_EQ(m->settings.hdpack_enabled, 0);
}

// --- Passwords ---

class LauncherPassword : public ::testing::Test {
protected:
    // The record starts 100 bytes into the save, so the byte positions checked in the test are 100
    // plus the position within the record. The file size is given as 0, and the file then made is
    // 2048 bytes long.
    void SetUp() override
    {
        gi_ = kvlaunch::console_info("NINTENDO ENTERTAINMENT SYSTEM");
        gi_.password_save_path = save_.c_str();
        gi_.password_offset = 100;
        gi_.password_file_size = 0;
        launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    }
    TempDir dir_{"lpass"};
    // Built from the folder above it, so it must be declared after it. The game info holds a
    // pointer into this string, which therefore has to outlive the model declared last.
    std::string save_ = dir_.path("pass.sav");
    DudedoLauncherCGameInfo gi_;
    std::unique_ptr<LauncherModel> m_ = make_model();
};

// Spaces, dashes, tabs and line ends in the typed text are dropped, and the twelve digits left are
// shown again in three groups of four.
TEST_F(LauncherPassword, CommitWritesTheRecordAndReloadShowsThreeGroups)
{
    launcher_model_password_commit(m_.get(), " 1234-56 78\r\n8765\t");
    EXPECT_STREQ(m_->password_text, "1234-5678-8765");
    const Bytes file = read_all(save_);
    ASSERT_EQ(file.size(), 2048u);
    // Eight bytes are compared: the seven letters and the zero that ends them.
    EXPECT_EQ(std::memcmp(&file[100], "QRNPASS", 8), 0);
    EXPECT_EQ(file[108], 1);
    // The digits lie one to a byte as numbers, not characters, from 109 to 120. The first is 1,
    // the eighth, at 116, is 8, and the last, at 120, is 5.
    EXPECT_EQ(file[109], 1);
    EXPECT_EQ(file[116], 8);
    EXPECT_EQ(file[120], 5);

    // Rejected texts leave the file as it was.
    for (const char* bad : {"1234-5678-8769", "1234-5678-8760", "1234-5678-876", "1234-5678-87654", "1234x5678-8765"}) {
        // Two texts differ from the accepted one only in the last digit, one is a digit short, one
        // a digit long, and one has a letter where a dash was. The file is compared whole after
        // each, so even a partial write would show.
        launcher_model_password_commit(m_.get(), bad);
        EXPECT_EQ(read_all(save_), file) << bad;
    }

    // A damaged check byte reloads as no password.
    Bytes damaged = file;
    // Flipping every bit is sure to change the byte, which lies straight after the last digit. The
    // digits themselves are untouched, so only the check can make the reload refuse them.
    damaged[121] ^= 0xFF;
    write_bytes(save_, damaged);
    launcher_model_password_reload(m_.get());
    EXPECT_STREQ(m_->password_text, "");
}

// With a text path instead of a save path the password is free text: letters and the inner space
// are kept, and the file gets the line and one newline, with no record around it.
TEST(LauncherPasswordText, TextFileHoldsOneLine)
{
    TempDir dir("lpass");
    const std::string text = dir.path("password.txt");
    auto m = make_model();
    DudedoLauncherCGameInfo gi = kvlaunch::console_info("NINTENDO ENTERTAINMENT SYSTEM");
    gi.password_text_path = text.c_str();
    launcher_model_init(m.get(), nullptr, &gi, nullptr);
    launcher_model_password_commit(m.get(), "GOLD BEAR");
    EXPECT_STREQ(m->password_text, "GOLD BEAR");
    EXPECT_EQ(read_all(text), (Bytes{'G', 'O', 'L', 'D', ' ', 'B', 'E', 'A', 'R', '\n'}));
}

// A password that cannot be stored is said once, naming the file and why:
// a folder bearing the save's or the text file's name, or a save that is
// no file to read.
TEST(LauncherPasswordUnsaved, SaysSoOnceWithTheReason)
{
    struct Row {
        const char* name;
        bool text_file; // the one-line text file, else the game's save
        const char* digits;
    } rows[] = {
        {"save", false, "1234-5678-8765"},
        {"text", true, "GOLD BEAR"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir("lpass");
        const std::string target = dir.path(row.text_file ? "password.txt" : "pass.sav");
        // A folder under the target's name makes writing there fail with EISDIR whatever the
        // user's rights, which a file without write permission would not do for root.
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        auto m = make_model();
        DudedoLauncherCGameInfo gi = kvlaunch::console_info("NINTENDO ENTERTAINMENT SYSTEM");
        (row.text_file ? gi.password_text_path : gi.password_save_path) = target.c_str();
        launcher_model_init(m.get(), nullptr, &gi, nullptr);
        kvtest::CapturedStderr captured_err;
        // The same failure happens twice. The captured text must equal one line exactly, so a
        // second message would fail the test just as a missing one would.
        launcher_model_password_commit(m.get(), row.digits);
        launcher_model_password_commit(m.get(), row.digits);
        const std::string err = captured_err.text();
        const std::string line = "kestrovan: " + target + " not written: " + std::strerror(EISDIR) + "\n";
        EXPECT_EQ(err, line);
    }
}

// --- MSU-1 and ROM patches on a cartridge profile ---

class LauncherRomPatch : public ::testing::Test {
protected:
    // Makes a ROM of its own and gives the game info that ROM's CRC-32 and SHA-1, so it verifies
    // without a real game. The expected result is built by hand beside the patch, so the patching
    // code isn't used to check itself.
    void SetUp() override
    {
        rom_ = pattern(4096, 5);
        const uint32_t crc = ostrelui_crc32_compute(rom_.data(), rom_.size());
        uint8_t digest[20];
        ostrelui_sha1_compute(rom_.data(), rom_.size(), digest);
        ostrelui_sha1_hex(digest, rom_sha1_);
        sha_list_[0] = rom_sha1_;
        gi_ = kvlaunch::console_info("SUPER NINTENDO");
        gi_.rom_crc32 = crc;
        gi_.has_rom_crc32 = 1;
        gi_.rom_sha1 = sha_list_;
        gi_.rom_sha1_count = 1;
        gi_.rom_patch_offered = 1;
        gi_.patch_cache_dir = cache_.c_str();
        gi_.msu1_offered = 1;
        gi_.msu1_patch_path = msu1_patch_.c_str();
        // Two bytes change at 10, and a run of 16 starts at 5000, past the ROM's 4096 bytes. The
        // result therefore grows to 5016 bytes, with zeros from 4096 to 4999.
        patch_ = kvtest::IpsBuilder().data(10, {0xEE, 0xEE}).run(5000, 16, 0x42).end().bytes();
        patched_ = rom_;
        patched_[10] = patched_[11] = 0xEE;
        patched_.resize(5016, 0);
        std::fill(patched_.begin() + 5000, patched_.end(), 0x42);
        write_bytes(dir_.path("patch.ips"), patch_);
        write_bytes(msu1_patch_, patch_);
        ASSERT_EQ(mkdir(cache_.c_str(), 0755), 0);
    }
    // Writes the ROM under the given name and initialises the model again, so changes to the game
    // info have to be made before this call and changes to the model after it.
    void choose(const std::string& rom_name)
    {
        write_bytes(dir_.path(rom_name), rom_);
        launcher_model_init(m_.get(), nullptr, &gi_, dir_.path(rom_name).c_str());
    }
    // Has to stay first: the cache and patch paths below are built from it, and members are
    // initialised in the order they are declared.
    TempDir dir_{"lpatch"};
    std::string cache_ = dir_.path("cache");
    std::string msu1_patch_ = dir_.path("msu1.ips");
    char rom_sha1_[41];
    const char* sha_list_[1];
    Bytes rom_, patch_, patched_;
    DudedoLauncherCGameInfo gi_;
    std::unique_ptr<LauncherModel> m_ = make_model();
};

// The cache name is made of the source's SHA-1, the patch's SHA-1 and the ROM's extension. A ROM
// without an extension gets ".rom".
TEST_F(LauncherRomPatch, PreparedIntoTheCacheNamedBySourceAndPatch)
{
    for (const char* name : {"Game.smc", "Game"}) {
        choose(name);
        ASSERT_TRUE(launcher_model_rom_verified(m_.get()));
        launcher_model_set_rom_patch(m_.get(), dir_.path("patch.ips").c_str());
        EXPECT_EQ(m_->settings.rom_patch_enabled, 1);
        ASSERT_EQ(launcher_model_prepare_rom_patch(m_.get()), 1) << m_->patch_message;
        EXPECT_STREQ(m_->patch_message, "Patch prepared and checksum-verified.");
        uint8_t digest[20];
        char patch_sha1[41], out_sha1[41];
        ostrelui_sha1_compute(patch_.data(), patch_.size(), digest);
        ostrelui_sha1_hex(digest, patch_sha1);
        ostrelui_sha1_compute(patched_.data(), patched_.size(), digest);
        ostrelui_sha1_hex(digest, out_sha1);
        // name[4] is the dot in "Game.smc" and the closing zero in "Game", so it tells whether
        // there is an extension.
        const std::string expected = cache_ + "/" + rom_sha1_ + "-" + patch_sha1 + (name[4] ? ".smc" : ".rom");
        EXPECT_STREQ(launcher_model_effective_rom_path(m_.get()), expected.c_str());
        EXPECT_EQ(read_all(expected), patched_);
        EXPECT_STREQ(m_->settings.patched_sha1, out_sha1);
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", ostrelui_crc32_compute(patched_.data(), patched_.size()));
        EXPECT_STREQ(m_->settings.patched_crc32, crc);
        EXPECT_STREQ(m_->settings.patch_source_path, dir_.path(name).c_str());
    }
    // Both passes have the same two hashes and differ only in extension, which makes two files. A
    // temporary left by either pass would be a third.
    EXPECT_EQ(kvtest::list_dir(cache_).size(), 2u); // no temporary left
}

// Each refusal gives its own message and leaves the plain ROM as the one to run, even though a
// patch is selected.
TEST_F(LauncherRomPatch, RefusalsExplainThemselves)
{
    choose("Game.sfc");
    launcher_model_toggle_rom_patch(m_.get());
    EXPECT_STREQ(m_->patch_message, "Select a patch file first.");
    EXPECT_EQ(m_->settings.rom_patch_enabled, 0);
    EXPECT_EQ(launcher_model_prepare_rom_patch(m_.get()), 1); // patching off: the ROM itself

    // The right four-byte signature with three bytes after it, too short to hold the three
    // checksums that end a BPS patch. It can be read, so it must be refused for its contents.
    write_bytes(dir_.path("bad.bps"), {'B', 'P', 'S', '1', 0, 0, 0});
    // A null hash means the game expects none, and a null cache means the fixture's folder. An
    // empty cache string is a case of its own: no folder to write to.
    const struct {
        const char* patch;
        const char* expected_sha1;
        const char* cache;
        bool unverified;
        const char* message;
    } cases[] = {
        {"patch.ips", nullptr, nullptr, true, "The source ROM must verify before applying a patch."},
        {"patch.ips", nullptr, "", false, "Patch file or cache directory is unavailable."},
        {"missing.ips", nullptr, nullptr, false, "Could not read the source ROM or patch file."},
        {"bad.bps", nullptr, nullptr, false, "Patch rejected: wrong source, invalid data, or checksum failure."},
        {"patch.ips", "0000000000000000000000000000000000000000", nullptr, false,
         "This executable was built for a different patch release."},
    };
    for (const auto& c : cases) {
        gi_.expected_patched_sha1 = c.expected_sha1;
        gi_.patch_cache_dir = c.cache ? c.cache : cache_.c_str();
        choose("Game.sfc");
        // Must follow choose, which verifies the ROM and would set the flag again.
        if (c.unverified)
            m_->rom_crc_ok = 0;
        launcher_model_set_rom_patch(m_.get(), dir_.path(c.patch).c_str());
        EXPECT_EQ(launcher_model_prepare_rom_patch(m_.get()), 0) << c.message;
        EXPECT_STREQ(m_->patch_message, c.message);
        EXPECT_STREQ(launcher_model_effective_rom_path(m_.get()), dir_.path("Game.sfc").c_str());
    }
}

// The patched ROM gets ".msu1" before its extension and becomes the chosen ROM. The prompt then
// goes away, so the patch isn't offered again for its own result.
TEST_F(LauncherRomPatch, Msu1PatchWritesBesideTheRom)
{
    choose("Game.sfc");
    ASSERT_EQ(m_->msu1_prompt, 1);
    launcher_model_apply_msu1_patch(m_.get());
    EXPECT_EQ(read_all(dir_.path("Game.msu1.sfc")), patched_);
    EXPECT_STREQ(m_->rom_path, dir_.path("Game.msu1.sfc").c_str());
    EXPECT_EQ(m_->msu1_prompt, 0);
    EXPECT_EQ(m_->msu1_done, 1);
}

// The patched ROM replaces an earlier one whole: a file that shared the old
// one's data (a hard link, a backup) keeps it.
TEST_F(LauncherRomPatch, Msu1PatchReplacesAnEarlierFileWhole)
{
    const Bytes older = pattern(100, 9);
    write_bytes(dir_.path("Backup.sfc"), older);
    // Both names now lead to the same data. Truncating and rewriting the earlier file in place
    // would change the backup as well; its 100 bytes survive only if the new ROM is a separate
    // file that takes over the name.
    ASSERT_EQ(link(dir_.path("Backup.sfc").c_str(), dir_.path("Game.msu1.sfc").c_str()), 0);
    choose("Game.sfc");
    launcher_model_apply_msu1_patch(m_.get());
    EXPECT_EQ(read_all(dir_.path("Game.msu1.sfc")), patched_);
    EXPECT_EQ(read_all(dir_.path("Backup.sfc")), older);
    EXPECT_EQ(m_->msu1_done, 1);
}

} // namespace
