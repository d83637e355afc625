// How a declarative package's patches become guarded writes: which apply
// under the selection, in which order, and the bytes a literal, an encoded
// option value or a set of sparse fields produces.
#include <algorithm>
#include <limits>

#include "mods/mod_resolution.h"

namespace KestrovanV4 {

namespace {

using Write = ModResolution::Write;

// Offsets count from the start of the patch's guard bytes (expected), not from the target.
struct Span {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

// The manifest reader keeps encoded values inside their guard; a record
// built any other way is held to the same rule rather than written past it.
bool spans_fit(const std::vector<Span>& spans, size_t guard)
{
    for (const Span& s : spans) {
        // The size is compared with what is left after the offset, because offset + size could
        // wrap round in 64 bits. With a guard of 4, two bytes at offset 3 fail since 2 > 1, while
        // an empty span at offset 4 still fits.
        if (s.offset > guard || s.bytes.size() > guard - s.offset)
            return false;
    }
    return true;
}

bool integer_predicate_holds(const ModPackage& package, const ModSelection& selection, const ModPatch& patch)
{
    int64_t n = 0;
    // Text that is not a canonical integer makes every comparison false, ne included, so the patch
    // is left out.
    if (!parse_canonical_int64(effective_option_value(package, selection, patch.feature, patch.when_integer_option), n))
        return false;
    const int64_t v = patch.when_integer_value;
    switch (patch.when_integer_op) {
    case ModIntegerPredicateOp::eq: return n == v;
    case ModIntegerPredicateOp::ne: return n != v;
    case ModIntegerPredicateOp::lt: return n < v;
    case ModIntegerPredicateOp::le: return n <= v;
    case ModIntegerPredicateOp::gt: return n > v;
    case ModIntegerPredicateOp::ge: return n >= v;
    }
    return false;
}

bool patch_selected(const ModPackage& package, const ModSelection& selection, const ModPatch& patch)
{
    if (!mod_feature_on(package, selection, patch.feature))
        return false;
    if (!conditions_match(package, selection, patch.feature, patch.when))
        return false;
    return !patch.has_when_integer || integer_predicate_holds(package, selection, patch);
}

// The option's value plus the addend, when it is a canonical integer and the
// sum lies in 0 to the encoding's largest value.
bool encoded_value(const std::string& text, int64_t addend, ModValueEncoding encoding, uint64_t& out)
{
    int64_t v = 0;
    if (!parse_canonical_int64(text, v))
        return false;
    // Both limits are tested before adding, since signed overflow is undefined. With an addend of
    // 5 and v three below the maximum, v > max - 5 holds and the value is refused; the next test
    // mirrors this for negative addends.
    if (addend > 0 && v > std::numeric_limits<int64_t>::max() - addend)
        return false;
    if (addend < 0 && v < std::numeric_limits<int64_t>::min() - addend)
        return false;
    const int64_t x = v + addend;
    if (x < 0 || uint64_t(x) > mod_encoding_max(encoding))
        return false;
    out = uint64_t(x);
    return true;
}

// The spans an encoded value occupies, relative to where it is placed: one
// little-endian run, or the two immediates of a LUI/ORI pair.
std::vector<Span> encode(uint64_t x, ModValueEncoding encoding, uint64_t at)
{
    // The halves go into the low two bytes of two consecutive little-endian instruction words,
    // high half first. For x = 0x80129ABC that is 12 80 at the offset and BC 9A four bytes on. ORI
    // zero-extends its immediate, so the high half needs no carry correction.
    if (encoding == ModValueEncoding::mips_lui_ori_u32) {
        return {{at, {uint8_t(x >> 16), uint8_t(x >> 24)}}, {at + 4, {uint8_t(x), uint8_t(x >> 8)}}};
    }
    Span s{at, {}};
    // The lowest byte comes first: 0x1234 at width 2 gives 34 12.
    for (uint64_t i = 0; i < mod_encoding_width(encoding); ++i)
        s.bytes.push_back(uint8_t(x >> (8 * i)));
    return {s};
}

bool encoded_patch(const ModPackage& package, const ModSelection& selection, const ModPatch& patch, Write& w,
                   std::vector<std::string>& errors)
{
    const std::string value = effective_option_value(package, selection, patch.feature, patch.replace_from_option);
    // A value equal to the option's default ends here, before any encoding, so it yields neither a
    // write nor an error even if it could not be encoded.
    if (patch.omit_when_default) {
        const ModOption* option = find_option(package, patch.feature, patch.replace_from_option);
        if (option && value == option->default_value)
            return false;
    }
    uint64_t x = 0;
    // An instruction pair starts at byte 0 of the guard and replace_from_offset is not used for
    // it. Its second immediate ends at byte 6, so a shorter guard is refused by spans_fit.
    const uint64_t at = patch.encoding == ModValueEncoding::mips_lui_ori_u32 ? 0 : patch.replace_from_offset;
    // encoded_value has to run first because it fills x for encode; the || also skips the fit test
    // when there is no value to place.
    if (!encoded_value(value, patch.addend, patch.encoding, x) ||
        !spans_fit(encode(x, patch.encoding, at), patch.expected.size())) {
        errors.push_back(package.id + "/" + patch.feature + ": could not encode replace_from option " +
                         patch.replace_from_option);
        return false;
    }
    // Starting from the guard bytes means that everything outside the encoded spans is written
    // back unchanged, and the write is as long as its guard.
    w.bytes = patch.expected;
    for (const Span& s : encode(x, patch.encoding, at))
        std::copy(s.bytes.begin(), s.bytes.end(), w.bytes.begin() + long(s.offset));
    // A result equal to the guard is dropped as having no effect, except under omit_when_default,
    // where a value other than the default still counts as a write.
    return w.bytes != patch.expected || patch.omit_when_default;
}

bool sparse_patch(const ModPackage& package, const ModSelection& selection, const ModPatch& patch, Write& w,
                  std::vector<std::string>& errors)
{
    std::vector<Span> spans;
    for (const ModPatchField& f : patch.fields) {
        // A field with literal bytes uses them and never looks at its option.
        if (!f.replace.empty()) {
            spans.push_back({f.offset, f.replace});
            continue;
        }
        uint64_t x = 0;
        if (!encoded_value(effective_option_value(package, selection, patch.feature, f.option), f.addend, f.encoding,
                           x) ||
            !spans_fit(encode(x, f.encoding, f.offset), patch.expected.size())) {
            errors.push_back(package.id + "/" + patch.feature + ": could not encode sparse field option " + f.option);
            return false;
        }
        for (Span& s : encode(x, f.encoding, f.offset))
            spans.push_back(std::move(s));
    }
    // Literal spans are measured here for the first time. The comparison below reads expected at
    // each offset, so a span outside the guard must not get that far.
    if (!spans_fit(spans, patch.expected.size()))
        return false;
    for (Span& s : spans) {
        // Only spans that differ from the guard are kept, and a patch whose fields all match it
        // yields no write. The bytes are moved out after the comparison, so spans must not be read
        // again afterwards.
        if (!std::equal(s.bytes.begin(), s.bytes.end(), patch.expected.begin() + long(s.offset)))
            w.fields.push_back({s.offset, std::move(s.bytes)});
    }
    // Stable, so fields at the same offset keep the order in which the patch lists them.
    std::stable_sort(w.fields.begin(), w.fields.end(),
                     [](const Write::Field& a, const Write::Field& b) { return a.offset < b.offset; });
    return !w.fields.empty();
}

} // namespace

// A feature id that the package does not have counts as off.
bool mod_feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature_id)
{
    const ModFeature* feature = find_feature(package, feature_id);
    return feature && is_feature_enabled(package, selection, *feature);
}

// Adds to whatever writes and errors already hold. A patch that cannot be encoded leaves its
// message in errors and the loop goes on, so the caller has to look at errors as well as at the
// writes.
void append_patch_writes(const ModPackage& package, const ModSelection& selection, std::vector<Write>& writes,
                         std::vector<std::string>& errors)
{
    std::vector<const ModPatch*> selected;
    for (const ModPatch& p : package.patches) {
        if (patch_selected(package, selection, p))
            selected.push_back(&p);
    }
    // Patches with equal order values keep their order in the package. Pointers are sorted here,
    // so package.patches must stay as it is until the loop below ends.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const ModPatch* a, const ModPatch* b) { return a->order < b->order; });
    for (const ModPatch* p : selected) {
        Write w;
        w.target = p->target;
        w.offset = p->offset;
        w.expected = p->expected;
        w.package = package.id;
        w.feature = p->feature;
        bool produced;
        // Sparse fields win over an option value, and an option value wins over the literal bytes.
        // The first kind fills w.fields and the other two fill w.bytes.
        if (!p->fields.empty())
            produced = sparse_patch(package, selection, *p, w, errors);
        else if (!p->replace_from_option.empty())
            produced = encoded_patch(package, selection, *p, w, errors);
        else {
            w.bytes = p->replace;
            produced = true;
        }
        if (produced)
            writes.push_back(std::move(w));
    }
}

} // namespace KestrovanV4
