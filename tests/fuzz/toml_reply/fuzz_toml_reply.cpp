// Arbitrary bytes as the TOML reader's reply, decoded against a text its
// places count in (the input: two bytes of the text's length, the text, then
// the reply): the decoder refuses it, saying where and why, or decodes it,
// never reading outside the reply, recursing without bound or making more
// values than it may; and what it decodes, encoded again, decodes to the
// same values (floats by their bits).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/toml_reader.h"
#include "tests/support/toml_compare.h"

namespace {

namespace tr = KestrovanV4::toml_reader;

[[noreturn]] void broken(const std::string& what)
{
    std::fprintf(stderr, "fuzz_toml_reply: %s\n", what.c_str());
    std::abort();
}

const std::vector<char>& source_of(const toml::value& v)
{
    static const std::vector<char> kNone;
    const auto* r = dynamic_cast<const toml::detail::region*>(toml::detail::get_region(v));
    return r ? *r->source() : kNone;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t n = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, n);
    const std::string_view reply(reinterpret_cast<const char*>(data) + 2 + n, size - 2 - n);
    tr::Reply decoded;
    try {
        decoded = tr::decode_reply(reply, text, "fuzz.toml", 1u << 16);
    } catch (const tr::MalformedReply&) {
        return 0;
    }
    if (decoded.ending != tr::Ending::Values)
        return 0;
    // The places of a text with lines past the cut are the copy's own, so
    // only the values.
    const std::string again = tr::encode_values(decoded.values, source_of(decoded.values));
    try {
        const tr::Reply back = tr::decode_reply(again, text, "fuzz.toml", 1u << 16);
        const std::string d = kvtest::toml_difference(back.values, decoded.values, "", 0);
        if (!d.empty())
            broken("values encoded and decoded again differ: " + d);
    } catch (const tr::MalformedReply& e) {
        broken(std::string("values encoded again are refused: ") + e.what());
    }
    return 0;
}
