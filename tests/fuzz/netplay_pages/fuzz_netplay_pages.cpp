// What reaches the netplay pages from outside: the preferences file and
// every record and text the netplay provider hands over (lobbies, members,
// local addresses, plan entries, error codes, URLs, swap names, transfer
// errors), filled from the input without terminators. The page and the
// room are drawn in a headless ImGui frame; texts must come out cut and
// terminated and the seat view in range.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "imgui.h"
#include "launcher/launcher_netplay.h"

namespace {

// A cursor over the fuzz input that never runs dry: reads wrap to the start, so the provider
// callbacks can draw as many bytes as the launcher asks for. An empty input yields zeros.
struct Input {
    const uint8_t* data = nullptr;
    size_t size = 0, at = 0;
    void fill(void* out, size_t n)
    {
        uint8_t* o = static_cast<uint8_t*>(out);
        // With size 3 and at 2, a four-byte fill takes bytes 2, 0, 1, 2 and leaves at at 6, so the
        // next fill starts at byte 0. The size test also keeps the modulo from dividing by zero.
        for (size_t i = 0; i < n; i++)
            o[i] = size ? data[(at + i) % size] : 0;
        at += n;
    }
    // Uses up one input byte and returns 0 to mod - 1; mod must be positive.
    int32_t small(int32_t mod)
    {
        uint8_t b = 0;
        fill(&b, 1);
        return (int32_t)(b % mod);
    }
};

Input s_in;
// One slot per caller of raw_text, so a returned pointer keeps its text until the same slot is
// filled again.
char s_text[4][300];

const char* raw_text(int which)
{
    // The input may hold zeros, so the text can end earlier; the terminator written next only caps
    // it at 299 characters.
    s_in.fill(s_text[which], sizeof s_text[which] - 1);
    s_text[which][sizeof s_text[which] - 1] = '\0';
    return s_text[which];
}

void check_text(const char* s, size_t size)
{
    // strnlen gives size when no NUL lies within the buffer, so a text filling it completely traps
    // too.
    if (strnlen(s, size) >= size)
        __builtin_trap();
}

DudedoLauncherCNetplayCallbacks make_table()
{
    DudedoLauncherCNetplayCallbacks t;
    // Callbacks not assigned below stay null.
    std::memset(&t, 0, sizeof t);
    // The lambdas capture nothing, as plain function pointers require, and read s_in instead. One
    // table therefore serves every run.
    t.lobby_url = [](void*) { return raw_text(0); };
    t.connected = [](void*) { return s_in.small(2); };
    t.connecting = [](void*) { return s_in.small(2); };
    // Gives -1 to 10, so a negative count is covered as well as an empty list.
    t.lobby_count = [](void*) { return s_in.small(12) - 1; };
    t.lobby_get = [](void*, int32_t, DudedoLauncherCNetplayLobby* out) -> int32_t {
        // Overwrites the whole record, numbers and texts alike, so its strings may lack a
        // terminator.
        s_in.fill(out, sizeof *out);
        return 1;
    };
    t.local_address_get = [](void*, int32_t, DudedoLauncherCNetplayLocalAddress* out) -> int32_t {
        s_in.fill(out, sizeof *out);
        // The record is filled before the answer is picked, so a refusal also leaves input bytes
        // in it.
        return s_in.small(4) != 0;
    };
    t.local_ip = [](void*, char* buf, int32_t size) -> int32_t {
        // Fills the buffer to its last byte, leaving no room kept for a terminator.
        s_in.fill(buf, (size_t)size);
        return 1;
    };
    t.public_ip = [](void*, char* buf, int32_t size) -> int32_t {
        s_in.fill(buf, (size_t)size);
        return 1;
    };
    t.in_lobby = [](void*) { return 1; };
    t.is_host = [](void*) { return s_in.small(2); };
    t.max_players = [](void*) {
        int32_t v;
        // Any 32-bit value, negative ones included, unlike the small counts elsewhere.
        s_in.fill(&v, sizeof v);
        return v;
    };
    t.member_count = [](void*) { return s_in.small(12); };
    t.member_get = [](void*, int32_t, DudedoLauncherCNetplayMember* out) -> int32_t {
        s_in.fill(out, sizeof *out);
        return 1;
    };
    t.last_error = [](void*) { return raw_text(1); };
    t.lobby_kind = [](void*) { return s_in.small(3); };
    t.link_supported = [](void*) { return s_in.small(2); };
    t.mod_plan_count = [](void*) { return s_in.small(6); };
    t.mod_plan_get = [](void*, int32_t, DudedoLauncherCNetplayModPlanEntry* out) -> int32_t {
        s_in.fill(out, sizeof *out);
        return 1;
    };
    t.mods_missing = [](void*) { return s_in.small(3); };
    // Gives -10 to 109, overshooting a percentage at both ends.
    t.mod_download_progress = [](void*) { return s_in.small(120) - 10; };
    t.mod_transfer_error = [](void*, char* buf, int32_t size) -> int32_t {
        s_in.fill(buf, (size_t)size);
        return 1;
    };
    t.incoming_swap = [](void*, char* name, int32_t size, int32_t* seat) -> int32_t {
        s_in.fill(name, (size_t)size);
        s_in.fill(seat, sizeof *seat);
        return s_in.small(2);
    };
    t.swap_state = [](void*) { return s_in.small(4) - 1; };
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ImGuiContext* ctx = nullptr;
    if (!ctx) {
        ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Keeps ImGui from loading or saving its settings file, which would carry state between
        // runs.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280, 900);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        // Builds the font atlas, which NewFrame needs when no renderer backend has done it; the
        // pixels themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    // The first part is the preferences file, the rest feeds the provider.
    const size_t split = size ? data[0] % (size + 1) : 0;
    static LauncherModel m;
    // The model is static, so it must be cleared before the preferences are applied or values from
    // the previous input would remain.
    launcher_model_clear(&m);
    np_prefs_apply_text(&m, reinterpret_cast<const char*>(data), split);
    check_text(m.lobby_url, sizeof m.lobby_url);
    check_text(m.preferred_ip, sizeof m.preferred_ip);
    check_text(m.detected_ip, sizeof m.detected_ip);
    check_text(m.host_port, sizeof m.host_port);

    // With size 10 and a first byte of 25, split is 25 % 11 = 3: the preferences get bytes 0 to 2
    // and the provider bytes 3 to 9. A split equal to size leaves the provider reading zeros.
    s_in = Input{data + split, size - split, 0};
    static DudedoLauncherCNetplayCallbacks table = make_table();
    m.netplay = &table;
    m.netplay_available = 1;
    m.max_players = 4;
    std::strcpy(m.settings.player_name, "fuzz");

    char msg[160];
    // The source may run to 299 characters against 160 here, so long codes exercise the cut.
    np_error_message(raw_text(2), msg, sizeof msg);
    check_text(msg, sizeof msg);

    np_refresh_host_ip(&m);
    if (m.host_address_count < 0 || m.host_address_count > 8)
        __builtin_trap();
    for (int32_t i = 0; i < m.host_address_count; i++) {
        check_text(m.host_addresses[i].address, sizeof m.host_addresses[i].address);
        check_text(m.host_addresses[i].label, sizeof m.host_addresses[i].label);
    }

    NpSeats seats;
    np_seats_collect(&m, &table, &seats);
    // The bounds must hold whatever max_players and member_count answer.
    if (seats.seat_count < 2 || seats.seat_count > 8 || seats.occupied_count > seats.seat_count)
        __builtin_trap();
    check_text(seats.waiting, sizeof seats.waiting);

    const LauncherTheme th = launcher_theme_for_system("psx");
    m.lobby_list_requested = 1;
    m.net_mods_open = 1;
    static DudedoLauncherCModProvider mods{};
    m.mod_provider = &mods;
    m.lan_lobby = (uint8_t)s_in.small(2);
    s_in.fill(m.lobby_endpoint, sizeof m.lobby_endpoint - 1);
    // Each callback draws fresh bytes, so the second frame can see a provider whose answers
    // changed while ImGui kept its state from the first.
    for (int frame = 0; frame < 2; frame++) {
        ImGui::NewFrame();
        ImGui::Begin("fuzz");
        draw_netplay(&m, &th);
        draw_netplay_room_modal(&m, &th);
        ImGui::End();
        ImGui::Render();
    }
    check_text(m.netplay_status, sizeof m.netplay_status);
    check_text(m.public_ip, sizeof m.public_ip);
    return 0;
}
