/*
 * Answers the launcher's netplay callbacks from plain fields of a FakeNetplay, without any
 * network. A test scripts a situation by setting fields, lets the launcher call through the table,
 * and then searches the log in calls with count() and last(). Actions add a log line, and some
 * also change the fields that later queries read, as hosting does with in_lobby. Many plain
 * queries are not logged, so frequent reads of state do not crowd the log.
 */
#include "fake_netplay.h"

#include <cstdio>
#include <cstring>

namespace kvtest {
namespace {

// Relies on table.user holding the FakeNetplay itself, as the constructor sets it.
FakeNetplay* F(void* u) { return static_cast<FakeNetplay*>(u); }
void rec(void* u, const std::string& s) { F(u)->calls.push_back(s); }
// Builds a log line from a name and one number: n("kick_member", 2) gives "kick_member 2".
std::string n(const char* name, long v) { return std::string(name) + " " + std::to_string(v); }
// The size is tested before the cast, since a negative one would become a huge size_t. A null or
// empty buffer is left alone, and longer text is cut to size - 1 characters and terminated.
void put(char* buf, int size, const std::string& s)
{
    if (buf && size > 0)
        std::snprintf(buf, (size_t)size, "%s", s.c_str());
}

} // namespace

// Matches at the start of a line only: "lobby_url" does not count "set_lobby_url ...", but
// "kick_member 1" also counts "kick_member 12". An empty prefix counts the whole log.
int FakeNetplay::count(const std::string& prefix) const
{
    int c = 0;
    for (const std::string& s : calls)
        c += s.compare(0, prefix.size(), prefix) == 0;
    return c;
}

// Searches from the newest line backwards and returns it with its arguments, or an empty string
// when no line matches.
std::string FakeNetplay::last(const std::string& prefix) const
{
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->compare(0, prefix.size(), prefix) == 0)
            return *it;
    return "";
}

