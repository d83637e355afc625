// Setup sidecars and the launcher's file utilities: one path per line,
// deleted for an empty value, replaced whole; copies that never leave a cut
// target behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "captured_output.h"
#include "case_names.h"
#include "disc_builder.h"
#include "host/runtime_paths.h"
#include "launcher_test_util.h"
#include "other_user.h"
#include "test_files.h"

namespace {

using kvlaunch::make_model;
using kvlaunch::psx_info;
using kvlaunch::TempDir;
using kvlaunch::write_bytes;

bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

struct Persisted {
    int calls = 0;
    int disc_calls = 0;
    std::string rom, bios;
    std::vector<std::string> discs;
};
Persisted g_persisted;

int32_t on_persist(void*, const char* rom, const char* bios)
{
    g_persisted.calls++;
    g_persisted.rom = rom;
    g_persisted.bios = bios;
    return 0;
}

int32_t on_persist_discs(void*, const char* const* discs, int32_t count, const char* bios)
{
    g_persisted.disc_calls++;
    g_persisted.discs.assign(discs, discs + count);
    g_persisted.bios = bios;
    return 0;
}

// The working folder and the executable's folder are both temporary ones.
class LauncherSidecars : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_persisted = Persisted{};
        gi_ = psx_info();
        gi_.setup_host = 1;
        gi_.persist_setup = on_persist;
        gi_.persist_setup_discs = on_persist_discs;
        gi_.bios_selectable = 1;
    }
    kvlaunch::WorkFolders folders_;
    const TempDir& cwd_ = folders_.cwd();
    const TempDir& exe_ = folders_.exe();
    const std::string& exe_path_ = folders_.exe_path();
    DudedoLauncherCGameInfo gi_;
    std::unique_ptr<LauncherModel> m_ = make_model();
};

TEST_F(LauncherSidecars, SingleDiscWritesOnePathPerFileAndDeletesEmptyBios)
{
    const std::string disc = cwd_.path("game.cue");
    write_bytes(disc, {1});
    write_bytes(cwd_.path("bios.cfg"), {'o', 'l', 'd', '\n'});
    write_bytes(exe_.path("bios.cfg"), {'o', 'l', 'd', '\n'});
    launcher_model_init(m_.get(), nullptr, &gi_, disc.c_str());
    lm_persist_setup_sidecars(m_.get());
    for (const TempDir* d : {&cwd_, &exe_}) {
        EXPECT_EQ(kvtest::read_file(d->path("rom.cfg")), disc + "\n");
        EXPECT_EQ(kvtest::read_file(d->path("disc.cfg")), disc + "\n");
        EXPECT_FALSE(exists(d->path("bios.cfg"))); // OpenBIOS: no file
    }
    EXPECT_EQ(g_persisted.calls, 1);
    EXPECT_EQ(g_persisted.rom, disc);
    EXPECT_EQ(g_persisted.bios, "");
    // No temporary files stay behind.
    EXPECT_EQ(kvtest::list_dir(exe_.dir()).size(), 2u);
}

