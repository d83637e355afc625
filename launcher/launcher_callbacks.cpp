/*
 * Describes the console to the launcher, checks a chosen BIOS or disc image, summarises a memory
 * card and converts a raw disc dump. The fill function hands the launcher the check callbacks
 * along with the console's capabilities. The checks write into a result the caller owns, and their
 * return value says whether that result was filled, not whether the file passed. The disc check
 * takes the expected serial, CRC and netplay switch from shared globals, so these have to be set
 * before it runs, and it leaves the disc's fingerprint in others for the session.
 */
#include "launcher/launcher_callbacks.h"
#include "platform/fs.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "devices/memcard.h"
#include "disc/bios_select.h"
#include "disc/disc_identity.h"
#include "disc/disc_select.h"
#include "host/launcher_handoff.h"
#include "host/module_settings.h"
#include "host/netplay.h"
#include "host/psx_window_icon.h"
#include "host/runtime_paths.h"
#include "input/launcher_binds.h"
#include "machine/checksum.h"
#include "machine/psx_bios_backend.h"
#include "mods/mod_runtime.h"
#include "platform/process.h"

namespace fs = std::filesystem;

std::string g_lnch_expected_serial;
uint32_t g_lnch_expected_crc = 0;
bool g_lnch_has_crc = false;
bool g_lnch_netplay_available = false;
// Both session values are rewritten by each disc check that gets past its argument test, so they
// describe the last image checked, not necessarily one that passed.
std::string g_session_disc_fp;
bool g_session_netplay_disc_ok = false;
fs::path g_lnch_project_root;

const char kPrepareDiscLabel[] = "Convert 2448-byte dump…";
const char kPrepareDiscHint[] =
    "If you have a 2448-byte/sector Arnk ISO dump, convert it to a MODE2/2352 .bin/.cue under arnk/ (same as "
    "tools/prepare_disc.py).";

