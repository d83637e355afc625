/*
 * Checks the texts, numbers, names and paths that mod packages are made of, and loads files into
 * memory. The functions share no state: answers come back as return values or through out
 * parameters, and failures as false, -1, null or an invalid record. Version rules build on one
 * another, from parse_semver through compare_semver to version_satisfies. Integer option values
 * and constraint values both pass through parse_canonical_int64, so the two checks accept the same
 * spellings. Only read_file touches the disk; the name and path checks work on text alone.
 */
#include "mods/mod_packages.h"
#include "platform/fs.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <utility>

#include "machine/checksum.h"
#include "platform/ascii.h"
#include "platform/memory.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

// Larger files are refused by read_file: overlay payloads and archives are
// held in memory whole.
constexpr uint64_t kReadFileLimit = 0x10000000;

bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The digit check comes first because from_chars on a signed type takes a minus sign, which would
// let "1.-2.3" through. A number too large for int64_t still fails here, through r.ec.
bool parse_semver_number(std::string_view s, int64_t& out)
{
    if (!all_digits(s))
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int three_way(int64_t a, int64_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// compare may return any negative or positive number; it is reduced to -1, 0 or 1 so that both
// overloads give the same results.
int three_way(const std::string& a, const std::string& b)
{
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

uint64_t mod_encoding_width(ModValueEncoding e)
{
    switch (e) {
    case ModValueEncoding::u8:
        return 1;
    case ModValueEncoding::u16le:
        return 2;
    case ModValueEncoding::u32le:
        return 4;
    case ModValueEncoding::mips_lui_ori_u32:
        return 8;
    }
    return 0;
}

// A value outside the enum falls past the switch and gives 0, so option_range_fits_encoding then
// accepts nothing but 0.
uint64_t mod_encoding_max(ModValueEncoding e)
{
    switch (e) {
    case ModValueEncoding::u8:
        return 0xFF;
    case ModValueEncoding::u16le:
        return 0xFFFF;
    case ModValueEncoding::u32le:
    case ModValueEncoding::mips_lui_ori_u32:
        return 0xFFFFFFFF;
    }
    return 0;
}

// The empty test must stay ahead of front() and back(), which are undefined on an empty string.
// With no separators allowed and no dot at either end, an id is always a single path part and
// can't be "." or "..".
bool valid_id(const std::string& id)
{
    if (id.empty() || id.size() > 96 || id.front() == '.' || id.back() == '.')
        return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

SemanticVersion parse_semver(const std::string& text)
{
    SemanticVersion v;
    std::string_view core = text;
    // The first dash splits the text, so "1.2.3-rc-1" has the core "1.2.3" and the pre-release
    // "rc-1".
    const size_t dash = text.find('-');
    if (dash != std::string::npos) {
        v.prerelease = text.substr(dash + 1);
        core = core.substr(0, dash);
    }
    // Exactly three numbers: a fourth part, even an empty one after a
    // trailing '.', makes the text invalid.
    int64_t* const parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; i++) {
        const size_t dot = core.find('.');
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos))
            return v;
        if (!parse_semver_number(core.substr(0, dot), *parts[i]))
            return v;
        if (!last)
            core = core.substr(dot + 1);
    }
    v.valid = true;
    return v;
}

int compare_semver(const std::string& a, const std::string& b)
{
    const SemanticVersion va = parse_semver(a);
    const SemanticVersion vb = parse_semver(b);
    // One unreadable side is enough to compare both as bytes: "1.10.0" against "1.9" gives -1
    // because '1' sorts before '9'.
    if (!va.valid || !vb.valid)
        return three_way(a, b);
    if (int c = three_way(va.major, vb.major))
        return c;
    if (int c = three_way(va.minor, vb.minor))
        return c;
    if (int c = three_way(va.patch, vb.patch))
        return c;
    // With equal numbers, the version without pre-release text is the newer one: "1.0.0-beta"
    // sorts before "1.0.0".
    if (va.prerelease.empty() != vb.prerelease.empty())
        return va.prerelease.empty() ? 1 : -1;
    return three_way(va.prerelease, vb.prerelease);
}

bool version_satisfies(const std::string& version, const std::string& requirement)
{
    const std::string_view r = requirement;
    if (r.empty() || r == "*")
        return true;
    // The two-character operators must be tried before ">" and "<"; otherwise ">=1.0.0" would be
    // read as ">" with the version "=1.0.0".
    if (r.starts_with(">="))
        return compare_semver(version, requirement.substr(2)) >= 0;
    if (r.starts_with("<="))
        return compare_semver(version, requirement.substr(2)) <= 0;
    if (r.starts_with(">"))
        return compare_semver(version, requirement.substr(1)) > 0;
    if (r.starts_with("<"))
        return compare_semver(version, requirement.substr(1)) < 0;
    // Same major number and not older than the base: "^1.2.0" takes 1.9.0 but refuses 1.1.9 and
    // 2.0.0. Unlike the operators above, it has no byte comparison to fall back on, as both texts
    // must be valid versions.
    if (r.starts_with("^")) {
        const std::string base = requirement.substr(1);
        const SemanticVersion want = parse_semver(base);
        const SemanticVersion have = parse_semver(version);
        return want.valid && have.valid && want.major == have.major && compare_semver(version, base) >= 0;
    }
    return version == requirement;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out)
{
    // Separators are dropped before pairing, so they may even split a byte: "12_3 4" gives 0x12
    // 0x34.
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && c != '_')
            digits.push_back(c);
    }
    if (digits.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const char* pair = digits.data() + i;
        uint8_t byte = 0;
        auto r = std::from_chars(pair, pair + 2, byte, 16);
        // The end pointer matters as well as the error code: for "1g" from_chars succeeds after
        // one digit. A failure here leaves the bytes decoded so far in out, while an odd digit
        // count leaves out untouched.
        if (r.ec != std::errc() || r.ptr != pair + 2)
            return false;
        out.push_back(byte);
    }
    return true;
}