// The table keeps this object's address, so it works only while the object lives and stays in
// place.
FakeNetplay::FakeNetplay()
{
    // Callbacks that get no function below stay null.
    std::memset(&table, 0, sizeof table);
    DudedoLauncherCNetplayCallbacks& t = table;
    t.user = this;
    // This query is logged, unlike connected or player_name. The returned pointer may go stale
    // once set_lobby_url replaces the string.
    t.lobby_url = [](void* u) { rec(u, "lobby_url"); return F(u)->lobby_url.c_str(); };
    t.set_lobby_url = [](void* u, const char* url) { rec(u, std::string("set_lobby_url ") + url); F(u)->lobby_url = url; };
    // The connected field does not change here; the test decides when the connection is up.
    t.connect = [](void* u) { rec(u, "connect"); };
    t.connected = [](void* u) { return (int32_t)F(u)->connected; };
    t.poll = [](void* u) { rec(u, "poll"); };
    // Only logs; the player_name query goes on answering what the test has set.
    t.set_player_name = [](void* u, const char* s) { rec(u, std::string("set_player_name ") + s); };
    t.player_name = [](void* u) { return F(u)->player_name.c_str(); };
    t.request_lobbies = [](void* u) { rec(u, "request_lobbies"); };
    t.lobby_count = [](void* u) { return (int32_t)F(u)->lobbies.size(); };
    t.lobby_get = [](void* u, int32_t i, DudedoLauncherCNetplayLobby* out) -> int32_t {
        if (i < 0 || (size_t)i >= F(u)->lobbies.size())
            return 0;
        *out = F(u)->lobbies[(size_t)i];
        return 1;
    };
    // The text is written whatever local_ip_ok says, so a test can pair a failing result with any
    // text. public_ip works the same way.
    t.local_ip = [](void* u, char* buf, int32_t size) -> int32_t {
        rec(u, "local_ip");
        put(buf, size, F(u)->local_ip);
        return F(u)->local_ip_ok;
    };
    t.public_ip = [](void* u, char* buf, int32_t size) -> int32_t {
        rec(u, "public_ip");
        put(buf, size, F(u)->public_ip);
        return F(u)->public_ip_ok;
    };
    t.host_lobby = [](void* u, const char* name, const char* endpoint, const char* password,
                      const DudedoLauncherCSettings*, int32_t lan, int32_t max) -> int32_t {
        FakeNetplay* f = F(u);
        // The password is kept out of the log line and can be checked through host_password. The
        // settings are ignored.
        rec(u, std::string("host_lobby ") + name + " " + endpoint + " " + std::to_string(lan) + " " +
                   std::to_string(max));
        f->host_name = name;
        f->host_endpoint = endpoint;
        f->host_password = password;
        f->host_lan = lan;
        f->host_max = max;
        // A result of 0 counts as success, and only then does the fake enter the lobby as host.
        // The arguments above are kept for a failed attempt too.
        if (f->host_result == 0)
            f->in_lobby = f->is_host = 1;
        return f->host_result;
    };
    t.join_lobby = [](void* u, const DudedoLauncherCNetplayLobby* l, const char* password,
                      const char* bind) -> int32_t {
        FakeNetplay* f = F(u);
        // Only the lobby's id is logged; the password and bind text are kept in fields.
        rec(u, std::string("join_lobby ") + l->id);
        f->join_id = l->id;
        f->join_password = password;
        f->join_bind = bind;
        // Joining sets in_lobby alone and leaves is_host as it was.
        if (f->join_result == 0)
            f->in_lobby = 1;
        return f->join_result;
    };
    t.leave_lobby = [](void* u) { rec(u, "leave_lobby"); F(u)->in_lobby = 0; };
    t.in_lobby = [](void* u) { return (int32_t)F(u)->in_lobby; };
    t.is_host = [](void* u) { return (int32_t)F(u)->is_host; };
    t.member_count = [](void* u) { return (int32_t)F(u)->members.size(); };
    t.member_get = [](void* u, int32_t i, DudedoLauncherCNetplayMember* out) -> int32_t {
        if (i < 0 || (size_t)i >= F(u)->members.size())
            return 0;
        *out = F(u)->members[(size_t)i];
        return 1;
    };
    // Logs both numbers, as in "move_member 2 0", and leaves the order of members unchanged.
    t.move_member = [](void* u, int32_t a, int32_t b) { rec(u, n("move_member", a) + " " + std::to_string(b)); };
    t.set_mods_ready = [](void* u, int32_t v) { rec(u, n("set_mods_ready", v)); };
    // Returns the preset result without raising launch_ready, so the test controls when a launch
    // is due.
    t.start_match = [](void* u, const DudedoLauncherCSettings*) {
        rec(u, "start_match");
        return (int32_t)F(u)->start_result;
    };
    t.launch_ready = [](void* u) { return (int32_t)F(u)->launch_ready; };
    t.launch_taken = [](void* u) { rec(u, "launch_taken"); };
    // The configuration is copied out even when launch_config_ok is 0.
    t.launch_config = [](void* u, NetplayConfig* out) -> int32_t {
        rec(u, "launch_config");
        *out = F(u)->launch_config;
        return F(u)->launch_config_ok;
    };
    t.local_address_get = [](void* u, int32_t i, DudedoLauncherCNetplayLocalAddress* out) -> int32_t {
        if (i < 0 || (size_t)i >= F(u)->addresses.size())
            return 0;
        *out = F(u)->addresses[(size_t)i];
        return 1;
    };
    t.kick_member = [](void* u, int32_t s) { rec(u, n("kick_member", s)); };
    t.last_error = [](void* u) { return F(u)->last_error.c_str(); };
    // Empties the string behind the pointer that last_error hands out, so text needed later must
    // be copied before this call.
    t.clear_last_error = [](void* u) { rec(u, "clear_last_error"); F(u)->last_error.clear(); };
    t.input_delay = [](void* u) { return (int32_t)F(u)->input_delay; };
    // Stores the value as given, with no range check, so that the matching query returns it next.
    // The rollback, prediction, multitap and lobby kind setters follow the same pattern.
    t.set_input_delay = [](void* u, int32_t v) { rec(u, n("set_input_delay", v)); F(u)->input_delay = v; };
    t.lobby_flag = [](void* u) { return (int32_t)F(u)->lobby_flag; };
    t.max_players = [](void* u) { return (int32_t)F(u)->max_players; };
    t.relay_forced = [](void* u) { return (int32_t)F(u)->relay; };
    t.rollback_enabled = [](void* u) { return (int32_t)F(u)->rollback; };
    t.set_rollback_enabled = [](void* u, int32_t v) { rec(u, n("set_rollback_enabled", v)); F(u)->rollback = v; };
    t.input_prediction = [](void* u) { return (int32_t)F(u)->input_prediction; };
    t.set_input_prediction = [](void* u, int32_t v) {
        rec(u, n("set_input_prediction", v));
        F(u)->input_prediction = v;
    };
    t.multitap_analog = [](void* u) { return (int32_t)F(u)->multitap; };
    t.set_multitap_analog = [](void* u, int32_t v) { rec(u, n("set_multitap_analog", v)); F(u)->multitap = v; };
    t.connecting = [](void* u) { return (int32_t)F(u)->connecting; };
    t.cancel_mod_download = [](void* u) { rec(u, "cancel_mod_download"); };
    t.mod_download_progress = [](void* u) { return (int32_t)F(u)->download_progress; };
    // The result follows from the text: a non-empty transfer_error gives 1. With no error the
    // buffer is still written, as an empty string.
    t.mod_transfer_error = [](void* u, char* buf, int32_t size) -> int32_t {
        put(buf, size, F(u)->transfer_error);
        return F(u)->transfer_error.empty() ? 0 : 1;
    };
    t.link_supported = [](void* u) { return (int32_t)F(u)->link_supported; };
    t.lobby_kind = [](void* u) { return (int32_t)F(u)->lobby_kind; };
    t.set_lobby_kind = [](void* u, int32_t k) { rec(u, n("set_lobby_kind", k)); F(u)->lobby_kind = k; };
    t.mod_plan_changed = [](void* u) { rec(u, "mod_plan_changed"); };
    t.mod_plan_count = [](void* u) { return (int32_t)F(u)->plan.size(); };
    t.mod_plan_get = [](void* u, int32_t i, DudedoLauncherCNetplayModPlanEntry* out) -> int32_t {
        if (i < 0 || (size_t)i >= F(u)->plan.size())
            return 0;
        *out = F(u)->plan[(size_t)i];
        return 1;
    };
    t.mods_missing = [](void* u) { return (int32_t)F(u)->mods_missing; };
    // Neither the progress nor mods_missing moves by itself; a test steps them by hand.
    t.start_mod_download = [](void* u) {
        rec(u, "start_mod_download");
        return (int32_t)F(u)->download_result;
    };
    // Returns the preset answer and leaves the seats in members alone, as request_swap does.
    t.request_seat = [](void* u, int32_t s) {
        rec(u, n("request_seat", s));
        return (int32_t)F(u)->request_seat_result;
    };
    t.request_swap = [](void* u, int32_t s) {
        rec(u, n("request_swap", s));
        return (int32_t)F(u)->request_swap_result;
    };
    t.incoming_swap = [](void* u, char* name, int32_t size, int32_t* seat) -> int32_t {
        // Without a pending request the callback returns before writing, so name and seat keep the
        // caller's values.
        if (!F(u)->incoming)
            return 0;
        put(name, size, F(u)->incoming_name);
        *seat = F(u)->incoming_seat;
        return 1;
    };
    // Either answer ends the pending request, so incoming_swap returns 0 from then on; which
    // answer it was can be read from the log.
    t.answer_swap = [](void* u, int32_t a) { rec(u, n("answer_swap", a)); F(u)->incoming = 0; };
    t.swap_state = [](void* u) { return (int32_t)F(u)->swap_state; };
    t.clear_swap = [](void* u) { rec(u, "clear_swap"); F(u)->swap_state = 0; };
}

