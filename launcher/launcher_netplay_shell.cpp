// The shell's netplay dialogs (player name, network settings, join
// password, direct join) and the footer's netplay actions. They draw
// nothing without a netplay provider.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_netplay.h"
#include "platform/imgui_compat.h"

namespace {

// Draws the modal dialogs for player name, network settings, lobby password and direct join, plus
// the footer buttons that lead to them. Button handlers only set an open flag, in the model or in
// this file's statics; the drawing pass turns that flag into an ImGui popup through begin_dialog
// and clears it again on success or cancel. Both join dialogs build a lobby record and hand it to
// np_join_record, then turn its result code into status text. Entry points check the model and its
// provider first, so the dialog code uses the provider pointer without testing it again.
const char* tr(const char* s) { return launcher_i18n_text(s); }

// These two dialogs keep their open state here, while the name and password dialogs use flags in
// the model.
bool s_net_settings_open = false;
bool s_direct_open = false;
// Draft of the server URL. Typing changes only this buffer; m->lobby_url stays as it was until
// Save.
char s_url_edit[256];

// Both the flag and the callback table are needed, since later code dereferences m->netplay
// freely.
bool available(const LauncherModel* m) { return m && m->netplay_available && m->netplay; }

// Centres the next window begun by using its own middle as the pivot: a 1280x720 viewport at the
// origin gives 640,360. The condition applies this only as the window appears, so a dialog the
// player has dragged stays where it was put.
void centre_next()
{
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                            ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
}

// Brings the popup in line with `want`, so it must run every frame the dialog might be showing. A
// true return means the caller has to call ImGui::EndPopup; after false it must not. The title is
// also the popup's ID, so the open check, the open call and the begin call need the same string.
// Opening here, not in the button handler, keeps them in one ID scope even when the button sits in
// a nested menu.
bool begin_dialog(const char* title, bool want)
{
    if (want && !ImGui::IsPopupOpen(title)) {
        ImGui::OpenPopup(title);
        centre_next();
    }
    if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return false;
    // The flag was cleared elsewhere, as np_shell_dialogs_reset does, while the popup was still
    // up. It is closed and ended here so that false never leaves an EndPopup owing.
    if (!want) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return false;
    }
    return true;
}

