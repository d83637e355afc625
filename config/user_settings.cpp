// settings.toml: the tolerant reader and the fixed-layout writer.
#include "config/user_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include <toml.hpp>

#include "config/toml_access.h"
#include "platform/ascii.h"

#include "platform/fs.h"
#include "platform/utf8.h"

namespace KestrovanV4 {

namespace fs = std::filesystem;

namespace {

using TV = toml::value;

// The five lists run parallel: index 0 is player 1 in each, the same index the per-player arrays
// of UserSettings use. The reader looks keys up by these names and the writer puts device, mode
// and dead zone out under them, so a changed spelling would stop files already saved from being
// read.
constexpr const char* kDevKeys[5] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
// Read but not written: user_settings_text puts the pad mode out under kModeKeys alone, so a file
// that holds only pN_analog comes back from a save with pN_mode.
constexpr const char* kAnalogKeys[5] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog", "p5_analog"};
constexpr const char* kModeKeys[5] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
constexpr const char* kDzKeys[5] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone", "p5_deadzone"};

// ---------------------------------------------------------------------------
// Tolerant typed access: a missing key or a wrong type reads as "absent".

const TV* table_of(const TV& root, const char* name)
{
    // as_table() throws on a value of another type, so the type is asked first, here for the root
    // and below for the entry. The pointer handed back leads into root and is good only as long as
    // root lives unchanged.
    if (!root.is_table())
        return nullptr;
    const auto& t = root.as_table();
    auto it = t.find(name);
    if (it == t.end() || !it->second.is_table())
        return nullptr;
    return &it->second;
}

const TV* key_of(const TV* table, const char* key)
{
    // A null table passes through as an absent key. That is why callers can hand the result of
    // table_of straight on without asking whether the section was there.
    return table ? toml_access::opt(*table, key) : nullptr;
}

// Both out and has are written only on success. has is never set to false here, so the caller's
// starting values stand for a key that is missing or of another type.
bool get_bool(const TV* table, const char* key, bool& has, bool& out)
{
    const TV* v = key_of(table, key);
    if (!v || !v->is_boolean())
        return false;
    out = v->as_boolean();
    has = true;
    return true;
}

// An empty string counts as found here; get_text and get_path are the ones that treat it as
// absent. There is no flag, because callers mostly have to match the text against a list before
// they can say the setting is present.
bool get_string(const TV* table, const char* key, std::string& out)
{
    const TV* v = key_of(table, key);
    if (!v || !v->is_string())
        return false;
    out = v->as_string().str;
    return true;
}

// Non-empty string into out with its flag.
void get_text(const TV* table, const char* key, bool& has, std::string& out)
{
    // The text goes through a local first, so an empty string in the file leaves out as it was
    // instead of clearing it.
    std::string s;
    if (get_string(table, key, s) && !s.empty()) {
        out = std::move(s);
        has = true;
    }
}

// A path is a string, or the array of its bytes that the writer uses for a
// name that is not UTF-8 text (legal in Linux file names, impossible in a
// TOML string).
void get_path(const TV* table, const char* key, bool& has, fs::path& out)
{
    std::string s;
    if (get_string(table, key, s)) {
        // An empty string is a string all the same, so it ends here as absent and the array form
        // below is not tried.
        if (s.empty())
            return;
    } else {
        const TV* v = key_of(table, key);
        if (!v || !v->is_array() || v->as_array().empty())
            return;
        // One element that is not an integer from 1 to 255 drops the whole path, for a name with a
        // byte missing would be another file. Zero is refused because a file name cannot hold it.
        // Example: [102, 255] gives the two bytes 'f' and 0xFF, while [102, 0] gives no path at
        // all. out is set only after the loop has passed every byte.
        for (const TV& b : v->as_array()) {
            if (!b.is_integer() || b.as_integer() < 1 || b.as_integer() > 255)
                return;
            s.push_back(static_cast<char>(b.as_integer()));
        }
    }
    out = fs::path(s);
    has = true;
}

// Only TOML integers count: 2.0 or "2" reads as absent, with no conversion tried.
bool get_int(const TV* table, const char* key, int64_t& out)
{
    const TV* v = key_of(table, key);
    if (!v || !v->is_integer())
        return false;
    out = v->as_integer();
    return true;
}

// Range tested on the unsigned 64-bit value, so negative numbers fail.
template <typename T>
void get_ranged(const TV* table, const char* key, uint64_t lo, uint64_t hi, bool& has, T& out)
{
    int64_t i = 0;
    if (!get_int(table, key, i))
        return;
    // -1 becomes 18446744073709551615, far above any hi used here, so one comparison pair covers
    // both signs. A value out of range is dropped, not clamped: volume = 150 leaves the volume
    // unset. T must be able to hold hi, since the cast below is not checked.
    const uint64_t u = static_cast<uint64_t>(i);
    if (u < lo || u > hi)
        return;
    out = static_cast<T>(u);
    has = true;
}

// Keeps the low 32 bits, so a value beyond 32 bits wraps round instead of being refused:
// 4294967297 becomes 1, and -1 stays -1. Callers test or snap the result afterwards.
int32_t low32(int64_t i)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i)));
}

// Nearest allowed value; a tie goes to the smaller one.
int32_t snap(int32_t v, std::initializer_list<int32_t> allowed)
{
    // The list must not be empty, for its first element is read here without a test.
    int32_t best = *allowed.begin();
    // -1 marks that no distance has been taken yet; real distances are zero or more.
    int64_t best_d = -1;
    for (int32_t a : allowed) {
        // Worked out in 64 bits because the distance between two 32-bit values can overflow 32
        // bits, and low32 may hand over any of them.
        const int64_t d = v > a ? int64_t(v) - a : int64_t(a) - v;
        // The strict comparison keeps the earlier of two equally near values, so the list must be
        // in rising order for a tie to go to the smaller. For 125 in {50, 100, 150, 200} the
        // distances are 75, 25, 25 and 75, and 100 wins.
        if (best_d < 0 || d < best_d) {
            best = a;
            best_d = d;
        }
    }
    return best;
}