// The texts must not be null, as they go straight to snprintf; each is cut to its field. Fields
// without a parameter stay zero.
DudedoLauncherCNetplayLobby fake_lobby(const char* id, const char* name, const char* game, int players, int max,
                                       int locked, int latency, int kind)
{
    DudedoLauncherCNetplayLobby l;
    std::memset(&l, 0, sizeof l);
    std::snprintf(l.id, sizeof l.id, "%s", id);
    std::snprintf(l.name, sizeof l.name, "%s", name);
    std::snprintf(l.game, sizeof l.game, "%s", game);
    l.players = players;
    l.max_players = max;
    l.locked = locked;
    l.latency_ms = latency;
    l.kind = kind;
    return l;
}

DudedoLauncherCNetplayMember fake_member(unsigned seat, const char* name, int is_host, int is_local, int latency,
                                         int mods_ready)
{
    DudedoLauncherCNetplayMember m;
    std::memset(&m, 0, sizeof m);
    m.seat = seat;
    std::snprintf(m.name, sizeof m.name, "%s", name);
    // The flags are stored as passed, not reduced to 0 or 1.
    m.is_host = (uint32_t)is_host;
    m.is_local = (uint32_t)is_local;
    m.latency_ms = latency;
    m.mods_ready = (uint32_t)mods_ready;
    return m;
}

} // namespace kvtest
