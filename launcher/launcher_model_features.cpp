/* The features other consoles' profiles offer: Transfer Pak cartridges,
 * save RAM, the audio device, MSU-1, the solar sensor, HD packs, the
 * light gun, game passwords and ROM patches. Each action does nothing when
 * the game does not offer its feature. */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disc/runtime_paths_cfg.h"
#include "input/launcher_binds.h"
#include "launcher/ips_patch.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/ostrelui_hash.h"
#include "platform/fs.h"

/* --- Transfer Pak --- */

static bool tpak_port_ok(const LauncherModel* m, int32_t port) { return m && port >= 0 && port < m->tpak_ports; }

// The old result is wiped before anything can return, so a cleared slot or a failed inspection
// never shows the previous cartridge. The 0 to 3 check guards the arrays separately from
// tpak_ports. With no save chosen, the host receives a null save path.
static void tpak_reinspect(LauncherModel* m, int32_t port)
{
    if (port < 0 || port > 3)
        return;
    std::memset(&m->tpak_info[port], 0, sizeof m->tpak_info[port]);
    m->tpak_valid[port] = 0;
    const DudedoLauncherCSettings& s = m->settings;
    if (!m->tpak_inspect || s.tpak_rom[port][0] == '\0')
        return;
    const char* save = s.tpak_save[port][0] != '\0' ? s.tpak_save[port] : nullptr;
    DudedoLauncherCTpakInfo info;
    std::memset(&info, 0, sizeof info);
    if (m->tpak_inspect(s.tpak_rom[port], save, &info) != 0) {
        /* The host's texts may arrive unterminated. */
        info.title[sizeof info.title - 1] = '\0';
        info.trainer[sizeof info.trainer - 1] = '\0';
        info.trainer_id[sizeof info.trainer_id - 1] = '\0';
        m->tpak_info[port] = info;
        m->tpak_valid[port] = 1;
    }
}

void launcher_model_set_tpak_rom(LauncherModel* m, int32_t port, const char* path)
{
    if (!tpak_port_ok(m, port))
        return;
    if (!lm_take_path(m->settings.tpak_rom[port], sizeof m->settings.tpak_rom[port], path, "cartridge"))
        return;
    // Choosing a cartridge switches the port on, even if the player had switched it off. An empty
    // path leaves the switch as it was.
    if (m->settings.tpak_rom[port][0] != '\0')
        m->settings.tpak_enabled[port] = 1;
    tpak_reinspect(m, port);
}

void launcher_model_set_tpak_save(LauncherModel* m, int32_t port, const char* path)
{
    if (!tpak_port_ok(m, port))
        return;
    if (lm_take_path(m->settings.tpak_save[port], sizeof m->settings.tpak_save[port], path, "cartridge save"))
        tpak_reinspect(m, port);
}

void launcher_model_clear_tpak(LauncherModel* m, int32_t port)
{
    if (!tpak_port_ok(m, port))
        return;
    m->settings.tpak_rom[port][0] = '\0';
    m->settings.tpak_save[port][0] = '\0';
    m->settings.tpak_enabled[port] = 0;
    tpak_reinspect(m, port);
}

// The setting has three states: above 0 is on, below 0 is off, and 0 means the player has not
// decided, so the port counts as on exactly when it has a cartridge.
int32_t launcher_model_tpak_enabled(const LauncherModel* m, int32_t port)
{
    if (!tpak_port_ok(m, port))
        return 0;
    const int32_t e = m->settings.tpak_enabled[port];
    if (e > 0)
        return 1;
    return e == 0 && m->settings.tpak_rom[port][0] != '\0';
}

// Flips what launcher_model_tpak_enabled reports, not the raw number. An undecided port with a
// cartridge shows as on and goes to -1; without one it shows as off and goes to 1. Toggling never
// returns to 0; only launcher_model_clear_tpak here does that.
void launcher_model_toggle_tpak(LauncherModel* m, int32_t port)
{
    if (!tpak_port_ok(m, port))
        return;
    int32_t& e = m->settings.tpak_enabled[port];
    if (e > 0)
        e = -1;
    else if (e == 0)
        e = m->settings.tpak_rom[port][0] != '\0' ? -1 : 1;
    else
        e = 1;
}

/* --- Save RAM --- */

