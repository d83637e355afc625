// Text translation while the game runs. The dispatch hook and the VRAM hook
// test one atomic byte before anything else, so a game without tables pays
// almost nothing; everything else runs under g_mtx.
#include "mods/text_xlate.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "config/toml_access.h"
#include "gpu/gpu_render.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/memory.h"
#include "mods/mod_packages.h"
#include "mods/mod_runtime.h"
#include "platform/env.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace {

// Finds Shift-JIS strings that the game passes in its argument registers, looks them up by hash in
// tables read from TOML files, and points the register at a translated copy written below the
// guest stack pointer. Text at fixed addresses is overwritten where it lies by passes that run
// from the same dispatch hook on every 512th call, and text drawn as pixels is repainted in VRAM
// once an upload covers it. With capture on, the strings met are also recorded for the JSON
// report. Tables have to be loaded, by init, a language change or a reload query, before anything
// is replaced.
constexpr uint32_t kRamMask = 0x1FFFFFu;
// Caps the distinct strings kept. Once it is reached new strings are dropped, while those already
// known go on being counted.
constexpr size_t kMaxCaptures = 60000;
// Gap between the guest stack pointer and the first copy. A copy takes at most 512 bytes plus two
// for the terminator, so it ends at least 0x900 - 0x202 = 0x6FE bytes below sp.
constexpr uint32_t kScratchBelowSp = 0x900;

// How a text ends: with nothing, with one 0x00 byte, or with the byte pair FF FF.
enum Term : int32_t { term_none = 0, term_nul = 1, term_ffff = 2 };

// A translation, still UTF-8. It is encoded at each replacement because the result depends on how
// the found string ended.
struct TableEntry {
    std::string text;
    int32_t term = term_nul;
};
// A fixed-width field in RAM, overwritten once its bytes equal src. The loader keeps src no longer
// than width, so the comparison stays inside the field.
struct GlyphLabel {
    uint32_t addr = 0;
    uint32_t width = 0;
    std::vector<uint8_t> src;
    std::string text;
    // Set after the one write; only loading the tables again starts the label afresh.
    bool applied = false;
};
// A rectangle of 16-bit VRAM pixels, row after row. The loader admits only patches whose src and
// dst both hold exactly w * h pixels.
struct VramPatch {
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::vector<uint16_t> src;
    std::vector<uint16_t> dst;
    // A counter instead of a flag, since the same picture may be uploaded again and is then
    // painted again.
    uint64_t applied = 0;
};
// A table entry that also gives a RAM address: its text is written over the source there, besides
// being found by hash when passed in a register.
struct MsgInplace {
    uint32_t addr = 0;
    std::vector<uint8_t> src;
    std::string text;
    int32_t term = term_nul;
    bool done = false;
};
// Address of a blank code, stored as 40 81, that is to become the end mark FF FF.
struct MsgSep {
    uint32_t addr = 0;
    bool done = false;
};
// One distinct string seen by the hook. Address, pc and ra follow the latest sighting, while frame
// keeps the first.
struct Capture {
    uint64_t hash = 0;
    uint8_t bytes[96] = {};
    // Bytes held in the array, at most 96; length has the full size, so a long string is reported
    // with its true length but only its beginning.
    uint8_t stored = 0;
    uint16_t length = 0;
    uint32_t addr = 0;
    uint32_t pc = 0;
    uint32_t ra = 0;
    uint32_t frame = 0;
    uint64_t count = 0;
    int32_t term = 0;
    bool translated = false;
};

std::mutex g_mtx;
// Folder with the tables. Empty means there are none, which is not reported as an error.
std::string g_dir;
std::string g_lang = "en";
std::atomic<uint8_t> g_capture_on{0};
// Nonzero only when at least one table item is loaded and the language permits replacing text. It
// is stored last, after the lists and counters are filled.
std::atomic<uint8_t> g_apply_armed{0};
// Keyed by text_xlate_source_hash of the source bytes without their terminator, the same bytes
// that sj_read_record collects.
std::unordered_map<uint64_t, TableEntry> g_table;
std::vector<GlyphLabel> g_glyph_labels;
std::vector<VramPatch> g_vram_patches;
std::vector<MsgInplace> g_msg_inplace;
std::vector<MsgSep> g_msg_seps;
// The pending counters let fixed_passes skip a list with nothing left to do; each pass recounts
// its own.
int32_t g_glyph_pending = 0;
// Copy of the patch list's size, so the upload hook can leave without taking the mutex.
std::atomic<int32_t> g_vram_patch_n{0};
int32_t g_msg_inplace_pending = 0;
int32_t g_msg_sep_pending = 0;
// Ordered so the report lists captures the same way on every run.
std::map<uint64_t, Capture> g_inv;
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_hits{0};
// Addresses of the latest 32 copies, by which the hook recognises its own output when the game
// passes it on.
uint32_t g_scratch_ring[32] = {};
std::atomic<uint32_t> g_scratch_pos{0};
int32_t s_allow_nul = -1;
int32_t s_le = -1;

// ---- guest RAM: the 8 MiB window of every segment, byte by byte ----

inline bool readable(uint32_t a) { return (a & 0x1F800000u) == 0; }
// Masking folds every segment and each mirror in the 8 MiB window onto the 2 MiB array: 0x80200010
// and 0x00000010 both give index 0x10.
inline uint8_t ram_at(const uint8_t* ram, uint32_t a) { return ram[a & kRamMask]; }
inline void ram_put(uint8_t* ram, uint32_t a, uint8_t v) { ram[a & kRamMask] = v; }

// Every byte of [a, a + n) lies in one readable window (n >= 1).
bool range_readable(uint32_t a, uint32_t n)
{
    // The last byte is tested instead of a + n, so a range may end exactly at a window's end. For
    // n = 0 this wraps to a - 1, which the n != 0 test rejects; last >= a rejects a range running
    // past the top of the address space.
    const uint32_t last = a + (n - 1);
    return n != 0 && last >= a && readable(a) && readable(last) && (a >> 23) == (last >> 23);
}

