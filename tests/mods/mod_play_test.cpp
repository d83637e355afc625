// The mod plan during play: main-executable writes at game entry and after
// a state restore, sector patching for cooked and raw reads, vblank
// plugins, the host functions plugins call, and the built-in plugins.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "captured_output.h"
#include "disc_builder.h"
#include "fresh_process.h"
#include "host/mod_present.h"
#include "host/module_settings.h"
#include "machine/dirty_ram.h"
#include "machine/gte_hooks.h"
#include "machine/memory.h"
#include "machine/pgxp.h"
#include "gpu/gpu_diag.h"
#include "mods/mod_disc_patch.h"
#include "mods/mod_host_api.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "plan_fixture.h"
#include "png_writer.h"
#include "case_names.h"
#include "test_files.h"

namespace {

using namespace modtest;

// The function-local static is created on first use. The path has to live outside any test object
// because the suite-level setup and teardown are static, while each SetUp reads it.
std::string& bios_file()
{
    static std::string path;
    return path;
}

// Fixture for a runtime with a disc image and emulated memory but no package yet. The runtime
// state is one shared object reached through s(), so tests change it directly and rely on SetUp to
// initialize it again.
class ModPlay : public ModsFolder {
protected:
    // Runs once per suite rather than once per test. The fixtures derived from this one inherit
    // it, so their suites create a BIOS file of their own and store its path over the previous
    // one.
    static void SetUpTestSuite()
    {
        bios_file() = kvtest::make_temp_dir("mod_play_bios") + "/bios.bin";
        kvtest::write_bytes(bios_file(), Bytes(PSX_BIOS_SIZE, 0));
    }
    static void TearDownTestSuite() { unlink(bios_file().c_str()); }