void launcher_model_import_sram(LauncherModel* m, const char* source)
{
    if (!m || !lm_has_text(m->save_ram_path) || !lm_has_text(source))
        return;
    /* The player's current save is kept as ".bak" first; when that copy
     * cannot be made, the save is not replaced. */
    if (lm_file_readable(m->save_ram_path) &&
        !lm_copy_file(m->save_ram_path, (std::string(m->save_ram_path) + ".bak").c_str()))
        return;
    // Reached when there was no readable save to keep, or once its backup has been made.
    lm_copy_file(source, m->save_ram_path);
}

void launcher_model_clear_sram(LauncherModel* m)
{
    if (!m || !lm_has_text(m->save_ram_path) || !lm_file_readable(m->save_ram_path))
        return;
    /* Only a save that has its backup is removed. */
    if (lm_copy_file(m->save_ram_path, (std::string(m->save_ram_path) + ".bak").c_str()))
        std::remove(m->save_ram_path);
}

/* --- Audio device --- */

void launcher_model_set_audio_device(LauncherModel* m, const char* name)
{
    if (m)
        lm_copy_text(m->settings.audio_device, sizeof m->settings.audio_device, name);
}

// The result may point into the model's own settings, so it follows later changes to the device
// name and must not be freed.
const char* launcher_model_audio_device_label(const LauncherModel* m)
{
    if (!m || m->settings.audio_device[0] == '\0')
        return "(system default)";
    return m->settings.audio_device;
}

/* --- MSU-1 --- */

void launcher_model_toggle_msu1(LauncherModel* m)
{
    if (m && m->msu1_offered)
        m->settings.msu1_enabled = !m->settings.msu1_enabled;
}

void launcher_model_set_msu1_dir(LauncherModel* m, const char* path)
{
    if (m)
        lm_take_path(m->settings.msu1_dir, sizeof m->settings.msu1_dir, path, "MSU-1 folder");
}

/* The ROM's folder and name with ".msu1" before the last extension:
 * Game.sfc gives Game.msu1.sfc. */
static std::string msu1_name(const char* rom)
{
    // The later of the two separators ends the folder, so the dot is looked for in the file name
    // alone: /roms.v1/Game has no extension and gives /roms.v1/Game.msu1.
    const char* a = std::strrchr(rom, '/');
    const char* b = std::strrchr(rom, '\\');
    const char* cut = a > b ? a : b;
    const char* name = cut ? cut + 1 : rom;
    const char* dot = std::strrchr(name, '.');
    if (!dot)
        return std::string(rom) + ".msu1";
    return std::string(rom, (size_t)(dot - rom)) + ".msu1" + dot;
}

// Reads the ROM and the patch into memory, applies the patch, writes the result beside the ROM
// under the msu1_name form and then selects it. The original ROM file is not modified, and a
// failure at any step leaves it selected.
void launcher_model_apply_msu1_patch(LauncherModel* m)
{
    if (!m || !m->msu1_prompt || !m->rom_set || !lm_has_text(m->msu1_patch_path))
        return;
    uint8_t* rom = nullptr;
    uint8_t* patch = nullptr;
    size_t rom_size = 0, patch_size = 0;
    if (!lm_read_whole_file(m->rom_path, &rom, &rom_size) ||
        !lm_read_whole_file(m->msu1_patch_path, &patch, &patch_size)) {
        std::free(rom);
        return;
    }
    uint8_t* out = nullptr;
    uint64_t out_size = 0;
    // The inputs are not needed once the patch has run. The output belongs to this function and is
    // freed straight after the write, before its result is looked at.
    const int32_t patched = ips_apply(rom, rom_size, patch, patch_size, &out, &out_size);
    std::free(rom);
    std::free(patch);
    if (!patched) {
        std::fprintf(stderr, "launcher: IPS patch failed (%s)\n", m->msu1_patch_path);
        return;
    }
    const std::string target = msu1_name(m->rom_path);
    /* Replaced whole: a cut image is never offered as the patched ROM, and a
     * file sharing the old one's data is left as it was. */
    const int32_t written = platform_write_file_atomic(target.c_str(), out, out_size);
    std::free(out);
    if (written != 0) {
        std::fprintf(stderr, "launcher: cannot write %s\n", target.c_str());
        return;
    }
    std::fprintf(stderr, "launcher: wrote MSU-1 patched ROM: %s\n", target.c_str());
    // Set before the new ROM is selected, so launcher_model_set_rom already runs with the patch
    // marked as done.
    m->msu1_done = 1;
    launcher_model_set_rom(m, target.c_str());
}

