// The stand-in dialog the launcher and dialog tests wait on: a test that
// polls the run count and then reads that run's arguments (or polls the
// argument file itself) must never find a file missing or half written,
// however the machine schedules the script.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_dialog.h"
#include "platform/process.h"
#include "test_files.h"

namespace {

// What the folder saw, in order: {event mask, file name}.
std::vector<std::pair<uint32_t, std::string>> drain(int fd)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            out.emplace_back(e->mask, e->len ? std::string(e->name) : std::string());
            at += (ssize_t)(sizeof(inotify_event) + e->len);
        }
    }
    return out;
}

TEST(FakeDialog, EachRunsArgumentsAppearWholeBeforeItsCount)
{
    const std::string dir = kvtest::make_temp_dir("fake_dialog");
    {
        kvtest::FakeDialog tool(dir, "zenity", {"first", "second"});
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
        const std::string program = dir + "/zenity";
        const std::vector<std::vector<const char*>> runs = {
            {program.c_str(), "--file-selection", "--title=Pick \"it\"", nullptr},
            {program.c_str(), "two words", "", nullptr},
        };
        for (const auto& argv : runs) {
            int32_t code = -1;
            ASSERT_EQ(platform_process_run(argv.data(), &code), 0);
            EXPECT_EQ(code, 0);
        }
        const auto events = drain(fd);
        close(fd);

        // "count" and "args.<n>" come into being only by a rename, so a
        // reader finds either nothing or the whole file; run n's arguments
        // are in place before the count says n.
        int counted = 0;
        std::vector<bool> args_in(runs.size() + 1, false);
        for (const auto& [mask, name] : events) {
            const bool watched = name == "count" || name.rfind("args.", 0) == 0;
            if (!watched)
                continue;
            EXPECT_TRUE(mask & IN_MOVED_TO) << name << " written in place (event mask " << std::hex << mask << ")";
            if (!(mask & IN_MOVED_TO))
                continue;
            if (name == "count") {
                ++counted;
                ASSERT_LT((size_t)counted, args_in.size());
                EXPECT_TRUE(args_in[(size_t)counted]) << "run " << counted << " counted before its arguments";
            } else {
                const int n = std::stoi(name.substr(5));
                ASSERT_GE(n, 1);
                ASSERT_LT((size_t)n, args_in.size());
                args_in[(size_t)n] = true;
            }
        }
        EXPECT_EQ(counted, 2);
        EXPECT_EQ(tool.runs(), 2);
        EXPECT_EQ(tool.args(1), (std::vector<std::string>{program, "--file-selection", "--title=Pick \"it\""}));
        EXPECT_EQ(tool.args(2), (std::vector<std::string>{program, "two words", ""}));
        // Nothing written aside is left over; each run's locale is kept.
        EXPECT_EQ(kvtest::list_dir(dir), (std::vector<std::string>{"answers", "args.1", "args.2", "count", "locale.1",
                                                                   "locale.2", "zenity"}));
    }
    kvtest::remove_tree(dir);
}

} // namespace
