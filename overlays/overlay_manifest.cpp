/* Module file names and .ranges manifests: the grammar of the cache's
 * files and the rules a manifest entry must meet before its function may
 * stand in for guest code. Pure functions over text and a RAM image, so the
 * fuzz target links them alone. */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "overlays/overlay_loader_internal.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace {

/* A manifest is read whole; one entry takes about 40 bytes per range, so
 * this holds far more than the index could ever take. */
const uint64_t MANIFEST_MAX_BYTES = 64ull << 20;
const int32_t MANIFEST_INITIAL_ENTRIES = 1024;
const size_t LINE_KEEP = 159;     /* longer lines are cut, hence too long */
const size_t LINE_MAX_CHARS = 128; /* before the first CR */
const char PROVENANCE_PREFIX[] = "# kestrovan overlay provenance ";
const size_t PROVENANCE_PREFIX_LEN = sizeof PROVENANCE_PREFIX - 1;
// The 31 characters of the prefix plus a 9-character tag such as "hosted-v1" make 40, so a longer
// or shorter tag cannot match.
const size_t PROVENANCE_LINE_LEN = 40;

// CR counts as a blank, so a line that ends in CR LF parses like one that ends in LF alone. LF
// itself is absent because the parser has already split on it.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

// Reads the digits most significant first and stops at the first bad one, leaving *out untouched.
// The character after the eighth digit is not looked at, so the caller must check it.
bool overlay_hex8(const char* p, uint32_t* out)
{
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const int d = platform_hex_digit(p[i]);
        if (d < 0)
            return false;
        v = (v << 4) | (uint32_t)d;
    }
    *out = v;
    return true;
}

namespace {

bool only_blanks(const char* p)
{
    while (*p) {
        if (!is_blank(*p))
            return false;
        ++p;
    }
    return true;
}

// A growing array that has no destructor: whoever holds items must free it, and
// parse_manifest_text hands it to its caller on success. A pointer from push() holds only until
// the next push(), which may move the array.
struct EntryList {
    OverlayManifestEntry* items = nullptr;
    int32_t n = 0;
    int32_t cap = 0;

    OverlayManifestEntry* push()
    {
        if (n == cap) {
            const int32_t grown_cap = cap ? cap * 2 : MANIFEST_INITIAL_ENTRIES;
            if (grown_cap <= cap)
                return nullptr;
            // The result goes into a separate variable so that, when realloc fails, items still
            // points at the old block and can be freed.
            auto* grown = (OverlayManifestEntry*)std::realloc(items, (size_t)grown_cap * sizeof *items);
            if (!grown)
                return nullptr;
            items = grown;
            cap = grown_cap;
        }
        OverlayManifestEntry* e = &items[n++];
        // realloc leaves new memory undefined; range_count must start at 0 because R lines append
        // at that index.
        std::memset(e, 0, sizeof *e);
        return e;
    }
};

/* The rules that only hold for the file as a whole. */
bool file_rules_hold(const EntryList& list)
{
    if (list.n < 1)
        return false;
    uint32_t* phys = (uint32_t*)std::malloc((size_t)list.n * sizeof(uint32_t));
    if (!phys)
        return false;
    bool ok = true;
    for (int32_t i = 0; i < list.n && ok; ++i) {
        const OverlayManifestEntry& e = list.items[i];
        const uint32_t entry = e.entry & 0x1FFFFFFFu;
        phys[i] = entry;
        if (e.range_count < 1) {
            ok = false;
            break;
        }
        bool inside = false;
        for (int32_t r = 0; r < e.range_count; ++r) {
            const uint32_t start = e.range_start[r], len = e.range_len[r];
            // Tests bits 21 to 28 only, so the segment bits are ignored: 0x80010000 and 0x00010000
            // pass, while 0x80200000 lies past the 2 MiB of RAM and fails.
            if ((start & 0x1FE00000u) != 0) {
                ok = false;
                break;
            }
            const uint32_t p = start & 0x1FFFFFFFu;
            // p is below 0x200000 here, so the subtraction cannot wrap, whereas p + len could. A
            // start of 0x801FF000 leaves room for at most 0x1000 bytes.
            if (len > 0x200000u - p) {
                ok = false;
                break;
            }
            if (entry >= p && entry - p < len)
                inside = true;
        }
        ok = ok && inside;
    }
    // phys is completely filled only when the loop ran to its end. Sorting puts equal addresses
    // side by side, so one comparison of neighbours finds two entries that share a physical
    // address.
    if (ok) {
        std::sort(phys, phys + list.n);
        ok = std::adjacent_find(phys, phys + list.n) == phys + list.n;
    }
    std::free(phys);
    return ok && man_structurally_valid(&list.items[list.n - 1]);
}

} // namespace

