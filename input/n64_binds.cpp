/*
 * Keeps the N64 bindings in two tables, keyboard and gamepad, and mirrors them to a small text
 * format. Loading copies in the built-in defaults and then lays each well-formed line over them; a
 * malformed line is skipped without a report. Reading or changing a binding loads the tables on
 * first use, and after that only an explicit init reads the file again. A change goes into the
 * table before the write, so it stays in effect when the write fails.
 */
#include "input/n64_binds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "input/binds_io.h"
#include "platform/sdl_input.h"

namespace {

constexpr int kInputs = N64_BINDS_INPUTS;

// What the value means depends on the kind: a scancode, a button number or an axis number. An
// empty slot carries -1.
struct Slot {
    int32_t kind;
    int32_t value;
};

using DeviceTable = Slot[kInputs][2];

// The position in this list is the input number used by callers and by both default tables, and
// the text is the name in the file. Reordering one without the others would move bindings to the
// wrong inputs.
const char* const kN64InputKey[kInputs] = {"A",         "B",         "Z",          "START",    "DPAD_UP",
                                           "DPAD_DOWN", "DPAD_LEFT", "DPAD_RIGHT", "L",        "R",
                                           "C_UP",      "C_DOWN",    "C_LEFT",     "C_RIGHT",  "STICK_UP",
                                           "STICK_DOWN", "STICK_LEFT", "STICK_RIGHT"};

constexpr Slot kNone = {N64_BIND_NONE, -1};
constexpr Slot key(int32_t sc) { return {N64_BIND_KEY, sc}; }
constexpr Slot button(int32_t b) { return {N64_BIND_BUTTON, b}; }
constexpr Slot axis_pos(int32_t a) { return {N64_BIND_AXIS_POS, a}; }
constexpr Slot axis_neg(int32_t a) { return {N64_BIND_AXIS_NEG, a}; }

// Rows follow kN64InputKey, each with its primary and alternate. The third row is therefore Z,
// with scancode 225 first and 44 as the alternate.
const DeviceTable kN64DefaultsKb = {
    {key(27), kNone}, {key(29), kNone}, {key(225), key(44)}, {key(40), key(88)}, {key(82), kNone},
    {key(81), kNone}, {key(80), kNone}, {key(79), kNone},   {key(20), kNone},   {key(8), kNone},
    {key(12), kNone}, {key(14), kNone}, {key(13), kNone},   {key(15), kNone},   {key(26), kNone},
    {key(22), kNone}, {key(4), kNone},  {key(7), kNone},
};

// Here Z takes axis 4 as primary and axis 5 as alternate, the two that rui_n64_binds_label calls
// LT and RT.
const DeviceTable kN64DefaultsPad = {
    {button(0), kNone},   {button(1), kNone},   {axis_pos(4), axis_pos(5)}, {button(6), kNone},
    {button(11), kNone},  {button(12), kNone},  {button(13), kNone},        {button(14), kNone},
    {button(9), kNone},   {button(10), kNone},  {axis_neg(3), kNone},       {axis_pos(3), kNone},
    {axis_neg(2), kNone}, {axis_pos(2), kNone}, {axis_neg(1), kNone},       {axis_pos(1), kNone},
    {axis_neg(0), kNone}, {axis_pos(0), kNone},
};

DeviceTable s_binds[2];
bool s_init = false;

// The index is the N64_BIND_ number, so "axis+" at 3 stands for N64_BIND_AXIS_POS. Reading and
// writing both depend on this order.
const char* const k_kind_tag[8] = {"none", "key", "button", "axis+", "axis-", "joybtn", "joyaxis+", "joyaxis-"};

const char* effective_path(const char* path) { return path && path[0] ? path : "input.cfg"; }

// Accepts an optional sign followed by digits and nothing else, not even spaces. On failure the
// output is left untouched.
bool parse_decimal(std::string_view s, int32_t* out)
{
    if (s.empty())
        return false;
    bool negative = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size())
        return false;
    int64_t v = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        // Stops adding digits once the value reaches 2^32, so a long run of digits cannot
        // overflow. For 99999999999 it stops at 9999999999, which the range check below then
        // refuses.
        if (v < ((int64_t)1 << 32))
            v = v * 10 + (s[i] - '0');
    }
    v = negative ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = (int32_t)v;
    return true;
}

