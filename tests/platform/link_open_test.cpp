// Web links go out through xdg-open (a recording stand-in on PATH) as one
// argument, and only when they are plain http(s) addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "fake_dialog.h"
#include "platform/link_open.h"
#include "sign_wait.h"
#include "test_files.h"

TEST(LinkOpen, OnlyPlainHttpLinksAreAccepted)
{
    const struct {
        const char* url;
        int want;
    } cases[] = {
        {"https://example.org/vale?x=1&y=2", 1}, {"http://example.org", 1},  {"https://", 0},
        {"file:///etc/passwd", 0},               {"--help", 0},              {"HTTPS://example.org", 0},
        {"https://exa mple.org", 0},             {"https://a.org/\tb", 0},   {"https://a.org/\nb", 0},
        {"https://a.org/\x7f", 0},               {"javascript:alert(1)", 0}, {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform_link_acceptable(c.url), c.want) << (c.url ? c.url : "(null)");
}

TEST(LinkOpen, TheLinkIsXdgOpensOneArgumentAndAMissingToolIsOneLine)
{
    const std::string dir = kvtest::make_temp_dir("linkopen");
    {
        kvtest::FakeDialog tool(dir, "xdg-open", {""});
        // A shell would split this at the semicolon, expand $(c) and consume the quotes, so an
        // unchanged argument shows that none interpreted it.
        const std::string url = "https://example.org/a;b$(c)'d\"e";
        ASSERT_EQ(platform_open_link(url.c_str()), 1);
        // The tool is started in the background.
        std::vector<std::string> args;
        // The call can return 1 before the tool has recorded anything, so the arguments are read
        // again until two are there; runs() is checked first because run 1 may not exist yet.
        kvtest::wait_for_sign([&] {
            args = tool.runs() ? tool.args(1) : std::vector<std::string>();
            return args.size() >= 2;
        });
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[1], url);

        kvtest::CapturedStderr captured_err;
        EXPECT_EQ(platform_open_link("file:///etc/passwd"), 0);
        EXPECT_NE(captured_err.text(), "");
        // Still 1 from the accepted link: the refused one started nothing.
        EXPECT_EQ(tool.runs(), 1);
    }
    {
        const std::string empty = kvtest::make_temp_dir("linkopen_none");
        kvtest::FakeDialog none(empty, "nothing", {});
        kvtest::CapturedStderr captured_err;
        EXPECT_EQ(platform_open_link("https://example.org"), 0);
        const std::string err = captured_err.text();
        EXPECT_NE(err.find("xdg-open"), std::string::npos);
        // One newline means the failure is reported once, on a single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        kvtest::remove_tree(empty);
    }
    kvtest::remove_tree(dir);
}
