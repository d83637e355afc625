// The launcher's frame loop: Dear ImGui on the launcher window's OpenGL
// context, the shell's images and fonts, event routing between ImGui and
// the binding captures, and the frames until the model asks to leave.
#include <GL/gl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "imgui.h"
#include "platform/fs.h"
#include "host/exit_trace.h"
#include "input/launcher_binds.h"
#include "launcher/launcher_font_file.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_ui.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/imgui_compat.h"
#include "platform/imgui_sdl_bridge.h"
#include "platform/sdl_input.h"

const LauncherTheme* g_th = nullptr;
LauncherPadInfo g_pads[8];
int32_t g_pad_count = 0;
LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark, g_memcard;
LauncherTexture g_verdict_ok, g_verdict_warn, g_verdict_bad, g_verdict_none;
LauncherTexture g_cart[5];

static uint8_t s_pad_nav_armed = 0;
static int32_t s_font_builds = 0;
static uint64_t s_font_build_ns = 0;

static const char* const kCartFiles[5] = {"cart_empty.tga", "cart_red.tga", "cart_blue.tga", "cart_yellow.tga",
                                          "cart_green.tga"};
static const int kExpect[4] = {11, 12, 13, 14};
static const ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
static const ImWchar kSymbolRanges[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0,
                                        0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};
// ImGui 1.86 is built with 16-bit glyph code points, so the emoji planes
// (above U+FFFF) cannot be merged; the emoji font is left out.

// Without the game's symbol font the marks the pages draw ("\xE2\x9C\x93",
// dashes, arrows) come from the system's DejaVu Sans (fonts-dejavu-core).
static const char kSystemSymbolFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Without the kit's assets/ folder the text face is still Lato, from
// Debian's fonts-lato. Japanese, Korean and Chinese text comes from Noto
// Sans CJK of fonts-noto-cjk, whose collection holds one face per
// language: 0 Japanese, 1 Korean, 2 Simplified Chinese, 3 Traditional
// Chinese (Taiwan), 4 Traditional Chinese (Hong Kong).
static const char kSystemLatoFont[] = "/usr/share/fonts/truetype/lato/Lato-Regular.ttf";
static const char kSystemCjkFont[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
// Font files are read whole; each bound is well above the files it is
// for, so a damaged or mistaken file of any size costs no more than that.
// Text and symbol faces: the kit's LatoLatin and Symbols2 and Debian's Lato
// and DejaVu Sans are all below 1 MB.
static const uint64_t kFaceMaxBytes = 4ull << 20;
// The kit's Japanese subset (the whole of Noto Sans JP is about 5 MB).
static const uint64_t kJapaneseMaxBytes = 16ull << 20;
// Noto Sans CJK's collection is 19.5 MB.
static const uint64_t kCjkCollectionMaxBytes = 32ull << 20;
// Code points the pages' labels use, and whether the last build has them.
static const uint32_t kCheckedGlyphs[] = {0x00B2, 0x00B7, 0x2014, 0x2026, 0x2192, 0x2713, 0x3042, 0x65E5};
static int32_t s_frames_drawn = 0;
static uint8_t s_glyph_present[sizeof kCheckedGlyphs / sizeof kCheckedGlyphs[0]];
// Every code point the last build drew, one bit each (ImGui's are 16-bit).
static uint8_t s_drawn[0x10000 / 8];

int32_t launcher_font_has_glyph(uint32_t code_point)
{
    for (size_t i = 0; i < sizeof kCheckedGlyphs / sizeof kCheckedGlyphs[0]; i++)
        if (kCheckedGlyphs[i] == code_point)
            return s_glyph_present[i];
    return 0;
}

uint32_t launcher_font_missing_code_point(const char* text)
{
    const char* p = text ? text : "";
    const char* end = p + std::strlen(p);
    while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        if (c >= 0x20 && c <= 0xFFFF && !(s_drawn[c >> 3] >> (c & 7) & 1))
            return c;
    }
    return 0;
}

static char s_font_face[64];
const char* launcher_font_face(void) { return s_font_face; }
static std::string s_font_sources;
const char* launcher_font_sources(void) { return s_font_sources.c_str(); }

int32_t launcher_font_build_count(void) { return s_font_builds; }
int32_t launcher_frames_drawn(void) { return s_frames_drawn; }

static void (*s_frame_hook)(LauncherPlatform*, LauncherModel*) = nullptr;

void launcher_set_frame_hook_for_tests(void (*hook)(LauncherPlatform* p, LauncherModel* m)) { s_frame_hook = hook; }
uint64_t launcher_last_font_build_ns(void) { return s_font_build_ns; }

const char* asset(const char* rel)
{
    static std::string s_out;
    std::string r = rel ? rel : "";
    for (char& c : r)
        if (c == '\\')
            c = '/';
    const bool absolute = !r.empty() && (r[0] == '/' || (r.size() >= 3 && std::isalpha((unsigned char)r[0]) &&
                                                         r[1] == ':' && (r[2] == '/' || r[2] == '\\')));
    if (absolute) {
        s_out = r;
        return s_out.c_str();
    }
    const char* base_c = SDL_GetBasePath();
    std::string base = base_c ? base_c : "";
    for (char& c : base)
        if (c == '\\')
            c = '/';
    if (!base.empty() && !r.empty() && base.back() != '/')
        base += '/';
    s_out = base + r;
    return s_out.c_str();
}

