// The netplay pages' test bed: a model whose game information hands over
// the fake netplay table, a temporary working folder, headless frames and
// mouse steps at drawn texts.
#ifndef KESTROVAN_TESTS_LAUNCHER_NETPLAY_TEST_UTIL_H
#define KESTROVAN_TESTS_LAUNCHER_NETPLAY_TEST_UTIL_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_netplay.h"
#include "headless_gui.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_udp_port.h"
#include "launcher_test_util.h"

namespace kvnet {

// A text as the test font draws it: each UTF-8 sequence beyond ASCII as '?'.
inline std::string as_drawn(const char* s)
{
    std::string out;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(s); *c; c++)
        if (*c < 0x80)
            out += (char)*c;
        else if ((*c & 0xC0) == 0xC0)
            out += '?';
    return out;
}
inline bool has(const std::string& text, const char* part) { return text.find(as_drawn(part)) != std::string::npos; }

// The centre of the n-th place (0 first) the text was drawn in the last
// frame.
inline bool find_nth(const char* text, int nth, float* x, float* y)
{
    const std::vector<kvtest::DrawnText> at = kvtest::drawn_text_places(text);
    if (nth < 0 || nth >= (int)at.size())
        return false;
    *x = at[nth].x;
    *y = at[nth].y;
    return true;
}

// The text the last frame drew, read back from its draw data: ImGui's log
// stops at the end of the first popup, and these pages are mostly popups.
// Runs of glyphs on one baseline become lines; the test font is monospaced,
// so the pen advance tells the blanks. Glyphs the font lacks read as '?'.
inline std::string drawn_text()
{
    const ImDrawData* dd = ImGui::GetDrawData();
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    std::map<std::pair<float, float>, const ImFontGlyph*> by_uv;
    for (const ImFontGlyph& g : font->Glyphs)
        if (g.Visible)
            by_uv[{g.U0, g.V0}] = &g;
    const float adv = font->FindGlyph('a')->AdvanceX;
    std::string out;
    for (int l = 0; dd && l < dd->CmdListsCount; l++) {
        const ImVector<ImDrawVert>& v = dd->CmdLists[l]->VtxBuffer;
        float pen = 0, base = -1e9f;
        for (int j = 0; j + 3 < v.Size;) {
            auto it = by_uv.find({v[j].uv.x, v[j].uv.y});
            if (it == by_uv.end() || v[j + 2].uv.x != it->second->U1 || v[j + 2].uv.y != it->second->V1) {
                j++;
                continue;
            }
            const ImFontGlyph* g = it->second;
            const float x = v[j].pos.x - g->X0, y = v[j].pos.y - g->Y0;
            if (y != base || x < pen - 0.5f) {
                out += '\n';
            } else {
                for (int k = (int)((x - pen) / adv + 0.5f); k > 0; k--)
                    out += ' ';
            }
            out += (char)g->Codepoint;
            base = y;
            pen = x + g->AdvanceX;
            j += 4;
        }
        out += '\n';
    }
    return out;
}

// A UDP port held on loopback for the test's life.
class HeldPort {
public:
    explicit HeldPort(int port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~HeldPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// A UDP port the kernel hands out now (a bind to port 0), released again:
// free unless another program takes it in between.
inline int ephemeral_port()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? ntohs(a.sin_port) : -1;
}

// Two free neighbouring ports, searched upward from one the kernel hands
// out, for tests that hold one.
inline int free_pair()
{
    const int start = ephemeral_port();
    for (int p = start; start > 0 && p < start + 400 && p < 65535; p++)
        if (launcher_udp_port_available(p) && launcher_udp_port_available(p + 1))
            return p;
    return -1;
}

class Bed : public ::testing::Test {
protected:
    void SetUp() override
    {
        np_pages_reset();
        th = launcher_theme_for_system("psx");
        make(2, "Ada");
    }
    void TearDown() override { np_pages_reset(); }

    void make(int players, const char* name)
    {
        info = kvlaunch::psx_info();
        info.netplay_offered = 1;
        info.netplay = &np.table;
        info.max_players = players;
        settings = kvlaunch::zero_settings();
        std::snprintf(settings.player_name, sizeof settings.player_name, "%s", name);
        m = kvlaunch::make_model();
        launcher_model_init(m.get(), &settings, &info, nullptr);
    }
    void disc_ok()
    {
        m->rom_set = 1;
        m->disc_check.verdict = 1;
        m->disc_check.netplay_ok = 1;
        std::snprintf(m->disc_check.fingerprint, sizeof m->disc_check.fingerprint, "%s", "9f3c");
    }

    std::string frame(const std::function<void()>& draw)
    {
        gui.frame(draw, 1200, 860);
        return drawn_text();
    }
    std::string page() { return frame([&] { draw_netplay(m.get(), &th); }); }
    std::string host() { return frame([&] { draw_netplay_host_modal(m.get(), &th); }); }
    std::string room() { return frame([&] { draw_netplay_room_modal(m.get(), &th); }); }
    std::string shell() { return frame([&] { draw_netplay_shell_dialogs(m.get(), &th); }); }

    // Mouse steps: the pointer at (x, y) with the button down or up for
    // the next frame.
    void mouse(float x, float y, bool down)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
    }
    // Clicks the n-th drawn place of a text over two frames of draw.
    bool click(const char* text, const std::function<std::string()>& draw, int nth = 0)
    {
        float x, y;
        if (!find_nth(text, nth, &x, &y))
            return false;
        mouse(x, y, true);
        draw();
        mouse(x, y, false);
        draw();
        return true;
    }
    // Hovers the n-th drawn place of a text for half a second of frames;
    // returns the last frame's text.
    std::string hover(const char* text, const std::function<std::string()>& draw, int nth = 0)
    {
        float x, y;
        if (!find_nth(text, nth, &x, &y))
            return "";
        mouse(x, y, false);
        std::string t;
        for (int i = 0; i < 40; i++)
            t = draw();
        return t;
    }

    kvlaunch::WorkFolders work;
    kvtest::FakeNetplay np;
    DudedoLauncherCGameInfo info{};
    DudedoLauncherCSettings settings{};
    std::unique_ptr<LauncherModel> m;
    LauncherTheme th{};
    kvtest::HeadlessGui gui{1280, 900};
};

} // namespace kvnet

#endif