extern "C" {

// The length is settled first, which keeps the fixed offsets below inside the string: 8+1+8+3 =
// 20, or 29 with a further "_" and eight digits. That third number must be hexadecimal but is not
// reported. "80010000_12345678.so" gives region 0x80010000 and crc 0x12345678. Either output may
// be null, and neither is written on failure.
int32_t psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* crc)
{
    if (!name)
        return 0;
    const size_t len = std::strlen(name);
    uint32_t r, c, extra;
    if (len == 20) {
        if (name[8] != '_' || !overlay_hex8(name, &r) || !overlay_hex8(name + 9, &c) || std::strcmp(name + 17, ".so") != 0)
            return 0;
    } else if (len == 29) {
        if (name[8] != '_' || name[17] != '_' || !overlay_hex8(name, &r) || !overlay_hex8(name + 9, &c) ||
            !overlay_hex8(name + 18, &extra) || std::strcmp(name + 26, ".so") != 0)
            return 0;
    } else {
        return 0;
    }
    if (region)
        *region = r;
    if (crc)
        *crc = c;
    return 1;
}

// Reads one blank-separated number and moves the cursor to the character that ended it, so calls
// can be chained. On failure neither cursor nor value changes. Leading zeros count towards
// max_digits: with a limit of 8, "000000001" is refused. A limit of 16 or less keeps the value
// within 64 bits.
int32_t manifest_hex_field(const char** cursor, int32_t max_digits, uint64_t* value)
{
    const char* p = *cursor;
    while (is_blank(*p))
        ++p;
    uint64_t v = 0;
    int32_t digits = 0;
    for (int d; (d = platform_hex_digit(*p)) >= 0; ++p) {
        if (++digits > max_digits)
            return 0;
        v = (v << 4) | (uint64_t)d;
    }
    if (digits == 0 || (*p != '\0' && !is_blank(*p)))
        return 0;
    *value = v;
    *cursor = p;
    return 1;
}

int32_t man_structurally_valid(const OverlayManifestEntry* e)
{
    if (!e || !e->present || e->range_count < 1 || e->range_count > OVERLAY_MAX_RANGES)
        return 0;
    if (e->entry < 0x80000000u || e->entry >= 0x80200000u || (e->entry & 3u))
        return 0;
    bool inside = false;
    for (int32_t i = 0; i < e->range_count; ++i) {
        const uint32_t s = e->range_start[i], l = e->range_len[i];
        // The bound on s comes before the subtraction that relies on it. Together these tests keep
        // s + l at or below 0x80200000, so the sums in the overlap test cannot wrap.
        if (s < 0x80000000u || s > 0x801FFFFFu || (s & 3u) || (l & 3u) || l < 4 || l > 0x80200000u - s)
            return 0;
        for (int32_t j = 0; j < i; ++j) {
            const uint32_t s2 = e->range_start[j], l2 = e->range_len[j];
            // Half-open comparison: ranges that merely touch are accepted, those that share a byte
            // are not.
            if (s < s2 + l2 && s2 < s + l)
                return 0;
        }
        // The whole instruction word at the entry must lie in the range: with s = 0x80010000 and l
        // = 8, the last accepted entry is 0x80010004.
        if (e->entry >= s && e->entry <= s + l - 4)
            inside = true;
    }
    return inside ? 1 : 0;
}

