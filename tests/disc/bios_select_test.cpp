/*
 * Checks how a BIOS image is identified, refused with a message, chosen at start-up and found on
 * disk. The tests write small sets of images into a temporary tree, install a registry of fake
 * backends and compare the returned path, the active backend and the text on stderr. A match is
 * decided by size and then CRC, and a successful validation sets the active backend. Working
 * folder, module path, registry and headless flag are global, so the fixture sets them up before
 * each test.
 */
#include "disc/bios_select.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "captured_output.h"
#include "disc/runtime_paths_cfg.h"
#include "disc_fixture.h"
#include "fake_backend.h"
#include "fake_dialog.h"
#include "host/runtime_paths.h"
#include "machine/checksum.h"
#include "platform/message_box.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

// All three seeds give images of the same size, so just the CRC tells them apart. The first
// matches the retail backend, the second the bundled one, and the third none.
constexpr uint32_t kRetailSeed = 2;
constexpr uint32_t kKeptSeed = 1;
constexpr uint32_t kOtherSeed = 3;

// An executable at dir/bin/kestrovan, a working folder dir/work that holds
// nothing, the fake registry, headless unless a test says otherwise.
class BiosSelectTest : public DiscTest {
protected:
    void SetUp() override
    {
        DiscTest::SetUp();
        // Expected paths are compared literally. If the temporary folder lies behind a symbolic
        // link, the current folder is reported by its resolved name, so dir_ has to be resolved as
        // well.
        dir_ = fs::canonical(dir_).string();
        kvtest::make_dirs(at("bin"));
        kvtest::make_dirs(at("work"));
        runtime_paths_set_module_path_for_tests(at("bin/kestrovan").c_str());
        // Saved before the change below, because TearDown has to return to it.
        old_cwd_ = fs::current_path();
        fs::current_path(at("work"));
        fake_backend_install();
        g_headless = 1;
    }
    void TearDown() override
    {
        g_headless = 0;
        set_picker_game_name("Kestrovan");
        // Leave the temporary tree before the base class teardown, so that the process does not
        // stay in a folder that belongs to the test.
        fs::current_path(old_cwd_);
        runtime_paths_set_module_path_for_tests(nullptr);
        DiscTest::TearDown();
    }
    // Writes the image for the seed, creating the folders above it, and returns the full path so
    // that a test can use it as the expected result.
    std::string bios(const std::string& rel, uint32_t seed)
    {
        kvtest::make_dirs(fs::path(at(rel)).parent_path().string());
        EXPECT_EQ(fake_bios_write_file(at(rel).c_str(), seed), 0);
        return at(rel);
    }
    void install(std::vector<const PsxBiosBackend*> entries)
    {
        // The registry is handed a pointer to this array. Keeping the entries in a member lets the
        // array live through the whole test and not just this call.
        registry_ = std::move(entries);
        psx_bios_registry_install(registry_.data(), static_cast<uint32_t>(registry_.size()));
    }
    // Builds the image in memory, so the expected CRC does not depend on the file reading under
    // test.
    static uint32_t crc_of_seed(uint32_t seed)
    {
        std::vector<uint8_t> img(FAKE_BIOS_SIZE);
        fake_bios_build(img.data(), seed);
        return crc32_compute(img.data(), img.size());
    }
    fs::path old_cwd_;
    std::vector<const PsxBiosBackend*> registry_;
};

std::string mismatch_text(uint64_t size, uint32_t crc, const char* accepted)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "BIOS Mismatch: That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\n"
                  "This build accepts: %s\n\n"
                  "The compiled-in code would execute against mismatched data and crash.\n",
                  static_cast<unsigned long long>(size), crc, accepted);
    return buf;
}

TEST_F(BiosSelectTest, AcceptedImagesText)
{
    EXPECT_EQ(bios_accepted_images(), "fake-scph1001 (512 KB)");
    // Null entries are skipped and the bundled backend is not listed, as the user cannot supply
    // its image. A backend registered twice is listed twice.
    install({fake_backend_retail(), nullptr, fake_backend_bundled(), fake_backend_retail()});
    EXPECT_EQ(bios_accepted_images(), "fake-scph1001 (512 KB), fake-scph1001 (512 KB)");
    // With no image left for the user to supply, the text says that the build brings its own, and
    // an empty registry gives the same answer.
    install({fake_backend_bundled(), fake_backend_imageless()});
    EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");
    install({});
    EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");
}