TEST_F(LauncherSidecars, MultiDiscWritesTheRosterFromDefaults)
{
    const std::string d1 = cwd_.path("Game (Disc 1).cue");
    const std::string d2 = cwd_.path("Game (Disc 2).cue");
    write_bytes(d1, {1});
    const SetupDiscEntry discs[2] = {{1, nullptr, d1.c_str()}, {2, nullptr, d2.c_str()}};
    gi_.discs = discs;
    gi_.disc_count = 2;
    DudedoLauncherCSettings s = kvlaunch::zero_settings();
    std::snprintf(s.bios_path, sizeof s.bios_path, "%s", "/bios/scph1001.bin");
    launcher_model_init(m_.get(), &s, &gi_, d1.c_str());
    std::snprintf(m_->relaunch_path, sizeof m_->relaunch_path, "%s/sub/game", cwd_.dir().c_str());
    ASSERT_EQ(mkdir(cwd_.path("sub").c_str(), 0755), 0);
    lm_persist_setup_sidecars(m_.get());
    EXPECT_EQ(kvtest::read_file(cwd_.path("disc.cfg")), d1 + "\n" + d2 + "\n");
    EXPECT_EQ(kvtest::read_file(cwd_.path("rom.cfg")), d1 + "\n");
    EXPECT_EQ(kvtest::read_file(cwd_.path("bios.cfg")), "/bios/scph1001.bin\n");
    EXPECT_EQ(kvtest::read_file(cwd_.path("sub/disc.cfg")), d1 + "\n" + d2 + "\n");
    EXPECT_EQ(g_persisted.calls, 0);
    ASSERT_EQ(g_persisted.disc_calls, 1);
    EXPECT_EQ(g_persisted.discs, (std::vector<std::string>{d1, d2}));
    EXPECT_EQ(g_persisted.bios, "/bios/scph1001.bin");

    // No roster disc on disk: disc.cfg holds the ROM path.
    const std::string other = cwd_.path("other.cue");
    ASSERT_EQ(unlink(d1.c_str()), 0);
    launcher_model_set_disc_path(m_.get(), 0, cwd_.path("gone.cue").c_str());
    launcher_model_set_rom(m_.get(), other.c_str());
    lm_persist_setup_sidecars(m_.get());
    EXPECT_EQ(kvtest::read_file(cwd_.path("disc.cfg")), other + "\n");
}

// A sidecar that cannot be written (a folder bears its name, or its folder
// is reached through a file) is said once on standard error, with the path
// and the reason, however often the choice is stored again: the launcher
// stores it on every change and around every setup job. Tests run as root,
// so a read-only folder would not stop the write.
struct UnwritableSidecarCase {
    const char* name;
    bool through_file; // the sidecar's folder is reached through a file, else a folder bears its name
};