namespace {

std::string img(const char* name) { return std::string("assets/img/") + name; }

LauncherTexture load(const std::string& rel) { return launcher_texture_load(asset(rel.c_str())); }

bool tga_has_alpha(const char* path)
{
    unsigned char h[18];
    return platform_read_file_head(path, h, sizeof h) == (int64_t)sizeof h && h[16] == 32;
}

void load_textures(const LauncherModel* m)
{
    const LauncherSystemProfile* prof = m->profile;
    g_boxart = load(m->boxart_path && *m->boxart_path ? std::string(m->boxart_path) : img("boxart.tga"));
    const std::string pad_path =
        asset(img(prof && prof->pad_image && *prof->pad_image ? prof->pad_image : "pad.tga").c_str());
    g_pad = tga_has_alpha(pad_path.c_str()) ? launcher_texture_load(pad_path.c_str())
                                            : launcher_texture_load_colorkey(pad_path.c_str(), 24);
    if (prof && prof->pad_image_analog)
        g_pad_analog = load(img(prof->pad_image_analog));
    if (prof && prof->pad_image_digital)
        g_pad_digital = load(img(prof->pad_image_digital));
    if (!prof || !prof->brand_image)
        g_brand = load(img("brand_mark.tga"));
    else if (*prof->brand_image)
        g_brand = load(img(prof->brand_image));
    if (prof && prof->wordmark_image && *prof->wordmark_image)
        g_wordmark = load(img(prof->wordmark_image));
    if (m->tpak_ports > 0)
        for (int i = 0; i < 5; i++)
            g_cart[i] = load(img(kCartFiles[i]));
    g_verdict_ok = load(img("verdict_ok.tga"));
    g_verdict_warn = load(img("verdict_warn.tga"));
    g_verdict_bad = load(img("verdict_bad.tga"));
    g_verdict_none = load(img("verdict_none.tga"));
    g_memcard = load(img("memcard.tga"));
}

void free_textures()
{
    for (LauncherTexture* t : {&g_boxart, &g_pad, &g_pad_analog, &g_pad_digital, &g_brand, &g_wordmark, &g_memcard,
                               &g_verdict_ok, &g_verdict_warn, &g_verdict_bad, &g_verdict_none})
        launcher_texture_free(t);
    for (LauncherTexture& t : g_cart)
        launcher_texture_free(&t);
    for (LauncherTexture* t : {&g_boxart, &g_pad, &g_pad_analog, &g_pad_digital, &g_brand, &g_wordmark, &g_memcard,
                               &g_verdict_ok, &g_verdict_warn, &g_verdict_bad, &g_verdict_none})
        *t = LauncherTexture{0, 0, 0};
    for (LauncherTexture& t : g_cart)
        t = LauncherTexture{0, 0, 0};
}

struct Fonts {
    std::string lato, jp, symbols, emoji;
};

// The CJK script a language writes in, each with its face of the system's
// collection, in its order.
enum class Cjk { none = -1, japanese, korean, simplified, traditional, hong_kong };

// From a language code such as "ja", "ko", "zh", "zh-CN", "zh-Hant" or
// "zh_TW": Chinese is simplified unless its script or region says
// otherwise.
Cjk language_cjk(const char* code)
{
    const std::string lower = ascii_lower(code ? code : "");
    std::vector<std::string> tags(1);
    for (char c : lower)
        if (c == '-' || c == '_')
            tags.emplace_back();
        else
            tags.back() += c;
    const auto has = [&](const char* t) {
        for (size_t i = 1; i < tags.size(); i++)
            if (tags[i] == t)
                return true;
        return false;
    };
    if (tags[0] == "ja")
        return Cjk::japanese;
    if (tags[0] == "ko")
        return Cjk::korean;
    if (tags[0] != "zh")
        return Cjk::none;
    if (has("hans"))
        return Cjk::simplified;
    if (has("hk") || has("mo"))
        return Cjk::hong_kong;
    if (has("hant") || has("tw"))
        return Cjk::traditional;
    return Cjk::simplified;
}

void note_code_point(unsigned int c);

// What the player is typing: the characters that arrived with this
// frame's events, which the field being edited takes during the frame, and
// that field's text (pasted, or typed before), in whichever field it is.
void note_typed_text()
{
    const ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g)
        return;
    for (const ImWchar c : g->IO.InputQueueCharacters)
        note_code_point(c);
    const ImGuiInputTextState& edited = g->InputTextState;
    if (g->ActiveId != 0 && edited.ID == g->ActiveId)
        for (int i = 0; i < edited.CurLenW && i < edited.TextW.Size; i++)
            note_code_point(edited.TextW[i]);
}