// The position in names is the value stored, so the order of a list is part of the setting's
// meaning: "opengl" at index 1 is renderer 1, which user_settings_text turns back by number. The
// match is exact and minds upper and lower case. Without a match out keeps its value.
template <size_t N>
bool lookup(const std::string& s, const char* const (&names)[N], int32_t& out)
{
    for (size_t i = 0; i < N; ++i)
        if (s == names[i]) {
            out = static_cast<int32_t>(i);
            return true;
        }
    return false;
}

// t may be null when the document has no [video]; every lookup then finds nothing and s stays as
// it came. The same holds for read_audio and read_controller.
void read_video(const TV* t, UserSettings& s)
{
    std::string text;
    static const char* const kRenderers[] = {"software", "opengl", "vulkan"};
    // The flag is set only when the text is also a known name, so a misspelt renderer counts as
    // not given and a lower layer's choice can stand.
    if (get_string(t, "renderer", text) && lookup(text, kRenderers, s.renderer))
        s.has_renderer = true;
    get_ranged(t, "supersampling", 1, 4, s.has_supersampling, s.supersampling);
    get_ranged(t, "window_width", 640, 3840, s.has_window_width, s.window_width);
    get_bool(t, "antialiasing", s.has_antialiasing, s.antialiasing);
    static const char* const kTexFilters[] = {"nearest", "bilinear"};
    if (get_string(t, "texture_filtering", text) && lookup(text, kTexFilters, s.texture_filtering))
        s.has_texture_filtering = true;
    static const char* const kFmvFilters[] = {"nearest", "bilinear", "sharp", "bicubic"};
    if (get_string(t, "fmv_filter", text) && lookup(text, kFmvFilters, s.fmv_filter))
        s.has_fmv_filter = true;
    get_bool(t, "geometry_correction", s.has_geometry_correction, s.geometry_correction);
    get_bool(t, "perspective_texturing", s.has_perspective_texturing, s.perspective_texturing);
    static const char* const kCrtFilters[] = {"raw", "crt", "composite", "trinitron"};
    if (get_string(t, "crt_filter", text) && lookup(text, kCrtFilters, s.crt_filter))
        s.has_crt_filter = true;
    get_bool(t, "auto_skip_fmv", s.has_auto_skip_fmv, s.auto_skip_fmv);
    get_bool(t, "turbo_loads", s.has_turbo_loads, s.turbo_loads);
    get_bool(t, "fast_boot", s.has_fast_boot, s.fast_boot);
    get_bool(t, "bios_hle", s.has_bios_hle, s.bios_hle);
    if (const TV* v = key_of(t, "fullscreen")) {
        // Both integers and booleans are taken: true is mode 1 and false mode 0. Any other type
        // gets -2, which leaves the setting absent.
        int32_t fs_mode = -1;
        if (v->is_integer())
            fs_mode = low32(v->as_integer());
        else if (v->is_boolean())
            fs_mode = v->as_boolean() ? 1 : 0;
        else
            fs_mode = -2;
        if (fs_mode != -2) {
            // A number outside 0 to 2 is stored as 0 and still counts as given, unlike the ranged
            // settings, which drop it. fullscreen = 7 therefore overrides a lower layer with 0.
            s.fullscreen = (fs_mode >= 0 && fs_mode <= 2) ? fs_mode : 0;
            s.has_fullscreen = true;
        }
    }
    get_bool(t, "low_latency_input", s.has_low_latency_input, s.low_latency_input);
    if (get_string(t, "vsync", text)) {
        // Two spellings are taken for on and for off. The writer uses "on", "immediate" and
        // "adaptive", so those three must stay accepted here for a saved file to read back the
        // same. An unknown word leaves the setting absent.
        if (text == "on" || text == "vsync") {
            s.vsync = 1;
            s.has_vsync = true;
        } else if (text == "off" || text == "immediate") {
            s.vsync = 0;
            s.has_vsync = true;
        } else if (text == "adaptive") {
            s.vsync = -1;
            s.has_vsync = true;
        }
    }
    get_bool(t, "frame_interpolation", s.has_frame_interpolation, s.frame_interpolation);
    int64_t i = 0;
    if (get_int(t, "frame_interpolation_fps", i)) {
        const int32_t fps = low32(i);
        // Zero is let through as a value of its own beside the rates from 90 upward. Anything
        // between, such as 60, and anything negative is dropped.
        if (fps == 0 || fps >= 90) {
            s.frame_interpolation_fps = fps;
            s.has_frame_interpolation_fps = true;
        }
    }
    if (get_string(t, "aspect_ratio", text) && parse_aspect_ratio(text, s.aspect_w, s.aspect_h))
        s.has_aspect_ratio = true;
    get_bool(t, "adaptive_view", s.has_adaptive_view, s.adaptive_view);
    get_bool(t, "rewind", s.has_rewind, s.rewind);
    if (get_int(t, "rewind_depth", i)) {
        // A depth is moved to the nearest allowed step and always counts as given, so 1000 becomes
        // 200 and -5 becomes 50.
        s.rewind_depth = snap(low32(i), {50, 100, 150, 200});
        s.has_rewind_depth = true;
    }
    if (get_int(t, "rewind_interval", i)) {
        // The steps are uneven, so ties fall between some of them: 6 is as near to 4 as to 8 and
        // becomes 4, and 10 becomes 8.
        s.rewind_interval = snap(low32(i), {1, 4, 8, 12, 15});
        s.has_rewind_interval = true;
    }
}

