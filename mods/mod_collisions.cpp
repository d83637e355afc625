// The plan as a whole: duplicate plugins, writes and overlays fold into one,
// and an entry that disagrees with an earlier one about a byte (or about the
// stock byte it expects) is dropped and reported. The first entry in plan
// order always wins.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "mods/mod_resolution.h"

namespace KestrovanV4 {

namespace {

using Write = ModResolution::Write;
using Overlay = ModResolution::Overlay;

// One owned span of a write: [start, start + size) with its bytes.
struct Span {
    // An address in the target, not an offset inside the write.
    uint64_t start;
    // Borrowed from the write's own vectors, so a span must not outlive the write or a change to
    // it.
    const uint8_t* bytes;
    uint64_t size;
};

// A write without fields owns its whole range; a sparse one owns only its fields. A write at 0x100
// with a 2-byte field at offset 4 gives the span [0x104, 0x106).
std::vector<Span> owned_spans(const Write& w)
{
    std::vector<Span> out;
    if (w.fields.empty()) {
        out.push_back({w.offset, w.bytes.data(), w.bytes.size()});
        return out;
    }
    for (const Write::Field& f : w.fields)
        out.push_back({w.offset + f.offset, f.bytes.data(), f.bytes.size()});
    return out;
}

// [lo, hi) of two ranges, empty when they do not meet. Ends never wrap: every
// write and overlay here was checked to end inside 64 bits.
bool intersect(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size, uint64_t& lo, uint64_t& hi)
{
    // [10, 14) and [12, 20) give [12, 14). Ranges that only touch, such as [10, 14) and [14, 20),
    // give lo == hi and do not meet.
    lo = std::max(a, b);
    hi = std::min(a + a_size, b + b_size);
    return lo < hi;
}

// Subtracting instead of adding keeps the test itself from wrapping.
bool fits_64(uint64_t offset, uint64_t size) { return size <= UINT64_MAX - offset; }

// The later steps index expected and add offsets without checks of their own, so they rely on what
// is established here: a non-empty guard that ends inside 64 bits, and owned bytes that lie within
// it.
bool write_valid(const Write& w)
{
    if (w.expected.empty() || !fits_64(w.offset, w.expected.size()))
        return false;
    if (w.fields.empty())
        return w.bytes.size() == w.expected.size();
    if (!w.bytes.empty())
        return false;
    uint64_t end = 0;
    for (const Write::Field& f : w.fields) {
        // Fields must be non-empty, ascending and disjoint, though they may touch. The offset is
        // tested before it is subtracted, so the subtraction cannot wrap. With an 8-byte guard, a
        // field at 6 may hold 2 bytes but not 3.
        if (f.bytes.empty() || f.offset < end || f.offset > w.expected.size() ||
            f.bytes.size() > w.expected.size() - f.offset)
            return false;
        end = f.offset + f.bytes.size();
    }
    return true;
}

// Compares contents only. The caller has already matched the targets, and the owner is left out so
// that the same write from two packages counts as one.
bool same_write(const Write& a, const Write& w)
{
    if (a.offset != w.offset || a.expected != w.expected || a.bytes != w.bytes || a.fields.size() != w.fields.size())
        return false;
    for (size_t i = 0; i < a.fields.size(); ++i) {
        if (a.fields[i].offset != w.fields[i].offset || a.fields[i].bytes != w.fields[i].bytes)
            return false;
    }
    return true;
}

// Compares the stock bytes both writes expect where their guards meet, owned or not, and gives the
// first address that differs. No disc or executable could satisfy both guards there.
bool guard_mismatch(const Write& a, const Write& w, uint64_t& address)
{
    uint64_t lo, hi;
    if (!intersect(a.offset, a.expected.size(), w.offset, w.expected.size(), lo, hi))
        return false;
    for (uint64_t p = lo; p < hi; ++p) {
        if (a.expected[p - a.offset] != w.expected[p - w.offset]) {
            address = p;
            return true;
        }
    }
    return false;
}

// The verb brings its own blanks, as in "b/f collides at disc_user:0x10-0x11 with a/g". The
// dropped entry comes first, the one that stays second.
void report(ModResolution& plan, const std::string& package, const std::string& feature, const std::string& verb,
            const std::string& resource, const std::string& other_package, const std::string& other_feature)
{
    ModResolution::Diagnostic d;
    d.message = package + "/" + feature + verb + resource + " with " + other_package + "/" + other_feature;
    d.resource = resource;
    d.package = package;
    d.feature = feature;
    d.other_package = other_package;
    d.other_feature = other_feature;
    // The text is copied into errors before d is moved away on the next line.
    plan.errors.push_back(d.message);
    plan.diagnostics.push_back(std::move(d));
}

void fold_plugins(ModResolution& plan)
{
    std::vector<ModResolution::Plugin> accepted;
    for (ModResolution::Plugin& p : plan.plugins) {
        auto q = std::find_if(accepted.begin(), accepted.end(),
                              [&](const ModResolution::Plugin& a) { return a.id == p.id; });
        if (q == accepted.end()) {
            accepted.push_back(std::move(p));
        } else if (q->package != p.package || q->feature != p.feature) {
            report(plan, p.package, p.feature, " collides at ", "plugin:" + p.id, q->package, q->feature);
        }
    }
    plan.plugins = std::move(accepted);
}

// Whether w may join the accepted writes; reports the reason when not.
bool write_accepted(ModResolution& plan, const std::vector<Write>& accepted, const Write& w)
{
    for (const Write& a : accepted) {
        // Owned spans lie inside the guard: writes whose guards do not meet
        // cannot disagree. Most pairs of a large plan end here.
        uint64_t lo, hi;
        if (a.target != w.target || !intersect(a.offset, a.expected.size(), w.offset, w.expected.size(), lo, hi))
            continue;
        // An exact repeat adds nothing, so it is refused without a report.
        if (same_write(a, w))
            return false;
        uint64_t p = 0;
        // Guards are compared before owned bytes, so differing stock bytes are reported as a guard
        // problem and not as a collision.
        if (guard_mismatch(a, w, p)) {
            report(plan, w.package, w.feature, " has an incompatible guard at ", overlap_resource(w.target, p),
                   a.package, a.feature);
            return false;
        }
        if (write_overlap_mismatch(a, w, p)) {
            report(plan, w.package, w.feature, " collides at ", overlap_resource(w.target, p), a.package, a.feature);
            return false;
        }
    }
    // Overlapping writes that agree on every shared byte both stay in the plan.
    return true;
}

void fold_writes(ModResolution& plan)
{
    std::vector<Write> accepted;
    for (Write& w : plan.writes) {
        // Must come before write_accepted, whose range arithmetic needs valid writes on both
        // sides.
        if (!write_valid(w)) {
            plan.errors.push_back(w.package + "/" + w.feature + ": resolver emitted invalid write");
            continue;
        }
        if (write_accepted(plan, accepted, w))
            accepted.push_back(std::move(w));
    }
    plan.writes = std::move(accepted);
}

bool overlay_accepted(ModResolution& plan, const std::vector<Write>& writes, const std::vector<Overlay>& accepted,
                      const Overlay& o)
{
    for (const Write& w : writes) {
        uint64_t glo, ghi;
        if (w.target != o.target || !intersect(w.offset, w.expected.size(), o.offset, o.payload.size(), glo, ghi))
            continue;
        // Only owned bytes are held against the payload. An overlay may cover guard bytes that a
        // sparse write leaves between its fields.
        for (const Span& s : owned_spans(w)) {
            uint64_t lo, hi;
            if (!intersect(s.start, s.size, o.offset, o.payload.size(), lo, hi))
                continue;
            for (uint64_t p = lo; p < hi; ++p) {
                if (s.bytes[p - s.start] != o.payload[p - o.offset]) {
                    report(plan, o.package, o.feature, " collides at ", overlap_resource(o.target, p), w.package,
                           w.feature);
                    return false;
                }
            }
        }
    }
    for (const Overlay& b : accepted) {
        uint64_t lo, hi;
        if (b.target != o.target || !intersect(b.offset, b.payload.size(), o.offset, o.payload.size(), lo, hi))
            continue;
        // A repeat must also expect the same stock contents to be dropped silently here.
        if (b.offset == o.offset && b.payload == o.payload && b.expected_sha256 == o.expected_sha256)
            return false;
        for (uint64_t p = lo; p < hi; ++p) {
            if (b.payload[p - b.offset] != o.payload[p - o.offset]) {
                report(plan, o.package, o.feature, " collides at ", overlap_resource(o.target, p), b.package,
                       b.feature);
                return false;
            }
        }
    }
    return true;
}

void fold_overlays(ModResolution& plan)
{
    std::vector<Overlay> accepted;
    for (Overlay& o : plan.overlays) {
        // The manifest reader refuses such a range; one that still ends past
        // 64 bits cannot be placed on any disc.
        if (!fits_64(o.offset, o.payload.size())) {
            plan.errors.push_back(o.package + "/" + o.feature + ": overlay range overflows");
            continue;
        }
        // Overlays are held against plan.writes as fold_writes left it, so a dropped write cannot
        // cost an overlay its place.
        if (overlay_accepted(plan, plan.writes, accepted, o))
            accepted.push_back(std::move(o));
    }
    plan.overlays = std::move(accepted);
}

} // namespace

// These names also go into the canonical text, so renaming one changes the fingerprint of plans
// that use it.
const char* mod_target_name(ModPatchTarget target)
{
    switch (target) {
    case ModPatchTarget::main_exe: return "main_exe";
    case ModPatchTarget::disc_raw: return "disc_raw";
    case ModPatchTarget::disc_user: return "disc_user";
    }
    return "unknown";
}

// Names a single byte as a half-open range: address 0x10 in disc_user gives "disc_user:0x10-0x11".
std::string overlap_resource(ModPatchTarget target, uint64_t address)
{
    char text[64];
    std::snprintf(text, sizeof text, ":0x%" PRIx64 "-0x%" PRIx64, address, address + 1);
    return mod_target_name(target) + std::string(text);
}

// Finds a byte that both writes own but disagree on, in its new value or its expected stock value.
// Both writes must satisfy write_valid, since expected is indexed by addresses taken from the
// owned spans.
bool write_overlap_mismatch(const Write& a, const Write& w, uint64_t& address)
{
    for (const Span& s : owned_spans(a)) {
        for (const Span& t : owned_spans(w)) {
            uint64_t lo, hi;
            if (!intersect(s.start, s.size, t.start, t.size, lo, hi))
                continue;
            for (uint64_t p = lo; p < hi; ++p) {
                if (s.bytes[p - s.start] != t.bytes[p - t.start] ||
                    a.expected[p - a.offset] != w.expected[p - w.offset]) {
                    address = p;
                    return true;
                }
            }
        }
    }
    return false;
}

// Writes must be folded before overlays, which are checked against the writes that remain. Plugins
// depend on neither.
void apply_collision_rules(ModResolution& plan)
{
    fold_plugins(plan);
    fold_writes(plan);
    fold_overlays(plan);
}

} // namespace KestrovanV4