// Notes the texts of the model that the pages draw and the launcher did not
// write: the game's title, the disc's name, path and verdict, the cards' and
// the save's paths and why a card was not made, the BIOS, toolchain and
// patch paths with their messages, the built-in browser's fields, the mod
// pages' status line and the reason beside PLAY; what the player types and
// the texts the fields hold (search, names, addresses); what the devices
// and binding files name (gamepads, audio outputs, keys, hotkeys). Texts
// that arrive while a page draws (a mod package's records, a folder's
// listing) are noted where they arrive. Each frame, before it is drawn:
// only characters outside ASCII cost more than a byte's look.
void note_shown_texts(LauncherModel* m)
{
    const auto note = [](const char* text) { launcher_font_note_text(text); };
    note(m->title);
    if (m->rom_set) {
        note(m->rom_name);
        note(m->rom_path);
    }
    note(m->disc_check.message);
    note(m->disc_check.serial);
    const int32_t discs = launcher_model_disc_count(m);
    for (int32_t i = 0; i < discs; i++) {
        note(launcher_model_disc_label(m, i));
        note(launcher_model_disc_path(m, i));
    }
    for (const char* card : m->settings.memcard_path)
        note(card);
    for (const LauncherMemcardSummary& card : m->memcards)
        note(card.failure);
    note(m->save_ram_path);
    note(m->settings.bios_path);
    note(m->bios_message);
    note(m->bios_pending_path);
    note(m->toolchain_zip_path);
    note(m->settings.rom_patch_path);
    note(m->patch_message);
    note(m->patched_rom_path);
    note(m->settings.shader_path);
    note(m->job_label);
    note(m->job_status);
    const BuiltinPickerView picker = builtin_picker_view();
    if (picker.open) {
        note(picker.folder);
        note(picker.selected_file);
        note(picker.name);
        note(picker.error);
    }
    note(m->mod_error.c_str());
    note(m->play_refusal);
    note_typed_text();
    const std::initializer_list<const char*> fields = {
        m->mod_search, m->password_text, m->settings.identity_name, m->settings.player_name,
        m->settings.audio_device, m->lobby_player_name, m->lobby_title, m->lobby_url,
        m->peer_ip, m->join_lobby_text, m->netplay_status, m->netplay_disc_message};
    for (const char* field : fields)
        note(field);
    for (int32_t i = 0; m->audio_devices && i < m->audio_device_count; i++)
        note(m->audio_devices[i]);
    for (int32_t i = 0; i < g_pad_count; i++)
        note(g_pads[i].name);
    for (int32_t i = 0; i < shader_preset_count(); i++)
        note(shader_preset_label(i));
    for (int p = 0; p < LAUNCHER_PLAYERS; p++) {
        note(m->pad_name[p]);
        for (int b = 0; b < LAUNCHER_BUTTONS; b++) {
            note(m->key_names[p][b]);
            note(m->key_alt_names[p][b]);
            note(m->pad_names[p][b]);
        }
    }
    for (const char* label : m->camera_names)
        note(label);
    for (const char* label : m->hotkey_names)
        note(label);
}

// A character of the CJK scripts (Hangul, kana, the ideographs and their
// punctuation, full-width forms).
bool has_cjk_character(unsigned int c)
{
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF);
}

// Whether text holds a character of the CJK scripts: only then is the
// system's CJK collection read for names in a language that does not
// otherwise need it.
bool has_cjk(const std::string& text)
{
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        if (has_cjk_character(c))
            return true;
    }
    return false;
}

// The collection's face for names shown outside a CJK language: every face
// has every character, in its own script's shapes, so kana choose the
// Japanese face, Hangul the Korean one, and ideographs alone the Japanese
// face the kit's own font also draws in.
Cjk names_face(const std::string& text)
{
    bool kana = false, hangul = false;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        kana = kana || (c >= 0x3040 && c <= 0x30FF);
        hangul = hangul || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F);
    }
    return kana ? Cjk::japanese : hangul ? Cjk::korean : Cjk::japanese;
}

// Scripts whose letters join, change form, reorder or stack by a font's
// shaping rules, or run right to left: the atlas holds each character
// alone and ImGui sets them one after the other, left to right, so a name
// in them keeps the replacement mark rather than showing letters in forms
// and an order no reader writes.
bool needs_shaping(unsigned int c)
{
    static const struct {
        unsigned int first, last;
    } kShaped[] = {
        {0x0590, 0x08FF},  // Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan, Mandaic
        {0x0900, 0x0DFF},  // Devanagari, Bengali, Gurmukhi, Gujarati, Oriya, Tamil, Telugu, Kannada,
                           // Malayalam, Sinhala
        {0x0E00, 0x109F},  // Thai, Lao, Tibetan, Myanmar
        {0x1700, 0x18AF},  // Tagalog, Hanunoo, Buhid, Tagbanwa, Khmer, Mongolian
        {0x1900, 0x1AAF},  // Limbu, Tai Le, New Tai Lue, Khmer symbols, Buginese, Tai Tham
        {0x1B00, 0x1C4F},  // Balinese, Sundanese, Batak, Lepcha
        {0x1CC0, 0x1CFF},  // Sundanese supplement, Vedic extensions
        {0xA800, 0xA8FF},  // Syloti Nagri, Phags-pa, Saurashtra, Devanagari extended
        {0xA900, 0xA95F},  // Kayah Li, Rejang
        {0xA980, 0xAAFF},  // Javanese, Myanmar extended, Cham, Tai Viet, Meetei Mayek extensions
        {0xABC0, 0xABFF},  // Meetei Mayek
        {0xFB1D, 0xFDFF},  // Hebrew and Arabic presentation forms
        {0xFE70, 0xFEFE},
    };
    for (const auto& r : kShaped)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

// A character of a name that the atlas can draw when a face has it: not a
// control character, not in a script that needs shaping, and not U+FFFD
// (where ImGui finds that character it draws it for every character it
// lacks, in place of its "?").
bool name_character(unsigned int c)
{
    return c >= 0x20 && c <= 0xFFFF && c != 0xFFFD && !(c >= 0x7F && c < 0xA0) && !needs_shaping(c);
}

// The characters noted since the launcher opened, one bit each, and whether
// one the last build did not draw came since that build.
uint8_t s_noted[0x10000 / 8];
bool s_noted_new = false;

// The noted characters as one UTF-8 text, for the builds' ranges.
std::string noted_names()
{
    std::string names;
    char utf8[5];
    for (unsigned int c = 0; c <= 0xFFFF; c++)
        if (s_noted[c >> 3] >> (c & 7) & 1)
            names += ImTextCharToUtf8(utf8, c);
    return names;
}

// The characters of the launcher's text face (kRanges).
bool text_character(unsigned int c) { return (c >= 0x20 && c <= 0xFF) || (c >= 0x2010 && c <= 0x2027); }

// Calls f for each character of text.
template <typename F>
void each_character(const std::string& text, F&& f)
{
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        f(c);
    }
}

