/*
 * Turns configuration text into checked values (hex numbers, pad modes, aspect ratios), derives
 * the project root and output stem from paths, and rewrites one boolean in the [controller] table
 * of a game's TOML file. Bad hex throws, an unknown pad mode yields the caller's fallback, and a
 * bad aspect ratio returns false. The rewrite edits lines of text instead of a parsed document, so
 * the user's comments and key order survive. It reads the file, edits the text in memory, checks
 * that the result parses, and only then replaces the file.
 */
#include "config/config_shared.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "config/toml_access.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace KestrovanV4 {

namespace fs = std::filesystem;

namespace {

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Narrower than is_c_space: TOML counts only space and tab as blanks within a line.
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

[[noreturn]] void hex_error(std::string_view text, std::string_view label, std::string_view reason)
{
    throw std::runtime_error(
        fmt::format("config field '{}': expected hex string, got '{}' ({})", label, text, reason));
}

} // namespace

// Accepts leading white space, a sign and an optional 0x prefix, as strtoul does in base 16, but
// every character after that must be a digit, so even a trailing space throws.
uint32_t parse_hex(std::string_view text, std::string_view label)
{
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i]))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    // Also catches a bare "0x", whose prefix has just been skipped up to the end of the text.
    if (i == text.size() || platform_hex_digit(text[i]) < 0)
        hex_error(text, label, "stoul");
    // The sum is checked after each digit, so it is at most 0xFFFFFFFF before the next
    // multiplication and 64 bits cannot overflow, however long the text is.
    uint64_t value = 0;
    for (; i < text.size(); i++) {
        const int d = platform_hex_digit(text[i]);
        // A stray character (a letter O for a zero, say) must not silently
        // shorten an address that code is then patched at.
        if (d < 0)
            hex_error(text, label, "invalid hex digit");
        value = value * 16 + uint64_t(d);
        if (value > 0xFFFFFFFFull)
            hex_error(text, label, "stoul");
    }
    const uint32_t v = uint32_t(value);
    // A minus wraps modulo 2^32: "-1" gives 0xFFFFFFFF.
    return negative ? uint32_t(0u - v) : v;
}

// Looks for a marker in the file's own directory and then upwards, eight directories at most. The
// nearest one wins; without any, the file's own directory is the root.
fs::path find_project_root(const fs::path& file)
{
    const fs::path start = fs::absolute(file).parent_path();
    fs::path dir = start;
    static const char* const kMarkers[] = {".gitignore", ".git", "CMakeLists.txt"};
    for (int step = 0; step < 8; step++) {
        for (const char* marker : kMarkers) {
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link still counts as a marker.
            // The test of ec is needed because a failed query yields a type other than not_found.
            if (fs::symlink_status(dir / marker, ec).type() != fs::file_type::not_found && !ec)
                return dir;
        }
        fs::path parent = dir.parent_path();
        // The parent of a file system root is the root itself.
        if (parent == dir)
            break;
        dir = parent;
    }
    return start;
}

std::string derive_out_stem(std::string_view exe_name)
{
    // On a shorter name size() - 4 would wrap round and substr would throw.
    if (exe_name.size() >= 4) {
        const std::string tail = ascii_lower(exe_name.substr(exe_name.size() - 4));
        if (tail == ".bin" || tail == ".exe")
            return std::string(exe_name.substr(0, exe_name.size() - 4));
    }
    return std::string(exe_name);
}

