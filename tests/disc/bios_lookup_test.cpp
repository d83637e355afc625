/*
 * Checks how a BIOS file is found by the model token in its name when the exact path is missing.
 * The token is taken from the file name, and the lookup compares it with files beside the missing
 * path and then in a bios folder there. If nothing matches, the path comes back unchanged.
 */
#include "disc/bios_lookup.h"

#include <filesystem>

#include "disc_fixture.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

TEST(BiosModelToken, FromTheFileName)
{
    // The token is the upper-cased text after the last hyphen, without folder and last extension.
    // So x/scph-1001.tar.gz gives 1001.TAR, a leading dot starts no extension, a space after the
    // hyphen stays, and bytes outside ASCII are left alone.
    struct Case {
        const char* path;
        const char* token;
    } cases[] = {
        {"scph1001.bin", "SCPH1001"},       {"/a/b/SCPH-1001.BIN", "1001"},
        {"PSX - SCPH1001.BIN", " SCPH1001"}, {"openbios.bin", "OPENBIOS"},
        {"dir.v2/scph7502", "SCPH7502"},     {"ends-with-.bin", ""},
        {".hidden", ".HIDDEN"},              {"", ""},
        {"x/scph-1001.tar.gz", "1001.TAR"},  {"a\xc3\xa9-b\xc3\xa9.rom", "B\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bios_model_token(c.path), c.token) << c.path;
}

class BiosLookupTest : public DiscTest {
protected:
    // Four bytes of text are enough, since these lookups go by name and not by content.
    void file(const std::string& rel)
    {
        kvtest::make_dirs(fs::path(at(rel)).parent_path().string());
        kvtest::write_text(at(rel), "bios");
    }
};

TEST_F(BiosLookupTest, ExistingFileIsReturnedAsIs)
{
    file("g/whatever.img");
    EXPECT_EQ(resolve_bios_rom(at("g/whatever.img")), fs::path(at("g/whatever.img")));
    EXPECT_EQ(resolve_bios_rom(""), fs::path());
}

TEST_F(BiosLookupTest, SameModelBesideThenInBiosFolder)
{
    file("g/bios/scph1001.bin");
    EXPECT_EQ(resolve_bios_rom(at("g/SCPH1001.BIN")), fs::path(at("g/bios/scph1001.bin")));
    // A dump beside the missing file wins over the bios folder.
    file("g/scph1001.rom");
    EXPECT_EQ(resolve_bios_rom(at("g/SCPH1001.BIN")), fs::path(at("g/scph1001.rom")));
    // A missing bios/NAME resolves inside that bios folder.
    EXPECT_EQ(resolve_bios_rom(at("g/bios/SCPH1001.ROM")), fs::path(at("g/bios/scph1001.bin")));
}

TEST_F(BiosLookupTest, NonMatchesAreIgnored)
{
    file("g/SCPH-1001.bin");         // token 1001, not SCPH1001
    file("g/scph1001.img");          // wrong extension
    kvtest::make_dirs(at("g/scph1001.bin"));  // a folder, not a file
    file("g/bios/x-.bin");           // empty token never matches
    const fs::path missing = at("g/SCPH1001.BIN");
    EXPECT_EQ(resolve_bios_rom(missing), missing);
    EXPECT_EQ(resolve_bios_rom(at("g/y-.bin")), fs::path(at("g/y-.bin")));
    EXPECT_TRUE(bios_scan_folder(at("g"), "").empty());
    EXPECT_TRUE(bios_scan_folder(at("no/such/folder"), "SCPH1001").empty());
}

TEST_F(BiosLookupTest, FolderNamedLikeTheFileScansBesideIt)
{
    // A folder with the wanted name does not count as the existing file, so the scan still runs.
    kvtest::make_dirs(at("g/SCPH5501.BIN"));
    file("g/psx-scph5501.rom");
    EXPECT_EQ(resolve_bios_rom(at("g/SCPH5501.BIN")), fs::path(at("g/psx-scph5501.rom")));
}

TEST_F(BiosLookupTest, SymbolicLinkToAFileCounts)
{
    file("store/real.dat");
    kvtest::make_dirs(at("g"));
    // The link's own name supplies the model and the extension, as real.dat has neither that fits.
    // The result is the link's path, not its target.
    fs::create_symlink(at("store/real.dat"), at("g/Scph1001.Rom"));
    EXPECT_EQ(resolve_bios_rom(at("g/SCPH1001.BIN")), fs::path(at("g/Scph1001.Rom")));
}

} // namespace