bool parse_canonical_int64(const std::string& text, int64_t& out)
{
    int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return false;
    // Only the printed form: this refuses "-0", "07" and the like, which
    // from_chars alone would take.
    if (std::to_string(v) != text)
        return false;
    out = v;
    return true;
}

bool valid_option_value(const ModOption& option, const std::string& value)
{
    switch (option.type) {
    case ModOptionType::boolean:
        return value == "true" || value == "false";
    case ModOptionType::choice:
        for (const ModChoice& c : option.choices) {
            if (c.value == value)
                return true;
        }
        return false;
    case ModOptionType::integer: {
        int64_t v = 0;
        // The step is tested before the modulo below, which would otherwise divide by zero.
        if (!parse_canonical_int64(value, v) || v < option.min || v > option.max || option.step <= 0)
            return false;
        // Steps count from min, not from zero: with min 10 and step 5, 25 passes (15 % 5 is 0) and
        // 27 fails (17 % 5 is 2). The subtraction is unsigned because the distance from a very low
        // min to a high value can overflow int64_t.
        return (uint64_t(v) - uint64_t(option.min)) % uint64_t(option.step) == 0;
    }
    }
    return false;
}

// Checking both ends covers every value between them. For u8 with a max of 250, an addend of 5
// reaches 255 and fits, while 6 reaches 256 and does not. A sum that overflows int64_t counts as
// not fitting.
bool option_range_fits_encoding(const ModOption& option, ModValueEncoding encoding, int64_t addend)
{
    int64_t lo = 0;
    int64_t hi = 0;
    if (__builtin_add_overflow(option.min, addend, &lo) || __builtin_add_overflow(option.max, addend, &hi))
        return false;
    if (lo < 0)
        return false;
    return uint64_t(hi) <= mod_encoding_max(encoding);
}

bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModOptionValueFn& value_of,
                          std::string* error)
{
    if (constraint.kind != ModConstraintKind::ordered_integer)
        return false;
    // Returns a reference to a string held by the package or the constraint, so nothing is copied
    // and both must outlive the message being built. An option that is not declared is named by
    // its id.
    auto label_of = [&](const std::string& id) -> const std::string& {
        const ModOption* o = find_option(package, constraint.feature, id);
        return o ? o->label : id;
    };
    // Comparing neighbours is enough to order the whole list. With nonincreasing set, the values
    // 9, 5, 7 pass the first pair and fail the second, and the message names the second and third
    // options. Lists of fewer than two options hold without any value being read.
    for (size_t i = 1; i < constraint.options.size(); i++) {
        const std::string& a = constraint.options[i - 1];
        const std::string& b = constraint.options[i];
        int64_t va = 0;
        int64_t vb = 0;
        if (!parse_canonical_int64(value_of(a), va) || !parse_canonical_int64(value_of(b), vb)) {
            if (error)
                *error = "constraint references a non-integer value";
            return false;
        }
        const bool holds = constraint.nonincreasing ? va >= vb : vb >= va;
        if (!holds) {
            if (error) {
                *error = label_of(a) +
                         (constraint.nonincreasing ? " must be greater than or equal to "
                                                   : " must be less than or equal to ") +
                         label_of(b);
            }
            return false;
        }
    }
    return true;
}

