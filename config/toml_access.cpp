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
// bounds both; real files nest a few levels.
constexpr int kMaxNesting = 32;

std::atomic<uint64_t> s_bytes_parsed{0};

// The pre-scan reads strings and comments exactly as TOML 1.0 does, so that
// every bracket, comma and dot the library will parse is counted: a string
// the scan ended early, or began where the library sees none, would hide the
// text behind it from every bound.
//
// For every value it reads, the library searches the value's whole line for
// comments, and its parsers quote the line while trying the other forms a
// value could take: a line of n values costs n times the line. It also walks
// back through every line right above the value whose first mark is "#",
// once for each value of the line. Comments are blanked before the library
// sees them (the program keeps none), so only lines of a multi-line string
// that begin with "#" remain to be walked; a value below k of them costs as
// much as 1 + k values. Counting the values that begin on each line and
// weighing them so bounds the library's searches to a fixed multiple of the
// document's size.
class Scan {
public:
    Scan(std::string_view text, const DocumentKind& kind, std::string* blanked)
        : s_(text), kind_(kind), out_(blanked)
    {
    }

    uint64_t values() const { return total_; }

    std::string run()
    {
        for (i_ = 0; i_ < s_.size() && problem_.empty(); i_++) {
            const char c = s_[i_];
            // A value is counted on the line where it begins, as the
            // library places it: after "=", or after "[" or "," in an
            // array, past blanks, line feeds and comments ("]" ends an
            // empty array or follows a last ",").
            const bool was_pending = pending_;
            if (pending_ && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '#') {
                pending_ = false;
                if (c != ']')
                    value();
            }
            switch (c) {
            case '#': comment(); break;
            case '"':
            case '\'': string(c); break;
            case '[':
            case '{':
                if (depth_ == kMaxNesting)
                    return fmt::format("arrays or tables nested deeper than {} levels", kMaxNesting);
                dots_ = 0;
                if (c == '[' && !header_ && !was_pending && depth_ == 0) {
                    // A table's header, read like a value.
                    header_ = true;
                    value();
                }
                open_[depth_++] = c;
                pending_ = c == '[' && !header_;
                break;
            case ']':
            case '}':
                if (depth_ > 0)
                    depth_--;
                dots_ = 0;
                break;
            case '.':
                if (++dots_ > kMaxNesting)
                    return fmt::format("dotted key of more than {} parts", kMaxNesting);
                count(); // a key's part may make a table
                break;
            case '=':
                dots_ = 0;
                pending_ = true;
                break;
            case ',':
                dots_ = 0;
                // In an inline table the next key's "=" counts its value.
                pending_ = depth_ > 0 && open_[depth_ - 1] == '[';
                break;
            case '\n':
                dots_ = 0;
                header_ = false;
                newline(i_ + 1, false);
                break;
            default:
                break;
            }
        }
        if (problem_.empty())
            end_line(s_.size());
        return problem_;
    }

private:
    void value()
    {
        values_++;
        count();
    }

    // Everything the library makes for the document, against its kind's
    // bound: the memory and most of the time it spends.
    void count()
    {
        if (++total_ > kind_.max_values && problem_.empty())
            problem_ = fmt::format("more than {} values and tables, more than a {} holds", kind_.max_values,
                                   kind_.name);
    }

    // The weight of the line just read (up to end), against the bounds.
    void end_line(size_t end)
    {
        if (values_ == 0 || problem_.size())
            return;
        if (uint64_t(values_) * (1 + uint64_t(walk_)) > kMaxValuesPerLine) {
            if (walk_ == 0)
                problem_ = fmt::format("line {} holds more than {} values; write a long array with its values on "
                                       "lines of their own",
                                       line_, kMaxValuesPerLine);
            else
                problem_ = fmt::format("line {} holds {} values right below {} lines of a multi-line string that "
                                       "begin with \"#\"; start the values on a line of their own after the string",
                                       line_, values_, walk_);
            return;
        }
        searched_ += uint64_t(values_) * (end - line_start_);
        if (searched_ > kSearchedFree + kSearchedPerByte * s_.size())
            problem_ = fmt::format("line {} holds {} values, and with it long lines hold more than {} values each "
                                   "on the whole; write long arrays with their values on lines of their own",
                                   line_, values_, kSearchedPerByte);
    }

    // A line feed at next - 1; the next line starts inside a multi-line
    // string or not.
    void newline(size_t next, bool in_string)
    {
        end_line(next - 1);
        line_start_ = next;
        walk_ = hashed_ ? walk_ + 1 : 0;
        line_++;
        values_ = 0;
        hashed_ = false;
        if (in_string) {
            size_t k = next;
            while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t'))
                k++;
            hashed_ = k < s_.size() && s_[k] == '#';
        }
    }

    // From "#" to the end of the line, blanked in the library's text. A
    // comment holds no control character but the tab; the library stops
    // at one (and fails there), so the blanking stops there too.
    void comment()
    {
        size_t j = i_;
        for (; j < s_.size(); j++) {
            const unsigned char b = static_cast<unsigned char>(s_[j]);
            if ((b < 0x20 && b != '\t') || b == 0x7F)
                break;
            if (out_)
                (*out_)[j] = ' ';
        }
        i_ = j - 1; // the line feed or the stray byte is read as text
    }