TEST_F(BiosSelectTest, BackendForFileComparesSizeBeforeReading)
{
    // Both outputs start with this marker, so a value that was never written shows up. A missing
    // file leaves size and CRC alone, while a folder or an empty file sets the size to 0 and
    // leaves the CRC.
    const uint32_t kUntouched = 0xDEADBEEFu;
    bios("retail.bin", kRetailSeed);
    bios("kept.bin", kKeptSeed);
    bios("other.bin", kOtherSeed);
    kvtest::write_text(at("small.bin"), std::string(1000, 'x'));
    kvtest::write_text(at("empty.bin"), "");
    kvtest::make_dirs(at("folder.bin"));
    struct Case {
        const char* name;
        const PsxBiosBackend* backend;
        uint64_t size;
        uint32_t crc;
    } cases[] = {
        {"retail.bin", fake_backend_retail(), FAKE_BIOS_SIZE, crc_of_seed(kRetailSeed)},
        {"kept.bin", fake_backend_bundled(), FAKE_BIOS_SIZE, crc_of_seed(kKeptSeed)},
        // Same size as a registered image: read, CRC reported, no match.
        {"other.bin", nullptr, FAKE_BIOS_SIZE, crc_of_seed(kOtherSeed)},
        // A size no image has is not read at all.
        {"small.bin", nullptr, 1000, kUntouched},
        {"empty.bin", nullptr, 0, kUntouched},
        {"folder.bin", nullptr, 0, kUntouched},
        {"missing.bin", nullptr, kUntouched, kUntouched},
    };
    for (const Case& c : cases) {
        uint32_t crc = kUntouched;
        uint64_t size = kUntouched;
        EXPECT_EQ(bios_backend_for_file(at(c.name), &crc, &size), c.backend) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(crc, c.crc) << c.name;
    }
    // Both outputs are optional; a caller that needs just the backend passes null.
    EXPECT_EQ(bios_backend_for_file(at("retail.bin"), nullptr, nullptr), fake_backend_retail());
}

TEST_F(BiosSelectTest, ValidateActivatesOrWarns)
{
    const std::string retail = bios("retail.bin", kRetailSeed);
    kvtest::make_dirs(at("folder"));
    kvtest::write_text(at("small.bin"), "abc");
    EXPECT_TRUE(validate_bios_for_launch(retail));
    EXPECT_EQ(psx_bios_active, fake_backend_retail());

    kvtest::CapturedStderr captured_err;
    EXPECT_FALSE(validate_bios_for_launch(at("small.bin")));
    // The refusal reports a CRC even for a 3-byte file, although bios_backend_for_file leaves the
    // CRC unset for a size that no image has.
    const uint32_t crc = crc32_compute(reinterpret_cast<const uint8_t*>("abc"), 3);
    char named[160];
    std::snprintf(named, sizeof named,
                  "refused: it is not an image this build was compiled from (3 bytes, CRC32 %08X)\n", crc);
    // The box gives no file: a line before it names the file.
    EXPECT_EQ(captured_err.text(), "kestrovan: BIOS " + at("small.bin") + " " + named +
                                                          mismatch_text(3, crc, "fake-scph1001 (512 KB)"));
    // A refused file must not disturb the backend activated by the earlier good one.
    EXPECT_EQ(psx_bios_active, fake_backend_retail());
}