// Accepts printable ASCII, lead bytes and half-width katakana. Control bytes, 0x80, 0xA0 and 0xFD
// upwards cannot open a string, which turns away most non-text pointers with one read.
inline bool first_byte_ok(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0x81 && b <= 0x9F) || (b >= 0xA1 && b <= 0xFC); }
inline bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
// 0x7F is left out, as Shift-JIS does not use it as a second byte.
inline bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

// Marks freshly written text as the game's own, one piece per pass through
// the end of the 2 MiB array.
void bless(const uint8_t* ram, uint32_t a, uint32_t n)
{
    uint32_t at = a & kRamMask;
    while (n > 0) {
        // With at = 0x1FFFFE and n = 4 the first piece is 2 bytes and the second starts at index
        // 0, matching where ram_put placed them.
        const uint32_t piece = std::min(n, kRamMask + 1 - at);
        dirty_ram_text_bless(at, ram + at, piece);
        n -= piece;
        at = 0;
    }
}

// ---- Shift-JIS codes ----

// One character of UTF-8 at text[i]; -1 for a byte that starts nothing.
int32_t decode_utf8(const std::string& s, size_t& i)
{
    const uint8_t b = uint8_t(s[i]);
    if (b < 0x80) {
        i += 1;
        return b;
    }
    // The length test keeps a sequence cut off by the end of the string from reading past it; such
    // a byte falls through to -1.
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
        const int32_t cp = ((b & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
        i += 2;
        return cp;
    }
    if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
        const int32_t cp = ((b & 0x0F) << 12) | ((uint8_t(s[i + 1]) & 0x3F) << 6) | (uint8_t(s[i + 2]) & 0x3F);
        i += 3;
        return cp;
    }
    // Step on by one byte even here, or the callers' loops would not end. A four-byte character
    // therefore yields -1 four times, which becomes four blanks.
    i += 1;
    return -1;
}

// Returns a full-width code with the lead byte in the high half, so 'B' gives 0x8261. Each byte of
// the codes returned is 0x40 or more, so none can be mistaken for a control byte after encoding.
uint16_t sjis_of(int32_t cp)
{
    // Full-width forms are folded to ASCII first so one set of cases serves both: 0xFF21 becomes
    // 0x41, 'A'.
    if (cp >= 0xFF01 && cp <= 0xFF5E)
        cp -= 0xFEE0;
    if (cp >= 'A' && cp <= 'Z')
        return uint16_t(0x8260 + (cp - 'A'));
    if (cp >= 'a' && cp <= 'z')
        return uint16_t(0x8281 + (cp - 'a'));
    if (cp >= '0' && cp <= '9')
        return uint16_t(0x824F + (cp - '0'));
    switch (cp) {
    case '!': return 0x8149;
    case '"': return 0x8168;
    case '$': return 0x8190;
    case '%': return 0x8193;
    case '&': return 0x8195;
    case '\'': return 0x8166;
    case '(': return 0x8169;
    case ')': return 0x816A;
    case '*': return 0x8196;
    case '+': return 0x817B;
    case ',': return 0x8143;
    case '-': return 0x817C;
    case '.': return 0x8144;
    case '/': return 0x815E;
    case ':': return 0x8146;
    case ';': return 0x8147;
    case '<': return 0x8183;
    case '=': return 0x8181;
    case '>': return 0x8184;
    case '?': return 0x8148;
    case '@': return 0x8197;
    case '[': return 0x816D;
    case ']': return 0x816E;
    case '_': return 0x8151;
    // Space and every character without a case above become the full-width blank, which keeps one
    // code per character.
    default: return 0x8140;
    }
}

// Text for fixed addresses: codes low byte first; in-place messages keep
// line breaks and page controls as the game's own byte pairs.
std::vector<uint8_t> fixed_codes(const std::string& text, bool message)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size();) {
        const int32_t cp = decode_utf8(text, i);
        if (message && (cp == 0x0A || cp == 0x0C || cp == 0x0D)) {
            const uint8_t pair[3][2] = {{0xFE, 0xFF}, {0x30, 0xFC}, {0x10, 0xFC}};
            const uint8_t* p = pair[cp == 0x0A ? 0 : cp == 0x0C ? 1 : 2];
            out.insert(out.end(), p, p + 2);
            continue;
        }
        // Without message set, line breaks and page controls also reach sjis_of and come out as
        // blanks.
        const uint16_t code = cp < 0 ? 0x8140 : sjis_of(cp);
        // Low byte first: 'A', 0x8260, is stored as 60 82.
        out.push_back(uint8_t(code));
        out.push_back(uint8_t(code >> 8));
    }
    return out;
}

// ---- tables ----

// Pairs of hex digits; anything else (or nothing) decodes to nothing, a
// trailing single digit is ignored.
std::vector<uint8_t> decode_hex(const std::string& s)
{
    std::vector<uint8_t> out;
    // All digits are checked before any is decoded, so a typing error drops the whole string
    // instead of leaving half of it.
    for (char c : s)
        if (platform_hex_digit(c) < 0)
            return {};
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(platform_hex_digit(s[i]) << 4 | platform_hex_digit(s[i + 1])));
    return out;
}

std::vector<uint16_t> decode_pixels(const std::string& s)
{
    const std::vector<uint8_t> b = decode_hex(s);
    std::vector<uint16_t> out;
    // An odd byte count cannot be whole pixels. The empty result then fails the size check in
    // read_patches.
    if (b.size() % 2)
        return out;
    // Low byte first, so the hex text "1F00" is the pixel 0x001F.
    for (size_t i = 0; i < b.size(); i += 2)
        out.push_back(uint16_t(b[i] | b[i + 1] << 8));
    return out;
}

const toml::value* key(const toml::value& table, const std::string& k)
{
    return KestrovanV4::toml_access::opt(table, k.c_str());
}

bool string_of(const toml::value& table, const std::string& k, std::string& out)
{
    const toml::value* v = key(table, k);
    if (!v || !v->is_string())
        return false;
    out = v->as_string().str;
    return true;
}