// Checks that every branch or jump in the ranges has its delay slot inside them too, and that the
// slot holds no branch or jump itself. Each word is decoded as an instruction, so data within a
// range can cause a refusal. ram must hold the full 2 MiB, since ranges are only checked against
// that size.
int32_t ranges_delay_slots_ok_in(const uint8_t* ram, const uint32_t* starts, const uint32_t* lengths, int32_t count)
{
    if (!ram || !starts || !lengths || count < 1 || count > OVERLAY_MAX_RANGES)
        return 0;
    uint32_t lo[OVERLAY_MAX_RANGES], hi[OVERLAY_MAX_RANGES];
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t p = starts[i] & 0x1FFFFFFFu, l = lengths[i];
        if ((p & 3u) || (l & 3u) || l < 4 || p >= 0x200000u || l > 0x200000u - p)
            return 0;
        lo[i] = p;
        hi[i] = p + l;
    }
    for (int32_t i = 0; i < count; ++i) {
        for (uint32_t a = lo[i]; a < hi[i]; a += 4) {
            uint32_t w;
            std::memcpy(&w, ram + a, 4);
            const uint32_t op = w >> 26;
            // Opcodes from 24 up have no delay slot to check.
            if (op >= 24)
                continue;
            const uint32_t rs = (w >> 21) & 31u, rt = (w >> 16) & 31u, fn = w & 63u;
            const bool regimm_ok = rt == 0 || rt == 1 || rt == 16 || rt == 17;
            // Refuses REGIMM forms other than the four listed, coprocessor branches (rs 8) and
            // opcodes 20 to 23, wherever they stand.
            if ((op == 1 && !regimm_ok) || (op >= 16 && op <= 19 && rs == 8) || op >= 20)
                return 0;
            const bool jump = (op == 0 && (fn == 8 || fn == 9)) || op == 1 || (op >= 2 && op <= 7);
            if (!jump)
                continue;
            const uint32_t slot = a + 4;
            // The slot may fall in another range: a jump in the last word of 0x10000..0x10010 has
            // its slot at 0x10010, which a range starting there covers.
            bool covered = slot < hi[i];
            for (int32_t j = 0; j < count && !covered; ++j)
                covered = slot >= lo[j] && slot < hi[j];
            if (!covered || slot >= 0x200000u)
                return 0;
            uint32_t s;
            std::memcpy(&s, ram + slot, 4);
            const uint32_t sop = s >> 26, srs = (s >> 21) & 31u, sfn = s & 63u;
            if ((sop == 0 && (sfn == 8 || sfn == 9)) || (sop >= 1 && sop <= 7) ||
                (sop >= 16 && sop <= 19 && srs == 8) || (sop >= 20 && sop <= 23))
                return 0;
        }
    }
    return 1;
}

