// Arbitrary bytes as a TOML document on the road every document takes: read
// by the library in a process of its own under short bounds, the reader's
// reply decoded, and the values rebuilt. The document is refused, or gives
// the library's syntax error, or values; the values and the syntax error
// are the library's own, as it reads the document in this process (where
// the reader showed it does so without harm), values compared by their bits
// (a NaN is the same NaN, -0.0 is not 0.0); and the values, encoded and
// decoded again, are the same. (The decoder alone, on arbitrary replies:
// fuzz_toml_reply.)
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

toml::value parse_here(const std::string& text)
{
    std::istringstream in(text);
    return toml::parse(in, "fuzz.toml");
}

void fuzz_document(const std::string& text)
{
    // A time a fuzzed input never needs more of: the reading of one that
    // does is refused.
    ta::limit_reader_for_tests(2000, 0);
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
    fuzz_document(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