// A key that is missing or not an integer gives the fallback, which callers choose so that their
// own check rejects it.
int64_t integer_of(const toml::value& table, const char* k, int64_t fallback)
{
    const toml::value* v = key(table, k);
    return v && v->is_integer() ? int64_t(v->as_integer()) : fallback;
}

// The language's text, else the English one; empty when neither.
std::string localized(const toml::value& item, const std::string& suffix = "")
{
    std::string text;
    if (string_of(item, g_lang + suffix, text))
        return text;
    if (string_of(item, "en" + suffix, text))
        return text;
    return {};
}

const toml::array* array_of(const toml::value& doc, const char* name)
{
    const toml::value* v = KestrovanV4::toml_access::opt(doc, name);
    return v && v->is_array() ? &v->as_array() : nullptr;
}

// Returns how many entries were accepted. A source that occurs twice counts twice, though the
// later one replaces the earlier in g_table.
size_t read_entries(const toml::value& doc)
{
    size_t stored = 0;
    if (const toml::array* items = array_of(doc, "entry"))
        for (const toml::value& item : *items) {
            std::string hex;
            if (!item.is_table() || !string_of(item, "src_hex", hex))
                continue;
            const std::vector<uint8_t> src = decode_hex(hex);
            const std::string text = localized(item);
            if (src.empty() || text.empty())
                continue;
            // string_of leaves its output alone on failure, so "nul" stands when the key is
            // missing. Unknown words also mean term_nul.
            std::string term_text = "nul";
            string_of(item, "term", term_text);
            const int32_t term = term_text == "ffff" || term_text == "FFFF" ? term_ffff
                                 : term_text == "none"                     ? term_none
                                                                           : term_nul;
            g_table[text_xlate_source_hash(src.data(), src.size())] = {text, term};
            ++stored;
            // Zero or no address means the entry is used through its hash alone.
            const uint32_t ram_addr = uint32_t(integer_of(item, "ram_addr", 0));
            if (ram_addr != 0)
                g_msg_inplace.push_back({ram_addr, src, text, term, false});
        }
    return stored;
}

void read_patches(const toml::value& doc)
{
    if (const toml::array* items = array_of(doc, "glyph_label"))
        for (const toml::value& item : *items) {
            std::string hex;
            if (!item.is_table() || !string_of(item, "src_hex", hex))
                continue;
            GlyphLabel g;
            g.addr = uint32_t(integer_of(item, "addr", 0));
            g.src = decode_hex(hex);
            g.text = localized(item);
            g.width = uint32_t(integer_of(item, "width", 0));
            // The width must cover the source, since only src is compared before the whole field
            // is overwritten.
            if (g.addr == 0 || g.src.empty() || g.text.empty() || g.width == 0 || g.width < g.src.size())
                continue;
            g_glyph_labels.push_back(std::move(g));
        }
    if (const toml::array* items = array_of(doc, "vram_patch"))
        for (const toml::value& item : *items) {
            std::string hex;
            if (!item.is_table() || !string_of(item, "src_hex", hex))
                continue;
            const int64_t x = integer_of(item, "x", -1), y = integer_of(item, "y", -1);
            const int64_t w = integer_of(item, "w", 0), h = integer_of(item, "h", 0);
            // The rectangle has to lie inside the 1024 by 512 VRAM. The defaults of -1 and 0 make
            // a missing key fail here too.
            if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > 1024 || y + h > 512)
                continue;
            VramPatch v;
            v.x = int32_t(x), v.y = int32_t(y), v.w = int32_t(w), v.h = int32_t(h);
            v.src = decode_pixels(hex);
            // Looks for the language's key with the suffix, such as "en_hex", and falls back to
            // the English pixels like the texts do.
            v.dst = decode_pixels(localized(item, "_hex"));
            if (v.src.size() != size_t(w * h) || v.dst.size() != size_t(w * h))
                continue;
            g_vram_patches.push_back(std::move(v));
        }
    if (const toml::array* items = array_of(doc, "msg_sep"))
        for (const toml::value& item : *items) {
            if (!item.is_table())
                continue;
            const uint32_t addr = uint32_t(integer_of(item, "addr", 0));
            if (addr != 0)
                g_msg_seps.push_back({addr, false});
        }
}

