// The TOML library in a process of its own. The library (toml11 3.7) crashes
// on some invalid documents (it takes back() of an empty array when a dotted
// key or a header runs through one), recurses once per nested array or
// inline table, and spends time that grows faster than the text on shapes
// that cannot all be foreseen. No check in front of it can know every such
// shape; a process can hold whatever it does. So documents are parsed by
// the reader program (config/reader_program/main.cpp), whose bytes every
// program that links this file carries and starts from memory (or, where
// the system will not run it so, by this very program started again),
// caught by a constructor before main runs, with the documents on its
// standard input and a reply for each on a descriptor of its own; it dies
// with its parent, and each reading's time, memory and stack are bounded.
#include "config/toml_reader.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <istream>
#include <streambuf>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/process.h"

namespace KestrovanV4::toml_reader {

namespace {

// The argument that makes a start of this program a reader, and what both
// sides of the pipe begin with.
constexpr const char* kHelperMarker = "--kestrovan-toml-reader";
constexpr char kMagic[4] = {'K', 'V', 'T', 'R'};
constexpr uint8_t kVersion = 1;
// The reader's own exit status when the memory to run the reading in (its
// stack, its limits) could not be had: the machine's, not the document's.
constexpr int kExitNoMemoryToRead = 125;

std::atomic<uint64_t> s_started{0};

// --- Byte writing and reading ------------------------------------------------

void put_u8(std::string& out, uint8_t v) { out.push_back(char(v)); }

void put_varint(std::string& out, uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(char(uint8_t(v) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

void put_u32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(char(uint8_t(v >> (8 * i))));
}

void put_u64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        out.push_back(char(uint8_t(v >> (8 * i))));
}

void put_bytes(std::string& out, std::string_view bytes)
{
    put_varint(out, bytes.size());
    out.append(bytes.data(), bytes.size());
}

// Reads a reply or an input, refusing every byte that is not where the form
// puts it.
class Bytes {
public:
    explicit Bytes(std::string_view b) : b_(b) {}

    size_t left() const { return b_.size() - at_; }
    size_t at() const { return at_; }

    template <typename T> T little_endian(const char* what)
    {
        need(sizeof(T), what);
        T v = 0;
        for (size_t i = 0; i < sizeof(T); i++)
            v |= T(uint8_t(b_[at_++])) << (8 * i);
        return v;
    }

    uint8_t u8(const char* what)
    {
        need(1, what);
        return uint8_t(b_[at_++]);
    }
    uint32_t u32(const char* what) { return little_endian<uint32_t>(what); }
    uint64_t u64(const char* what) { return little_endian<uint64_t>(what); }
    uint64_t varint(const char* what)
    {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const uint8_t b = u8(what);
            if (shift == 63 && b > 1)
                fail(what, "is more than 64 bits");
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                // One way to write each number: no idle last byte.
                if (b == 0 && shift != 0)
                    fail(what, "is written with a byte too many");
                return v;
            }
        }
    }
    std::string_view bytes(const char* what)
    {
        const uint64_t n = varint(what);
        need(n, what);
        const std::string_view s = b_.substr(at_, size_t(n));
        at_ += size_t(n);
        return s;
    }
    void magic(const char* what)
    {
        need(sizeof kMagic + 1, what);
        if (std::memcmp(b_.data() + at_, kMagic, sizeof kMagic) != 0)
            fail(what, "does not begin as a reply");
        at_ += sizeof kMagic;
        if (u8(what) != kVersion)
            fail(what, "is of another version");
    }

    [[noreturn]] void fail(const char* what, const char* how) const
    {
        throw MalformedReply(fmt::format("{} at byte {} {}", what, at_, how));
    }

private:
    void need(uint64_t n, const char* what) const
    {
        if (n > left())
            fail(what, "runs past the end");
    }

    std::string_view b_;
    size_t at_ = 0;
};

// --- The reply's form ---------------------------------------------------------
//
// reply    := "KVTR" version:u8 ending:u8 peak:varint (node | message)
// node     := type:u8 region payload
// region   := 0 | (first + 1):varint length:varint   (bytes of the text)
// payload  := boolean: 0|1 | integer: zigzag varint | floating: 8 bytes
//           | string: kind:u8 bytes | dates and times: their fields
//           | array: count:varint node* | table: count:varint (key:bytes node)*
// message  := bytes
// numbers little-endian; bytes := length:varint then the bytes.

uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

void put_date(std::string& out, const toml::local_date& d)
{
    put_varint(out, uint16_t(d.year));
    put_u8(out, d.month);
    put_u8(out, d.day);
}

void put_time(std::string& out, const toml::local_time& t)
{
    put_u8(out, t.hour);
    put_u8(out, t.minute);
    put_u8(out, t.second);
    put_varint(out, t.millisecond);
    put_varint(out, t.microsecond);
    put_varint(out, t.nanosecond);
}

void put_region(std::string& out, const toml::value& v, const std::vector<char>& source)
{
    const auto* r = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(v));
    // Every value the library makes points into the document; one that
    // does not (none does) goes back without a place.
    if (!r || r->source().get() != &source) {
        put_u8(out, 0);
        return;
    }
    put_varint(out, uint64_t(r->first() - r->begin()) + 1);
    put_varint(out, uint64_t(r->last() - r->first()));
}