void read_audio(const TV* t, UserSettings& s)
{
    get_ranged(t, "volume", 0, 100, s.has_volume, s.volume);
    int64_t i = 0;
    if (get_int(t, "frequency", i)) {
        const uint32_t f = static_cast<uint32_t>(static_cast<uint64_t>(i));
        // Only these four rates are taken. Another one is dropped and not moved to the nearest, as
        // the rewind settings are.
        if (f == 32000 || f == 32040 || f == 44100 || f == 48000) {
            s.frequency = f;
            s.has_frequency = true;
        }
    }
    get_bool(t, "spu_hq", s.has_spu_hq, s.spu_hq);
}

void read_controller(const TV* t, UserSettings& s)
{
    for (int k = 0; k < 5; ++k) {
        bool has_dev = false;
        get_text(t, kDevKeys[k], has_dev, s.player_device[k]);
        if (has_dev)
            s.has_player_device[k] = true;
        bool analog = true, has_analog = false;
        // Read ahead of the mode key, so that the mode key below overwrites it when a file holds
        // both. With p1_analog = true and p1_mode = "digital", player 1's mode is what the second
        // key says.
        if (get_bool(t, kAnalogKeys[k], has_analog, analog)) {
            s.player_pad_mode[k] = analog ? PadMode::Analog : PadMode::Digital;
            s.has_player_pad_mode[k] = true;
        }
        std::string mode;
        if (get_string(t, kModeKeys[k], mode)) {
            // Any string sets the flag, even one that is no mode name; PadMode::Analog is handed
            // over as the fallback. Only a missing key or one that is not a string leaves the
            // result of the analog key standing.
            s.player_pad_mode[k] = pad_mode_from_settings_string(mode, PadMode::Analog);
            s.has_player_pad_mode[k] = true;
        }
        bool has_dz = false;
        get_ranged(t, kDzKeys[k], 0, 32767, has_dz, s.player_deadzone[k]);
        if (has_dz)
            s.has_player_deadzone[k] = true;
    }
    get_bool(t, "multitap", s.has_multitap, s.multitap);
    get_bool(t, "multitap_analog", s.has_multitap_analog, s.multitap_analog);
    get_ranged(t, "deadzone", 0, 32767, s.has_deadzone, s.deadzone);
    // The shared dead zone fills in only for players without one of their own, so this must come
    // after the loop that reads those. With deadzone = 4000 and p2_deadzone = 8000, player 2 keeps
    // 8000 and the other four get 4000. The filled-in values are flagged like read ones, so a
    // later save writes them out per player.
    if (s.has_deadzone)
        for (int k = 0; k < 5; ++k)
            if (!s.has_player_deadzone[k]) {
                s.player_deadzone[k] = s.deadzone;
                s.has_player_deadzone[k] = true;
            }
}

// Runs only on a document that parsed whole. Each section is looked up on its own, so a missing or
// mistyped one costs just its own settings and the rest are still read.
void read_document(const TV& root, UserSettings& s)
{
    read_video(table_of(root, "video"), s);
    read_audio(table_of(root, "audio"), s);
    const TV* hotkeys = table_of(root, "hotkeys");
    get_ranged(hotkeys, "rewind_pad", 0, 2098151, s.has_rewind_pad, s.rewind_pad);
    get_ranged(hotkeys, "save_state_menu_pad", 0, 2098151, s.has_save_state_menu_pad, s.save_state_menu_pad);
    get_bool(table_of(root, "launcher"), "skip_launcher", s.has_skip_launcher, s.skip_launcher);
    const TV* netplay = table_of(root, "netplay");
    get_text(netplay, "player_name", s.has_player_name, s.player_name);
    get_text(netplay, "lobby_url", s.has_lobby_url, s.lobby_url);
    get_path(table_of(root, "bios"), "path", s.has_bios_path, s.bios_path);
    const TV* disc = table_of(root, "disc");
    get_path(disc, "path", s.has_disc_path, s.disc_path);
    int64_t i = 0;
    if (get_int(disc, "selected", i)) {
        const int32_t sel = low32(i);
        // Disc numbers start at 1, so zero and negative values become 1. There is no upper bound
        // here, as the number of discs is not known while reading.
        s.disc_selected = sel < 1 ? 1 : sel;
        s.has_disc_selected = true;
    }
    const TV* memcard = table_of(root, "memcard");
    get_path(memcard, "dir", s.has_memcard_dir, s.memcard_dir);
    get_path(memcard, "card1", s.has_card1, s.card1);
    get_path(memcard, "card2", s.has_card2, s.card2);
    get_bool(memcard, "enable1", s.has_enable1, s.enable1);
    get_bool(memcard, "enable2", s.has_enable2, s.enable2);
    get_text(table_of(root, "localization"), "language", s.has_language, s.language);
    const TV* timing = table_of(root, "quillory_timing");
    std::string mode;
    if (get_string(timing, "mode", mode)) {
        // Lowered before the comparison and stored lowered, so "Medium" in the file is kept, and
        // later written, as "medium". Unlike the renderer this setting is held as text; a word not
        // in the list leaves it absent.
        mode = ascii_lower(mode);
        if (mode == "stock" || mode == "off" || mode == "medium" || mode == "permissive" || mode == "easy" ||
            mode == "custom") {
            s.timing_mode = mode;
            s.has_timing_mode = true;
        }
    }
    get_ranged(timing, "extra_early", 0, 60, s.has_timing_extra_early, s.timing_extra_early);
    get_ranged(timing, "extra_late", 0, 60, s.has_timing_extra_late, s.timing_extra_late);
    read_controller(table_of(root, "controller"), s);
}

