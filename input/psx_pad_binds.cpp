/*
 * Holds the gamepad mappings of input.ini in fixed tables and rewrites the file from them after a
 * change. The exported calls start with ensure_init, which parses the file into s_global and
 * s_maps unless s_path already names it. Changing calls then find or create a profile by GUID,
 * edit it and finish in write_ini; queries only read the tables. write_ini reads the file again,
 * keeps the text outside the store's own sections and appends those sections from the tables. All
 * state is static and has no lock here, so callers must not overlap.
 */
#include "input/psx_pad_binds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "input/binds_io.h"
#include "input/ini_text.h"
#include "platform/ascii.h"
#include "platform/sdl_input.h"

namespace {

constexpr int kInputs = PSX_PAD_BINDS_INPUTS;
constexpr int kProfiles = PSX_PAD_BINDS_PROFILES;
// A source list of one line; a line is read 255 characters at a time, so
// every list the file can hold fits.
constexpr size_t kSourceCap = 256;

// The position in this table is the input number used for every source list. The four d-pad
// directions must stay first, because heal_dpad_cardinal_collisions works on indexes 0 to 3.
const char* const kPsxPadKeyName[kInputs] = {
    "up",    "down",   "left",  "right",   "triangle", "circle",  "cross",   "square",
    "l1",    "l2",     "r1",    "r2",      "l3",       "r3",      "start",   "select",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up",  "rs_down", "rs_left", "rs_right",
};

// Same order as kPsxPadKeyName. A trailing - or + picks the direction of an axis, the form
// rui_psx_pad_binds_set also builds.
const char* const kPsxPadDefaults[kInputs] = {
    "dpup",         "dpdown",      "dpleft",       "dpright",       "y",       "b",      "a",       "x",
    "leftshoulder", "lefttrigger", "rightshoulder", "righttrigger", "leftstick", "rightstick", "start", "back",
    "lefty-",       "lefty+",      "leftx-",       "leftx+",        "righty-", "righty+", "rightx-", "rightx+",
};

// Used by write_ini when nothing else of the old file is kept. The store's sections are appended
// after the closing blank line.
const char k_default_text[] = "; Kestrovan input mapping. PSX buttons are active when any listed\n"
                              "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
                              "; [gamepads] lists previously used pads (guid = display name).\n"
                              "\n"
                              "[controller]\n"
                              "enabled = true\n"
                              "device = 0\n"
                              "deadzone = 3277\n"
                              "\n";

using Sources = char[kInputs][kSourceCap];

// Must stay plain data without constructors or owned memory: slots are cleared with memset, and an
// all-zero slot is a free one.
struct PadProfile {
    char guid[40];
    char name[64];
    // Nonzero marks a name that rui_psx_pad_binds_remember must not replace with the device's.
    int32_t custom;
    int32_t deadzone;
    Sources src;
    int32_t in_use;
};

Sources s_global;
// Slots are never moved, so a deleted profile leaves a gap that the next new one fills.
PadProfile s_maps[kProfiles];
// The loaded file's path, whole: a cut one would name another file, which
// the store would read and rewrite while the runtime reads this one.
std::string s_path;
// False forces the next ensure_init to load, whatever the path.
bool s_init = false;

void copy_text(char* dst, size_t size, std::string_view text) { binds_copy(dst, (int64_t)size, text); }

// The generic "Gamepad" counts as no name, so it neither replaces a better one nor shows up in the
// list of known pads.
bool usable_name(const char* name) { return name && name[0] && std::strcmp(name, "Gamepad") != 0; }

void set_defaults(Sources& src)
{
    for (int i = 0; i < kInputs; i++)
        copy_text(src[i], kSourceCap, kPsxPadDefaults[i]);
}

// GUIDs are kept and compared cut to 39 characters.
PadProfile* find_profile(std::string_view guid)
{
    guid = guid.substr(0, sizeof PadProfile::guid - 1);
    for (PadProfile& p : s_maps)
        if (p.in_use && guid == p.guid)
            return &p;
    return nullptr;
}

// A new profile starts from the defaults overlaid with every bound input of
// the global mapping. Null when all slots are in use.
PadProfile* alloc_map(std::string_view guid)
{
    for (PadProfile& p : s_maps) {
        if (p.in_use)
            continue;
        std::memset(&p, 0, sizeof p);
        copy_text(p.guid, sizeof p.guid, guid);
        p.deadzone = 10;
        set_defaults(p.src);
        // Empty global lists are skipped, so an input that is "none" globally starts with its
        // default here. The copy is taken once; later changes to s_global do not reach the
        // profile.
        for (int i = 0; i < kInputs; i++)
            if (s_global[i][0])
                std::memcpy(p.src[i], s_global[i], kSourceCap);
        p.in_use = 1;
        return &p;
    }
    return nullptr;
}

PadProfile* find_or_alloc(std::string_view guid)
{
    PadProfile* p = find_profile(guid);
    return p ? p : alloc_map(guid.substr(0, sizeof PadProfile::guid - 1));
}

// A source list in the form the runtime reads: items trimmed, lower-cased,
// "none" and "disabled" dropped, joined with ", ". Empty: no source.
void normalise_list(std::string_view value, char* out)
{
    size_t len = 0;
    out[0] = '\0';
    size_t start = 0;
    // The <= lets an empty value or a trailing comma pass through as one empty item, which is
    // dropped; start then lies past the end and the loop stops. For example, " A, none ,LeftX+"
    // becomes "a, leftx+".
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        const std::string item = ascii_lower(ini_trim(value.substr(start, comma - start)));
        start = comma + 1;
        if (item.empty() || item == "none" || item == "disabled")
            continue;
        const size_t need = (len ? 2 : 0) + item.size();
        // The >= keeps a byte for the terminator. An item that does not fit is dropped whole
        // rather than cut into another name, and a shorter one after it may still fit.
        if (len + need >= kSourceCap)
            continue;
        if (len) {
            out[len++] = ',';
            out[len++] = ' ';
        }
        std::memcpy(out + len, item.data(), item.size());
        len += item.size();
        out[len] = '\0';
    }
}