void header(std::string& out, Ending ending, uint64_t peak_kib)
{
    out.append(kMagic, sizeof kMagic);
    put_u8(out, kVersion);
    put_u8(out, uint8_t(ending));
    put_varint(out, peak_kib);
}

} // namespace

std::vector<char> library_text(std::string_view text)
{
    std::vector<char> letters(text.begin(), text.end());
    if (!letters.empty() && letters.back() != '\n' && letters.back() != '\r')
        letters.push_back('\n');
    return letters;
}

std::string encode_values(const toml::value& root, const std::vector<char>& source, uint64_t peak_kib)
{
    std::string out;
    header(out, Ending::Values, peak_kib);
    // Without recursion: a tree as deep as the library makes it (dotted keys
    // make one without recursing) goes back whole, and the decoder judges it.
    struct Task {
        const toml::value* v;
        const std::string* key; // written before the value, in a table
    };
    std::vector<Task> todo{{&root, nullptr}};
    std::vector<Task> children;
    while (!todo.empty()) {
        const Task t = todo.back();
        todo.pop_back();
        if (t.key)
            put_bytes(out, *t.key);
        const toml::value& v = *t.v;
        put_u8(out, uint8_t(v.type()));
        put_region(out, v, source);
        switch (v.type()) {
        case toml::value_t::boolean: put_u8(out, v.as_boolean() ? 1 : 0); break;
        case toml::value_t::integer: put_varint(out, zigzag(v.as_integer())); break;
        case toml::value_t::floating: {
            uint64_t bits;
            const double f = v.as_floating();
            std::memcpy(&bits, &f, sizeof bits);
            put_u64(out, bits);
            break;
        }
        case toml::value_t::string:
            put_u8(out, v.as_string().kind == toml::string_t::literal ? 1 : 0);
            put_bytes(out, v.as_string().str);
            break;
        case toml::value_t::offset_datetime: {
            const toml::offset_datetime& o = v.as_offset_datetime();
            put_date(out, o.date);
            put_time(out, o.time);
            put_u8(out, uint8_t(o.offset.hour));
            put_u8(out, uint8_t(o.offset.minute));
            break;
        }
        case toml::value_t::local_datetime:
            put_date(out, v.as_local_datetime().date);
            put_time(out, v.as_local_datetime().time);
            break;
        case toml::value_t::local_date: put_date(out, v.as_local_date()); break;
        case toml::value_t::local_time: put_time(out, v.as_local_time()); break;
        case toml::value_t::array: {
            const auto& a = v.as_array();
            put_varint(out, a.size());
            for (size_t i = a.size(); i-- > 0;)
                todo.push_back({&a[i], nullptr});
            break;
        }
        case toml::value_t::table: {
            const auto& t = v.as_table();
            put_varint(out, t.size());
            children.clear();
            for (const auto& [key, child] : t)
                children.push_back({&child, &key});
            todo.insert(todo.end(), children.rbegin(), children.rend());
            break;
        }
        default: break; // the library makes no empty value
        }
    }
    return out;
}

std::string encode_ending(Ending ending, std::string_view message, uint64_t peak_kib)
{
    std::string out;
    header(out, ending, peak_kib);
    put_bytes(out, message);
    return out;
}

namespace {

// --- The parent's copy of the text, with long lines cut ---------------------
//
// Messages quote the line a value stands on, and the library quotes it
// whole: the regions point into a copy of the text whose long lines are cut,
// each position past a cut moved to the "..." that stands for the rest.

constexpr std::string_view kEllipsis = "...";

// How much of a line of length bytes a quote keeps: at most
// kQuotedLineBytes, ending before a character's start.
size_t cut_point(const char* line, size_t length)
{
    size_t n = std::min(length, kQuotedLineBytes);
    while (n > 0 && n < length && (uint8_t(line[n]) & 0xC0) == 0x80)
        n--;
    return n;
}

struct Cut {
    size_t from;      // the first byte cut away
    size_t line_end;  // the line feed (or the end) that ends the line
    size_t shown_at;  // where the "..." stands in the copy
    int64_t shift;    // what positions past line_end move by
};

class ShownText {
public:
    explicit ShownText(std::vector<char> letters)
    {
        const size_t n = letters.size();
        size_t start = 0;
        int64_t shift = 0;
        std::vector<char> shown;
        bool cut_any = false;
        while (start < n) {
            const char* nl = static_cast<const char*>(std::memchr(letters.data() + start, '\n', n - start));
            const size_t end = nl ? size_t(nl - letters.data()) : n;
            if (end - start > kQuotedLineBytes) {
                if (!cut_any) {
                    shown.assign(letters.begin(), letters.begin() + start);
                    cut_any = true;
                }
                const size_t keep = cut_point(letters.data() + start, end - start);
                shown.insert(shown.end(), letters.begin() + start, letters.begin() + start + keep);
                const size_t at = shown.size();
                shown.insert(shown.end(), kEllipsis.begin(), kEllipsis.end());
                shift += int64_t(end - start - keep) - int64_t(kEllipsis.size());
                cuts_.push_back({start + keep, end, at, shift});
            } else if (cut_any) {
                shown.insert(shown.end(), letters.begin() + start, letters.begin() + end);
            }
            if (nl && cut_any)
                shown.push_back('\n');
            start = end + 1;
        }
        size_ = n;
        text_ = cut_any ? std::move(shown) : std::move(letters);
    }