// Parses F lines (entry and crc), the R lines (start and length) that belong to the F line before
// them, and at most one P line (pair id). Text need not end in a NUL. The outputs are cleared
// first and filled only on success, so a failure leaves them zero. The caller frees the returned
// array.
OverlayManifestEntry* parse_manifest_text(const char* text, uint64_t size, int32_t* count, uint64_t* pair_id,
                                          int32_t* has_pair_id, int32_t* provenance)
{
    if (count)
        *count = 0;
    if (pair_id)
        *pair_id = 0;
    if (has_pair_id)
        *has_pair_id = 0;
    if (provenance)
        *provenance = 0;
    if (!text)
        return nullptr;

    EntryList list;
    uint64_t pair = 0;
    bool have_pair = false;
    int32_t prov = 0, headers = 0;
    bool ok = true;
    char line[LINE_KEEP + 1];

    for (uint64_t pos = 0; pos < size && ok;) {
        const char* start = text + pos;
        const char* lf = (const char*)std::memchr(start, '\n', (size_t)(size - pos));
        const size_t raw = lf ? (size_t)(lf - start) : (size_t)(size - pos);
        pos += raw + (lf ? 1 : 0);
        if (raw == 0)
            continue;
        if (raw > LINE_KEEP) {
            ok = false;
            break;
        }
        std::memcpy(line, start, raw);
        line[raw] = '\0';
        const char* cr = (const char*)std::memchr(line, '\r', raw);
        // The limit counts up to the first CR, so 128 characters followed by CR are still
        // accepted.
        if ((cr ? (size_t)(cr - line) : raw) > LINE_MAX_CHARS) {
            ok = false;
            break;
        }
        for (size_t i = 0; i < raw; ++i) {
            // Applies to comment lines as well. An embedded NUL would end the line early for the
            // scanners below and hide what follows it.
            if (line[i] == '\0' || (unsigned char)line[i] >= 0x80) {
                ok = false;
                break;
            }
        }
        if (!ok)
            break;

        if (raw >= PROVENANCE_PREFIX_LEN && std::memcmp(line, PROVENANCE_PREFIX, PROVENANCE_PREFIX_LEN) == 0) {
            const size_t len = raw > 0 && line[raw - 1] == '\r' ? raw - 1 : raw;
            // A second header makes the provenance -1 even if it repeats the first. A bad header
            // does not reject the manifest; 0 means there was none.
            if (++headers > 1)
                prov = -1;
            else if (len == PROVENANCE_LINE_LEN && std::memcmp(line + len - 9, "hosted-v1", 9) == 0)
                prov = 1;
            else if (len == PROVENANCE_LINE_LEN && std::memcmp(line + len - 9, "orphan-v1", 9) == 0)
                prov = 2;
            else
                prov = -1;
            continue;
        }

        const char* p = line;
        while (is_blank(*p))
            ++p;
        const char kind = *p;
        // The letter must stand alone, so "Foo" is skipped like a comment, whereas a lone "F" with
        // bad fields rejects the whole file.
        if ((kind != 'F' && kind != 'P' && kind != 'R') || (p[1] != '\0' && !is_blank(p[1])))
            continue;
        const char* cur = p + 1;
        uint64_t a = 0, b = 0;
        if (kind == 'F') {
            OverlayManifestEntry* e;
            // push() comes last, so a malformed line adds no entry; running out of memory is
            // treated like a bad line.
            if (!manifest_hex_field(&cur, 8, &a) || !manifest_hex_field(&cur, 8, &b) || !only_blanks(cur) ||
                !(e = list.push())) {
                ok = false;
                break;
            }
            // Brings any segment alias to KSEG0: 0x00010000 and 0xA0010000 both become 0x80010000.
            e->entry = ((uint32_t)a & 0x1FFFFFFFu) | 0x80000000u;
            e->crc = (uint32_t)b;
            e->present = 1;
        } else if (kind == 'R') {
            if (list.n == 0)
                continue;
            OverlayManifestEntry* e = &list.items[list.n - 1];
            // The count is checked before the store below, which would otherwise run past the end
            // of the range arrays.
            if (!manifest_hex_field(&cur, 8, &a) || !manifest_hex_field(&cur, 8, &b) || !only_blanks(cur) || b == 0 ||
                e->range_count >= OVERLAY_MAX_RANGES) {
                ok = false;
                break;
            }
            e->range_start[e->range_count] = (uint32_t)a;
            e->range_len[e->range_count] = (uint32_t)b;
            e->range_count++;
        } else {
            if (have_pair || !manifest_hex_field(&cur, 16, &a) || !only_blanks(cur)) {
                ok = false;
                break;
            }
            pair = a;
            // A separate flag, because 0 is a possible id and must differ from having no P line.
            have_pair = true;
        }
    }

    if (!ok || !file_rules_hold(list)) {
        std::free(list.items);
        return nullptr;
    }
    if (count)
        *count = list.n;
    if (pair_id)
        *pair_id = pair;
    if (has_pair_id)
        *has_pair_id = have_pair ? 1 : 0;
    if (provenance)
        *provenance = prov;
    return list.items;
}

OverlayManifestEntry* parse_manifest(const char* path, int32_t* count, uint64_t* pair_id, int32_t* has_pair_id,
                                     int32_t* provenance)
{
    uint64_t size = 0;
    // A null path or a failed read passes null text on, which still clears the outputs. The buffer
    // can be freed afterwards because entries hold numbers and no pointers into the text.
    uint8_t* data = path ? platform_read_file_limited(path, MANIFEST_MAX_BYTES, &size, nullptr) : nullptr;
    OverlayManifestEntry* r =
        parse_manifest_text((const char*)data, data ? size : 0, count, pair_id, has_pair_id, provenance);
    std::free(data);
    return r;
}

} // extern "C"