// Missing is no error and leads to default settings. ReadFailed means a file may be there whose
// content is unknown, and save_user_settings then refuses to replace it.
enum class FileRead { Missing, ReadFailed, Ok };

// On ReadFailed both messages are filled: why names the path and the cause, cause is the bare
// reason. load_user_settings passes its parse_message and read_cause for them. On Missing and Ok
// neither is touched.
FileRead read_whole(const fs::path& path, std::string& text, std::string& why, std::string& cause)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // Nothing there holds no settings, nor does a link to a file that is
    // not in its folder. A link into a folder that is not there (on a drive
    // not mounted, say) and a name that cannot be looked up (a loop of
    // links, a folder that may not be searched) may hold the player's.
    if (st.type() == fs::file_type::not_found) {
        std::error_code lec;
        // status() follows links, so a link that leads nowhere looks the same as no file.
        // symlink_status() looks at the name itself and tells the two apart.
        if (fs::symlink_status(path, lec).type() != fs::file_type::symlink)
            return FileRead::Missing;
        const fs::path target = fs::read_symlink(path, lec);
        // A relative link target counts from the folder the link is in, and joining with an
        // absolute target yields that target alone. For /home/p/settings.toml leading to
        // ../cfg/s.toml the folder asked about is /home/p/../cfg. Only this one step of the link
        // is followed.
        const fs::path folder = (path.parent_path() / target).parent_path();
        // A link whose folder exists but whose file does not counts as nothing saved yet.
        // settings_move_aside leaves just this state behind when the settings file is a link, and
        // the next save must not be refused for it.
        if (!lec && fs::is_directory(folder, lec))
            return FileRead::Missing;
        cause = "it is a link to " + target.string() + ", whose folder is not there (a drive that is not mounted?)";
        why = path.string() + ": " + cause;
        return FileRead::ReadFailed;
    }
    // Asked after the not_found case, since status() may set ec for a file that is simply not
    // there, and that must not count as a failure to read.
    if (ec || st.type() == fs::file_type::none) {
        cause = ec ? ec.message() : "its kind cannot be told";
        why = path.string() + ": " + cause;
        return FileRead::ReadFailed;
    }
    // Only a regular file up to the document limit, never waiting on a
    // pipe or a device.
    try {
        text = toml_access::read_file(path, toml_access::kSettingsFile);
    } catch (const toml_access::FileUnreadable& e) {
        why = e.what();
        cause = e.reason;
        return FileRead::ReadFailed;
    }
    return FileRead::Ok;
}

// ---------------------------------------------------------------------------
// Writer.

// A TOML basic string: quotes, backslashes and control characters escaped,
// so any name or path reads back as written.
void put_quoted(std::string& out, const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    out += '"';
    // The bytes are taken as unsigned on purpose. Where char is signed, the bytes of a multi-byte
    // UTF-8 character would be negative, pass the test for values below 0x20 and be escaped as
    // control characters.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // The line feed belongs to the value. The put_ helpers all end their line, so callers write
    // only the key and the equals sign before them.
    out += "\"\n";
}

// Paths as TOML strings; a name that is not UTF-8 as the array of its bytes,
// which the reader takes back unchanged. A long one is written 32 bytes to a
// line, so that no line holds more values than a document's line may.
void put_path(std::string& out, const fs::path& path)
{
    const std::string text = path.generic_string();
    if (platform_utf8_valid(text.data(), text.size(), nullptr)) {
        put_quoted(out, text);
        return;
    }
    constexpr size_t kPerLine = 32;
    // Up to 32 bytes stay on one line with the remark after the closing bracket. Inside the
    // bracket it would turn the rest of the line, the bracket included, into a comment.
    const bool one_line = text.size() <= kPerLine;
    out += one_line ? "[" : "[  # the name's bytes: it is not UTF-8 text\n";
    for (size_t i = 0; i < text.size(); ++i) {
        // For 33 bytes the first line holds 32 numbers and ends in ",\n", the second starts with
        // this indent and holds the last number, and "\n]" closes the array. No comma follows the
        // last byte.
        if (!one_line && i % kPerLine == 0)
            out += "    ";
        out += std::to_string(static_cast<unsigned char>(text[i]));
        if (i + 1 < text.size())
            out += !one_line && (i + 1) % kPerLine == 0 ? ",\n" : ", ";
    }
    out += one_line ? "]  # the name's bytes: it is not UTF-8 text\n" : "\n]\n";
}

void put_bool(std::string& out, bool v)
{
    out += v ? "true\n" : "false\n";
}

void put_num(std::string& out, int64_t v)
{
    out += std::to_string(v);
    out += '\n';
}

// Texts that are not UTF-8 cannot stand in a TOML string (paths can: they
// are written as bytes). Such a value comes only from outside the launcher's
// own input; it is left out of the file with one line saying so.
UserSettings without_unwritable_text(const UserSettings& in)
{
    // Works on a copy and clears only the flag in it, which is enough for user_settings_text to
    // leave the key out. The caller's record keeps its value. What is dropped here is told on
    // stderr alone, so the save can still return true.
    UserSettings s = in;
    auto check = [](bool& has, std::string& text, const char* key) {
        if (has && !platform_utf8_valid(text.data(), text.size(), nullptr)) {
            std::fprintf(stderr, "kestrovan: settings.toml: %s is not UTF-8 text and was not saved\n", key);
            has = false;
        }
    };
    check(s.has_player_name, s.player_name, "[netplay] player_name");
    check(s.has_lobby_url, s.lobby_url, "[netplay] lobby_url");
    check(s.has_language, s.language, "[localization] language");
    check(s.has_timing_mode, s.timing_mode, "[quillory_timing] mode");
    for (int k = 0; k < 5; ++k) {
        const std::string key = std::string("[controller] ") + kDevKeys[k];
        check(s.has_player_device[k], s.player_device[k], key.c_str());
    }
    return s;
}