// Rebuilds every list from the folder; g_mtx must be held. The lists are emptied first, so on each
// early return nothing old is left to apply and g_apply_armed is cleared.
void load_tables_locked()
{
    g_table.clear();
    g_glyph_labels.clear();
    g_vram_patches.clear();
    g_msg_inplace.clear();
    g_msg_seps.clear();
    g_glyph_pending = g_msg_inplace_pending = g_msg_sep_pending = 0;
    g_vram_patch_n.store(0);
    // Captures survive a reload; only their translated mark is worked out again, here and after
    // the files are read.
    for (auto& [hash, c] : g_inv)
        c.translated = false;
    // No folder is no tables, silently; one that cannot be looked into (a
    // link to a drive not mounted, a loop, a file, a folder that may not be
    // searched or listed) is named, or a translator would see only that
    // nothing was translated.
    bool absent = g_dir.empty();
    const Judgment look = absent ? Judgment::sound() : KestrovanV4::judge_player_folder(fs::path(g_dir), &absent);
    if (absent || !look.is_sound()) {
        if (!look.is_sound())
            std::fprintf(stderr, "[xlate] no tables loaded: %s\n", look.why().c_str());
        g_apply_armed.store(0);
        return;
    }
    // These languages leave the game's text as it is. Entries are still read, so captures can be
    // marked as translated, but patches are not and the apply switch stays off.
    const bool no_apply = g_lang.empty() || g_lang == "jp" || g_lang == "off";
    // Sorted names: later files replace earlier ones the same way on
    // every file system. Every entry named like a table goes to the
    // reader, whatever stands there: one it cannot read (a link whose
    // target is gone, a loop, a folder, a pipe, which it opens without
    // waiting) is refused and named like a table it refuses.
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code forms report a failed listing through ec instead of throwing. The test after
    // the loop then refuses the whole folder, so tables are not applied from a partial list.
    for (fs::directory_iterator it(fs::path(g_dir), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".toml")
            files.push_back(it->path());
    }
    if (ec) {
        std::fprintf(stderr, "[xlate] no tables loaded: %s: %s\n", g_dir.c_str(), ec.message().c_str());
        g_apply_armed.store(0);
        return;
    }
    std::sort(files.begin(), files.end());
    size_t entries = 0, read = 0;
    for (const fs::path& file : files) {
        toml::value doc;
        try {
            doc = KestrovanV4::toml_access::read_document(file, KestrovanV4::toml_access::kTranslationTable);
            // A document that is not a table adds nothing and is not counted among the files read.
            if (!doc.is_table())
                continue;
            entries += read_entries(doc);
            if (!no_apply)
                read_patches(doc);
        } catch (const KestrovanV4::toml_access::FileUnreadable& e) {
            // A table left out says so, once, or a translator would see only
            // its absence.
            std::fprintf(stderr, "[xlate] skipped %s\n", e.what());
            continue;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[xlate] skipped %s: %s\n", file.c_str(), e.what());
            continue;
        } catch (...) {
            std::fprintf(stderr, "[xlate] skipped %s: it could not be read\n", file.c_str());
            continue;
        }
        // Reached only by files that went through without an exception.
        ++read;
    }
    // Every item starts as pending, so the counters begin at the list sizes.
    g_glyph_pending = int32_t(g_glyph_labels.size());
    g_vram_patch_n.store(int32_t(g_vram_patches.size()));
    g_msg_inplace_pending = int32_t(g_msg_inplace.size());
    g_msg_sep_pending = int32_t(g_msg_seps.size());
    const bool any = !g_table.empty() || !g_glyph_labels.empty() || !g_vram_patches.empty() ||
                     !g_msg_inplace.empty() || !g_msg_seps.empty();
    // Armed only now that all lists are complete. With nothing loaded it stays 0, and with capture
    // off the dispatch hook then returns at once.
    g_apply_armed.store(!no_apply && any ? 1 : 0);
    for (auto& [hash, c] : g_inv)
        c.translated = g_table.count(hash) != 0;
    std::fprintf(stderr,
                 "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) "
                 "in %s (lang=%s apply=%s)\n",
                 entries, g_glyph_labels.size(), g_vram_patches.size(), g_msg_inplace.size(), read, g_dir.c_str(),
                 g_lang.c_str(), g_apply_armed.load() ? "on" : "off");
}

// ---- fixed-address passes (g_mtx held) ----

void glyph_pass(uint8_t* ram)
{
    // Recounts the labels still waiting. A label whose source is not in RAM yet is tried again on
    // a later pass.
    int32_t pending = 0;
    for (GlyphLabel& g : g_glyph_labels) {
        if (g.applied)
            continue;
        // The whole field is checked, not just the source, because every byte of it may be written
        // below.
        bool ok = range_readable(g.addr, g.width);
        for (size_t i = 0; ok && i < g.src.size(); ++i)
            ok = ram_at(ram, g.addr + uint32_t(i)) == g.src[i];
        std::vector<uint8_t> field;
        if (ok) {
            // An odd width loses its last byte so that only whole codes are written: width 9 gives
            // 8 bytes, or four characters.
            const size_t cap = g.width & ~1u;
            const std::vector<uint8_t> codes = fixed_codes(g.text, false);
            // Copies whole codes until the field is full. "HELLO" needs 10 bytes, so a field of 8
            // keeps "HELL".
            for (size_t i = 0; i + 1 < codes.size() && field.size() + 2 <= cap; i += 2)
                field.insert(field.end(), codes.begin() + long(i), codes.begin() + long(i) + 2);
            // Pads with the blank 0x8140, low byte first, so no source characters remain behind a
            // shorter text.
            while (field.size() + 2 <= cap)
                field.insert(field.end(), {0x40, 0x81});
            // A width of 1 leaves no room for a code; the label then stays pending.
            ok = !field.empty();
        }
        if (!ok) {
            ++pending;
            continue;
        }
        for (size_t i = 0; i < field.size(); ++i)
            ram_put(ram, g.addr + uint32_t(i), field[i]);
        bless(ram, g.addr, uint32_t(field.size()));
        g.applied = true;
    }
    g_glyph_pending = pending;
}

// Overwrites each message whose source bytes are in RAM, cutting or padding the translation to the
// source length and putting the terminator directly behind it.
void message_pass(uint8_t* ram)
{
    int32_t pending = 0;
    for (MsgInplace& m : g_msg_inplace) {
        if (m.done)
            continue;
        const uint32_t n_src = uint32_t(m.src.size());
        bool ok = range_readable(m.addr, n_src);
        for (uint32_t i = 0; ok && i < n_src; ++i)
            ok = ram_at(ram, m.addr + i) == m.src[i];
        if (!ok) {
            ++pending;
            continue;
        }
        std::vector<uint8_t> out = fixed_codes(m.text, true);
        // Cut by two bytes at a time, so no code or control pair is split. A 9-byte source cuts a
        // 10-byte text to 8.
        while (out.size() > n_src)
            out.resize(out.size() >= 2 ? out.size() - 2 : 0);
        // Nothing fits, and no later pass could change that, so the message is closed without a
        // write.
        if (out.empty()) {
            m.done = true;
            continue;
        }
        // Blanks carry the text up to the source length, so the terminator lands where the source
        // ended: 4 bytes over a 10-byte source get three blanks. With term_none there is no
        // padding and the rest of the source stays.
        if (m.term != term_none)
            while (out.size() + 2 <= n_src)
                out.insert(out.end(), {0x40, 0x81});
        // The terminator may land past the source bytes: it too must be
        // RAM, or the message waits.
        const uint32_t term_len = m.term == term_ffff ? 2 : m.term == term_nul ? 1 : 0;
        if (!range_readable(m.addr, uint32_t(out.size()) + term_len)) {
            ++pending;
            continue;
        }
        for (size_t i = 0; i < out.size(); ++i)
            ram_put(ram, m.addr + uint32_t(i), out[i]);
        const uint32_t end = m.addr + uint32_t(out.size());
        if (m.term == term_ffff) {
            ram_put(ram, end, 0xFF);
            ram_put(ram, end + 1, 0xFF);
        } else if (m.term == term_nul) {
            ram_put(ram, end, 0x00);
        }
        bless(ram, m.addr, uint32_t(out.size()) + 2);
        m.done = true;
    }
    g_msg_inplace_pending = pending;
}