    std::vector<char>& text() { return text_; }
    size_t original_size() const { return size_; }

    // A region's first and last positions in the copy.
    size_t first(size_t p) const { return map(p, false); }
    size_t last(size_t p) const { return map(p, true); }

private:
    size_t map(size_t p, bool last) const
    {
        auto it = std::upper_bound(cuts_.begin(), cuts_.end(), p, [](size_t v, const Cut& c) { return v < c.from; });
        if (it == cuts_.begin())
            return p;
        const Cut& c = *(it - 1);
        if (p < c.line_end || (p == c.line_end && last))
            // Past the cut: the "..." (a last position, its end).
            return c.shown_at + (last ? kEllipsis.size() : 0);
        return size_t(int64_t(p) - c.shift);
    }

    std::vector<Cut> cuts_;
    std::vector<char> text_;
    size_t size_ = 0;
};

// --- Decoding ---------------------------------------------------------------

class Decoder {
public:
    Decoder(std::string_view reply, ShownText& shown, const std::string& name, uint64_t max_values)
        : in_(reply), shown_(shown), max_values_(max_values),
          // Every region shares the location's copy and keeps it alive.
          loc_(std::make_unique<toml::detail::location>(name, std::move(shown.text())))
    {
    }

    Reply run()
    {
        Reply reply;
        in_.magic("the reply");
        const uint8_t ending = in_.u8("the ending");
        if (ending > uint8_t(Ending::Fault))
            in_.fail("the ending", "is none the reader knows");
        reply.ending = Ending(ending);
        reply.peak_kib = in_.varint("the reader's memory");
        if (reply.ending == Ending::Values) {
            reply.values = node(1);
            if (!reply.values.is_table())
                in_.fail("the document", "is not a table");
        } else {
            reply.message = std::string(in_.bytes("the message"));
        }
        if (in_.left() != 0)
            in_.fail("the reply", "goes on past its end");
        return reply;
    }

private:
    toml::detail::region region(size_t first, size_t last)
    {
        return toml::detail::region(*loc_, loc_->begin() + std::ptrdiff_t(shown_.first(first)),
                                    loc_->begin() + std::ptrdiff_t(shown_.last(last)));
    }

    toml::local_date date()
    {
        const uint64_t year = in_.varint("a year");
        const uint8_t month = in_.u8("a month");
        const uint8_t day = in_.u8("a day");
        if (year > 9999 || month > 11 || day < 1 || day > 31)
            in_.fail("a date", "is out of range");
        return toml::local_date(int(year), toml::month_t(month), day);
    }

    toml::local_time time()
    {
        const uint8_t h = in_.u8("an hour"), m = in_.u8("a minute"), s = in_.u8("a second");
        const uint64_t ms = in_.varint("a millisecond"), us = in_.varint("a microsecond"),
                       ns = in_.varint("a nanosecond");
        if (h > 23 || m > 59 || s > 60 || ms > 999 || us > 999 || ns > 999)
            in_.fail("a time", "is out of range");
        return toml::local_time(h, m, s, int(ms), int(us), int(ns));
    }

    // Each value takes at least its type and its place.
    uint64_t count(const char* what)
    {
        const uint64_t n = in_.varint(what);
        if (n > in_.left() / 2)
            in_.fail(what, "is more than the bytes that follow hold");
        return n;
    }

