// Arbitrary bytes on the road every TOML document takes: the reader that
// parses it in a process of its own, and the decoder of the reader's reply.
//
// An input that begins with a zero byte is a reply (a text for its places,
// two bytes of length before it, then the reply's bytes): the decoder
// refuses it or decodes it, and what it decodes, encoded again, decodes to
// the same values. Any other input is a document, read through the reader
// under short bounds: refused, the library's syntax error, or values; the
// values and the syntax error are the library's own, as it reads the
// document in this process where the reader showed it does so without
// harm, and the values, encoded and decoded again, are the same. Values
// are compared by their bits (a NaN is the same NaN, -0.0 is not 0.0).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "config/toml_access.h"
#include "config/toml_reader.h"
#include "tests/support/toml_compare.h"

namespace {

namespace ta = KestrovanV4::toml_access;
namespace tr = KestrovanV4::toml_reader;

[[noreturn]] void broken(const std::string& what)
{
    std::fprintf(stderr, "fuzz_toml_reader: %s\n", what.c_str());
    std::abort();
}

const std::vector<char>& source_of(const toml::value& v)
{
    static const std::vector<char> kNone;
    const auto* r = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(v));
    return r ? *r->source() : kNone;
}

// Encoded and decoded again over the same text, the values are the same.
void check_round_trip(const toml::value& values, std::string_view text)
{
    const std::string again = tr::encode_values(values, source_of(values));
    try {
        const tr::Reply back = tr::decode_reply(again, text, "fuzz.toml", uint64_t(1) << 32);
        // Places past a cut line are the copy's own, so only the values.
        const std::string d = kvtest::toml_difference(back.values, values, "", 0);
        if (!d.empty())
            broken("values encoded and decoded again differ: " + d);
    } catch (const tr::MalformedReply& e) {
        broken(std::string("values encoded again are refused: ") + e.what());
    }
}

void fuzz_reply(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    const size_t n = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, n);
    const std::string_view reply(reinterpret_cast<const char*>(data) + 2 + n, size - 2 - n);
    tr::Reply decoded;
    try {
        decoded = tr::decode_reply(reply, text, "fuzz.toml", 1u << 16);
    } catch (const tr::MalformedReply&) {
        return;
    }
    if (decoded.ending == tr::Ending::Values)
        check_round_trip(decoded.values, text);
}

toml::value parse_here(const std::string& text)
{
    std::istringstream in(text);
    return toml::parse(in, "fuzz.toml");
}

void fuzz_document(const std::string& text)
{
    // Bounds a fuzzed input never needs more of: the reading of one that
    // does is refused.
    ta::limit_reader_for_tests(2000, 256);
    try {
        const toml::value read = ta::parse_text(text, "fuzz.toml", ta::kTranslationTable);
        const std::string d = kvtest::toml_difference(read, parse_here(text), "", tr::kQuotedLineBytes);
        if (!d.empty())
            broken("read otherwise than the library reads it: " + d);
        check_round_trip(read, text);
    } catch (const toml::syntax_error& e) {
        try {
            parse_here(text);
            broken("a syntax error the library does not raise");
        } catch (const toml::syntax_error& here) {
            if (tr::cut_quoted_lines(here.what()) != e.what())
                broken(std::string("another syntax error than the library's:\n") + e.what());
        }
    } catch (const ta::DocumentRefused&) {
    } catch (const std::exception&) {
        // The library's other errors, as it raised them.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0 && data[0] == 0)
        fuzz_reply(data + 1, size - 1);
    else
        fuzz_document(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