// The values whose written length the record does not bound: paths and
// texts. A save whose text would not read back keeps every other value and
// as many of these as still read back.
struct FreeLength {
    // The section and key as the player sees them in the message about a value that was not saved.
    const char* key;
    // Hands out the flag itself by reference, so one entry serves to read it, clear it and set it
    // in whichever copy of the record is passed.
    bool& (*has)(UserSettings&);
};

// The order is the order of preference: save_user_settings adds these back from the top, so where
// two cannot both stay, the upper one is kept. A new text or path setting must be added here as
// well; otherwise one that will not read back makes the whole save refuse.
const FreeLength kFreeLength[] = {
    {"[bios] path", [](UserSettings& s) -> bool& { return s.has_bios_path; }},
    {"[disc] path", [](UserSettings& s) -> bool& { return s.has_disc_path; }},
    {"[memcard] dir", [](UserSettings& s) -> bool& { return s.has_memcard_dir; }},
    {"[memcard] card1", [](UserSettings& s) -> bool& { return s.has_card1; }},
    {"[memcard] card2", [](UserSettings& s) -> bool& { return s.has_card2; }},
    {"[netplay] player_name", [](UserSettings& s) -> bool& { return s.has_player_name; }},
    {"[netplay] lobby_url", [](UserSettings& s) -> bool& { return s.has_lobby_url; }},
    {"[localization] language", [](UserSettings& s) -> bool& { return s.has_language; }},
    {"[quillory_timing] mode", [](UserSettings& s) -> bool& { return s.has_timing_mode; }},
    {"[controller] p1_device", [](UserSettings& s) -> bool& { return s.has_player_device[0]; }},
    {"[controller] p2_device", [](UserSettings& s) -> bool& { return s.has_player_device[1]; }},
    {"[controller] p3_device", [](UserSettings& s) -> bool& { return s.has_player_device[2]; }},
    {"[controller] p4_device", [](UserSettings& s) -> bool& { return s.has_player_device[3]; }},
    {"[controller] p5_device", [](UserSettings& s) -> bool& { return s.has_player_device[4]; }},
};

// Why the reader would not take the text back, or empty. A reader that
// could not read the text at all says nothing of it: that passes through
// as DocumentUnread.
std::string read_back_problem(const std::string& text, const fs::path& path)
{
    // Uses the same parser and the same document kind as load_user_settings, so a text that passes
    // here is one the next load is able to parse. The parsed values are thrown away.
    try {
        (void)toml_access::parse_text(text, path.string(), toml_access::kSettingsFile);
    } catch (const toml_access::DocumentUnread&) {
        // Passed on so that save_user_settings ends in its own handler and keeps the old file.
        // Returned as a problem, it would make the save drop values one by one that may have
        // nothing wrong with them.
        throw;
    } catch (const toml_access::DocumentRefused& e) {
        return e.what();
    } catch (const std::exception&) {
        return "it would not parse";
    }
    return {};
}

} // namespace

// Failures are told by flags in the record: read_error when the content is unknown, parse_error
// when it was read and is broken. An empty path or a missing file gives a record with neither flag
// and no settings. Callers must look at both flags before taking absent settings to mean that none
// were saved.
UserSettings load_user_settings(const fs::path& path)
{
    UserSettings s;
    if (path.empty())
        return s;
    std::string text;
    switch (read_whole(path, text, s.parse_message, s.read_cause)) {
    case FileRead::Missing: return s;
    case FileRead::ReadFailed: s.read_error = true; return s;
    case FileRead::Ok: break;
    }
    TV root;
    try {
        // Parsing ends before any setting is taken over, so a broken document yields no
        // half-filled record.
        root = toml_access::parse_text(text, path.string(), toml_access::kSettingsFile);
    } catch (const toml_access::DocumentUnread& e) {
        // The reader, not the document, failed: nothing is known of it.
        s.read_error = true;
        // The bare reason goes here and the same reason with the path before it into
        // parse_message, the split that read_whole makes too.
        s.read_cause = e.what();
        s.parse_message = path.string() + ": " + e.what();
        return s;
    } catch (const toml_access::DocumentRefused& e) {
        s.parse_error = true;
        s.parse_message = path.string() + ": " + e.what();
        return s;
    } catch (const std::exception& e) {
        s.parse_error = true;
        s.parse_message = e.what();
        return s;
    }
    read_document(root, s);
    return s;
}

Judgment user_settings_judgment(const UserSettings& s)
{
    // load_user_settings sets at most one of the two flags. Only a document that was read and
    // refused is judged bad; one that could not be read gets no verdict on its content.
    if (s.parse_error)
        return Judgment::bad(s.parse_message);
    if (s.read_error)
        return Judgment::could_not_judge(s.read_cause.empty() ? s.parse_message : s.read_cause);
    return Judgment::sound();
}