// Ranges of one build, each kept until the next: the atlas reads them again
// whenever it builds.
struct BuildRanges {
    ImVector<ImWchar> text, cjk, names, symbols, names_beyond;
};
BuildRanges s_build_ranges;

// base (null: none) with the characters of names the atlas can draw, into
// out; only those beyond the text face's own characters and the CJK
// scripts (the collection's faces take those) with `beyond`.
const ImWchar* with_names(ImVector<ImWchar>* out, const ImWchar* base, const std::string& names, bool beyond = false)
{
    ImFontGlyphRangesBuilder builder;
    if (base)
        builder.AddRanges(base);
    bool any = false;
    each_character(names, [&](unsigned int c) {
        if (name_character(c) && !(beyond && (text_character(c) || has_cjk_character(c)))) {
            builder.AddChar((ImWchar)c);
            any = true;
        }
    });
    out->clear();
    if (!base && !any)
        return nullptr;
    builder.BuildRanges(out);
    return out->Data;
}

// The characters a CJK language needs. Hangul is taken whole (11,172
// syllables); simplified Chinese as ImGui's 2,500 common characters;
// traditional Chinese, which has no common set in ImGui, as every unified
// ideograph (about 21,000: a build of about 0.7 s and a 4096 x 4096 atlas).
// The names shown are drawn whatever characters they use.
const ImWchar* cjk_ranges(Cjk cjk, const std::string& names)
{
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const ImWchar* base = cjk == Cjk::japanese      ? atlas->GetGlyphRangesJapanese()
                          : cjk == Cjk::korean      ? atlas->GetGlyphRangesKorean()
                          : cjk == Cjk::simplified ? atlas->GetGlyphRangesChineseSimplifiedCommon()
                                                    : atlas->GetGlyphRangesChineseFull();
    return with_names(&s_build_ranges.cjk, base, names);
}

struct FontFile {
    std::string path;
    uint64_t max_bytes;
    int32_t face;
};

// Adds the first of the files that reads whole within its bound and checks
// as a font; null when none does. A file that is there but refused is
// named on standard error; a missing one is not (the kit's fonts are
// optional). *chosen (when not null) receives the file added.
ImFont* add_first_font(std::initializer_list<FontFile> files, float size, ImFontConfig cfg, const ImWchar* ranges,
                       std::string* chosen = nullptr)
{
    for (const FontFile& f : files) {
        if (f.path.empty())
            continue;
        uint64_t n = 0;
        const char* why = nullptr;
        // Checked for what the builder will draw from it at this size.
        const LauncherFontUse use{ranges, size, cfg.OversampleH, cfg.OversampleV};
        uint8_t* bytes = launcher_font_read(f.path.c_str(), f.max_bytes, f.face, &use, &n, &why);
        if (!bytes) {
            if (why)
                std::fprintf(stderr, "[launcher] font %s %s: skipped\n", f.path.c_str(), why);
            continue;
        }
        cfg.FontNo = f.face;
        // The atlas copies the bytes into its own allocation.
        cfg.FontDataOwnedByAtlas = false;
        const char* slash = std::strrchr(f.path.c_str(), '/');
        std::snprintf(cfg.Name, sizeof cfg.Name, "%s, %.0fpx", slash ? slash + 1 : f.path.c_str(), size);
        ImFont* font = ImGui::GetIO().Fonts->AddFontFromMemoryTTF(bytes, (int)n, size, &cfg, ranges);
        std::free(bytes);
        if (chosen)
            *chosen = f.path;
        return font;
    }
    return nullptr;
}

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