void player_name_dialog(LauncherModel* m)
{
    if (!begin_dialog("Player Name", m->name_dialog_open != 0))
        return;
    ImGui::TextUnformatted(tr("Choose the name other players see."));
    ImGui::SetNextItemWidth(320);
    // The field edits lobby_player_name, a draft; settings.player_name changes only on save, which
    // is what lets Cancel restore it.
    const bool enter = ImGui::InputText("##player_name", m->lobby_player_name, sizeof m->lobby_player_name,
                                        ImGuiInputTextFlags_EnterReturnsTrue);
    const bool cancel = ImGui::Button(tr("Cancel"), ImVec2(120, 0));
    ImGui::SameLine();
    ImGui::BeginDisabled(m->lobby_player_name[0] == '\0');
    const bool save = ImGui::Button(tr("Save"), ImVec2(120, 0));
    ImGui::EndDisabled();
    // Enter does not go through the disabled Save button, so the empty check is repeated here.
    if ((save || enter) && m->lobby_player_name[0]) {
        // A lobby title the player wrote stays; the default one follows
        // the name.
        char old_default[sizeof m->lobby_title];
        // Must be built before the name is overwritten below. With the name Ann, a title of "Ann's
        // Lobby" counts as default and becomes "Bob's Lobby" after a rename to Bob, while "Friday"
        // is kept. The buffer has the title's size, so a long name is cut the same way in both and
        // still matches.
        std::snprintf(old_default, sizeof old_default, "%s's Lobby", m->settings.player_name);
        const bool custom_title = m->lobby_title[0] && std::strcmp(m->lobby_title, old_default) != 0;
        np_copy_text(m->settings.player_name, sizeof m->settings.player_name, m->lobby_player_name);
        if (!custom_title)
            std::snprintf(m->lobby_title, sizeof m->lobby_title, "%s's Lobby", m->settings.player_name);
        const DudedoLauncherCNetplayCallbacks* np = m->netplay;
        // The callback is optional; without it the name still changes in the settings.
        if (np->set_player_name)
            np->set_player_name(np->user, m->settings.player_name);
        m->name_dialog_open = 0;
        m->name_gate = 0;
        ImGui::CloseCurrentPopup();
    } else if (cancel) {
        np_copy_text(m->lobby_player_name, sizeof m->lobby_player_name, m->settings.player_name);
        // Opened by the lobby page and still without a name: leave it.
        if (m->name_gate && !m->settings.player_name[0])
            m->view = LAUNCHER_VIEW_DASHBOARD;
        m->name_gate = 0;
        m->name_dialog_open = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void status_line(const LauncherModel* m, const LauncherTheme* th)
{
    // An empty status takes up no space in the dialog.
    if (!m->netplay_status[0])
        return;
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(th->warn.r, th->warn.g, th->warn.b, th->warn.a));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
    ImGui::TextUnformatted(m->netplay_status);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void network_settings_dialog(LauncherModel* m)
{
    // The size applies to the next window begun, so it has to be set before begin_dialog, and only
    // on the frame that opens the popup.
    if (s_net_settings_open && !ImGui::IsPopupOpen("Network Settings"))
        ImGui::SetNextWindowSize(ImVec2(520, 0), ImGuiCond_Appearing);
    if (!begin_dialog("Network Settings", s_net_settings_open))
        return;
    ImGui::TextUnformatted(tr("Lobby server URL"));
    ImGui::SetNextItemWidth(440);
    const bool enter = ImGui::InputText("##lobby_server_url", s_url_edit, sizeof s_url_edit,
                                        ImGuiInputTextFlags_EnterReturnsTrue);
    const bool cancel = ImGui::Button(tr("Cancel"), ImVec2(120, 0));
    ImGui::SameLine();
    // A lobby server needs an address: an empty one is never saved.
    ImGui::BeginDisabled(s_url_edit[0] == '\0');
    const bool save = ImGui::Button(tr("Save"), ImVec2(120, 0));
    ImGui::EndDisabled();
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    if ((save || enter) && s_url_edit[0]) {
        // The model and the provider both receive the new URL before the preferences are written
        // and the reconnect starts.
        np_copy_text(m->lobby_url, sizeof m->lobby_url, s_url_edit);
        if (np->set_lobby_url)
            np->set_lobby_url(np->user, m->lobby_url);
        np_prefs_write(m);
        np_connect_and_list(m);
        s_net_settings_open = false;
        ImGui::CloseCurrentPopup();
    } else if (cancel) {
        // A provider without this callback, or one that returns null, leaves the draft empty. That
        // does not last, because np_open_network_settings fills it again on each opening.
        const char* current = np->lobby_url ? np->lobby_url(np->user) : nullptr;
        np_copy_text(s_url_edit, sizeof s_url_edit, current ? current : "");
        s_net_settings_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

/* Failures keep the dialog open with the reason in the status line. */
void join_password_dialog(LauncherModel* m, const LauncherTheme* th)
{
    if (!begin_dialog("Join Lobby", m->join_password_open != 0))
        return;
    ImGui::TextUnformatted(tr("This lobby needs a password."));
    ImGui::SetNextItemWidth(320);
    ImGui::InputText("Password", m->join_password, sizeof m->join_password, ImGuiInputTextFlags_Password);
    status_line(m, th);
    ImGui::Spacing();
    const bool join = ImGui::Button(tr("Join"), ImVec2(120, 0));
    ImGui::SameLine();
    const bool cancel = ImGui::Button(tr("Cancel"), ImVec2(120, 0));
    bool close = cancel;
    if (join) {
        const DudedoLauncherCNetplayCallbacks* np = m->netplay;
        DudedoLauncherCNetplayLobby rec;
        std::memset(&rec, 0, sizeof rec);
        // The record is fetched at the moment of the click, so a selection that is negative or
        // that the provider no longer finds ends in the message below instead of a join.
        if (m->lobby_selected >= 0 && np->lobby_get && np->lobby_get(np->user, m->lobby_selected, &rec)) {
            // Zero means joined and -2 a wrong password. Other results set no text here, and
            // whatever the status already holds remains. After a failure the typed password is
            // kept for another try.
            const int32_t r = np_join_record(m, &rec, m->join_password);
            if (r == -2)
                np_copy_text(m->netplay_status, sizeof m->netplay_status, tr("Incorrect password."));
            if (r == 0) {
                m->netplay_status[0] = '\0';
                close = true;
            }
        } else {
            np_copy_text(m->netplay_status, sizeof m->netplay_status, tr("Selected lobby is no longer available."));
        }
    }
    // Success and Cancel share this exit, so the password is wiped either way. The direct join
    // dialog edits the same buffer and would otherwise start with it filled in.
    if (close) {
        np_wipe(m->join_password, sizeof m->join_password);
        m->join_password_open = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

/* 1..65535 written in decimal digits only. */
bool port_text_ok(const char* t)
{
    if (!t[0])
        return false;
    long v = 0;
    for (const char* c = t; *c; ++c) {
        // ImGui's decimal filter also lets through characters such as '.', '+' and '-', so the
        // port field can hold text that has to be refused here.
        if (*c < '0' || *c > '9')
            return false;
        v = v * 10 + (*c - '0');
        // Testing after each digit keeps v at 655359 or less, so text of any length cannot
        // overflow it. "65536" passes 6553 and fails on its last digit.
        if (v > 65535)
            return false;
    }
    // Rejects "0" and "000"; leading zeros before a valid number, as in "0080", are accepted.
    return v >= 1;
}

void join_direct_dialog(LauncherModel* m, const LauncherTheme* th)
{
    if (!begin_dialog("Join Direct", s_direct_open))
        return;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
    ImGui::TextUnformatted(tr("Join a LAN/Direct IP lobby by IP (or pick a LAN row from the lobby list after Refresh "
                              "\xE2\x80\x94 hosts announce via UDP broadcast). The host must create with LAN/Direct "
                              "IP Only checked and keep the waiting room open. Use their LAN IP on the same network, "
                              "or their Public IP with UDP port-forwarded to the host PC. Online (Arnk) lobbies: join "
                              "from the server list instead."));
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
    ImGui::SetNextItemWidth(280);
    ImGui::InputText("Host IP", m->peer_ip, sizeof m->peer_ip);
    ImGui::SetNextItemWidth(160);
    ImGui::InputText("Port", m->peer_port, sizeof m->peer_port, ImGuiInputTextFlags_CharsDecimal);
    ImGui::SetNextItemWidth(280);
    ImGui::InputText("Password (optional)", m->join_password, sizeof m->join_password, ImGuiInputTextFlags_Password);
    ImGui::Spacing();
    status_line(m, th);
    const bool cancel = ImGui::Button(tr("Cancel"), ImVec2(120, 0));
    ImGui::SameLine();
    const bool host_ok = m->peer_ip[0] != '\0', port_ok = port_text_ok(m->peer_port);
    ImGui::BeginDisabled(!host_ok || !port_ok);
    const bool join = ImGui::Button(tr("Join Direct"), ImVec2(140, 0));
    ImGui::EndDisabled();
    // Refers to the Join button, the last item drawn. Disabled items normally report no hover,
    // hence the flag. A missing host is reported before a bad port.
    if ((!host_ok || !port_ok) && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", tr(!host_ok ? "Enter the host's IP address." : "Enter a port from 1 to 65535."));
    bool close = cancel;
    if (join && host_ok && port_ok) {
        DudedoLauncherCNetplayLobby rec;
        std::memset(&rec, 0, sizeof rec);
        char id[96];
        // snprintf returns the length the whole text needs, even when it had to cut it. A host of
        // 11 characters and a four-digit port give 4 + 11 + 1 + 4 = 20, and 21 bytes are copied
        // with the terminator.
        const int n = std::snprintf(id, sizeof id, "lan:%s:%s", m->peer_ip, m->peer_port);
        // A cut id would name another address: refuse it.
        if (n <= 0 || (size_t)n >= sizeof rec.id) {
            np_copy_text(m->netplay_status, sizeof m->netplay_status, tr("Could not join lobby."));
        } else {
            std::memcpy(rec.id, id, (size_t)n + 1);
            // INT32_MIN is left out of the messages below, so the status text stays as
            // np_join_record left it. The other nonzero codes each get a reason, and the dialog
            // stays open.
            const int32_t r = np_join_record(m, &rec, m->join_password);
            const char* why = nullptr;
            if (r == -2)
                why = "Incorrect password.";
            else if (r == -3)
                why = "No response from that IP:port. Check the host is in the LAN waiting room, UDP is forwarded, "
                      "and the firewall allows the game port.";
            else if (r != 0 && r != INT32_MIN)
                why = "Could not join (lobby full, already started, or game/version mismatch).";
            if (why)
                np_copy_text(m->netplay_status, sizeof m->netplay_status, tr(why));
            if (r == 0) {
                m->netplay_status[0] = '\0';
                close = true;
            }
        }
    }
    if (close) {
        // Only the password is cleared; host and port remain for the next opening.
        np_wipe(m->join_password, sizeof m->join_password);
        s_direct_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace

// Clears the flags without touching ImGui. A popup still on screen is closed by begin_dialog the
// next time the dialogs are drawn.
void np_shell_dialogs_reset(void)
{
    s_net_settings_open = false;
    s_direct_open = false;
    s_url_edit[0] = '\0';
}

void np_open_network_settings(LauncherModel* m)
{
    if (!available(m))
        return;
    // Starts from the model's URL each time, which drops leftovers from an earlier edit.
    np_copy_text(s_url_edit, sizeof s_url_edit, m->lobby_url);
    s_net_settings_open = true;
}

void np_open_join_direct(LauncherModel* m)
{
    if (available(m))
        s_direct_open = true;
}

void np_host_lobby_action(LauncherModel* m)
{
    if (!available(m))
        return;
    // The disc check comes before the name check, so a player lacking both sees the disc message
    // first.
    if (!launcher_model_netplay_disc_ok(m)) {
        np_copy_text(m->netplay_status, sizeof m->netplay_status,
                     m->netplay_disc_message[0] ? m->netplay_disc_message
                                                : tr("Mount the supported .cue dump before hosting."));
        return;
    }
    // Hosting does not resume by itself once the name is saved; the player has to choose Host
    // Lobby again. name_gate is left alone, so this path does not itself make Cancel leave the
    // page.
    if (!m->settings.player_name[0]) {
        m->name_dialog_open = 1;
        return;
    }
    np_connect_and_list(m);
    // Each opening starts with LAN-only off and an empty room password, while a title already
    // present is kept.
    m->lan_only = 0;
    np_refresh_host_ip(m);
    if (!m->lobby_title[0])
        std::snprintf(m->lobby_title, sizeof m->lobby_title, "%s's Lobby", m->settings.player_name);
    np_wipe(m->room_password, sizeof m->room_password);
    m->host_dialog_open = 1;
}

/* The footer's netplay items in a row `width` wide from x0: the NETPLAY
 * button left of PLAY on the first pages, and on the netplay page its four
 * actions in place of PLAY (in a menu when the row is narrow). True when
 * the netplay page's actions took PLAY's place. */
bool draw_netplay_footer_actions(LauncherModel* m, const LauncherTheme* theme, float x0, float width, float y)
{
    if (!available(m) || !theme)
        return false;
    // Relies on the order of the view constants: views before the netplay page get the button, and
    // those after it get nothing.
    if (m->view < LAUNCHER_VIEW_NETPLAY) {
        // 182 is the button's 170 plus a gap of 12, and 210 is kept free at the right for PLAY. A
        // row 1280 wide puts the button at 888 to 1058 from x0.
        ImGui::SetCursorScreenPos(ImVec2(x0 + width - 210 - 182, y));
        if (ImGui::Button(tr("NETPLAY"), ImVec2(170, 46))) {
            m->lobby_list_requested = 0;
            np_copy_text(m->netplay_status, sizeof m->netplay_status, tr("Connecting to lobby server\xE2\x80\xA6"));
            launcher_model_set_view(m, LAUNCHER_VIEW_NETPLAY);
        }
        return false;
    }
    if (m->view != LAUNCHER_VIEW_NETPLAY)
        return false;
    const char* refresh_tip = "Reload server lobbies and rescan LAN/Direct IP";
    const auto refresh = [&] {
        np_connect_and_list(m);
        // The selection is an index into the list being reloaded and could point at a different
        // lobby afterwards; -1 means none.
        m->lobby_selected = -1;
    };
    // The three left buttons end at 500 and Join Direct starts at width - 190. At 708 that is 518,
    // a gap of 18; narrower rows use the menu.
    if (width < 708) {
        ImGui::SetCursorScreenPos(ImVec2(x0, y));
        if (ImGui::Button(tr("Actions##np_footer"), ImVec2(160, 46)))
            ImGui::OpenPopup("##netplay_footer_menu");
        if (ImGui::BeginPopup("##netplay_footer_menu")) {
            ImGui::BeginChild("##np_footer_scroll", ImVec2(220, 168), false,
                              ImGuiWindowFlags_AlwaysVerticalScrollbar);
            if (ImGui::Selectable(tr("Host Lobby")))
                np_host_lobby_action(m);
            if (ImGui::Selectable(tr("Network Settings")))
                np_open_network_settings(m);
            if (ImGui::Selectable(tr("Refresh")))
                refresh();
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("%s", tr(refresh_tip));
            if (ImGui::Selectable(tr("Join Direct")))
                np_open_join_direct(m);
            // EndChild is due whatever BeginChild returned, whereas EndPopup belongs only inside a
            // successful BeginPopup.
            ImGui::EndChild();
            ImGui::EndPopup();
        }
        return true;
    }
    ImGui::SetCursorScreenPos(ImVec2(x0, y));
    if (ImGui::Button(tr("Host Lobby"), ImVec2(190, 46)))
        np_host_lobby_action(m);
    ImGui::SetCursorScreenPos(ImVec2(x0 + 200, y));
    if (ImGui::Button(tr("Network Settings"), ImVec2(170, 46)))
        np_open_network_settings(m);
    ImGui::SetCursorScreenPos(ImVec2(x0 + 380, y));
    if (ImGui::Button(tr("Refresh"), ImVec2(120, 46)))
        refresh();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", tr(refresh_tip));
    ImGui::SetCursorScreenPos(ImVec2(x0 + width - 190, y));
    if (ImGui::Button(tr("Join Direct"), ImVec2(190, 46)))
        np_open_join_direct(m);
    return true;
}

// Call this every frame, even with no dialog wanted, because popups are opened and closed from
// here. The guard covers the unchecked uses of m->netplay and the theme in the dialogs above.
void draw_netplay_shell_dialogs(LauncherModel* m, const LauncherTheme* theme)
{
    if (!available(m) || !theme)
        return;
    player_name_dialog(m);
    network_settings_dialog(m);
    draw_netplay_host_modal(m, theme);
    join_password_dialog(m, theme);
    join_direct_dialog(m, theme);
    draw_netplay_room_modal(m, theme);
}
