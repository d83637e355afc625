// Reading TOML documents: their bytes checked, then the library's reading of
// them in a process of its own.
#include "config/toml_access.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "config/config_shared.h"
#include "config/toml_reader.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace KestrovanV4 {

namespace toml_access {

namespace {

std::atomic<uint32_t> s_test_ms{0};
std::atomic<uint32_t> s_test_mib{0};
std::atomic<uint32_t> s_test_clock{0};

std::string too_large(const DocumentKind& kind)
{
    return fmt::format("larger than {} bytes, too large for a {}", kind.max_bytes, kind.name);
}

} // namespace

namespace {

// The name the library is given for a file: it copies it into every value
// it makes, so a path of thousands of bytes would multiply the document's
// cost. Past the length of one file name it is given the file's own name,
// and its syntax errors get the whole path back.
std::string library_name(const std::string& full_name)
{
    return full_name.size() <= PLATFORM_NAME_MAX ? full_name : std::filesystem::path(full_name).filename().string();
}

// What parse_text throws for a text whose bytes are no document of the kind,
// before any reader starts, or null.
std::exception_ptr refused_bytes(std::string_view text, const DocumentKind& kind)
{
    if (text.size() > kind.max_bytes)
        return std::make_exception_ptr(DocumentRefused(too_large(kind)));
    size_t bad = 0;
    if (!platform_utf8_valid(text.data(), text.size(), &bad))
        return std::make_exception_ptr(
            DocumentRefused(fmt::format("not UTF-8 text: byte {} (0x{:02X}) does not start a valid UTF-8 sequence", bad,
                                        static_cast<unsigned char>(text[bad]))));
    return nullptr;
}

toml_reader::Limits limits_of(const DocumentKind& kind)
{
    const uint32_t test_ms = s_test_ms.load(), test_mib = s_test_mib.load(), test_clock = s_test_clock.load();
    return {test_ms ? test_ms : kind.max_cpu_ms, test_clock ? test_clock : clock_guard_ms(kind),
            test_mib ? test_mib : kind.max_memory_mib, kReaderStackKiB};
}

// The values of one reading, or what parse_text throws for it.
Parsed finish(toml_reader::Reading& reading, const std::string& file_name, const std::string& full_name)
{
    Parsed out;
    if (!reading.replied) {
        out.error = reading.not_read ? std::make_exception_ptr(DocumentUnread(reading.refusal))
                                     : std::make_exception_ptr(DocumentRefused(reading.refusal));
        return out;
    }
    toml_reader::Reply& reply = reading.reply;
    if (reply.ending == toml_reader::Ending::Values) {
        out.value = std::move(reply.values);
        return out;
    }
    std::string what = toml_reader::cut_quoted_lines(reply.message);
    if (file_name.size() != full_name.size()) {
        const std::string from = " --> " + file_name + "\n";
        const std::string to = " --> " + full_name + "\n";
        for (size_t at = what.find(from); at != std::string::npos; at = what.find(from, at + to.size()))
            what.replace(at, from.size(), to);
    }
    switch (reply.ending) {
    case toml_reader::Ending::SyntaxError:
        out.error = std::make_exception_ptr(toml::syntax_error(what, toml::source_location()));
        break;
    case toml_reader::Ending::InternalError:
        out.error = std::make_exception_ptr(toml::internal_error(what, toml::source_location()));
        break;
    default: out.error = std::make_exception_ptr(std::runtime_error(what)); break;
    }
    return out;
}

} // namespace

std::vector<Parsed> parse_texts(const std::vector<NamedText>& texts, const DocumentKind& kind)
{
    std::vector<Parsed> out(texts.size());
    std::vector<toml_reader::Document> docs;
    std::vector<size_t> which;
    for (size_t i = 0; i < texts.size(); i++) {
        if ((out[i].error = refused_bytes(texts[i].text, kind)))
            continue;
        docs.push_back({texts[i].text, library_name(texts[i].file_name)});
        which.push_back(i);
    }
    if (docs.empty())
        return out;
    std::vector<toml_reader::Reading> readings = toml_reader::read_many(docs, limits_of(kind));
    for (size_t k = 0; k < docs.size(); k++)
        out[which[k]] = finish(readings[k], docs[k].file_name, texts[which[k]].file_name);
    return out;
}

toml::value parse_text(std::string_view text, const std::string& full_name, const DocumentKind& kind)
{
    if (std::exception_ptr refused = refused_bytes(text, kind))
        std::rethrow_exception(refused);
    const std::string file_name = library_name(full_name);
    toml_reader::Reading reading = toml_reader::read(text, file_name, limits_of(kind));
    Parsed parsed = finish(reading, file_name, full_name);
    if (parsed.error)
        std::rethrow_exception(parsed.error);
    return std::move(parsed.value);
}

void limit_reader_for_tests(uint32_t max_cpu_ms, uint32_t max_memory_mib)
{
    s_test_ms = max_cpu_ms;
    s_test_mib = max_memory_mib;
}

void limit_reader_clock_for_tests(uint32_t clock_ms) { s_test_clock = clock_ms; }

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