// Declining also counts as done; the selected ROM stays as it is.
void launcher_model_skip_msu1_patch(LauncherModel* m)
{
    if (!m || !m->msu1_prompt)
        return;
    m->msu1_prompt = 0;
    m->msu1_done = 1;
}

/* --- Solar sensor --- */

static void copy_trimmed(char* dst, size_t size, const char* text)
{
    // A null text is stored as an empty one.
    if (!text)
        text = "";
    while (*text == ' ' || *text == '\t')
        ++text;
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        --n;
    // Blanks are trimmed before the cut, so leading ones take no room, but the cut may leave one
    // at the end: "  ab cd " into 4 bytes is trimmed to "ab cd" and stored as "ab ". The size must
    // be at least 1 for the terminator.
    if (n > size - 1)
        n = size - 1;
    std::memcpy(dst, text, n);
    dst[n] = '\0';
}

void launcher_model_set_solar_zip(LauncherModel* m, const char* text)
{
    if (m && m->solar_offered)
        copy_trimmed(m->settings.solar_zip, sizeof m->settings.solar_zip, text);
}

void launcher_model_set_solar_country(LauncherModel* m, const char* text)
{
    if (m && m->solar_offered)
        copy_trimmed(m->settings.solar_country, sizeof m->settings.solar_country, text);
}

void launcher_model_set_solar_source(LauncherModel* m, int32_t source)
{
    if (m && m->solar_offered)
        m->settings.solar_source = source != 0;
}

// Out-of-range values are pulled to the nearest bound rather than refused: a step of 12 is stored
// as 8, and in the next setter 100 watts becomes 300.
void launcher_model_set_solar_manual_step(LauncherModel* m, int32_t step)
{
    if (m && m->solar_offered)
        m->settings.solar_manual_step = lm_clamp(step, 0, 8);
}

void launcher_model_set_solar_full_sun(LauncherModel* m, int32_t watts)
{
    if (m && m->solar_offered)
        m->settings.solar_full_sun = lm_clamp(watts, 300, 1200);
}

/* --- HD packs and the light gun --- */

void launcher_model_toggle_hdpack(LauncherModel* m)
{
    if (m && m->hdpack_offered)
        m->settings.hdpack_enabled = !m->settings.hdpack_enabled;
}

void launcher_model_set_hdpack_dir(LauncherModel* m, const char* path)
{
    if (m)
        lm_take_path(m->settings.hdpack_dir, sizeof m->settings.hdpack_dir, path, "HD pack folder");
}

// The two light gun switches live in the model, not in its settings. The binds take both at once,
// so each toggle passes the other's current value along.
void launcher_model_toggle_zapper_mouse(LauncherModel* m)
{
    if (!m || !m->zapper_offered)
        return;
    m->zapper_mouse = !m->zapper_mouse;
    launcher_binds_set_zapper(m->zapper_mouse, m->zapper_crosshair);
}

void launcher_model_toggle_zapper_crosshair(LauncherModel* m)
{
    if (!m || !m->zapper_offered)
        return;
    m->zapper_crosshair = !m->zapper_crosshair;
    launcher_binds_set_zapper(m->zapper_mouse, m->zapper_crosshair);
}

/* --- Game passwords --- */

static const uint8_t kLmQrnPassMagic[8] = {'Q', 'R', 'N', 'P', 'A', 'S', 'S', 0};
// The record is 22 bytes: the magic in bytes 0 to 7, a fixed 1 in byte 8, the twelve digits as
// numbers in bytes 9 to 20 and the check byte in 21. Reload and commit must agree on this layout.
enum { kPassRecordSize = 22, kPassDigits = 12 };

// Each step multiplies by 31, mixes in the next digit and keeps the low 8 bits, so the order of
// digits counts. Starting with 1, 2 gives 0x5B, then 91 * 31 = 0xB05, which becomes 0x07; starting
// with 2, 1 gives 0xA9.
static uint8_t password_check(const uint8_t digits[kPassDigits])
{
    uint32_t v = 0x5Au ^ digits[0];
    for (int i = 1; i < kPassDigits; ++i)
        v = ((v * 31u) ^ digits[i]) & 0xFFu;
    return (uint8_t)v;
}