    toml::value node(uint32_t depth)
    {
        if (++values_ > max_values_)
            in_.fail("a value", "is one more than the reply may make");
        const uint8_t type = in_.u8("a type");
        bool placed = false;
        size_t first = 0, last = 0;
        if (const uint64_t f = in_.varint("a place")) {
            const uint64_t size = in_.varint("a place's size");
            if (f - 1 > shown_.original_size() || size > shown_.original_size() - (f - 1))
                in_.fail("a place", "lies outside the text");
            first = size_t(f - 1);
            last = first + size_t(size);
            placed = true;
        }
        toml::value v;
        switch (toml::value_t(type)) {
        case toml::value_t::boolean: {
            const uint8_t b = in_.u8("a boolean");
            if (b > 1)
                in_.fail("a boolean", "is neither true nor false");
            v = toml::value(toml::boolean(b != 0));
            break;
        }
        case toml::value_t::integer: v = toml::value(toml::integer(unzigzag(in_.varint("an integer")))); break;
        case toml::value_t::floating: {
            const uint64_t bits = in_.u64("a float");
            double f;
            std::memcpy(&f, &bits, sizeof f);
            v = toml::value(toml::floating(f));
            break;
        }
        case toml::value_t::string: {
            const uint8_t kind = in_.u8("a string's kind");
            if (kind > 1)
                in_.fail("a string's kind", "is neither basic nor literal");
            v = toml::value(toml::string(std::string(in_.bytes("a string")),
                                         kind ? toml::string_t::literal : toml::string_t::basic));
            break;
        }
        case toml::value_t::offset_datetime: {
            const toml::local_date d = date();
            const toml::local_time t = time();
            const int8_t oh = int8_t(in_.u8("an offset's hours")), om = int8_t(in_.u8("an offset's minutes"));
            if (oh < -23 || oh > 23 || om < -59 || om > 59 || (oh > 0 && om < 0) || (oh < 0 && om > 0))
                in_.fail("an offset", "is out of range");
            v = toml::value(toml::offset_datetime(d, t, toml::time_offset(oh, om)));
            break;
        }
        case toml::value_t::local_datetime: {
            const toml::local_date d = date();
            v = toml::value(toml::local_datetime(d, time()));
            break;
        }
        case toml::value_t::local_date: v = toml::value(date()); break;
        case toml::value_t::local_time: v = toml::value(time()); break;
        case toml::value_t::array: {
            if (depth > kMaxNesting)
                throw NestedTooDeep(fmt::format("arrays or tables nested deeper than {} levels", kMaxNesting));
            v = toml::value(toml::array());
            const uint64_t n = count("an array's length");
            auto& a = v.as_array();
            a.reserve(size_t(n));
            for (uint64_t i = 0; i < n; i++)
                a.push_back(node(depth + 1));
            break;
        }
        case toml::value_t::table: {
            if (depth > kMaxNesting)
                throw NestedTooDeep(fmt::format("arrays or tables nested deeper than {} levels", kMaxNesting));
            v = toml::value(toml::table());
            const uint64_t n = count("a table's size");
            auto& t = v.as_table();
            for (uint64_t i = 0; i < n; i++) {
                std::string key(in_.bytes("a key"));
                toml::value child = node(depth + 1);
                if (!t.emplace(std::move(key), std::move(child)).second)
                    in_.fail("a key", "is in its table twice");
            }
            break;
        }
        default: in_.fail("a type", "is none the reader knows");
        }
        if (placed)
            toml::detail::change_region(v, region(first, last));
        return v;
    }

    Bytes in_;
    ShownText& shown_;
    uint64_t max_values_;
    uint64_t values_ = 0;
    std::unique_ptr<toml::detail::location> loc_;
};

} // namespace

Reply decode_reply(std::string_view reply, std::string_view text, const std::string& file_name, uint64_t max_values)
{
    ShownText shown(library_text(text));
    return Decoder(reply, shown, file_name, max_values).run();
}

std::string cut_quoted_lines(std::string_view message)
{
    // The library quotes a line as " <number> | <line>" and marks it below
    // with "<blanks> | <blanks><marks> <note>"; the marks' column moves to
    // the "..." when it lies past the cut.
    std::string out;
    size_t at = 0;
    while (at <= message.size()) {
        size_t end = message.find('\n', at);
        if (end == std::string_view::npos)
            end = message.size();
        std::string_view line = message.substr(at, end - at);
        size_t bar = line.find(" | ");
        bool quote = false, mark = false;
        if (bar != std::string_view::npos && bar > 0 && line[0] == ' ') {
            const std::string_view lead = line.substr(0, bar);
            const size_t digits = lead.find_first_not_of(' ');
            quote = digits != std::string_view::npos &&
                    lead.find_first_not_of("0123456789", digits) == std::string_view::npos;
            mark = digits == std::string_view::npos;
        }
        const size_t body = bar + 3;
        if ((quote || mark) && line.size() - body > kQuotedLineBytes) {
            const std::string_view rest = line.substr(body);
            out.append(line.substr(0, body));
            if (quote) {
                out.append(rest.substr(0, cut_point(rest.data(), rest.size())));
                out.append(kEllipsis);
            } else {
                // blanks up to the column, then the marks and the note
                const size_t column = std::min(rest.find_first_not_of(' '), rest.size());
                const size_t marks_end = std::min(rest.find(' ', column), rest.size());
                const std::string_view note = rest.substr(marks_end);
                const size_t shown_column = std::min(column, kQuotedLineBytes);
                out.append(shown_column, ' ');
                // The marks end under the "..." at the latest ("^---" whole).
                const size_t room = std::max<size_t>(kQuotedLineBytes + kEllipsis.size() - shown_column, 4);
                out.append(rest.substr(column, std::min(marks_end - column, room)));
                out.append(note.substr(0, cut_point(note.data(), note.size())));
                if (note.size() > kQuotedLineBytes)
                    out.append(kEllipsis);
            }
        } else {
            out.append(line);
        }
        if (end == message.size())
            break;
        out.push_back('\n');
        at = end + 1;
    }
    return out;
}