    void SetUp() override
    {
        ModsFolder::SetUp();
        // Tests start from stock RAM here. Many guards below expect zero bytes at the patched
        // addresses, so leftovers from an earlier test would make them fail.
        memory_init(bios_file().c_str());
        // The built-in plugins have to be registered again for each test, because TearDown empties
        // the plugin table.
        psx_register_builtin_speed_plugins();
        psx_register_builtin_pgxp_plugin();
        psx_register_builtin_bezel_plugin();
        // The image lies beside the mods folder, not inside it, and takes its name from that
        // folder. TearDown therefore has to remove it separately.
        disc = root.parent_path() / (root.filename().string() + "-game.bin");
        kvtest::write_bytes(disc.string(), kvtest::raw_pattern_image(16));
        std::string error;
        // 0x80010000 is the game entry address that the dispatch tests below rely on. Nothing here
        // creates none.exe, so initialization has to succeed without that file.
        ASSERT_TRUE(mod_runtime_initialize(root, "vales-cairn", 0x80010000, root / "none.exe", &error)) << error;
    }
    void TearDown() override
    {
        fs::remove(disc);
        // This drops the plugins that a test registered along with the built-in ones, so no
        // callback carries over into the next test.
        mod_clear_plugins_for_tests();
        ModsFolder::TearDown();
    }
    RuntimeMods& s() { return mod_runtime_state(); }
    // Package "p" whose feature "f" runs the plugin `id`.
    static ModPackage plugin_package(const char* id)
    {
        ModPackage p = plan_package("p");
        ModPlugin pl;
        pl.feature = "f";
        pl.id = id;
        p.plugins.push_back(pl);
        return p;
    }
    // Adds the package and builds the plan against the disc image. Some tests add the same package
    // beforehand so they can choose a resource file or query an option first. A resource chosen
    // that way has to survive the second add made here.
    void commit(const ModPackage& p)
    {
        add(s().manager, p);
        std::string error;
        ASSERT_TRUE(mod_runtime_commit(disc, &error)) << error;
    }
    // The bezel plugin is handed the artwork the player chose, from its own
    // package folder or from any folder at all: only paths a plugin makes up
    // itself are held to its package folder.
    void expect_bezel_gets_chosen_artwork(bool in_package)
    {
        ModPackage p = plugin_package("psx.bezel");
        p.directory = root / "packages" / "p" / "1.0.0";
        p.resources.push_back(Package("p").resource("f", "artwork", "file").p.resources[0]);
        add(s().manager, p);
        fs::create_directories(p.directory);
        fs::create_directories(root / "pictures");
        // The two locations are the point of the helper: one is inside the package directory, the
        // other is a sibling folder outside it, with a space in the file name.
        const fs::path art = in_package ? p.directory / "bezel.png" : root / "pictures" / "my bezel.png";
        const std::vector<uint32_t> pixels(16 * 9, 0xFF204060u);
        ASSERT_TRUE(png_write_argb(art.c_str(), pixels.data(), 16, 9));
        ASSERT_TRUE(s().manager.set_feature_resource_path("p", "f", "artwork", art));
        commit(p);
        // Cleared after the commit and before activation, so a path found afterwards can only have
        // come from the plugin's activation.
        g_bezel_path.clear();
        kvtest::CapturedStdout captured_out;
        mod_runtime_activate_plugins();
        const std::string out = captured_out.text();
        // The plugin is expected to publish the resolved path, so the comparison uses the
        // canonical form. The plain path could differ if the temporary folder is reached through a
        // symbolic link.
        EXPECT_EQ(fs::path(g_bezel_path), fs::canonical(art)) << out;
        g_bezel_path.clear();
    }
    // Reads through the emulated bus rather than from a host array, so a test can check any
    // address mirror.
    static uint8_t ram(uint32_t a) { return uint8_t(psx_read_byte(a)); }
    static Bytes ram_bytes(uint32_t a, size_t n)
    {
        Bytes out;
        for (size_t i = 0; i < n; ++i)
            out.push_back(ram(a + uint32_t(i)));
        return out;
    }
    fs::path disc;
};

// ---- game entry and state restore ----

TEST_F(ModPlay, GameEntryInAnySegmentAppliesTheWritesOnce)
{
    // The three addresses are the KSEG0, KSEG1 and KUSEG views of physical 0x00010000. The runtime
    // was initialized with the first, so the other two match only if the segment bits are ignored.
    for (uint32_t entry : {0x80010000u, 0xA0010000u, 0x00010000u}) {
        SCOPED_TRACE(entry);
        // The previous round left patched bytes in RAM, and the guards of this round expect zeros
        // again.
        memory_init(bios_file().c_str());
        ModPackage p = plan_package("p");
        p.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x80010100, {0, 0, 0, 0}, {1, 2, 3, 4}));
        // This overlaps the last two bytes of the first patch through the KSEG1 mirror. Its
        // expected bytes are the stock zeros, not the 3 and 4 that the first patch puts there, so
        // guards describe memory before any write of the plan.
        p.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0xA0010102, {0, 0}, {9, 9}));
        commit(p);
        mod_runtime_on_dispatch(0x80020000);  // boot code: nothing yet
        EXPECT_EQ(ram_bytes(0x80010100, 4), (Bytes{0, 0, 0, 0}));
        kvtest::CapturedStdout captured_out;
        mod_runtime_on_dispatch(entry);
        const std::string out = captured_out.text();
        EXPECT_EQ(out, "kestrovan: applied mod plan " + s().active.fingerprint + "\n");
        // Later writes win where they overlap, through any mirror.
        EXPECT_EQ(ram_bytes(0x00010100, 4), (Bytes{1, 2, 9, 9}));
        EXPECT_TRUE(s().applied);
        EXPECT_TRUE(dirty_ram_is_dirty(0x80010100));
        // Undo one patched byte by hand. If the second dispatch wrote the plan again, this byte
        // would return to 1.
        psx_write_byte(0x80010100, 0);
        mod_runtime_on_dispatch(entry);  // at most once per commit
        EXPECT_EQ(ram(0x80010100), 0);
        // The next round adds a package with the same id, so it starts from an empty list.
        s().manager.packages.clear();
    }
}

