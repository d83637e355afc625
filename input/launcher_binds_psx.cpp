// The PS1 gamepad half of the launcher's binding bridge: connected pads to
// players, the named gamepad profiles of input.ini, and the preparation of
// that file before the game starts. Runs every launcher frame, so the
// steady case stays free of allocation and file access.
#include <cstdio>
#include <cstring>

#include "input/binds_io.h"
#include "input/launcher_binds.h"
#include "input/launcher_binds_internal.h"
#include "input/psx_pad_binds.h"

namespace {

constexpr int kPlayers = LAUNCHER_PLAYERS;
constexpr int kSourceGamepad = 2;

// The exact text "Gamepad" counts as no name at all, like null or empty text, so callers go on to
// a stored name or to a label made from the GUID.
bool usable(const char* name) { return name && name[0] && std::strcmp(name, "Gamepad") != 0; }

// Builds a label that tells nameless pads apart by the end of their GUID. No GUID gives
// "Controller", up to seven characters are shown whole, and a longer GUID is cut to an ellipsis
// and its last eight characters: with 32 characters the first 24 are skipped.
void psx_fallback_pad_label(const char* guid, char* out, size_t size)
{
    const size_t len = guid ? std::strlen(guid) : 0;
    if (len == 0)
        std::snprintf(out, size, "Controller");
    else if (len < 8)
        std::snprintf(out, size, "Controller %s", guid);
    else
        std::snprintf(out, size, "Controller \xE2\x80\xA6%s", guid + len - 8);
}

const char* guid_of(const LauncherModel* m, int pi) { return m->settings.gamepad_guid[pi]; }
bool is_gamepad(const LauncherModel* m, int pi) { return m->settings.source[pi] == kSourceGamepad; }

// Whether player pi uses the pad of that GUID.
bool holds(const LauncherModel* m, int pi, const char* guid)
{
    // The test for text matters: without it a gamepad player who has no pad yet would match an
    // empty GUID.
    return is_gamepad(m, pi) && guid_of(m, pi)[0] && std::strcmp(guid_of(m, pi), guid) == 0;
}

// Looks through every player slot, not just the visible ones, so a pad kept by a hidden player
// also counts as taken.
bool held_by_other(const LauncherModel* m, int pi, const char* guid)
{
    for (int q = 0; q < kPlayers; q++)
        if (q != pi && holds(m, q, guid))
            return true;
    return false;
}

// The result points into the caller's array, and is null when nothing matches or the array is
// null. If two connected pads share a GUID, the first in the list wins.
const LauncherPadInfo* pad_with_guid(const LauncherPadInfo* pads, int32_t count, const char* guid)
{
    for (int32_t i = 0; pads && i < count; i++)
        if (std::strcmp(pads[i].guid, guid) == 0)
            return &pads[i];
    return nullptr;
}

void set_pad(LauncherModel* m, int pi, const LauncherPadInfo& pad)
{
    launcher_model_set_source(m, pi, kSourceGamepad, (int32_t)pad.instance_id, pad.name, pad.guid);
}

void set_player_name(LauncherModel* m, int pi, const char* name)
{
    binds_copy(m->pad_name[pi], sizeof m->pad_name[pi], name);
}

// A null model counts as not PS1, so the public functions below that call this first need no null
// check of their own.
bool psx_model(const LauncherModel* m) { return m && lb_is(m, "psx"); }

// Turns the 1-based player number into an array index, with -1 for anything out of range: 1 gives
// 0, while 0 and kPlayers + 1 both give -1.
int player_index(int32_t player) { return player >= 1 && player <= kPlayers ? player - 1 : -1; }

} // namespace

