/* The BIOS choice (status, the player's requests, the rebuild confirmation
 * and the prompt PLAY raises) and the yes/no questions the setup wizard and
 * the footer ask. */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "launcher/launcher_model_internal.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

// Fallback for launcher_model_request_bios_path, used when the verifier asks for a rebuild but
// leaves its own message empty.
static const char kNotCompiledIn[] =
    "This retail BIOS is not compiled into the current build. Generate & rebuild to add it (or Use OpenBIOS).";

/* The absolute form of a path: the real path (links resolved) of an entry
 * that exists, else the path made absolute against the working folder,
 * else the text as it is. Linux compares names byte for byte, so two
 * spellings are the same BIOS only when they reach the same file. */
static std::string absolute_form(const char* text)
{
    // The empty path stands for OpenBIOS, so it is handed back as it is. Making it absolute would
    // lose that meaning.
    if (!lm_has_text(text))
        return std::string();
    std::string real;
    if (platform_canonical_path(text, real) == 0)
        return real;
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(text), ec);
    // Normalising works on the text alone: with /games as the working folder, "bios/../a.bin"
    // becomes "/games/a.bin". The result is used only when platform_path_refusal has no objection
    // to it.
    if (!ec) {
        std::string s = abs.lexically_normal().string();
        if (!platform_path_refusal(s.c_str()))
            return s;
    }
    /* Callers refuse a text the system cannot take whole before this. */
    return text;
}

// Rebuilds the status fields from the stored path and must run after each change to it. Everything
// is reset first, so an early return leaves bios_ok at 0 unless that branch raises it. The play
// and setup gates below read these flags and never call the verifier themselves.
void launcher_model_refresh_bios_status(LauncherModel* m)
{
    if (!m)
        return;
    m->bios_ok = m->bios_warning = m->bios_needs_rebuild = 0;
    m->bios_message[0] = '\0';
    if (!m->bios_selectable) {
        m->bios_ok = 1;
        return;
    }
    const char* path = m->settings.bios_path;
    DudedoLauncherCBiosVerify v;
    std::memset(&v, 0, sizeof v);
    /* The player's BIOS that the host could not offer is no "OpenBIOS":
     * the page says why until the player chooses again. */
    if (path[0] == '\0' && m->bios_refusal) {
        lm_copy_text(m->bios_message, sizeof m->bios_message, m->bios_refusal);
        return;
    }
    if (path[0] == '\0') {
        if (!m->bios_verify) {
            m->bios_ok = 1;
            lm_copy_text(m->bios_message, sizeof m->bios_message, "Using OpenBIOS.");
            return;
        }
        // A return of 0 means the check itself failed, and v is then not read. A check that ran
        // and rejected the BIOS returns nonzero with v.ok at 0, and its message is shown.
        if (m->bios_verify("", &v) == 0) {
            lm_copy_text(m->bios_message, sizeof m->bios_message, "BIOS verification failed.");
            return;
        }
        v.message[sizeof v.message - 1] = '\0';
        // Only ok and the warning are taken over for OpenBIOS; bios_needs_rebuild keeps the 0 from
        // the reset.
        m->bios_ok = v.ok != 0;
        m->bios_warning = v.crc_warning != 0;
        lm_copy_text(m->bios_message, sizeof m->bios_message,
                     v.message[0] == '\0' && v.ok ? "Using OpenBIOS." : v.message);
        return;
    }
    // Without a verifier, being readable is all that is asked of the file.
    if (!m->bios_verify) {
        if (lm_file_readable(path))
            m->bios_ok = 1;
        else
            lm_copy_text(m->bios_message, sizeof m->bios_message, "BIOS file not found.");
        return;
    }
    if (m->bios_verify(path, &v) == 0) {
        lm_copy_text(m->bios_message, sizeof m->bios_message, "BIOS verification failed.");
        return;
    }
    v.message[sizeof v.message - 1] = '\0';
    m->bios_ok = v.ok != 0;
    m->bios_warning = v.crc_warning != 0;
    m->bios_needs_rebuild = v.needs_rebuild != 0;
    lm_copy_text(m->bios_message, sizeof m->bios_message, v.message);
}