// Unknown keys are ignored, and a repeated key replaces the earlier list.
void parse_mapping_line(Sources& src, std::string_view key, std::string_view value)
{
    const std::string k = ascii_lower(key.substr(0, 31));
    for (int i = 0; i < kInputs; i++)
        if (k == kPsxPadKeyName[i]) {
            normalise_list(value, src[i]);
            return;
        }
}

// Resets a d-pad direction whose whole list is another direction's default while that other
// direction still holds it. With left and right both "dpright", left goes back to "dpleft". A
// deliberate swap, up "dpdown" and down "dpup", is kept, and so are lists with several sources.
bool heal_dpad_cardinal_collisions(Sources& src)
{
    bool changed = false;
    for (int i = 0; i < 4; i++) {
        const char* s = src[i];
        if (!s[0] || std::strcmp(s, kPsxPadDefaults[i]) == 0)
            continue;
        for (int j = 0; j < 4; j++) {
            if (j == i || std::strcmp(s, kPsxPadDefaults[j]) != 0 || std::strcmp(src[j], s) != 0)
                continue;
            copy_text(src[i], kSourceCap, kPsxPadDefaults[i]);
            changed = true;
            // s points into src[i], which has just been overwritten, so the comparison must not go
            // on.
            break;
        }
    }
    return changed;
}

std::string_view trim_start(std::string_view s)
{
    while (!s.empty() && ini_is_space(s.front()))
        s.remove_prefix(1);
    return s;
}

// Section headers choose where the following entries go; entries under other headers are ignored.
struct IniLoader final : BindsIniVisitor {
    enum { NONE, MAPPING, PROFILE, GAMEPADS } kind = NONE;
    PadProfile* profile = nullptr;

    void section(std::string_view name) override
    {
        const std::string lower = ascii_lower(name.substr(0, 95));
        kind = NONE;
        profile = nullptr;
        if (lower == "mapping") {
            kind = MAPPING;
        } else if (lower == "gamepads") {
            kind = GAMEPADS;
        } else if (lower.size() > 8 && lower.compare(0, 8, "mapping.") == 0) {
            kind = PROFILE;
            // Null when all slots are taken; entry then skips the section's lines.
            profile = find_or_alloc(std::string_view(lower).substr(8));
        }
    }