TEST_F(ModPlay, EntryGuardNamesTheFirstDifferingByteUnmasked)
{
    ModPackage p = plan_package("p");
    p.patches.push_back(literal_patch(ModPatchTarget::main_exe, 0x80010100, Bytes(8, 0), Bytes(8, 7)));
    commit(p);
    // This is the fifth byte of the patch, at offset 4. The message should name 0x80010104, the
    // plan's own KSEG0 address, although the byte was changed through KUSEG.
    psx_write_byte(0x00010104, 0x55);  // foreign code, through KUSEG
    kvtest::CapturedStderr captured_err;
    mod_runtime_on_dispatch(0x80010000);
    EXPECT_EQ(captured_err.text(),
              "kestrovan: mod plan " + s().active.fingerprint +
                  " rejected at 0x80010104 (expected-byte guard failed; booting unmodified)\n");
    // The first four bytes matched their guard and still stay zero: one mismatch holds back the
    // whole write.
    EXPECT_EQ(ram_bytes(0x80010100, 8), (Bytes{0, 0, 0, 0, 0x55, 0, 0, 0}));
    // The flag is set even though nothing was written, so it does not prove that the plan's bytes
    // are in memory. After the rejected restore below it is false instead.
    EXPECT_TRUE(s().applied);

    // A restore keeps guarding, even after the rejection at entry: foreign
    // code is never overwritten.
    kvtest::CapturedStderr captured_err2;
    kvtest::CapturedStdout captured_out;
    mod_runtime_on_savestate_loaded();
    EXPECT_EQ(captured_out.text(), "");
    EXPECT_EQ(captured_err2.text(),
              "kestrovan: mod plan " + s().active.fingerprint +
                  " rejected after savestate restore at 0x80010104 (expected-byte guard failed)\n");
    EXPECT_EQ(ram(0x80010104), 0x55);
    EXPECT_FALSE(s().applied);

    // A state with stock bytes, or with the plan's own bytes, passes.
    for (uint8_t held : {uint8_t(0), uint8_t(7)}) {
        // With held 0, RAM is stock except for a 7 at offset 2; with held 7, it is patched except
        // for a 0 there. Both pass, so a restore accepts the stock or the replacement value byte
        // by byte, not just one complete set.
        for (uint32_t i = 0; i < 8; ++i)
            psx_write_byte(0x80010100 + i, held);
        psx_write_byte(0x80010102, held ? 0 : 7);  // a mix of both
        kvtest::CapturedStdout captured_out;
        mod_runtime_on_savestate_loaded();
        EXPECT_EQ(captured_out.text(),
                  "kestrovan: reapplied mod plan " + s().active.fingerprint + " after savestate restore\n");
        EXPECT_EQ(ram_bytes(0x80010100, 8), Bytes(8, 7));
        EXPECT_TRUE(s().applied);
    }
}

// A plan without main-executable writes has nothing to guard or report, so the restore prints
// nothing, but the flag must still be set.
TEST_F(ModPlay, RestoreBeforeEntryWithoutWritesOnlyMarksApplied)
{
    commit(plan_package("p"));
    kvtest::CapturedStdout captured_out;
    mod_runtime_on_savestate_loaded();
    EXPECT_EQ(captured_out.text(), "");
    EXPECT_TRUE(s().applied);
}

// ---- disc sectors ----

class ModPlayDisc : public ModPlay {
protected:
    // One raw sector of 2352 bytes as it stands on the unpatched disc. Sector 7, for example,
    // covers image bytes 16464 up to but not including 18816.
    static Bytes slice(uint32_t lba)
    {
        const Bytes img = kvtest::raw_pattern_image(16);
        return Bytes(img.begin() + lba * 2352, img.begin() + (lba + 1) * 2352);
    }
    // The 2048 user bytes of the same sector, as a cooked read delivers them.
    static Bytes user(uint32_t lba) { return kvtest::pattern_user_data(lba); }
};

