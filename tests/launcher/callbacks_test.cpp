// The runtime's callbacks into the launcher: the PlayStation game
// information, the BIOS check on synthetic images, the disc check on
// synthetic discs, the card summary, and the disc preparation with a fake
// tools/prepare_disc.py really run by python3.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "devices/memcard.h"
#include "disc_builder.h"
#include "fake_backend.h"
#include "host/module_settings.h"
#include "input/launcher_binds.h"
#include "launcher/launcher_callbacks.h"
#include "machine/checksum.h"
#include "machine/psx_bios_backend.h"
#include "launcher_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvlaunch::TempDir;
using kvlaunch::write_bytes;

TEST(LauncherCallbacks, FillDescribesThePlayStation)
{
    // The second pass offers Vulkan and hands over these two names. The first pass hands over null
    // and 0, so both ends of the language list are covered.
    const char* langs[2] = {"English", "French"};
    launcher_binds_set_runtime_files("/cfg/config.ini", nullptr);
    // Set to true beforehand so that the check after the loop shows the fill cleared it, rather
    // than finding it false from the start.
    g_lnch_netplay_available = true;
    for (const bool vulkan : {false, true}) {
        DudedoLauncherCGameInfo gi;
        // Zeroed as a caller would do it, so a field the fill leaves alone reads as 0 or null in
        // the checks below.
        std::memset(&gi, 0, sizeof gi);
        ae_fill_psx_launcher_game_info(&gi, "Vale's Cairn", "NTSC-U", 4, vulkan, 1, 1, 0, vulkan ? langs : nullptr,
                                       vulkan ? 2 : 0);
        EXPECT_STREQ(gi.title, "Vale's Cairn");
        EXPECT_STREQ(gi.region, "NTSC-U");
        EXPECT_EQ(gi.max_players, 4);
        EXPECT_STREQ(gi.console_name, "PLAYSTATION");
        EXPECT_STREQ(gi.system_id, "psx");
        EXPECT_STREQ(gi.media_word, "Disc");
        EXPECT_STREQ(gi.config_ini_path, "/cfg/config.ini");
        EXPECT_EQ(gi.bindings_path, nullptr);
        // Vulkan adds one renderer to the two that are there without it. The label at index 1 is
        // the same in both passes, so the extra entry does not push OpenGL from its place.
        EXPECT_EQ(gi.renderer_count, vulkan ? 3 : 2);
        EXPECT_STREQ(gi.renderer_labels[1], "OpenGL (Recommended)");
        EXPECT_EQ(gi.host_shortcut_count, 2);
        EXPECT_STREQ(gi.host_shortcut_labels[0], "Rewind");
        EXPECT_EQ(gi.language_count, vulkan ? 2 : 0);
        EXPECT_EQ(gi.languages == nullptr, !vulkan);
        EXPECT_EQ(gi.bios_verify, ae_bios_verify);
        EXPECT_EQ(gi.disc_verify, ae_disc_verify);
        EXPECT_EQ(gi.memcard_inspect, ae_memcard_inspect);
        EXPECT_EQ(gi.prepare_disc, nullptr); // main adds it when the script is there
        EXPECT_NE(gi.mod_provider, nullptr);
        EXPECT_EQ(gi.pad_modes_selectable, 0);
        EXPECT_EQ(gi.device_locked, 1);
        EXPECT_EQ(gi.default_pad_mode, 1);
        EXPECT_EQ(gi.bios_selectable, 0);
        EXPECT_EQ(gi.rewind_offered, 1);
        EXPECT_EQ(gi.netplay, nullptr);
    }
    EXPECT_FALSE(g_lnch_netplay_available);
    // The paths are process-wide, so they are dropped again before another test reads them.
    launcher_binds_set_runtime_files(nullptr, nullptr);
}

// --- BIOS ---

