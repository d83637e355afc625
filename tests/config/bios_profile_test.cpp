/*
 * Checks how a BIOS profile in TOML becomes a BiosProfile. Each test writes the text to one fixed
 * path inside a temporary project, loads it, and compares the fields or the error text. The tests
 * cover a profile that sets nearly all the fields, the defaults of a minimal one, the [game] table
 * as a substitute for [program], and the messages for broken input. Expected paths are built from
 * root_, since relative paths in the profile resolve against the project root and not the profiles
 * folder.
 */
#include "config/bios_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "config_test_support.h"
#include "test_files.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

// A project folder (marked by .git) with the profile in profiles/.
class BiosProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resolves symbolic links in the temporary path, so that the paths compared below have a
        // single spelling.
        root_ = fs::canonical(kvtest::make_temp_dir("profile"));
        fs::create_directories(root_ / ".git");
        // Just the path; the file comes into being when load() writes it.
        path_ = root_ / "profiles/scph1001.toml";
    }
    void TearDown() override { kvtest::remove_tree(root_.string()); }
    // Replaces the profile on each call, so one test can load several texts in turn. Loader
    // exceptions pass through to the caller.
    BiosProfile load(const std::string& toml)
    {
        kvcfg::write_text(path_, toml);
        return load_bios_config(path_);
    }
    // Gives the message of the exception load() throws, or "(no error)" when it succeeds.
    std::string error_of(const std::string& toml)
    {
        return kvcfg::error_text_of([&] { load(toml); });
    }
    fs::path root_;
    fs::path path_;
};

// A minimal [program] without id, exe or entry_pc. The image it names does not exist unless a test
// creates it. [recompiler] is a separate constant so that tests can leave either table out.
const char* const kProgram =
    "[program]\nname = \"SCPH-1001\"\nrom = \"bios/SCPH1001.BIN\"\nload_address = \"0xBFC00000\"\ntext_size = "
    "\"80000\"\n";
const char* const kRecompiler = "[recompiler]\nseeds = \"seeds/bios.txt\"\n";

TEST_F(BiosProfileTest, FullProfile)
{
    // The named image exists here, so image_path must be that very file.
    kvcfg::write_text(root_ / "bios/SCPH1001.BIN", "x");
    // Addresses appear with and without the 0x prefix and mean hex either way, while index_reg and
    // table_count are TOML integers.
    const BiosProfile p = load(
        "[program]\nname = \"SCPH-1001\"\nid = \"scph1001\"\nrom = \"bios/SCPH1001.BIN\"\nexe = \"other.exe\"\n"
        "load_address = \"BFC00000\"\nentry_pc = \"0xBFC00100\"\ntext_size = \"0x80000\"\n"
        "[program.image]\nsha256 = \"abc\"\nredistributable = true\n"
        "[recompiler]\nseeds = \"seeds/bios.txt\"\nout_dir = \"gen/bios\"\nstrict = false\nout_stem = \"bios_a\"\n"
        "[[recompiler.bios_vectors]]\nram_addr = \"A0\"\nindex_reg = 9\ntable_rom_addr = \"BFC10000\"\ntable_count = "
        "-1\n"
        "[[recompiler.bios_vectors]]\nram_addr = \"B0\"\nindex_reg = 9\ntable_rom_addr = \"BFC10400\"\ntable_count = "
        "94\ntable_ram_addr = \"874\"\n"
        "[[recompiler.bios_aliases]]\nram_addr = \"500\"\ntarget_key = \"BFC00500\"\n"
        "[recompiler.address_model]\nnormalize_mask = \"0x1fffffff\"\n"
        "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"BFC10000\"\nrom_hi = \"BFC18000\"\nram_lo = "
        "\"500\"\nruntime_base = \"0\"\ndispatch_key = \"ram\"\nkernel_bless = true\n"
        "[[recompiler.address_model.copy]]\nname = \"shell\"\nrom_lo = \"BFC18000\"\nrom_hi = \"BFC60000\"\nram_lo = "
        "\"30000\"\nruntime_base = \"30000\"\ndispatch_key = \"rom\"\n"
        "[[recompiler.install_slots]]\nram_addr = \"200\"\n[[recompiler.install_slots]]\nram_addr = \"300\"\n"
        "[recompiler.runtime_exports]\nshell_entry_phys = \"30000\"\ndeliver_event_ret = \"1FC01234\"\n");
    EXPECT_EQ(p.config_path, path_);
    EXPECT_EQ(p.project_root, root_);
    EXPECT_EQ(p.name, "SCPH-1001");
    EXPECT_EQ(p.id, "scph1001");
    EXPECT_EQ(p.image_path, root_ / "bios/SCPH1001.BIN");  // rom wins over exe
    EXPECT_EQ(p.load_address, 0xBFC00000u);
    EXPECT_EQ(p.entry_pc, 0xBFC00100u);
    EXPECT_EQ(p.text_size, 0x80000u);
    EXPECT_EQ(p.sha256, "abc");
    EXPECT_TRUE(p.redistributable);
    EXPECT_EQ(p.seeds, root_ / "seeds/bios.txt");
    EXPECT_EQ(p.out_dir, root_ / "gen/bios");
    EXPECT_FALSE(p.strict);
    EXPECT_EQ(p.out_stem, "bios_a");
    ASSERT_EQ(p.bios_vectors.size(), 2u);
    // -1 must survive as a negative number, so the count is signed.
    EXPECT_EQ(p.bios_vectors[0].table_count, -1);
    // The first vector leaves table_ram_addr out, which reads as 0; the second gives "874", which
    // is 0x874.
    EXPECT_EQ(p.bios_vectors[0].table_ram_addr, 0u);
    EXPECT_EQ(p.bios_vectors[1].ram_addr, 0xB0u);
    EXPECT_EQ(p.bios_vectors[1].table_ram_addr, 0x874u);
    ASSERT_EQ(p.bios_aliases.size(), 1u);
    EXPECT_EQ(p.bios_aliases[0].target_key, 0xBFC00500u);
    ASSERT_EQ(p.address_copies.size(), 2u);
    EXPECT_EQ(p.address_copies[0].name, "kernel");
    // The text key becomes a flag: "ram" gives true, and "rom" in the second copy gives false.
    EXPECT_TRUE(p.address_copies[0].dispatch_from_ram);
    EXPECT_TRUE(p.address_copies[0].kernel_bless);
    EXPECT_FALSE(p.address_copies[1].dispatch_from_ram);
    // The second copy does not mention kernel_bless, so it is off by default.
    EXPECT_FALSE(p.address_copies[1].kernel_bless);
    EXPECT_EQ(p.address_copies[1].rom_hi, 0xBFC60000u);
    EXPECT_EQ(p.install_slots, (std::vector<uint32_t>{0x200, 0x300}));
    EXPECT_EQ(p.shell_entry_phys, 0x30000u);
    EXPECT_EQ(p.deliver_event_ret, 0x1FC01234u);
}