// The text is emptied first, so a missing file or an invalid record shows no password. When a save
// path is set it alone is used: a bad record there does not fall back to the text file.
void launcher_model_password_reload(LauncherModel* m)
{
    if (!m)
        return;
    m->password_text[0] = '\0';
    if (lm_has_text(m->password_save_path)) {
        FILE* f = platform_fopen_regular_file(m->password_save_path, 0, nullptr);
        if (!f)
            return;
        uint8_t rec[kPassRecordSize];
        size_t got = 0;
        // A failed seek leaves got at 0, so the length test below turns it away together with a
        // file too short for the record.
        if (m->password_offset <= 0 || std::fseek(f, m->password_offset, SEEK_SET) == 0)
            got = std::fread(rec, 1, sizeof rec, f);
        std::fclose(f);
        if (got != sizeof rec || std::memcmp(rec, kLmQrnPassMagic, 8) != 0 || rec[8] != 1)
            return;
        const uint8_t* d = rec + 9;
        // The digits are stored as the numbers 1 to 8, not as characters. The range is checked
        // before the check byte, and a good record is shown in groups of four, such as
        // 1234-5678-1234.
        for (int i = 0; i < kPassDigits; ++i)
            if (d[i] < 1 || d[i] > 8)
                return;
        if (password_check(d) != rec[21])
            return;
        std::snprintf(m->password_text, sizeof m->password_text, "%u%u%u%u-%u%u%u%u-%u%u%u%u", d[0], d[1], d[2],
                      d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11]);
        return;
    }
    if (!lm_has_text(m->password_text_path))
        return;
    FILE* f = platform_fopen_regular_file(m->password_text_path, 0, nullptr);
    if (!f)
        return;
    // Only the first line counts, up to 127 bytes of it. Both line-end characters are stripped, so
    // a file with CR LF endings reads the same.
    char line[128];
    if (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        lm_copy_text(m->password_text, sizeof m->password_text, line);
    }
    std::fclose(f);
}

/* Twelve digits 1 to 8 among blanks, line breaks and dashes; 0 for
 * anything else. */
static bool parse_password(const char* text, uint8_t digits[kPassDigits])
{
    int n = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        const char c = *p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-')
            continue;
        // 0, 9, letters and a thirteenth digit all fail at once. "1234 5678-1234" passes with
        // twelve digits, while "1234-5678-123" ends with eleven and fails below.
        if (c < '1' || c > '8' || n == kPassDigits)
            return false;
        digits[n++] = (uint8_t)(c - '0');
    }
    return n == kPassDigits;
}

// With a save path, the text must be a full valid password and is written as a record inside the
// save. Otherwise it goes to the text file as typed, without that check.
void launcher_model_password_commit(LauncherModel* m, const char* text)
{
    if (!m)
        return;
    /* The file is the game's own save: it is replaced whole, never left
     * half-written. */
    if (lm_has_text(m->password_save_path)) {
        uint8_t digits[kPassDigits];
        if (!parse_password(text, digits))
            return;
        const int64_t offset = m->password_offset < 0 ? 0 : m->password_offset;
        // The image is at least the stated size, or 2048 bytes when none is stated, and is
        // stretched when the record would not fit: offset 2040 needs 2040 + 22 = 2062 bytes.
        int64_t size = m->password_file_size <= 0 ? 2048 : m->password_file_size;
        if (size < offset + kPassRecordSize)
            size = offset + kPassRecordSize;
        std::vector<uint8_t> image;
        // An existing save is read whole so that the bytes around the record survive the
        // replacement. If it cannot be read the commit stops, since writing then would wipe the
        // rest of the save.
        if (platform_path_exists(m->password_save_path)) {
            uint8_t* old = nullptr;
            size_t old_size = 0;
            // Cleared so that a failed read which sets no error is reported as EIO and not as some
            // earlier error.
            errno = 0;
            if (!lm_read_whole_file(m->password_save_path, &old, &old_size)) {
                KestrovanV4::note_sidecar_failure(m->password_save_path, errno ? errno : EIO, false);
                return;
            }
            image.assign(old, old + old_size);
            std::free(old);
        }
        // The image only grows, with zeros; a save longer than the stated size keeps its length.
        if ((int64_t)image.size() < size)
            image.resize((size_t)size, 0);
        // Taken after the resize, which may move the buffer.
        uint8_t* rec = image.data() + offset;
        std::memcpy(rec, kLmQrnPassMagic, 8);
        rec[8] = 1;
        std::memcpy(rec + 9, digits, kPassDigits);
        rec[21] = password_check(digits);
        if (platform_write_file_atomic(m->password_save_path, image.data(), image.size()) != 0)
            KestrovanV4::note_sidecar_failure(m->password_save_path, errno, false);
        // Reading the file back shows what is really stored: after a failed write the player sees
        // the earlier password, not the one just typed.
        launcher_model_password_reload(m);
        return;
    }
    if (!lm_has_text(m->password_text_path))
        return;
    std::string line = text ? text : "";
    // The text file holds one line; the reload strips this ending again.
    line += '\n';
    if (platform_write_file_atomic(m->password_text_path, line.data(), line.size()) != 0)
        KestrovanV4::note_sidecar_failure(m->password_text_path, errno, false);
    launcher_model_password_reload(m);
}

