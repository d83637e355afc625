// What every reader of a TOML document shares: reading the document, its
// checks and the library's contained reading of it, one error helper and one
// key lookup.
// Include it from a reader's source file. A new reader of a TOML file (mod
// manifests, state files, profiles) reads it through read_document or
// parse_text with the kind of document it reads, never by calling
// toml::parse directly.
#ifndef KESTROVAN_CONFIG_TOML_ACCESS_H
#define KESTROVAN_CONFIG_TOML_ACCESS_H

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml.hpp>

namespace KestrovanV4::toml_access {

// A document refused without values: its bytes (larger than its kind of
// document may be, or not UTF-8 text: TOML requires it, and the library
// reads past its buffer on some malformed sequences; the reader's process
// would contain a crash, but not values made of bytes outside the text, so
// the check stays here, and costs no process), or what became of the
// library's reading of it that its bytes decided ("the TOML reader crashed
// (signal 11)", "... ran out of its 1024 KiB stack", ...). what() says why,
// without the file name, so each reader can word its message.
struct DocumentRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A document that could not be read at all: the reader could not be
// started, ended without a reply or with one that does not decode, was
// ended for the machine's sake (a signal from outside, a limit of the
// machine, no progress in its time), or ran past its processor time or
// memory (what a reading costs is the machine's, the build's and the tools'
// as much as the document's), not for what the document's bytes did.
// Nothing is known of the document: it is neither whole nor broken, and
// nothing may be done to the file on its account. what() says why,
// without the file name. Not a DocumentRefused, on purpose: a reader that
// moves a refused file aside must not catch this with it.
struct DocumentUnread : std::runtime_error {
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

// One kind of document the program reads, and the bounds of one reading of
// it. The library parses each document in a process of its own (see
// config/toml_reader.h): the reading is ended once it has used its
// processor time, an allocation past its memory allowance fails, and its
// stack is small, so a crash, an abort, a stack overflow or a run past
// either bound refuses the document and harms nothing else. No check of the
// text's shape stands in front of the library: it cannot foresee what the
// library does. The bound is processor time, not time on the clock: what a
// document costs the library is the same on a busy machine as on an idle
// one, so no valid document is refused for the machine's load; the clock
// bounds a reading only as the last guard against a reader that gets no
// time at all (clock_guard_ms), and such a reading is not a judgment of the
// document. Each kind's processor time is several times what
// bench_toml_reader measures for the dearest documents of the kind's own
// writers at its size bound (arrays of tables with fields, as the kit's
// generator writes game.toml; the figures are in that benchmark's output),
// and the allowance holds them; shapes that cost the library more than
// their size (a line of many values, which it searches once per value; an
// array of tables behind a long first header, which it copies once per
// table; comment lines above a line of values, which it walks once per
// value) are ended at the bound.
struct DocumentKind {
    const char* name;        // in messages: "too large for a <name>"
    uint64_t max_bytes;      // larger files are refused unread
    uint32_t max_cpu_ms;     // the processor time of one reading
    uint32_t max_memory_mib; // the reader's memory beyond the program itself
};

// Each kind's processor time is at least four times what bench_toml_reader
// measured for the dearest document of its own writers at its size bound,
// on a loaded eight-core machine (in brackets; the benchmark prints these
// figures at the end of its run).

// Written by the program: every path at its longest (4095 bytes, each byte
// written as a number when the name is not UTF-8) takes about 100 KiB.
// [paths written as bytes, long texts: 144 ms]
inline constexpr DocumentKind kSettingsFile{"settings file", 256u << 10, 2000, 128};
// A game's description, written by its generator: patches and widescreen
// sites of a whole game. [[[widescreen.cull.aspect_cone.sites]]] with all
// their fields: 3,649 ms]
inline constexpr DocumentKind kGameDescription{"game description", 4u << 20, 24000, 512};
// The same form describing a BIOS image. [install_slots: 2,899 ms]
inline constexpr DocumentKind kBiosProfile{"BIOS profile", 4u << 20, 24000, 512};
// A few dozen options of one game. [[[option]]] tables: 256 ms]
inline constexpr DocumentKind kGameOptions{"game options file", 256u << 10, 2000, 128};
// One mod package: its features, options and thousands of byte patches; the
// bulk of a mod stands in files beside it. Read for every installed package
// at each start, many to one reader. [choice options with their
// [[option.choice]] tables: 1,286 ms]
inline constexpr DocumentKind kModManifest{"mod manifest", 1u << 20, 8000, 128};
// Written by the program: one table for each package and feature chosen.
// [[[package]]] tables: 4,282 ms]
inline constexpr DocumentKind kModState{"mod selection state", 4u << 20, 24000, 512};
// A game's text and glyph pictures, in hexadecimal, in one or more files.
// [[[msg_sep]]] tables: 8,300 ms]
inline constexpr DocumentKind kTranslationTable{"translation table", 8u << 20, 60000, 1024};

// The clock's bound on a reading of a kind: far past what its processor
// time takes on a loaded machine, there only so that a reader that gets no
// time (a stalled or swapping machine) cannot hold a start for ever.
constexpr uint32_t clock_guard_ms(const DocumentKind& kind)
{
    return kind.max_cpu_ms * 5 > 120000 ? kind.max_cpu_ms * 5 : 120000;
}

// The stack the library parses on: the recursion of a few hundred nested
// arrays or inline tables, far past any document people write.
constexpr uint32_t kReaderStackKiB = 1024;

// Parses text read from the file named file_name (which the library's own
// messages quote). Throws DocumentRefused, or the library's own errors
// (toml::syntax_error) with its own text.
toml::value parse_text(std::string_view text, const std::string& file_name, const DocumentKind& kind);
// A text and the name of the file it was read from.
struct NamedText {
    std::string_view text;
    std::string file_name;
};
// What parse_text gives for one text: its values, or what it throws.
struct Parsed {
    toml::value value;
    std::exception_ptr error;
};
// Parses each text as parse_text would, as many as they allow in one start
// of the reader, each within its kind's bounds of its own (a reading that
// ends the reader is that text's alone).
std::vector<Parsed> parse_texts(const std::vector<NamedText>& texts, const DocumentKind& kind);

// For tests: every kind's processor time (milliseconds) and memory
// allowance (MiB) replaced by these; 0 keeps the kind's own.
void limit_reader_for_tests(uint32_t max_cpu_ms, uint32_t max_memory_mib);
// For tests: the clock's guard (milliseconds) replaced by this; 0 keeps
// each kind's own.
void limit_reader_clock_for_tests(uint32_t clock_ms);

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
