// The TOML library searches a value's whole line for every value it reads,
// so one long array on one line would hold the launcher's start for hours.
// The mods' documents (a package's manifest.toml, the selection state) are
// read by the library in a process of its own: a reading past its time is
// ended there, and the document refused naming the file and the limit; the
// same values one per line are read.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/toml_access.h"
#include "mods/mod_packages.h"
#include "mods_folder.h"
#include "test_files.h"
#include "case_names.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

constexpr size_t kItems = 10000;

// n items of an array, each followed by the separator.
std::string items(const char* item_prefix, size_t n, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += std::string("\"") + item_prefix + std::to_string(i) + "\"" + separator;
    return out;
}

std::string manifest(const std::string& conflicts)
{
    return "format_version = 1\nid = \"test.pkg\"\nversion = \"1.0.0\"\nname = \"Test\"\n# conflicts\nconflicts = [" +
           conflicts + "]\n[[target]]\ngame_id = \"vales-cairn\"\ndisc_sha256 = \"" + std::string(64, 'd') + "\"\n";
}

// The packages as an array of inline tables: two values an item.
std::string state(size_t n, const char* separator)
{
    std::string out = "format_version = 1\npackage = [";
    for (size_t i = 0; i < n; i++)
        out += "{id = \"p" + std::to_string(i) + "\", enabled = true}" + separator;
    return out + "]\n";
}

struct Document {
    const char* name;
    const char* file; // below the mods folder
    std::function<std::string(const char* separator)> text;
    std::function<bool(const fs::path& mods, std::string* error)> read;
};

void PrintTo(const Document& d, std::ostream* os) { *os << kvtest::case_name_text(d.name); }

class LongLine : public ::testing::TestWithParam<Document> {
protected:
    void SetUp() override { dir_ = fs::path(kvtest::make_temp_dir("toml_lines")); }
    void TearDown() override
    {
        toml_access::limit_reader_for_tests(0, 0);
        kvtest::remove_tree(dir_.string());
    }
    fs::path dir_;
};

TEST_P(LongLine, OfTenThousandItemsIsRefusedAtTheTimeLimitAndReadOnePerLine)
{
    const Document& d = GetParam();
    const fs::path file = dir_ / d.file;

    modtest::write_text(file, d.text(", "));
    toml_access::limit_reader_for_tests(500, 0);
    std::string error;
    EXPECT_FALSE(d.read(dir_, &error));
    toml_access::limit_reader_for_tests(0, 0);
    EXPECT_EQ(error, file.string() + ": the TOML reader took longer than 0.5 s of processor time");

    modtest::write_text(file, d.text(",\n"));
    error.clear();
    EXPECT_TRUE(d.read(dir_, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, LongLine,
    ::testing::Values(
        Document{"Manifest", "packages/test.pkg/1.0.0/manifest.toml",
                 [](const char* sep) { return manifest(items("other.pkg", kItems, sep)); },
                 [](const fs::path& mods, std::string* error) {
                     ModPackage p;
                     const bool ok = ModPackageManager::read_manifest(
                         mods / "packages/test.pkg/1.0.0/manifest.toml", p, error);
                     EXPECT_TRUE(!ok || p.conflicts.size() == kItems);
                     return ok;
                 }},
        Document{"SelectionState", "state.toml", [](const char* sep) { return state(kItems, sep); },
                 [](const fs::path& mods, std::string* error) {
                     ModPackageManager m;
                     m.root = mods;
                     const bool ok = m.load_state(error);
                     EXPECT_TRUE(!ok || m.selections.size() == kItems);
                     return ok;
                 }}),
    [](const ::testing::TestParamInfo<Document>& i) { return std::string(i.param.name); });

} // namespace