    void entry(std::string_view key, std::string_view value) override
    {
        if (kind == MAPPING) {
            parse_mapping_line(s_global, key, value);
        } else if (kind == PROFILE && profile) {
            const std::string k = ascii_lower(key.substr(0, 31));
            if (k == "deadzone")
                profile->deadzone = (int32_t)ini_parse_clamped(value, 0, 100);
            else if (k == "name_custom")
                profile->custom = ini_parse_clamped(value, INT32_MIN, INT32_MAX) != 0;
            else if (k == "name") {
                // Only fills a gap: a [gamepads] entry overwrites the name unconditionally, so it
                // wins whichever section comes first.
                if (!profile->name[0])
                    copy_text(profile->name, sizeof profile->name, value);
            } else
                parse_mapping_line(profile->src, key, value);
        } else if (kind == GAMEPADS) {
            // A remembered pad takes up a full profile slot, even without a mapping section of its
            // own.
            if (PadProfile* p = find_or_alloc(ascii_lower(key.substr(0, 39))))
                copy_text(p->name, sizeof p->name, value);
        }
    }
};

void load_ini(std::string_view text)
{
    // Must come before the scan: profiles created during it copy from s_global, and inputs the
    // file does not mention keep these defaults.
    set_defaults(s_global);
    std::memset(s_maps, 0, sizeof s_maps);
    IniLoader loader;
    binds_scan_ini(text, loader);
}

// Expects a line that starts with '['. Text after the closing bracket is ignored, so
// "[Mapping.03ab] ; pad" counts as the store's.
bool store_section(std::string_view line)
{
    std::string_view name = line.substr(1);
    name = name.substr(0, name.find(']')).substr(0, 95);
    const std::string lower = ascii_lower(name);
    return lower == "mapping" || lower.compare(0, 8, "mapping.") == 0 || lower == "gamepads";
}

// Names come from devices and from the player; a line break in one must
// not turn into lines of the file.
void append_name(std::string& out, const char* name)
{
    // The unsigned cast keeps UTF-8 bytes from 0x80 up; as negative chars they would compare below
    // 0x20 and turn into spaces.
    for (const char* c = name; *c; c++)
        out += (unsigned char)*c < 0x20 || *c == 0x7F ? ' ' : *c;
}

void append_sources(std::string& out, const Sources& src)
{
    char line[kSourceCap + 32];
    for (int i = 0; i < kInputs; i++) {
        // An empty list has to be written as "none", which normalise_list reads back as empty.
        // Without the line, loading would bring the default source back.
        std::snprintf(line, sizeof line, "%-9s = %s\n", kPsxPadKeyName[i], src[i][0] ? src[i] : "none");
        out += line;
    }
}

int32_t write_ini(void)
{
    std::string old;
    // The file is read afresh, so edits made to other sections since loading are kept, while the
    // store's own sections are replaced by the tables.
    const BindsFile state = binds_read_file(s_path.c_str(), &old);
    // The other sections belong to the player and the runtime: a file that
    // cannot be read is not replaced by one without them.
    if (state == BINDS_FILE_UNREADABLE)
        return binds_refuse_write(binds_last_error());
    std::string out;
    bool survived = false;
    {
        std::string_view rest = old;
        bool dropping = false;
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            // Empty lines are not copied and do not count as kept content.
            if (line.empty())
                continue;
            const size_t first = line.find_first_not_of(" \t");
            // A header decides for all lines up to the next one, so comments inside a store
            // section go with it. Lines before the first header are kept.
            if (first != std::string_view::npos && line[first] == '[')
                dropping = store_section(line.substr(first));
            if (dropping)
                continue;
            out.append(line);
            out += '\n';
            survived = true;
        }
    }
    if (!survived)
        out = k_default_text;
    bool any_named = false;
    for (const PadProfile& p : s_maps)
        any_named = any_named || (p.in_use && p.name[0]);
    // Profiles without a name are missing from this section but still get their [mapping.<guid>]
    // section below.
    if (any_named) {
        out += "[gamepads]\n";
        for (const PadProfile& p : s_maps) {
            if (!p.in_use || !p.name[0])
                continue;
            out += p.guid;
            out += " = ";
            append_name(out, p.name);
            out += '\n';
        }
        out += '\n';
    }
    out += "[mapping]\n";
    append_sources(out, s_global);
    out += '\n';
    char line[160];
    for (const PadProfile& p : s_maps) {
        if (!p.in_use)
            continue;
        out += "[mapping.";
        out += p.guid;
        out += "]\n";
        std::snprintf(line, sizeof line, "%-9s = %d\n%-9s = %d\n", "deadzone",
                      p.deadzone < 0 ? 0 : (p.deadzone > 100 ? 100 : p.deadzone), "name_custom", p.custom ? 1 : 0);
        out += line;
        // All 24 inputs are written out, so a reloaded profile does not depend on the lists it was
        // first filled from.
        append_sources(out, p.src);
        out += '\n';
    }
    return binds_write_file(s_path.c_str(), out);
}