// A file that cannot be a BIOS at all is named for what it is, not reported
// as a mismatch of 0 bytes.
TEST_F(BiosSelectTest, NotABiosFileSaysWhatItIs)
{
    kvtest::make_dirs(at("folder"));
    kvtest::write_text(at("empty.bin"), "");
    // Creates an empty file and extends it to the wanted length, which is enough because these
    // rows are judged by size.
    auto sized = [&](const char* name, uint64_t size) {
        kvtest::write_text(at(name), "");
        fs::resize_file(at(name), size);
    };
    // 2352 is the length of a raw CD sector and 2048 that of its data part, so 1000 sectors give
    // 2352000 and 2048000 bytes.
    sized("game.bin", 2352ull * 1000);
    sized("game.iso", 2048ull * 1000);
    // 64 << 20 is 67108864, also a power of two, yet it is called a disc image. The 4194304 bytes
    // of ps2.bin still get the ordinary mismatch message.
    sized("huge.img", 64ull << 20);
    sized("ps2.bin", 4ull << 20);  // a power of two: a BIOS dump of some console
    struct Case {
        const char* name;
        std::string said;  // empty: the usual mismatch message
    } cases[] = {
        {"missing.bin", "BIOS Not Found: There is no BIOS file at:\n" + at("missing.bin") +
                            "\n\n(No such file or directory)\n"},
        {"folder", "BIOS Is a Folder: This is a folder, not a BIOS image file:\n" + at("folder") +
                       "\n\nGive the BIOS file itself (usually SCPH1001.BIN, 512 KB).\n"},
        {"empty.bin", "BIOS File Empty: The BIOS file is empty (0 bytes):\n" + at("empty.bin") + "\n"},
        {"game.bin", "BIOS Is a Disc Image: This file is 2352000 bytes, the size of a disc image, not of a BIOS (a "
                     "PlayStation BIOS is 512 KB):\n" +
                         at("game.bin") + "\n\nGive the disc image with --disc and the BIOS with --bios.\n"},
        {"game.iso", "BIOS Is a Disc Image: This file is 2048000 bytes"},
        {"huge.img", "BIOS Is a Disc Image: This file is 67108864 bytes"},
        {"ps2.bin", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::CapturedStderr captured_err;
        EXPECT_FALSE(validate_bios_for_launch(at(c.name)));
        const std::string err = captured_err.text();
        if (c.said.empty()) {
            // The leading newline is part of the check: the mismatch text follows a line that
            // names the refused file.
            EXPECT_NE(err.find("\nBIOS Mismatch: That BIOS (4194304 bytes"), std::string::npos) << err;
        } else {
            // Searching backwards from position 0 can match just at the start, so this tests a
            // prefix. That is why two rows get by with the beginning of their message.
            EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
            EXPECT_EQ(err.find("BIOS Mismatch"), std::string::npos) << err;
        }
    }
}

// kFull is the registry that fake_backend_install sets up. kKept stands for the bundled image
// beside the executable, and kNone for an empty path.
enum Registry { kFull, kKeptOnly, kRetailOnly, kEmpty };
enum Outcome { kNone, kKept, kRetail };

TEST_F(BiosSelectTest, RuntimeChoiceDecisionTable)
{
    // With the full registry, a file given explicitly or remembered in bios.cfg is tried before
    // the kept image, and the prompt comes last. In the row with a bad bios.cfg, other.bin is
    // refused with a mismatch and the kept image is then used. A remembered file that no longer
    // exists is passed over without a message, but a missing explicit file is reported. A build
    // with just its own image never takes another, and an empty registry stops before any file is
    // judged.
    struct Case {
        const char* what;
        Registry registry;
        bool openbios;
        bool kept_file;       // bin/bios/openbios.bin present
        const char* cfg;      // bios.cfg names: "retail", "other", "gone", or null
        const char* text;     // explicit BIOS text (relative to dir), or null
        bool explicit_flag;
        Outcome outcome;
        const char* messages;  // titles printed, in order, joined by '|'
    } cases[] = {
        {"kept only: --bios passed over, named", kKeptOnly, true, true, nullptr, "other.bin", true, kKept, "refused"},
        {"kept only: --bios of the kept image", kKeptOnly, true, true, nullptr, "bin/bios/openbios.bin", true, kKept,
         ""},
        {"explicit good", kFull, true, true, nullptr, "retail.bin", true, kRetail, ""},
        {"explicit flag false ignores text", kFull, true, true, nullptr, "retail.bin", false, kKept, ""},
        {"bad bios.cfg falls back to kept", kFull, true, true, "other", nullptr, false, kKept, "refused|BIOS Mismatch"},
        {"bad bios.cfg, openbios off", kFull, false, true, "other", nullptr, false, kNone, "refused|BIOS Mismatch"},
        {"good bios.cfg", kFull, false, true, "retail", nullptr, false, kRetail, ""},
        {"deleted bios.cfg file, kept", kFull, true, true, "gone", nullptr, false, kKept, ""},
        {"deleted bios.cfg file, prompt", kFull, false, true, "gone", nullptr, false, kNone, "prompt"},
        {"missing explicit file, prompt", kRetailOnly, true, false, nullptr, "nope.bin", true, kNone,
         "BIOS Not Found|prompt"},
        {"kept image missing", kFull, true, false, nullptr, nullptr, false, kNone, "Bundled BIOS Missing"},
        {"kept image wrong", kKeptOnly, true, false, nullptr, nullptr, false, kNone, "Bundled BIOS Missing"},
        {"setup host", kEmpty, true, false, nullptr, nullptr, false, kNone, "Setup host"},
        // The setup host matches no BIOS: the player's stays for Generate & rebuild.
        {"setup host, --bios given", kEmpty, true, false, nullptr, "retail.bin", true, kNone, "Setup host"},
        {"setup host, bios.cfg", kEmpty, true, false, "other", nullptr, false, kNone, "Setup host"},
    };
    const std::string retail = bios("retail.bin", kRetailSeed);
    bios("other.bin", kOtherSeed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        switch (c.registry) {
        case kFull: fake_backend_install(); break;
        case kKeptOnly: install({fake_backend_bundled()}); break;
        case kRetailOnly: install({fake_backend_retail()}); break;
        case kEmpty: install({}); break;
        }
        set_openbios_allowed(c.openbios);
        // Clears what the previous row left, or a row that expects a missing kept image would find
        // the old one.
        fs::remove_all(at("bin/bios"));
        // A row without the kept file means two things. With kKeptOnly an image of the wrong
        // content is put in its place, and otherwise the file is absent; both must end in the same
        // Bundled BIOS Missing message.
        if (c.kept_file)
            bios("bin/bios/openbios.bin", kKeptSeed);
        else if (c.registry == kKeptOnly)
            bios("bin/bios/openbios.bin", kOtherSeed);
        fs::remove(at("bin/bios.cfg"));
        // No file called gone.bin is ever written, so that name gives a remembered path whose file
        // has been deleted.
        if (c.cfg)
            write_cached_path(nullptr, "bios.cfg", at(std::string(c.cfg) + ".bin"));
        const std::string text = c.text ? at(c.text) : std::string();

        // Cleared so that a row cannot pass on the backend activated by the row before it.
        psx_bios_active = nullptr;
        kvtest::CapturedStderr captured_err;
        // A row without text passes a null pointer, not an empty string.
        const fs::path got = resolve_bios_for_runtime(c.text ? text.c_str() : nullptr, nullptr, c.explicit_flag);
        const std::string err = captured_err.text();

        switch (c.outcome) {
        case kNone: EXPECT_TRUE(got.empty()) << got; break;
        case kKept:
            EXPECT_EQ(got, fs::path(at("bin/bios/openbios.bin")));
            EXPECT_EQ(psx_bios_active, fake_backend_bundled());
            break;
        case kRetail:
            EXPECT_EQ(got, fs::path(retail));
            EXPECT_EQ(psx_bios_active, fake_backend_retail());
            break;
        }
        // Bars at both ends let a title match just as a whole entry. For "refused|BIOS Mismatch"
        // the search for "|refused|" succeeds, and a row with no messages becomes "||", which
        // matches no title.
        const std::string m = std::string("|") + c.messages + "|";
        auto said = [&](const char* title) { return m.find(std::string("|") + title + "|") != std::string::npos; };
        // Each comparison works both ways: a message that is missing fails the row, and so does
        // one that was not expected.
        EXPECT_EQ(err.find("BIOS Mismatch:") != std::string::npos, said("BIOS Mismatch")) << err;
        EXPECT_EQ(err.find("BIOS Not Found:") != std::string::npos, said("BIOS Not Found")) << err;
        EXPECT_EQ(err.find("Bundled BIOS Missing:") != std::string::npos, said("Bundled BIOS Missing")) << err;
        EXPECT_EQ(err.find("Setup host") != std::string::npos, said("Setup host")) << err;
        EXPECT_EQ(err.find("cannot prompt for") != std::string::npos, said("prompt")) << err;
        // A file named or remembered that is passed over is named, with why.
        EXPECT_EQ(err.find("kestrovan: BIOS " + text + " refused: it ") != std::string::npos ||
                      (c.cfg && err.find("kestrovan: BIOS " + at(std::string(c.cfg) + ".bin") + " refused: it ") !=
                                    std::string::npos),
                  said("refused"))
            << err;
        // With just the bundled backend registered, the refusal must also say which BIOS runs
        // instead.
        if (said("refused") && c.registry == kKeptOnly) {
            EXPECT_NE(err.find("; this build runs its own BIOS (fake-openbios)\n"), std::string::npos) << err;
        }
    }
}

TEST_F(BiosSelectTest, MessagesOfTheStopCases)
{
    // The three stops are provoked in turn: an empty registry, then a bundled backend without its
    // file, then a build where the bundled BIOS is not allowed and a dump has to be asked for.
    install({});
    kvtest::CapturedStderr captured_err;
    EXPECT_TRUE(resolve_bios_for_runtime(nullptr, nullptr, false).empty());
    EXPECT_EQ(captured_err.text(),
              "Setup host \xe2\x80\x94 finish Generate & rebuild: This executable is the first-run setup host (no "
              "game/BIOS code linked).\n\nUse Generate & rebuild in the launcher. After that succeeds, open this same "
              "shortcut again \xe2\x80\x94 it starts the game from build-release/ (where bios/, mods/, and settings "
              "live).\n\nOr run build-release/<game>.exe directly.\n");

    fake_backend_install();
    kvtest::CapturedStderr captured_err2;
    EXPECT_TRUE(resolve_bios_for_runtime(nullptr, nullptr, false).empty());
    EXPECT_EQ(captured_err2.text(),
              "Bundled BIOS Missing: This build ships its own BIOS (fake-openbios), but the bundled image is missing "
              "or does not match.\n\nExpected next to the executable:\nbios/openbios.bin\n\nReinstall or rebuild.\n");

    // With the bundled BIOS ruled out, the choice falls through to the prompt. The fixture is
    // headless, so the explanation is followed by a line that points to the command line instead
    // of a dialog.
    set_openbios_allowed(false);
    set_picker_game_name("Quillory");
    kvtest::CapturedStderr captured_err3;
    EXPECT_TRUE(resolve_bios_for_runtime(nullptr, nullptr, false).empty());
    EXPECT_EQ(captured_err3.text(),
              "Quillory \xe2\x80\x94 PlayStation BIOS needed: Quillory requires a PlayStation BIOS.\n\nStep 1 of 2 "
              "\xe2\x80\x94 PlayStation BIOS\n\nIn the next window, select your PlayStation BIOS dump. This build "
              "requires the exact image it was compiled from: fake-scph1001 (512 KB). Usually named SCPH1001.BIN and "
              "exactly 512 KB. Dump from your own console or otherwise legally obtain it.\n\n(This is NOT the game "
              "disc \xe2\x80\x94 that is asked for next.)\n"
              "kestrovan: headless \xe2\x80\x94 cannot prompt for 'Quillory \xe2\x80\x94 Step 1 of 2: select "
              "PlayStation BIOS (fake-scph1001 (512 KB))'.\n  Supply it on the command line:  --bios <path>   (or set "
              "it in game.toml).\n");
}

TEST_F(BiosSelectTest, DialogReopensAfterAMismatchAndRemembersTheGoodFile)
{
    set_openbios_allowed(false);
    // The dialog is reached just when headless mode is off.
    g_headless = 0;
    const std::string good = bios("dumps/good.bin", kRetailSeed);
    const std::string bad = bios("dumps/bad.bin", kOtherSeed);
    kvtest::make_dirs(at("tools"));
    kvtest::FakeDialog tool(at("tools"), "zenity", {bad, good});
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(resolve_bios_for_runtime(nullptr, nullptr, false), fs::path(good));
    const std::string err = captured_err.text();
    EXPECT_EQ(tool.runs(), 2);
    EXPECT_NE(err.find("BIOS Mismatch:"), std::string::npos);
    // The good file is the one remembered, not the refused first answer.
    EXPECT_EQ(read_cached_path(nullptr, "bios.cfg"), fs::path(good));
    EXPECT_EQ(psx_bios_active, fake_backend_retail());
    // Arguments of the second run, so the reopened dialog is shown to keep its title and filters.
    const std::vector<std::string> args = tool.args(2);
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[2], "--title=Kestrovan \xe2\x80\x94 Step 1 of 2: select PlayStation BIOS (fake-scph1001 (512 KB))");
    // Each letter is given in both cases so that the pattern accepts SCPH1001.BIN as well as
    // scph1001.bin.
    EXPECT_EQ(args[3], "--file-filter=PlayStation BIOS (*.bin) | *.[bB][iI][nN]");
    EXPECT_EQ(args[4], "--file-filter=All Files (*.*) | *");
}

