// The TOML library searches a value's whole line for every value it reads,
// so one long array on one line would hold the launcher's start for hours.
// The mods' documents (a package's manifest.toml, the selection state) are
// refused, naming the file and the line, before the library is handed a byte
// of them; the same values one per line are read, and the library is handed
// each byte once.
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

constexpr size_t kItems = 50000;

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
    int line;          // of the long array
    std::function<std::string(const char* separator)> text;
    std::function<bool(const fs::path& mods, std::string* error)> read;
};

void PrintTo(const Document& d, std::ostream* os) { *os << kvtest::case_name_text(d.name); }

class LongLine : public ::testing::TestWithParam<Document> {
protected:
    void SetUp() override { dir_ = fs::path(kvtest::make_temp_dir("toml_lines")); }
    void TearDown() override { kvtest::remove_tree(dir_.string()); }
    fs::path dir_;
};

TEST_P(LongLine, OfAHundredThousandItemsIsRefusedUnparsedAndReadOnePerLine)
{
    const Document& d = GetParam();
    const fs::path file = dir_ / d.file;

    const std::string one_line = d.text(", ");
    // The check comes first, so that a reader without it never starts the
    // library's hours of work here.
    ASSERT_NE(toml_access::document_problem(one_line, toml_access::kModState), "");
    modtest::write_text(file, one_line);
    const uint64_t before = toml_access::bytes_parsed();
    std::string error;
    EXPECT_FALSE(d.read(dir_, &error));
    EXPECT_EQ(error, file.string() + ": line " + std::to_string(d.line) + " holds more than " +
                         std::to_string(toml_access::kMaxValuesPerLine) +
                         " values; write a long array with its values on lines of their own");
    EXPECT_EQ(toml_access::bytes_parsed(), before) << "bytes handed to the TOML library";

    const std::string per_line = d.text(",\n");
    modtest::write_text(file, per_line);
    error.clear();
    EXPECT_TRUE(d.read(dir_, &error)) << error;
    EXPECT_EQ(toml_access::bytes_parsed(), before + per_line.size()) << "bytes handed to the TOML library";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, LongLine,
    ::testing::Values(
        Document{"Manifest", "packages/test.pkg/1.0.0/manifest.toml", 6,
                 [](const char* sep) { return manifest(items("other.pkg", kItems, sep)); },
                 [](const fs::path& mods, std::string* error) {
                     ModPackage p;
                     const bool ok = ModPackageManager::read_manifest(
                         mods / "packages/test.pkg/1.0.0/manifest.toml", p, error);
                     EXPECT_TRUE(!ok || p.conflicts.size() == kItems);
                     return ok;
                 }},
        Document{"SelectionState", "state.toml", 2, [](const char* sep) { return state(kItems, sep); },
                 [](const fs::path& mods, std::string* error) {
                     ModPackageManager m;
                     m.root = mods;
                     const bool ok = m.load_state(error);
                     EXPECT_TRUE(!ok || m.selections.size() == kItems);
                     return ok;
                 }}),
    [](const ::testing::TestParamInfo<Document>& i) { return std::string(i.param.name); });

} // namespace