    void string(char q)
    {
        const std::string_view triple = q == '"' ? "\"\"\"" : "'''";
        const bool multi = s_.compare(i_, 3, triple) == 0;
        if (!multi) {
            // Ends at its quote; a line feed before it ends the document
            // for the library, which fails there.
            size_t j = i_ + 1;
            while (j < s_.size() && s_[j] != q && s_[j] != '\n')
                j += (q == '"' && s_[j] == '\\' && j + 1 < s_.size() && s_[j + 1] != '\n') ? 2 : 1;
            i_ = (j < s_.size() && s_[j] == '\n') ? j - 1 : j;
            return;
        }
        // Ends at the first run of three quotes that no backslash escapes;
        // one or two more quotes in that run belong to the string, so the
        // run ends it after all of them, up to five.
        size_t j = i_ + 3;
        while (j < s_.size()) {
            const char c = s_[j];
            if (c == '\n') {
                newline(j + 1, true);
                j++;
            } else if (q == '"' && c == '\\') {
                // An escape, or a backslash that ends the line.
                if (j + 1 < s_.size() && s_[j + 1] == '\n')
                    newline(j + 2, true);
                j += 2;
            } else if (c == q && s_.compare(j, 3, triple) == 0) {
                size_t end = j + 3;
                while (end < s_.size() && end < j + 5 && s_[end] == q)
                    end++;
                i_ = end - 1;
                return;
            } else {
                j++;
            }
        }
        i_ = s_.size(); // unterminated: the library fails there
    }

    std::string_view s_;
    const DocumentKind& kind_;
    std::string* out_;
    size_t i_ = 0;
    std::string problem_;
    int depth_ = 0;
    char open_[kMaxNesting]; // "[" or "{" at each depth
    int dots_ = 0;
    bool pending_ = false; // a value begins at the next mark
    bool header_ = false;  // in a table's header
    uint64_t line_ = 1;
    uint32_t values_ = 0; // on the current line
    uint64_t total_ = 0;  // in the document
    size_t line_start_ = 0;
    uint64_t searched_ = 0; // bytes of their lines the library searches for values
    uint32_t walk_ = 0;   // lines right above it that begin with "#"
    bool hashed_ = false; // the current line begins with "#" in a string
};

std::string too_large(const DocumentKind& kind)
{
    return fmt::format("larger than {} bytes, too large for a {}", kind.max_bytes, kind.name);
}

} // namespace

std::string document_problem(std::string_view text, const DocumentKind& kind, std::string* library_text,
                             uint64_t* values)
{
    if (text.size() > kind.max_bytes)
        return too_large(kind);
    size_t bad = 0;
    if (!platform_utf8_valid(text.data(), text.size(), &bad))
        return fmt::format("not UTF-8 text: byte {} (0x{:02X}) does not start a valid UTF-8 sequence", bad,
                           static_cast<unsigned char>(text[bad]));
    std::string blanked;
    if (library_text)
        blanked.assign(text);
    Scan scan(text, kind, library_text ? &blanked : nullptr);
    std::string problem = scan.run();
    if (values)
        *values = scan.values();
    if (problem.empty() && library_text)
        *library_text = std::move(blanked);
    return problem;
}

toml::value parse_text(std::string_view text, const std::string& full_name, const DocumentKind& kind)
{
    std::string blanked;
    std::string problem = document_problem(text, kind, &blanked);
    if (!problem.empty())
        throw DocumentRefused(problem);
    s_bytes_parsed += text.size();
    // The library copies the name it is given into every value it makes: a
    // path of thousands of bytes would multiply the document's cost. Past
    // the length of one file name it is given the file's own name, and its
    // syntax errors get the whole path back.
    const std::string file_name =
        full_name.size() <= PLATFORM_NAME_MAX ? full_name : std::filesystem::path(full_name).filename().string();
    std::istringstream in{std::move(blanked)};
    try {
        return toml::parse(in, file_name);
    } catch (const toml::syntax_error& e) {
        if (file_name.size() == full_name.size())
            throw;
        std::string what = e.what();
        const std::string from = " --> " + file_name + "\n";
        const std::string to = " --> " + full_name + "\n";
        for (size_t at = what.find(from); at != std::string::npos; at = what.find(from, at + to.size()))
            what.replace(at, from.size(), to);
        throw toml::syntax_error(what, e.location());
    }
}

std::string read_file(const std::filesystem::path& path, const DocumentKind& kind)
{
    // A pipe or a device would block or never end; only regular files are
    // documents, and only up to the size their kind reaches.
    const std::string name = path.string();
    uint64_t size = 0;
    int32_t err = 0;
    uint8_t* data = platform_read_file_bounded(name.c_str(), kind.max_bytes, &size, &err);
    if (!data) {
        if (err == EFBIG)
            throw FileUnreadable(name, too_large(kind), true);
        if (err == ENODEV || err == EISDIR)
            throw FileUnreadable(name, "not a regular file", false);
        throw FileUnreadable(name, std::strerror(err), false);
    }
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    std::free(data);
    return text;
}

uint64_t bytes_parsed() { return s_bytes_parsed.load(); }

toml::value read_document(const std::filesystem::path& path, const DocumentKind& kind)
{
    return parse_text(read_file(path, kind), path.string(), kind);
}

} // namespace toml_access

bool toml_text_parses(const std::string& text)
{
    try {
        (void)toml_access::parse_text(text, "game.toml", toml_access::kGameDescription);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace KestrovanV4