// Lays one layer of settings over another: what over has set wins, and what it lacks leaves base
// alone. An absent setting in over cannot clear one in base. Error flags and messages are not
// carried across.
void user_settings_overlay(UserSettings& base, const UserSettings& over)
{
// The flag is spelt once and used on both records, so value and flag move together. A setting
// added to UserSettings needs a line below, or it is silently lost when layers are combined.
#define KV_TAKE(flag, member)                                                                                     \
    if (over.flag) {                                                                                             \
        base.flag = true;                                                                                        \
        base.member = over.member;                                                                               \
    }
    KV_TAKE(has_renderer, renderer)
    KV_TAKE(has_supersampling, supersampling)
    KV_TAKE(has_window_width, window_width)
    KV_TAKE(has_antialiasing, antialiasing)
    KV_TAKE(has_texture_filtering, texture_filtering)
    KV_TAKE(has_fmv_filter, fmv_filter)
    KV_TAKE(has_geometry_correction, geometry_correction)
    KV_TAKE(has_perspective_texturing, perspective_texturing)
    KV_TAKE(has_crt_filter, crt_filter)
    KV_TAKE(has_auto_skip_fmv, auto_skip_fmv)
    KV_TAKE(has_turbo_loads, turbo_loads)
    KV_TAKE(has_fast_boot, fast_boot)
    KV_TAKE(has_bios_hle, bios_hle)
    KV_TAKE(has_fullscreen, fullscreen)
    KV_TAKE(has_low_latency_input, low_latency_input)
    KV_TAKE(has_vsync, vsync)
    KV_TAKE(has_frame_interpolation, frame_interpolation)
    KV_TAKE(has_frame_interpolation_fps, frame_interpolation_fps)
    KV_TAKE(has_skip_launcher, skip_launcher)
    KV_TAKE(has_player_name, player_name)
    KV_TAKE(has_lobby_url, lobby_url)
    KV_TAKE(has_adaptive_view, adaptive_view)
    KV_TAKE(has_rewind, rewind)
    KV_TAKE(has_rewind_depth, rewind_depth)
    KV_TAKE(has_rewind_interval, rewind_interval)
    KV_TAKE(has_rewind_pad, rewind_pad)
    KV_TAKE(has_save_state_menu_pad, save_state_menu_pad)
    KV_TAKE(has_volume, volume)
    KV_TAKE(has_spu_hq, spu_hq)
    KV_TAKE(has_frequency, frequency)
    KV_TAKE(has_bios_path, bios_path)
    KV_TAKE(has_disc_path, disc_path)
    KV_TAKE(has_disc_selected, disc_selected)
    KV_TAKE(has_memcard_dir, memcard_dir)
    KV_TAKE(has_card1, card1)
    KV_TAKE(has_card2, card2)
    KV_TAKE(has_enable1, enable1)
    KV_TAKE(has_enable2, enable2)
    KV_TAKE(has_deadzone, deadzone)
    KV_TAKE(has_multitap, multitap)
    KV_TAKE(has_multitap_analog, multitap_analog)
    KV_TAKE(has_language, language)
    KV_TAKE(has_timing_mode, timing_mode)
    KV_TAKE(has_timing_extra_early, timing_extra_early)
    KV_TAKE(has_timing_extra_late, timing_extra_late)
    KV_TAKE(has_aspect_ratio, aspect_w)
    KV_TAKE(has_aspect_ratio, aspect_h)
    for (size_t k = 0; k < base.player_device.size(); ++k) {
        // Taken player by player and field by field: an upper layer that sets only player 2's
        // device leaves that player's mode and dead zone from the layer below.
        KV_TAKE(has_player_device[k], player_device[k])
        KV_TAKE(has_player_pad_mode[k], player_pad_mode[k])
        KV_TAKE(has_player_deadzone[k], player_deadzone[k])
    }
#undef KV_TAKE
}