// A path that lm_take_path turns down changes nothing. The refusal must be cleared before the
// refresh, which would otherwise show it again for an empty path, and the sidecars are written
// last, once path and status agree.
static void store_bios(LauncherModel* m, const char* absolute)
{
    if (!lm_take_path(m->settings.bios_path, sizeof m->settings.bios_path, absolute, "BIOS"))
        return;
    /* Any stored choice answers a refusal, OpenBIOS (the empty path)
     * included. */
    m->bios_refusal = nullptr;
    launcher_model_refresh_bios_status(m);
    lm_persist_setup_sidecars(m);
}

// Stores the path whatever the verifier thinks of it; the verdict only shows up in the status.
// launcher_model_request_bios_path is the one that checks first and may ask the player.
void launcher_model_set_bios_path(LauncherModel* m, const char* path)
{
    if (!m)
        return;
    if (lm_path_refused("BIOS", path))
        return;
    store_bios(m, absolute_form(path).c_str());
}

void launcher_model_request_bios_path(LauncherModel* m, const char* path)
{
    if (!m)
        return;
    if (lm_path_refused("BIOS", path))
        return;
    // Both sides are compared in absolute form, so another spelling of the stored file counts as
    // no change and raises no confirmation.
    const std::string candidate = absolute_form(path);
    /* OpenBIOS chosen in answer to a refusal is a choice, though the field
     * stays empty. */
    if (candidate == absolute_form(m->settings.bios_path) && !(candidate.empty() && m->bios_refusal))
        return;
    if (!m->bios_verify) {
        store_bios(m, candidate.c_str());
        return;
    }
    DudedoLauncherCBiosVerify v;
    std::memset(&v, 0, sizeof v);
    if (m->bios_verify(candidate.c_str(), &v) == 0) {
        // The failed call may have filled part of v, so it is cleared again. A file that could not
        // be checked is then treated as needing a rebuild and goes to the confirmation, while a
        // failed OpenBIOS check only shows the message.
        std::memset(&v, 0, sizeof v);
        lm_copy_text(v.message, sizeof v.message, "BIOS verification failed.");
        v.needs_rebuild = !candidate.empty();
    }
    v.message[sizeof v.message - 1] = '\0';
    if (candidate.empty()) {
        if (v.ok)
            store_bios(m, "");
        else if (v.message[0] != '\0')
            lm_copy_text(m->bios_message, sizeof m->bios_message, v.message);
        return;
    }
    if (v.needs_rebuild) {
        // The candidate waits in bios_pending_path and the settings keep the old BIOS until the
        // player accepts. An open wizard is closed for the question, and the flag remembers to
        // bring it back.
        lm_copy_text(m->bios_pending_path, sizeof m->bios_pending_path, candidate.c_str());
        lm_copy_text(m->bios_message, sizeof m->bios_message, v.message[0] ? v.message : kNotCompiledIn);
        if (m->wizard_open) {
            m->wizard_reopen_after_bios = 1;
            m->wizard_open = 0;
        }
        m->bios_confirm_open = 1;
        return;
    }
    // A rejected candidate changes the message only: the path and the flags still describe the
    // stored BIOS.
    if (v.ok)
        store_bios(m, candidate.c_str());
    else if (v.message[0] != '\0')
        lm_copy_text(m->bios_message, sizeof m->bios_message, v.message);
}

// The settings were not touched while the question was open, so refreshing is enough to replace
// the candidate's message with the stored BIOS's status.
void launcher_model_bios_confirm_cancel(LauncherModel* m)
{
    if (!m)
        return;
    m->bios_confirm_open = 0;
    m->bios_pending_path[0] = '\0';
    if (m->wizard_reopen_after_bios) {
        m->wizard_reopen_after_bios = 0;
        m->wizard_open = 1;
    }
    launcher_model_refresh_bios_status(m);
}