void PrintTo(const UnwritableSidecarCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class UnwritableSidecar : public LauncherSidecars, public ::testing::WithParamInterface<UnwritableSidecarCase> {};

std::string real(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

TEST_P(UnwritableSidecar, SaysSoOnceWithTheReason)
{
    const UnwritableSidecarCase c = GetParam();
    const std::string disc = cwd_.path("game.cue");
    write_bytes(disc, {1});
    // Where disc.cfg should go, and what stands in the way: the working
    // folder holds a folder of that name, or the build's folder (beside
    // the relaunch target) is a file.
    std::string folder = real(cwd_.dir());
    if (c.through_file) {
        write_bytes(exe_.path("plain"), {1});
        folder = exe_.path("plain");
    } else {
        kvtest::make_dirs(folder + "/disc.cfg/kept");
    }
    const std::string target = folder + "/disc.cfg";
    const std::string why = c.through_file ? std::strerror(ENOTDIR) : std::strerror(EISDIR);

    launcher_model_init(m_.get(), nullptr, &gi_, disc.c_str());
    if (c.through_file)
        std::snprintf(m_->relaunch_path, sizeof m_->relaunch_path, "%s/game", folder.c_str());
    kvtest::CapturedStderr captured_err;
    for (int i = 0; i < 3; i++)
        lm_persist_setup_sidecars(m_.get());
    const std::string err = captured_err.text();
    EXPECT_EQ(kvtest::count_of(err, target + " not written: " + why + "\n"), 1u) << err;
    EXPECT_EQ(kvtest::count_of(err, target), 1u) << err;
    EXPECT_EQ(kvtest::read_file(exe_.path("disc.cfg")), disc + "\n") << "the other places are still written";
}

INSTANTIATE_TEST_SUITE_P(Places, UnwritableSidecar,
                         ::testing::Values(UnwritableSidecarCase{"a folder bears its name", false},
                                           UnwritableSidecarCase{"its folder is a file", true}),
                         kvtest::CaseName());

TEST(LauncherFiles, SidecarInFolder)
{
    TempDir dir("lside");
    EXPECT_EQ(lm_write_sidecar_in_dir((dir.dir() + "/").c_str(), "rom.cfg", "/a/b.cue"), 1);
    EXPECT_EQ(kvtest::read_file(dir.path("rom.cfg")), "/a/b.cue\n");
    EXPECT_EQ(lm_write_sidecar_in_dir(dir.dir().c_str(), "rom.cfg", ""), 1);
    EXPECT_FALSE(exists(dir.path("rom.cfg")));
    EXPECT_EQ(lm_write_sidecar_in_dir(dir.dir().c_str(), "", "x"), 1);
    EXPECT_EQ(lm_write_sidecar_in_dir(dir.path("missing").c_str(), "rom.cfg", "x"), 0);
    EXPECT_EQ(kvtest::list_dir(dir.dir()).size(), 0u);
}

TEST(LauncherFiles, CopyReplacesWholeOrNotAtAll)
{
    TempDir dir("lcopy");
    std::vector<uint8_t> big(20000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (uint8_t)i;
    write_bytes(dir.path("src.srm"), big);
    write_bytes(dir.path("dst.srm"), {9, 9, 9});
    EXPECT_EQ(lm_copy_file(dir.path("src.srm").c_str(), dir.path("dst.srm").c_str()), 1);
    EXPECT_EQ(kvtest::read_file(dir.path("dst.srm")), std::string(big.begin(), big.end()));

    // A missing source or an unwritable folder reports failure and keeps
    // the target as it was.
    write_bytes(dir.path("dst.srm"), {9, 9, 9});
    EXPECT_EQ(lm_copy_file(dir.path("none.srm").c_str(), dir.path("dst.srm").c_str()), 0);
    EXPECT_EQ(kvtest::read_file(dir.path("dst.srm")), "\x09\x09\x09");
    EXPECT_EQ(lm_copy_file(dir.path("src.srm").c_str(), dir.path("no/dst.srm").c_str()), 0);

    // Root writes anywhere: the copy runs in a child that permission bits
    // bind, which may write the target in place but nothing in its folder.
    ASSERT_EQ(chmod(dir.path("src.srm").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path("dst.srm").c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.dir().c_str(), 0555), 0);
    const int dir_fd = open(dir.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    EXPECT_EQ(kvtest::as_unprivileged(dir_fd, [] { return lm_copy_file("src.srm", "dst.srm") == 0 ? 0 : 1; }), 0);
    close(dir_fd);
    chmod(dir.dir().c_str(), 0755);
    EXPECT_EQ(kvtest::read_file(dir.path("dst.srm")), "\x09\x09\x09");
    EXPECT_EQ(kvtest::list_dir(dir.dir()), (std::vector<std::string>{"dst.srm", "src.srm"}));
}

TEST(LauncherFiles, ReadWholeStemAndCompare)
{
    TempDir dir("lread");
    write_bytes(dir.path("empty"), {});
    uint8_t* data = nullptr;
    size_t size = 7;
    ASSERT_EQ(lm_read_whole_file(dir.path("empty").c_str(), &data, &size), 1);
    EXPECT_EQ(size, 0u);
    std::free(data);
    EXPECT_EQ(lm_read_whole_file(dir.path("nothing").c_str(), &data, &size), 0);

    char stem[128];
    EXPECT_EQ(lm_path_stem("/g/Games\\Vale Cairn/Disc.One.CUE", stem), 8);
    EXPECT_STREQ(stem, "disc.one");
    // On Linux a '\\' is a letter of the name it stands in.
    EXPECT_EQ(lm_path_stem("/g/Vale\\Disc.One.CUE", stem), 13);
    EXPECT_STREQ(stem, "vale\\disc.one");
    EXPECT_EQ(lm_path_stem("/x/.hidden", stem), 7);
    EXPECT_STREQ(stem, ".hidden");
    EXPECT_EQ(lm_path_stem("/x/", stem), 0);
    EXPECT_STREQ(stem, "");
    const std::string long_name = "/" + std::string(300, 'A') + ".bin";
    EXPECT_EQ(lm_path_stem(long_name.c_str(), stem), 127);

    EXPECT_EQ(lps_streq_ci("PlayStation", "playstation"), 1);
    EXPECT_EQ(lps_streq_ci("Play", "Playstation"), 0);
    EXPECT_EQ(lps_streq_ci("", ""), 1);
}

} // namespace
