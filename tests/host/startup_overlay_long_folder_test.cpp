// A game with the overlay cache on, kept in a long folder: where the
// system takes the paths of the cache's files the capture store and the
// module cache are used whole in the program's folder; where it cannot,
// the game runs with its overlays in the interpreter and standard error
// says why once. Either way nothing is made outside the program's folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "case_names.h"
#include "disc_builder.h"
#include "overlays/overlay_loader.h"
#include "platform/fs.h"
#include "startup_fixture.h"

namespace {

// The program's folder of `bytes` bytes below a fresh scratch folder (top),
// made and entered one name at a time (a path longer than the system takes
// cannot be made or entered by name): the working folder while the test
// runs.
class DeepFolder {
public:
    explicit DeepFolder(size_t bytes) : top_(kvtest::make_temp_dir("ovl_long"))
    {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            std::abort();
        old_cwd_ = cwd;
        dir_ = top_;
        int fd = open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd >= 0 && dir_.size() < bytes) {
            const size_t left = bytes - dir_.size() - 1;
            const std::string name(left > 200 ? (left - 200 >= 2 ? 200 : left - 2) : left, 'f');
            dir_ += "/" + name;
            rel_ += (rel_.empty() ? "" : "/") + name;
            const int next = mkdirat(fd, name.c_str(), 0755) == 0
                                 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                 : -1;
            close(fd);
            fd = next;
        }
        if (fd < 0 || fchdir(fd) != 0)
            std::abort();
        close(fd);
    }
    ~DeepFolder()
    {
        if (chdir(old_cwd_.c_str()) == 0)
            kvtest::remove_tree(top_);
    }
    const std::string& dir() const { return dir_; }
    const std::string& top() const { return top_; }
    // The program's folder below top, as names joined by '/'.
    const std::string& below_top() const { return rel_; }

private:
    std::string top_, dir_, rel_, old_cwd_;
};

// Every entry below top, walked through descriptors (no path of the tree
// is ever opened whole), without what lies inside the program's folder:
// the names joined by '/'.
void entries_below(int fd, const std::string& rel, const std::string& program, std::vector<std::string>& out)
{
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        out.push_back(rel + " (cannot be listed)");
        return;
    }
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        const std::string path = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        if (path == program)
            continue;
        out.push_back(path);
        const int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            entries_below(sub, path, program, out);
    }
    closedir(d);
}

std::vector<std::string> outside(const DeepFolder& f)
{
    std::vector<std::string> out;
    const int fd = open(f.top().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        entries_below(fd, "", f.below_top(), out);
    std::sort(out.begin(), out.end());
    return out;
}

struct Place {
    const char* name;
    size_t bytes;
    const char* refusal; // null: the cache is used whole
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

class OverlayCacheInALongFolder : public ::testing::TestWithParam<Place> {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("PSX_NO_LAUNCHER");
        unsetenv("PSX_HEADLESS");
        for (const char* v : {"PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD",
                              "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD"})
            unsetenv(v);
        fake_backend_install();
    }
    void TearDown() override { runtime_paths_set_module_path_for_tests(nullptr); }
};

TEST_P(OverlayCacheInALongFolder, UsesTheFolderWholeOrRunsInTheInterpreterSayingWhy)
{
    const Place& place = GetParam();
    DeepFolder f(place.bytes);
    ASSERT_EQ(f.dir().size(), place.bytes);
    const std::string exe = f.dir() + "/kestrovan";
    runtime_paths_set_module_path_for_tests(exe.c_str());
    // The game's description, BIOS and disc in the folder above the build,
    // where the program finds game.toml however long its own folder is.
    std::string toml = kvstart::kGameToml;
    toml.insert(std::strlen("[game]\n"), "id = \"SLUS_000.01\"\n");
    kvtest::write_text(f.top() + "/game.toml",
                       toml + "[runtime]\noverlay_cache = true\noverlay_autocompile_cmd = \"/bin/true\"\n");
    ASSERT_EQ(fake_bios_write_file((f.top() + "/scph1001.bin").c_str(), 2), 0);
    kvtest::write_bytes(f.top() + "/game.bin", kvtest::raw_pattern_image(64));
    const std::vector<std::string> before = outside(f);

    const kvstart::CapturedRun run = kvstart::run_main_captured(
        exe, {"--headless", "--bios", f.top() + "/scph1001.bin", "--disc", f.top() + "/game.bin"});
    ASSERT_EQ(run.rc, 0) << run.err;
    const std::string interpreted = "kestrovan: overlays run in the interpreter: ";
    EXPECT_FALSE(kvstart::contains(run.err, "overlay cache init failed")) << run.err;
    if (!place.refusal) {
        EXPECT_FALSE(kvstart::contains(run.err, interpreted)) << run.err;
        EXPECT_TRUE(kvstart::contains(run.out, "kestrovan: additive overlay capture store = " + f.dir() +
                                                   "/overlay_captures.json (+ .d history)\n"))
            << run.out;
        EXPECT_TRUE(kvstart::contains(run.out, "; cache=" + f.dir() + "/cache; captures=" + f.dir() +
                                                   "/overlay_captures.json\n"))
            << run.out;
        int32_t active = 0;
        std::vector<char> cache(PLATFORM_PATH_BYTES);
        overlay_loader_get_status(&active, nullptr, nullptr, cache.data(), (int32_t)cache.size(), nullptr, 0, nullptr,
                                  0, nullptr, nullptr, nullptr);
        EXPECT_EQ(active, 1);
        EXPECT_EQ(std::string(cache.data()), f.dir() + "/cache");
        // The module cache's own folder, made whole where it belongs.
        struct stat st;
        EXPECT_EQ(stat("cache/SLUS_000.01/datashards", &st), 0);
    } else {
        EXPECT_EQ(kvtest::count_of(run.err, interpreted), 1u) << run.err;
        EXPECT_TRUE(kvstart::contains(run.err, interpreted + "the overlay cache " + f.dir() +
                                                   "/cache cannot be used: " + place.refusal + "\n"))
            << run.err;
        EXPECT_FALSE(kvstart::contains(run.out, "additive overlay capture store")) << run.out;
        EXPECT_FALSE(kvstart::contains(run.out, "overlay autocompile enabled")) << run.out;
    }
    // Nothing was made outside the program's folder.
    EXPECT_EQ(outside(f), before);
}

INSTANTIATE_TEST_SUITE_P(Startup, OverlayCacheInALongFolder,
                         ::testing::Values(Place{"FolderOf1014Bytes", 1014, nullptr},
                                           Place{"FolderOf1100Bytes", 1100, nullptr},
                                           Place{"FolderOf4200Bytes", 4200, "its name is too long (at most 4095 bytes)"}),
                         kvtest::CaseName());

} // namespace
