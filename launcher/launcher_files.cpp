/*
 * Stores the launcher's chosen paths in small config files that other programs read, with file and
 * string helpers beside it. Saving a setup picks the disc text, either one path or the whole disc
 * list, writes the same three values to more than one folder, then hands the choice to a callback
 * on the model if one is set. Copying goes through the whole-file reader, whose buffer the caller
 * must free.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disc/runtime_paths_cfg.h"
#include "launcher/launcher_model_internal.h"
#include "host/runtime_paths.h"
#include "platform/ascii.h"
#include "platform/fs.h"

// An empty name has nothing to write and counts as success. Without a folder the bare name is
// used, so the file lands in the current directory.
int32_t lm_write_sidecar_in_dir(const char* folder, const char* name, const char* value)
{
    if (!lm_has_text(name))
        return 1;
    std::string path;
    if (lm_has_text(folder)) {
        path = folder;
        if (path.back() != '/')
            path += '/';
    }
    path += name;
    /* Other programs read these at start-up: they see the old file or the
     * new one, never a cut one. A name the system cannot take whole is
     * refused by the write, which says why. */
    return KestrovanV4::store_sidecar_text(path.c_str(), value) ? 1 : 0;
}

int32_t launcher_model_discs_ready_count(const LauncherModel* m)
{
    if (!m || m->disc_count <= 0)
        return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < m->disc_count && m->discs; ++i) {
        const char* p = lm_disc_effective_path(m, i);
        if (p[0] != '\0' && lm_file_readable(p))
            ++n;
    }
    return n;
}

/* The roster's paths joined by line feeds, or "" when the list would not
 * fit the sidecar reader's limit. */
static std::string disc_list_text(const LauncherModel* m)
{
    std::string text;
    for (int32_t i = 0; i < m->disc_count; ++i) {
        const char* p = lm_disc_effective_path(m, i);
        const size_t len = std::strlen(p);
        // With 4000 bytes gathered, a path of 157 still fits (4159) and one of 158 empties the
        // whole result; a list is never cut short.
        if (text.size() + len + 2 > 4159)
            return std::string();
        // An empty path still gets its line feed, which keeps each path's line in step with its
        // disc index.
        if (i > 0)
            text += '\n';
        text += p;
    }
    return text;
}

static void write_three(const char* folder, const char* rom, const char* disc, const char* bios)
{
    lm_write_sidecar_in_dir(folder, "rom.cfg", rom);
    lm_write_sidecar_in_dir(folder, "disc.cfg", disc);
    lm_write_sidecar_in_dir(folder, "bios.cfg", bios);
}

void lm_persist_setup_sidecars(const LauncherModel* m)
{
    if (!m)
        return;
    const char* rom = m->rom_path;
    const char* bios = m->bios_selectable && m->settings.bios_path[0] != '\0' ? m->settings.bios_path : "";
    // The ROM path stands in for the disc unless a roster of two or more has a readable disc and
    // its list fits.
    std::string disc = rom;
    if (m->disc_count >= 2 && launcher_model_discs_ready_count(m) > 0) {
        std::string list = disc_list_text(m);
        if (!list.empty())
            disc = list;
    }
    write_three(nullptr, rom, disc.c_str(), bios);
    /* The executable's own folder, from the kernel's record of it. */
    write_three(exe_dir_from_argv(g_lnch_argv0).string().c_str(), rom, disc.c_str(), bios);
    if (m->relaunch_path[0] != '\0') {
        // The build's folder: a backslash is a name character here.
        const char* cut = std::strrchr(m->relaunch_path, '/');
        // For "/game" the cut is at the start and the folder would be empty, meaning the current
        // directory, which is already written.
        if (cut && cut > m->relaunch_path)
            write_three(std::string(m->relaunch_path, (size_t)(cut - m->relaunch_path)).c_str(), rom, disc.c_str(),
                        bios);
    }
    if (m->disc_count >= 2 && m->persist_setup_discs) {
        const char* paths[8];
        const int32_t n = m->disc_count < 8 ? m->disc_count : 8;
        for (int32_t i = 0; i < n; ++i)
            paths[i] = lm_disc_effective_path(m, i);
        m->persist_setup_discs(m->persist_user, paths, n, bios);
    } else if (m->persist_setup) {
        m->persist_setup(m->persist_user, rom, bios);
    }
}

int32_t lm_read_whole_file(const char* path, uint8_t** out, size_t* size)
{
    if (!out || !size || !lm_has_text(path))
        return 0;
    FILE* f = platform_fopen_regular_file(path, 0, nullptr);
    if (!f)
        return 0;
    long end = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        end = std::ftell(f);
    // Failure leaves *out and *size untouched; they are set only once the whole file is in memory.
    if (end < 0 || end > INT32_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return 0;
    }
    // An empty file succeeds with size 0. It asks for one byte because malloc(0) may return null,
    // which would look like a failure.
    uint8_t* data = (uint8_t*)std::malloc(end > 0 ? (size_t)end : 1);
    if (!data || (end > 0 && std::fread(data, 1, (size_t)end, f) != (size_t)end)) {
        std::free(data);
        std::fclose(f);
        return 0;
    }
    std::fclose(f);
    *out = data;
    *size = (size_t)end;
    return 1;
}

int32_t lm_path_stem(const char* path, char out[128])
{
    out[0] = '\0';
    if (!path)
        return 0;
    const char* cut = std::strrchr(path, '/');
    const char* name = cut ? cut + 1 : path;
    size_t len = std::strlen(name);
    const char* dot = std::strrchr(name, '.');
    // "Disc.1.cue" becomes "disc.1"; a name whose only dot comes first, such as ".cfg", is kept
    // whole.
    if (dot && dot != name)
        len = (size_t)(dot - name);
    if (len > 127)
        len = 127;
    for (size_t i = 0; i < len; ++i)
        out[i] = ascii_lower(name[i]);
    out[len] = '\0';
    return (int32_t)len;
}

int32_t lm_copy_file(const char* src, const char* dst)
{
    if (!lm_has_text(dst))
        return 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    if (!lm_read_whole_file(src, &data, &size))
        return 0;
    /* A save cut short by a full disk must not replace the good one. */
    const int32_t ok = platform_write_file_atomic(dst, data, size) == 0;
    std::free(data);
    return ok;
}

int32_t lps_streq_ci(const char* a, const char* b)
{
    // Two nulls are equal; a null differs from every string, even an empty one.
    if (!a || !b)
        return a == b;
    return ascii_iequal(a, b);
}