// The pointer leads into package.features and is valid only while that vector is unchanged. If an
// id occurs twice, the first entry wins.
const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id)
{
    for (const ModFeature& f : package.features) {
        if (f.id == feature_id)
            return &f;
    }
    return nullptr;
}

const ModOption* find_option(const std::vector<ModOption>& options, const std::string& feature_id,
                             const std::string& option_id)
{
    for (const ModOption& o : options) {
        // Both ids must match, since two features may each have an option with the same id.
        if (o.feature == feature_id && o.id == option_id)
            return &o;
    }
    return nullptr;
}

const ModOption* find_option(const ModPackage& package, const std::string& feature_id, const std::string& option_id)
{
    return find_option(package.options, feature_id, option_id);
}

std::string hex_bytes(const uint8_t* data, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out(2 * size, '0');
    for (size_t i = 0; i < size; i++) {
        // High half first: 0xaf becomes 'a' then 'f'.
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 15];
    }
    return out;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) { return hex_bytes(bytes.data(), bytes.size()); }

std::string fingerprint_text(std::string_view text)
{
    uint8_t digest[32];
    psx_sha256_compute(text.data(), text.size(), digest);
    return hex_bytes(digest, sizeof digest);
}

bool safe_archive_name(const std::string& name)
{
    if (name.empty() || name.size() > 512 || name[0] == '/' || name[0] == '\\')
        return false;
    const char drive = ascii_lower(name[0]);
    if (name.size() >= 2 && name[1] == ':' && drive >= 'a' && drive <= 'z')
        return false;
    // Backslashes are turned into slashes first, because a POSIX path treats them as ordinary
    // characters and "..\x" would pass as a single part.
    std::string slashed = name;
    for (char& c : slashed) {
        if (c == '\\')
            c = '/';
    }
    // Normalizing resolves inner "..": "a/../b" becomes "b" and passes, "a/../../b" becomes "../b"
    // and is refused. A trailing separator leaves an empty last part, so "dir/" is refused too.
    const fs::path normal = fs::path(slashed).lexically_normal();
    for (const fs::path& part : normal) {
        const std::string& s = part.native();
        if (s.empty() || s == "." || s == "..")
            return false;
    }
    return true;
}

int path_depth_below(const fs::path& path, const fs::path& folder)
{
    auto p = path.begin();
    for (const fs::path& part : folder) {
        // A folder written with a trailing slash ends in an empty part, which must not be matched
        // against path.
        if (part.empty())
            continue;
        if (p == path.end() || *p != part)
            return -1;
        ++p;
    }
    // What remains of path after the folder's parts is the depth: "/mods/packages/x/1.0.0" below
    // "/mods/packages" gives 2. Whole parts are compared, so "/mods2" is not below "/mods".
    return int(std::distance(p, path.end()));
}

bool read_file(const fs::path& path, std::vector<uint8_t>& out, std::string* error)
{
    auto fail = [&](std::string what) {
        if (error)
            *error = std::move(what);
        return false;
    };
    // Only regular files: a pipe would block the open and a folder has no
    // size to read up to.
    uint64_t file_size = 0;
    const int fd = platform_open_regular_file(path.c_str(), 0, &file_size);
    if (fd < 0)
        return fail("cannot open " + path.string());
    // Declared only after the open succeeded, so every later return closes a valid descriptor
    // exactly once.
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    if (file_size > kReadFileLimit)
        return fail("archive is too large");
    const std::streamoff size = std::streamoff(file_size);
    // Failures up to here leave out as it was. A failed read further down leaves it at full size
    // with an unread tail of zeros, so its content counts only when the result is true.
    out.clear();
    out.reserve(size_t(size));
    // Payloads run to hundreds of megabytes; first touching that much fresh
    // memory page by page can cost more than reading and hashing it.
    platform_advise_huge_pages(out.data(), out.capacity());
    // Must follow the advice above: resize writes zeros and so touches the pages. The capacity is
    // already reserved, so the buffer does not move.
    out.resize(size_t(size));
    if (size == 0)
        return true;
    size_t got = 0;
    // read may return fewer bytes than asked, so it is repeated until the size seen at opening is
    // reached. A file that shrank meanwhile gives 0 and fails; bytes appended meanwhile are not
    // read. A call interrupted by a signal is tried again.
    while (got < out.size()) {
        const ssize_t n = read(fd, reinterpret_cast<char*>(out.data()) + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("cannot read " + path.string());
        got += size_t(n);
    }
    return true;
}

} // namespace KestrovanV4
