/* Persistent game options at run time. Plain C-style module state: the
 * store is answered from generated code on the guest's store path. */
#include "config/game_options_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disc/runtime_paths_cfg.h"
#include "machine/memory.h"
#include "platform/fs.h"

static int32_t g_count = 0;
/* The value file, whole: a cut name would read and replace another file.
 * Never destroyed: the save runs among the exit handlers. */
static std::string& g_path = *new std::string;
static uint32_t g_addr[GAME_OPTIONS_MAX];
static uint8_t g_size[GAME_OPTIONS_MAX];
static char g_name[GAME_OPTIONS_MAX][32];
static int32_t g_vmin[GAME_OPTIONS_MAX];
static int32_t g_vmax[GAME_OPTIONS_MAX];
static uint32_t g_loaded[GAME_OPTIONS_MAX];
static uint8_t g_loaded_valid[GAME_OPTIONS_MAX];
/* The game stored the option this run: from then on guest RAM holds its
 * value. Until then RAM holds nothing of it, and the file keeps its own. */
static uint8_t g_stored[GAME_OPTIONS_MAX];
/* The value file as it was read at start: what this run did not store is
 * written back from it byte for byte. */
static std::string& g_file_text = *new std::string;
static int32_t g_have_file = 0;
static int32_t g_dbg_fopen = 0;
static int32_t g_dbg_matched = 0;
static int32_t g_dbg_rejected = 0;
static int32_t g_dbg_ver_bad = 0;
static int32_t g_newer_said = 0;
/* Why the value file, which is there, could not be read at start (empty
 * when it was read or is missing): nothing of what it holds is known, so
 * the exit never replaces it. */
static std::string& g_unread = *new std::string;
static int32_t g_unread_said = 0;

static const int32_t kFormatVersion = 1;
static const char kHeader[] = "# Persistent game options (issue #5). Written by the runtime on exit.\n";

static void copy_text(char* dst, size_t cap, const char* src)
{
    size_t n = std::strlen(src);
    if (n >= cap)
        n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

/* A value file read whole, bounded, from a regular file only; null when it
 * is missing (silently) or refused (with the reason on standard error, the
 * file named as what, and in *why when given). */
static uint8_t* read_value_file(const char* path, const char* what, uint64_t* size, std::string* why = nullptr)
{
    int32_t err = 0;
    uint8_t* data = platform_read_file_bounded(path, GAME_OPTIONS_FILE_MAX, size, &err);
    if (!data && err != ENOENT) {
        char too_large[64];
        std::snprintf(too_large, sizeof too_large, "is too large (over %u KiB)", GAME_OPTIONS_FILE_MAX / 1024u);
        const char* reason = err == EFBIG ? too_large : platform_file_refusal(err);
        std::fprintf(stderr, "kestrovan: %s %s %s; its values were not loaded\n", what, path, reason);
        /* A path through a file leads to no value file: nothing is there. */
        if (why && err != ENOTDIR)
            *why = reason;
    }
    return data;
}

/* The option's current value in guest RAM, little-endian. */
static uint32_t current_value(int32_t i)
{
    uint32_t v = psx_read_byte(g_addr[i]);
    if (g_size[i] == 2)
        v |= static_cast<uint32_t>(psx_read_byte(g_addr[i] + 1)) << 8;
    return v;
}

int32_t game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes,
                               const char* const* names, const int32_t* mins, const int32_t* maxs, int32_t count)
{
    g_count = 0;
    if (!path || count <= 0)
        return count;
    /* Saved at exit through a temporary file beside it: a name that cannot
     * be saved is refused now, not found out when the values are lost. */
    if (const char* why = platform_saved_path_refusal(path)) {
        std::fprintf(stderr, "kestrovan: game options file %s refused: %s; the option values are not kept\n", path,
                     why);
        g_path.clear();
        return count;
    }
    const int32_t n = count < GAME_OPTIONS_MAX ? count : GAME_OPTIONS_MAX;
    g_path = path;
    for (int32_t i = 0; i < n; ++i) {
        g_addr[i] = addrs ? addrs[i] : 0;
        g_size[i] = (sizes && sizes[i] == 2) ? 2 : 1;
        copy_text(g_name[i], sizeof g_name[i], (names && names[i]) ? names[i] : "f");
        g_vmin[i] = mins ? mins[i] : INT32_MIN;
        g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
        g_loaded[i] = 0;
        g_loaded_valid[i] = 0;
        g_stored[i] = 0;
    }
    g_have_file = g_dbg_fopen = g_dbg_matched = g_dbg_rejected = g_dbg_ver_bad = g_newer_said = 0;
    g_unread_said = 0;
    g_unread.clear();
    g_file_text.clear();
    g_count = n;

    uint64_t size = 0;
    uint8_t* data = read_value_file(g_path.c_str(), "game options file", &size, &g_unread);
    if (!data)
        return 0;
    g_dbg_fopen = 1;
    g_file_text.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    int32_t matched = 0;
    char line[256];
    for (uint64_t pos = 0; pos < size;) {
        // Lines in pieces of at most 255 bytes, as a line reader with a
        // 256-byte buffer takes them.
        size_t n = 0;
        while (pos < size && n < sizeof line - 1) {
            const char c = static_cast<char>(data[pos++]);
            line[n++] = c;
            if (c == '\n')
                break;
        }
        line[n] = '\0';
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#')
            continue;
        char* eq = std::strchr(line, '=');
        if (!eq)
            continue;
        *eq = '\0';
        const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(eq + 1, nullptr, 0)));
        if (std::strcmp(line, "format_version") == 0) {
            if (value > kFormatVersion) {
                g_dbg_ver_bad = 1;
                std::free(data);
                return 0;
            }
            continue;
        }
        for (int32_t i = 0; i < g_count; ++i) {
            if (std::strcmp(g_name[i], line) != 0)
                continue;
            if (value < g_vmin[i] || value > g_vmax[i]) {
                g_dbg_rejected += 1;
            } else {
                g_loaded[i] = static_cast<uint32_t>(value);
                g_loaded_valid[i] = 1;
                matched += 1;
            }
            break;
        }
    }
    std::free(data);
    g_dbg_matched = matched;
    g_have_file = matched > 0;
    return 0;
}