// For game.toml values: "hybrid" throws in any letter case, while other unknown text, the empty
// string included, gives the fallback.
PadMode pad_mode_from_string(std::string_view text, PadMode fallback)
{
    const std::string lower = ascii_lower(text);
    if (lower == "hybrid") {
        throw std::runtime_error("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
                                 "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
    }
    if (lower == "analog")
        return PadMode::Analog;
    if (lower == "digital")
        return PadMode::Digital;
    return fallback;
}

// Unlike pad_mode_from_string, this takes "hybrid" and reads it as Analog, so settings that hold
// the word still load.
PadMode pad_mode_from_settings_string(std::string_view text, PadMode fallback)
{
    const std::string lower = ascii_lower(text);
    if (lower == "hybrid" || lower == "analog")
        return PadMode::Analog;
    if (lower == "digital")
        return PadMode::Digital;
    return fallback;
}

const char* pad_mode_to_string(PadMode mode)
{
    return mode == PadMode::Digital ? "digital" : "analog";
}

namespace {

// Decimal in the manner of std::stoi, but the whole part must be consumed.
bool parse_whole_int(const std::string& part, long& out)
{
    if (part.empty())
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(part.c_str(), &end, 10);
    // The INT32 limits matter where long has 64 bits and ERANGE comes much later.
    if (end == part.c_str() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = v;
    return true;
}

} // namespace

bool parse_aspect_ratio(std::string_view text, int32_t& width, int32_t& height)
{
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    long w = 0, h = 0;
    if (!parse_whole_int(std::string(text.substr(0, colon)), w) ||
        !parse_whole_int(std::string(text.substr(colon + 1)), h))
        return false;
    if (w < 1 || w > 99 || h < 1 || h > 99)
        return false;
    // Keeps the ratio between 4:3 and 32:9 without division. 16:9 passes (48 >= 36, 288 >= 144),
    // 5:4 is too narrow (15 < 16) and 33:9 too wide (288 < 297).
    if (w * 3 < h * 4 || h * 32 < w * 9)
        return false;
    // The outputs are written only here, so a refused text leaves the caller's values alone.
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

namespace {

// Returns the line's length when it is all blanks, so callers compare with size() before indexing.
size_t first_non_blank(const std::string& line)
{
    size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        i++;
    return i;
}

// Matches [[name]] as well, so an array of tables also ends the section before it.
bool is_table_header_line(const std::string& line)
{
    const size_t i = first_non_blank(line);
    return i < line.size() && line[i] == '[';
}

// [controller], also with blanks inside the brackets; [[controller]] is an
// array of tables and does not match.
bool is_controller_header(const std::string& line)
{
    const size_t open = first_non_blank(line);
    if (open >= line.size() || line[open] != '[')
        return false;
    const size_t close = line.find(']', open);
    if (close == std::string::npos)
        return false;
    std::string_view inner(line.data() + open + 1, close - open - 1);
    while (!inner.empty() && is_blank(inner.front()))
        inner.remove_prefix(1);
    while (!inner.empty() && is_blank(inner.back()))
        inner.remove_suffix(1);
    return inner == "controller";
}

// `K =`, `K=`, any blanks before '=', and the quoted spellings of K.
bool assigns_key(const std::string& line, std::string_view key)
{
    std::string_view rest(line);
    rest.remove_prefix(first_non_blank(line));
    bool matched = false;
    // '\0' stands for the bare spelling; the other passes want the same quote on both sides of the
    // key.
    for (const char quote : {'\0', '"', '\''}) {
        std::string_view r = rest;
        if (quote != '\0') {
            if (r.empty() || r.front() != quote)
                continue;
            r.remove_prefix(1);
        }
        if (r.substr(0, key.size()) != key)
            continue;
        r.remove_prefix(key.size());
        if (quote != '\0') {
            if (r.empty() || r.front() != quote)
                continue;
            r.remove_prefix(1);
        }
        while (!r.empty() && is_blank(r.front()))
            r.remove_prefix(1);
        // Requiring '=' here keeps a longer key out: looking for "pad" in "pad_x = 1" leaves "_x =
        // 1", which does not match.
        if (!r.empty() && r.front() == '=') {
            matched = true;
            break;
        }
    }
    return matched;
}

// The result keeps an unreadable file (false) apart from an empty one (true, with empty text).
bool read_whole_file(const fs::path& path, std::string& out)
{
    try {
        out = toml_access::read_file(path, toml_access::kGameDescription);
    } catch (const toml_access::FileUnreadable&) {
        return false;
    }
    return true;
}

std::string upsert_text(const std::string& text, std::string_view key, bool value)
{
    const std::string line_l = fmt::format("{} = {}", key, value ? "true" : "false");

    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        // Without this a CRLF file's empty lines would hold a '\r' and count as content below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        pos = nl + 1;
    }

    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        if (is_controller_header(lines[i])) {
            header = i;
            break;
        }
    }
    // No such table: the old text is kept byte for byte and the table appended, after a newline if
    // the last line lacks one, since the header must start its own line.
    if (header == lines.size()) {
        std::string out = text;
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        out += "\n[controller]\n";
        out += line_l;
        out += '\n';
        return out;
    }

    size_t section_end = header + 1;
    while (section_end < lines.size() && !is_table_header_line(lines[section_end]))
        section_end++;

    bool replaced = false;
    // Starts at the header so that an empty table gets the key right below it. Comments count as
    // content, blank lines do not: with "[controller]", "a = 1", "" and "[video]" it ends at 1,
    // and the key goes in at 2, leaving the empty line before [video].
    size_t last_content = header;
    for (size_t i = header + 1; i < section_end; i++) {
        const size_t nb = first_non_blank(lines[i]);
        if (nb == lines[i].size())
            continue;
        last_content = i;
        if (replaced || lines[i][nb] == '#')
            continue;
        if (assigns_key(lines[i], key)) {
            // The whole line is replaced, including its indent and any comment behind the value.
            lines[i] = line_l;
            replaced = true;
        }
    }
    if (!replaced)
        lines.insert(lines.begin() + std::ptrdiff_t(last_content + 1), line_l);

    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    // The split drops the final newline, so it is put back only if the text had one.
    if (!text.empty() && text.back() == '\n')
        out += '\n';
    return out;
}

} // namespace

bool upsert_game_toml_controller_bool(const fs::path& path, std::string_view key, bool value)
{
    if (key.empty())
        return false;
    // An unreadable file is never taken for an empty one: rewriting it with
    // a lone [controller] table would leave the game unable to start.
    std::string text;
    if (!read_whole_file(path, text))
        return false;
    const std::string updated = upsert_text(text, key, value);
    // The line edit knows no TOML grammar beyond headers and keys, so the result is parsed before
    // anything is written; on failure the file stays as it was.
    if (!toml_text_parses(updated))
        return false;
    std::error_code ec;
    // Resolves symbolic links so that the write goes to the real file and not to the link's own
    // path.
    fs::path target = fs::canonical(path, ec);
    if (ec)
        target = path;
    return platform_write_file_atomic(target.c_str(), updated.data(), updated.size()) == 0;
}

} // namespace KestrovanV4
