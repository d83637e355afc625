// The netplay lobby page and the operations the netplay dialogs share:
// connect and list, the host address list, error intake, join, the launch
// hand-off and the preferences file. The provider does all network work;
// this file only draws and calls its slots, each of which may be missing.
#include "launcher/launcher_netplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imgui.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_page_parts.h"
#include "launcher/launcher_udp_port.h"
#include "platform/fs.h"
#include "platform/imgui_compat.h"

using pagepart::text_in;

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// A string shorter than the prefix fails the test, because strncmp stops at its terminator. Upper
// and lower case count as different.
bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The page reads the preferences file the first time it is drawn with a
// provider, once per process.
bool s_prefs_done = false;

// Lobby records of the last frame (kept to avoid a heap allocation per
// frame).
std::vector<DudedoLauncherCNetplayLobby> s_lobbies;
// Runs parallel to s_lobbies: entry r is the provider index of row r. The two numbers part once
// lobby_get refuses a record: of indices 0, 1 and 2 with 1 refused, row 1 maps to index 2.
// Selecting and joining use the provider index, so both vectors must be cleared and filled
// together.
std::vector<int32_t> s_lobby_index;

// Puts a terminator in the last byte of each text array, so that a record filled by the provider
// can be read as C strings. A text that fills its whole array loses its last character.
void terminate_lobby(DudedoLauncherCNetplayLobby* l)
{
    l->id[sizeof l->id - 1] = '\0';
    l->name[sizeof l->name - 1] = '\0';
    l->game[sizeof l->game - 1] = '\0';
}

void set_status(LauncherModel* m, const char* text) { np_copy_text(m->netplay_status, sizeof m->netplay_status, text); }

} // namespace

// ---- Small shared pieces ----------------------------------------------------

void np_copy_text(char* dst, size_t dst_size, const char* src)
{
    // A destination of size zero has no room even for the terminator, and dst_size - 1 below would
    // wrap round to a huge value.
    if (!dst || dst_size == 0)
        return;
    // Looks at no more than dst_size - 1 source bytes, which leaves one for the terminator. With
    // dst_size 4 and "abcdef", n is 3 and the result is "abc". A null source gives an empty
    // string.
    size_t n = src ? strnlen(src, dst_size - 1) : 0;
    // memmove keeps the result right even if source and destination overlap.
    if (n)
        std::memmove(dst, src, n);
    dst[n] = '\0';
}

// Uses explicit_bzero because a compiler may drop a plain memset on memory that is not read again.
// The join password field is cleared through this.
void np_wipe(void* p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}