// Undoes the swap made by launcher_model_bios_confirm_accept. The armed flag, not the saved path,
// tells whether there is something to undo, because an empty saved path is a valid choice
// (OpenBIOS). The sidecars are rewritten since generate_flow may have saved the trial path.
void lm_restore_bios(LauncherModel* m)
{
    if (!m->bios_restore_armed)
        return;
    lm_copy_text(m->settings.bios_path, sizeof m->settings.bios_path, m->bios_saved_path);
    m->bios_pending_path[0] = '\0';
    m->bios_saved_path[0] = '\0';
    m->bios_restore_armed = 0;
    launcher_model_refresh_bios_status(m);
    lm_persist_setup_sidecars(m);
}

/* Shared by the confirmation's accept and the PLAY prompt's generate. */
static void generate_flow(LauncherModel* m)
{
    if (!m->setup_host) {
        lm_restore_bios(m);
        m->wizard_reopen_after_bios = 0;
        return;
    }
    m->wizard_open = 0;
    m->bios_confirm_open = 0;
    m->bios_play_prompt_open = 0;
    // Readiness is asked again here, as the tools may have appeared since the last check. If they
    // are still not ready, the BIOS swap is undone and the wizard, when wanted, opens at step 0.
    if (m->toolchain_step) {
        if (m->toolchain_is_ready && m->toolchain_is_ready() != 0)
            m->toolchain_ready = 1;
        if (!m->toolchain_ready) {
            lm_restore_bios(m);
            if (m->wizard_reopen_after_bios || m->generate_required) {
                m->wizard_open = 1;
                m->wizard_step = 0;
            }
            m->wizard_reopen_after_bios = 0;
            return;
        }
    }
    if (m->rom_set && m->rom_path[0] != '\0' && (m->prepare_disc_progress || m->prepare_disc)) {
        // After an accept, the settings hold the pending BIOS here, so the sidecars carry it
        // before the job starts. The old path stays armed while the job runs.
        lm_persist_setup_sidecars(m);
        // The start may set the model's own field from it.
        const std::string rom = m->rom_path;
        launcher_model_start_prepare_disc(m, rom.c_str());
        /* No worker could be started: nothing will settle the change. */
        if (!m->job_busy)
            lm_restore_bios(m);
        return;
    }
    // There is no disc to prepare, so the swap is undone and the wizard opens at step 1.
    lm_restore_bios(m);
    if (m->wizard_reopen_after_bios || m->generate_required) {
        m->wizard_open = 1;
        m->wizard_step = 1;
        m->wizard_reopen_after_bios = 0;
    } else if (!m->wizard_open) {
        m->wizard_open = 1;
        m->wizard_step = 1;
    }
}

// The old path is saved before it is overwritten, and the restore is armed before generate_flow,
// whose early exits rely on it. A running job blocks this, so its saved path cannot be replaced.
void launcher_model_bios_confirm_accept(LauncherModel* m)
{
    if (!m || m->job_busy)
        return;
    m->bios_confirm_open = 0;
    lm_copy_text(m->bios_saved_path, sizeof m->bios_saved_path, m->settings.bios_path);
    lm_copy_text(m->settings.bios_path, sizeof m->settings.bios_path, m->bios_pending_path);
    m->bios_restore_armed = 1;
    launcher_model_refresh_bios_status(m);
    generate_flow(m);
}

// Verdicts 0 and 3 hold a disc back; other values pass here, while launcher_model_netplay_disc_ok
// accepts 1 alone.
static bool disc_unchecked_or_bad(const LauncherModel* m)
{
    return m->disc_check.verdict == 0 || m->disc_check.verdict == 3;
}

static bool disc_profile(const LauncherModel* m) { return m->profile && m->profile->disc_system; }

