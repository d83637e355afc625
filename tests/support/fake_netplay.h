// A scriptable netplay provider for the launcher's netplay pages: every
// slot of the callback table is filled and records its call ("name" or
// "name arg..."); the answers come from the public fields, which a test
// sets between frames. Tests null slots in `table` to drop them.
#ifndef KESTROVAN_TESTS_SUPPORT_FAKE_NETPLAY_H
#define KESTROVAN_TESTS_SUPPORT_FAKE_NETPLAY_H

#include <string>
#include <vector>

#include "launcher/launcher_entry.h"

namespace kvtest {

struct FakeNetplay {
    FakeNetplay();
    FakeNetplay(const FakeNetplay&) = delete;
    FakeNetplay& operator=(const FakeNetplay&) = delete;

    DudedoLauncherCNetplayCallbacks table;
    std::vector<std::string> calls;
    // Calls whose text starts with the prefix.
    int count(const std::string& prefix) const;
    bool called(const std::string& prefix) const { return count(prefix) > 0; }
    // The last call starting with the prefix, "" when none.
    std::string last(const std::string& prefix) const;

    // Lobby server.
    std::string lobby_url = "ws://lobby.example:8765";
    std::string player_name;
    int connected = 0, connecting = 0;
    std::vector<DudedoLauncherCNetplayLobby> lobbies;
    // Host addresses.
    std::vector<DudedoLauncherCNetplayLocalAddress> addresses;
    std::string local_ip = "192.168.1.20";
    int local_ip_ok = 1;
    std::string public_ip = "203.0.113.9";
    int public_ip_ok = 1;
    // Lobby (a successful host or join enters it).
    int host_result = 0, join_result = 0;
    int in_lobby = 0, is_host = 0;
    std::vector<DudedoLauncherCNetplayMember> members;
    int max_players = 0, lobby_kind = 0, link_supported = 0;
    int start_result = 0, launch_ready = 0, launch_config_ok = 1;
    NetplayConfig launch_config{};
    std::string last_error;
    int input_delay = 2, input_prediction = 6, rollback = 1, relay = 0, multitap = 0, lobby_flag = 0;
    // Mods of the lobby.
    std::vector<DudedoLauncherCNetplayModPlanEntry> plan;
    int mods_missing = 0, download_progress = -1, download_result = 0;
    std::string transfer_error;
    // Seats and swaps.
    int request_seat_result = 0, request_swap_result = 0;
    int incoming = 0, incoming_seat = -1, swap_state = 0;
    std::string incoming_name;
    // What the pages handed over.
    std::string host_name, host_endpoint, host_password, join_id, join_password, join_bind;
    int host_lan = -1, host_max = -1;
};

DudedoLauncherCNetplayLobby fake_lobby(const char* id, const char* name, const char* game, int players, int max,
                                       int locked, int latency, int kind);
DudedoLauncherCNetplayMember fake_member(unsigned seat, const char* name, int is_host, int is_local, int latency,
                                         int mods_ready = 1);

} // namespace kvtest

#endif