// --- The reader's process ----------------------------------------------------

namespace {

// What the helper's job works on.
struct Job {
    std::string_view text;
    std::string name;
    std::string reply;
};

// The text as a stream the library reads (and measures) in place.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(std::string_view text)
    {
        char* b = const_cast<char*>(text.data());
        setg(b, b, b + text.size());
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback()
                                                                                         : egptr() - eback();
        return seekpos(pos_type(base + off), std::ios_base::in);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        if (off_type(pos) < 0 || off_type(pos) > egptr() - eback())
            return pos_type(off_type(-1));
        setg(eback(), eback() + off_type(pos), egptr());
        return pos;
    }
};

// A fault the reader meets on a document (the library's crash or abort) is
// the document's; the same signal sent from outside (a kill, a tool that
// watches the program) says nothing of it. Only the reader can tell the two
// apart, so before it dies by a fault of its own it writes this word on its
// reply descriptor: a reply whose ending is Fault and whose message is the
// signal's number in two digits. A reader that dies without it was ended
// from outside.
char s_fault_word[32];
size_t s_fault_word_size = 0;
size_t s_fault_digits_at = 0;
// The actions in place before ours (the stack guard's, for a fault below
// the job's stack).
struct sigaction s_before_fault[NSIG];
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

void reader_fault(int sig, siginfo_t* info, void* context)
{
    // Raised by the kernel for what an instruction did (si_code above 0),
    // or by the reader itself (abort raises its signal at its own thread).
    const bool own = info && (info->si_code > 0 || ((info->si_code == SI_TKILL || info->si_code == SI_USER) &&
                                                     info->si_pid == getpid()));
    if (own) {
        // A run off the stack ends with the guard's own status.
        const struct sigaction& before = s_before_fault[sig];
        if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction)
            before.sa_sigaction(sig, info, context);
        s_fault_word[s_fault_digits_at] = char('0' + sig / 10 % 10);
        s_fault_word[s_fault_digits_at + 1] = char('0' + sig % 10);
        for (size_t at = 0; at < s_fault_word_size;) {
            const ssize_t n = write(PLATFORM_HELPER_REPLY_FD, s_fault_word + at, s_fault_word_size - at);
            if (n <= 0 && errno != EINTR)
                break;
            at += n > 0 ? size_t(n) : 0;
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void watch_own_faults()
{
    static bool s_watching = false;
    if (s_watching)
        return;
    s_watching = true;
    const std::string reply = encode_ending(Ending::Fault, "00");
    std::string word;
    put_u64(word, reply.size());
    word += reply;
    std::memcpy(s_fault_word, word.data(), word.size());
    s_fault_word_size = word.size();
    s_fault_digits_at = word.size() - 2;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = reader_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (const int sig : kFaultSignals)
        sigaction(sig, &sa, &s_before_fault[sig]);
}

void parse_job(void* arg)
{
    Job& job = *static_cast<Job*>(arg);
    watch_own_faults();
    try {
        TextBuffer buffer(job.text);
        std::istream in(&buffer);
        const toml::value root = toml::parse(in, job.name);
        const auto* r = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(root));
        // Positions count in the library's own copy, the text with a line
        // feed added where it ends without one: library_text.
        const std::vector<char> none;
        job.reply = encode_values(root, r ? *r->source() : none, platform_helper_peak_kib());
    } catch (const std::bad_alloc&) {
        // Under the machine's own data limit, below the allowance, memory
        // that ran out says nothing of the document.
        const uint64_t machine = platform_helper_machine_data_limit();
        job.reply = machine ? encode_ending(Ending::MachineLimit, std::to_string(machine), platform_helper_peak_kib())
                            : encode_ending(Ending::OutOfMemory, "", platform_helper_peak_kib());
    } catch (const toml::syntax_error& e) {
        job.reply = encode_ending(Ending::SyntaxError, e.what(), platform_helper_peak_kib());
    } catch (const toml::internal_error& e) {
        job.reply = encode_ending(Ending::InternalError, e.what(), platform_helper_peak_kib());
    } catch (const std::exception& e) {
        job.reply = encode_ending(Ending::OtherError, e.what(), platform_helper_peak_kib());
    } catch (...) {
        job.reply = encode_ending(Ending::OtherError, "an exception of no known type", platform_helper_peak_kib());
    }
}

// The documents of one start, read one after another on the limited
// thread, each reply written as soon as it is made: the parent bounds each
// reading by the processor time the reader used since the reply before.
struct Jobs {
    std::vector<Job> each;
    bool written = true;
};

void frame_header(std::string& out, uint64_t size) { put_u64(out, size); }

void parse_jobs(void* arg)
{
    Jobs& jobs = *static_cast<Jobs*>(arg);
    for (Job& job : jobs.each) {
        parse_job(&job);
        std::string frame;
        frame.reserve(8);
        frame_header(frame, job.reply.size());
        if (platform_fd_write_all(PLATFORM_HELPER_REPLY_FD, frame.data(), frame.size()) != 0 ||
            platform_fd_write_all(PLATFORM_HELPER_REPLY_FD, job.reply.data(), job.reply.size()) != 0) {
            jobs.written = false;
            return;
        }
        std::string().swap(job.reply);
    }
}

// The helper: the whole run of a start of this program as a reader. Only
// what the jobs need runs: the program's other static objects are not made,
// and none is destroyed.
[[noreturn]] void run_helper()
{
    if (platform_helper_begin() != 0)
        platform_helper_exit(120);
    uint64_t size = 0;
    uint8_t* input = platform_helper_read_input(uint64_t(1) << 40, &size);
    if (!input)
        platform_helper_exit(121);
    Jobs jobs;
    PlatformHelperLimits limits{};
    try {
        Bytes in(std::string_view(reinterpret_cast<const char*>(input), size_t(size)));
        in.magic("the input");
        limits.memory_bytes = uint64_t(in.u32("the memory")) << 20;
        limits.stack_bytes = uint64_t(in.u32("the stack")) << 10;
        const uint32_t count = in.u32("the count");
        if (count == 0 || count > in.left())
            platform_helper_exit(122);
        jobs.each.resize(count);
        for (Job& job : jobs.each) {
            job.name = std::string(in.bytes("the name"));
            job.text = in.bytes("the text");
        }
        if (in.left() != 0)
            platform_helper_exit(122);
    } catch (const std::exception&) {
        platform_helper_exit(122);
    }
    if (const int32_t err = platform_helper_run_limited(&limits, parse_jobs, &jobs); err != 0)
        platform_helper_exit(err == ENOMEM ? kExitNoMemoryToRead : 123);
    platform_helper_exit(jobs.written ? 0 : 124);
}

// Runs before any other static object of the program is made: a start as a
// reader is caught here and never reaches main.
__attribute__((constructor(101))) void toml_reader_entry(int argc, char** argv, char**)
{
    if (argc != 2 || !argv || !argv[1] || std::strcmp(argv[1], kHelperMarker) != 0)
        return;
    run_helper();
}

// The signal a reply (its size, then its bytes) tells of as the reader's own
// fault, or 0.
int own_fault(const uint8_t* output, uint64_t size)
{
    if (!output || size == 0)
        return 0;
    try {
        Bytes in(std::string_view(reinterpret_cast<const char*>(output), size_t(size)));
        if (in.u64("the reply's size") != in.left())
            return 0;
        in.magic("the reply");
        if (in.u8("the ending") != uint8_t(Ending::Fault))
            return 0;
        (void)in.varint("the reader's memory");
        const std::string_view digits = in.bytes("the message");
        if (in.left() != 0 || digits.size() != 2 || !std::isdigit(uint8_t(digits[0])) ||
            !std::isdigit(uint8_t(digits[1])))
            return 0;
        return (digits[0] - '0') * 10 + (digits[1] - '0');
    } catch (const MalformedReply&) {
        return 0;
    }
}

#ifndef KV_TOML_READER_ALONE
// The reader program's bytes, carried in this one (embedded.S).
extern "C" const unsigned char kv_toml_reader_program[];
extern "C" const unsigned char kv_toml_reader_program_end[];
#endif

// The reader program as an executable in memory, made at the first
// reading; below 1 when it could not be made.
int reader_in_memory()
{
#ifdef KV_TOML_READER_ALONE
    return -ENOSYS;
#else
    static const int s_fd = platform_program_in_memory(
        "kestrovan-toml-reader", kv_toml_reader_program, uint64_t(kv_toml_reader_program_end - kv_toml_reader_program));
    return s_fd;
#endif
}

// Set once the system would not start the reader from memory (a policy
// that forbids running what is not a file, a tool that does not know the
// call): every reading then starts this very program as the reader, as a
// start before main catches it, at the price of its start.
std::atomic<bool> s_self_start{false};
std::atomic<bool> s_refuse_memory_for_tests{false};

} // namespace