// Looks only at how lines begin, in any section, and is case-sensitive. ensure_init rewrites a
// file without such a line so that the stick inputs are spelled out in it.
bool names_stick_input(std::string_view text)
{
    std::string_view piece;
    while (binds_next_piece(&text, 255, &piece)) {
        const std::string_view line = trim_start(piece);
        if (line.substr(0, 3) == "ls_" || line.substr(0, 3) == "rs_")
            return true;
    }
    return false;
}

// Loads the file unless the store already holds it. Returns the status of
// the repair write, BINDS_WRITE_OK when none was needed.
int32_t ensure_init(const char* path)
{
    const char* want = path ? path : "input.ini";
    if (s_init && s_path == want)
        return BINDS_WRITE_OK;
    // Set before the repair below, since write_ini writes to s_path.
    s_path = want;
    std::string text;
    const BindsFile state = binds_read_file(s_path.c_str(), &text);
    load_ini(text);
    bool healed = heal_dpad_cardinal_collisions(s_global);
    // The repair call stands left of the || so that it runs for each profile; the other way round,
    // one earlier repair would skip the rest.
    for (PadProfile& p : s_maps)
        if (p.in_use)
            healed = heal_dpad_cardinal_collisions(p.src) || healed;
    int32_t status = BINDS_WRITE_OK;
    if (state == BINDS_FILE_MISSING || healed || !names_stick_input(text))
        status = write_ini();
    // Set even if the repair write failed: the tables are valid, and the next changing call writes
    // them in full.
    s_init = true;
    return status;
}

bool has_guid(const char* guid) { return guid && guid[0]; }

int32_t written(void) { return write_ini() == BINDS_WRITE_OK ? 1 : BINDS_WRITE_FAILED; }

} // namespace

int32_t rui_psx_pad_binds_init(const char* path)
{
    // Drops the tables even for the same path, including changes that could not be written.
    s_init = false;
    return ensure_init(path);
}

int32_t rui_psx_pad_binds_set(const char* path, const char* guid, int32_t input, int32_t kind, int32_t index,
                              int32_t value)
{
    // The status is ignored because the write at the end covers the whole file again.
    ensure_init(path);
    if (!has_guid(guid) || input < 0 || input >= kInputs)
        return 0;
    PadProfile* p = find_or_alloc(guid);
    if (!p)
        return 0;
    // Stays empty for other kinds and for a button SDL has no name for, which unbinds the input.
    char source[48] = "";
    if (kind == 1) {
        const char* name = SDL_GetGamepadStringForButton(index);
        copy_text(source, sizeof source, name ? name : "");
    } else if (kind == 2) {
        const char* name = SDL_GetGamepadStringForAxis(index);
        char axis[32];
        // A value of 0 counts as positive: "leftx" with -1 gives "leftx-", with 0 "leftx+".
        std::snprintf(axis, sizeof axis, "%s%c", name && name[0] ? name : "axis", value < 0 ? '-' : '+');
        copy_text(source, sizeof source, axis);
    }
    copy_text(p->src[input], kSourceCap, source);
    return written();
}

int32_t rui_psx_pad_binds_reset(const char* path, const char* guid)
{
    ensure_init(path);
    PadProfile* p = has_guid(guid) ? find_or_alloc(guid) : nullptr;
    if (!p)
        return 0;
    // Restores the built-in sources, not the global mapping; name, custom flag and deadzone stay.
    set_defaults(p->src);
    return written();
}

int32_t rui_psx_pad_binds_remember(const char* path, const char* guid, const char* name, int32_t deadzone)
{
    ensure_init(path);
    PadProfile* p = has_guid(guid) ? find_or_alloc(guid) : nullptr;
    if (!p)
        return 0;
    // A device name never replaces a custom one, unless that is empty.
    if (usable_name(name) && (!p->custom || !p->name[0]))
        copy_text(p->name, sizeof p->name, name);
    // A negative deadzone leaves the stored one alone.
    if (deadzone >= 0)
        p->deadzone = deadzone > 100 ? 100 : deadzone;
    return written();
}

int32_t rui_psx_pad_binds_save_profile(const char* path, const char* guid, const char* name, int32_t custom,
                                       int32_t deadzone)
{
    ensure_init(path);
    PadProfile* p = has_guid(guid) ? find_or_alloc(guid) : nullptr;
    if (!p)
        return 0;
    // Unlike remembering a pad, this replaces a custom name too; an empty name keeps the old one.
    if (name && name[0])
        copy_text(p->name, sizeof p->name, name);
    p->custom = custom != 0;
    // Negative means the default of 10 here, not "unchanged".
    p->deadzone = deadzone < 0 ? 10 : (deadzone > 100 ? 100 : deadzone);
    return written();
}