TEST_F(ModPlayDisc, UserWritesReachCookedAndForm1RawReadsButNotForm2)
{
    // Offsets for disc_user count 2048 bytes per sector, so 14436 is byte 100 of sector 7. Offsets
    // for disc_raw count 2352, so the second patch, at 16964, is byte 500 of the same sector.
    const uint32_t at = 2048 * 7 + 100;
    const uint8_t stock = user(7)[100];
    const uint8_t raw_stock = slice(7)[500];
    ModPackage p = plan_package("p");
    p.patches.push_back(literal_patch(ModPatchTarget::disc_user, at, {stock}, {uint8_t(stock ^ 0xFF)}));
    p.patches.push_back(literal_patch(ModPatchTarget::disc_raw, 2352 * 7 + 500, {raw_stock}, {0xEE}));
    commit(p);

    Bytes cooked = user(7);
    // Committing a plan is not enough: reads pass through unchanged until disc patches are
    // enabled.
    EXPECT_EQ(mod_runtime_patch_disc_sector(7, MOD_DISC_SECTOR_USER, cooked.data(), 2048), 0);  // not enabled yet
    mod_runtime_enable_disc_patches();
    EXPECT_EQ(mod_runtime_patch_disc_sector(7, MOD_DISC_SECTOR_USER, cooked.data(), 2048), 1);
    EXPECT_EQ(cooked[100], uint8_t(stock ^ 0xFF));

    Bytes raw = slice(7);
    EXPECT_EQ(mod_runtime_patch_disc_sector(7, MOD_DISC_SECTOR_RAW, raw.data(), 2352), 1);
    // In a raw Mode 2 sector the user data follows 12 sync, 4 header and 8 subheader bytes, so
    // user byte 100 is found at 24 + 100 = 124.
    EXPECT_EQ(raw[124], uint8_t(stock ^ 0xFF));
    EXPECT_EQ(raw[500], 0xEE);

    Bytes form2 = slice(7);
    // Bytes 18 and 22 are the two copies of the subheader's submode byte, and bit 0x20 marks the
    // sector as Form 2. Its data is laid out differently, so the user write must stay out.
    form2[18] |= 0x20;
    form2[22] |= 0x20;
    // The result is still 1 because the raw write applies whatever the sector's form.
    EXPECT_EQ(mod_runtime_patch_disc_sector(7, MOD_DISC_SECTOR_RAW, form2.data(), 2352), 1);
    EXPECT_EQ(form2[124], slice(7)[124]);
    EXPECT_EQ(form2[500], 0xEE);

    Bytes other = user(6);
    EXPECT_EQ(mod_runtime_patch_disc_sector(6, MOD_DISC_SECTOR_USER, other.data(), 2048), 0);
    EXPECT_EQ(other, user(6));
}

TEST_F(ModPlayDisc, AnOverlayAcrossThreeSectorsIsCopiedPiecewise)
{
    Bytes payload(2352 * 2 + 200);
    // The pattern repeats after 256 bytes, which does not divide 2352. A piece copied from the
    // wrong sector's part of the payload therefore shows up as different bytes.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 31 + 5);
    // The 4904 bytes start at offset 2000 of sector 10. That sector takes 352 of them, sector 11
    // takes a full 2352, and sector 12 takes the remaining 2200.
    const uint64_t start = 2352 * 10 + 2000;  // sectors 10, 11 and 12
    const fs::path file = root / "payload.bin";
    kvtest::write_bytes(file.string(), payload);
    ModPackage p = plan_package("p");
    ModOverlay o;
    o.feature = "f";
    o.target = ModPatchTarget::disc_raw;
    o.offset = start;
    o.file = file;
    // The hash and the size must describe the payload file just written, so both are taken from
    // the same buffer.
    o.sha256 = fingerprint_text(std::string(payload.begin(), payload.end()));
    o.payload_size = payload.size();
    p.overlays.push_back(o);
    commit(p);
    mod_runtime_enable_disc_patches();

    // The expected result is built independently: lay the payload over the whole image in one
    // copy, then cut it into sectors.
    Bytes image = kvtest::raw_pattern_image(16);
    std::copy(payload.begin(), payload.end(), image.begin() + long(start));
    // Sectors 9 and 13 lie just outside the overlay and must come back unchanged.
    for (uint32_t lba = 9; lba <= 13; ++lba) {
        Bytes raw = slice(lba);
        mod_runtime_patch_disc_sector(lba, MOD_DISC_SECTOR_RAW, raw.data(), 2352);
        EXPECT_EQ(raw, Bytes(image.begin() + lba * 2352, image.begin() + (lba + 1) * 2352)) << lba;
    }
}