// Takes a line apart into device, input, slot and field. "pad.C_UP.0=axis-:3" becomes device 1,
// input 10, slot 0, kind 4 and value 3.
void parse_line(std::string_view line)
{
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return;
    const std::string_view lhs = line.substr(0, eq), field = line.substr(eq + 1);
    // The input name lies between the first and the last dot. If they are the same dot, the slot
    // number is missing and the line is dropped.
    const size_t first = lhs.find('.'), last = lhs.rfind('.');
    if (first == std::string_view::npos || first == last)
        return;
    const std::string_view dev = lhs.substr(0, first), name = lhs.substr(first + 1, last - first - 1),
                           slot_text = lhs.substr(last + 1);
    // Device and input names must match exactly: case counts, and spaces around them are not
    // trimmed.
    const int device = dev == "kb" ? 0 : (dev == "pad" ? 1 : -1);
    int input = -1;
    for (int i = 0; i < kInputs && input < 0; i++)
        if (name == kN64InputKey[i])
            input = i;
    int32_t slot = -1;
    if (device < 0 || input < 0 || !parse_decimal(slot_text, &slot) || slot < 0 || slot > 1)
        return;
    Slot s = kNone;
    if (field != "none") {
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos || !parse_decimal(field.substr(colon + 1), &s.value))
            return;
        const std::string_view tag = field.substr(0, colon);
        s.kind = -1;
        // Starts at 1 because a plain "none" was handled above. "none:5" matches no tag, so the
        // line is dropped.
        for (int k = 1; k < 8; k++)
            if (tag == k_kind_tag[k])
                s.kind = k;
        if (s.kind < 0)
            return;
    }
    // Line order matters: a slot 0 line clears the alternate, so an alternate survives only when
    // its line follows the primary's, as write_file arranges.
    s_binds[device][input][slot] = s;
    // A primary named alone replaces the input's default alternate.
    if (slot == 0)
        s_binds[device][input][1] = kNone;
}

void load(const char* path)
{
    std::memcpy(s_binds[0], kN64DefaultsKb, sizeof kN64DefaultsKb);
    std::memcpy(s_binds[1], kN64DefaultsPad, sizeof kN64DefaultsPad);
    std::string text;
    if (binds_read_file(effective_path(path), &text) == BINDS_FILE_READ) {
        std::string_view rest = text, piece;
        while (binds_next_piece(&rest, 255, &piece)) {
            // Both line-end characters are removed, because a leftover carriage return would make
            // parse_decimal refuse the number.
            while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r'))
                piece.remove_suffix(1);
            if (piece.empty() || piece[0] == '#')
                continue;
            parse_line(piece);
        }
    }
    s_init = true;
}

// The path is read only the first time. Later calls still use theirs as the place to write to.
void ensure_loaded(const char* path)
{
    if (!s_init)
        load(path);
}

int32_t write_file(const char* path)
{
    std::string out = "# BrackenCupDudedo input bindings - managed by the launcher's\n"
                      "# per-controller rebinding menu. Format: <dev>.<input>.<idx>=<field>\n"
                      "#   dev:   kb (keyboard) | pad (controller, shared by all gamepads)\n"
                      "#   field: key:<scancode> | button:<n> | axis+:<n> | axis-:<n> | none\n";
    // The longest line, such as STICK_RIGHT with a joyaxis kind and a ten-digit negative number,
    // comes to 39 characters.
    char line[96];
    for (int d = 0; d < 2; d++)
        for (int i = 0; i < kInputs; i++)
            for (int slot = 0; slot < 2; slot++) {
                const Slot& s = s_binds[d][i][slot];
                if (s.kind == N64_BIND_NONE)
                    continue;
                // rui_n64_binds_set stores any kind unchecked, so one outside the tag list is
                // written as none instead of indexing past its end.
                if (s.kind < 0 || s.kind > 7)
                    std::snprintf(line, sizeof line, "%s.%s.%d=none\n", d ? "pad" : "kb", kN64InputKey[i], slot);
                else
                    std::snprintf(line, sizeof line, "%s.%s.%d=%s:%d\n", d ? "pad" : "kb", kN64InputKey[i], slot,
                                  k_kind_tag[s.kind], s.value);
                out += line;
            }
    return binds_write_file(effective_path(path), out);
}

} // namespace

