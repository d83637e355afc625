/*
 * Finds the disc image for a run and checks it against the serial the game expects.
 * resolve_disc_for_runtime tries its sources in order (command line, given path, remembered path,
 * file picker), makes each path absolute and passes it to validate_disc_for_launch. The expected
 * serials come from global tables, so disc_tables_fill has to run before the first check. A
 * separate list under a mutex keeps the refusal of one path from being printed twice.
 */
#include "disc/disc_select.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "config/game_config.h"
#include "disc/runtime_paths_cfg.h"
#include "host/runtime_paths.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/message_box.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

// Holds just the discs with a non-empty serial. While it is empty, the game's default serial
// applies to the disc.
std::unordered_map<std::string, std::string> g_disc_serials;
// Replaces required_disc_fp of the shared expectation for the discs listed here.
std::unordered_map<std::string, std::string> g_disc_netplay_fps;
NetplayDiscExpect g_netplay_disc_expect;

// For example "discs/Game (Disc 1).cue" gives "GAME (DISC 1)". Folder and extension drop out, so
// the .cue and the .bin of one disc share a key; images with the same stem in different folders
// share it too.
std::string disc_key_for_path(const fs::path& path)
{
    return ascii_upper(path.filename().stem().string());
}

void disc_tables_fill(const GameConfig& config)
{
    g_disc_serials.clear();
    g_disc_netplay_fps.clear();
    // The lists are matched by index and the loop stops at the shorter one. An empty serial keeps
    // its place but gets no entry: discs a.cue and b.cue with serials "" and "SLUS-12345" store
    // just the key B.
    for (size_t i = 0; i < config.discs.size() && i < config.disc_serials.size(); ++i)
        if (!config.disc_serials[i].empty())
            g_disc_serials[disc_key_for_path(config.discs[i])] = config.disc_serials[i];
    for (size_t i = 0; i < config.discs.size() && i < config.required_disc_fps.size(); ++i)
        if (!config.required_disc_fps[i].empty())
            g_disc_netplay_fps[disc_key_for_path(config.discs[i])] = config.required_disc_fps[i];
    g_netplay_disc_expect.require_cue = config.require_cue;
    g_netplay_disc_expect.required_tracks = config.required_tracks;
    g_netplay_disc_expect.has_required_leadout = config.has_required_leadout_lba;
    g_netplay_disc_expect.required_leadout_lba = config.required_leadout_lba;
    g_netplay_disc_expect.required_disc_fp = config.required_disc_fp;
}

std::string expected_serial_for_disc(const fs::path& path, const std::string& default_serial)
{
    if (g_disc_serials.empty())
        return default_serial;
    auto it = g_disc_serials.find(disc_key_for_path(path));
    // A table that lacks this disc gives an empty string, not the default. validate_disc_image
    // then skips the serial check for it.
    return it == g_disc_serials.end() ? std::string() : it->second;
}

NetplayDiscExpect netplay_expect_for_disc(const fs::path& path)
{
    // Works on a copy, so the value set for one disc does not leak into the shared expectation.
    NetplayDiscExpect expect = g_netplay_disc_expect;
    if (!g_disc_netplay_fps.empty()) {
        auto it = g_disc_netplay_fps.find(disc_key_for_path(path));
        if (it != g_disc_netplay_fps.end())
            expect.required_disc_fp = it->second;
    }
    return expect;
}

// A cue sheet is launched as itself: its track table (audio tracks, pregaps,
// several files) exists only there, and the reader mounts it directly.
fs::path normalize_disc_path_for_launch(const fs::path& path)
{
    return runtime_path_absolute(path);
}

DiscImageCheck validate_disc_image(const fs::path& path, const std::string& game_id)
{
    const std::string expected = expected_serial_for_disc(path, game_id);
    const DiscIdentity id = identify_disc(path, expected, 0, false, false, nullptr);
    DiscImageCheck check;
    check.readable = id.readable;
    check.iso9660_header = id.iso9660_header;
    // With no serial expected, the image passes whatever it contains.
    check.serial_ok = expected.empty() ? true : id.serial_in_image;
    check.message = id.error;
    // The mismatch text is a last resort: an error from identify_disc takes precedence, and
    // without an ISO header there is no serial worth comparing.
    if (check.readable && check.iso9660_header && !check.serial_ok && check.message.empty())
        check.message = disc_serial_mismatch(id.serial, expected);
    return check;
}

namespace {

// A serial as the disc's boot line or a game description may spell it
// (SLUS-12345, slus_123.45): its letters and digits, upper-cased.
std::string serial_letters(const std::string& serial)
{
    std::string out;
    for (char c : serial)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            out.push_back(c);
    return ascii_upper(out);
}

// Guards s_said_discs, which disc_say_refused and disc_refusals_forget both change.
std::mutex s_said_mutex;
std::vector<std::string> s_said_discs;

} // namespace

bool disc_serials_same(const std::string& a, const std::string& b)
{
    // SLUS-12345 and slus_123.45 both reduce to SLUS12345. Without the test for an empty a, two
    // missing serials would count as the same.
    return !a.empty() && serial_letters(a) == serial_letters(b);
}

std::string disc_serial_mismatch(const std::string& found, const std::string& expected)
{
    // Another game is named when the disc gave a serial that differs. With no serial found, or
    // with one that does match, the general wording is used.
    if (!found.empty() && !disc_serials_same(found, expected))
        return "The disc is " + found + ", another game's disc: this game expects " + ascii_upper(expected) + ".";
    return "The disc header is readable, but it does not contain the expected game ID " + ascii_upper(expected) +
           " in the early disc metadata.";
}