TEST_F(ModPlayDisc, AFailedDiscGuardSwitchesPatchingOff)
{
    ModPackage p = plan_package("p");
    p.patches.push_back(literal_patch(ModPatchTarget::disc_user, 2048 * 2 + 8, {user(2)[8]}, {0x11}));
    p.patches.push_back(literal_patch(ModPatchTarget::disc_user, 2048 * 3 + 40, {user(3)[40]}, {0x22}));
    commit(p);
    mod_runtime_enable_disc_patches();
    Bytes two = user(2);
    // A successful patch first shows that the plan works before the guard fails, which gives the
    // last check its meaning.
    ASSERT_EQ(mod_runtime_patch_disc_sector(2, MOD_DISC_SECTOR_USER, two.data(), 2048), 1);
    EXPECT_EQ(two[8], 0x11);

    Bytes three = user(3);
    // Flipping one bit is enough to break the guard. The message gives the place as sector and
    // user byte, here 3+40.
    three[40] ^= 1;  // not the disc the plan was made for
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(mod_runtime_patch_disc_sector(3, MOD_DISC_SECTOR_USER, three.data(), 2048), 0);
    EXPECT_EQ(captured_err.text(),
              "kestrovan: disc mod plan " + s().active.fingerprint +
                  " rejected at LBA 3+40 (expected-byte guard failed; disc overlay disabled)\n");
    EXPECT_TRUE(s().disc_rejected);
    // A fresh copy of the sector that was patched earlier now stays stock, so one failed guard
    // disables the whole disc plan and not just the write that failed.
    two = user(2);
    EXPECT_EQ(mod_runtime_patch_disc_sector(2, MOD_DISC_SECTOR_USER, two.data(), 2048), 0);
    EXPECT_EQ(two, user(2));
}

// ---- vblank plugins and the host functions ----

int g_vblank_calls = 0;
// The callback takes no argument and returns nothing, so it hands its findings to the test through
// globals.
std::string g_vblank_resource;

void vblank_plugin()
{
    ++g_vblank_calls;
    char buf[256];
    // The call names neither package nor feature. The host works those out from the plugin that is
    // running, which is why the same call fails outside a callback.
    g_vblank_resource = psx_mod_current_resource_path("art", buf, sizeof buf) ? buf : "<none>";
}

TEST_F(ModPlay, VblankPluginsRunWithTheirResources)
{
    ASSERT_TRUE(mod_register_vblank_plugin("test.vblank", vblank_plugin));
    ModPackage p = plugin_package("test.vblank");
    p.resources.push_back(Package("p").resource("f", "art", "file").p.resources[0]);
    add(s().manager, p);
    const fs::path art = root / "art.png";
    write_text(art, "x");
    ASSERT_TRUE(s().manager.set_feature_resource_path("p", "f", "art", art));
    commit(p);
    g_vblank_calls = 0;
    mod_runtime_on_vblank();
    EXPECT_EQ(g_vblank_calls, 1);
    EXPECT_EQ(g_vblank_resource, art.string());
    // The current plugin must be cleared after the callbacks, or the lookup below would still
    // resolve against the last one.
    EXPECT_EQ(s().current_plugin, nullptr);
    char buf[256] = "junk";
    EXPECT_EQ(psx_mod_current_resource_path("art", buf, sizeof buf), 0);  // outside a callback
    EXPECT_STREQ(buf, "");
}

