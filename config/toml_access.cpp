// Reading and checking TOML documents before the library parses them.
#include "config/toml_access.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "config/config_shared.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace KestrovanV4 {

namespace toml_access {

namespace {

// The TOML library parses nested arrays and inline tables recursively and
// builds dotted keys in quadratic time, so pathological nesting would exhaust
// the stack or the clock before it could be reported. A lexical pre-scan
// (strings and comments skipped) bounds both; real files nest a few levels.
constexpr int kMaxNesting = 32;

std::atomic<uint64_t> s_bytes_parsed{0};

// For every value it reads, the library searches the value's whole line (and
// the comment lines right above it) for comments, and its parsers quote the
// line while trying the other forms a value could take: a line of n values
// costs n times the line, so one long array written on one line would hold a
// start for hours. Counting the values on each line (every key's "=" and
// every ",") bounds that search to a fixed multiple of the document's size.
std::string lexical_problem(std::string_view s)
{
    int depth = 0;
    int dots = 0;
    uint64_t line = 1;
    uint32_t values = 0; // on the current line
    auto newline = [&] {
        line++;
        values = 0;
    };
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        switch (c) {
        case '#':
            i = s.find('\n', i);
            if (i == std::string_view::npos)
                return {};
            dots = 0;
            newline();
            break;
        case '"':
        case '\'': {
            const char triple[4] = {c, c, c, 0};
            if (s.compare(i, 3, triple) == 0) {
                size_t j = i + 3;
                while (j < s.size() && s.compare(j, 3, triple) != 0) {
                    const size_t step = (c == '"' && s[j] == '\\') ? 2 : 1;
                    for (size_t k = j; k < j + step && k < s.size(); k++)
                        if (s[k] == '\n')
                            newline();
                    j += step;
                }
                i = j >= s.size() ? s.size() : j + 2;
            } else {
                size_t j = i + 1;
                while (j < s.size() && s[j] != c && s[j] != '\n')
                    j += (c == '"' && s[j] == '\\' && j + 1 < s.size() && s[j + 1] != '\n') ? 2 : 1;
                i = (j < s.size() && s[j] == '\n') ? j - 1 : j;
            }
            break;
        }
        case '[':
        case '{':
            if (++depth > kMaxNesting)
                return "arrays or tables nested deeper than 32 levels";
            dots = 0;
            break;
        case ']':
        case '}':
            if (depth > 0)
                depth--;
            dots = 0;
            break;
        case '.':
            if (++dots > kMaxNesting)
                return "dotted key of more than 32 parts";
            break;
        case '=':
        case ',':
            dots = 0;
            if (++values > kMaxValuesPerLine)
                return fmt::format("line {} holds more than {} values; write a long array with its values on "
                                   "lines of their own",
                                   line, kMaxValuesPerLine);
            break;
        case '\n':
            dots = 0;
            newline();
            break;
        default:
            break;
        }
    }
    return {};
}

} // namespace

std::string document_problem(std::string_view text)
{
    size_t bad = 0;
    if (!platform_utf8_valid(text.data(), text.size(), &bad))
        return fmt::format("not UTF-8 text: byte {} (0x{:02X}) does not start a valid UTF-8 sequence", bad,
                           static_cast<unsigned char>(text[bad]));
    return lexical_problem(text);
}

toml::value parse_text(std::string_view text, const std::string& file_name)
{
    std::string problem = document_problem(text);
    if (!problem.empty())
        throw DocumentRefused(problem);
    s_bytes_parsed += text.size();
    std::istringstream in{std::string(text)};
    return toml::parse(in, file_name);
}

std::string read_file(const std::filesystem::path& path)
{
    // A pipe or a device would block or never end; only regular files are
    // documents, and only up to a size no hand-written document reaches.
    const std::string name = path.string();
    uint64_t size = 0;
    int32_t err = 0;
    uint8_t* data = platform_read_file_bounded(name.c_str(), kMaxDocumentBytes, &size, &err);
    if (!data) {
        if (err == EFBIG)
            throw FileUnreadable(fmt::format("{}: larger than {} bytes, too large for a settings document", name,
                                             kMaxDocumentBytes));
        if (err == ENODEV || err == EISDIR)
            throw FileUnreadable(fmt::format("{}: not a regular file", name));
        throw FileUnreadable(fmt::format("{}: {}", name, std::strerror(err)));
    }
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    std::free(data);
    return text;
}

uint64_t bytes_parsed() { return s_bytes_parsed.load(); }

toml::value read_document(const std::filesystem::path& path)
{
    return parse_text(read_file(path), path.string());
}

} // namespace toml_access

bool toml_text_parses(const std::string& text)
{
    try {
        (void)toml_access::parse_text(text, "game.toml");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace KestrovanV4