class BiosVerify : public ::testing::Test {
protected:
    // Fills the fake backends' image descriptors.
    void SetUp() override { fake_backend_install(); }
    // The registry and the OpenBIOS switch outlive a test. Without this, a test that registers a
    // backend or sets the switch to 0 would change the verdicts of the next one.
    void TearDown() override
    {
        psx_bios_registry_install(nullptr, 0);
        s_openbios_allowed = 1;
    }
    // Writes the image and hands back its full path, so a case table can create a file in the same
    // place where it names it.
    std::string file(const std::string& name, const Bytes& bytes)
    {
        write_bytes(dir_.path(name), bytes);
        return dir_.path(name);
    }
    // The result is filled with 0x55 first, so a field that ae_bios_verify fails to write shows up
    // as a wrong value instead of a plausible zero. The return value 1 means that an answer was
    // written, also for a refused image; the verdict itself is in ok.
    DudedoLauncherCBiosVerify check(const std::string& path)
    {
        DudedoLauncherCBiosVerify v;
        std::memset(&v, 0x55, sizeof v);
        EXPECT_EQ(ae_bios_verify(path.c_str(), &v), 1);
        return v;
    }
    TempDir dir_{"lbios"};
};

// The seed of the fake backend's retail image.
constexpr uint32_t kFakeRetailSeed = 2;

Bytes retail_crc_image()
{
    // Four bytes short of 524288, because forge_crc32 appends the four bytes that bring the
    // checksum to the wanted value. The finished image is then exactly 512 KiB, the size the check
    // insists on.
    Bytes img(524288 - 4, 0x5A);
    kvtest::forge_crc32(img, 0x37157331u);
    return img;
}

TEST_F(BiosVerify, MessagesForEachImage)
{
    // With no backend registered no image is reported as needing a rebuild, which is why every
    // case below expects needs_rebuild to be 0.
    psx_bios_registry_install(nullptr, 0);
    const Bytes retail = retail_crc_image();
    ASSERT_EQ(crc32_compute(retail.data(), retail.size()), 0x37157331u);
    Bytes other(524288, 0x11);
    char other_text[160];
    // The expected text takes the checksum from the image itself, so the test needs no second
    // hard-coded number for it.
    std::snprintf(other_text, sizeof other_text, "CRC32 %08X (validated dump is SCPH1001 CRC32 37157331).",
                  crc32_compute(other.data(), other.size()));
    mkdir(dir_.path("folder").c_str(), 0755);
    // A plain open of a pipe for reading waits until somebody writes to it. The check therefore
    // has to look at the file type first, or this test would hang.
    ASSERT_EQ(mkfifo(dir_.path("fifo.bin").c_str(), 0600), 0);
    // ok and warning are separate answers: an image of the right size with an unknown checksum is
    // accepted with a warning, while a wrong size or file type is refused without one.
    const struct {
        std::string path;
        int ok, warning;
        std::string message;
    } cases[] = {
        {file("SCPH1001.BIN", retail), 1, 0, "SCPH1001.BIN (CRC OK)."},
        {file("other.bin", other), 1, 1, other_text},
        {file("small.bin", Bytes(512, 1)), 0, 0, "BIOS must be exactly 512 KiB (got 512). Use SCPH1001.BIN."},
        {dir_.path("missing.bin"), 0, 0, "The BIOS file does not exist."},
        {dir_.path("folder"), 0, 0, "The BIOS file is a folder, not a file."},
        {dir_.path("fifo.bin"), 0, 0, "The BIOS file is not a regular file (a pipe, socket or device)."},
        {file("empty.bin", Bytes()), 0, 0, "The BIOS file is empty (0 bytes)."},
        {"", 1, 0,
         "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001). Play uses build-release/ after "
         "rebuild."},
    };
    for (const auto& c : cases) {
        const DudedoLauncherCBiosVerify v = check(c.path);
        EXPECT_EQ(v.ok, c.ok) << c.path;
        EXPECT_EQ(v.crc_warning, c.warning) << c.path;
        EXPECT_EQ(v.needs_rebuild, 0) << c.path;
        EXPECT_EQ(std::string(v.message), c.message) << c.path;
    }
    // The same empty path that was accepted in the last case is refused once OpenBIOS is not
    // allowed.
    s_openbios_allowed = 0;
    EXPECT_STREQ(check("").message, "PlayStation BIOS required (SCPH1001.BIN).");
    EXPECT_EQ(check("").ok, 0);
    EXPECT_EQ(ae_bios_verify("", nullptr), 0);
}