TEST_F(ModPlay, OptionValuesNeedAPlanAndRoomForTheTerminator)
{
    ModPackage p = plan_package("p");
    p.options[0].default_value = "12345";
    // A second option, identical except for its id and its empty default, to compare an empty
    // value with a real one.
    ModOption empty = p.options[0];
    empty.id = "e";
    empty.default_value = "";
    p.options.push_back(empty);
    add(s().manager, p);
    char buf[8] = "junk";
    // The package has been added but not committed, so there is no value to read yet. The buffer
    // is emptied all the same.
    EXPECT_EQ(psx_mod_option_value("p", "f", "v", buf, sizeof buf), 0);  // before any commit
    EXPECT_STREQ(buf, "");
    commit(p);
    // Five characters plus the terminator need exactly 6 bytes. With 5 bytes, the call below fails
    // and empties the buffer instead of returning a shortened value.
    EXPECT_EQ(psx_mod_option_value("p", "f", "v", buf, 6), 1);
    EXPECT_STREQ(buf, "12345");
    // Refill the buffer so that the empty string afterwards proves the failing call cleared it.
    std::strcpy(buf, "junk");
    EXPECT_EQ(psx_mod_option_value("p", "f", "v", buf, 5), 0);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "junk");
    // An empty value gives 0, the same as a failed lookup, so a plugin cannot tell the two apart.
    EXPECT_EQ(psx_mod_option_value("p", "f", "e", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(psx_mod_option_value(nullptr, "f", "v", buf, sizeof buf), 0);
    EXPECT_EQ(psx_mod_option_value("p", "f", "v", nullptr, 8), 0);
}

TEST_F(ModPlay, GuestMemoryThroughTheBus)
{
    // Only the low 8 bits are stored: 0x1FF becomes 0xFF and the next byte stays 0. Likewise
    // 0x12345 written as a half becomes 0x2345.
    psx_mod_write_byte(0x80001000, 0x1FF);
    EXPECT_EQ(psx_mod_read_byte(0x00001000), 0xFFu);
    EXPECT_EQ(psx_mod_read_byte(0x80001001), 0u);
    psx_mod_write_half(0x80001010, 0x12345);
    EXPECT_EQ(psx_mod_read_word(0x80001010), 0x2345u);
    // Written through KSEG1 and read back through KSEG0. Memory is little-endian, so the half at
    // offset 2 is the upper part, 0xDEAD. A code write must also mark the address as dirty.
    psx_mod_write_code_word(0xA0011000, 0xDEADBEEF);
    EXPECT_EQ(psx_mod_read_word(0x80011000), 0xDEADBEEFu);
    EXPECT_EQ(psx_mod_read_half(0x80011002), 0xDEADu);
    EXPECT_TRUE(dirty_ram_is_dirty(0x80011000));

    // An alignment of 3 is not a power of two, and 8192 is above what is accepted. Both give 0,
    // the failure value, while 4096 works below.
    EXPECT_EQ(psx_mod_alloc_guest_memory(16, 3), 0u);
    EXPECT_EQ(psx_mod_alloc_guest_memory(16, 8192), 0u);
    // Alignment 0 means none, so the next block begins directly after these 3 bytes.
    const uint32_t a = psx_mod_alloc_guest_memory(3, 0);
    const uint32_t b = psx_mod_alloc_guest_memory(1, 0);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(b, a + 3);  // byte-aligned
    const uint32_t c = psx_mod_alloc_guest_memory(4, 4096);
    EXPECT_EQ(c % 4096, 0u);
    EXPECT_EQ(psx_mod_read_byte(c), 0u);
    EXPECT_NE(psx_mod_alloc_gpu_dma_memory(64, 16), 0u);
}

// Records hook name and address in call order, so that one comparison checks the order, the count
// and the argument.
std::vector<std::string> g_entry_calls;
void entry_a(CPUState*, uint32_t pc) { g_entry_calls.push_back("a@" + std::to_string(pc)); }
void entry_b(CPUState*, uint32_t pc) { g_entry_calls.push_back("b@" + std::to_string(pc)); }

TEST_F(ModPlay, FunctionEntryHooksRunInRegistrationOrder)
{
    // The hook named b goes first on purpose: sorting by id would put a first and be noticed.
    EXPECT_EQ(psx_mod_register_function_entry_plugin("t.b", 0x80012000, entry_b), 1);
    // An id can be used once per address, even with a different function. The same id at
    // 0x80012004 is accepted below.
    EXPECT_EQ(psx_mod_register_function_entry_plugin("t.b", 0x80012000, entry_a), 0);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("t.a", 0x80012000, entry_a), 1);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("t.b", 0x80012004, entry_b), 1);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("", 0x80012000, entry_a), 0);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("t.c", 0, entry_a), 0);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("t.c", 0x80012000, nullptr), 0);
    CPUState cpu{};
    g_entry_calls.clear();
    psx_mod_function_entry(&cpu, 0x80012000);
    // Addresses are compared exactly, so the KUSEG mirror finds no hook. The null CPU state in the
    // next call runs none either, which leaves two recorded calls.
    psx_mod_function_entry(&cpu, 0x00012000);  // no masking
    psx_mod_function_entry(nullptr, 0x80012000);
    EXPECT_EQ(g_entry_calls, (std::vector<std::string>{"b@" + std::to_string(0x80012000u),
                                                         "a@" + std::to_string(0x80012000u)}));
}