void apply_scale(const LauncherTheme* th, const Fonts& fonts, Cjk cjk, const std::string& names, bool first)
{
    const uint64_t t0 = platform_monotonic_ns();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    const float size = th->font_size;
    ImFontConfig cfg;
    cfg.SizePixels = size;
    cfg.OversampleH = cfg.OversampleV = 2;
    // Every face takes the names' characters too, each drawing those it
    // has that no face before it drew (the builder skips the others), and
    // counts them in its check.
    std::string text_face, symbol_face;
    ImFont* base = add_first_font({{fonts.lato, kFaceMaxBytes, 0}, {kSystemLatoFont, kFaceMaxBytes, 0}}, size, cfg,
                                  with_names(&s_build_ranges.text, kRanges, names), &text_face);
    if (!base) {
        ImFontConfig def;
        def.SizePixels = size;
        io.Fonts->AddFontDefault(&def);
    }
    ImFontConfig merge = cfg;
    merge.MergeMode = true;
    // The face of the chosen language comes first: the first merged font
    // that has a character draws it.
    bool names_drawn = false;  // the collection's face already takes the names
    if (cjk == Cjk::japanese) {
        if (!add_first_font({{fonts.jp, kJapaneseMaxBytes, 0}}, size, merge, cjk_ranges(cjk, names)))
            names_drawn = add_first_font({{kSystemCjkFont, kCjkCollectionMaxBytes, 0}}, size, merge,
                                         cjk_ranges(cjk, names)) != nullptr;
    } else {
        if (cjk != Cjk::none)
            names_drawn = add_first_font({{kSystemCjkFont, kCjkCollectionMaxBytes, (int32_t)cjk}}, size, merge,
                                         cjk_ranges(cjk, names)) != nullptr;
        add_first_font({{fonts.jp, kJapaneseMaxBytes, 0}}, size, merge, io.Fonts->GetGlyphRangesJapanese());
    }
    // Names in a script the faces above lack (a Korean title with English
    // or Japanese chosen, say) take their characters from the collection.
    if (!names_drawn && has_cjk(names))
        add_first_font({{kSystemCjkFont, kCjkCollectionMaxBytes, (int32_t)names_face(names)}}, size, merge,
                       with_names(&s_build_ranges.names, nullptr, names));
    ImFontConfig snap = merge;
    snap.PixelSnapH = true;
    add_first_font({{fonts.symbols, kFaceMaxBytes, 0}, {kSystemSymbolFont, kFaceMaxBytes, 0}}, size, snap,
                   with_names(&s_build_ranges.symbols, kSymbolRanges, names), &symbol_face);
    // Where the kit's faces took the place of Debian's Lato and DejaVu
    // Sans, names in other scripts (Cyrillic or Greek beside the kit's
    // Latin face, say) still take their characters from those, as CJK
    // names do from the collection.
    if (const ImWchar* beyond = with_names(&s_build_ranges.names_beyond, nullptr, names, true)) {
        if (text_face != kSystemLatoFont)
            add_first_font({{kSystemLatoFont, kFaceMaxBytes, 0}}, size, merge, beyond);
        if (symbol_face != kSystemSymbolFont)
            add_first_font({{kSystemSymbolFont, kFaceMaxBytes, 0}}, size, merge, beyond);
    }
    if (!io.Fonts->Build()) {
        // The files were checked, so this is not expected; the launcher
        // still opens, in ImGui's own font.
        std::fprintf(stderr, "[launcher] the fonts could not be built: ImGui's default font is used\n");
        io.Fonts->Clear();
        ImFontConfig def;
        def.SizePixels = size;
        io.Fonts->AddFontDefault(&def);
        io.Fonts->Build();
        base = nullptr;
    }
    kv_imgui_recreate_font_texture();
    std::snprintf(s_font_face, sizeof s_font_face, "%s",
                  base && base->ConfigData ? base->ConfigData->Name : "ImGui default");
    s_font_sources.clear();
    for (const ImFontConfig& c : io.Fonts->ConfigData)
        s_font_sources += (s_font_sources.empty() ? "" : "; ") + std::string(c.Name);
    for (size_t i = 0; i < sizeof kCheckedGlyphs / sizeof kCheckedGlyphs[0]; i++)
        s_glyph_present[i] = io.Fonts->Fonts.Size > 0 &&
                             io.Fonts->Fonts[0]->FindGlyphNoFallback((ImWchar)kCheckedGlyphs[i]) != nullptr;
    std::memset(s_drawn, 0, sizeof s_drawn);
    if (io.Fonts->Fonts.Size > 0)
        for (const ImFontGlyph& g : io.Fonts->Fonts[0]->Glyphs)
            if (g.Codepoint <= 0xFFFF)
                s_drawn[g.Codepoint >> 3] |= (uint8_t)(1u << (g.Codepoint & 7));

    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(th->space_lg, th->space_lg);
    style.WindowRounding = style.ChildRounding = th->radius_lg;
    style.FrameRounding = style.GrabRounding = th->radius_sm;
    style.ChildBorderSize = style.FrameBorderSize = 1;
    style.FramePadding = style.ItemSpacing = ImVec2(th->space_md, th->space_sm);
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = v4(th->text);
    c[ImGuiCol_TextDisabled] = v4(th->text_dim);
    c[ImGuiCol_WindowBg] = v4(th->bg);
    c[ImGuiCol_ChildBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_ScrollbarBg] = v4(th->surface);
    c[ImGuiCol_Border] = c[ImGuiCol_ScrollbarGrab] = c[ImGuiCol_Separator] = v4(th->border);
    c[ImGuiCol_FrameBg] = c[ImGuiCol_Button] = v4(th->control);
    c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBgActive] = c[ImGuiCol_ScrollbarGrabHovered] =
        c[ImGuiCol_ButtonHovered] = c[ImGuiCol_Header] = c[ImGuiCol_HeaderHovered] = v4(th->control_hover);
    c[ImGuiCol_CheckMark] = c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = v4(th->accent);
    // 1.86 has no link colour; the caption colour is applied where links are drawn.
    c[KV_IMGUI_COL_NAV_CURSOR] = v4(th->nav_cursor);
    ImGui::GetStyle() = style;
    s_font_builds++;
    s_font_build_ns = platform_monotonic_ns() - t0;
    if (first)
        launcher_boot_timing_mark("rui:fonts_built");
}

} // namespace