// Works in two steps for each visible gamepad player: first find a GUID if there is none, from a
// connected pad or a stored profile, then bring the device id and name in line with that GUID. A
// player who already has a GUID skips the first step, so an assignment stays put from frame to
// frame.
void launcher_binds_sync_psx_pad_sources(LauncherModel* m, const LauncherPadInfo* pads, int32_t count)
{
    if (!psx_model(m))
        return;
    const int32_t visible = launcher_model_visible_player_count(m);
    if (visible < 1)
        return;
    const bool connected = pads && count >= 1;
    const char* file = psx_input_ini_path();
    for (int pi = 0; pi < visible && pi < kPlayers; pi++) {
        if (!is_gamepad(m, pi))
            continue;
        if (!guid_of(m, pi)[0] && connected) {
            // The first pad is the fallback when no pad with a GUID is free, so two players can
            // end up sharing it.
            const LauncherPadInfo* pick = &pads[0];
            for (int32_t i = 0; i < count; i++)
                if (pads[i].guid[0] && !held_by_other(m, pi, pads[i].guid)) {
                    pick = &pads[i];
                    break;
                }
            set_pad(m, pi, *pick);
        } else if (!guid_of(m, pi)[0]) {
            // With nothing connected, the first stored profile that no other player holds stands
            // in for a pad. Its device id is 0, since there is no live device behind it.
            const int32_t known = rui_psx_pad_binds_known_count(file);
            for (int32_t n = 0; n < known; n++) {
                char guid[40], name[64];
                if (!rui_psx_pad_binds_known_at(file, n, guid, sizeof guid, name, sizeof name))
                    break;
                if (guid[0] && held_by_other(m, pi, guid))
                    continue;
                if (!usable(name))
                    psx_fallback_pad_label(guid, name, sizeof name);
                launcher_model_set_source(m, pi, kSourceGamepad, 0, name, guid);
                break;
            }
        }
        // Read only at this point because either branch above may have just given the player a
        // GUID.
        const char* guid = guid_of(m, pi);
        if (!guid[0])
            continue;
        const LauncherPadInfo* pad = connected ? pad_with_guid(pads, count, guid) : nullptr;
        char stored[64];
        if (pad) {
            m->pad_device_id[pi] = (int32_t)pad->instance_id;
            // A custom name in the store outranks whatever the pad reports; if the stored text is
            // empty, the shown name stays.
            if (rui_psx_pad_binds_name_is_custom(file, guid)) {
                rui_psx_pad_binds_name(file, guid, stored, sizeof stored);
                if (stored[0])
                    set_player_name(m, pi, stored);
            } else if (usable(pad->name) && std::strncmp(pad->name, m->pad_name[pi], 63) != 0) {
                // Reached only when the reported name differs from the shown one within the first
                // 63 characters. Once the shown name has been updated the comparison matches,
                // which keeps a steady pad from causing a file write every frame.
                set_player_name(m, pi, pad->name);
                lb_report(file, rui_psx_pad_binds_remember(file, guid, pad->name, -1));
            }
        } else {
            // The player keeps the GUID while the pad is away, so the same pad is recognised by it
            // on returning. The name comes from the store, else stays as shown, else becomes a
            // label.
            m->pad_device_id[pi] = 0;
            rui_psx_pad_binds_name(file, guid, stored, sizeof stored);
            if (usable(stored))
                set_player_name(m, pi, stored);
            else if (!usable(m->pad_name[pi]))
                psx_fallback_pad_label(guid, m->pad_name[pi], sizeof m->pad_name[pi]);
        }
    }
}

// Unlike the per-frame sync, this covers every player slot, visible or not, and saves each profile
// even when nothing has changed.
void launcher_binds_prepare_psx_launch(LauncherModel* m, const LauncherPadInfo* pads, int32_t count)
{
    if (!psx_model(m))
        return;
    const bool connected = pads && count >= 1;
    const char* file = psx_input_ini_path();
    for (int pi = 0; pi < kPlayers; pi++) {
        if (!is_gamepad(m, pi))
            continue;
        if (!guid_of(m, pi)[0] && connected) {
            const LauncherPadInfo* pick = &pads[0];
            // Players are served in order, and only lower-numbered ones count as holding a pad.
            // The first player takes the first pad outright; a later one for whom no pad is left
            // shares it.
            if (pi > 0) {
                for (int32_t i = 0; i < count; i++) {
                    bool taken = false;
                    for (int q = 0; q < pi && !taken; q++)
                        taken = holds(m, q, pads[i].guid);
                    if (!taken) {
                        pick = &pads[i];
                        break;
                    }
                }
            }
            set_pad(m, pi, *pick);
        }
        const char* guid = guid_of(m, pi);
        // Profiles are stored by GUID, so a player still without one has nothing to save.
        if (!guid[0])
            continue;
        // The flag is read first and handed back unchanged when saving, so a custom name stays
        // custom and an automatic one stays automatic.
        const int32_t custom = rui_psx_pad_binds_name_is_custom(file, guid);
        char name[64];
        if (custom) {
            rui_psx_pad_binds_name(file, guid, name, sizeof name);
            if (!name[0])
                psx_fallback_pad_label(guid, name, sizeof name);
        } else {
            if (usable(m->pad_name[pi]))
                binds_copy(name, sizeof name, m->pad_name[pi]);
            else
                psx_fallback_pad_label(guid, name, sizeof name);
            // For a name that is not custom, the connected pad's own non-empty name replaces the
            // one chosen above, in the model as well as in the profile.
            for (int32_t i = 0; connected && i < count; i++)
                if (std::strcmp(pads[i].guid, guid) == 0 && pads[i].name[0]) {
                    binds_copy(name, sizeof name, pads[i].name);
                    set_player_name(m, pi, pads[i].name);
                    m->pad_device_id[pi] = (int32_t)pads[i].instance_id;
                    break;
                }
        }
        const int32_t dz = m->settings.deadzone[pi];
        // The dead zone is limited to 0 to 100 on its way out: -5 is saved as 0 and 130 as 100,
        // while the model keeps its own value.
        lb_report(file, rui_psx_pad_binds_save_profile(file, guid, name, custom, dz < 0 ? 0 : (dz > 100 ? 100 : dz)));
    }
}