// Discards the tables and loads again even if they were already loaded. The result is always
// success, since a file that cannot be read just leaves the defaults.
int32_t rui_n64_binds_init(const char* path)
{
    load(path);
    return BINDS_WRITE_OK;
}

void rui_n64_binds_get(const char* path, int32_t device, int32_t input, int32_t slot, int32_t* kind, int32_t* value)
{
    // Both outputs are set beforehand, so an index out of range reads as an empty slot. Either
    // pointer may be null.
    if (kind)
        *kind = N64_BIND_NONE;
    if (value)
        *value = -1;
    if (device < 0 || device > 1 || slot < 0 || slot > 1 || input < 0 || input >= kInputs)
        return;
    ensure_loaded(path);
    if (kind)
        *kind = s_binds[device][input][slot].kind;
    if (value)
        *value = s_binds[device][input][slot].value;
}

// An index out of range changes nothing and still returns success. Setting a primary here keeps
// the alternate, unlike reading a primary from the file.
int32_t rui_n64_binds_set(const char* path, int32_t device, int32_t input, int32_t slot, int32_t kind, int32_t value)
{
    if (device < 0 || device > 1 || slot < 0 || slot > 1 || input < 0 || input >= kInputs)
        return BINDS_WRITE_OK;
    ensure_loaded(path);
    s_binds[device][input][slot] = {kind, value};
    return write_file(path);
}

int32_t rui_n64_binds_reset_device(const char* path, int32_t device)
{
    if (device < 0 || device > 1)
        return BINDS_WRITE_OK;
    // Needed although this device is about to be replaced: write_file writes both devices, and the
    // other one's bindings would be missing from the file if they had not been loaded.
    ensure_loaded(path);
    std::memcpy(s_binds[device], device ? kN64DefaultsPad : kN64DefaultsKb, sizeof(DeviceTable));
    return write_file(path);
}

void rui_n64_binds_label(int32_t kind, int32_t value, char* buf, int32_t size)
{
    if (!buf || size <= 0)
        return;
    static const char* const k_buttons[15] = {"A",  "B",  "X",        "Y",          "Back",       "Guide",
                                              "Start", "L3", "R3",    "LB",         "RB",         "D-Pad Up",
                                              "D-Pad Down", "D-Pad Left", "D-Pad Right"};
    static const char* const k_axis_pos[6] = {"L-Stick Right", "L-Stick Down", "R-Stick Right", "R-Stick Down",
                                              "LT",            "RT"};
    // Axes 4 and 5 have the same label in both directions; the sticks' labels differ.
    static const char* const k_axis_neg[6] = {"L-Stick Left", "L-Stick Up", "R-Stick Left", "R-Stick Up",
                                              "LT",           "RT"};
    char text[64];
    switch (kind) {
    case N64_BIND_KEY: {
        // SDL gives an empty name for a scancode it has no name for, and the number is shown
        // instead, as in "Key 300".
        const char* name = SDL_GetScancodeName(value);
        if (name && name[0])
            std::snprintf(text, sizeof text, "%s", name);
        else
            std::snprintf(text, sizeof text, "Key %d", value);
        break;
    }
    case N64_BIND_BUTTON:
        std::snprintf(text, sizeof text, "%s", value >= 0 && value < 15 ? k_buttons[value] : "Button");
        break;
    case N64_BIND_AXIS_POS:
        std::snprintf(text, sizeof text, "%s", value >= 0 && value < 6 ? k_axis_pos[value] : "Axis+");
        break;
    case N64_BIND_AXIS_NEG:
        std::snprintf(text, sizeof text, "%s", value >= 0 && value < 6 ? k_axis_neg[value] : "Axis-");
        break;
    case N64_BIND_JOYBTN:
        std::snprintf(text, sizeof text, "Btn %d", value);
        break;
    case N64_BIND_JOYAXIS_POS:
        std::snprintf(text, sizeof text, "Axis %d+", value);
        break;
    case N64_BIND_JOYAXIS_NEG:
        std::snprintf(text, sizeof text, "Axis %d-", value);
        break;
    // An empty slot and any unknown kind are shown as a dash.
    default:
        std::snprintf(text, sizeof text, "\xE2\x80\x94");
        break;
    }
    binds_copy(buf, size, text);
}