// Turns the blank at each listed address into an end mark, once. An address holding anything else
// stays pending.
void separator_pass(uint8_t* ram)
{
    int32_t pending = 0;
    for (MsgSep& s : g_msg_seps) {
        if (s.done)
            continue;
        if (range_readable(s.addr, 2) && ram_at(ram, s.addr) == 0x40 && ram_at(ram, s.addr + 1) == 0x81) {
            ram_put(ram, s.addr, 0xFF);
            ram_put(ram, s.addr + 1, 0xFF);
            bless(ram, s.addr, 2);
            s.done = true;
        } else {
            ++pending;
        }
    }
    g_msg_sep_pending = pending;
}

// Takes g_mtx for all three passes, which expect it held. Messages go before separators, so a
// separator may fall on a blank that a message has just written.
void fixed_passes(uint8_t* ram)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    if (g_glyph_pending > 0)
        glyph_pass(ram);
    if (g_msg_inplace_pending > 0)
        message_pass(ram);
    if (g_msg_sep_pending > 0)
        separator_pass(ram);
}

// ---- dispatch ----

bool at_string_start(const uint8_t* ram, uint32_t a)
{
    // A string starts where the byte before is a terminator or is outside the window. For
    // 0x80000000 the byte before is 0x7FFFFFFF, which is not readable, so it counts as a start.
    if (!readable(a - 1) || ram_at(ram, a - 1) == 0x00)
        return true;
    return readable(a - 2) && ram_at(ram, a - 2) == 0xFF && ram_at(ram, a - 1) == 0xFF;
}

// Records a string or updates its earlier record. The two filters need no lock, so they run first
// and keep pointers into mid-string and chance byte runs out of the list.
void capture(const uint8_t* ram, const SjRecord& r, uint64_t hash, uint32_t a, const CPUState* cpu, uint32_t pc)
{
    if (!at_string_start(ram, a) || !sj_capture_worthy(r.bytes, r.length))
        return;
    std::lock_guard<std::mutex> lock(g_mtx);
    const auto it = g_inv.find(hash);
    if (it != g_inv.end()) {
        it->second.addr = a;
        it->second.pc = pc;
        it->second.ra = cpu->gpr[31];
        it->second.count++;
        return;
    }
    // Checked after the lookup, so a full list still updates the strings it holds.
    if (g_inv.size() >= kMaxCaptures)
        return;
    Capture& c = g_inv[hash];
    c.hash = hash;
    c.stored = uint8_t(std::min<uint32_t>(r.length, sizeof c.bytes));
    std::memcpy(c.bytes, r.bytes, c.stored);
    c.length = uint16_t(r.length);
    c.addr = a;
    c.pc = pc;
    c.ra = cpu->gpr[31];
    c.frame = uint32_t(s_frame_count);
    c.count = 1;
    c.term = r.term;
    c.translated = g_table.count(hash) != 0;
}

// Looks for bytes up to 0x1F other than 0x0A and 0x10. Pairs are stepped over whole, so only bytes
// standing alone are judged.
bool source_has_control_bytes(const SjRecord& r)
{
    for (uint32_t i = 0; i < r.length; ++i) {
        const uint8_t b = r.bytes[i];
        if (is_lead(b)) {
            if (i + 1 >= r.length)
                return false;
            if (is_trail(r.bytes[i + 1])) {
                ++i;
                continue;
            }
        }
        if (b <= 0x1F && b != 0x0A && b != 0x10)
            return true;
    }
    return false;
}

// Writes the translated copy below *floor (the stack scratch area at first,
// then directly below the previous copy of this call) and returns its
// address, or 0 when it cannot be placed.
uint32_t replace(uint8_t* ram, const SjRecord& r, uint64_t hash, uint32_t sp, uint32_t* floor)
{
    // Copied out so the mutex can be released before encoding; a reload after that cannot pull the
    // text away.
    TableEntry entry;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        const auto it = g_table.find(hash);
        if (it == g_table.end())
            return 0;
        entry = it->second;
    }
    // Control bytes in the source suggest codes the translation would not carry over, so such a
    // string is left alone unless it ends in FF FF or the environment setting allows it.
    if (r.term != term_ffff && !platform_env_cached(&s_allow_nul, "PSX_XLATE_ALLOW_NUL", platform_env_starts_with_1) &&
        source_has_control_bytes(r))
        return 0;
    const std::vector<uint8_t> sj =
        sj_transcode(entry.text, platform_env_cached(&s_le, "PSX_XLATE_LE", platform_env_starts_with_1) != 0);
    if (sj.empty())
        return 0;
    // An entry marked nul takes the ending actually found in RAM; the other two marks override it.
    const int32_t mode = entry.term == term_nul ? r.term : entry.term;
    std::vector<uint8_t> out;
    out.reserve(sj.size() + 8);
    // Turns the single control bytes from sj_transcode into the game's pairs. A line break has a
    // pair only in text ending in FF FF and is dropped from the rest.
    for (uint8_t b : sj) {
        if (b == 0x0C)
            out.insert(out.end(), {0x30, 0xFC});
        else if (b == 0x0D)
            out.insert(out.end(), {0x10, 0xFC});
        else if (b == 0x0A) {
            if (mode == term_ffff)
                out.insert(out.end(), {0xFE, 0xFF});
        } else
            out.push_back(b);
    }
    const uint32_t n = uint32_t(out.size());
    // The upper limit keeps a copy within the gap below sp and within the span that
    // in_scratch_ring tests.
    if (n < 1 || n > 512)
        return 0;
    // The stack has to be in the 0x80000000 segment or above, with its scratch area in a readable
    // window.
    if (sp < 0x80001000u || !readable(sp - kScratchBelowSp))
        return 0;
    // Copies of one dispatch are stacked downwards so that several arguments do not overwrite each
    // other. With sp = 0x801FF000 the first goes to 0x801FE700; a second of 10 bytes needs 12 and
    // goes to 0x801FE6F0, aligned down to 8.
    uint32_t y;
    if (*floor == 0)
        y = (sp - kScratchBelowSp) & ~7u;
    else
        y = (*floor - (n + 2)) & ~7u;
    if (y > *floor && *floor != 0)
        return 0;  // wrapped below address 0
    // Tested before the first write, so a refused copy leaves RAM untouched.
    if (!readable(y + n + 2) || !range_readable(y, n + 2))
        return 0;
    for (uint32_t i = 0; i < n; ++i)
        ram_put(ram, y + i, out[i]);
    if (mode == term_ffff) {
        ram_put(ram, y + n, 0xFF);
        ram_put(ram, y + n + 1, 0xFF);
    } else {
        // Used for term_none as well: a copy in scratch needs an end, as what follows it is
        // unrelated memory.
        ram_put(ram, y + n, 0x00);
    }
    *floor = y;
    // Remembered so that the game passing this pointer, or one inside the copy, to another
    // function is not translated or captured again.
    g_scratch_ring[g_scratch_pos.fetch_add(1) % 32] = y;
    g_hits.fetch_add(1);
    return y;
}