/* --- ROM patches --- */

void launcher_model_set_rom_patch(LauncherModel* m, const char* path)
{
    if (!m || !m->rom_patch_offered)
        return;
    DudedoLauncherCSettings& s = m->settings;
    if (!lm_take_path(s.rom_patch_path, sizeof s.rom_patch_path, path, "ROM patch"))
        return;
    // An empty path switches patching off. The prepared ROM belongs to the previous patch, so it
    // is forgotten here and must be prepared again.
    s.rom_patch_enabled = s.rom_patch_path[0] != '\0';
    m->patched_rom_path[0] = '\0';
    m->patched_rom_sha1[0] = '\0';
    m->patch_message[0] = '\0';
}

// Works even when the game offers no patches, so leftover settings can be cleared. Besides the
// choice, it drops the source path and checksums recorded by launcher_model_prepare_rom_patch.
void launcher_model_clear_rom_patch(LauncherModel* m)
{
    if (!m)
        return;
    DudedoLauncherCSettings& s = m->settings;
    s.rom_patch_enabled = 0;
    s.rom_patch_path[0] = '\0';
    s.patch_source_path[0] = '\0';
    s.patched_sha1[0] = '\0';
    s.patched_crc32[0] = '\0';
    m->patched_rom_path[0] = '\0';
    m->patched_rom_sha1[0] = '\0';
    m->patch_message[0] = '\0';
}

void launcher_model_toggle_rom_patch(LauncherModel* m)
{
    if (!m || !m->rom_patch_offered)
        return;
    DudedoLauncherCSettings& s = m->settings;
    if (s.rom_patch_path[0] == '\0') {
        lm_copy_text(m->patch_message, sizeof m->patch_message, "Select a patch file first.");
        s.rom_patch_enabled = 0;
        return;
    }
    // A prepared ROM is dropped whichever way the switch goes, so switching the patch back on
    // needs a new preparation.
    m->patched_rom_path[0] = '\0';
    m->patched_rom_sha1[0] = '\0';
    s.rom_patch_enabled = !s.rom_patch_enabled;
}

// Returns 0 so that a caller can set the message and fail in one statement.
static int32_t patch_refused(LauncherModel* m, const char* message)
{
    lm_copy_text(m->patch_message, sizeof m->patch_message, message);
    return 0;
}

/* The extension of the ROM's file name with its dot, or ".rom" when it has
 * none or an implausibly long one. */
static std::string rom_extension(const char* rom)
{
    const char* a = std::strrchr(rom, '/');
    const char* b = std::strrchr(rom, '\\');
    const char* cut = a > b ? a : b;
    const char* dot = std::strrchr(cut ? cut + 1 : rom, '.');
    // The limit counts the dot, so an extension may have up to 11 characters after it.
    if (!dot || std::strlen(dot) > 12)
        return ".rom";
    return dot;
}

/* Writes the cache through the atomic replace: a cut file never carries
 * the final name. */
static int32_t write_cache(LauncherModel* m, const std::string& name, const uint8_t* data, uint64_t size)
{
    if (platform_write_file_atomic(name.c_str(), data, size) != 0)
        return patch_refused(m, "Could not write the patched-ROM cache.");
    return 1;
}