TEST_F(BiosSelectTest, CancelledDialogGivesNoBios)
{
    set_openbios_allowed(false);
    g_headless = 0;
    kvtest::make_dirs(at("tools"));
    kvtest::FakeDialog tool(at("tools"), "zenity", {"CANCEL"});
    kvtest::CapturedStderr captured_err;
    EXPECT_TRUE(resolve_bios_for_runtime(nullptr, nullptr, false).empty());
    captured_err.text();
    // One run shows that a cancel ends the search, whereas a mismatch opens the dialog again.
    EXPECT_EQ(tool.runs(), 1);
    EXPECT_TRUE(read_cached_path(nullptr, "bios.cfg").empty());
}

TEST_F(BiosSelectTest, ResolveBiosPathLookups)
{
    bios("SCPH1001.BIN", kRetailSeed);          // in the parent of bin/
    bios("roms/bios/scph7001.rom", kRetailSeed);  // model-token match upward
    bios("kestrovan-v4/bios/SCPH5501.BIN", kRetailSeed);
    kvtest::make_dirs(at("work/afolder"));
    // Relative names are tried from the working folder and then further up. A folder is accepted
    // here, unlike in resolve_bios_rom, and a name found nowhere comes back exactly as given, not
    // made absolute.
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {"SCPH1001.BIN", at("SCPH1001.BIN")},                          // found upward
        {"roms/bios/SCPH7001.BIN", at("roms/bios/scph7001.rom")},      // same model upward
        {"bios/SCPH5501.BIN", at("kestrovan-v4/bios/SCPH5501.BIN")},   // the kit folder
        {"afolder", at("work/afolder")},                                // anything existing
        {"nothing/SCPH9999.BIN", "nothing/SCPH9999.BIN"},               // unchanged
        {"/abs/missing/SCPH1001.BIN", "/abs/missing/SCPH1001.BIN"},     // absolute: unchanged
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_bios_path(c.text, nullptr), fs::path(c.expected)) << c.text;
    EXPECT_TRUE(resolve_bios_path(nullptr, nullptr).empty());
}