namespace {

void note_code_point(unsigned int c)
{
    // ASCII is in every build, whatever the faces.
    if (c < 0x80 || !name_character(c) || (s_noted[c >> 3] >> (c & 7) & 1))
        return;
    s_noted[c >> 3] |= (uint8_t)(1u << (c & 7));
    if (!(s_drawn[c >> 3] >> (c & 7) & 1))
        s_noted_new = true;
}

} // namespace

void launcher_font_note_text(const char* text) { launcher_font_note_text_range(text, nullptr); }

void launcher_font_note_text_range(const char* text, const char* end)
{
    const char* p = text ? text : "";
    if (!text || !end)
        end = p + std::strlen(p);
    while (p < end) {
        if ((unsigned char)*p < 0x80) {
            p++;
            continue;
        }
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        note_code_point(c);
    }
}

namespace {

// ---- event routing ------------------------------------------------------------

bool any_capture(const LauncherModel* m) { return m->capture_active || m->hotkey_capture || m->camera_capture; }

void cancel_all(LauncherModel* m)
{
    launcher_model_cancel_capture(m);
    launcher_model_cancel_hk_capture(m);
    launcher_model_cancel_camera_capture(m);
}

bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && !std::strcmp(m->profile->id, "psx"); }
int player_of(const LauncherModel* m) { return m->selected_player >= 0 && m->selected_player < 8 ? m->selected_player : 0; }
uint32_t assigned_pad(const LauncherModel* m) { return (uint32_t)m->pad_device_id[player_of(m)]; }

void bound(LauncherModel* m)
{
    if (m->map_all_active)
        launcher_model_map_all_advance(m);
    else
        launcher_model_cancel_capture(m);
}

void camera_key(LauncherModel* m, const SDL_Event& e)
{
    launcher_binds_set_camera(m, m->camera_index, e.key.scancode);
    launcher_model_cancel_camera_capture(m);
}

void keyboard_capture(LauncherModel* m, const SDL_Event& e)
{
    const int player = player_of(m) + 1;
    const int input = m->capture_target, slot = m->capture_slot;
    if (launcher_binds_wants_pad_capture(m, player)) {
        if (e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
            launcher_binds_set_field(m, player, input, slot, 2, e.gbutton.button);
            launcher_model_cancel_capture(m);
        } else if (e.type == SDL_EVENT_GAMEPAD_AXIS_MOTION && (e.gaxis.value > 20000 || e.gaxis.value < -20000)) {
            launcher_binds_set_field(m, player, input, slot, e.gaxis.value > 0 ? 3 : 4, e.gaxis.axis);
            launcher_model_cancel_capture(m);
        }
        return;
    }
    const bool slots = m->profile && m->profile->slot_layout >= 2;
    if (e.type == SDL_EVENT_MOUSE_BUTTON_DOWN) {
        if (slots && m->capture_mouse_ok && e.button.button >= 1 && e.button.button <= 5) {
            launcher_binds_set_button_slot(m, player, input, slot, 512 + e.button.button);
            launcher_model_cancel_capture(m);
        }
        return;
    }
    if (e.type != SDL_EVENT_KEY_DOWN)
        return;
    if (m->shortcut_capture && m->host_shortcuts_offered)
        launcher_model_set_captured_key(m, e.key.scancode);
    else if (slots && is_psx(m))
        launcher_binds_set_button_slot(m, player, input, slot, e.key.scancode);
    else if (slots)
        launcher_binds_set_field(m, player, input, slot, 1, e.key.scancode);
    else
        launcher_binds_set_button(m, player, input, e.key.scancode);
    launcher_model_cancel_capture(m);
}

void shortcut_pad_capture(LauncherModel* m, const SDL_Event& e)
{
    if (e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) {
        uint32_t mask = launcher_input_gamepad_button_mask(e.gbutton.which);
        if (e.gbutton.button < 32)
            mask |= 1u << e.gbutton.button;
        if (__builtin_popcount(mask) >= 2) {
            launcher_model_set_captured_pad(m, 1000 + (int32_t)mask);
        } else {
            if (!std::strcmp(settings_pad_button_label(e.gbutton.button), "select"))
                return;
            launcher_model_set_captured_pad(m, e.gbutton.button + 1);
        }
        launcher_model_cancel_capture(m);
    } else if (e.type == SDL_EVENT_GAMEPAD_AXIS_MOTION && (e.gaxis.value >= 20000 || e.gaxis.value <= -20000)) {
        launcher_model_set_captured_pad(m, 100 + 2 * e.gaxis.axis + (e.gaxis.value > 0 ? 1 : 0));
        launcher_model_cancel_capture(m);
    }
}

void release_wait(LauncherModel* m, uint32_t which)
{
    const uint32_t pad = is_psx(m) ? assigned_pad(m) : which;
    if (launcher_input_gamepad_at_rest(pad))
        m->wait_for_rest = 0;
}

