#include <cstdio>
#include <cstring>

#include "launcher/launcher_model_internal.h"

/* --- Memory cards --- */

void launcher_model_set_memcard_path(LauncherModel* m, int32_t slot, const char* path)
{
    if (!m || slot < 0 || slot > 1)
        return;
    lm_copy_text(m->settings.memcard_path[slot], sizeof m->settings.memcard_path[slot], path);
    LauncherMemcardSummary& card = m->memcards[slot];
    card.created = card.inspected = card.formatted = 0;
    card.used_mask = 0;
    if (!m->memcard_inspect || m->settings.memcard_path[slot][0] == '\0')
        return;
    DudedoLauncherCMemcard info;
    std::memset(&info, 0, sizeof info);
    if (m->memcard_inspect(m->settings.memcard_path[slot], &info) == 0)
        return;
    for (int32_t b = 0; b < 15; ++b)
        if (info.block_used[b])
            card.used_mask |= (uint16_t)(1u << b);
    card.inspected = 1;
    card.formatted = info.formatted != 0;
}

void launcher_model_toggle_memcard(LauncherModel* m, int32_t slot)
{
    if (m && slot >= 0 && slot <= 1)
        m->settings.memcard_enabled[slot] = !m->settings.memcard_enabled[slot];
}

/* --- Multitap --- */

static bool psx_profile(const LauncherModel* m) { return m->profile && std::strcmp(m->profile->id, "psx") == 0; }

int32_t launcher_model_multitap_available(const LauncherModel* m)
{
    return m && m->max_players > 2 && psx_profile(m);
}

int32_t launcher_model_multitap_enabled(const LauncherModel* m)
{
    return launcher_model_multitap_available(m) && m->settings.multitap != 0;
}

int32_t launcher_model_visible_player_count(const LauncherModel* m)
{
    if (!m)
        return 1;
    const int32_t n = lm_clamp(m->max_players, 1, LAUNCHER_PLAYERS);
    if (n > 2 && psx_profile(m) && !m->settings.multitap)
        return 2;
    return n;
}

void launcher_model_toggle_multitap(LauncherModel* m)
{
    if (!launcher_model_multitap_available(m))
        return;
    m->settings.multitap = !m->settings.multitap;
    const int32_t visible = m->settings.multitap ? (m->max_players > 8 ? 8 : m->max_players) : 2;
    if (m->selected_player >= visible)
        m->selected_player = visible - 1;
}

int32_t launcher_model_multitap_analog_available(const LauncherModel* m)
{
    return m && m->max_players > 2 && psx_profile(m) && (m->pad_modes_selectable || m->default_pad_mode != 2);
}

int32_t launcher_model_multitap_analog_enabled(const LauncherModel* m)
{
    return launcher_model_multitap_analog_available(m) && m->settings.multitap_analog != 0;
}

void launcher_model_toggle_multitap_analog(LauncherModel* m)
{
    if (launcher_model_multitap_analog_available(m))
        m->settings.multitap_analog = !m->settings.multitap_analog;
}

/* --- Passwords and the BIOS status ---
 * The password save record and the BIOS choice come with the setup flow;
 * until then the password is the text file's first line and the status
 * is what the game's BIOS check says of the settings' path. */

void launcher_model_password_reload(LauncherModel* m)
{
    if (!m)
        return;
    m->password_text[0] = '\0';
    if (lm_has_text(m->password_save_path) || !lm_has_text(m->password_text_path))
        return;
    FILE* f = std::fopen(m->password_text_path, "rb");
    if (!f)
        return;
    char line[128];
    if (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        lm_copy_text(m->password_text, sizeof m->password_text, line);
    }
    std::fclose(f);
}

void launcher_model_refresh_bios_status(LauncherModel* m)
{
    if (!m)
        return;
    m->bios_ok = m->bios_warning = m->bios_needs_rebuild = 0;
    m->bios_message[0] = '\0';
    const char* path = m->settings.bios_path;
    if (path[0] == '\0' || !m->bios_verify) {
        m->bios_ok = 1;
        return;
    }
    DudedoLauncherCBiosVerify v;
    std::memset(&v, 0, sizeof v);
    m->bios_verify(path, &v);
    v.message[sizeof v.message - 1] = '\0';
    m->bios_ok = v.ok != 0;
    m->bios_warning = v.crc_warning != 0;
    m->bios_needs_rebuild = v.needs_rebuild != 0;
    lm_copy_text(m->bios_message, sizeof m->bios_message, v.message);
}
