// The remembered-path files (bios.cfg, disc.cfg) as a start meets them when
// they cannot be read: what stands at the name stays as it is for the whole
// run, PLAY included, byte for byte and link for link, and the words say
// why; PLAY still starts the run, only its choice is not remembered there.
// A file that is not there is written as before.
//
// The setup host starts with bios.cfg and disc.cfg in the same state; the
// settings name the disc, so the start reads bios.cfg and PLAY is the
// first to look at disc.cfg. Each start runs in a child that permission
// bits bind as they bind a player (root's powers would read any file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "case_names.h"
#include "disc_builder.h"
#include "host/launcher_handoff.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_ui.h"
#include "machine/psx_bios_backend.h"
#include "other_user.h"
#include "startup_fixture.h"
#include "test_files.h"

namespace {

using kvstart::contains;
using kvstart::Folder;

bool g_played = false;

// The launcher entry: the real model on what start-up hands it, PLAY
// pressed as a player presses it.
int32_t play(const char*, DudedoLauncherCSettings* block, const DudedoLauncherCGameInfo* info, const char*,
             const char* disc_path, char* out_disc, int32_t out_size)
{
    static LauncherModel s_model;
    launcher_model_init(&s_model, block, info, disc_path);
    if (kvstart::press_play(&s_model) != 1)
        return LAUNCHER_RESULT_CLOSED;
    g_played = true;
    launcher_model_commit(&s_model, block);
    block->renderer = 0; // software: the dummy video driver has no OpenGL
    std::snprintf(out_disc, (size_t)out_size, "%s", launcher_model_effective_rom_path(&s_model));
    return LAUNCHER_RESULT_PLAY;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

enum class Cause { Absent, MayNotBeRead, PastItsBound, DanglingLink, Loop, Folder, Fifo };

struct UnreadCase {
    const char* name;
    Cause cause;
    const char* why; // what the words say of it; for a link, what follows "it is a link to <target>"
};

void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

// What stands at a name, as far as the test process can tell: a change of
// any of it is a file written over.
std::string picture(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return std::string("nothing: ") + std::strerror(errno);
    std::string what = "inode " + std::to_string(st.st_ino) + " mode " + std::to_string(st.st_mode) + " owner " +
                       std::to_string(st.st_uid) + " size " + std::to_string(st.st_size) + " changed " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n >= 0)
        what += " link to " + std::string(target, (size_t)n);
    return what;
}

class UnreadSidecar : public ::testing::TestWithParam<UnreadCase> {
protected:
    void SetUp() override
    {
        kvstart::start_without_windows();
        psx_bios_registry_install(nullptr, 0); // the setup host
        launcher_handoff_set_runner(play);
        disc_ = folder_.path("game.iso");
        kvtest::write_bytes(disc_, kvtest::user_data_image_with_pvd(32, "GAME"));
        kvtest::write_text(folder_.path("settings.toml"), "[disc]\npath = \"" + disc_ + "\"\n");
    }
    void TearDown() override { launcher_handoff_set_runner(nullptr); }

    // Puts the cause at the file's name, text being what a readable one
    // would hold.
    void plant(const std::string& path, const std::string& text, Cause cause) const
    {
        switch (cause) {
        case Cause::Absent: break;
        case Cause::MayNotBeRead:
            kvtest::write_text(path, text);
            // Another user's file only its owner may read; as any user
            // but root, the user's own that not even its owner may read.
            if (kvtest::has_root_powers()) {
                ASSERT_EQ(chown(path.c_str(), kvtest::kOtherUser, kvtest::kOtherUser), 0);
                ASSERT_EQ(chmod(path.c_str(), 0600), 0);
            } else {
                ASSERT_EQ(chmod(path.c_str(), 0), 0);
            }
            break;
        case Cause::PastItsBound: kvtest::write_text(path, text + std::string(64u << 10, '#')); break;
        case Cause::DanglingLink:
            ASSERT_EQ(symlink(("/media/not-mounted/kestrovan/" + base_name(path)).c_str(), path.c_str()), 0);
            break;
        case Cause::Loop:
            ASSERT_EQ(symlink((base_name(path) + ".loop").c_str(), path.c_str()), 0);
            ASSERT_EQ(symlink(base_name(path).c_str(), (path + ".loop").c_str()), 0);
            break;
        case Cause::Folder: kvtest::make_dirs(path); break;
        case Cause::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        }
    }