void binding_pad_capture(LauncherModel* m, const SDL_Event& e)
{
    const int player = player_of(m) + 1;
    const int input = m->capture_target;
    const bool psx = is_psx(m);
    if (e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || e.type == SDL_EVENT_GAMEPAD_BUTTON_UP) {
        if (m->wait_for_rest) {
            release_wait(m, e.gbutton.which);
            return;
        }
        if (e.type == SDL_EVENT_GAMEPAD_BUTTON_UP)
            return;
        const int b = e.gbutton.button;
        if (psx) {
            if (e.gbutton.which != assigned_pad(m))
                return;
            if (input >= 0 && input <= 3 ? b != input + 11 : (b >= 11 && b <= 14))
                return;
        }
        launcher_binds_set_pad_button(m, player, input, 1, b, 0);
        bound(m);
    } else if (e.type == SDL_EVENT_GAMEPAD_AXIS_MOTION) {
        if (psx && e.gaxis.which != assigned_pad(m))
            return;
        if (m->wait_for_rest) {
            release_wait(m, e.gaxis.which);
            return;
        }
        if (e.gaxis.value >= -19999 && e.gaxis.value <= 19999)
            return;
        if (psx && e.gaxis.axis <= 3 && !(input >= 16 && input <= 23))
            return;
        launcher_binds_set_pad_button(m, player, input, 2, e.gaxis.axis, e.gaxis.value > 0 ? 1 : -1);
        bound(m);
    }
}

void route_event(LauncherPlatform* p, LauncherModel* m, const SDL_Event& e)
{
    const void* native = platform_sdl_last_native_event();
    if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) {
        p->quit_requested = 1;
        if (!any_capture(m))
            kv_imgui_process_native_event(native);
        return;
    }
    const bool key_down = e.type == SDL_EVENT_KEY_DOWN;
    const bool escape = key_down && e.key.scancode == SDL_SCANCODE_ESCAPE;
    if (m->capture_active) {
        if (escape) {
            cancel_all(m);
        } else if (key_down) {
            if (m->camera_capture)
                camera_key(m, e);
            else if (!m->capture_is_pad)
                keyboard_capture(m, e);
        } else if (!m->camera_capture) {
            if (!m->capture_is_pad)
                keyboard_capture(m, e);
            else if (m->shortcut_capture && m->host_shortcuts_offered)
                shortcut_pad_capture(m, e);
            else
                binding_pad_capture(m, e);
        }
        return;
    }
    if (m->hotkey_capture) {
        if (!key_down)
            return;
        if (escape) {
            cancel_all(m);
        } else if (m->camera_capture) {
            camera_key(m, e);
        } else if (e.key.scancode < 224 || e.key.scancode > 231) {
            launcher_binds_set_hotkey(m, m->hotkey_index, (int32_t)e.key.key, e.key.mod);
            launcher_model_cancel_hk_capture(m);
        }
        return;
    }
    if (m->camera_capture) {
        if (!key_down)
            return;
        if (escape)
            cancel_all(m);
        else
            camera_key(m, e);
        return;
    }
    if ((e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || e.type == SDL_EVENT_JOYSTICK_BUTTON_DOWN))
        s_pad_nav_armed = 1;
    kv_imgui_process_native_event(native);
}

void poll_capture(LauncherModel* m)
{
    if (!m->capture_active || !m->capture_is_pad)
        return;
    const uint32_t pad = assigned_pad(m);
    if (m->wait_for_rest && pad && launcher_input_gamepad_at_rest(pad))
        m->wait_for_rest = 0;
    const int input = m->capture_target;
    if (!m->wait_for_rest && input >= 0 && input <= 3 && is_psx(m) && pad &&
        (launcher_input_gamepad_button_mask(pad) >> kExpect[input] & 1u)) {
        launcher_binds_set_pad_button(m, player_of(m) + 1, input, 1, kExpect[input], 0);
        bound(m);
    }
}

} // namespace

void launcher_route_event(LauncherPlatform* p, LauncherModel* m, const union SDL_Event* e)
{
    if (p && m && e)
        route_event(p, m, *e);
}

namespace {

using PfnViewport = void (*)(GLint, GLint, GLsizei, GLsizei);
using PfnClearColor = void (*)(GLfloat, GLfloat, GLfloat, GLfloat);
using PfnClear = void (*)(GLbitfield);

} // namespace