TEST_F(BiosVerify, ABiosTheBuildLacksNeedsARebuild)
{
    // One registered backend is enough to change the verdict: the image that passed with an empty
    // registry in the test above now asks for a rebuild.
    const PsxBiosBackend* entries[1] = {fake_backend_retail()};
    psx_bios_registry_install(entries, 1);
    const DudedoLauncherCBiosVerify v = check(file("SCPH1001.BIN", retail_crc_image()));
    EXPECT_EQ(v.ok, 0);
    EXPECT_EQ(v.needs_rebuild, 1);
    EXPECT_STREQ(v.message,
                 "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).");
    // The image the linked backend was built from is usable.
    Bytes built(FAKE_BIOS_SIZE);
    // Built with the seed of the registered backend, so its bytes match what that backend
    // describes, and it is accepted although its checksum is not the SCPH1001 one.
    fake_bios_build(built.data(), kFakeRetailSeed);
    const DudedoLauncherCBiosVerify w = check(file("built.bin", built));
    EXPECT_EQ(w.ok, 1);
    EXPECT_EQ(w.needs_rebuild, 0);
}

// --- Discs ---

class DiscVerify : public ::testing::Test {
protected:
    // Builds a small disc from a folder: a SYSTEM.CNF that names the boot file, and the boot file
    // itself. The image is then turned into raw sectors, the form in which the check gets it as
    // Game.bin.
    void SetUp() override
    {
        const std::string src = dir_.path("tree");
        kvtest::make_dirs(src);
        // The serial comes from this boot line: SLUS_123.45 is expected back as SLUS-12345, with
        // NTSC-U as its region.
        kvtest::write_text(src + "/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\n");
        kvtest::write_text(src + "/SLUS_123.45", "PS-X EXE");
        const Bytes iso = kvtest::build_iso(src, "GAME DISC");
        ASSERT_FALSE(iso.empty());
        game_ = kvtest::iso_to_mode2_form1(iso);
        write_bytes(dir_.path("Game.bin"), game_);
        // Forty whole sectors of 2352 bytes without a file system, so it is the content and not an
        // odd size that makes the check fail.
        write_bytes(dir_.path("noise.bin"), Bytes(2352 * 40, 0x77));
    }
    // The expected serial and checksum are globals that the test sets for each case, so they are
    // cleared for whatever runs next.
    void TearDown() override
    {
        g_lnch_expected_serial.clear();
        g_lnch_has_crc = false;
        g_lnch_expected_crc = 0;
    }
    TempDir dir_{"ldisc"};
    Bytes game_;
};

TEST_F(DiscVerify, VerdictsFromSerialAndChecksum)
{
    const uint32_t crc = crc32_compute(game_.data(), game_.size());
    // Verdict 1 is a match, or a readable disc when nothing is expected. Verdict 2 is the right
    // serial with another checksum, made here by flipping the lowest bit of the real one. Verdict
    // 3 is a foreign serial or a file in which no disc is found.
    const struct {
        const char* name;
        const char* serial;
        bool has_crc;
        uint32_t crc;
        int verdict;
    } cases[] = {
        {"Game.bin", "SLUS-12345", true, crc, 1},
        {"Game.bin", "", false, 0, 1},
        {"Game.bin", "SLES-99999", true, crc, 3}, // another game's disc, checksum or not
        {"Game.bin", "SLUS-12345", true, crc ^ 1, 2},
        {"noise.bin", "", false, 0, 3},
        {"missing.bin", "", false, 0, 3},
    };
    for (const auto& c : cases) {
        g_lnch_expected_serial = c.serial;
        g_lnch_has_crc = c.has_crc;
        g_lnch_expected_crc = c.crc;
        DudedoLauncherCDiscVerify v;
        std::memset(&v, 0x55, sizeof v);
        // Even a missing file returns 1, as the verdict carries the bad news. The test stops here
        // on failure, because the string checks below would otherwise run over filler bytes that
        // have no terminator.
        ASSERT_EQ(ae_disc_verify(dir_.path(c.name).c_str(), &v), 1);
        EXPECT_EQ(v.verdict, c.verdict) << c.name << " " << c.serial;
        EXPECT_EQ(v.netplay_ok, 1);
        EXPECT_EQ(v.track_count, 0);
        EXPECT_STREQ(v.fingerprint, "");
        const bool game = std::strcmp(c.name, "Game.bin") == 0;
        // The cases without a readable disc expect no serial, so for them this asks for an empty
        // string.
        EXPECT_STREQ(v.serial, game ? "SLUS-12345" : c.serial);
        EXPECT_STREQ(v.region, game ? "NTSC-U" : "");
        EXPECT_EQ(v.iso_header, game ? 1 : 0);
    }
    DudedoLauncherCDiscVerify v;
    // An empty path or a null result is a refused call, not a verdict, hence 0.
    EXPECT_EQ(ae_disc_verify("", &v), 0);
    EXPECT_EQ(ae_disc_verify(dir_.path("Game.bin").c_str(), nullptr), 0);
}