// Builds the whole file from the record alone. Only flagged settings are written, so that an
// absent one still falls through to the layer below instead of being fixed at a default. Keys and
// words must match what read_document accepts, since save_user_settings tests only that the text
// parses, not that the values come back.
std::string user_settings_text(const UserSettings& s)
{
    std::string o;
    o += "# kestrovan user settings - written by the launcher. Safe to hand-edit.\n";
    o += "# Overrides the bundled game.toml; the command line overrides this file.\n\n";
    o += "[video]\n";
    if (s.has_renderer) {
        o += "renderer          = ";
        // A number outside the known ones is written as "software", so the line holds a name the
        // reader knows whatever the record contains.
        put_quoted(o, s.renderer == 2 ? "vulkan" : s.renderer == 1 ? "opengl" : "software");
    }
    if (s.has_supersampling) { o += "supersampling     = "; put_num(o, s.supersampling); }
    if (s.has_window_width) { o += "window_width      = "; put_num(o, s.window_width); }
    if (s.has_antialiasing) { o += "antialiasing      = "; put_bool(o, s.antialiasing); }
    if (s.has_texture_filtering) {
        o += "texture_filtering = ";
        put_quoted(o, s.texture_filtering == 0 ? "nearest" : "bilinear");
    }
    if (s.has_fmv_filter) {
        static const char* const kNames[] = {"nearest", "bilinear", "sharp"};
        o += "fmv_filter        = ";
        // The range test guards the array index: 0 to 2 pick from kNames, and 3 as well as any
        // stray number gives "bicubic".
        put_quoted(o, s.fmv_filter >= 0 && s.fmv_filter <= 2 ? kNames[s.fmv_filter] : "bicubic");
    }
    if (s.has_geometry_correction) { o += "geometry_correction   = "; put_bool(o, s.geometry_correction); }
    if (s.has_perspective_texturing) { o += "perspective_texturing = "; put_bool(o, s.perspective_texturing); }
    if (s.has_crt_filter) {
        o += "crt_filter        = ";
        put_quoted(o, s.crt_filter == 1 ? "crt" : s.crt_filter == 2 ? "composite" : s.crt_filter == 3 ? "trinitron" : "raw");
    }
    if (s.has_auto_skip_fmv) { o += "auto_skip_fmv     = "; put_bool(o, s.auto_skip_fmv); }
    if (s.has_fast_boot) { o += "fast_boot         = "; put_bool(o, s.fast_boot); }
    if (s.has_bios_hle) { o += "bios_hle          = "; put_bool(o, s.bios_hle); }
    if (s.has_fullscreen) { o += "fullscreen        = "; put_num(o, s.fullscreen); }
    if (s.has_low_latency_input) { o += "low_latency_input = "; put_bool(o, s.low_latency_input); }
    if (s.has_vsync) {
        o += "vsync             = ";
        put_quoted(o, s.vsync == 0 ? "immediate" : s.vsync < 0 ? "adaptive" : "on");
    }
    if (s.has_frame_interpolation) { o += "frame_interpolation = "; put_bool(o, s.frame_interpolation); }
    if (s.has_frame_interpolation_fps) { o += "frame_interpolation_fps = "; put_num(o, s.frame_interpolation_fps); }
    if (s.has_aspect_ratio) {
        o += "aspect_ratio      = ";
        // Written as one text such as "16:9" because the two numbers share a single flag and are
        // read together by parse_aspect_ratio.
        put_quoted(o, std::to_string(s.aspect_w) + ":" + std::to_string(s.aspect_h));
    }
    if (s.has_adaptive_view) { o += "adaptive_view     = "; put_bool(o, s.adaptive_view); }
    if (s.has_rewind) { o += "rewind            = "; put_bool(o, s.rewind); }
    if (s.has_rewind_depth) { o += "rewind_depth      = "; put_num(o, s.rewind_depth); }
    if (s.has_rewind_interval) { o += "rewind_interval   = "; put_num(o, s.rewind_interval); }

    o += "\n[audio]\n";
    if (s.has_volume) { o += "volume = "; put_num(o, s.volume); }
    if (s.has_frequency) { o += "frequency = "; put_num(o, s.frequency); }
    if (s.has_spu_hq) { o += "spu_hq = "; put_bool(o, s.spu_hq); }

    // From here on a section's header is written only when something will stand under it. [video]
    // and [audio] above are written even when empty, which TOML allows.
    if (s.has_rewind_pad || s.has_save_state_menu_pad) {
        o += "\n[hotkeys]\n";
        if (s.has_rewind_pad) { o += "rewind_pad = "; put_num(o, s.rewind_pad); }
        if (s.has_save_state_menu_pad) { o += "save_state_menu_pad = "; put_num(o, s.save_state_menu_pad); }
    }
    if (s.has_skip_launcher) { o += "\n[launcher]\nskip_launcher = "; put_bool(o, s.skip_launcher); }
    // An empty text is left out even when flagged, as get_text would read it as absent anyway.
    // Without this test the section could end up with a header and nothing below it.
    const bool name = s.has_player_name && !s.player_name.empty();
    const bool lobby = s.has_lobby_url && !s.lobby_url.empty();
    if (name || lobby) {
        o += "\n[netplay]\n";
        if (name) { o += "player_name = "; put_quoted(o, s.player_name); }
        if (lobby) { o += "lobby_url = "; put_quoted(o, s.lobby_url); }
    }
    if (s.has_bios_path) { o += "\n[bios]\npath = "; put_path(o, s.bios_path); }
    if (s.has_disc_path || s.has_disc_selected) {
        o += "\n[disc]\n";
        if (s.has_disc_path) { o += "path = "; put_path(o, s.disc_path); }
        if (s.has_disc_selected) { o += "selected = "; put_num(o, s.disc_selected); }
    }
    if (s.has_memcard_dir || s.has_card1 || s.has_card2 || s.has_enable1 || s.has_enable2) {
        o += "\n[memcard]\n";
        if (s.has_memcard_dir) { o += "dir     = "; put_path(o, s.memcard_dir); }
        if (s.has_card1) { o += "card1   = "; put_path(o, s.card1); }
        if (s.has_card2) { o += "card2   = "; put_path(o, s.card2); }
        if (s.has_enable1) { o += "enable1 = "; put_bool(o, s.enable1); }
        if (s.has_enable2) { o += "enable2 = "; put_bool(o, s.enable2); }
    }
    // Gathered over the shared settings and all five players first, because the header has to come
    // before the first key and any one of them calls for it.
    bool any_player = s.has_deadzone || s.has_multitap || s.has_multitap_analog;
    for (int k = 0; k < 5; ++k)
        any_player = any_player || s.has_player_device[k] || s.has_player_pad_mode[k] || s.has_player_deadzone[k];
    if (any_player) {
        o += "\n[controller]\n";
        for (int k = 0; k < 5; ++k) {
            if (s.has_player_device[k]) { o += kDevKeys[k]; o += " = "; put_quoted(o, s.player_device[k]); }
            if (s.has_player_pad_mode[k]) {
                o += kModeKeys[k];
                o += "   = ";
                put_quoted(o, s.player_pad_mode[k] == PadMode::Digital ? "digital" : "analog");
            }
            if (s.has_player_deadzone[k]) { o += kDzKeys[k]; o += " = "; put_num(o, s.player_deadzone[k]); }
        }
        if (s.has_multitap) { o += "multitap  = "; put_bool(o, s.multitap); }
        if (s.has_multitap_analog) { o += "multitap_analog = "; put_bool(o, s.multitap_analog); }
        if (s.has_deadzone || s.has_player_deadzone[0]) {
            o += "deadzone  = ";
            put_num(o, s.has_player_deadzone[0] ? s.player_deadzone[0] : s.deadzone);
        }
    }
    if (s.has_language) { o += "\n[localization]\nlanguage = "; put_quoted(o, s.language); }
    if (s.has_timing_mode || s.has_timing_extra_early || s.has_timing_extra_late) {
        o += "\n[quillory_timing]\n";
        if (s.has_timing_mode) { o += "mode = "; put_quoted(o, s.timing_mode); }
        if (s.has_timing_extra_early) { o += "extra_early = "; put_num(o, s.timing_extra_early); }
        if (s.has_timing_extra_late) { o += "extra_late = "; put_num(o, s.timing_extra_late); }
    }
    return o;
}

