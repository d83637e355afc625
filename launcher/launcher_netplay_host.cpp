// The "Host Lobby" dialog: name, lobby type, seats, online or LAN, the
// advertised address and port, an optional password. The port is probed
// here before the provider is asked to create the lobby.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "imgui.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_udp_port.h"
#include "platform/imgui_compat.h"

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
void text_in(const LauncherColor& c, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, col(c));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// Text of the last failed attempt to create a lobby. It outlives a frame because the dialog is
// redrawn every frame and shows it below the buttons. It is emptied on success, on Cancel and
// while the popup is not showing, so an old failure does not greet the next opening.
char s_status[160];

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// An address with a label reads "label (address)"; without one the address stands alone, so no
// empty brackets appear.
void address_caption(const LauncherHostAddress& h, char* out, size_t size)
{
    if (h.label[0])
        std::snprintf(out, size, "%s (%s)", h.label, h.address);
    else
        std::snprintf(out, size, "%s", h.address);
}

// Must run between the popup's begin and end, because it closes the current popup on success. Each
// failure returns before host_dialog_open is cleared, so the dialog stays up with the player's
// entries and a reason in s_status.
void create_lobby(LauncherModel* m)
{
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    if (!m->netplay_available || !np || !np->host_lobby)
        return;
    if (!m->lan_only)
        np_connect_and_list(m);
    char endpoint[96];
    std::snprintf(endpoint, sizeof endpoint, "%s:%s", m->detected_ip[0] ? m->detected_ip : "127.0.0.1",
                  m->host_port[0] ? m->host_port : "7777");
    const int32_t p = launcher_endpoint_port(endpoint);
    if (!m->lan_only) {
        // An online lobby may move to another port. If 7777 is typed and 7779 comes back, the
        // endpoint is rewritten to end in 7779, and that port reaches the provider and later
        // host_port. When the typed port itself is free, the rewrite is skipped.
        const int32_t free_port = launcher_udp_find_free_port(p, 32);
        if (free_port < 0 ||
            (free_port != p && launcher_endpoint_set_port(endpoint, sizeof endpoint, free_port) != 0)) {
            std::snprintf(s_status, sizeof s_status, tr("No free UDP port near %s. Try again."), m->host_port);
            return;
        }
    } else if (!launcher_udp_port_available(p)) {
        // A LAN lobby does not move to another port by itself: the typed port is free or the
        // player has to choose a new one.
        std::snprintf(s_status, sizeof s_status,
                      tr("Port %s is already in use. Choose a different port for this LAN lobby."), m->host_port);
        return;
    }
    const char* name = m->lobby_title[0] ? m->lobby_title : "Netplay Lobby";
    // Fewer than 2 seats becomes 2; more are cut to the game's own limit, itself held to 2..8. A
    // wish for 6 seats in a 4-player game gives 4, and a game limit of 12 counts as 8.
    m->host_max_players = m->host_max_players < 2 ? 2 : std::min(m->host_max_players, clamp(m->max_players, 2, 8));
    // The match values are handed over before host_lobby is called, so the provider already holds
    // them when it creates the lobby. Each setter is optional.
    if (np->set_rollback_enabled)
        np->set_rollback_enabled(np->user, m->rollback_enabled);
    if (np->set_input_prediction)
        np->set_input_prediction(np->user, m->input_prediction);
    if (np->set_input_delay)
        np->set_input_delay(np->user, m->input_delay);
    const int32_t r = np->host_lobby(np->user, name, endpoint, m->room_password, &m->settings, m->lan_only,
                                     m->host_max_players);
    // The probe above does not reserve the port, so it can still be taken before the provider uses
    // it. The answer -4 therefore gives the same messages as a failed probe.
    if (r == -4) {
        if (m->lan_only)
            std::snprintf(s_status, sizeof s_status,
                          tr("Port %s is already in use. Choose a different port for this LAN lobby."), m->host_port);
        else
            std::snprintf(s_status, sizeof s_status, tr("No free UDP port near %s. Try again."), m->host_port);
        return;
    }
    if (r != 0) {
        np_copy_text(s_status, sizeof s_status, tr("Could not create lobby."));
        return;
    }
    // The endpoint may carry a port other than the typed one, so host_port is taken back from it,
    // after the last colon. The room dialog later splits lobby_endpoint the same way. Preferences
    // are written after these copies so that the file gets the port really used.
    const char* colon = std::strrchr(endpoint, ':');
    np_copy_text(m->host_port, sizeof m->host_port, colon ? colon + 1 : endpoint);
    np_copy_text(m->lobby_endpoint, sizeof m->lobby_endpoint, endpoint);
    np_copy_text(m->preferred_ip, sizeof m->preferred_ip, m->detected_ip);
    np_prefs_write(m);
    m->room_seat_count = m->host_max_players;
    s_status[0] = '\0';
    // A lobby asked for as online still counts as a LAN lobby when the provider cannot report a
    // connection or reports none. The room then shows an address and port instead of the server's
    // URL.
    if (m->lan_only)
        m->lan_lobby = 1;
    else
        m->lan_lobby = !np->connected || !np->connected(np->user) ? 1 : 0;
    m->host_dialog_open = 0;
    // The password went to the provider; the dialog keeps no copy.
    np_wipe(m->room_password, sizeof m->room_password);
    ImGui::CloseCurrentPopup();
}

} // namespace

