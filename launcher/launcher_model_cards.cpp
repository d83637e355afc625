#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_model_internal.h"
#include "platform/fs.h"
#include "launcher/memcard_format.h"

/* --- Memory cards --- */

void launcher_model_set_memcard_path(LauncherModel* m, int32_t slot, const char* path)
{
    if (!m || slot < 0 || slot > 1)
        return;
    /* The game saves a card through a temporary file beside it: a card
     * whose save could not land is refused here, on the page and on
     * standard error, and the slot keeps its card. */
    if (const char* why = lm_saved_path_refusal("memory card", path)) {
        std::snprintf(m->memcards[slot].failure, sizeof m->memcards[slot].failure, "Card refused: %s.", why);
        return;
    }
    if (!lm_take_path(m->settings.memcard_path[slot], sizeof m->settings.memcard_path[slot], path, "memory card"))
        return;
    LauncherMemcardSummary& card = m->memcards[slot];
    card.created = card.inspected = card.formatted = 0;
    card.used_mask = 0;
    card.failure[0] = '\0';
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

/* A card that could not be made says why: on the page, by the file's name
 * (the slot is narrow), and on standard error with the whole path. The
 * card the slot had stays. */
static void note_card_not_made(LauncherModel* m, int32_t slot, const char* path, const char* why)
{
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/')
            name = c + 1;
    std::string shown = name[0] ? name : path;
    /* A long name is cut (never inside a character) so the reason after it
     * is read whole. */
    constexpr size_t kNameShown = 60;
    if (shown.size() > kNameShown) {
        size_t cut = kNameShown;
        while (cut > 0 && ((unsigned char)shown[cut] & 0xC0) == 0x80)
            --cut;
        shown = shown.substr(0, cut) + "\xE2\x80\xA6";
    }
    std::snprintf(m->memcards[slot].failure, sizeof m->memcards[slot].failure, "Cannot create %s: %s",
                  shown.c_str(), why);
    std::fprintf(stderr, "kestrovan: memory card %s cannot be created: %s\n", path, why);
}

void launcher_model_new_memcard(LauncherModel* m, int32_t slot, const char* path)
{
    if (!m || slot < 0 || slot > 1 || !lm_has_text(path))
        return;
    /* A cut path would name another file; a card whose save cannot land
     * is no card. */
    if (const char* why = platform_saved_path_refusal(path)) {
        note_card_not_made(m, slot, path, why);
        return;
    }
    /* The path may be one of the model's own buffers. */
    const std::string chosen = path;
    if (ostrelui_memcard_format_file(chosen.c_str()) != 0) {
        note_card_not_made(m, slot, chosen.c_str(), std::strerror(errno));
        return;
    }
    launcher_model_set_memcard_path(m, slot, chosen.c_str());
    m->memcards[slot].created = 1;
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