    // The start and PLAY, in a child bound by permission bits: what it said,
    // and whether PLAY started the run (-1: the child could not be bound).
    int start_and_play(std::string& said) const
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return -1;
        const std::string exe = folder_.exe();
        const int rc = kvtest::run_in_child(out[1], [&] {
            if (!kvtest::bind_by_permission_bits())
                return 90;
            g_played = false;
            const kvstart::CapturedRun run = kvstart::run_main_captured(exe, {});
            std::fputs(run.err.c_str(), stdout);
            return g_played ? 0 : 3;
        });
        close(out[1]);
        said = kvtest::read_to_end(out[0]);
        close(out[0]);
        return rc;
    }

    Folder folder_{"unread_sidecar"};
    std::string disc_;
};

TEST_P(UnreadSidecar, StaysAsItIsForTheWholeRunAndTheWordsSayWhy)
{
    const UnreadCase& c = GetParam();
    const std::string bios = folder_.path("bios.cfg"), disc_cfg = folder_.path("disc.cfg");
    const std::string dump = folder_.path("dump.bin");
    kvtest::write_bytes(dump, std::vector<uint8_t>(512 * 1024, 0));
    plant(bios, dump + "\n", c.cause);
    plant(disc_cfg, folder_.path("other.iso") + "\n", c.cause);
    const std::string bios_before = picture(bios), disc_before = picture(disc_cfg);

    std::string said;
    const int rc = start_and_play(said);
    ASSERT_NE(rc, 90) << "permission bits could not bind the child";
    EXPECT_EQ(rc, 0) << "PLAY still starts the run:\n" << said;
    EXPECT_TRUE(contains(said, "kestrovan: the setup host starts no game until Generate & rebuild has built it"))
        << said;

    if (c.cause == Cause::Absent) {
        EXPECT_EQ(kvtest::read_file(bios), "\n") << said;
        EXPECT_EQ(kvtest::read_file(disc_cfg), disc_ + "\n") << said;
        EXPECT_FALSE(contains(said, "not read")) << said;
        EXPECT_FALSE(contains(said, "not written")) << said;
        return;
    }
    EXPECT_EQ(picture(bios), bios_before) << said;
    EXPECT_EQ(picture(disc_cfg), disc_before) << said;
    const auto why_for = [&](const std::string& path) {
        if (c.cause == Cause::DanglingLink)
            return "it is a link to /media/not-mounted/kestrovan/" + base_name(path) + c.why;
        return std::string(c.why);
    };
    // The start that read bios.cfg says why, once; PLAY says it leaves it.
    const std::string read_words = "bios.cfg not read: " + bios + " could not be read: " + why_for(bios) + "\n";
    EXPECT_EQ(kvtest::count_of(said, read_words), 1u) << said;
    EXPECT_TRUE(contains(said, "kestrovan: " + bios + " not written: it could not be read this run (" + why_for(bios) +
                                   "), so it is left as it is\n"))
        << said;
    // PLAY looks at disc.cfg before it writes: a folder is refused by the
    // writer itself.
    const std::string disc_words =
        c.cause == Cause::Folder ? "kestrovan: " + disc_cfg + " not written: " + std::strerror(EISDIR) + "\n"
                                 : "kestrovan: " + disc_cfg + " not written: it could not be read this run (" +
                                       why_for(disc_cfg) + "), so it is left as it is\n";
    EXPECT_EQ(kvtest::count_of(said, disc_words), 1u) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnreadSidecar,
    ::testing::Values(UnreadCase{"not there", Cause::Absent, ""},
                      UnreadCase{"a file the player may not read", Cause::MayNotBeRead, "Permission denied"},
                      UnreadCase{"past 64 KiB", Cause::PastItsBound, "it is larger than 64 KiB"},
                      UnreadCase{"a link into a folder that is not there", Cause::DanglingLink,
                                 ", whose folder is not there (a drive that is not mounted?)"},
                      UnreadCase{"a loop of links", Cause::Loop, "it is a loop of links"},
                      UnreadCase{"a folder", Cause::Folder, "it is a folder, not a file"},
                      UnreadCase{"a FIFO", Cause::Fifo, "it is not a regular file (a pipe, socket or device)"}),
    kvtest::CaseName());

} // namespace