// ---- the built-in plugins ----

TEST(ModBuiltinPlugins, AreRegisteredBeforeMain)
{
    // TearDown in other tests clears the plugin table and SetUp fills it again, so registration
    // before main can only be seen in a process where neither has run.
    KV_IN_FRESH_PROCESS({
        for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel"}) {
            EXPECT_TRUE(mod_plugin_registered(id)) << id;
            EXPECT_NE(registered_plugins().at(id).activation, nullptr);
            EXPECT_EQ(registered_plugins().at(id).vblank, nullptr);
        }
    });
}

struct SpeedCase {
    const char* package;
    const char* feature;
    std::map<std::string, std::string> values;
    int32_t load_multiplier;   // -1: the setter was not called
    int32_t disc_divisor;      // -1: not called
    int32_t disc_instant_rate;
};

// Lets GoogleTest describe a failing case by package, feature and option values.
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.package << " " << c.feature << " " << ::testing::PrintToString(c.values); }

class ModBuiltinSpeed : public ModPlay, public testing::WithParamInterface<SpeedCase> {};

TEST_P(ModBuiltinSpeed, OptionsReachTheSetters)
{
    const SpeedCase& c = GetParam();
    Package b(c.package);
    b.feature(c.feature, true);
    ModPackage p = b.p;
    p.targets.push_back(ModTarget{"*", "", ""});
    commit(p);
    // The values are set after the commit, directly in the selections, so the plugin must pick
    // them up when it is invoked.
    for (const auto& [k, v] : c.values)
        s().manager.selections[c.package].features[c.feature].values[k] = v;
    // These values reveal whether a setter ran. The instant rate starts at -7 because -1 is a real
    // result there, expected when instant mode is off.
    g_mod_load_wall_multiplier = -1;
    g_mod_disc_speed_divisor = -1;
    g_mod_disc_instant_rate = -7;
    kvtest::CapturedStderr captured_err;
    mod_invoke_activation_plugin(std::string(c.package) == "psx.enhancement.fast-loading" ? "psx.fast-loading"
                                                                                        : "psx.cd-speed");
    captured_err.text();
    EXPECT_EQ(g_mod_load_wall_multiplier, c.load_multiplier);
    EXPECT_EQ(g_mod_disc_speed_divisor, c.disc_divisor);
    // If the setter did not run, the rate still holds -7, and the table's rate for that case is
    // just a filler.
    if (c.disc_divisor != -1) {
        EXPECT_EQ(g_mod_disc_instant_rate, c.disc_instant_rate);
    }
}

const char* const kFast = "psx.enhancement.fast-loading";
const char* const kCd = "psx.enhancement.cd-speed";