TEST_F(BiosProfileTest, DefaultsAndSameModelImage)
{
    // Differs from the profile's rom in case and extension. With no bios/SCPH1001.BIN on disk, the
    // loader must settle on this file of the same model.
    kvcfg::write_text(root_ / "bios/scph1001.rom", "x");
    const BiosProfile p = load(std::string(kProgram) + kRecompiler);
    EXPECT_EQ(p.image_path, root_ / "bios/scph1001.rom");
    // Matches the profile's rom field without .BIN, not the lower-case file found on disk nor the
    // hyphenated name.
    EXPECT_EQ(p.out_stem, "SCPH1001");  // from the name as written
    EXPECT_EQ(p.entry_pc, p.load_address);
    EXPECT_EQ(p.sha256, "");
    EXPECT_FALSE(p.redistributable);
    EXPECT_EQ(p.out_dir, root_ / "generated");
    EXPECT_TRUE(p.strict);
    EXPECT_TRUE(p.bios_vectors.empty());
    EXPECT_EQ(p.shell_entry_phys, 0u);
}

TEST_F(BiosProfileTest, GameTableStandsInForProgram)
{
    // With no [program], [game] supplies the fields, and the stem of "x.exe" is "x". The
    // executable does not exist, so a missing image alone does not fail the load.
    EXPECT_EQ(load("[game]\nname = \"G\"\nexe = \"x.exe\"\nload_address = \"0\"\ntext_size = \"4\"\n" +
                   std::string(kRecompiler))
                  .out_stem,
              "x");
    // With both tables present [program] wins; this [game] lacks the image and address fields, and
    // that is no error.
    EXPECT_EQ(load(std::string(kProgram) + "[game]\nname = \"G\"\n" + kRecompiler).name, "SCPH-1001");
}

TEST_F(BiosProfileTest, ErrorMessagesNameTheFile)
{
    const std::string f = path_.string();
    const std::string base = std::string(kProgram) + kRecompiler;
    // Each message is a fragment that the error must contain. The rows built on base are otherwise
    // valid, so the one added table causes the failure. In the last row, 12 is the length of
    // "0xBFC00000" with its quotes, which are swapped for a non-hex "zz".
    struct Case {
        std::string toml;
        std::string message;
    } cases[] = {
        {"[program\n", "TOML syntax error in " + f + ": "},
        {"[runtime]\nx = 1\n" + base, f + ": a BIOS profile has no [runtime] block \xe2\x80\x94 it describes an image"},
        {kRecompiler, f + ": missing [program] (or [game]) block"},
        {"[program]\nname = \"n\"\nload_address = \"0\"\ntext_size = \"0\"\n" + std::string(kRecompiler),
         f + ": [program] missing 'rom' or 'exe' field"},
        {kProgram, f + ": missing [recompiler] block"},
        {std::string(kProgram) + "[recompiler]\nout_dir = \"x\"\n", f + ": [recompiler] missing 'seeds' field"},
        {base + "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFE\"\n",
         f + ": address_model.normalize_mask must be 0x1FFFFFFF"},
        {base + "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"0\"\nrom_hi = \"0\"\nram_lo = \"0\"\n"
                "runtime_base = \"0\"\ndispatch_key = \"RAM\"\n",
         f + ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
        {std::string(kProgram).replace(std::string(kProgram).find("\"0xBFC00000\""), 12, "\"zz\"") + kRecompiler,
         "program.load_address"},
    };
    for (const Case& c : cases) {
        const std::string err = error_of(c.toml);
        // A search instead of equality, because a syntax error goes on with the parser's own text
        // after the prefix.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.toml << "\n--> " << err;
    }
    // Integer keys written as text fail with the library's type error.
    EXPECT_NE(error_of(base + "[[recompiler.bios_vectors]]\nram_addr = \"A0\"\nindex_reg = \"9\"\n"
                              "table_rom_addr = \"0\"\ntable_count = 1\n"),
              "(no error)");
    // From here on the loader is called directly, since load() would write the file again.
    fs::remove(path_);
    try {
        load_bios_config(path_);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // Compared whole, unlike the rows above. An exception that is not a runtime_error would
        // escape this handler and fail the test.
        EXPECT_EQ(std::string(e.what()), "config file not found: " + f);
    }
}

} // namespace