int32_t rui_psx_pad_binds_rename(const char* path, const char* guid, const char* name)
{
    ensure_init(path);
    // Checked before the lookup, so a rejected rename creates no profile.
    if (!name || !name[0])
        return 0;
    PadProfile* p = has_guid(guid) ? find_or_alloc(guid) : nullptr;
    if (!p)
        return 0;
    copy_text(p->name, sizeof p->name, name);
    p->custom = 1;
    return written();
}

int32_t rui_psx_pad_binds_delete(const char* path, const char* guid)
{
    ensure_init(path);
    // find_profile rather than find_or_alloc, so an unknown GUID is not created just to be
    // deleted.
    PadProfile* p = has_guid(guid) ? find_profile(guid) : nullptr;
    if (!p)
        return 0;
    // Frees the slot; the next write then leaves out the pad's section and its [gamepads] line.
    std::memset(p, 0, sizeof *p);
    return written();
}

void rui_psx_pad_binds_label(const char* path, const char* guid, int32_t input, char* buf, int32_t size)
{
    ensure_init(path);
    if (!buf || size < 1)
        return;
    if (input < 0 || input >= kInputs) {
        copy_text(buf, (size_t)size, "(unbound)");
        return;
    }
    const PadProfile* p = has_guid(guid) ? find_profile(guid) : nullptr;
    // Falls back from the profile to the global list and then to the default, without creating a
    // profile.
    const char* text = p && p->src[input][0] ? p->src[input] : s_global[input];
    copy_text(buf, (size_t)size, text[0] ? text : kPsxPadDefaults[input]);
}

int32_t rui_psx_pad_binds_known_count(const char* path)
{
    ensure_init(path);
    int32_t n = 0;
    for (const PadProfile& p : s_maps)
        n += p.in_use ? 1 : 0;
    return n;
}

int32_t rui_psx_pad_binds_known_at(const char* path, int32_t n, char* guid, int32_t guid_size, char* name,
                                   int32_t name_size)
{
    ensure_init(path);
    if (n < 0)
        return 0;
    for (const PadProfile& p : s_maps) {
        // n counts down over used slots only, because the || skips the decrement for free ones.
        // With slots 0 and 2 in use, n = 1 passes slot 0, ignores slot 1 and stops at slot 2.
        // Deleting a profile shifts the numbers after it.
        if (!p.in_use || n-- > 0)
            continue;
        if (guid && guid_size >= 1)
            copy_text(guid, (size_t)guid_size, p.guid);
        if (name && name_size >= 1) {
            char label[64];
            const size_t len = std::strlen(p.guid);
            // Without a usable name, the last eight GUID characters tell unnamed pads apart.
            if (usable_name(p.name))
                copy_text(label, sizeof label, p.name);
            else if (len >= 8)
                std::snprintf(label, sizeof label, "Controller \xE2\x80\xA6%s", p.guid + len - 8);
            else
                copy_text(label, sizeof label, "Controller");
            copy_text(name, (size_t)name_size, label);
        }
        return 1;
    }
    return 0;
}

void rui_psx_pad_binds_name(const char* path, const char* guid, char* buf, int32_t size)
{
    ensure_init(path);
    if (!buf || size <= 0)
        return;
    // An unknown pad or one without a name gives "", not the made-up label of
    // rui_psx_pad_binds_known_at.
    buf[0] = '\0';
    const PadProfile* p = has_guid(guid) ? find_profile(guid) : nullptr;
    if (p && p->name[0])
        copy_text(buf, (size_t)size, p->name);
}

int32_t rui_psx_pad_binds_name_is_custom(const char* path, const char* guid)
{
    ensure_init(path);
    const PadProfile* p = has_guid(guid) ? find_profile(guid) : nullptr;
    return p && p->custom ? 1 : 0;
}

int32_t rui_psx_pad_binds_deadzone(const char* path, const char* guid)
{
    ensure_init(path);
    const PadProfile* p = has_guid(guid) ? find_profile(guid) : nullptr;
    // The same 10 percent a new profile starts with.
    if (!p)
        return 10;
    return p->deadzone < 0 ? 0 : (p->deadzone > 100 ? 100 : p->deadzone);
}