namespace {

// 512 * 1024 bytes; the size test and the read buffer both depend on it.
constexpr uint64_t kBiosBytes = 524288;
constexpr uint32_t kRetailCrc = 0x37157331u;

const char* null_if_empty(const char* s) { return s && s[0] ? s : nullptr; }

/* Cut to the field and terminated, like every text the launcher reads. */
void put_text(char* dst, size_t size, const std::string& text)
{
    // At most size - 1 bytes are copied so the terminator fits: with a field of 8 and a text of 10
    // bytes, n is 7 and dst[7] gets the zero.
    if (!dst || size == 0)
        return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// Lets unique_ptr close the file on every early return; it is not called for a null pointer, so a
// failed open needs no special case.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Expects a zeroed result and a non-empty path. Each early return leaves ok at 0 with a message,
// and ok becomes 1 only after the last test. Exceptions are left to ae_bios_verify.
void check_bios_file(const char* bios_path, DudedoLauncherCBiosVerify* out)
{
    // When nothing resolves, the path as given is kept, so the refusal below is about the file the
    // user named.
    const fs::path resolved = KestrovanV4::resolve_bios_path(bios_path, g_lnch_argv0);
    const std::string file = resolved.empty() ? std::string(bios_path) : resolved.string();
    // A file that is gone, a folder, a FIFO or an empty file is no BIOS:
    // the check says which, as a refused disc's does.
    const std::string why = KestrovanV4::bios_file_refusal(file);
    uint64_t size = 0;
    std::unique_ptr<std::FILE, FileCloser> f;
    // The open is tried only if there was no refusal, so a null f covers both cases below and an
    // empty reason means that the open itself failed.
    if (why.empty())
        f.reset(platform_fopen_regular_file(file.c_str(), 0, &size));
    if (!f) {
        put_text(out->message, sizeof out->message, "The BIOS file " + (why.empty() ? "cannot be read" : why) + ".");
        return;
    }
    // Tested before the read, so the buffer has a fixed size and a larger file is refused instead
    // of being checked by its first 512 KiB.
    if (size != kBiosBytes) {
        std::snprintf(out->message, sizeof out->message,
                      "BIOS must be exactly 512 KiB (got %llu). Use SCPH1001.BIN.", (unsigned long long)size);
        return;
    }
    std::vector<uint8_t> image(kBiosBytes);
    if (std::fread(image.data(), 1, image.size(), f.get()) != image.size()) {
        put_text(out->message, sizeof out->message, "Failed to read BIOS file.");
        return;
    }
    f.reset();
    const uint32_t crc = crc32_compute(image.data(), image.size());
    if (crc == kRetailCrc) {
        put_text(out->message, sizeof out->message, "SCPH1001.BIN (CRC OK).");
    } else {
        // The warning stays set even if the backend test below refuses the file and replaces this
        // message.
        out->crc_warning = 1;
        std::snprintf(out->message, sizeof out->message, "CRC32 %08X (validated dump is SCPH1001 CRC32 37157331).",
                      crc);
    }
    // With no backend registered there is nothing to match against, so the test is skipped and the
    // file is accepted. Otherwise a file of the right size, even the retail one, is refused when
    // no backend belongs to it.
    if (psx_bios_registry_size() != 0 && !KestrovanV4::bios_backend_for_file(file, nullptr, nullptr)) {
        out->ok = 0;
        out->needs_rebuild = 1;
        put_text(out->message, sizeof out->message,
                 "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use "
                 "OpenBIOS).");
        return;
    }
    /* A CRC that differs from the retail dump's only warns. */
    out->ok = 1;
}

void prepare_message(char* message, size_t size, const std::string& text)
{
    if (message && size > 0)
        put_text(message, size, text);
}

} // namespace

// The languages array is stored by pointer, not copied, so it must stay alive for as long as gi is
// read.
void ae_fill_psx_launcher_game_info(DudedoLauncherCGameInfo* gi, const char* title, const char* region,
                                    int32_t players, int32_t offer_vulkan, int32_t mode_lock, int32_t device_lock,
                                    int32_t p1_pad_mode, const char* const* languages, int32_t language_count)
{
    if (!gi)
        return;
    gi->title = title;
    gi->region = region;
    gi->max_players = players;
    gi->console_name = "PLAYSTATION";
    gi->system_id = "psx";
    gi->media_word = "Disc";
    gi->config_ini_path = null_if_empty(g_rui_config_ini_path);
    gi->bindings_path = null_if_empty(g_rui_keybinds_path);
    gi->bios_selectable = psx_bios_has_selectable() != 0;
    // Pointer and count are set together, so a count without an array, or an array with a count of
    // zero, becomes "no languages".
    if (language_count > 0 && languages) {
        gi->languages = languages;
        gi->language_count = language_count;
    } else {
        gi->languages = nullptr;
        gi->language_count = 0;
    }
    gi->disc_verify = ae_disc_verify;
    gi->memcard_inspect = ae_memcard_inspect;
    gi->bios_verify = ae_bios_verify;
    gi->renderer_labels = kPsxRendererLabels;
    // Both cases share one label table; without Vulkan the count of 2 hides its third entry, so
    // that entry has to stay last.
    gi->renderer_count = offer_vulkan ? 3 : 2;
    gi->host_shortcut_labels = kPsxHostShortcutLabels;
    gi->host_shortcut_count = 2;
    gi->mod_provider = mod_runtime_launcher_provider();
    gi->icon_path = null_if_empty(psx_window_icon_path(g_lnch_argv0));
    gi->pad_modes_selectable = !mode_lock;
    gi->device_locked = device_lock;
    // Zero or a negative value means no preference and becomes 1; a 2 stays 2.
    gi->default_pad_mode = p1_pad_mode > 0 ? p1_pad_mode : 1;
    /* The PlayStation's fixed capabilities. */
    gi->pad_modes = 1;
    gi->window_size_offered = 1;
    gi->renderer_offered = 1;
    gi->supersampling_offered = 1;
    gi->antialiasing_offered = 1;
    gi->texture_filter_offered = 1;
    gi->screen_model_offered = 1;
    gi->audio_options_offered = 1;
    gi->deadzone_steps = 1;
    gi->perspective_offered = 1;
    gi->rewind_offered = 1;
    gi->vsync_offered = 1;
    gi->host_shortcuts_offered = 1;
    gi->fmv_filter_offered = 1;
    // Reset on each fill, so a caller that offers netplay must set the flag after this call; set
    // earlier, it would be lost.
    g_lnch_netplay_available = false;
}

// Returns 0 only when there is no result to write to. Otherwise it returns 1, even for a refused
// BIOS, and the verdict is in out->ok.
int32_t ae_bios_verify(const char* bios_path, DudedoLauncherCBiosVerify* out)
{
    if (!out)
        return 0;
    std::memset(out, 0, sizeof *out);
    if (!bios_path || !bios_path[0]) {
        // No path chosen is acceptable only where OpenBIOS is allowed, and then either because it
        // is bundled or because no backend is registered yet. If backends exist but OpenBIOS is
        // not bundled, a BIOS file is required.
        if (s_openbios_allowed && psx_bios_bundled()) {
            out->ok = 1;
            put_text(out->message, sizeof out->message, "Using bundled OpenBIOS.");
        } else if (s_openbios_allowed && psx_bios_registry_size() == 0) {
            out->ok = 1;
            put_text(out->message, sizeof out->message,
                     "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001). Play uses "
                     "build-release/ after rebuild.");
        } else {
            put_text(out->message, sizeof out->message, "PlayStation BIOS required (SCPH1001.BIN).");
        }
        return 1;
    }
    // Path handling and the image buffer can throw; catching here turns that into a failed check
    // with a message instead of an exception in the launcher.
    try {
        check_bios_file(bios_path, out);
    } catch (const std::exception& e) {
        out->ok = 0;
        std::snprintf(out->message, sizeof out->message, "BIOS check failed: %s", e.what());
    } catch (...) {
        out->ok = 0;
        put_text(out->message, sizeof out->message, "BIOS check failed.");
    }
    return 1;
}

// A missing path or result returns 0 before anything is touched, so the session's fingerprint from
// an earlier check survives.
int32_t ae_disc_verify(const char* image_path, DudedoLauncherCDiscVerify* out)
{
    if (!image_path || !image_path[0] || !out)
        return 0;
    std::memset(out, 0, sizeof *out);
    const fs::path path(image_path);
    const std::string expected = KestrovanV4::expected_serial_for_disc(path, g_lnch_expected_serial);
    const KestrovanV4::NetplayDiscExpect expect = KestrovanV4::netplay_expect_for_disc(path);
    // The netplay expectation is passed only while netplay is available; a null pointer leaves it
    // out of the identification.
    const KestrovanV4::DiscIdentity id = KestrovanV4::identify_disc(
        path, expected, g_lnch_expected_crc, g_lnch_has_crc, g_lnch_has_crc,
        g_lnch_netplay_available ? &expect : nullptr);
    /* The serial is the game's when the disc holds it, else the one the
     * disc boots (another game's), else the expected one, with a cross: a
     * row is ticked only for what the disc shows to be the game's. With no
     * serial expected, one the disc names is all there is to find. */
    const bool serial_ok = expected.empty() ? !id.serial.empty() : id.serial_in_image;
    // Says which serial the row displays. If the disc boots serial A but also holds the expected
    // B, B is shown and ticked; if B is nowhere in the image, A is shown with a cross; if the disc
    // names none, B is shown.
    const bool shows_expected =
        id.serial.empty() || (serial_ok && !expected.empty() && !KestrovanV4::disc_serials_same(id.serial, expected));
    put_text(out->serial, sizeof out->serial, shows_expected ? expected : id.serial);
    out->serial_ok = serial_ok ? 1 : 0;
    /* The region comes from that serial; it matches only when the disc
     * showed a serial (a region read from the expected one alone is no
     * finding) and the region is the game's. */
    const std::string wanted = KestrovanV4::disc_region_of_serial(expected);
    const std::string region = serial_ok && shows_expected ? wanted : id.region;
    put_text(out->region, sizeof out->region, region);
    // When no region can be derived from the expected serial, any region found on a disc that
    // showed a serial counts as a match.
    out->region_ok =
        !region.empty() && (serial_ok || !id.serial.empty()) && (wanted.empty() || region == wanted) ? 1 : 0;
    out->iso_header = id.iso9660_header ? 1 : 0;
    if (g_lnch_netplay_available) {
        out->track_count = id.track_count;
        out->netplay_ok = id.netplay_ok ? 1 : 0;
        put_text(out->fingerprint, sizeof out->fingerprint, id.toc_fingerprint);
        put_text(out->message, sizeof out->message, id.netplay_message);
        g_session_disc_fp = id.toc_fingerprint;
        // A disc that passes but has no fingerprint is not accepted for the session, since there
        // would be nothing to compare with other players.
        g_session_netplay_disc_ok = id.netplay_ok && !id.toc_fingerprint.empty();
        psx_lobby_set_disc_fp(id.toc_fingerprint.c_str());
    } else {
        // Without netplay this 1 only means no objection; the session flag is still cleared,
        // because nothing was verified.
        out->netplay_ok = 1;
        g_session_netplay_disc_ok = false;
        g_session_disc_fp.clear();
    }
    // The verdicts go from worst to best: 3 refuses the image, 2 warns of a CRC or netplay
    // mismatch, 1 accepts. The refusal is tested first, so a matching CRC cannot outweigh a
    // missing serial.
    if (!id.readable || !id.iso9660_header || (!expected.empty() && !id.serial_in_image)) {
        out->verdict = 3;
        // Why the image was refused, where netplay has nothing to say. The
        // page's line is short: the files beside the chosen image (the image
        // itself, its tracks) are named without their folder, so the reason
        // after a name is not cut away by a deep folder. An image that
        // cannot be read, or that is another game's disc, is named on
        // standard error too (one without a volume descriptor the runtime
        // would still try).
        const bool serial_refused = id.readable && id.iso9660_header;
        // Inside this branch, a readable image with a volume descriptor can only have failed on
        // its serial, so the reason is built from the two serials; otherwise the identification's
        // own error is used.
        std::string why = serial_refused ? KestrovanV4::disc_serial_mismatch(id.serial, expected) : id.error;
        if (!why.empty() && (serial_refused || !id.readable))
            KestrovanV4::disc_say_refused("disc", path, why);
        if (out->message[0] == '\0') {
            const std::string folder = path.parent_path().string() + "/";
            // An image given without a folder yields just "/", and removing that would strip every
            // slash from the reason. With "/games/arnk/a.cue", the text "/games/arnk/a.bin"
            // becomes "a.bin". The search resumes at the same position because the erase moves the
            // rest of the text there.
            if (folder.size() > 1)
                for (size_t at = why.find(folder); at != std::string::npos; at = why.find(folder, at))
                    why.erase(at, folder.size());
            put_text(out->message, sizeof out->message, why);
        }
    }
    else if (id.crc_expected && id.crc_computed && !id.crc_matches)
        out->verdict = 2;
    else if (!g_lnch_netplay_available)
        out->verdict = 1;
    else
        out->verdict = id.netplay_ok ? 1 : 2;
    return 1;
}

// The result is written only once the card has been read, so on a 0 return it keeps whatever the
// caller had in it.
int32_t ae_memcard_inspect(const char* card_path, DudedoLauncherCMemcard* out)
{
    if (!card_path || !card_path[0] || !out)
        return 0;
    MemcardSummary summary;
    if (memcard_summary_path(card_path, &summary) != 0)
        return 0;
    out->formatted = summary.formatted;
    out->used_blocks = summary.used_blocks;
    // The length comes from the destination, so the summary's array must be at least as large.
    std::memcpy(out->block_used, summary.block_used, sizeof out->block_used);
    return 1;
}

// Returns the first folder that holds the script, project root before executable folder, or an
// empty path. Empty candidates are skipped, as they would make the lookup relative to the current
// directory. The error code keeps an unreadable folder from throwing.
fs::path prepare_disc_root(const fs::path& project_root, const fs::path& exe_dir)
{
    for (const fs::path& dir : {project_root, exe_dir}) {
        std::error_code ec;
        if (!dir.empty() && fs::is_regular_file(dir / "tools" / "prepare_disc.py", ec))
            return dir;
    }
    return {};
}

// Returns 1 only with the converted image's path in out; on failure out is an empty string,
// provided it was usable at all, and the reason goes to message, which may be null.
int32_t ae_prepare_disc(const char* src, char* out, size_t out_size, char* message, size_t message_size)
{
    if (!src || !src[0] || !out || out_size == 0)
        return 0;
    out[0] = '\0';
    if (message && message_size > 0)
        message[0] = '\0';
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(src), ec)) {
        prepare_message(message, message_size, "Source dump not found.");
        return 0;
    }
    const fs::path root = prepare_disc_root(g_lnch_project_root, exe_dir_from_argv(g_lnch_argv0));
    if (root.empty()) {
        prepare_message(message, message_size, "tools/prepare_disc.py not found near the executable.");
        return 0;
    }
    const std::string script = (root / "tools" / "prepare_disc.py").string();
    const fs::path out_dir = root / "arnk";
    fs::create_directories(out_dir, ec);
    std::string python;
    if (platform_find_program("python3", python) != 0) {
        prepare_message(message, message_size, "Python 3 (python3) was not found on PATH.");
        return 0;
    }
    /* By argument vector: a dump's name is only ever a name. */
    const std::string out_dir_text = out_dir.string();
    // The array only borrows its strings, so the script and output paths are held in named
    // variables that outlive the run. The closing null marks the end of the arguments.
    const char* const argv[] = {python.c_str(), script.c_str(), src, "--out-dir", out_dir_text.c_str(), nullptr};
    int32_t status = 0;
    // A start failure is folded into the exit status as -1, so one message serves both cases.
    if (platform_process_run(argv, &status) != 0)
        status = -1; /* could not be started */
    if (status != 0) {
        char text[160];
        std::snprintf(text, sizeof text, "prepare_disc.py failed (exit %d). Check the dump is 2448 bytes/sector.",
                      (int)status);
        prepare_message(message, message_size, text);
        return 0;
    }
    // The script's output is not parsed, so these names must equal those it writes. The .cue is
    // preferred, and the .bin is taken only when there is none.
    fs::path result = out_dir / "Glass Dominion - Arena of Nine (USA).cue";
    if (!fs::exists(result, ec)) {
        result = out_dir / "Glass Dominion - Arena of Nine (USA).bin";
        if (!fs::exists(result, ec)) {
            prepare_message(message, message_size, "prepare_disc finished but no .cue/.bin was written.");
            return 0;
        }
    }
    put_text(out, out_size, KestrovanV4::normalize_disc_path_for_launch(result).string());
    return 1;
}
