// The panel registry: which panel belongs to which page and zone, whether
// it applies to the current game, and what draws it.
#include <cstring>

#include "launcher/launcher_ui.h"

int32_t avail_identity(const LauncherModel* m) { return m && m->identity_offered; }
// Save kind 2 needs nothing more, while kind 1 also needs a non-empty save_ram_path. Any other
// kind, or a model without a profile, hides the panel.
int32_t avail_save(const LauncherModel* m)
{
    if (!m || !m->profile)
        return 0;
    if (m->profile->save_kind == 2)
        return 1;
    if (m->profile->save_kind == 1)
        return m->save_ram_path && *m->save_ram_path;
    return 0;
}
int32_t avail_tpak(const LauncherModel* m) { return m && m->tpak_ports > 0; }
int32_t avail_input(const LauncherModel* m)
{
    return launcher_model_multitap_available(m) || launcher_model_multitap_analog_available(m);
}
int32_t avail_system(const LauncherModel* m) { return m && m->bios_selectable; }
int32_t avail_solar(const LauncherModel* m) { return m && m->solar_offered; }

// Each row gives id, page, zone, availability test and draw function. A null test means the panel
// applies to every game. The row with the null id ends the table: both lookups walk until they
// meet it, so new panels go above it.
static const LauncherPanel kPanelRegistry[] = {
    {"game", 0, 0, nullptr, panel_game_draw},
    {"controller", 0, 1, nullptr, panel_controller_draw},
    {"identity", 0, 1, avail_identity, panel_identity_draw},
    {"save", 0, 2, avail_save, panel_save_draw},
    {"tpak", 0, 2, avail_tpak, panel_tpak_draw},
    {"video", 1, 0, nullptr, panel_video_draw},
    {"audio", 1, 1, nullptr, panel_audio_draw},
    {"input", 1, 1, avail_input, panel_input_draw},
    {"system", 1, 1, avail_system, panel_system_draw},
    {"solar", 1, 1, avail_solar, panel_solar_draw},
    {"hotkeys", 1, 2, nullptr, panel_hotkeys_draw},
    {"controller_config", 2, 2, nullptr, panel_controller_config_draw},
    {nullptr, 0, 0, nullptr, nullptr},
};

const LauncherPanel* launcher_panels_all(void) { return kPanelRegistry; }

const LauncherPanel* launcher_panel_find(const char* id)
{
    if (!id)
        return nullptr;
    for (const LauncherPanel* p = kPanelRegistry; p->id; p++)
        if (!std::strcmp(p->id, id))
            return p;
    return nullptr;
}

// Turns the predicate's result into exactly 0 or 1. A panel without a predicate is available even
// when the model is null.
int32_t launcher_panel_available(const LauncherPanel* panel, const LauncherModel* m)
{
    if (!panel)
        return 0;
    if (!panel->available)
        return 1;
    return panel->available(m) ? 1 : 0;
}

const char* launcher_backend_name(void) { return "Dear ImGui"; }

// Stricter than launcher_panel_find: the id has to appear in the caller's list, which must end
// with a null pointer, and in the registry, and its predicate has to accept the model. An id that
// is listed but unknown to the registry, such as a misspelt one, gives null just as an unavailable
// panel does.
const LauncherPanel* find_composed(const char* const* list, const char* id, const LauncherModel* m)
{
    if (!list || !id)
        return nullptr;
    bool listed = false;
    for (const char* const* e = list; *e && !listed; e++)
        listed = !std::strcmp(*e, id);
    if (!listed)
        return nullptr;
    for (const LauncherPanel* p = kPanelRegistry; p->id; p++)
        if (!std::strcmp(p->id, id))
            return (!p->available || p->available(m)) ? p : nullptr;
    return nullptr;
}