// The range test sits inside the loop, so a long run of digits is refused before the sum can
// overflow: "65536" fails at its last digit. Leading zeros pass, "007" being 7, while "0" fails
// the final test.
int32_t np_port_text_valid(const char* text)
{
    if (!text || !*text)
        return 0;
    int32_t v = 0;
    for (const char* c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            return 0;
        v = v * 10 + (*c - '0');
        if (v > 65535)
            return 0;
    }
    return v >= 1 ? 1 : 0;
}

void np_host_dialog_reset(void) { s_status[0] = '\0'; }

// host_dialog_open in the model decides and ImGui's popup follows it: a set flag opens the popup,
// and a flag cleared elsewhere closes it here on the next call. This needs a call on every frame.
void draw_netplay_host_modal(LauncherModel* m, const LauncherTheme* th)
{
    if (!m || !th)
        return;
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    if (m->host_dialog_open && !ImGui::IsPopupOpen("Host Lobby")) {
        ImGui::OpenPopup("Host Lobby");
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                                ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    }
    ImGui::SetNextWindowSize(ImVec2(520, 0));
    if (!ImGui::BeginPopupModal("Host Lobby", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        s_status[0] = '\0';
        return;
    }
    if (!m->host_dialog_open) {
        // Closed from elsewhere (the lobby was left): the password goes.
        np_wipe(m->room_password, sizeof m->room_password);
        s_status[0] = '\0';
        // ImGui closes only the popup being built, so the close has to happen after
        // BeginPopupModal succeeded, and EndPopup is still owed before returning.
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    text_in(th->text_dim, tr("Lobby name"));
    ImGui::SetNextItemWidth(430);
    ImGui::InputText("##lobby_name", m->lobby_title, sizeof m->lobby_title);
    ImGui::Spacing();

    // Lobby type.
    const bool type_shown = m->netplay_available && np && np->link_supported && np->link_supported(np->user);
    int32_t kind = 0;
    if (type_shown) {
        kind = np->lobby_kind ? np->lobby_kind(np->user) : 0;
        static const char* const kKinds[2] = {"Standard \xE2\x80\x94 1 console, 2 players",
                                              "PSX-Link \xE2\x80\x94 2 consoles, 4 players"};
        text_in(th->text_dim, tr("Lobby Type"));
        ImGui::SetNextItemWidth(220);
        if (ImGui::BeginCombo("##lobby_kind", tr(kKinds[kind == 1 ? 1 : 0]))) {
            for (int32_t k = 0; k < 2; k++)
                if (ImGui::Selectable(tr(kKinds[k]), (kind == 1 ? 1 : 0) == k)) {
                    if (np->set_lobby_kind)
                        np->set_lobby_kind(np->user, k);
                    // The kind is read back instead of taking k, so the seat count below follows
                    // what the provider really holds if it kept its old kind.
                    kind = np->lobby_kind ? np->lobby_kind(np->user) : 0;
                }
            ImGui::EndCombo();
        }
        if (kind == 1) {
            ImGui::SameLine();
            text_in(th->text_dim, tr("P1/P2 on console A, P3/P4 on console B"));
            m->host_max_players = 4;
        } else {
            m->host_max_players = 2;
        }
        ImGui::Spacing();
    }

    // Seats.
    const int32_t u = m->max_players < 2 ? 2 : std::min(m->max_players, 8);
    const bool locked = m->max_players <= 2 || type_shown;
    m->host_max_players = clamp(m->host_max_players, 2, u);
    text_in(th->text_dim, tr("Max Players"));
    ImGui::BeginDisabled(locked);
    ImGui::SetNextItemWidth(140);
    char preview[16];
    std::snprintf(preview, sizeof preview, "%d", m->host_max_players);
    if (ImGui::BeginCombo("##max_players", preview)) {
        for (int32_t v = 2; v <= u; v++) {
            char item[16];
            std::snprintf(item, sizeof item, "%d", v);
            if (ImGui::Selectable(item, v == m->host_max_players))
                m->host_max_players = v;
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    if (locked) {
        ImGui::SameLine();
        if (type_shown)
            text_in(th->text_dim, tr(kind == 1 ? "(set by lobby type)" : "(one console seats 2)"));
        else
            text_in(th->text_dim, tr("(this game is 2-player)"));
    }
    ImGui::Spacing();

    bool lan = m->lan_only != 0;
    if (ImGui::Checkbox(tr("LAN/Direct IP Only"), &lan)) {
        m->lan_only = lan ? 1 : 0;
        if (m->host_address_count == 0)
            np_refresh_host_ip(m);
    }

    if (ImGui::BeginTable("##host_addr", 2)) {
        ImGui::TableSetupColumn(tr("Advertised IP Address"), ImGuiTableColumnFlags_WidthFixed, 300);
        ImGui::TableSetupColumn(tr("Port"), ImGuiTableColumnFlags_WidthFixed, 120);
        ImGui::TableHeadersRow();
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::SetNextItemWidth(-1);
        if (m->host_address_count < 2) {
            ImGui::InputText("##adv_ip", m->detected_ip, sizeof m->detected_ip, ImGuiInputTextFlags_ReadOnly);
        } else {
            int32_t match = 0;
            for (int32_t i = 0; i < m->host_address_count; i++)
                if (std::strcmp(m->host_addresses[i].address, m->detected_ip) == 0) {
                    match = i;
                    break;
                }
            char cap[160];
            address_caption(m->host_addresses[match], cap, sizeof cap);
            if (ImGui::BeginCombo("##adv_ip_combo", cap)) {
                for (int32_t i = 0; i < m->host_address_count; i++) {
                    ImGui::PushID(i);
                    address_caption(m->host_addresses[i], cap, sizeof cap);
                    if (ImGui::Selectable(cap, i == match)) {
                        // detected_ip is what this dialog advertises and preferred_ip is the
                        // remembered choice. Both are set and saved at once, so cancelling the
                        // dialog does not lose the pick.
                        np_copy_text(m->detected_ip, sizeof m->detected_ip, m->host_addresses[i].address);
                        np_copy_text(m->preferred_ip, sizeof m->preferred_ip, m->host_addresses[i].address);
                        np_prefs_write(m);
                    }
                    if (i == match)
                        ImGui::SetItemDefaultFocus();
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
        }
        ImGui::TableSetColumnIndex(1);
        ImGui::SetNextItemWidth(-1);
        // The decimal filter still lets signs, dots and operators through, so np_port_text_valid
        // checks the text again before a lobby can be created. The file is written once, when an
        // edited field is left, not at each key.
        ImGui::InputText("##port", m->host_port, sizeof m->host_port, ImGuiInputTextFlags_CharsDecimal);
        if (ImGui::IsItemDeactivatedAfterEdit())
            np_prefs_write(m);
        ImGui::EndTable();
    }

    ImGui::Spacing();
    text_in(th->text_dim, tr("Password (optional)"));
    ImGui::SetNextItemWidth(430);
    ImGui::InputText("##room_password", m->room_password, sizeof m->room_password, ImGuiInputTextFlags_Password);
    ImGui::Spacing();

    if (ImGui::Button(tr("Cancel"), ImVec2(120, 0))) {
        m->host_dialog_open = 0;
        s_status[0] = '\0';
        np_wipe(m->room_password, sizeof m->room_password);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    const bool disc_ok = launcher_model_netplay_disc_ok(m) != 0;
    // The address field can hold one of these two status words in place of an address, so a
    // non-empty text alone is not enough.
    const bool ip_ok = m->detected_ip[0] && std::strcmp(m->detected_ip, "Unavailable") != 0 &&
                       std::strcmp(m->detected_ip, "Detecting...") != 0;
    const bool can_create = np_port_text_valid(m->host_port) && ip_ok && disc_ok;
    ImGui::BeginDisabled(!can_create);
    const bool create = ImGui::Button(tr("Create Lobby"), ImVec2(150, 0));
    ImGui::EndDisabled();
    // ImGui reports no hover on a disabled item without this flag, and the tooltip matters exactly
    // while the button is disabled.
    if (!disc_ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", m->netplay_disc_message[0] ? m->netplay_disc_message
                                                           : tr("Mount the supported .cue dump for netplay."));
    if (create && can_create)
        create_lobby(m);
    if (s_status[0])
        text_in(th->warn, s_status);
    ImGui::EndPopup();
}
