// The character type Xlib reads window titles (and the player's typing) in:
// it takes it from LC_CTYPE when SDL opens the display. A machine or a
// service with no locale set runs in "C", where Xlib cannot say a title in
// Vietnamese; the program sets LC_CTYPE from the environment, or to a UTF-8
// one when the environment's is not, and leaves numbers in "C". Each case
// opens a real window on the tests' X server in a fresh process (the locale
// is set once a process) whose environment sets the locale as the case
// says, and xprop reads the title back from the server.
#include <gtest/gtest.h>

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "case_names.h"
#include "fresh_process.h"
#include "platform/process.h"
#include "platform/sdl_core.h"
#include "platform/sdl_video.h"
#include "window_capture.h"
#include "xvfb_server.h"

namespace {

struct TitleCase {
    const char* name;
    // The locale variables the environment sets (all others unset).
    std::vector<std::pair<const char*, const char*>> env;
    const char* title;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

// What xprop, in a UTF-8 locale of its own, says of the window's titles.
std::string xprop_titles(unsigned long window)
{
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    const char* argv[] = {"xprop", "-id", id, "_NET_WM_NAME", "WM_NAME", nullptr};
    const char* env[] = {"LC_ALL=C.UTF-8", nullptr};
    int32_t out = -1;
    int64_t pid = 0;
    if (platform_process_start_piped(argv, env, nullptr, &out, &pid) != 0)
        return "xprop could not be started (x11-utils)";
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)n);
    close(out);
    int32_t code = -1;
    platform_process_wait(pid, &code);
    return text;
}

void title_seen_by_the_server(const TitleCase& c)
{
    for (const char* v : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE", "LC_NUMERIC"})
        unsetenv(v);
    for (const auto& [name, value] : c.env)
        setenv(name, value, 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C") << "numbers stay in \"C\"";
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", 2.5);
    EXPECT_STREQ(number, "2.5");
    SDL_Window* window = SDL_CreateWindow(c.title, 320, 200, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    const unsigned long id = kvtest::window_x11_id(window);
    ASSERT_NE(id, 0u);
    const std::string seen = xprop_titles(id);
    const std::string quoted = std::string(" = \"") + c.title + "\"\n";
    EXPECT_NE(seen.find("_NET_WM_NAME(UTF8_STRING)" + quoted), std::string::npos) << seen;
    const size_t wm_name = seen.find("\nWM_NAME(");
    EXPECT_TRUE(wm_name != std::string::npos && seen.find(quoted, wm_name) != std::string::npos) << seen;
    SDL_DestroyWindow(window);
    SDL_Quit();
    // The fresh process's failures reach the test's report through its
    // standard error.
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "LC_CTYPE %s (%s), LC_NUMERIC %s; xprop says:\n%s", std::setlocale(LC_CTYPE, nullptr),
                     nl_langinfo(CODESET), std::setlocale(LC_NUMERIC, nullptr), seen.c_str());
}

class WindowTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(WindowTitle, TheServerHoldsTheTitleAsWritten)
{
    // The fresh process runs this body again: it uses the server the test
    // program started.
    if (!::testing::internal::InDeathTestChild())
        ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    KV_IN_FRESH_PROCESS(title_seen_by_the_server(GetParam()));
}

const char kVietnamese[] = "Ti\u1EBFng Vi\u1EC7t";
const char kCyrillic[] = "\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440";

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowTitle,
    ::testing::Values(TitleCase{"VietnameseWithNoLocaleSet", {}, kVietnamese},
                      TitleCase{"CyrillicWithNoLocaleSet", {}, kCyrillic},
                      TitleCase{"VietnameseInPosix", {{"LANG", "POSIX"}}, kVietnamese},
                      TitleCase{"VietnameseInALocaleNotInstalled", {{"LANG", "vi_VN.UTF-8"}}, kVietnamese},
                      TitleCase{"VietnameseInTheEnvironmentsUtf8", {{"LC_ALL", "C.UTF-8"}}, kVietnamese}),
    [](const ::testing::TestParamInfo<TitleCase>& i) { return std::string(i.param.name); });

} // namespace