int32_t launcher_backend_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* theme)
{
    launcher_boot_timing_mark("rui:backend_run:begin");
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.IniFilename = nullptr;
    s_pad_nav_armed = 0;
    s_frames_drawn = 0;
    const char* nav_always = platform_env_get("LNG_NAV_ALWAYS");
    const bool nav_visible = nav_always && nav_always[0] == '1';
    g_th = theme;
    kv_imgui_backends_init(p->window, p->gl_context, "#version 330");
    launcher_boot_timing_mark("rui:imgui_gl_ready");
    load_textures(m);
    launcher_boot_timing_mark("rui:textures_loaded");
    Fonts fonts{asset("assets/fonts/LatoLatin-Regular.ttf"), asset("assets/fonts/NotoSansJP-Subset.ttf"),
                asset("assets/fonts/NotoSansSymbols2-Regular.ttf"), asset("assets/fonts/OpenMoji-black-glyf.ttf")};
    launcher_debug_init();
    const char* smoke = platform_env_get("LNG_SMOKE_FRAMES");
    const int smoke_budget = smoke ? std::atoi(smoke) : 0;
    const char* forced = platform_env_get("LNG_FORCE_SCALE");
    const bool forced_scale = forced && *forced && std::atof(forced) > 1.0;

    auto viewport = (PfnViewport)SDL_GL_GetProcAddress("glViewport");
    auto clear_color = (PfnClearColor)SDL_GL_GetProcAddress("glClearColor");
    auto clear = (PfnClear)SDL_GL_GetProcAddress("glClear");

    float built_scale = -1.0f;
    Cjk built_cjk = Cjk::none;
    std::memset(s_noted, 0, sizeof s_noted);
    s_noted_new = false;
    int frames = 0;
    bool first_swap = true;
    uint32_t prev_masks[8] = {0};
    uint32_t prev_ids[8] = {0};
    // Disc checks picked in the window run beside it from here on.
    launcher_model_set_disc_check_async(m, 1);
    while (m->exit_action == LAUNCHER_EXIT_RUNNING && !p->quit_requested) {
        // A stop the player asked for (a signal) closes the window as its
        // close button does, whenever it came: before SDL was up there was
        // no queue for its quit event.
        if (runtime_stop_take()) {
            p->quit_requested = 1;
            break;
        }
        if (smoke_budget > 0 && ++frames > smoke_budget) {
            m->exit_action = LAUNCHER_EXIT_QUIT;
            break;
        }
        SDL_Event e;
        if (SDL_WaitEventTimeout(&e, 16)) {
            route_event(p, m, e);
            while (SDL_PollEvent(&e))
                route_event(p, m, e);
        }
        launcher_platform_refresh_metrics(p);
        const Cjk cjk = language_cjk(launcher_model_language_label(m));
        // A text shown since the last build (another disc, a folder the
        // browser entered, a mod package's names) may need characters it
        // lacks: the atlas is built again with every character noted so
        // far, once for each new one that it did not draw.
        note_shown_texts(m);
        if (p->display_scale != built_scale || cjk != built_cjk || s_noted_new) {
            s_noted_new = false;
            apply_scale(theme, fonts, cjk, noted_names(), built_scale < 0.0f);
            built_scale = p->display_scale;
            built_cjk = cjk;
        }
        g_pad_count = launcher_input_poll(g_pads, 8, m->gyro_offered);
        launcher_binds_sync_psx_pad_sources(m, g_pads, g_pad_count);
        // Buttons that went down since the last frame, for the footer's
        // focus keys.
        uint32_t pressed = 0;
        for (int i = 0; i < g_pad_count; i++) {
            const uint32_t mask = launcher_input_gamepad_button_mask(g_pads[i].instance_id);
            uint32_t before = 0;
            for (int k = 0; k < 8; k++)
                if (prev_ids[k] == g_pads[i].instance_id)
                    before = prev_masks[k];
            pressed |= mask & ~before;
            prev_ids[i] = g_pads[i].instance_id;
            prev_masks[i] = mask;
        }
        for (int i = g_pad_count; i < 8; i++)
            prev_ids[i] = prev_masks[i] = 0;
        kv_imgui_compat_set_pad_pressed(pressed);
        poll_capture(m);
        launcher_model_poll_disc_check(m);
        mod_pages_poll_install(m);

        kv_imgui_backends_new_frame(!any_capture(m) && s_pad_nav_armed);
        // A scripted run steps the GUI's time by frames, not by the clock:
        // its pictures are the same however busy the machine is.
        const float scripted_step = launcher_debug_frame_seconds();
        if (scripted_step > 0.0f)
            io.DeltaTime = scripted_step;
        if (forced_scale) {
            io.DisplaySize = ImVec2((float)p->window_width, (float)p->window_height);
            io.DisplayFramebufferScale = ImVec2(p->display_scale, p->display_scale);
        }
        ImGui::NewFrame();
        if (nav_visible)
            kv_imgui_keep_nav_cursor_visible();
        draw_ui(m, theme, (float)p->window_width);
        ImGui::Render();
        if (s_frame_hook)
            s_frame_hook(p, m);
        if (viewport && clear_color && clear) {
            viewport(0, 0, p->pixel_width, p->pixel_height);
            clear_color(theme->bg.r, theme->bg.g, theme->bg.b, theme->bg.a);
            clear(GL_COLOR_BUFFER_BIT);
        }
        kv_imgui_render_draw_data(ImGui::GetDrawData());
        launcher_debug_step(p, m);
        launcher_platform_present(p);
        s_frames_drawn++;
        if (first_swap) {
            first_swap = false;
            launcher_boot_timing_mark("rui:first_swap");
        }
    }
    launcher_model_set_disc_check_async(m, 0);
    launcher_input_shutdown();
    free_textures();
    kv_imgui_backends_shutdown();
    ImGui::DestroyContext();
    g_th = nullptr;
    if (p->quit_requested && m->exit_action == LAUNCHER_EXIT_RUNNING)
        m->exit_action = LAUNCHER_EXIT_QUIT;
    if (m->exit_action == LAUNCHER_EXIT_PLAY || m->exit_action == LAUNCHER_EXIT_RELAUNCH)
        launcher_binds_prepare_psx_launch(m, g_pads, g_pad_count);
    return m->exit_action;
}