// Returns 1 when the launch may go on, either with a freshly patched ROM or with no patch wanted,
// and 0 with patch_message saying why not. The previous result is forgotten at the start, so a
// refusal leaves no patched ROM path in the model.
int32_t launcher_model_prepare_rom_patch(LauncherModel* m)
{
    if (!m)
        return 1;
    DudedoLauncherCSettings& s = m->settings;
    m->patched_rom_path[0] = '\0';
    m->patched_rom_sha1[0] = '\0';
    if (!m->rom_patch_offered || !s.rom_patch_enabled) {
        // With no patch in use, the plain ROM is recorded as the source and the patched checksums
        // are emptied. A path that cannot be taken leaves the field empty rather than naming an
        // older ROM.
        if (!lm_take_path(s.patch_source_path, sizeof s.patch_source_path, m->rom_path, "patch source"))
            s.patch_source_path[0] = '\0';
        s.patched_sha1[0] = '\0';
        s.patched_crc32[0] = '\0';
        return 1;
    }
    // The ROM's SHA-1 must be known as well as verified, because it becomes part of the cache
    // file's name.
    if (!launcher_model_rom_verified(m) || m->rom_sha1[0] == '\0')
        return patch_refused(m, "The source ROM must verify before applying a patch.");
    if (s.rom_patch_path[0] == '\0' || !lm_has_text(m->patch_cache_dir))
        return patch_refused(m, "Patch file or cache directory is unavailable.");

    uint8_t* rom = nullptr;
    uint8_t* patch = nullptr;
    size_t rom_size = 0, patch_size = 0;
    if (!lm_read_whole_file(m->rom_path, &rom, &rom_size) || !lm_read_whole_file(s.rom_patch_path, &patch, &patch_size)) {
        std::free(rom);
        return patch_refused(m, "Could not read the source ROM or patch file.");
    }
    uint8_t* out = nullptr;
    uint64_t out_size = 0;
    const int32_t applied = rom_patch_apply(rom, rom_size, patch, patch_size, &out, &out_size);
    // The ROM is finished with here, but the patch bytes are kept a little longer because their
    // SHA-1 also goes into the cache name.
    std::free(rom);
    if (!applied) {
        std::free(patch);
        return patch_refused(m, "Patch rejected: wrong source, invalid data, or checksum failure.");
    }
    uint8_t digest[20];
    char patch_sha1[41];
    char result_sha1[41];
    ostrelui_sha1_compute(patch, patch_size, digest);
    ostrelui_sha1_hex(digest, patch_sha1);
    std::free(patch);
    ostrelui_sha1_compute(out, out_size, digest);
    ostrelui_sha1_hex(digest, result_sha1);

    int32_t ok = 0;
    // When a SHA-1 is expected, the patched result is compared with it before the cache is
    // touched. On a mismatch ok stays 0 and nothing is written.
    if (lm_has_text(m->expected_patched_sha1) && std::strcmp(m->expected_patched_sha1, result_sha1) != 0) {
        patch_refused(m, "This executable was built for a different patch release.");
    } else {
        char crc_text[9];
        std::snprintf(crc_text, sizeof crc_text, "%08x", ostrelui_crc32_compute(out, out_size));
        // The name joins both SHA-1 texts, so another ROM or another patch gets its own file:
        // <folder>/<ROM SHA-1>-<patch SHA-1>.<ext>. Reading the last character is valid because an
        // empty folder was refused above.
        std::string name = m->patch_cache_dir;
        const char last = name.back();
        if (last != '/' && last != '\\')
            name += '/';
        name += m->rom_sha1;
        name += '-';
        name += patch_sha1;
        name += rom_extension(m->rom_path);
        // Checked before the write, so a name that is too long leaves no file behind. The longest
        // accepted name is 511 bytes.
        if (name.size() >= 512)
            patch_refused(m, "The patched-ROM cache path is too long.");
        else
            ok = write_cache(m, name, out, out_size);
        // The results are recorded only after the cache file is written, so patched_rom_path never
        // names a file whose write failed.
        if (ok) {
            lm_take_path(m->patched_rom_path, sizeof m->patched_rom_path, name.c_str(), "patched ROM");
            lm_copy_text(m->patched_rom_sha1, sizeof m->patched_rom_sha1, result_sha1);
            if (!lm_take_path(s.patch_source_path, sizeof s.patch_source_path, m->rom_path, "patch source"))
                s.patch_source_path[0] = '\0';
            lm_copy_text(s.patched_sha1, sizeof s.patched_sha1, result_sha1);
            lm_copy_text(s.patched_crc32, sizeof s.patched_crc32, crc_text);
            lm_copy_text(m->patch_message, sizeof m->patch_message, "Patch prepared and checksum-verified.");
        }
    }
    // Both branches end here, so the patched image is freed whether it was refused or written.
    std::free(out);
    return ok;
}