// True when a lies within 516 bytes from the start of a remembered copy, enough for 512 bytes and
// a two-byte end. The subtraction is unsigned, so an address below e becomes a huge number and
// fails.
bool in_scratch_ring(uint32_t a)
{
    for (uint32_t e : g_scratch_ring)
        if (e != 0 && a - e < 516)
            return true;
    return false;
}

// ---- report ----

// The report is built piece by piece; a piece goes in only when it and
// every closing bracket still owed fit the caller's buffer, so the text
// handed back is always whole JSON.
struct JsonOut {
    int64_t size;
    std::string text;

    static std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)))
    {
        va_list ap;
        va_start(ap, f);
        char small[512];
        const int n = std::vsnprintf(small, sizeof small, f, ap);
        va_end(ap);
        if (n < 0)
            return {};
        // vsnprintf returns the length without the NUL, so exactly 511 characters still fit the
        // small buffer.
        if (size_t(n) < sizeof small)
            return std::string(small, size_t(n));
        std::string big(size_t(n) + 1, '\0');
        // The first call used up the argument list, so it has to be started again for the second.
        va_start(ap, f);
        std::vsnprintf(big.data(), big.size(), f, ap);
        va_end(ap);
        big.resize(size_t(n));
        return big;
    }
    static std::string quoted(const std::string& s)
    {
        std::string out = "\"";
        // Unsigned, so UTF-8 bytes of 0x80 and above are not taken for control characters and pass
        // through unchanged.
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += char(c);
            } else if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += char(c);
            }
        }
        return out + "\"";
    }
    // Adds piece when it and `owed` closing characters fit before the NUL.
    bool add(const std::string& piece, size_t owed)
    {
        // One byte is kept for the NUL: with size 3, "[" with one character owed just fits and
        // gives "[]".
        if (int64_t(text.size() + piece.size() + owed) > size - 1)
            return false;
        text += piece;
        return true;
    }
    // Lets a list stop while at least reserve bytes might still be needed; add still checks the
    // real length.
    bool before(int64_t reserve) const { return int64_t(text.size()) < size - reserve; }
};

// Writes the captures as an array, all of them or only the untranslated. When space runs out the
// list ends early but is still closed.
void json_captures(JsonOut& j, bool todo_only)
{
    // With no room for both brackets the text stays empty, which the caller returns as an empty
    // report.
    if (!j.add("[", 1))
        return;
    bool first = true;
    for (const auto& [hash, c] : g_inv) {
        if (todo_only && c.translated)
            continue;
        if (!j.before(511))
            break;
        std::string e = JsonOut::fmt(
            "%s{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
            "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
            first ? "" : ",", (unsigned long long)c.hash, c.addr, c.pc, c.ra, unsigned(c.length),
            (unsigned long long)c.count, c.term == term_ffff ? "ffff" : "nul", c.translated ? "true" : "false");
        for (uint8_t i = 0; i < c.stored; ++i)
            e += JsonOut::fmt("%02x", c.bytes[i]);
        e += "\"}";
        // The 1 owed is the closing bracket, which therefore fits wherever the loop stops.
        if (!j.add(e, 1))
            break;
        first = false;
    }
    j.add("]", 0);
}

} // namespace

// ---- public entry points ----

