// The "LOBBY" dialog shown while the player is in a netplay lobby: how
// others reach it, the lobby's mods, the seats (drag to move or swap, kick),
// the session's BIOS, leaving, the host's settings and mods, and starting
// the match. The provider is re-read every frame.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "imgui.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_page_parts.h"
#include "platform/imgui_compat.h"

using pagepart::text_in;
using pagepart::wrapped_in;

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
ImU32 u32(const LauncherColor& c) { return ImGui::GetColorU32(col(c)); }
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// The room draws its status line before the seats and buttons, so a message set by one of those
// shows on the next frame.
void set_status(LauncherModel* m, const char* text) { np_copy_text(m->netplay_status, sizeof m->netplay_status, text); }

// A tooltip after the normal hover delay, wrapped at 360 pixels.
void help_tooltip(const char* text)
{
    if (!kv_imgui_item_hovered_delay_normal())
        return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(360.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

// Whether the previous frame was inside a lobby. It lets the room notice the one frame in which
// membership ends and run leave_room_state then, not on every frame outside a lobby.
bool s_was_in_lobby = false;
bool s_download_confirm = false;

// Forces a zero into the last byte of each text, so that printing and strlen stop inside the
// array. A text that already ends earlier is unchanged. It has to run before a field is used as a
// string; the two functions below do the same for their records.
void terminate_feature(DudedoLauncherCModFeature* f)
{
    f->id[sizeof f->id - 1] = f->package_id[sizeof f->package_id - 1] = '\0';
    f->package_version[sizeof f->package_version - 1] = f->package_name[sizeof f->package_name - 1] = '\0';
    f->name[sizeof f->name - 1] = f->diagnostic[sizeof f->diagnostic - 1] = '\0';
}

void terminate_option(DudedoLauncherCModOption* o)
{
    o->id[sizeof o->id - 1] = o->label[sizeof o->label - 1] = '\0';
    o->description[sizeof o->description - 1] = o->group[sizeof o->group - 1] = '\0';
    o->value[sizeof o->value - 1] = o->default_value[sizeof o->default_value - 1] = '\0';
}

void terminate_entry(DudedoLauncherCNetplayModPlanEntry* e)
{
    e->id[sizeof e->id - 1] = e->version[sizeof e->version - 1] = '\0';
    e->name[sizeof e->name - 1] = e->reason[sizeof e->reason - 1] = '\0';
}

// The boot sign of the kick button (the font has no glyph for it).
void draw_boot(ImDrawList* dl, ImVec2 c, float s, ImU32 colour)
{
    // The sign is laid out on a 16-unit grid around c, so at size 18 one unit is 1.125 pixels.
    // Shaft and foot overlap by one unit to leave no gap between them, and the sole is a line just
    // below.
    const float u = s / 16.0f;
    dl->AddRectFilled(ImVec2(c.x - 3 * u, c.y - 6 * u), ImVec2(c.x + 1 * u, c.y + 2 * u), colour, 0.8f * u);
    dl->AddRectFilled(ImVec2(c.x - 3 * u, c.y + 1 * u), ImVec2(c.x + 5 * u, c.y + 5 * u), colour, 1.5f * u);
    dl->AddLine(ImVec2(c.x - 3.5f * u, c.y + 6 * u), ImVec2(c.x + 5.5f * u, c.y + 6 * u), colour, 1.2f * u);
}

// Starts the match from the host's "Play".
void start_match(LauncherModel* m, const DudedoLauncherCNetplayCallbacks* np)
{
    void* user = np->user;
    if (np->set_rollback_enabled)
        np->set_rollback_enabled(user, m->rollback_enabled);
    int32_t r = 0;
    // Finds the highest latency among the other players. The local player and negative latencies
    // are passed over, so r stays 0 when nobody has a usable value. The cap of 256 bounds the loop
    // whatever count the provider gives.
    const int32_t count = np->member_count && np->member_get ? np->member_count(user) : 0;
    for (int32_t i = 0; i < count && i < 256; i++) {
        DudedoLauncherCNetplayMember mem;
        std::memset(&mem, 0, sizeof mem);
        if (!np->member_get(user, i, &mem) || mem.is_local || mem.latency_ms < 0)
            continue;
        r = std::max(r, mem.latency_ms);
    }
    // The delay is settled before the prediction because the automatic prediction is computed from
    // it. With 90 ms, rollback on and no relay, the delay becomes 6 and the prediction 10; with a
    // forced relay they become 7 and 11.
    if (!m->input_delay_manual && np->set_input_delay) {
        const int32_t relay = np->relay_forced ? (np->relay_forced(user) != 0) : m->relay_forced;
        m->input_delay = np_auto_input_delay(r, m->rollback_enabled, relay);
        np->set_input_delay(user, m->input_delay);
    }
    // Without rollback the prediction is left alone. A manual delay still feeds the automatic
    // prediction, since input_delay then holds the host's own number.
    if (m->rollback_enabled && !m->input_prediction_manual && np->set_input_prediction) {
        m->input_prediction = np_auto_input_prediction(m->input_delay);
        np->set_input_prediction(user, m->input_prediction);
    }
    // A provider that cannot report missing mods counts as having none missing. This is told
    // before start_match, so the host's own state is current when the start is asked for.
    if (np->set_mods_ready)
        np->set_mods_ready(user, !np->mods_missing || np->mods_missing(user) == 0 ? 1 : 0);
    if (!np->start_match || np->start_match(user, &m->settings) != 0) {
        set_status(m, tr("Could not start lobby (need at least two players, or server rejected start)."));
        return;
    }
    m->netplay_status[0] = '\0';
    // If the launch is not ready yet, only the text is set here; draw_netplay_room_modal asks
    // launch_ready again on every frame and launches from there.
    if (np->launch_ready && np->launch_ready(user))
        np_try_launch(m);
    else
        set_status(m, tr("Starting match\xE2\x80\xA6"));
}

// Draws seats first to last, both included. The six columns must keep this order, because
// draw_lobby_seat_row addresses them by index 0 to 5. Two tables in one room need different ids,
// or ImGui would treat them as one.
void seat_table(LauncherModel* m, const LauncherTheme* th, const DudedoLauncherCNetplayCallbacks* np,
                const char* id, int32_t first, int32_t last, const NpSeats& seats, bool host)
{
    if (!ImGui::BeginTable(id, 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH))
        return;
    ImGui::TableSetupColumn("##move", ImGuiTableColumnFlags_WidthFixed, 32);
    ImGui::TableSetupColumn(tr("Slot"), ImGuiTableColumnFlags_WidthFixed, 40);
    ImGui::TableSetupColumn(tr("Player"), ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn(tr("Status"), ImGuiTableColumnFlags_WidthFixed, 100);
    ImGui::TableSetupColumn(tr("Latency"), ImGuiTableColumnFlags_WidthFixed, 72);
    ImGui::TableSetupColumn(tr("Kick"), ImGuiTableColumnFlags_WidthFixed, 56);
    ImGui::TableHeadersRow();
    for (int32_t s = first; s <= last; s++)
        draw_lobby_seat_row(m, th, np, s, seats.members, seats.occupied, host ? 1 : 0, ImGui::GetTextLineHeight());
    ImGui::EndTable();
}

// Judges the occupied seats within the seat count and takes the first member marked as host. With
// no members or no host it draws nothing. One member without BIOS information or without the dump
// is enough to clear all_scph.
void bios_line(const LauncherTheme* th, const NpSeats& seats)
{
    int32_t host_seat = -1, any = 0;
    bool all_scph = true;
    for (int32_t s = 0; s < seats.seat_count; s++) {
        if (!seats.occupied[s])
            continue;
        any = 1;
        const DudedoLauncherCNetplayMember& mem = seats.members[s];
        if (mem.is_host && host_seat < 0)
            host_seat = s;
        if (!mem.has_bios_info || !mem.has_scph_dump)
            all_scph = false;
    }
    if (!any || host_seat < 0)
        return;
    const DudedoLauncherCNetplayMember& h = seats.members[host_seat];
    static const char kNote[] = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";
    // The host's choice is tested first: a host on OpenBIOS, or one that reported nothing, settles
    // it whatever the others have. Only then do the guests matter, so a host with the dump and one
    // guest without it gives the warning.
    if (h.uses_openbios || !h.has_bios_info)
        wrapped_in(th->ok, (std::string(tr("Host has selected OpenBIOS for this session.")) + tr(kNote)).c_str());
    else if (all_scph)
        wrapped_in(th->ok,
                   (std::string(tr("All users agree on proprietary BIOS SCPH1001.bin for this session.")) + tr(kNote))
                       .c_str());
    else
        wrapped_in(th->warn, (std::string(tr("1 or more users lacks proprietary BIOS, using OpenBIOS for this "
                                             "session instead.")) +
                              tr(kNote))
                                 .c_str());
}

// Ticks go straight to the mod provider and the netplay provider is then told that the plan
// changed. The mod provider is used without a null test, so the caller opens this dialog only when
// there is one.
void mods_dialog_host(LauncherModel* m, const LauncherTheme* th, const DudedoLauncherCNetplayCallbacks* np)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    text_in(th->text_dim, tr("Everyone in this lobby runs the mods you pick here."));
    ImGui::Spacing();
    const int32_t count = mp->feature_count ? mp->feature_count(mp->user) : 0;
    int32_t listed = 0;
    ImGui::BeginChild("##lobby_mod_list", ImVec2(520, 300), true);
    for (int32_t i = 0; i < count && mp->feature_get; i++) {
        DudedoLauncherCModFeature f;
        std::memset(&f, 0, sizeof f);
        if (!mp->feature_get(mp->user, i, &f))
            continue;
        terminate_feature(&f);
        // A hidden feature that is switched on is still listed, so the host can see it and switch
        // it off.
        if (f.hidden && !f.enabled)
            continue;
        listed++;
        // Each row's checkbox has the same label, and a feature id is looked up together with its
        // package id, so both go on the ID stack to keep rows apart. Both are popped at the end of
        // the row.
        ImGui::PushID(f.package_id);
        ImGui::PushID(f.id);
        // The checkbox flips this copy only. The next frame reads the feature again, so a change
        // the provider refused shows as the old state without any undo here.
        bool on = f.enabled != 0;
        if (ImGui::Checkbox("##en", &on)) {
            if (mp->feature_enable && mp->feature_enable(mp->user, f.package_id, f.id, on ? 1 : 0)) {
                if (np->mod_plan_changed)
                    np->mod_plan_changed(np->user);
            } else {
                mod_status_failure(m);
            }
        }
        if (f.has_diagnostic) {
            ImGui::SameLine();
            text_in(th->warn, "!");
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("%s", f.diagnostic);
        }
        ImGui::SameLine();
        ImGui::TextUnformatted(f.name);
        if (f.package_name[0] || f.package_version[0]) {
            ImGui::SameLine();
            char buf[256];
            std::snprintf(buf, sizeof buf, "(%s %s)", f.package_name[0] ? f.package_name : f.package_id,
                          f.package_version);
            text_in(th->text_dim, buf);
        }
        // The options of a ticked feature, as the features page draws them.
        if (f.enabled && f.option_count > 0 && mp->feature_option_get) {
            ImGui::Indent();
            for (int32_t o = 0; o < f.option_count && o < 256; o++) {
                DudedoLauncherCModOption opt;
                std::memset(&opt, 0, sizeof opt);
                if (!mp->feature_option_get(mp->user, f.package_id, f.id, o, &opt))
                    continue;
                terminate_option(&opt);
                draw_mod_feature_option(m, &f, &opt);
            }
            ImGui::Unindent();
        }
        ImGui::PopID();
        ImGui::PopID();
        ImGui::Separator();
    }
    // Unticked features are listed too, so the second message means that features exist but none
    // was drawn, for example because all of them are hidden and off.
    if (count <= 0 || !mp->feature_count)
        ImGui::TextUnformatted(tr("No mod features installed."));
    else if (listed == 0)
        text_in(th->text_dim, tr("No mods enabled \xE2\x80\x94 vanilla match."));
    ImGui::EndChild();
}

// A read-only view of the host's plan. While drawing the entries it also gathers the names of
// those not installed, for the download question, and notes whether a disc image is the cause.
// Whether anything is missing at all is the provider's own answer from mods_missing.
void mods_dialog_guest(LauncherModel* m, const LauncherTheme* th, const DudedoLauncherCNetplayCallbacks* np)
{
    void* user = np->user;
    text_in(th->text_dim, tr("The host picks this lobby's mods. You will run this set when the match starts."));
    ImGui::Spacing();
    const int32_t count = np->mod_plan_count ? np->mod_plan_count(user) : 0;
    bool image_mismatch = false;
    std::string missing_list;
    ImGui::BeginChild("##lobby_plan_list", ImVec2(520, 260), true);
    int32_t shown = 0;
    for (int32_t i = 0; i < count && np->mod_plan_get; i++) {
        DudedoLauncherCNetplayModPlanEntry e;
        std::memset(&e, 0, sizeof e);
        if (!np->mod_plan_get(user, i, &e))
            continue;
        terminate_entry(&e);
        shown++;
        ImGui::PushID(i);
        text_in(e.installed ? th->ok : th->warn, e.installed ? "OK" : "--");
        ImGui::SameLine();
        ImGui::TextUnformatted(e.name);
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, col(th->text_dim));
        ImGui::Text("%s%s%s%s", e.version, e.installed ? "" : "  \xE2\x80\x94 ",
                    e.installed ? "" : (e.reason[0] ? e.reason : tr("not installed")),
                    e.built_in ? "  [built-in]" : "");
        ImGui::PopStyleColor();
        ImGui::PopID();
        ImGui::Separator();
        if (!e.installed) {
            // The hint about a different disc depends on the word "image" in the provider's reason
            // text, so rewording that reason there would silence it.
            if (std::strstr(e.reason, "image"))
                image_mismatch = true;
            // The size is tested before the entry is added, so the list stops growing once it
            // reaches 2048 bytes, though the last entry may carry it past that.
            if (missing_list.size() < 2048)
                missing_list += std::string(e.name[0] ? e.name : e.id) + " " + e.version + "\n";
        }
    }
    if (count < 1 || shown == 0)
        text_in(th->text_dim, tr("The host has not enabled any mods \xE2\x80\x94 vanilla match."));
    ImGui::EndChild();
    const int32_t missing = np->mods_missing ? np->mods_missing(user) : 0;
    if (missing < 1) {
        if (count >= 1) {
            ImGui::Spacing();
            text_in(th->ok, tr("You have every mod this lobby needs."));
        }
    } else {
        ImGui::Spacing();
        char buf[160];
        std::snprintf(buf, sizeof buf, tr("%d mod(s) unavailable. The match cannot start until they are."), missing);
        text_in(th->warn, buf);
        if (image_mismatch)
            wrapped_in(th->warn, tr("One or more mods target a different dump of this game than yours. Downloading "
                                    "will not help \xE2\x80\x94 the host and you need the same disc image."));
        wrapped_in(th->text_dim,
                   tr("Downloading runs the host's code on your machine. Only accept mods from a host you trust."));
        // Only 0 to 99 counts as a running download. The value -1, also used when there is no
        // progress callback, and 100 both bring the download button back.
        const int32_t pct = np->mod_download_progress ? np->mod_download_progress(user) : -1;
        if (pct >= 0 && pct <= 99) {
            char ov[16];
            std::snprintf(ov, sizeof ov, "%d%%", pct);
            ImGui::ProgressBar(pct / 100.0f, ImVec2(320, 0), ov);
            ImGui::SameLine();
            if (ImGui::Button(tr("Cancel"), ImVec2(100, 0)) && np->cancel_mod_download)
                np->cancel_mod_download(user);
        } else if (ImGui::Button(tr("Download from host"), ImVec2(200, 0))) {
            // The download runs another machine's code: ask first.
            s_download_confirm = true;
            // Opening and beginning the popup must happen at the same level of ImGui's ID stack,
            // so both stand here in the dialog, outside the child list and outside any row's ID.
            ImGui::OpenPopup("Download mods from host?");
        }
        if (ImGui::BeginPopupModal("Download mods from host?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::TextUnformatted(tr("These mods will be downloaded from the host and run on this machine:"));
            text_in(th->text_dim, missing_list.c_str());
            wrapped_in(th->warn, tr("Only continue if you trust the host."));
            if (ImGui::Button(tr("Download"), ImVec2(120, 0))) {
                s_download_confirm = false;
                // Zero means that the download began. A provider without this operation takes the
                // failure branch, and mods_dialog draws mod_error below the list.
                if (np->start_mod_download && np->start_mod_download(user) == 0)
                    m->mod_error.clear();
                else
                    m->mod_error = tr("Could not start the download \xE2\x80\x94 ask the host to re-open the lobby, "
                                      "or install the mods manually.");
                ImGui::CloseCurrentPopup();
            }
            ImGui::SameLine();
            if (ImGui::Button(tr("Cancel##download"), ImVec2(120, 0))) {
                s_download_confirm = false;
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
        // One byte larger than the size given to the provider. A text that fills all 160 bytes
        // without a terminator is cut at byte 159 before it is read.
        char err[161];
        std::memset(err, 0, sizeof err);
        if (np->mod_transfer_error && np->mod_transfer_error(user, err, 160)) {
            err[159] = '\0';
            if (err[0]) {
                char line[200];
                std::snprintf(line, sizeof line, tr("Transfer failed: %s"), err);
                text_in(th->warn, line);
            }
        }
    }
}

// Runs inside the "LOBBY" popup, so this one stacks on top of it. net_mods_open keeps it alive: as
// long as the flag is set, a popup that is not open is opened again.
void mods_dialog(LauncherModel* m, const LauncherTheme* th, const DudedoLauncherCNetplayCallbacks* np, bool host)
{
    if (!ImGui::IsPopupOpen("Lobby Mods"))
        ImGui::OpenPopup("Lobby Mods");
    bool open = true;
    if (!ImGui::BeginPopupModal("Lobby Mods", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        // The title bar's cross closes the popup and makes the begin call answer false. Without
        // clearing the flag here, the dialog would come straight back on the next frame.
        m->net_mods_open = 0;
        return;
    }
    if (host)
        mods_dialog_host(m, th, np);
    else
        mods_dialog_guest(m, th, np);
    if (!m->mod_error.empty())
        wrapped_in(th->warn, m->mod_error.c_str());
    ImGui::Spacing();
    if (ImGui::Button(tr("Close"), ImVec2(120, 0)) || !open) {
        m->net_mods_open = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The value is clamped before it is stored and passed on, so neither the model nor the provider
// sees a number out of range: 25 typed into the delay box with its limit of 20 is kept as 20, and
// 0 becomes 2. A null setter changes the model alone.
void int_box(const char* id, int32_t* value, int32_t lo, int32_t hi, void (*set)(void*, int32_t), void* user)
{
    ImGui::SetNextItemWidth(140);
    int v = *value;
    const bool changed = ImGui::InputInt(id, &v, 1, 1);
    if (changed || ImGui::IsItemDeactivatedAfterEdit()) {
        *value = clamp(v, lo, hi);
        if (set)
            set(user, *value);
    }
}

// Edits go to the model, which start_match reads, and to the provider at the same time. Where the
// provider can report rollback or multitap analog, its answer is shown in preference to the
// model's.
void settings_dialog(LauncherModel* m, const LauncherTheme* th, const DudedoLauncherCNetplayCallbacks* np)
{
    if (!ImGui::IsPopupOpen("Lobby Settings"))
        ImGui::OpenPopup("Lobby Settings");
    bool open = true;
    if (!ImGui::BeginPopupModal("Lobby Settings", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        m->net_settings_open = 0;
        return;
    }
    void* user = np->user;
    bool rollback = np->rollback_enabled ? np->rollback_enabled(user) != 0 : m->rollback_enabled != 0;
    bool disable = !rollback;
    if (ImGui::Checkbox(tr("Disable Rollback"), &disable)) {
        m->rollback_enabled = disable ? 0 : 1;
        if (np->set_rollback_enabled)
            np->set_rollback_enabled(user, m->rollback_enabled);
        // The box is worded the other way round from the stored flag. Updating the local value
        // here locks or frees the prediction controls below within the same frame.
        rollback = !disable;
    }
    // The tooltip belongs to whichever item was drawn last, so each of these calls must directly
    // follow its control.
    help_tooltip(tr("Off (default): invent missing remote inputs and correct with rollback episodes "
                    "(match_caps.rollback=1).\n\nOn: force delay-sync for the match. Manual Input Prediction is "
                    "locked out; only Input Delay applies."));

    ImGui::Spacing();
    ImGui::TextUnformatted(tr("Manual Input Delay"));
    ImGui::SameLine();
    text_in(th->text_dim, tr("(frames)"));
    bool manual_delay = m->input_delay_manual != 0;
    // The manual flags are kept in the model only. start_match reads them to decide whether to
    // replace the number with an automatic one, so an unticked box means that the value beside it
    // is overwritten at match start.
    if (ImGui::Checkbox("##manual_input_delay", &manual_delay))
        m->input_delay_manual = manual_delay ? 1 : 0;
    help_tooltip(tr("Off (default): at match start the host sets input delay from the highest peer latency in the "
                    "lobby.\n\nOn: use the frame value to the right for every player."));
    ImGui::SameLine();
    ImGui::BeginDisabled(!m->input_delay_manual);
    int_box("##lobby_input_delay", &m->input_delay, 2, 20, np->set_input_delay, user);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::Button("?##input_delay_help", ImVec2(ImGui::GetFrameHeight(), ImGui::GetFrameHeight()));
    // The floors printed are the ones the automatic rule gives.
    help_tooltip(tr("Committed input delay D (send lead / buffer).\n\nWith rollback (Disable Rollback off), auto D "
                    "from max peer RTT:\n  0\xE2\x80\x93" "50 ms \xE2\x86\x92 3, 50\xE2\x80\x93" "80 \xE2\x86\x92 4, "
                    "80\xE2\x80\x93" "120 \xE2\x86\x92 6,\n  120\xE2\x80\x93" "160 \xE2\x86\x92 7, then steps up "
                    "(floor 3).\nForced TURN floors at 7 (lobby RTT underestimates the relay path).\n\nWith "
                    "delay-sync (Disable Rollback on), auto D covers one-way RTT at 60 Hz plus a 3-frame jitter "
                    "pad:\n  D = ceil(RTT_ms / 33) + 3  (min 4, max 20)\n\nToo low stalls when packets arrive "
                    "late. Too high adds input lag for everyone."));

    ImGui::Spacing();
    ImGui::TextUnformatted(tr("Manual Input Prediction"));
    ImGui::SameLine();
    text_in(th->text_dim, tr("(frames)"));
    // Disabled blocks nest, and the inner one cannot enable what the outer one disabled. The
    // number is therefore editable only with rollback on and the manual box ticked.
    ImGui::BeginDisabled(!rollback);
    bool manual_pred = m->input_prediction_manual != 0;
    if (ImGui::Checkbox("##manual_input_prediction", &manual_pred))
        m->input_prediction_manual = manual_pred ? 1 : 0;
    help_tooltip(tr("Rollback invent runway P. Off (default): host sets P from peer RTT at match start. On: use the "
                    "frame value to the right.\n\nLocked when Disable Rollback is on (delay-sync)."));
    ImGui::SameLine();
    ImGui::BeginDisabled(!m->input_prediction_manual);
    int_box("##lobby_input_prediction", &m->input_prediction, 2, 16, np->set_input_prediction, user);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::Button("?##input_prediction_help", ImVec2(ImGui::GetFrameHeight(), ImGui::GetFrameHeight()));
    help_tooltip(tr("How far ahead of the remote tip a peer may invent hold-last inputs before stalling "
                    "(phase_lock).\n\nTip: prediction should be 4 + delay.\n\nAuto (checkbox off): P = 4 + D "
                    "(clamped 6..16).\nManual: keep the same relationship unless you are deliberately tuning.\n\n"
                    "Outside this window the fast peer freezes until the buffer refills; sustained freezes raise "
                    "delay."));
    ImGui::EndDisabled();

    ImGui::Spacing();
    if (launcher_model_multitap_analog_available(m)) {
        bool analog = np->multitap_analog ? np->multitap_analog(user) != 0 : m->settings.multitap_analog != 0;
        // The setting also lives in m->settings, which start_match hands to the provider as a
        // whole.
        if (ImGui::Checkbox(tr("Multitap analog (hack)"), &analog)) {
            m->settings.multitap_analog = analog ? 1 : 0;
            if (np->set_multitap_analog)
                np->set_multitap_analog(user, m->settings.multitap_analog);
        }
        help_tooltip(tr("Host-enforced DualShock sticks on multitap tap seats for this match "
                        "(match_caps.multitap_analog). Off = faithful digital taps. Peers apply the host setting at "
                        "launch."));
        ImGui::Spacing();
    }
    if (ImGui::Button(tr("Close"), ImVec2(120, 0)) || !open) {
        m->net_settings_open = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Takes the provider's current values just before the dialog opens, held to the same ranges as its
// number boxes. Where the provider offers no getter, the model's value stays.
void reload_settings(LauncherModel* m, const DudedoLauncherCNetplayCallbacks* np)
{
    void* user = np->user;
    if (np->input_delay)
        m->input_delay = clamp(np->input_delay(user), 2, 20);
    if (np->input_prediction)
        m->input_prediction = clamp(np->input_prediction(user), 2, 16);
    if (np->rollback_enabled)
        m->rollback_enabled = np->rollback_enabled(user) != 0;
    if (!m->lan_lobby) {
        if (np->lobby_flag)
            m->lobby_flag = np->lobby_flag(user) != 0;
        if (np->relay_forced)
            m->relay_forced = np->relay_forced(user) != 0;
    } else {
        // A LAN lobby drops both flags. For the relay this matters in start_match, which falls
        // back to the model's flag when the provider has no relay_forced, and would otherwise add
        // the relay allowance to the delay.
        m->lobby_flag = 0;
        m->relay_forced = 0;
    }
    m->net_settings_open = 1;
}

// Shared by the "Leave Lobby" button and by the first frame after the lobby ended on its own. The
// seat count is not touched here; the button resets it itself.
void leave_room_state(LauncherModel* m)
{
    m->lan_lobby = 0;
    m->net_settings_open = 0;
    m->net_mods_open = 0;
    // Passwords live only as long as the lobby.
    np_wipe(m->room_password, sizeof m->room_password);
    np_wipe(m->join_password, sizeof m->join_password);
}

// The four pushed colours must match the count popped, which happens before returning so that they
// do not leak into later items.
bool colored_button(const char* label, ImVec2 size, ImVec4 base, ImVec4 hovered, ImVec4 active)
{
    ImGui::PushStyleColor(ImGuiCol_Button, base);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, active);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    const bool pressed = ImGui::Button(label, size);
    ImGui::PopStyleColor(4);
    return pressed;
}

} // namespace

// Turns a latency in milliseconds into frames. Without rollback the delay follows a formula and
// ends between 4 and 20; with rollback it comes from steps between 3 and 10, and a relay shifts
// the latency up first.
int32_t np_auto_input_delay(int32_t r, int32_t rollback, int32_t relay)
{
    // 64-bit: a provider may report a latency near INT32_MAX.
    const int64_t rr = r;
    if (!rollback) {
        if (rr < 1)
            return 4;
        // Adding 32 before dividing rounds up: 100 ms gives 132 / 33 + 3 = 7, and 1 ms gives 4,
        // the same as the branch above. At 562 ms the sum is 21 and is cut to 20.
        const int64_t d = (rr + 32) / 33 + 3;
        return d > 20 ? 20 : (int32_t)d;
    }
    if (!relay) {
        // Each limit belongs to the next step, so 49 ms gives 3 and exactly 50 gives 4; 260 and
        // above give 10.
        if (rr < 50)
            return 3;
        if (rr < 80)
            return 4;
        if (rr < 120)
            return 6;
        if (rr < 160)
            return 7;
        if (rr < 200)
            return 8;
        if (rr < 260)
            return 9;
        return 10;
    }
    // A relayed latency counts as at least 80 and gets 40 more, so the result cannot fall below 7.
    // For example 10 ms becomes 120 and gives 7, while 130 becomes 170 and gives 8.
    const int64_t x = std::max<int64_t>(rr, 80) + 40;
    if (x < 160)
        return 7;
    if (x < 200)
        return 8;
    if (x < 260)
        return 9;
    return 10;
}

// A delay of 0 gives 6, 6 gives 10, and from 12 upwards the result stays at 16.
int32_t np_auto_input_prediction(int32_t delay) { return std::min(16, std::max(2, delay) + 4); }

// Starts from a zeroed record, so an early return leaves no seats. Besides filling the output it
// stores the provider's seat count in the model, where later calls find it.
void np_seats_collect(LauncherModel* m, const DudedoLauncherCNetplayCallbacks* np, NpSeats* out)
{
    std::memset(out, 0, sizeof *out);
    if (!m || !np)
        return;
    void* user = np->user;
    int32_t n = 0;
    // The provider's own count comes first, then the one remembered for the room, then the game's
    // limit if the room has none, and finally 2. The remembered number is not cut, but the seats
    // shown are: a provider answer of 12 gives 8.
    const int32_t mp = np->max_players ? np->max_players(user) : 0;
    if (mp >= 2) {
        m->room_seat_count = mp;
        n = std::min(mp, 8);
    } else if (m->room_seat_count >= 2) {
        n = std::min(m->room_seat_count, 8);
    } else if (m->room_seat_count <= 0 && m->max_players >= 2) {
        n = std::min(m->max_players, 8);
    } else {
        n = 2;
    }
    out->seat_count = n;
    const int32_t count = np->member_get && np->member_count ? np->member_count(user) : 0;
    for (int32_t i = 0; i < count && i < 256; i++) {
        DudedoLauncherCNetplayMember rec;
        std::memset(&rec, 0, sizeof rec);
        if (!np->member_get(user, i, &rec))
            continue;
        rec.name[sizeof rec.name - 1] = '\0';
        if (rec.seat > 7)
            continue;
        // The record's own seat number decides its place, not its index. A record with an empty
        // name marks the seat free, even if an earlier record had filled it.
        out->members[rec.seat] = rec;
        out->occupied[rec.seat] = rec.name[0] != '\0';
    }
    // Only seats below the seat count are tallied; a member stored in seat 5 of a 4-seat lobby is
    // not counted. The host is never waited for.
    for (int32_t s = 0; s < n; s++) {
        if (!out->occupied[s])
            continue;
        out->occupied_count++;
        const DudedoLauncherCNetplayMember& mem = out->members[s];
        if (mem.is_host || mem.mods_ready)
            continue;
        // Appends at the end of what is already there. The text holds at most 159 bytes, so there
        // is always room for the terminator. Names that no longer fit are cut, but waiting_count
        // still counts them, and that count is what blocks the start.
        const size_t len = std::strlen(out->waiting);
        std::snprintf(out->waiting + len, sizeof out->waiting - len, "%s%s", out->waiting_count ? ", " : "",
                      mem.name);
        out->waiting_count++;
    }
}

// Needs an open table with the six columns of seat_table. The drop area is laid over the whole row
// first, and the handle, texts and kick button are then placed on top by moving the cursor back to
// the row's start.
void draw_lobby_seat_row(LauncherModel* m, const LauncherTheme* th, const DudedoLauncherCNetplayCallbacks* np,
                         int32_t seat, const DudedoLauncherCNetplayMember* members, const uint8_t* occupied,
                         int32_t is_host, float line_height)
{
    if (!m || !th || !np || !members || !occupied || seat < 0 || seat > 7)
        return;
    void* user = np->user;
    const float row_h = 42.0f, text_dy = (row_h - line_height) * 0.5f;
    const DudedoLauncherCNetplayMember& mem = members[seat];
    const bool occ = occupied[seat] != 0;
    ImGui::PushID(seat);
    ImGui::TableNextRow(0, row_h);
    ImGui::TableSetColumnIndex(0);
    const ImVec2 start = ImGui::GetCursorPos();
    const ImVec2 start_screen = ImGui::GetCursorScreenPos();

    // 1. The row takes seat drops.
    ImGui::Selectable("##member_row_drop", false,
                      ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_Disabled |
                          KV_IMGUI_SELECTABLE_ALLOW_OVERLAP,
                      ImVec2(0, row_h));
    if (ImGui::BeginDragDropTarget()) {
        const ImGuiPayload* p = ImGui::AcceptDragDropPayload("NETPLAY_MEMBER_SLOT");
        // The payload is the number of the seat the drag began in. Its size is checked first, and
        // d is range-checked before it indexes the arrays.
        if (p && p->DataSize == (int)sizeof(int32_t)) {
            int32_t d;
            std::memcpy(&d, p->Data, sizeof d);
            // Dragging the local player's own seat is tested first, for the host as well. It asks
            // for a swap when the target is taken and for the seat when it is free. Only a drag of
            // somebody else by the host uses move_member. Dropping a row on itself does nothing.
            if (d >= 0 && d < 8 && occupied[d] && members[d].is_local && d != seat) {
                char buf[160];
                if (occ) {
                    if (np->request_swap && np->request_swap(user, seat) != 0) {
                        std::snprintf(buf, sizeof buf, tr("Could not ask %s to swap seats."), mem.name);
                        set_status(m, buf);
                    }
                } else if (!np->request_seat || np->request_seat(user, seat) != 0) {
                    std::snprintf(buf, sizeof buf, tr("Could not move to P%d (seat refused by the host)."), seat + 1);
                    set_status(m, buf);
                }
            } else if (is_host && d != seat && d >= 0 && d < 8 && np->move_member) {
                np->move_member(user, d, seat);
            }
        }
        ImGui::EndDragDropTarget();
    }

    // 2. The drag handle.
    ImGui::SetCursorPos(start);
    ImGui::Dummy(ImVec2(30, row_h));
    // Mirrors what a drop can do: the local player may drag with any of the seat operations, while
    // other players can be dragged by the host alone, and only when the provider can move members.
    const bool draggable =
        occ && ((mem.is_local && ((is_host && np->move_member) || np->request_seat || np->request_swap)) ||
                (!mem.is_local && is_host && np->move_member));
    {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImU32 c = u32(draggable ? th->text_dim : th->border);
        const float cx = start_screen.x + 15, cy = start_screen.y + row_h * 0.5f;
        for (int k = -1; k <= 1; k++)
            dl->AddLine(ImVec2(cx - 7, cy + 4.0f * k), ImVec2(cx + 7, cy + 4.0f * k), c, 1.5f);
    }
    if (draggable) {
        if (ImGui::IsItemHovered())
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // The handle is a Dummy, which has no ID, and ImGui accepts such an item as a drag source
        // only with this flag.
        if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
            const int32_t s = seat;
            // ImGui copies the payload bytes during this call, so pointing at a local variable is
            // enough.
            ImGui::SetDragDropPayload("NETPLAY_MEMBER_SLOT", &s, sizeof s);
            ImGui::Text("P%d", seat + 1);
            ImGui::SameLine(0, 28);
            ImGui::TextUnformatted(mem.name);
            ImGui::SameLine(0, 28);
            text_in(th->ok, mem.is_host ? tr("Host") : tr("Connected"));
            ImGui::EndDragDropSource();
        }
    }

    // 3..6. Slot, player, status, latency.
    ImGui::TableSetColumnIndex(1);
    // Centres the text in the 42-pixel row: a line height of 16 starts 13 pixels down.
    ImGui::SetCursorPosY(start.y + text_dy);
    ImGui::Text("P%d", seat + 1);
    ImGui::TableSetColumnIndex(2);
    ImGui::SetCursorPosY(start.y + text_dy);
    if (occ)
        ImGui::TextUnformatted(mem.name);
    else
        text_in(th->text_dim, tr("Open slot"));
    ImGui::TableSetColumnIndex(3);
    ImGui::SetCursorPosY(start.y + text_dy);
    if (occ) {
        text_in(th->ok, mem.is_host ? tr("Host") : tr("Connected"));
        if (mem.has_bios_info && ImGui::IsItemHovered()) {
            char buf[96];
            std::snprintf(buf, sizeof buf, tr("BIOS: %s%s"), mem.uses_openbios ? "OpenBIOS" : "SCPH-1001",
                          mem.has_scph_dump ? "" : tr(" (no SCPH dump)"));
            ImGui::SetTooltip("%s", buf);
        }
    } else {
        text_in(th->text_dim, tr("Waiting"));
    }
    ImGui::TableSetColumnIndex(4);
    ImGui::SetCursorPosY(start.y + text_dy);
    // A dash stands for a free seat, for the local player and for a negative latency, which
    // start_match also treats as unknown.
    if (!occ || mem.is_local || mem.latency_ms < 0) {
        text_in(th->text_dim, "\xE2\x80\x94");
    } else {
        ImGui::Text("%d ms", mem.latency_ms);
    }

    // 7. Kick.
    ImGui::TableSetColumnIndex(5);
    const float avail = ImGui::GetContentRegionAvail().x;
    // Centres the 34-pixel button in the column; the 4 pixels below the row's start do the same
    // for its height.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - 34) * 0.5f);
    ImGui::SetCursorPosY(start.y + 4);
    const ImVec2 k0 = ImGui::GetCursorScreenPos();
    const ImVec2 kc(k0.x + 17, k0.y + 17);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Every row uses the same button label, and the seat pushed as an ID keeps them apart. In all
    // other cases a Dummy takes the button's place, so there is nothing to click, and its tooltip
    // gives the first reason that applies.
    if (is_host && occ && !mem.is_host && np->kick_member) {
        if (ImGui::Button("##kick", ImVec2(34, 34)))
            np->kick_member(user, seat);
        draw_boot(dl, kc, 18, ImGui::GetColorU32(ImGuiCol_Text));
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", tr("Kick player"));
    } else {
        ImGui::Dummy(ImVec2(34, 34));
        dl->AddRect(k0, ImVec2(k0.x + 34, k0.y + 34), u32(th->border), ImGui::GetStyle().FrameRounding, 0, 1.0f);
        draw_boot(dl, kc, 18, ImGui::GetColorU32(ImGuiCol_TextDisabled));
        if (ImGui::IsItemHovered()) {
            const char* why = !is_host ? "Only the host can kick"
                              : !occ   ? "Open slot"
                              : mem.is_host ? "Cannot kick the host"
                                            : "Kick unavailable";
            ImGui::SetTooltip("%s", tr(why));
        }
    }
    ImGui::PopID();
}

// Clears the remembered state of this file alone; passwords and flags in a model are left as they
// are.
void np_room_reset(void)
{
    s_was_in_lobby = false;
    s_download_confirm = false;
}

void draw_netplay_room_modal(LauncherModel* m, const LauncherTheme* th)
{
    if (!m || !th || !m->netplay_available || !m->netplay)
        return;
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    void* user = np->user;
    // The poll comes first, so that everything read below belongs to the same moment. It also runs
    // outside a lobby, which is how a newly joined lobby is noticed.
    if (np->poll)
        np->poll(user);
    np_ingest_last_error(m, np);
    // This stands before the membership test, so a launch does not depend on the dialog being
    // drawn.
    if (np->launch_ready && np->launch_ready(user))
        np_try_launch(m);
    // Without an in_lobby callback the model's lan_lobby flag stands in for it.
    const bool in_lobby = np->in_lobby ? np->in_lobby(user) != 0 : m->lan_lobby != 0;
    if (!in_lobby) {
        m->lan_lobby = 0;
        m->net_settings_open = 0;
        m->net_mods_open = 0;
        // The passwords are wiped once, on the frame where membership ends. Doing it on every
        // frame outside a lobby would empty the password while it is being typed in the host
        // dialog, which uses the same buffer.
        if (s_was_in_lobby)
            leave_room_state(m);
        s_was_in_lobby = false;
        if (ImGui::IsPopupOpen("LOBBY") && ImGui::BeginPopupModal("LOBBY")) {
            ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        return;
    }
    s_was_in_lobby = true;
    if (!ImGui::IsPopupOpen("LOBBY"))
        ImGui::OpenPopup("LOBBY");
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Set on every frame, so the dialog stays centred as its height changes with the seats and
    // messages.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(640, 0));
    if (!ImGui::BeginPopupModal("LOBBY", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove))
        return;

    // 1. How others reach the lobby.
    if (!m->lan_lobby) {
        text_in(th->text_dim, tr("Lobby Server"));
        char url[256];
        np_copy_text(url, sizeof url, np->lobby_url ? np->lobby_url(user) : nullptr);
        if (!url[0])
            np_copy_text(url, sizeof url, m->lobby_url[0] ? m->lobby_url : tr("lobby server"));
        ImGui::SetNextItemWidth(480);
        np_copyable_readonly_input("##lobby_server", url, sizeof url, th);
    } else {
        char lan_ip[64], port[16];
        // Splits at the last colon, so any earlier colon stays with the address. The copied length
        // is held to the buffer, and an endpoint without a colon is shown whole with port 7777.
        const char* colon = std::strrchr(m->lobby_endpoint, ':');
        if (!m->lobby_endpoint[0] || !colon) {
            np_copy_text(lan_ip, sizeof lan_ip, m->lobby_endpoint);
            np_copy_text(port, sizeof port, "7777");
        } else {
            const size_t n = std::min<size_t>((size_t)(colon - m->lobby_endpoint), sizeof lan_ip - 1);
            std::memcpy(lan_ip, m->lobby_endpoint, n);
            lan_ip[n] = '\0';
            np_copy_text(port, sizeof port, colon + 1);
        }
        if (!m->public_ip_fetched) {
            // The flag is set before asking, so a failed request is not repeated on every frame;
            // "Unavailable" is stored and shown instead.
            m->public_ip_fetched = 1;
            char buf[65];
            std::memset(buf, 0, sizeof buf);
            if (np->public_ip && np->public_ip(user, buf, 64)) {
                buf[63] = '\0';
                np_copy_text(m->public_ip, sizeof m->public_ip, buf);
            } else {
                m->public_ip[0] = '\0';
            }
            if (!m->public_ip[0])
                np_copy_text(m->public_ip, sizeof m->public_ip, "Unavailable");
        }
        if (ImGui::BeginTable("##lan_addr", 2)) {
            ImGui::TableSetupColumn(tr("LAN IP Address"), ImGuiTableColumnFlags_WidthFixed, 360);
            ImGui::TableSetupColumn(tr("Port"), ImGuiTableColumnFlags_WidthFixed, 120);
            ImGui::TableHeadersRow();
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::SetNextItemWidth(-1);
            np_copyable_readonly_input("##lan_ip", lan_ip, sizeof lan_ip, th);
            ImGui::TableSetColumnIndex(1);
            ImGui::SetNextItemWidth(-1);
            np_copyable_readonly_input("##lan_port", port, sizeof port, th);
            ImGui::EndTable();
        }
        ImGui::Spacing();
        text_in(th->text_dim, tr("Public IP Address"));
        if (ImGui::BeginTable("##public_addr", 2)) {
            ImGui::TableSetupColumn("ip", ImGuiTableColumnFlags_WidthFixed, 440);
            ImGui::TableSetupColumn("help", ImGuiTableColumnFlags_WidthFixed, 36);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::SetNextItemWidth(-1);
            np_copyable_readonly_input("##public_ip", m->public_ip, sizeof m->public_ip, th);
            ImGui::TableSetColumnIndex(1);
            ImGui::Button("?##public_help", ImVec2(ImGui::GetFrameHeight(), ImGui::GetFrameHeight()));
            help_tooltip(tr("Direct IP over the internet needs UDP port forwarding on your router.\n\n1. On your "
                            "router, forward the Port shown above (UDP) from the Public IP Address to this PC's LAN "
                            "IP Address.\n2. Remote friends Join Direct with your Public IP and that Port.\n3. "
                            "Players on your local network can keep using the LAN IP Address.\n\nRouter menus "
                            "differ (Port Forwarding, Virtual Server, or NAT). Leave the lobby open while they "
                            "connect."));
            ImGui::EndTable();
        }
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();

    // 3. The lobby's mods.
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    if (mp) {
        int32_t enabled = 0;
        char first[128] = "";
        const int32_t count = mp->feature_count && mp->feature_get ? mp->feature_count(mp->user) : 0;
        for (int32_t i = 0; i < count; i++) {
            DudedoLauncherCModFeature f;
            std::memset(&f, 0, sizeof f);
            if (!mp->feature_get(mp->user, i, &f) || !f.enabled)
                continue;
            terminate_feature(&f);
            // Only the first enabled feature is named and the rest are counted: with three enabled
            // the line ends in "+2 more".
            if (enabled++ == 0)
                np_copy_text(first, sizeof first, f.name);
        }
        char line[200];
        if (enabled == 0) {
            text_in(th->text_dim, tr("Mods: vanilla match."));
        } else {
            if (enabled == 1)
                std::snprintf(line, sizeof line, tr("Mods: %s"), first);
            else
                std::snprintf(line, sizeof line, tr("Mods: %s +%d more"), first, enabled - 1);
            text_in(th->caption, line);
        }
        ImGui::Spacing();
    }

    // 4. Status.
    if (m->netplay_status[0]) {
        wrapped_in(th->warn, m->netplay_status);
        ImGui::Spacing();
    }

    // 5. Seats.
    const bool host = np->is_host && np->is_host(user);
    NpSeats seats;
    np_seats_collect(m, np, &seats);
    const int32_t n = seats.seat_count;
    // The split view draws seats 0 to 3 by fixed number, so it needs at least four seats whatever
    // the provider says about linking.
    const bool link = n >= 4 && ((np->lobby_kind && np->lobby_kind(user) == 1) ||
                                 (np->link_supported && np->link_supported(user)));
    if (link) {
        text_in(th->accent, tr("PSX-Link lobby"));
        ImGui::SameLine(0, 0);
        text_in(th->text_dim, tr(" \xE2\x80\x94 two linked consoles, 2 players each"));
        ImGui::TextUnformatted(tr("Console A \xE2\x80\x94 Players 1 & 2"));
        seat_table(m, th, np, "lobby_players_a", 0, 1, seats, host);
        ImGui::Spacing();
        ImGui::TextUnformatted(tr("Console B \xE2\x80\x94 Players 3 & 4"));
        seat_table(m, th, np, "lobby_players_b", 2, 3, seats, host);
        if (!seats.occupied[2] && !seats.occupied[3])
            text_in(th->text_dim,
                    tr("Console B is empty \xE2\x80\x94 the match will start as a standard 2-player race."));
    } else {
        seat_table(m, th, np, "lobby_players", 0, n - 1, seats, host);
    }

    // 6. BIOS.
    bios_line(th, seats);

    // 7. Buttons.
    ImGui::Spacing();
    // The buttons are placed at fixed offsets from this point, and the cursor is afterwards moved
    // below the 36-pixel row. The Dummy there makes ImGui count the row into the dialog's size.
    const ImVec2 row = ImGui::GetCursorPos();
    const float row_w = ImGui::GetContentRegionAvail().x;
    bool left = false;
    if (colored_button(tr("Leave Lobby"), ImVec2(130, 36), ImVec4(0.72f, 0.20f, 0.24f, 1),
                       ImVec4(0.84f, 0.28f, 0.32f, 1), ImVec4(0.58f, 0.14f, 0.18f, 1))) {
        // The rest of the frame is still drawn after leaving, so `left` keeps it from starting a
        // match or opening a dialog. Clearing s_was_in_lobby avoids a second clean-up on the next
        // frame, and the zeroed seat count keeps this room's size from carrying over.
        leave_room_state(m);
        m->room_seat_count = 0;
        if (np->leave_lobby)
            np->leave_lobby(user);
        s_was_in_lobby = false;
        ImGui::CloseCurrentPopup();
        left = true;
    }
    if (host) {
        ImGui::SetCursorPos(ImVec2(row.x + 140, row.y));
        if (ImGui::Button(tr("Settings"), ImVec2(110, 36)))
            reload_settings(m, np);
        if (mp) {
            ImGui::SetCursorPos(ImVec2(row.x + 260, row.y));
            if (ImGui::Button(tr("Mods"), ImVec2(110, 36)))
                m->net_mods_open = 1;
            help_tooltip(tr("Pick the mods everyone in this lobby will run"));
        }
        ImGui::SetCursorPos(ImVec2(row.x + row_w - 150, row.y));
        // At least two seats must be taken and every guest must have confirmed the mods. The
        // button is disabled otherwise, and the tooltip names the missing player before the
        // missing mods.
        const bool can_play = seats.occupied_count >= 2 && seats.waiting_count == 0;
        const LauncherColor& s = th->ok;
        // The hover and pressed shades are the theme colour times 1.15 and 0.85, with each channel
        // stopped at 1: 0.9 would become 1.035 and is held to 1.
        auto scaled = [&s](float k) {
            return ImVec4(std::min(1.0f, s.r * k), std::min(1.0f, s.g * k), std::min(1.0f, s.b * k), s.a);
        };
        ImGui::BeginDisabled(!can_play);
        const bool play = colored_button(tr("\xE2\x96\xB6 Play"), ImVec2(150, 36), col(s), scaled(1.15f),
                                         scaled(0.85f));
        ImGui::EndDisabled();
        if (!can_play && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", seats.occupied_count < 2
                                        ? tr("Waiting for another player to join")
                                        : tr("Waiting for every player to install this lobby's mods"));
        if (play && can_play && !left)
            start_match(m, np);
    } else if (mp) {
        ImGui::SetCursorPos(ImVec2(row.x + 140, row.y));
        if (ImGui::Button(tr("View Mods"), ImVec2(110, 36)))
            m->net_mods_open = 1;
        help_tooltip(tr("See the mods the host has enabled for this lobby"));
    }
    ImGui::SetCursorPos(ImVec2(row.x, row.y + 36));
    ImGui::Dummy(ImVec2(row_w, 0));

    // 8. Plan summary.
    if (mp && np->mod_plan_count) {
        ImGui::Spacing();
        if (np->mod_plan_count(user) < 1) {
            text_in(th->text_dim, tr("No mods required \xE2\x80\x94 vanilla match."));
        } else if (seats.waiting_count == 0) {
            text_in(th->ok, tr("All players have this lobby's mods installed and are ready."));
        } else {
            char line[512];
            std::snprintf(line, sizeof line,
                          tr("Waiting on: %s \xE2\x80\x94 this lobby's mods are not confirmed installed there yet. "
                             "They can open 'View Mods' to download them from the host. The match cannot start "
                             "until then."),
                          seats.waiting[0] ? seats.waiting : tr("another player"));
            wrapped_in(th->warn, line);
            wrapped_in(th->text_dim,
                       tr("Mods are code that runs on your machine. Only download them from a host you trust."));
        }
    }

    // 9. Another player asks to swap.
    if (np->incoming_swap) {
        char name[65];
        std::memset(name, 0, sizeof name);
        // Stays at -1 when the provider does not fill it in, and the line naming the seat is then
        // left out. Seats count from 0, so 2 reads as P3; the sum is made in 64 bits so that no
        // seat value can overflow it.
        int32_t from = -1;
        if (np->incoming_swap(user, name, 64, &from)) {
            name[63] = '\0';
            if (!ImGui::IsPopupOpen("Swap seats?"))
                ImGui::OpenPopup("Swap seats?");
            if (ImGui::BeginPopupModal("Swap seats?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
                char line[160];
                std::snprintf(line, sizeof line, tr("%s wants to swap seats with you."),
                              name[0] ? name : tr("Another player"));
                ImGui::TextUnformatted(line);
                if (from >= 0) {
                    std::snprintf(line, sizeof line, tr("They are in P%lld; you would move there."),
                                  (long long)from + 1);
                    text_in(th->text_dim, line);
                }
                ImGui::Spacing();
                // Closing is local to ImGui. The popup opens again on the next frame if the
                // provider still reports the request, so answer_swap has to end it.
                if (ImGui::Button(tr("Swap"), ImVec2(120, 0))) {
                    if (np->answer_swap)
                        np->answer_swap(user, 1);
                    ImGui::CloseCurrentPopup();
                }
                ImGui::SameLine();
                if (ImGui::Button(tr("Keep my seat"), ImVec2(140, 0))) {
                    if (np->answer_swap)
                        np->answer_swap(user, 0);
                    ImGui::CloseCurrentPopup();
                }
                ImGui::EndPopup();
            }
        }
    }

    // 10. This player's own swap request.
    if (np->swap_state) {
        // State 1 is a request still waiting and -1 a refusal, which stays on screen until "OK"
        // clears it. State 2 is cleared at once without a message, and other values show nothing.
        const int32_t st = np->swap_state(user);
        if (st == 1) {
            text_in(th->text_dim, tr("Waiting for the other player to accept the seat swap\xE2\x80\xA6"));
        } else if (st == -1) {
            text_in(th->warn, tr("That player kept their seat."));
            ImGui::SameLine();
            if (ImGui::SmallButton("OK##swapres") && np->clear_swap)
                np->clear_swap(user);
        } else if (st == 2 && np->clear_swap) {
            np->clear_swap(user);
        }
    }

    // 11. Mods and settings dialogs.
    if (!left && m->net_mods_open && mp)
        mods_dialog(m, th, np, host);
    // Both dialogs are built before the room's EndPopup, so that they stack on top of it. The host
    // test is repeated here, so a flag that is still set cannot show the settings to a guest.
    if (!left && host && m->net_settings_open)
        settings_dialog(m, th, np);
    ImGui::EndPopup();
}
