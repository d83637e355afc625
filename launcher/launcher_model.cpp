#include "launcher/launcher_model.h"

#include <cstdio>
#include <cstring>

static void copy_cut(char* dst, size_t size, const char* text) { std::snprintf(dst, size, "%s", text); }

void launcher_model_set_source(LauncherModel* m, int32_t player, int32_t kind, int32_t device_id, const char* name,
                               const char* guid)
{
    if (!m)
        return;
    const int p = player < 0 ? 0 : (player > LAUNCHER_PLAYERS - 1 ? LAUNCHER_PLAYERS - 1 : player);
    kind = kind < 0 ? 0 : (kind > 2 ? 2 : kind);
    m->settings.source[p] = kind;
    if (kind == 2) {
        m->pad_device_id[p] = device_id;
        copy_cut(m->pad_name[p], sizeof m->pad_name[p], name ? name : "Gamepad");
        copy_cut(m->settings.gamepad_guid[p], sizeof m->settings.gamepad_guid[p], guid ? guid : "");
    } else {
        m->pad_device_id[p] = 0;
        m->pad_name[p][0] = '\0';
        m->settings.gamepad_guid[p][0] = '\0';
    }
    if (m->pad_modes && m->pad_modes_selectable && !(m->profile && m->profile->pad_mode_count > 0)) {
        if (kind == 1)
            m->settings.pad_mode[p] = 2;
        else if (kind == 2)
            m->settings.pad_mode[p] = 1;
    }
}

int32_t launcher_model_visible_player_count(const LauncherModel* m)
{
    if (!m)
        return 1;
    const int32_t n = m->max_players < 1 ? 1 : (m->max_players > LAUNCHER_PLAYERS ? LAUNCHER_PLAYERS : m->max_players);
    if (n > 2 && m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0 && !m->settings.multitap)
        return 2;
    return n;
}