// Fills in missing names only; a usable one is kept even if the store has another. The stored name
// is copied straight into the model and then tested, so a useless one gives way to a label.
void launcher_binds_hydrate_psx_pad_names(LauncherModel* m)
{
    if (!psx_model(m))
        return;
    const char* file = psx_input_ini_path();
    for (int pi = 0; pi < kPlayers; pi++) {
        if (!is_gamepad(m, pi) || !guid_of(m, pi)[0] || usable(m->pad_name[pi]))
            continue;
        rui_psx_pad_binds_name(file, guid_of(m, pi), m->pad_name[pi], sizeof m->pad_name[pi]);
        if (!usable(m->pad_name[pi]))
            psx_fallback_pad_label(guid_of(m, pi), m->pad_name[pi], sizeof m->pad_name[pi]);
    }
}

void launcher_binds_apply_psx_pad_profile(LauncherModel* m, int32_t player_index_arg)
{
    if (!psx_model(m))
        return;
    const int pi = player_index_arg < 0 ? 0 : (player_index_arg > kPlayers - 1 ? kPlayers - 1 : player_index_arg);
    if (!is_gamepad(m, pi) || !guid_of(m, pi)[0])
        return;
    const char* file = psx_input_ini_path();
    char name[64];
    rui_psx_pad_binds_name(file, guid_of(m, pi), name, sizeof name);
    if (usable(name))
        set_player_name(m, pi, name);
    // The dead zone is taken from the store even when the stored name was not usable.
    m->settings.deadzone[pi] = rui_psx_pad_binds_deadzone(file, guid_of(m, pi));
    // The display function counts players from 1, unlike the index used here.
    reload_player_display(m, pi + 1);
}

void launcher_binds_rename_psx_gamepad(LauncherModel* m, int32_t player, const char* name)
{
    const int pi = player_index(player);
    if (!psx_model(m) || pi < 0 || !name || !name[0] || !guid_of(m, pi)[0])
        return;
    const char* file = psx_input_ini_path();
    lb_report(file, rui_psx_pad_binds_rename(file, guid_of(m, pi), name));
    // The new name is shown whether or not the write succeeded.
    set_player_name(m, pi, name);
}

void launcher_binds_save_psx_gamepad(LauncherModel* m, int32_t player)
{
    const int pi = player_index(player);
    if (!psx_model(m) || pi < 0 || !is_gamepad(m, pi) || !guid_of(m, pi)[0])
        return;
    const char* file = psx_input_ini_path();
    const char* guid = guid_of(m, pi);
    char name[64];
    if (usable(m->pad_name[pi]))
        binds_copy(name, sizeof name, m->pad_name[pi]);
    else
        psx_fallback_pad_label(guid, name, sizeof name);
    const int32_t dz = m->settings.deadzone[pi];
    lb_report(file, rui_psx_pad_binds_save_profile(file, guid, name, rui_psx_pad_binds_name_is_custom(file, guid),
                                                   dz < 0 ? 0 : (dz > 100 ? 100 : dz)));
    // Puts the saved name back into the model, so a label made up for a nameless pad is also what
    // the player sees.
    set_player_name(m, pi, name);
    reload_player_display(m, player);
}

void launcher_binds_delete_psx_gamepad(LauncherModel* m, int32_t player)
{
    const int pi = player_index(player);
    if (!psx_model(m) || pi < 0 || !guid_of(m, pi)[0])
        return;
    const char* file = psx_input_ini_path();
    // The GUID is copied because guid_of points into the model. Dropping a player's pad below can
    // change that text while later players still have to be compared with it.
    char guid[40];
    binds_copy(guid, sizeof guid, guid_of(m, pi));
    lb_report(file, rui_psx_pad_binds_delete(file, guid));
    // Every player on the deleted pad moves to source 1. The asking player is tested separately,
    // because holds() is false for someone whose source is not a gamepad but who still has a GUID.
    for (int q = 0; q < kPlayers; q++)
        if (holds(m, q, guid) || q == pi)
            launcher_model_set_source(m, q, 1, 0, nullptr, nullptr);
    // Comes last, once every source has changed, so the displayed bindings match the new sources.
    launcher_binds_refresh(m);
}

int32_t launcher_binds_psx_known_count(void) { return rui_psx_pad_binds_known_count(psx_input_ini_path()); }

int32_t launcher_binds_psx_known_at(int32_t n, char* guid, int32_t guid_size, char* name, int32_t name_size)
{
    return rui_psx_pad_binds_known_at(psx_input_ini_path(), n, guid, guid_size, name, name_size);
}

int32_t launcher_binds_psx_name_is_custom(const char* guid)
{
    if (!guid || !guid[0])
        return 0;
    return rui_psx_pad_binds_name_is_custom(psx_input_ini_path(), guid);
}