static bool no_rom_file(const LauncherModel* m)
{
    return !m->rom_set || std::strcmp(m->rom_size_text, "--") == 0;
}

// Gives 1 only when the BIOS is the obstacle to report: a running job, a missing ROM or a disc
// held back gives 0. So does OpenBIOS, even with bios_ok at 0, where launcher_model_can_launch
// still refuses.
int32_t launcher_model_bios_blocks_play(const LauncherModel* m)
{
    if (!m || !m->bios_selectable || m->job_busy || no_rom_file(m))
        return 0;
    if (disc_profile(m) && disc_unchecked_or_bad(m))
        return 0;
    if (m->settings.bios_path[0] == '\0')
        return 0;
    return m->bios_needs_rebuild || !m->bios_ok;
}

void launcher_model_bios_play_prompt(LauncherModel* m)
{
    if (m)
        m->bios_play_prompt_open = 1;
}

void launcher_model_bios_play_cancel(LauncherModel* m)
{
    if (m)
        m->bios_play_prompt_open = 0;
}

void launcher_model_bios_play_use_openbios(LauncherModel* m)
{
    if (!m)
        return;
    m->bios_play_prompt_open = 0;
    launcher_model_request_bios_path(m, "");
}

// Unlike the confirmation's accept, this swaps and arms nothing: the BIOS to build is already the
// stored one.
void launcher_model_bios_play_generate(LauncherModel* m)
{
    if (!m || m->job_busy)
        return;
    m->bios_play_prompt_open = 0;
    generate_flow(m);
}

/* --- Setup gates --- */

int32_t launcher_model_setup_media_confirm_only(const LauncherModel* m)
{
    return m && m->setup_host && !m->generate_required && (m->prepare_disc_progress || m->prepare_disc);
}

int32_t launcher_model_can_finish_setup(const LauncherModel* m)
{
    if (!m || m->job_busy || !m->rom_set || m->rom_path[0] == '\0')
        return 0;
    if (m->bios_selectable && !m->bios_ok)
        return 0;
    // Every disc of a set must be ready: two out of three still refuses.
    if (m->disc_count > 1 && launcher_model_discs_ready_count(m) != m->disc_count)
        return 0;
    if (m->generate_required && !m->build_done)
        return 0;
    if (disc_profile(m)) {
        if (disc_unchecked_or_bad(m))
            return 0;
        if (m->netplay_available && m->disc_check.netplay_ok == 0)
            return 0;
    }
    return 1;
}

void launcher_model_finish_setup(LauncherModel* m)
{
    if (!launcher_model_can_finish_setup(m))
        return;
    m->wizard_open = 0;
    m->job_label[0] = '\0';
    m->job_status[0] = '\0';
}

int32_t launcher_model_can_launch(const LauncherModel* m)
{
    if (!m || no_rom_file(m))
        return 0;
    if (m->rom_patch_offered && m->settings.rom_patch_enabled && m->settings.rom_patch_path[0] == '\0')
        return 0;
    if (disc_profile(m)) {
        // A disc is judged by its verdict. Other ROMs must match each kind of checksum the game
        // supplies, and a kind it does not supply is not asked for.
        if (disc_unchecked_or_bad(m))
            return 0;
    } else if ((m->has_rom_crc32 && !m->rom_crc_ok) || (m->rom_sha256_count > 0 && !m->rom_sha256_ok) ||
               (m->rom_sha1_count > 0 && !m->rom_sha1_ok)) {
        return 0;
    }
    if (m->bios_selectable && !m->bios_ok)
        return 0;
    return !m->job_busy;
}

int32_t launcher_model_netplay_disc_ok(const LauncherModel* m)
{
    if (!m || !m->netplay_available)
        return 0;
    if (!disc_profile(m))
        return 1;
    return m->rom_set && m->disc_check.verdict == 1 && m->disc_check.netplay_ok != 0 &&
           m->disc_check.fingerprint[0] != '\0';
}