TEST_F(BiosSelectTest, DiscoverRetailDumpNearTheExecutable)
{
    // The bios folder is searched first, but its same-size dump of another
    // CRC is rejected; the kept image is never adopted.
    bios("bin/bios/scph1001.bin", kOtherSeed);
    // This has the right name and size, but it is the bundled image and so does not count as a
    // retail dump.
    bios("bin/system/SCPH1001.BIN", kKeptSeed);
    const std::string good = bios("bin/SCPH1001.BIN", kRetailSeed);
    EXPECT_EQ(discover_retail_bios_near(nullptr), fs::path(good));
    // The two remaining files carry the right name but the wrong content, so the search must come
    // back empty and not settle for one of them.
    fs::remove(good);
    EXPECT_TRUE(discover_retail_bios_near(nullptr).empty());
    // The search also reaches folders beside bin. The hyphenated name is accepted, although
    // bios_model_token would reduce it to 1001.
    const std::string above = bios("firmware/scph-1001.bin", kRetailSeed);
    EXPECT_EQ(discover_retail_bios_near(nullptr), fs::path(above));
}

TEST_F(BiosSelectTest, DiscoverWithoutRegistryChecksTheRetailCrc)
{
    install({});
    // Four chosen bytes are enough to bring a CRC32 to any wanted value, so the buffer starts four
    // bytes short of the full image size.
    std::vector<uint8_t> img(FAKE_BIOS_SIZE - 4, 0x5A);
    kvtest::forge_crc32(img, 0x37157331u);
    ASSERT_EQ(crc32_compute(img.data(), img.size()), 0x37157331u);
    std::vector<uint8_t> wrong = img;
    // Flipping a single bit is certain to change a CRC32, so this copy has the right size and name
    // but must be rejected.
    wrong[0] ^= 1;
    kvtest::make_dirs(at("bin/bios"));
    // The wrong copy lies in the folder nearest to the executable. The search has to pass it and
    // go on to the good one in kestrovan/bios.
    kvtest::write_bytes(at("bin/bios/SCPH1001.BIN"), wrong);
    kvtest::make_dirs(at("kestrovan/bios"));
    kvtest::write_bytes(at("kestrovan/bios/scph1001.BIN"), img);
    EXPECT_EQ(discover_retail_bios_near(nullptr), fs::path(at("kestrovan/bios/scph1001.BIN")));
}

} // namespace