// --- Memory cards ---

TEST(LauncherCallbacks, CardSummaryOfMissingBlankAndUsedCards)
{
    TempDir dir("lcardcb");
    Bytes card(MEMCARD_BYTES);
    memcard_format(card.data());
    // Directory entries are 128 bytes each and entry 0 is the card's header, so entry n belongs to
    // block n. Blocks 2 and 15 are marked here, with different values that both count as used.
    // block_used counts from 0, so they appear at indexes 1 and 14.
    card[2 * 128] = 0x51;
    card[15 * 128] = 0x52;
    write_bytes(dir.path("used.mcd"), card);
    DudedoLauncherCMemcard s;
    ASSERT_EQ(ae_memcard_inspect(dir.path("used.mcd").c_str(), &s), 1);
    EXPECT_EQ(s.formatted, 1);
    EXPECT_EQ(s.used_blocks, 2);
    EXPECT_EQ(s.block_used[1], 1);
    EXPECT_EQ(s.block_used[14], 1);
    EXPECT_EQ(s.block_used[0], 0);
    // The struct still holds the used card's summary, so the zeros below show that a missing card
    // overwrites it. A missing card is reported as unformatted, not as an error.
    ASSERT_EQ(ae_memcard_inspect(dir.path("missing.mcd").c_str(), &s), 1);
    EXPECT_EQ(s.formatted, 0);
    EXPECT_EQ(s.used_blocks, 0);
    EXPECT_EQ(ae_memcard_inspect("", &s), 0);
    EXPECT_EQ(ae_memcard_inspect(dir.path("used.mcd").c_str(), nullptr), 0);
}

// --- Disc preparation ---

// The kit's script stand-in: copies the dump beside itself as the game's
// image, or fails as told by the dump's content.
const char kFakeScript[] = R"PY(import pathlib, sys
src, out = sys.argv[1], sys.argv[3]
assert sys.argv[2] == "--out-dir"
data = pathlib.Path(src).read_bytes()
if data.startswith(b"FAIL"):
    sys.exit(3)
if data.startswith(b"NOTHING"):
    sys.exit(0)
base = pathlib.Path(out) / "Glass Dominion - Arena of Nine (USA)"
base.with_suffix(".bin").write_bytes(data)
if data.startswith(b"CUE"):
    base.with_suffix(".cue").write_text('FILE "Glass Dominion - Arena of Nine (USA).bin" BINARY\n')
)PY";

class PrepareDisc : public ::testing::Test {
protected:
    // The script goes into tools beside the pretended executable, which is one of the two places
    // where it is looked for.
    void SetUp() override
    {
        kvtest::make_dirs(folders_.exe().path("tools"));
        kvtest::write_text(folders_.exe().path("tools/prepare_disc.py"), kFakeScript);
    }
    // Dumps are written to the working folder, apart from the executable's folder, so an image
    // found under the latter must come from the script.
    std::string dump(const std::string& name, const std::string& content)
    {
        kvtest::write_text(folders_.cwd().path(name), content);
        return folders_.cwd().path(name);
    }
    // Both buffers start as "stale", so a failed call that does not clear the image path is
    // noticed through out_. The message is copied out only for tests that ask for it.
    int32_t prepare(const std::string& src, std::string* message = nullptr)
    {
        char buf[512] = "stale", text[256] = "stale";
        const int32_t ok = ae_prepare_disc(src.c_str(), buf, sizeof buf, text, sizeof text);
        out_ = buf;
        if (message)
            *message = text;
        return ok;
    }
    kvlaunch::WorkFolders folders_;
    std::string out_;
};

