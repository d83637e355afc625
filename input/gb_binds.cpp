/*
 * Keeps eight scancodes in one static table and mirrors them as lines of a shared text file.
 * Loading puts the defaults in the table first, then lays the file's recognised lines over them.
 * Writing reads the file again, replaces or appends its own lines and writes the whole text back,
 * so other settings survive. Get, set and reset load the table on first use; after that their path
 * decides just where a write goes.
 */
#include "input/gb_binds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "input/binds_io.h"
#include "input/ini_text.h"

namespace {

constexpr int kActions = GB_BINDS_ACTIONS;

const char* const kGbActionName[kActions] = {"up", "down", "left", "right", "a", "b", "start", "select"};
const int32_t kGbDefaults[kActions] = {82, 81, 80, 79, 29, 27, 40, 42};

int32_t s_gb_binds[kActions];
bool s_gb_binds_init = false;

// Loading compares against this text and writing emits it, so both directions agree on the key;
// action 0 gives "keyboard.up.0".
void key_of(int action, char* buf, size_t size) { std::snprintf(buf, size, "keyboard.%s.0", kGbActionName[action]); }

void load(const char* path)
{
    // Defaults go in first, so an action keeps its default when it has no line or a value that is
    // neither "key:" nor "none".
    std::memcpy(s_gb_binds, kGbDefaults, sizeof kGbDefaults);
    std::string text;
    if (path && binds_read_file(path, &text) == BINDS_FILE_READ) {
        std::string_view rest = text, piece;
        while (binds_next_piece(&rest, 255, &piece)) {
            size_t first = 0;
            while (first < piece.size() && (piece[first] == ' ' || piece[first] == '\t'))
                first++;
            const std::string_view line = piece.substr(first);
            const size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || line[0] == ';' || eq == std::string_view::npos)
                continue;
            const std::string_view key = ini_trim(line.substr(0, eq));
            const std::string_view value = ini_trim(line.substr(eq + 1));
            for (int a = 0; a < kActions; a++) {
                char want[32];
                key_of(a, want, sizeof want);
                if (key != want)
                    continue;
                if (value.substr(0, 4) == "key:") {
                    int32_t n = 0;
                    // Stopping once n reaches 100000000 keeps the result at or below 999999999,
                    // which fits int32_t. "key:" without digits yields 0, the same as "none".
                    for (size_t i = 4; i < value.size() && value[i] >= '0' && value[i] <= '9' && n < 100000000; i++)
                        n = n * 10 + (value[i] - '0');
                    s_gb_binds[a] = n;
                } else if (value == "none") {
                    s_gb_binds[a] = 0;
                }
                break;
            }
        }
    }
    s_gb_binds_init = true;
}

void ensure_loaded(const char* path)
{
    if (!s_gb_binds_init)
        load(path);
}

int32_t write_file(const char* path)
{
    if (!path)
        return BINDS_WRITE_OK;
    std::string text;
    // Going on here would overwrite contents that could not be read, and the other settings in the
    // file would be lost.
    if (binds_read_file(path, &text) == BINDS_FILE_UNREADABLE)
        return binds_refuse_write(binds_last_error());
    std::vector<std::string> lines = binds_split_lines(text);
    for (int a = 0; a < kActions; a++) {
        char key[32], line[64];
        key_of(a, key, sizeof key);
        if (s_gb_binds[a])
            std::snprintf(line, sizeof line, "%s=key:%d", key, s_gb_binds[a]);
        else
            std::snprintf(line, sizeof line, "%s=none", key);
        bool replaced = false;
        for (std::string& l : lines)
            if (binds_line_has_key(l, key, false, false)) {
                l = line;
                replaced = true;
                break;
            }
        if (!replaced)
            lines.emplace_back(line);
    }
    return binds_write_file(path, binds_join_lines(lines));
}

} // namespace

int32_t rui_gb_binds_init(const char* path)
{
    load(path);
    return BINDS_WRITE_OK;
}

int32_t rui_gb_binds_get(const char* path, int32_t action)
{
    ensure_loaded(path);
    return action >= 0 && action < kActions ? s_gb_binds[action] : 0;
}

int32_t rui_gb_binds_set(const char* path, int32_t action, int32_t scancode)
{
    if (action < 0 || action >= kActions)
        return BINDS_WRITE_OK;
    // The table starts zeroed, so changing it unloaded would write the other seven actions as
    // "none".
    ensure_loaded(path);
    s_gb_binds[action] = scancode;
    return write_file(path);
}

int32_t rui_gb_binds_reset(const char* path)
{
    // The loaded values are overwritten at once, but the flag is now set, so a later get cannot
    // read the file over these defaults, for example after a failed write.
    ensure_loaded(path);
    std::memcpy(s_gb_binds, kGbDefaults, sizeof kGbDefaults);
    return write_file(path);
}