void refuse_reader_in_memory_for_tests(bool refuse)
{
    s_refuse_memory_for_tests = refuse;
    s_self_start = false;
}

namespace {

std::string seconds(uint32_t ms) { return ms % 1000 ? fmt::format("{:g}", ms / 1000.0) : std::to_string(ms / 1000); }

// Takes one whole reply for the document it answers.
void take_reply(Reading& reading, std::string_view reply, const Document& doc, const Limits& limits)
{
    try {
        // No more values than the reader could hold in its memory: each
        // takes more than 128 bytes there.
        reading.reply = decode_reply(reply, doc.text, doc.file_name, (uint64_t(limits.memory_mib) << 20) / 128);
        reading.replied = true;
        if (reading.reply.ending == Ending::Fault) {
            // A word of a fault, and then no end by it: not a reply.
            reading.replied = false;
            reading.not_read = true;
            reading.refusal = "the TOML reader said it crashed, and went on";
        } else if (reading.reply.ending == Ending::OutOfMemory) {
            // As the processor time: the machine's and the tools' as much
            // as the document's.
            reading.replied = false;
            reading.not_read = true;
            reading.refusal = fmt::format("the TOML reader needed more than {} MiB", limits.memory_mib);
        } else if (reading.reply.ending == Ending::MachineLimit) {
            reading.replied = false;
            reading.not_read = true;
            const uint64_t bytes = std::strtoull(reading.reply.message.c_str(), nullptr, 10);
            reading.refusal = fmt::format("the TOML reader ran out of memory under the machine's data limit "
                                          "(ulimit -d, {} KiB), below the {} MiB a reading may use",
                                          bytes >> 10, limits.memory_mib);
        }
    } catch (const NestedTooDeep& e) {
        reading.refusal = e.what();
    } catch (const MalformedReply& e) {
        reading.refusal = fmt::format("the TOML reader's reply is malformed: {}", e.what());
        reading.not_read = true;
    } catch (const std::bad_alloc&) {
        reading.refusal = "the TOML reader's reply does not fit in memory";
        reading.not_read = true;
    }
}

// How the reading the reader was on when it ended went: own, own_size are
// the bytes it wrote after its last whole reply.
void judge_ending(Reading& reading, const PlatformHelperResult& result, const uint8_t* own, uint64_t own_size,
                  const Limits& limits)
{
    if (result.cpu_exceeded) {
        // What a reading costs depends on the machine and the tools around
        // the program (a build without optimization, valgrind) as much as
        // on the document: it is refused for this run, and nothing is done
        // to its file.
        reading.refusal = fmt::format("the TOML reader took longer than {} s of processor time", seconds(limits.cpu_ms));
        reading.not_read = true;
    } else if (result.timed_out) {
        // The machine gave it no time: nothing is known of the document.
        reading.refusal = fmt::format("the TOML reader did not finish within {} s on the clock (the machine is stalled "
                                      "or too busy)",
                                      seconds(limits.clock_ms));
        reading.not_read = true;
    } else if (result.overflowed) {
        reading.refusal = fmt::format("the TOML reader replied more than {} MiB", limits.memory_mib);
    } else if (result.signal != 0) {
        // The document's only when the reader said the fault was its own.
        const int sig = own_fault(own, own_size);
        if (sig == result.signal) {
            reading.refusal = fmt::format("the TOML reader crashed (signal {})", sig);
        } else if (result.signal == SIGXCPU) {
            // The kernel's guard past the bound kept here, or a kill.
            reading.refusal = fmt::format("the TOML reader was ended from outside by SIGXCPU (signal {}) after {} ms "
                                          "of processor time",
                                          result.signal, result.job_cpu_ns / 1000000);
            reading.not_read = true;
        } else {
            reading.refusal = fmt::format("the TOML reader was ended from outside (signal {})", result.signal);
            reading.not_read = true;
        }
    } else if (result.exited && result.exit_code == PLATFORM_HELPER_EXIT_STACK) {
        reading.refusal = fmt::format("the TOML reader ran out of its {} KiB stack (arrays or tables nested too "
                                      "deep)",
                                      limits.stack_kib);
    } else if (!result.exited) {
        reading.refusal = "the TOML reader ended, and how it ended cannot be known";
        reading.not_read = true;
    } else if (result.exit_code == kExitNoMemoryToRead) {
        if (const uint64_t machine = platform_process_data_limit())
            reading.refusal = fmt::format("the TOML reader could not get the memory to start reading under the "
                                          "machine's data limit (ulimit -d, {} KiB)",
                                          machine >> 10);
        else
            reading.refusal = "the TOML reader could not get the memory to start reading (the machine is out of memory)";
        reading.not_read = true;
    } else if (result.exit_code != 0) {
        reading.refusal = fmt::format("the TOML reader failed (exit status {})", result.exit_code);
        reading.not_read = true;
    } else if (own_size == 0) {
        reading.refusal = "the TOML reader ended without a reply";
        reading.not_read = true;
    } else {
        reading.refusal = "the TOML reader's reply is malformed: it ends within a reply";
        reading.not_read = true;
    }
}

// The whole replies at the start of output: each is its size (8 bytes) and
// then its bytes.
uint32_t whole_replies(void*, const uint8_t* output, uint64_t size)
{
    uint64_t at = 0;
    uint32_t n = 0;
    while (size - at >= 8) {
        uint64_t length = 0;
        for (int i = 0; i < 8; i++)
            length |= uint64_t(output[at + i]) << (8 * i);
        if (length > size - at - 8)
            break;
        at += 8 + length;
        n++;
    }
    return n;
}

} // namespace