// For fast loading, uncapped gives 0 and wins over a multiplier, while zero, negative, empty or
// malformed numbers fall back to 4. A well-formed 2000 is passed on and refused, so -1 remains.
// For the CD speed, instant gives divisor 0 with a rate of 32 unless a budget is set; a budget of
// 300 leaves both globals untouched. Without instant, the multiplier becomes the divisor, 4 by
// default.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModBuiltinSpeed,
    testing::Values(SpeedCase{kFast, "fast-loading", {{"uncapped", "true"}, {"multiplier", "8"}}, 0, -1, 0},
                    SpeedCase{kFast, "fast-loading", {{"multiplier", "8"}}, 8, -1, 0},
                    SpeedCase{kFast, "fast-loading", {{"multiplier", "  +16"}}, 16, -1, 0},
                    SpeedCase{kFast, "fast-loading", {{"multiplier", "0"}}, 4, -1, 0},
                    SpeedCase{kFast, "fast-loading", {{"multiplier", "-3"}}, 4, -1, 0},
                    SpeedCase{kFast, "fast-loading", {{"multiplier", "3x"}}, 4, -1, 0},
                    SpeedCase{kFast, "fast-loading", {{"multiplier", ""}}, 4, -1, 0},
                    SpeedCase{kFast, "fast-loading", {{"uncapped", "True"}}, 4, -1, 0},
                    // Beyond 32 bits takes the default rather than wrapping to 4.
                    SpeedCase{kFast, "fast-loading", {{"multiplier", "4294967300"}}, 4, -1, 0},
                    SpeedCase{kFast, "fast-loading", {{"multiplier", "2000"}}, -1, -1, 0},  // setter refuses
                    SpeedCase{kCd, "cd-speed", {{"instant", "true"}}, -1, 0, 32},
                    SpeedCase{kCd, "cd-speed", {{"instant", "true"}, {"instant_budget", "300"}}, -1, -1, 0},
                    SpeedCase{kCd, "cd-speed", {{"instant", "true"}, {"instant_budget", "64"}}, -1, 0, 64},
                    SpeedCase{kCd, "cd-speed", {{"instant", "false"}, {"multiplier", "8"}}, -1, 8, -1},
                    SpeedCase{kCd, "cd-speed", {}, -1, 4, -1}), kvtest::CaseName());

TEST_F(ModPlay, PgxpTurnsBothCorrectionsOnAndCpuModeOnlyForTrue)
{
    Package b("psx.enhancement.pgxp");
    b.feature("pgxp", true);
    ModPackage p = b.p;
    p.targets.push_back(ModTarget{"*", "", ""});
    commit(p);
    // Starting with "true" matters: the next two spellings then show that activation also switches
    // CPU mode off again, not merely that it stays off.
    for (const char* mode : {"true", "1", "TRUE"}) {
        // Both corrections are turned off before each round, so finding them on proves that this
        // activation did it.
        gte_geometry_correction_set(0);
        gpu_texture_correction_set(0);
        s().manager.selections[p.id].features["pgxp"].values["cpu_mode"] = mode;
        mod_invoke_activation_plugin("psx.pgxp");
        EXPECT_TRUE(gte_geometry_correction_enabled());
        EXPECT_TRUE(gpu_texture_correction_enabled());
        EXPECT_EQ(pgxp_cpu_mode(), std::string(mode) == "true") << mode;
    }
    // These switches are global and would otherwise stay on for later tests in the same process.
    gte_geometry_correction_set(0);
    gpu_texture_correction_set(0);
    pgxp_set_cpu_mode(0);
}

TEST_F(ModPlay, BezelPassesItsChosenArtworkFromItsOwnPackage) { expect_bezel_gets_chosen_artwork(true); }

TEST_F(ModPlay, BezelShowsTheChosenArtworkWhereverItLies) { expect_bezel_gets_chosen_artwork(false); }

TEST_F(ModPlay, BezelWithoutAChosenImagePrintsItsLine)
{
    ModPackage p = plugin_package("psx.bezel");
    commit(p);
    // A marker value: with no image chosen, the plugin must leave the existing path alone rather
    // than clear it.
    g_bezel_path = "kept";
    kvtest::CapturedStdout captured_out;
    mod_runtime_activate_plugins();
    EXPECT_EQ(captured_out.text(), "kestrovan: bezel artwork enabled with no image selected\n");
    EXPECT_EQ(g_bezel_path, "kept");
    g_bezel_path.clear();
}

} // namespace