uint64_t text_xlate_source_hash(const uint8_t* bytes, size_t length)
{
    // Table sources and strings found in RAM are both hashed here, so the two sides agree whatever
    // the constants are. An empty input returns the start value.
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// Collects the string at a up to 0x00, FF FF or the end of the readable window. On false, out may
// be partly filled and must not be used.
bool sj_read_record(const uint8_t* ram, uint32_t a, SjRecord& out)
{
    if (!ram || !readable(a) || !first_byte_ok(ram_at(ram, a)))
        return false;
    uint32_t i = 0, n = 0, chars = 0, pairs = 0;
    int32_t term = term_nul;
    for (;;) {
        const uint32_t at = a + i;
        // Running off the window ends the string like a 0x00 would, with term still term_nul.
        if (!readable(at))
            break;
        const uint8_t b = ram_at(ram, at);
        if (b == 0x00)
            break;
        // A single 0xFF is no terminator; it is stored as an ordinary byte.
        if (b == 0xFF && readable(at + 1) && ram_at(ram, at + 1) == 0xFF) {
            term = term_ffff;
            break;
        }
        const bool pair = is_lead(b) && readable(at + 1) && is_trail(ram_at(ram, at + 1));
        // A record holds at most 511 bytes; a pair never straddles the end.
        if (i + (pair ? 2u : 1u) > 511)
            return false;
        if (pair) {
            out.bytes[n++] = b;
            out.bytes[n++] = ram_at(ram, at + 1);
            i += 2;
            ++chars;
            ++pairs;
        } else {
            // Bytes that are neither printable ASCII nor half-width katakana are stored, so they
            // affect the hash, but do not count as characters.
            out.bytes[n++] = b;
            i += 1;
            if ((b >= 0xA1 && b <= 0xDF) || (b >= 0x20 && b <= 0x7E))
                ++chars;
        }
    }
    // Two pairs, or three characters of any kind, are needed. "AB" is refused and "ABC" accepted;
    // this keeps short chance matches out.
    if (pairs < 2 && chars < 3)
        return false;
    out.length = n;
    out.term = term;
    return true;
}

// A stricter test for captures alone, so the report is not filled with binary data that happens to
// parse. Replacement does not use it.
bool sj_capture_worthy(const uint8_t* b, uint32_t length)
{
    if (length < 4)
        return false;
    uint32_t j = 0, k = 0, h = 0;
    for (uint32_t i = 0; i + 1 < length;) {
        if (is_lead(b[i]) && is_trail(b[i + 1])) {
            // j counts all pairs, k those whose lead byte is in the accepted ranges, and h those
            // with lead 0x83, or 0x82 with a second byte from 0x4F up.
            ++j;
            if ((b[i] >= 0x81 && b[i] <= 0x83) || (b[i] >= 0x88 && b[i] <= 0x9F) || (b[i] >= 0xE0 && b[i] <= 0xEA))
                ++k;
            if (b[i] == 0x83 || (b[i] == 0x82 && b[i + 1] >= 0x4F))
                ++h;
            i += 2;
        } else {
            i += 1;
        }
    }
    // At least 80 percent of the pairs must count in k, and those must cover at least half of the
    // bytes. Four such pairs in 10 bytes pass: 20 >= 16 and 16 >= 10.
    return h >= 2 && j >= 1 && 5 * k >= 4 * j && 4 * k >= length;
}

// Encodes a translation for a copy. Line breaks and page controls stay single bytes here, because
// their final form depends on the terminator chosen in replace.
std::vector<uint8_t> sj_transcode(const std::string& text, bool le)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size();) {
        const int32_t cp = decode_utf8(text, i);
        if (cp == 0x0A || cp == 0x0C || cp == 0x0D) {
            out.push_back(uint8_t(cp));
            continue;
        }
        const uint16_t code = cp < 0 ? 0x8140 : sjis_of(cp);
        const uint8_t lead = uint8_t(code >> 8), trail = uint8_t(code);
        // Lead byte first unless le is set: 'A' gives 82 60, or 60 82 with le.
        out.push_back(le ? trail : lead);
        out.push_back(le ? lead : trail);
    }
    return out;
}

// May be called again: an empty argument keeps the folder or language already set, and the tables
// are reloaded each time.
void text_xlate_init(const std::string& game_dir, const std::string& language)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    // A nonempty PSX_LANG wins over the argument, here and in text_xlate_set_language.
    const char* env_lang = platform_env_get("PSX_LANG");
    if (env_lang && env_lang[0])
        g_lang = env_lang;
    else if (!language.empty())
        g_lang = language;
    if (!game_dir.empty())
        g_dir = (fs::path(game_dir) / "translations").string();
    // Only a leading '0' or '1' changes the switch; otherwise capture stays as it was.
    const char* capture = platform_env_get("PSX_XLATE_CAPTURE");
    if (capture && capture[0] == '0')
        g_capture_on.store(0);
    else if (capture && capture[0] == '1')
        g_capture_on.store(1);
    load_tables_locked();
}

void text_xlate_set_language(const std::string& language)
{
    const char* env_lang = platform_env_get("PSX_LANG");
    const std::string wanted = env_lang && env_lang[0] ? std::string(env_lang) : language;
    std::lock_guard<std::mutex> lock(g_mtx);
    // The same language does no work, which also keeps the applied and done marks. Table files
    // edited on disk are picked up by the reload query instead.
    if (wanted == g_lang)
        return;
    g_lang = wanted;
    load_tables_locked();
}

namespace {

// Kept out of line so the switched-off hook is two byte tests and a return.
__attribute__((noinline)) void dispatch_hook(struct CPUState* cpu, uint32_t target, bool capture_on, bool apply_on)
{
    uint8_t* ram = memory_get_ram_ptr();
    if (!ram)
        return;
    const uint64_t before = g_calls.fetch_add(1);
    // Comparing every waiting item with RAM on each dispatch would be costly, so it is done on the
    // first call and then every 512th.
    if (apply_on && before % 512 == 0)
        fixed_passes(ram);
    // Shared by the four registers of this dispatch; zero tells replace that no copy has been
    // placed yet.
    uint32_t floor = 0;
    // Registers 4 to 7 are the MIPS argument registers a0 to a3; 29 below is the stack pointer.
    for (int r = 4; r <= 7; ++r) {
        const uint32_t a = cpu->gpr[r];
        // The cheap tests come first, since most arguments are not text and end here.
        if (!readable(a) || !first_byte_ok(ram_at(ram, a)) || in_scratch_ring(a))
            continue;
        SjRecord rec;
        if (!sj_read_record(ram, a, rec))
            continue;
        const uint64_t hash = text_xlate_source_hash(rec.bytes, rec.length);
        // Capture runs before replacement, so it records the address the game passed, not that of
        // the copy.
        if (capture_on)
            capture(ram, rec, hash, a, cpu, target);
        if (apply_on) {
            const uint32_t copy = replace(ram, rec, hash, cpu->gpr[29], &floor);
            // Only the register changes; the game's own string stays as it was. When replace
            // returns 0 the register keeps its value.
            if (copy)
                cpu->gpr[r] = copy;
        }
    }
}

} // namespace

void text_xlate_on_dispatch(struct CPUState* cpu, uint32_t target)
{
    // Relaxed loads are enough for a switch: the tables themselves are read under the mutex, which
    // orders them.
    const bool capture_on = g_capture_on.load(std::memory_order_relaxed) != 0;
    const bool apply_on = g_apply_armed.load(std::memory_order_relaxed) != 0;
    if ((capture_on || apply_on) && cpu)
        dispatch_hook(cpu, target, capture_on, apply_on);
}