void disc_say_refused(const char* what, const fs::path& path, const std::string& why)
{
    {
        // The inner block releases the lock before the printing, so a slow standard error does not
        // hold up other callers. The path alone is remembered: a second refusal of it for another
        // reason stays silent.
        std::lock_guard<std::mutex> lock(s_said_mutex);
        for (const std::string& said : s_said_discs)
            if (said == path.string())
                return;
        s_said_discs.push_back(path.string());
    }
    std::fprintf(stderr, "kestrovan: %s %s refused: %s\n", what, path.c_str(), why.c_str());
}

void disc_refusals_forget()
{
    std::lock_guard<std::mutex> lock(s_said_mutex);
    s_said_discs.clear();
}

std::string disc_absence_refusal(const fs::path& path)
{
    // Cleared so that a value left by an earlier call is not taken for this failure. If the open
    // fails and errno is still 0, ENOENT stands in.
    errno = 0;
    const int fd = platform_open_regular_file(path.c_str(), 0, nullptr);
    // The callers have just found the path absent. Should the file open after all, the descriptor
    // is closed and the answer is still that of a missing file.
    if (fd >= 0) {
        platform_fd_close(fd);
        return platform_file_refusal(ENOENT);
    }
    return platform_file_refusal(errno ? errno : ENOENT);
}

bool validate_disc_for_launch(const fs::path& path, const std::string& game_id)
{
    const DiscImageCheck check = validate_disc_image(path, game_id);
    if (!check.readable) {
        const std::string text = check.message + "\n\nSelected path:\n" + path.string();
        launcher_warning("Disc Image Not Found", text.c_str());
        return false;
    }
    // Here the player is warned but the launch goes on, so an image without the header or with
    // another serial can still be started.
    if (!check.iso9660_header || !check.serial_ok) {
        const std::string text =
            check.message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.";
        launcher_warning("Disc Image Warning", text.c_str());
    }
    return true;
}

fs::path resolve_disc_for_runtime(const fs::path& disc_path, const char* disc_arg, const std::string& game_id,
                                  const char* argv0)
{
    // A disc named on the command line is final: if it is rejected, the result is empty and no
    // other source is tried.
    if (disc_arg && disc_arg[0]) {
        const fs::path p = normalize_disc_path_for_launch(fs::path(disc_arg));
        return validate_disc_for_launch(p, game_id) ? p : fs::path();
    }
    // A remembered disc that is gone (moved, renamed, a link left dangling)
    // is named with the reason, once, before the next source is tried: a
    // prompt, or a headless run's request for --disc, would not say which
    // disc was lost.
    if (!disc_path.empty()) {
        fs::path p = disc_path;
        // A relative path is looked up with the help of argv0 first; if that finds nothing, it is
        // made absolute as it stands.
        if (p.is_relative()) {
            const fs::path found = resolve_existing_runtime_path(p.string().c_str(), argv0);
            if (!found.empty())
                p = found;
        }
        p = normalize_disc_path_for_launch(p);
        // Both a missing disc and one that fails the check fall through to the remembered path
        // below.
        if (!runtime_path_exists(p))
            disc_say_refused("disc", p, "it " + disc_absence_refusal(p));
        else if (validate_disc_for_launch(p, game_id))
            return p;
    }
    // This path is handled like the one above, but without the lookup for relative paths.
    const fs::path remembered = read_cached_path(argv0, "disc.cfg");
    if (!remembered.empty()) {
        const fs::path p = normalize_disc_path_for_launch(remembered);
        if (!runtime_path_exists(p))
            disc_say_refused("disc", p, "it " + disc_absence_refusal(p));
        else if (validate_disc_for_launch(p, game_id))
            return p;
    }

    const std::string& game = picker_game_name();
    const std::string serial = game_id.empty() ? std::string() : " (" + game_id + ")";
    const std::string info_title = game + " \u2014 game disc image needed";
    const std::string info_text = "Step 2 of 2 \u2014 game disc image\n\nIn the next window, select your " + game +
                                  serial +
                                  " disc image ripped from your own disc.\n\nAccepted formats: .cue (preferred, with "
                                  "its .bin next to it), .bin, .img, .iso, .car (Steam), or .chd.\n\n(This is NOT "
                                  "the BIOS \u2014 the BIOS was already chosen.)";
    // Shown once, ahead of the loop; a rejected pick brings back the file dialog without this
    // text.
    launcher_info(info_title.c_str(), info_text.c_str());
    const std::string dialog_title =
        game + " \u2014 Step 2 of 2: select " + game + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
    static const PlatformFileFilter kDiscFilter[2] = {
        {"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)", "*.cue;*.bin;*.img;*.iso;*.car;*.chd"},
        {"All Files (*.*)", "*.*"}};
    // Repeats until a pick can be read or the picker returns false, which gives an empty path.
    for (;;) {
        fs::path picked;
        if (!pick_runtime_file(dialog_title.c_str(), kDiscFilter, 2, picked, "--disc"))
            return {};
        const fs::path p = normalize_disc_path_for_launch(picked);
        if (validate_disc_for_launch(p, game_id)) {
            // Written after the check, so an unreadable pick is not remembered. Discs from the
            // other sources are not written here.
            write_cached_path(argv0, "disc.cfg", p);
            return p;
        }
    }
}

} // namespace KestrovanV4