TEST_F(PrepareDisc, RunsTheScriptAndReturnsTheImage)
{
    const std::string arnk = folders_.exe().path("arnk");
    // A dump starting with CUE makes the script write both a .bin and a .cue, and the .cue is the
    // one returned.
    ASSERT_EQ(prepare(dump("dump.iso", "CUE and data")), 1);
    // The cue sheet the script wrote comes back as the cue sheet, by absolute path.
    EXPECT_EQ(out_, arnk + "/Glass Dominion - Arena of Nine (USA).cue");
    // Both files have to go: a .cue left over from this run would be found again after the next
    // one, which writes a .bin alone.
    std::remove((arnk + "/Glass Dominion - Arena of Nine (USA).cue").c_str());
    std::remove((arnk + "/Glass Dominion - Arena of Nine (USA).bin").c_str());

    // A dump's name is only a name: nothing in it is run.
    const std::string hostile = dump("$(touch pwned) `touch pwned2`; touch pwned3 \"x.iso", "BIN only");
    ASSERT_EQ(prepare(hostile), 1);
    EXPECT_EQ(out_, arnk + "/Glass Dominion - Arena of Nine (USA).bin");
    // A shell that expanded the dump's name would have run touch and left these files in the
    // working folder, so stat has to fail for each of them.
    for (const char* marker : {"pwned", "pwned2", "pwned3"}) {
        struct stat st;
        EXPECT_NE(stat(folders_.cwd().path(marker).c_str(), &st), 0) << marker;
    }
}

TEST_F(PrepareDisc, FailuresSayWhy)
{
    std::string message;
    EXPECT_EQ(prepare(dump("bad.iso", "FAIL"), &message), 0);
    EXPECT_EQ(message, "prepare_disc.py failed (exit 3). Check the dump is 2448 bytes/sector.");
    EXPECT_EQ(out_, "");
    // An exit code of 0 is not enough: the script ended well but wrote nothing, and that is a
    // failure with its own message.
    EXPECT_EQ(prepare(dump("empty.iso", "NOTHING"), &message), 0);
    EXPECT_EQ(message, "prepare_disc finished but no .cue/.bin was written.");
    EXPECT_EQ(prepare(folders_.cwd().path("missing.iso"), &message), 0);
    EXPECT_EQ(message, "Source dump not found.");

    // Without a message buffer the answer stays, the text is not written.
    char out[64];
    EXPECT_EQ(ae_prepare_disc(dump("bad2.iso", "FAIL").c_str(), out, sizeof out, nullptr, 0), 0);
    // A real pointer with size 0 is the other way of having no room, and even the terminator must
    // not be written then.
    char text[8] = "keep";
    EXPECT_EQ(ae_prepare_disc(dump("bad3.iso", "FAIL").c_str(), out, sizeof out, text, 0), 0);
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(ae_prepare_disc("", out, sizeof out, nullptr, 0), 0);

    // Done last, since the cases above need the script. The dump does exist here, so the message
    // is about the script and not about the source.
    std::remove(folders_.exe().path("tools/prepare_disc.py").c_str());
    EXPECT_EQ(prepare(dump("ok.iso", "BIN"), &message), 0);
    EXPECT_EQ(message, "tools/prepare_disc.py not found near the executable.");
}

// The script is taken from the project root or from beside the executable,
// never from some folder above either.
TEST_F(PrepareDisc, TheScriptIsLookedForInTwoFoldersOnly)
{
    std::string message;
    // The executable one folder down: the script above it is not taken.
    kvtest::make_dirs(folders_.exe().path("bin"));
    // Moves the pretended executable to bin, which leaves the script in tools one level above it.
    const std::string exe = folders_.exe().path("bin/kestrovan");
    runtime_paths_set_module_path_for_tests(exe.c_str());
    EXPECT_EQ(prepare(dump("up.iso", "BIN"), &message), 0);
    EXPECT_EQ(message, "tools/prepare_disc.py not found near the executable.");
    EXPECT_TRUE(prepare_disc_root("", folders_.exe().path("bin")).empty());
    // The project root holds it: taken from there, output beside it.
    g_lnch_project_root = folders_.exe().dir();
    // The executable still counts as being in bin, so the project root alone explains why the
    // script is found now.
    ASSERT_EQ(prepare(dump("root.iso", "BIN"), &message), 1) << message;
    EXPECT_EQ(out_, folders_.exe().path("arnk") + "/Glass Dominion - Arena of Nine (USA).bin");
    // Puts both process-wide values back to what the fixture had.
    g_lnch_project_root.clear();
    runtime_paths_set_module_path_for_tests(folders_.exe_path().c_str());
}

} // namespace