// Looks the code up by exact match and writes its translated sentence. A code not in the table is
// shown as it came, inside a general message.
void np_error_message(const char* code, char* out, size_t size)
{
    static const struct {
        const char* code;
        const char* text;
    } kErrors[] = {
        {"need_players", "Need two players before starting."},
        {"missing_endpoints", "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
        {"relay_unavailable",
         "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
        {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
        {"not_host", "Only the host can start the match."},
        {"not_all_ready", "Lobby server is outdated (ready gate). Retry Play, or redeploy ostrel-net-server main."},
        {"connect_timeout_ice",
         "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
        {"connect_timeout_lan",
         "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
        {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
        {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
        {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
        {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
        {"version_mismatch", "Game version does not match the lobby."},
        {"game_mismatch", "This lobby is for a different game."},
    };
    if (!out || size == 0)
        return;
    // The bounded copy turns a null code into an empty string, so the strcmp below has valid
    // input. It also cuts a code after 159 characters.
    char c[160];
    np_copy_text(c, sizeof c, code);
    for (const auto& e : kErrors)
        if (std::strcmp(c, e.code) == 0) {
            // Translation happens at lookup, so the static table holds the English texts that
            // serve as translation keys.
            np_copy_text(out, size, tr(e.text));
            return;
        }
    // The translated text is the format string here, so a translation must keep exactly one %s.
    std::snprintf(out, size, tr("Lobby error: %s"), c);
}

// ---- Preferences file -------------------------------------------------------

int32_t np_prefs_apply_text(LauncherModel* m, const char* text, size_t size)
{
    // Null arguments are the one case that returns 0. Text without a usable line still returns 1,
    // and a field the text does not name keeps its value.
    if (!m || !text)
        return 0;
    size_t at = 0;
    while (at < size) {
        // Lines as a 320-byte line reader sees them: up to 319 characters
        // or through the line feed.
        size_t n = 0;
        // The line feed is counted in n, so the next round starts behind it. A 700-character line
        // without a feed is taken as pieces of 319, 319 and 62, each parsed as a line of its own.
        while (at + n < size && n < 319) {
            if (text[at + n++] == '\n')
                break;
        }
        std::string line(text + at, n);
        at += n;
        // Cuts the line at the first NUL, line feed or carriage return, so files with CRLF endings
        // parse alike. When a character is absent, find gives npos and substr keeps the whole
        // string. The position has already moved on, so the cuts do not affect the next line.
        line = line.substr(0, line.find('\0'));
        line = line.substr(0, line.find('\n'));
        line = line.substr(0, line.find('\r'));
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Splits at the first equals sign, so a value may contain more of them: "lobby_url=a=b"
        // gives the value "a=b". Nothing is trimmed, so a space before the sign makes the key
        // unknown and the line is ignored.
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // An empty value leaves the present setting alone, so a line such as "preferred_port="
        // does not erase a default.
        if (value.empty())
            continue;
        if (key == "lobby_url") {
            np_copy_text(m->lobby_url, sizeof m->lobby_url, value.c_str());
        } else if (key == "preferred_ip") {
            // The one saved address fills both fields. np_refresh_host_ip later looks for it among
            // the machine's addresses and replaces both if it is not there.
            np_copy_text(m->detected_ip, sizeof m->detected_ip, value.c_str());
            np_copy_text(m->preferred_ip, sizeof m->preferred_ip, value.c_str());
        } else if (key == "preferred_port") {
            np_copy_text(m->host_port, sizeof m->host_port, value.c_str());
        }
    }
    return 1;
}

int32_t np_prefs_read(LauncherModel* m)
{
    uint64_t size = 0;
    // The limit is 1 MiB. Without data the result is 0 and the model stays as it was, and
    // draw_netplay then does not hand a lobby URL to the provider. The buffer belongs to this
    // function and is released with free.
    uint8_t* data = platform_read_file_limited(NP_PREFS_PATH, 1u << 20, &size, nullptr);
    if (!data)
        return 0;
    const int32_t r = np_prefs_apply_text(m, reinterpret_cast<const char*>(data), (size_t)size);
    std::free(data);
    return r;
}

int32_t np_prefs_write(const LauncherModel* m)
{
    if (!m)
        return 0;
    // The parent directory comes first, since the second call names a directory inside it. The
    // results are not checked; the return value reflects the file write.
    platform_make_dirs("saves");
    platform_make_dirs("saves/netplay");
    // The keys must stay the same as those np_prefs_apply_text compares. Without a preferred
    // address the detected one is saved in its place.
    const std::string text = std::string("lobby_url=") + m->lobby_url + "\npreferred_ip=" +
                             (m->preferred_ip[0] ? m->preferred_ip : m->detected_ip) +
                             "\npreferred_port=" + m->host_port + "\n";
    // The platform call reports success as 0, which is turned into this function's 1.
    return platform_write_file_atomic(NP_PREFS_PATH, text.data(), text.size()) == 0 ? 1 : 0;
}

// Reads nothing itself: the next draw_netplay with a provider loads the file again and rebuilds
// the address list.
void np_prefs_reset_once(void) { s_prefs_done = false; }

// ---- Shared operations ------------------------------------------------------

void np_connect_and_list(LauncherModel* m)
{
    if (!m || !m->netplay_available || !m->netplay)
        return;
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    // The name is handed over before any connect or list call. An empty name is not sent.
    if (m->settings.player_name[0] && np->set_player_name)
        np->set_player_name(np->user, m->settings.player_name);
    // With a connection already up, a fresh list is enough, and the status line is left alone.
    if (np->connected && np->connected(np->user)) {
        if (np->connecting)
            np->connecting(np->user);
        if (np->request_lobbies)
            np->request_lobbies(np->user);
        m->lobby_list_requested = 1;
        return;
    }
    // Connects when no attempt is under way. A provider without the connecting slot counts as not
    // connecting, so connect is called.
    if (!(np->connecting && np->connecting(np->user)) && np->connect)
        np->connect(np->user);
    if (np->request_lobbies)
        np->request_lobbies(np->user);
    // This flag keeps draw_netplay from calling here again on every frame.
    m->lobby_list_requested = 1;
    set_status(m, tr("Connecting to lobby server\xE2\x80\xA6"));
}

void np_refresh_host_ip(LauncherModel* m)
{
    if (!m || !m->netplay)
        return;
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    // The list is rebuilt from nothing, so addresses that have gone away do not linger.
    m->host_address_count = 0;
    // Drops empty addresses, duplicates and whatever comes after the eighth entry. For a duplicate
    // the label of its first appearance stays.
    auto add = [m](const char* address, const char* label) {
        if (!address[0] || m->host_address_count >= 8)
            return;
        for (int32_t i = 0; i < m->host_address_count; i++)
            if (std::strcmp(m->host_addresses[i].address, address) == 0)
                return;
        LauncherHostAddress& h = m->host_addresses[m->host_address_count++];
        np_copy_text(h.address, sizeof h.address, address);
        np_copy_text(h.label, sizeof h.label, label);
    };
    if (np->local_address_get) {
        // Stops at the first index the provider refuses, so its addresses must be numbered from 0
        // without gaps.
        for (int32_t i = 0; i < 8; i++) {
            DudedoLauncherCNetplayLocalAddress rec;
            std::memset(&rec, 0, sizeof rec);
            if (!np->local_address_get(np->user, i, &rec))
                break;
            rec.address[63] = rec.label[63] = '\0';
            add(rec.address, rec.label);
        }
    }
    // The single-address slot is a fallback, asked when the indexed one is missing or gave nothing
    // usable.
    if (m->host_address_count == 0) {
        if (!np->local_ip) {
            np_copy_text(m->detected_ip, sizeof m->detected_ip, "Unavailable");
            return;
        }
        char buf[65];
        std::memset(buf, 0, sizeof buf);
        if (np->local_ip(np->user, buf, 64)) {
            buf[63] = '\0';
            add(buf, "Local network");
        }
    }
    // Still empty when local_ip failed or returned an empty string, which add rejects.
    if (m->host_address_count == 0) {
        np_copy_text(m->detected_ip, sizeof m->detected_ip, "Unavailable");
        return;
    }
    char wanted[64];
    // Copied out first because both fields are overwritten below.
    np_copy_text(wanted, sizeof wanted, m->preferred_ip[0] ? m->preferred_ip : m->detected_ip);
    // An earlier choice survives while its address is still listed; otherwise the first entry
    // takes over. With A and B listed and B wanted, chosen is 1. Once B is gone, chosen stays 0
    // and A also replaces the preference.
    int32_t chosen = 0;
    for (int32_t i = 0; i < m->host_address_count; i++)
        if (std::strcmp(m->host_addresses[i].address, wanted) == 0) {
            chosen = i;
            break;
        }
    np_copy_text(m->detected_ip, sizeof m->detected_ip, m->host_addresses[chosen].address);
    np_copy_text(m->preferred_ip, sizeof m->preferred_ip, m->host_addresses[chosen].address);
}

void np_ingest_last_error(LauncherModel* m, const DudedoLauncherCNetplayCallbacks* np)
{
    if (!m || !np || !np->last_error)
        return;
    char code[160];
    // Copied before clear_last_error runs, so the message does not depend on the provider's
    // storage. An empty code means there is no error and leaves the status line as it is.
    np_copy_text(code, sizeof code, np->last_error(np->user));
    if (!code[0])
        return;
    np_error_message(code, m->netplay_status, sizeof m->netplay_status);
    // Without clearing, the same error would be read again on the next frame and overwrite any
    // newer status.
    if (np->clear_last_error)
        np->clear_last_error(np->user);
}

int32_t np_join_record(LauncherModel* m, const DudedoLauncherCNetplayLobby* lobby, const char* password)
{
    // INT32_MIN means join_lobby was not called. After a call the provider's own result is
    // returned, with 0 for success.
    if (!m || !lobby || !m->netplay_available || !m->netplay)
        return INT32_MIN;
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    if (!np->join_lobby)
        return INT32_MIN;
    // The caller's record is const, so the terminators go into a local copy.
    DudedoLauncherCNetplayLobby rec = *lobby;
    terminate_lobby(&rec);
    char bind[64];
    // The bind address must be ready before the join, because it is passed along with it. A
    // failure here ends the attempt.
    if (launcher_udp_prepare_guest_bind(bind, sizeof bind) != 0) {
        set_status(m, tr("No free UDP port near 7778. Try again."));
        return INT32_MIN;
    }
    const int32_t r = np->join_lobby(np->user, &rec, password ? password : "", bind);
    if (r == -3) {
        set_status(m, tr("No LAN/Direct IP lobby at that address. If the host is online, join from the server list."));
        return r;
    }
    if (r != 0) {
        set_status(m, tr("Could not join lobby."));
        return r;
    }
    // The model changes only from here on, after a successful join, so a failed one leaves the
    // lobby fields alone. An id of "lan:abc" sets the endpoint to "abc"; other ids clear it, so no
    // endpoint from an earlier LAN lobby remains.
    if (std::strncmp(rec.id, "lan:", 4) == 0) {
        m->lan_lobby = 1;
        np_copy_text(m->lobby_endpoint, sizeof m->lobby_endpoint, rec.id + 4);
    } else {
        m->lan_lobby = 0;
        m->lobby_endpoint[0] = '\0';
    }
    if (rec.max_players > 1) {
        m->room_seat_count = rec.max_players;
    } else {
        // A record that gives no count above 1 falls back to the model's count, held between 2 and
        // 8: 0 becomes 2, 5 stays 5 and 12 becomes 8.
        const int32_t n = m->max_players;
        m->room_seat_count = n < 2 ? 2 : (n > 8 ? 8 : n);
    }
    return 0;
}

void np_join_selected(LauncherModel* m)
{
    if (!m || !m->netplay_available || !m->netplay)
        return;
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    // A negative index means no selection; draw_netplay sets -1 when it requests the list.
    if (m->lobby_selected < 0) {
        set_status(m, tr("Select a lobby from the server list."));
        return;
    }
    DudedoLauncherCNetplayLobby rec;
    std::memset(&rec, 0, sizeof rec);
    // The record is fetched again by index, since the provider's list may have changed after the
    // row was drawn.
    if (!np->lobby_get || !np->lobby_get(np->user, m->lobby_selected, &rec)) {
        set_status(m, tr("Selected lobby is no longer available."));
        return;
    }
    terminate_lobby(&rec);
    // A locked lobby is not joined here. The old password is wiped and the flag for the password
    // dialog is set instead.
    if (rec.locked) {
        np_wipe(m->join_password, sizeof m->join_password);
        m->join_password_open = 1;
        return;
    }
    np_join_record(m, &rec, "");
}

void np_try_launch(LauncherModel* m)
{
    if (!m || !m->netplay_available || !m->netplay || !m->netplay->launch_config)
        return;
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    NetplayConfig cfg;
    std::memset(&cfg, 0, sizeof cfg);
    // Both are needed: a successful call and a configuration marked as enabled.
    if (!np->launch_config(np->user, &cfg) || cfg.enabled == 0)
        return;
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    // The mod commit comes before any change to the launch settings. If it fails, the settings and
    // exit action stay untouched, launch_taken is not called and the reason goes to the status
    // line.
    if (mp && mp->commit_netplay && !mp->commit_netplay(mp->user, launcher_model_rom_path(m))) {
        mod_status_failure(m);
        char line[160];
        std::snprintf(line, sizeof line, tr("Cannot start: %s"), m->mod_error.c_str());
        set_status(m, line);
        return;
    }
    // The configuration is stored before the provider is told that it was taken, and the exit
    // action is set last.
    m->settings.netplay = cfg;
    if (np->launch_taken)
        np->launch_taken(np->user);
    m->exit_action = LAUNCHER_EXIT_PLAY;
}

void np_copyable_readonly_input(const char* id, char* text, size_t size, const LauncherTheme* th)
{
    if (!text || size == 0)
        return;
    // InputText needs a terminated string. This writes to the caller's buffer, so a completely
    // full one loses its last character.
    text[size - 1] = '\0';
    if (th) {
        // The control colour at 65 percent brightness, so 0.4 becomes 0.26. One colour for all
        // three frame states keeps the field from reacting to the mouse like an editable one.
        const ImVec4 b(th->control.r * 0.65f, th->control.g * 0.65f, th->control.b * 0.65f, th->control.a);
        ImGui::PushStyleColor(ImGuiCol_Text, col(th->text_dim));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, b);
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, b);
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, b);
    }
    // The read-only flag blocks edits but still lets the user select and copy the text.
    ImGui::InputText(id, text, size, ImGuiInputTextFlags_ReadOnly);
    // The count must match the four pushes above, under the same condition.
    if (th)
        ImGui::PopStyleColor(4);
}

// ---- The page ---------------------------------------------------------------

namespace {

void lobby_cell_text(float row_y, float row_h, const char* text, const LauncherColor* colour)
{
    // Centres one line of text in the row: with row_y 100, row_h 48 and a text height of 14 the
    // cursor goes to 117.
    ImGui::SetCursorPosY(row_y + (row_h - ImGui::GetTextLineHeight()) * 0.5f);
    if (colour)
        text_in(*colour, text);
    else
        ImGui::TextUnformatted(text);
}

void draw_lobby_row(LauncherModel* m, const LauncherTheme* th, int32_t i, const DudedoLauncherCNetplayLobby& l,
                    bool disc_ok)
{
    const float row_h = 48.0f;
    // Rows share the same widget labels, so the provider index is pushed to keep their ImGui ids
    // apart.
    ImGui::PushID(i);
    ImGui::TableNextRow(0, row_h);
    ImGui::TableSetColumnIndex(0);
    // Taken before the selectable moves the cursor; the texts and the button are placed from these
    // values.
    const float x0 = ImGui::GetCursorPosX(), y0 = ImGui::GetCursorPosY();
    // The selectable covers the whole row, so the overlap flag is needed for the Join button to
    // get its own clicks. The double-click flag makes the second click report a press too.
    if (ImGui::Selectable("##lobby_row", m->lobby_selected == i,
                          ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick |
                              KV_IMGUI_SELECTABLE_ALLOW_OVERLAP,
                          ImVec2(0, row_h))) {
        m->lobby_selected = i;
        // Cleared before the join, which may write a new message.
        m->netplay_status[0] = '\0';
        if (ImGui::IsMouseDoubleClicked(0))
            np_join_selected(m);
    }
    // The cells' texts go over the row's selectable.
    ImGui::SetCursorPosX(x0);
    std::string name = l.name[0] ? l.name : tr("Unnamed lobby");
    if (l.kind == 1 && l.locked)
        name += "  [PSX-Link] [locked]";
    else if (l.kind == 1)
        name += "  [PSX-Link]";
    else if (l.locked)
        name += "  [locked]";
    lobby_cell_text(y0, row_h, name.c_str(), nullptr);
    ImGui::TableSetColumnIndex(1);
    lobby_cell_text(y0, row_h, l.game[0] ? l.game : "\xE2\x80\x94", &th->text_dim);
    ImGui::TableSetColumnIndex(2);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d / %d", l.players, l.max_players);
    lobby_cell_text(y0, row_h, buf, nullptr);
    ImGui::TableSetColumnIndex(3);
    // A negative latency means there is no measurement, so a dash is drawn.
    if (l.latency_ms < 0) {
        lobby_cell_text(y0, row_h, "\xE2\x80\x94", &th->text_dim);
    } else {
        std::snprintf(buf, sizeof buf, "%d ms", l.latency_ms);
        lobby_cell_text(y0, row_h, buf, nullptr);
    }
    ImGui::TableSetColumnIndex(4);
    const float avail = ImGui::GetContentRegionAvail().x;
    // Centres the 72-wide button: 88 units of space give an offset of 8. Vertically, 9 is half of
    // what a 30-high button leaves in a 48-high row.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - 72) * 0.5f);
    ImGui::SetCursorPosY(y0 + 9);
    ImGui::BeginDisabled(!disc_ok);
    if (ImGui::Button(tr("Join"), ImVec2(72, 30))) {
        m->lobby_selected = i;
        m->netplay_status[0] = '\0';
        np_join_selected(m);
    }
    ImGui::EndDisabled();
    ImGui::PopID();
}

} // namespace

void draw_netplay(LauncherModel* m, const LauncherTheme* th)
{
    if (!m || !th || !m->netplay_available || !m->netplay)
        return;
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    void* user = np->user;
    if (!s_prefs_done) {
        // Set before the read, so a missing file is not tried again on every frame.
        s_prefs_done = true;
        if (np_prefs_read(m) && m->lobby_url[0] && np->set_lobby_url)
            np->set_lobby_url(user, m->lobby_url);
        // Must follow the preferences read, because the saved address decides which entry is
        // chosen.
        np_refresh_host_ip(m);
    }
    // Testing both flags keeps the dialog from being opened again each frame while the name is
    // still empty.
    if (!m->settings.player_name[0] && !m->name_dialog_open && !m->name_gate) {
        m->name_dialog_open = 1;
        m->name_gate = 1;
    }
    if (!m->lobby_list_requested) {
        np_connect_and_list(m);
        m->lobby_selected = -1;
    }
    // Polling comes first so that the error, launch and connection checks below see this frame's
    // state.
    if (np->poll)
        np->poll(user);
    np_ingest_last_error(m, np);
    if (np->launch_ready && np->launch_ready(user))
        np_try_launch(m);
    if (np->connected && np->connected(user)) {
        if (np->connecting)
            np->connecting(user);
        if (starts_with(m->netplay_status, "Connecting"))
            m->netplay_status[0] = '\0';
    } else if ((!np->connecting || !np->connecting(user)) && m->lobby_list_requested &&
               starts_with(m->netplay_status, "Connecting")) {
        set_status(m, tr("Could not reach lobby server."));
    }

    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild("##netplay_page", ImVec2(0, 0), false);
    // BeginChild has already used the colour, so it is popped at once and does not reach child
    // windows opened later.
    ImGui::PopStyleColor();
    text_in(th->caption, tr("LOBBIES"));
    if (m->netplay_status[0])
        text_in(th->warn, m->netplay_status);
    ImGui::Spacing();

    // Fetch first: the drawn rows are those the provider filled.
    s_lobbies.clear();
    s_lobby_index.clear();
    // If either slot is missing the count is 0, so the loop never calls a null lobby_get.
    const int32_t count = np->lobby_count && np->lobby_get ? np->lobby_count(user) : 0;
    for (int32_t i = 0; i < count; i++) {
        DudedoLauncherCNetplayLobby l;
        std::memset(&l, 0, sizeof l);
        if (!np->lobby_get(user, i, &l))
            continue;
        terminate_lobby(&l);
        s_lobbies.push_back(l);
        s_lobby_index.push_back(i);
    }

    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(14, 6));
    if (ImGui::BeginTable("netplay_lobby_table", 5,
                          ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_ScrollY)) {
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableSetupColumn(tr("Lobby"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableSetupColumn(tr("Game"), ImGuiTableColumnFlags_WidthStretch, 0.7f);
        ImGui::TableSetupColumn(tr("Players"), ImGuiTableColumnFlags_WidthFixed, 72);
        ImGui::TableSetupColumn(tr("Latency"), ImGuiTableColumnFlags_WidthFixed, 72);
        ImGui::TableSetupColumn(tr("Join"), ImGuiTableColumnFlags_WidthFixed, 88);
        ImGui::TableHeadersRow();
        if (count < 1) {
            ImGui::TableNextRow(0, 48);
            ImGui::TableSetColumnIndex(0);
            const float y0 = ImGui::GetCursorPosY();
            lobby_cell_text(y0, 48, tr("No lobbies yet - host one."), nullptr);
            for (int c = 1; c < 5; c++)
                ImGui::TableSetColumnIndex(c);
        } else {
            const bool disc_ok = launcher_model_netplay_disc_ok(m) != 0;
            // The clipper draws just the rows in view, which relies on all rows having the same
            // height. r counts drawn rows, and s_lobby_index turns it into the provider index.
            ImGuiListClipper clip;
            clip.Begin((int)s_lobbies.size());
            while (clip.Step())
                for (int r = clip.DisplayStart; r < clip.DisplayEnd; r++)
                    draw_lobby_row(m, th, s_lobby_index[r], s_lobbies[r], disc_ok);
        }
        // EndTable belongs inside the branch, as it may be called only when BeginTable returned
        // true. EndChild below is needed in either case.
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

void np_pages_reset(void)
{
    // Resets the dialogs and the room along with this page's statics, so the next draw reads the
    // preferences again and fills the rows anew.
    np_host_dialog_reset();
    np_room_reset();
    np_shell_dialogs_reset();
    s_prefs_done = false;
    s_lobbies.clear();
    s_lobby_index.clear();
}
