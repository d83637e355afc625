// What every reader of a TOML document shares: reading and checking the
// document before the library sees it, one error helper and one key lookup.
// Include it from a reader's source file. A new reader of a TOML file (mod
// manifests, state files, profiles) reads it through read_document or
// parse_text with the kind of document it reads, never by calling
// toml::parse directly.
#ifndef KESTROVAN_CONFIG_TOML_ACCESS_H
#define KESTROVAN_CONFIG_TOML_ACCESS_H

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <toml.hpp>

namespace KestrovanV4::toml_access {

// Bytes refused before parsing: the text is not UTF-8 (TOML requires it, and
// the library reads past its buffer on some malformed sequences), it is
// larger or makes more values than its kind of document may, it nests deeper
// than the library parses safely, or a line holds more values than the
// library reads in time proportional to the line. what() says why and where, without the file
// name, so each reader can word its message.
struct DocumentRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file that cannot be read as a document: missing, not a regular file,
// larger than its kind of document may be (too_large), or a read error.
// what() names the file, then the reason.
struct FileUnreadable : std::runtime_error {
    FileUnreadable(const std::string& file, std::string why, bool large)
        : std::runtime_error(file + ": " + why), reason(std::move(why)), too_large(large)
    {
    }
    std::string reason;
    bool too_large;
};

// One kind of document the program reads, the most bytes such a file may
// hold and the most values (and tables) it may make the library build.
// Every document is read whole, and what the library spends on it grows
// with both: some 300 to 650 bytes of memory and 3 to 8 us for each value
// or table, besides its search of the lines (bench_toml_door measures them
// and the worst a file of each kind costs). So each bound sits a little
// above the largest file of its kind that people write, not at what the
// disk could hold.
struct DocumentKind {
    const char* name; // in messages: "too large for a <name>"
    uint64_t max_bytes;
    uint64_t max_values;
};

// Written by the program: every path at its longest (4095 bytes, each byte
// written as a number when the name is not UTF-8) takes about 100 KiB and
// 20,000 values.
inline constexpr DocumentKind kSettingsFile{"settings file", 256u << 10, 1u << 16};
// A game's description, written by its generator: patches and widescreen
// sites of a whole game.
inline constexpr DocumentKind kGameDescription{"game description", 4u << 20, 1u << 18};
// The same form describing a BIOS image.
inline constexpr DocumentKind kBiosProfile{"BIOS profile", 4u << 20, 1u << 18};
// A few dozen options of one game.
inline constexpr DocumentKind kGameOptions{"game options file", 256u << 10, 1u << 14};
// One mod package: its features, options and thousands of byte patches; the
// bulk of a mod stands in files beside it. Up to eight are read at once.
inline constexpr DocumentKind kModManifest{"mod manifest", 1u << 20, 1u << 16};
// Written by the program: one table for each package and feature chosen.
inline constexpr DocumentKind kModState{"mod selection state", 4u << 20, 1u << 18};
// A game's text and glyph pictures, in hexadecimal, in one or more files.
inline constexpr DocumentKind kTranslationTable{"translation table", 8u << 20, 1u << 19};

// The library searches a value's whole line for every value it reads, so a
// line of n values costs n times its length. Far above any hand-written
// array on one line; a longer one is written a value to a line.
constexpr uint32_t kMaxValuesPerLine = 1024;
// So the lines of a document cost the sum of their values times their
// length: a few lines of up to kMaxValuesPerLine values stay within
// kSearchedFree, and beyond it long lines may hold kSearchedPerByte values
// each on the whole, which keeps the search within a fixed multiple of the
// document's size.
constexpr uint64_t kSearchedFree = 16u << 20;
constexpr uint64_t kSearchedPerByte = 64;

// The problem that parse_text would refuse the text for, or empty. When
// library_text is given and there is no problem, it receives the text the
// library is handed: the same bytes with every comment blanked out. values
// (when given) receives the values and tables counted against the kind's
// bound.
std::string document_problem(std::string_view text, const DocumentKind& kind, std::string* library_text = nullptr,
                             uint64_t* values = nullptr);

// Parses text read from the file named file_name (which the library's own
// messages quote). Throws DocumentRefused or toml::syntax_error.
toml::value parse_text(std::string_view text, const std::string& file_name, const DocumentKind& kind);

// Bytes handed to the library since the program started: the work counted
// for documents it reads, none for those refused before parsing.
uint64_t bytes_parsed();

// The whole file (an empty file gives an empty text). Throws FileUnreadable.
std::string read_file(const std::filesystem::path& path, const DocumentKind& kind);

// read_file, then parse_text.
toml::value read_document(const std::filesystem::path& path, const DocumentKind& kind);

// Throws the reader's error with a formatted message.
template <typename... A>
[[noreturn]] void fail(fmt::format_string<A...> f, A&&... args)
{
    throw std::runtime_error(fmt::format(f, std::forward<A>(args)...));
}

// The value under key, or null when the table has no such key: unlike
// toml::find a missing key raises no lookup error, but a value that is not a
// table still raises the library's type error, which ends a load.
inline const toml::value* opt(const toml::value& table, const char* key)
{
    const auto& t = table.as_table();
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

} // namespace KestrovanV4::toml_access

#endif