// Paints each patch whose source pixels are now in VRAM and returns how many. It takes no lock
// itself, so g_mtx must be held, as both callers here do.
int32_t text_xlate_vram_patches_apply(int32_t x, int32_t y, int32_t w, int32_t h, bool force)
{
    int32_t painted = 0;
    for (VramPatch& p : g_vram_patches) {
        // Without force a patch must lie wholly inside the uploaded rectangle: one at x = 640, w =
        // 16 fits an upload at x = 640, w = 64. Sums are 64-bit so that large upload values cannot
        // overflow.
        if (!force && (p.x < x || p.y < y || int64_t(p.x) + p.w > int64_t(x) + w || int64_t(p.y) + p.h > int64_t(y) + h))
            continue;
        // All pixels must match before the first is written, so a different picture at the same
        // place is left alone.
        bool match = true;
        for (int32_t row = 0; match && row < p.h; ++row)
            for (int32_t col = 0; match && col < p.w; ++col)
                match = gr_vram_read(p.x + col, p.y + row) == p.src[size_t(row * p.w + col)];
        if (!match)
            continue;
        for (int32_t row = 0; row < p.h; ++row)
            for (int32_t col = 0; col < p.w; ++col)
                gr_vram_write(p.x + col, p.y + row, p.dst[size_t(row * p.w + col)]);
        p.applied++;
        ++painted;
    }
    return painted;
}

int32_t text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // Both tests come before the lock, so uploads cost next to nothing when there is nothing to
    // paint.
    if (g_vram_patch_n.load(std::memory_order_relaxed) == 0 || !g_apply_armed.load(std::memory_order_relaxed))
        return 0;
    std::lock_guard<std::mutex> lock(g_mtx);
    return text_xlate_vram_patches_apply(x, y, w, h, false);
}

int32_t text_xlate_debug_json(const char* query, char* out, int32_t size)
{
    if (!out || size <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(g_mtx);
    const std::string q = query ? query : "stats";
    JsonOut j{size, {}};
    // Each report is whole or absent: a buffer too small for even its
    // empty form gets nothing.
    bool whole = true;
    if (q == "reload") {
        // The loader expects g_mtx to be held, which it is for the whole query.
        load_tables_locked();
        whole = j.add(JsonOut::fmt("{\"reloaded\":true,\"entries\":%zu}", g_table.size()), 0);
    } else if (q == "stats") {
        size_t glyph_patched = 0, msg_done = 0;
        uint64_t vram_applied = 0;
        for (const GlyphLabel& g : g_glyph_labels)
            glyph_patched += g.applied;
        for (const MsgInplace& m : g_msg_inplace)
            msg_done += m.done;
        for (const VramPatch& p : g_vram_patches)
            vram_applied += p.applied;
        whole = j.add(
            "{\"lang\":" + JsonOut::quoted(g_lang) +
                JsonOut::fmt(
                    ",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%llu,"
                    "\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,\"vram_patches\":%zu,"
                    "\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
                    g_apply_armed.load() ? "true" : "false", g_capture_on.load() ? "true" : "false", g_table.size(),
                    g_inv.size(), (unsigned long long)g_calls.load(), (unsigned long long)g_hits.load(),
                    g_glyph_labels.size(), glyph_patched, g_glyph_pending, g_vram_patches.size(),
                    (unsigned long long)vram_applied, g_msg_inplace.size(), msg_done, g_msg_inplace_pending),
            0);
    } else if (q == "vpatch") {
        // This query also acts: it tries every patch at once wherever it lies, so force is set and
        // the empty rectangle is ignored.
        const int32_t now = g_apply_armed.load() ? text_xlate_vram_patches_apply(0, 0, 0, 0, true) : 0;
        // Two characters are owed from here on, the closing "]" and "}".
        whole = j.add(JsonOut::fmt("{\"applied_now\":%d,\"patches\":[", now), 2);
        bool first = true;
        for (const VramPatch& p : g_vram_patches) {
            if (!whole || !j.before(159))
                break;
            if (!j.add(JsonOut::fmt("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", first ? "" : ",", p.x, p.y,
                                    p.w, p.h, (unsigned long long)p.applied),
                       2))
                break;
            first = false;
        }
        j.add("]}", 0);
    } else if (q == "glyph") {
        whole = j.add("[", 1);
        bool first = true;
        for (const GlyphLabel& g : g_glyph_labels) {
            if (!whole || !j.before(255))
                break;
            // The key is "en" for any language; its value is the text localized chose.
            if (!j.add(JsonOut::fmt("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":", first ? "" : ",", g.addr,
                                    g.width, g.applied ? "true" : "false") +
                           JsonOut::quoted(g.text) + "}",
                       1))
                break;
            first = false;
        }
        j.add("]", 0);
    } else {
        whole = j.add("[", 1);
        if (whole) {
            // The add above only tested that the empty form fits. json_captures writes its own
            // opening bracket, so the text is cleared first.
            j.text.clear();
            json_captures(j, q == "todo");
        }
    }
    if (!whole)
        j.text.clear();
    // add kept the text within size - 1, so the copy and its NUL fit the caller's buffer.
    std::memcpy(out, j.text.data(), j.text.size());
    out[j.text.size()] = '\0';
    return int32_t(j.text.size());
}

// Returns tables, captures, counters and switches to their starting values without reading any
// file; text_xlate_init has to follow before text is translated again.
void text_xlate_reset_for_tests()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    g_dir.clear();
    g_lang = "en";
    g_capture_on.store(0);
    g_apply_armed.store(0);
    g_table.clear();
    g_glyph_labels.clear();
    g_vram_patches.clear();
    g_msg_inplace.clear();
    g_msg_seps.clear();
    g_glyph_pending = g_msg_inplace_pending = g_msg_sep_pending = 0;
    g_vram_patch_n.store(0);
    g_inv.clear();
    g_calls.store(0);
    g_hits.store(0);
    std::memset(g_scratch_ring, 0, sizeof g_scratch_ring);
    g_scratch_pos.store(0);
}
