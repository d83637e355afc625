// What every reader of a TOML document shares: reading and checking the
// document before the library sees it, one error helper and one key lookup.
// Include it from a reader's source file. A new reader of a TOML file (mod
// manifests, state files, profiles) reads it through read_document or
// parse_text, never by calling toml::parse directly.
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
// the library reads past its buffer on some malformed sequences), it nests
// deeper than the library parses safely, or a line holds more values than the
// library reads in time proportional to the line. what() says why and where,
// without the file name, so each reader can word its message.
struct DocumentRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file that cannot be read as a document: missing, not a regular file,
// larger than kMaxDocumentBytes, or a read error. what() names the file.
struct FileUnreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Far above any hand-written configuration; a bigger file is not one.
constexpr uint64_t kMaxDocumentBytes = 16u << 20;

// The library searches a value's whole line for every value it reads, so a
// line of n values costs n times its length. Far above any hand-written
// array on one line; a longer one is written a value to a line.
constexpr uint32_t kMaxValuesPerLine = 1024;

// The problem that parse_text would refuse the text for, or empty.
std::string document_problem(std::string_view text);

// Parses text read from the file named file_name (which the library's own
// messages quote). Throws DocumentRefused or toml::syntax_error.
toml::value parse_text(std::string_view text, const std::string& file_name);

// Bytes handed to the library since the program started: the work counted
// for documents it reads, none for those refused before parsing.
uint64_t bytes_parsed();

// The whole file (an empty file gives an empty text). Throws FileUnreadable.
std::string read_file(const std::filesystem::path& path);

// read_file, then parse_text.
toml::value read_document(const std::filesystem::path& path);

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