// Replaces the whole file with what settings holds: the file's present content is looked at only
// for whether it can be read, not merged in. Settings absent from the record, hand-written
// comments and unknown keys are gone after a save, so callers must pass the complete record.
bool save_user_settings(const fs::path& path, const UserSettings& settings, std::string* why)
{
    // Returns false so that each way out can be one return statement. With why null the reason is
    // dropped.
    const auto refuse = [why](std::string reason) {
        if (why)
            *why = std::move(reason);
        return false;
    };
    if (path.empty())
        return refuse("no settings file is named");
    // A file that could not be read, or that is broken and was not moved
    // aside, would be lost for good: leave it for the player to recover.
    const UserSettings existing = load_user_settings(path);
    if (existing.read_error)
        return refuse("the file there cannot be read, so it is left as it is (" + existing.parse_message + ")");
    if (existing.parse_error)
        return refuse("the file there does not parse, so it is left for you to mend (" + existing.parse_message +
                      ")");
    // The file must stay readable whatever the record holds: a text its
    // reader would refuse never replaces the old file. Values of free length
    // that stand in the way are left out one by one, the rest saved.
    UserSettings writable = without_unwritable_text(settings);
    std::string text = user_settings_text(writable);
    std::string left_out;
    try {
        // The usual case costs one trial reading. The search below runs only when the full text
        // fails, and takes at most fifteen more: one without any free-length value and one for
        // each of the fourteen.
        if (!read_back_problem(text, path).empty()) {
            UserSettings kept = writable;
            for (const FreeLength& f : kFreeLength)
                f.has(kept) = false;
            // Tried with no free-length value at all. If even that does not read back, none of
            // them is the cause, leaving some out cannot help, and the old file stays.
            const std::string problem = read_back_problem(user_settings_text(kept), path);
            if (!problem.empty())
                return refuse("the new text would not read back (" + problem + ")");
            for (const FreeLength& f : kFreeLength) {
                // Each value is tried on top of those already accepted, so a limit on the document
                // as a whole is respected as well as one on a single value. kept is replaced only
                // after a text with the new value has read back, so at every turn it is a record
                // known to be readable.
                UserSettings with = kept;
                // A value the record does not have, or that was dropped as not UTF-8, is not tried
                // and not reported as left out.
                if (!f.has(writable))
                    continue;
                f.has(with) = true;
                const std::string why_not = read_back_problem(user_settings_text(with), path);
                if (why_not.empty()) {
                    kept = std::move(with);
                    continue;
                }
                left_out += left_out.empty() ? "" : "; ";
                left_out += fmt::format("{} was not saved: {}", f.key, why_not);
            }
            if (!left_out.empty())
                left_out += "; every other setting was saved";
            // kept is the record from the last trial that passed, so this text needs no further
            // check.
            text = user_settings_text(kept);
        }
    } catch (const toml_access::DocumentUnread& e) {
        // Unchecked, the text might not read back: the old file stays.
        return refuse(std::string("the new text could not be checked (") + e.what() +
                      "), so the file there is left as it is");
    }
    std::error_code ec;
    // An error here is not looked at by itself: in a folder that is not there the write below
    // cannot succeed, and the save is refused there.
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    if (platform_write_file_atomic(path.c_str(), text.data(), text.size()) != 0)
        return refuse(std::strerror(errno));
    // The new file is in place by now, yet the result is false so that the caller shows which
    // values are missing from it. False therefore does not mean that nothing was written; why
    // tells the cases apart. Without why the message goes to stderr, as it would be lost
    // otherwise.
    if (!left_out.empty()) {
        if (!why)
            std::fprintf(stderr, "kestrovan: settings.toml: %s\n", left_out.c_str());
        return refuse(left_out);
    }
    return true;
}

// The Warrant is not looked at; asking for one means that only code holding one can call this.
// False means nothing was moved, and out_bad is then left as it was. After a move the name leads
// to no file, so load_user_settings finds nothing saved and save_user_settings no longer refuses.
bool settings_move_aside(const fs::path& path, const Warrant&, fs::path* out_bad)
{
    // A linked settings file is the player's set-up: the file it leads to is
    // the broken one and is moved aside in its own folder; the link stays.
    std::error_code ec;
    fs::path broken = path;
    if (fs::is_symlink(path, ec)) {
        // canonical() follows a whole chain of links to its end and fails when the end does not
        // exist, so a dangling link is refused here.
        const fs::path target = fs::canonical(path, ec);
        if (ec)
            return false;
        broken = target;
    }
    // Only a file read as settings is moved: whatever else the name or its
    // link leads to (a device, a FIFO, a folder) stays where it is.
    if (fs::symlink_status(broken, ec).type() != fs::file_type::regular)
        return false;
    fs::path bad = broken;
    // Appended to the full name without a separator, giving settings.toml.bad beside the original.
    // Staying in the same folder matters because a rename cannot cross from one file system to
    // another.
    bad += ".bad";
    // rename(2) replaces an older .bad in the same step, so at every moment
    // one copy of the broken file exists.
    fs::rename(broken, bad, ec);
    if (ec)
        return false;
    if (out_bad)
        *out_bad = bad;
    return true;
}

} // namespace KestrovanV4