std::vector<Reading> read_many(const std::vector<Document>& docs, const Limits& limits, const char* program)
{
    std::vector<Reading> readings(docs.size());
    size_t next = 0;
    while (next < docs.size()) {
        const size_t count = docs.size() - next;
        std::string input;
        size_t bytes = 64;
        for (size_t i = next; i < docs.size(); i++)
            bytes += 32 + docs[i].file_name.size() + docs[i].text.size();
        input.reserve(bytes);
        input.append(kMagic, sizeof kMagic);
        put_u8(input, kVersion);
        put_u32(input, limits.memory_mib);
        put_u32(input, limits.stack_kib);
        put_u32(input, uint32_t(count));
        for (size_t i = next; i < docs.size(); i++) {
            put_bytes(input, docs[i].file_name);
            put_bytes(input, docs[i].text);
        }

        const char* argv[] = {program ? program : platform_self_exe(), kHelperMarker, nullptr};
        PlatformHelperRun run{};
        if (!program && !s_self_start.load()) {
            run.exec_fd = reader_in_memory();
            if (run.exec_fd > 0)
                argv[0] = "kestrovan-toml-reader";
            else
                s_self_start = true;
        }
        run.argv = argv;
        run.input = input.data();
        run.input_size = input.size();
        // A reply holds less than the memory its values took in the reader.
        run.max_output = (uint64_t(limits.memory_mib) << 20) * count;
        run.cpu_ms = limits.cpu_ms;
        run.deadline_ms = limits.clock_ms;
        run.jobs = uint32_t(count);
        run.jobs_done = whole_replies;
        PlatformHelperResult result{};
        s_started++;
        int32_t rc = run.exec_fd > 0 && s_refuse_memory_for_tests.load() ? EACCES
                                                                           : platform_process_run_helper(&run, &result);
        if (rc != 0 && run.exec_fd > 0) {
            s_self_start = true;
            argv[0] = platform_self_exe();
            run.exec_fd = 0;
            rc = platform_process_run_helper(&run, &result);
        }
        if (rc != 0) {
            for (size_t i = next; i < docs.size(); i++) {
                readings[i].refusal = fmt::format("the TOML reader could not be started: {}", std::strerror(rc));
                readings[i].not_read = true;
            }
            break;
        }
        std::unique_ptr<uint8_t, decltype(&std::free)> output(result.output, &std::free);
        // The replies it made, each for its document, and where each starts.
        const uint8_t* out = output.get();
        const uint32_t whole = whole_replies(nullptr, out, result.output_size);
        std::vector<uint64_t> starts;
        uint64_t at = 0;
        for (uint32_t k = 0; k < whole; k++) {
            starts.push_back(at);
            uint64_t length = 0;
            for (int i = 0; i < 8; i++)
                length |= uint64_t(out[at + i]) << (8 * i);
            at += 8 + length;
        }
        // The last is the word of a fault when the reader died by the
        // signal it names: the reading it was on then.
        size_t replies = whole;
        if (whole > 0 && result.signal != 0 && own_fault(out + starts.back(), at - starts.back()) == result.signal)
            replies--;
        for (size_t k = 0; k < replies; k++) {
            Reading& reading = readings[next + k];
            reading.elapsed_ns = result.elapsed_ns;
            reading.cpu_ns = result.cpu_ns;
            const uint64_t end = k + 1 < starts.size() ? starts[k + 1] : at;
            take_reply(reading, std::string_view(reinterpret_cast<const char*>(out) + starts[k] + 8,
                                                 size_t(end - starts[k] - 8)),
                       docs[next + k], limits);
        }
        if (next + replies >= docs.size())
            break;
        // The reader ended on this document.
        const uint64_t rest = replies < whole ? starts.back() : at;
        Reading& reading = readings[next + replies];
        reading.elapsed_ns = result.elapsed_ns;
        reading.cpu_ns = result.cpu_ns;
        judge_ending(reading, result, out + rest, result.output_size - rest, limits);
        next += replies + 1;
    }
    return readings;
}

Reading read(std::string_view text, const std::string& file_name, const Limits& limits, const char* program)
{
    return std::move(read_many({Document{text, file_name}}, limits, program)[0]);
}

uint64_t readings_started() { return s_started.load(); }

} // namespace KestrovanV4::toml_reader
