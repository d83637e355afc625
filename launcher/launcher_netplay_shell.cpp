// The shell's netplay dialogs (player name, network settings, join
// password, direct join) and the footer's netplay actions. They draw
// nothing without a netplay provider.
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_netplay.h"
#include "platform/imgui_compat.h"

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }

bool s_net_settings_open = false;
bool s_direct_open = false;
char s_url_edit[256];

bool available(const LauncherModel* m) { return m && m->netplay_available && m->netplay; }

void centre_next()
{
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                            ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
}

bool begin_dialog(const char* title, bool want)
{
    if (want && !ImGui::IsPopupOpen(title)) {
        ImGui::OpenPopup(title);
        centre_next();
    }
    if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return false;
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
    ImGui::InputText("##player_name", m->lobby_player_name, sizeof m->lobby_player_name);
    ImGui::BeginDisabled(m->lobby_player_name[0] == '\0');
    const bool ok = ImGui::Button(tr("OK"), ImVec2(120, 0));
    ImGui::EndDisabled();
    ImGui::SameLine();
    const bool cancel = ImGui::Button(tr("Cancel"), ImVec2(120, 0));
    if (ok && m->lobby_player_name[0]) {
        np_copy_text(m->settings.player_name, sizeof m->settings.player_name, m->lobby_player_name);
        const DudedoLauncherCNetplayCallbacks* np = m->netplay;
        if (np->set_player_name)
            np->set_player_name(np->user, m->settings.player_name);
        m->name_dialog_open = 0;
        m->name_gate = 0;
        ImGui::CloseCurrentPopup();
    } else if (cancel) {
        // Opened by the lobby page and still without a name: leave it.
        if (m->name_gate && !m->settings.player_name[0])
            m->view = LAUNCHER_VIEW_DASHBOARD;
        m->name_gate = 0;
        m->name_dialog_open = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void network_settings_dialog(LauncherModel* m)
{
    if (!begin_dialog("Network Settings", s_net_settings_open))
        return;
    ImGui::TextUnformatted(tr("Lobby server"));
    ImGui::SetNextItemWidth(420);
    ImGui::InputText("##lobby_url", s_url_edit, sizeof s_url_edit);
    if (ImGui::Button(tr("Save"), ImVec2(120, 0))) {
        np_copy_text(m->lobby_url, sizeof m->lobby_url, s_url_edit);
        const DudedoLauncherCNetplayCallbacks* np = m->netplay;
        if (np->set_lobby_url)
            np->set_lobby_url(np->user, m->lobby_url);
        np_prefs_write(m);
        np_connect_and_list(m);
        s_net_settings_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Cancel"), ImVec2(120, 0))) {
        s_net_settings_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void join_password_dialog(LauncherModel* m)
{
    if (!begin_dialog("Join Lobby", m->join_password_open != 0))
        return;
    ImGui::TextUnformatted(tr("This lobby needs a password."));
    ImGui::SetNextItemWidth(320);
    ImGui::InputText("##join_password", m->join_password, sizeof m->join_password, ImGuiInputTextFlags_Password);
    const bool join = ImGui::Button(tr("Join"), ImVec2(120, 0));
    ImGui::SameLine();
    const bool cancel = ImGui::Button(tr("Cancel"), ImVec2(120, 0));
    if (join) {
        const DudedoLauncherCNetplayCallbacks* np = m->netplay;
        DudedoLauncherCNetplayLobby rec;
        std::memset(&rec, 0, sizeof rec);
        if (m->lobby_selected >= 0 && np->lobby_get && np->lobby_get(np->user, m->lobby_selected, &rec))
            np_join_record(m, &rec, m->join_password);
        else
            np_copy_text(m->netplay_status, sizeof m->netplay_status, tr("Selected lobby is no longer available."));
    }
    if (join || cancel) {
        np_wipe(m->join_password, sizeof m->join_password);
        m->join_password_open = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void join_direct_dialog(LauncherModel* m)
{
    if (!begin_dialog("Join Direct", s_direct_open))
        return;
    ImGui::TextUnformatted(tr("Host address"));
    ImGui::SetNextItemWidth(260);
    ImGui::InputText("##direct_host", m->peer_ip, sizeof m->peer_ip);
    ImGui::TextUnformatted(tr("Port"));
    ImGui::SetNextItemWidth(120);
    ImGui::InputText("##direct_port", m->peer_port, sizeof m->peer_port, ImGuiInputTextFlags_CharsDecimal);
    if (ImGui::Button(tr("Join"), ImVec2(120, 0))) {
        DudedoLauncherCNetplayLobby rec;
        std::memset(&rec, 0, sizeof rec);
        char id[96];
        const int n = std::snprintf(id, sizeof id, "lan:%s:%s", m->peer_ip[0] ? m->peer_ip : "127.0.0.1",
                                    m->peer_port[0] ? m->peer_port : "7777");
        // A cut id would name another address: refuse it.
        if (n > 0 && (size_t)n < sizeof rec.id) {
            std::memcpy(rec.id, id, (size_t)n + 1);
            np_join_record(m, &rec, "");
        } else {
            np_copy_text(m->netplay_status, sizeof m->netplay_status, tr("Could not join lobby."));
        }
        s_direct_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Cancel"), ImVec2(120, 0))) {
        s_direct_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace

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
    if (!launcher_model_netplay_disc_ok(m)) {
        np_copy_text(m->netplay_status, sizeof m->netplay_status,
                     m->netplay_disc_message[0] ? m->netplay_disc_message
                                                : tr("Mount the supported .cue dump before hosting."));
        return;
    }
    if (!m->settings.player_name[0]) {
        m->name_dialog_open = 1;
        return;
    }
    np_connect_and_list(m);
    m->lan_only = 0;
    np_refresh_host_ip(m);
    if (!m->lobby_title[0])
        std::snprintf(m->lobby_title, sizeof m->lobby_title, "%s's Lobby", m->settings.player_name);
    np_wipe(m->room_password, sizeof m->room_password);
    m->host_dialog_open = 1;
}

void draw_netplay_footer_actions(LauncherModel* m, const LauncherTheme* theme, float left_x, float right_x, float y)
{
    if (!available(m) || !theme)
        return;
    if (m->view <= LAUNCHER_VIEW_CONTROLLER) {
        ImGui::SetCursorScreenPos(ImVec2(right_x - 130, y + 6));
        if (ImGui::Button(tr("NETPLAY"), ImVec2(130, 34))) {
            m->lobby_list_requested = 0;
            np_copy_text(m->netplay_status, sizeof m->netplay_status, tr("Connecting to lobby server\xE2\x80\xA6"));
            launcher_model_set_view(m, LAUNCHER_VIEW_NETPLAY);
        }
        return;
    }
    if (m->view != LAUNCHER_VIEW_NETPLAY)
        return;
    ImGui::SetCursorScreenPos(ImVec2(left_x, y + 6));
    if (ImGui::Button(tr("Host Lobby"), ImVec2(0, 34)))
        np_host_lobby_action(m);
    ImGui::SameLine();
    if (ImGui::Button(tr("Network Settings"), ImVec2(0, 34)))
        np_open_network_settings(m);
    ImGui::SameLine();
    if (ImGui::Button(tr("Refresh"), ImVec2(0, 34))) {
        np_connect_and_list(m);
        m->lobby_selected = -1;
    }
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", tr("Reload server lobbies and rescan LAN/Direct IP"));
    ImGui::SameLine();
    if (ImGui::Button(tr("Join Direct"), ImVec2(0, 34)))
        np_open_join_direct(m);
}

void draw_netplay_shell_dialogs(LauncherModel* m, const LauncherTheme* theme)
{
    if (!available(m) || !theme)
        return;
    player_name_dialog(m);
    network_settings_dialog(m);
    draw_netplay_host_modal(m, theme);
    join_password_dialog(m);
    join_direct_dialog(m);
    draw_netplay_room_modal(m, theme);
}