int32_t game_options_values_path(const char* dir, const char* game_id, char* out, size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    const char* stem = (game_id && game_id[0]) ? game_id : "game";
    if (!dir || !dir[0] || !platform_is_bare_file_name(stem) || std::strstr(stem, ".."))
        return 0;
    const int n = std::snprintf(out, size, "%s/%s.options", dir, stem);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

int32_t game_options_adopt_legacy(const char* legacy_path, const char* path)
{
    if (!legacy_path || !path || !legacy_path[0] || !path[0] || platform_path_exists(path))
        return 0;
    uint64_t size = 0;
    uint8_t* data = read_value_file(legacy_path, "old game options file", &size);
    if (!data)
        return 0;
    const int32_t ok = platform_write_file_atomic(path, data, size) == 0;
    std::free(data);
    if (!ok)
        std::fprintf(stderr, "kestrovan: cannot take over old game options file %s as %s: %s\n", legacy_path, path,
                     std::strerror(errno));
    return ok;
}

uint32_t psx_game_option_store(uint32_t addr, uint32_t value)
{
    for (int32_t i = 0; i < g_count; ++i) {
        if ((g_addr[i] & 0x1FFFFFFFu) != (addr & 0x1FFFFFFFu))
            continue;
        g_stored[i] = 1;
        return (g_have_file && g_loaded_valid[i]) ? g_loaded[i] : value;
    }
    return value;
}

/* The lines of the value file read at start that this run leaves as they
 * were: cut where the reader cuts them (at a line feed, or after 255
 * bytes), without the header, the format line and the lines of the
 * options the game stored, which are written anew. */
static std::string kept_file_lines(void)
{
    std::string kept;
    const std::string& t = g_file_text;
    for (size_t pos = 0; pos < t.size();) {
        size_t end = pos;
        while (end < t.size() && end - pos < 255) {
            if (t[end++] == '\n')
                break;
        }
        const std::string piece = t.substr(pos, end - pos);
        pos = end;
        if (piece == kHeader)
            continue;
        const size_t eq = piece.find('=');
        if (eq != std::string::npos && piece[0] != '#' && piece[0] != '\n' && piece[0] != '\r') {
            const std::string key = piece.substr(0, eq);
            bool written = key == "format_version";
            for (int32_t i = 0; i < g_count && !written; ++i)
                written = g_stored[i] && key == g_name[i];
            if (written)
                continue;
        }
        kept += piece;
    }
    return kept;
}

void game_options_save_now(void)
{
    if (g_count <= 0)
        return;
    /* Only what the game stored this run is news; a run that ended before
     * it stored anything (a quick quit, a boot that failed) leaves the file
     * as it is. */
    bool stored = false, any = false;
    uint32_t values[GAME_OPTIONS_MAX];
    for (int32_t i = 0; i < g_count; ++i) {
        values[i] = g_stored[i] ? current_value(i) : 0;
        stored = stored || g_stored[i];
        any = any || values[i] != 0;
    }
    if (!stored || (!any && !g_have_file))
        return;
    /* What could not be read is not known to be replaceable: a file of
     * another owner, past its bound or of another kind keeps every line. */
    if (!g_unread.empty()) {
        if (!g_unread_said)
            std::fprintf(stderr,
                         "kestrovan: game options file %s %s; it is left as it is, and this run's option values are "
                         "not kept\n",
                         g_path.c_str(), g_unread.c_str());
        g_unread_said = 1;
        return;
    }
    /* A file of a newer format is another build's to write. */
    if (g_dbg_ver_bad) {
        if (!g_newer_said)
            std::fprintf(stderr,
                         "kestrovan: game options file %s is of a newer format; it is left as it is, and this "
                         "run's option values are not kept\n",
                         g_path.c_str());
        g_newer_said = 1;
        return;
    }
    char format[32];
    std::snprintf(format, sizeof format, "format_version=%d\n", kFormatVersion);
    std::string text = std::string(kHeader) + format;
    for (int32_t i = 0; i < g_count; ++i) {
        if (!g_stored[i])
            continue;
        char line[48];
        std::snprintf(line, sizeof line, "%s=%u\n", g_name[i], values[i]);
        text += line;
    }
    text += kept_file_lines();
    // The values are lost when this fails: the player hears of it once.
    if (platform_write_file_atomic(g_path.c_str(), text.data(), static_cast<uint64_t>(text.size())) != 0)
        KestrovanV4::note_sidecar_failure(g_path.c_str(), errno, false);
}

int32_t game_options_debug_json(char* buf, int32_t size)
{
    std::string path = g_path;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    const size_t cap = (buf && size > 0) ? static_cast<size_t>(size) : 0;
    char dummy[1];
    char* out = cap ? buf : dummy;
    int64_t len = std::snprintf(out, cap,
                                "{\"count\":%d,\"have_file\":%d,\"fopen\":%d,\"matched\":%d,\"rejected\":%d,"
                                "\"version_rejected\":%d,\"format_version\":%d,\"path\":\"%s\",\"fields\":[",
                                g_count, g_have_file, g_dbg_fopen, g_dbg_matched, g_dbg_rejected, g_dbg_ver_bad,
                                kFormatVersion, path.c_str());
    for (int32_t i = 0; i < g_count && len < static_cast<int64_t>(cap); ++i) {
        len += std::snprintf(out + len, cap - static_cast<size_t>(len),
                             "%s{\"name\":\"%s\",\"addr\":\"0x%08X\",\"size\":%d,\"min\":%d,\"max\":%d,\"loaded\":%u,"
                             "\"valid\":%d,\"cur\":%u}",
                             i ? "," : "", g_name[i], g_addr[i], g_size[i], g_vmin[i], g_vmax[i], g_loaded[i],
                             g_loaded_valid[i], current_value(i));
    }
    if (len < static_cast<int64_t>(cap))
        std::snprintf(out + len, cap - static_cast<size_t>(len), "]}");
    return static_cast<int32_t>(len + 2);
}
