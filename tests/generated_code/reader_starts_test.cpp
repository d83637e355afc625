// The product and a game read their own files whatever starts them: started
// with SIGCHLD ignored (an ignore survives exec), beside code of the game's
// own that reaps every child that ends, through the dynamic loader, beside a
// library that prints as it loads, under valgrind, under a data limit below
// what a reading may use, or on a core shared with two busy loops. Each
// start reads game.toml and settings.toml as the player wrote them, and the
// settings file stays as it was.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "case_names.h"
#include "disc_builder.h"
#include "generated_registry.h"
#include "other_user.h"
#include "reader_preload.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) { return kvtest::shell_quoted(s); }
using kvtest::run_shell;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string first_game()
{
    const std::string list = KV_GAME_EXES;
    // The first is the outer project's game; the in-tree games follow.
    const size_t start = list.find(':') + 1;
    const size_t end = list.find(':', start);
    return list.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

const std::string kSettings = "[video]\nrenderer = \"software\"\nwindow_width = 1600\n\n[audio]\nvolume = 70\n";

// A folder holding a copy of the program, the generated BIOS image, a
// game.toml and a settings.toml.
class ProgramFolder {
public:
    ProgramFolder(const std::string& program, const std::string& game_toml)
    {
        dir_ = kvtest::make_temp_dir("reader_start");
        fs::copy_file(program, dir_ + "/program");
        std::vector<uint8_t> image(GEN_BIOS_SIZE, 0);
        std::memcpy(image.data(), GEN_BIOS_TAG, std::strlen(GEN_BIOS_TAG));
        fs::create_directories(dir_ + "/bios");
        kvtest::write_bytes(dir_ + "/bios/openbios.bin", image);
        kvtest::write_text(dir_ + "/game.toml", game_toml);
        kvtest::write_text(dir_ + "/settings.toml", kSettings);
    }
    ~ProgramFolder() { kvtest::remove_tree(dir_); }
    const std::string& dir() const { return dir_; }

    // What a start that read both files as they are shows.
    void expect_read_whole(const std::string& out) const
    {
        EXPECT_TRUE(contains(out, "kestrovan: loaded game config " + dir_ + "/game.toml (Cairn, VALE-00001)")) << out;
        EXPECT_FALSE(contains(out, "failed to load")) << out;
        EXPECT_FALSE(contains(out, "syntax error")) << out;
        EXPECT_FALSE(contains(out, "could not be read")) << out;
        EXPECT_FALSE(contains(out, "TOML reader")) << out;
        EXPECT_EQ(kvtest::read_file(dir_ + "/settings.toml"), kSettings);
        EXPECT_FALSE(fs::exists(dir_ + "/settings.toml.bad"));
    }

private:
    std::string dir_;
};

const std::string kGameToml = "[game]\nname = \"Cairn\"\nid = \"VALE-00001\"\nexe = \"main.exe\"\n"
                              "load_address = \"80010000\"\nentry_pc = \"80010000\"\ntext_size = \"1000\"\n"
                              "stack_base = \"801FFF00\"\n[recompiler]\nseeds = \"seeds.json\"\n";

std::string env_prefix(kvtest::PreloadAct act)
{
    std::string out = "env";
    for (const std::string& e : kvtest::reader_preload_env(act))
        out += " " + quoted(e);
    return out;
}

// What starts the program, as a shell command's words before it.
struct Starter {
    const char* name;
    std::string (*prefix)();
};

void PrintTo(const Starter& s, std::ostream* os) { *os << s.name; }

const Starter kStarters[] = {
    {"Itself", [] { return std::string(); }},
    {"WithSigchldIgnored",
     [] {
         return std::string("python3 -c 'import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                            "os.execv(sys.argv[1], sys.argv[1:])'");
     }},
    {"BesideCodeThatReapsEveryChild", [] { return env_prefix(kvtest::PreloadAct::ReapsEveryChild); }},
    {"ThroughTheDynamicLoader", [] { return std::string("/lib64/ld-linux-x86-64.so.2"); }},
    {"BesideALibraryThatPrints", [] { return env_prefix(kvtest::PreloadAct::Prints); }},
    // Below the program and a game description's allowance, above what the
    // program needs: a limit the reader cannot raise (root gives up the
    // power to).
    {"UnderALowDataLimit",
     [] {
         return std::string("prlimit --data=614400000") +
                (kvtest::has_root_powers() ? " setpriv --bounding-set=-sys_resource" : "");
     }},
};

class GameStarts : public ::testing::TestWithParam<Starter> {};

TEST_P(GameStarts, ReadTheFilesAsTheyAre)
{
    ProgramFolder folder(first_game(), kGameToml);
    std::string out;
    run_shell("cd " + quoted(folder.dir()) + " && " + GetParam().prefix() + " ./program --headless", out);
    folder.expect_read_whole(out);
}

INSTANTIATE_TEST_SUITE_P(Starters, GameStarts, ::testing::ValuesIn(kStarters), kvtest::CaseName());

class ProductStarts : public ::testing::TestWithParam<Starter> {};

TEST_P(ProductStarts, ReadTheFilesAsTheyAre)
{
    ProgramFolder folder(KV_PRODUCT_EXE, kGameToml);
    std::string out;
    run_shell("cd " + quoted(folder.dir()) + " && " + GetParam().prefix() + " ./program --headless", out);
    folder.expect_read_whole(out);
    // The setup host ends its run there, as it does by itself.
    EXPECT_TRUE(contains(out, "the setup host starts no game until Generate & rebuild has built it")) << out;
}

INSTANTIATE_TEST_SUITE_P(Starters, ProductStarts,
                         ::testing::Values(kStarters[0], kStarters[1], kStarters[2],
                                           Starter{"UnderValgrind", [] { return std::string("valgrind -q"); }}),
                         kvtest::CaseName());

// The kit's generator writes a whole game's patches as arrays of tables
// with fields: 4 MiB of them cost the reader some seconds of processor
// time, which a core shared with two busy loops spreads over many more on
// the clock. The game starts all the same.
TEST(GameStartsOnABusyCore, WithAGameDescriptionOfTheGeneratorsShapeAtItsBound)
{
    std::string toml = kGameToml;
    for (uint32_t i = 0; toml.size() + 140 < (4u << 20); ++i) {
        char patch[160];
        std::snprintf(patch, sizeof patch,
                      "\n[[recompiler.patch]]\nid = \"site_%06u\"\naddress = \"%08X\"\nexpected = \"27BDFFE8\"\n"
                      "replacement = \"00000000\"\n",
                      i, 0x80010000u + 4u * i);
        toml += patch;
    }
    ProgramFolder folder(first_game(), toml);
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    const std::string pin = "taskset -c " + std::to_string(cpu);
    std::vector<pid_t> loops;
    for (int i = 0; i < 2; ++i) {
        const pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            for (volatile uint64_t n = 0;; n = n + 1) {
            }
        }
        loops.push_back(p);
    }
    std::string out;
    run_shell("cd " + quoted(folder.dir()) + " && " + pin + " ./program --headless", out);
    for (const pid_t p : loops) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    folder.expect_read_whole(out);
}


// A start of the game beside a mods folder it cannot wholly look into: its
// packages folder a link to a drive that is not mounted, or a version
// folder without its manifest. The place is named, the game starts, and
// the saved choices in mods/state.toml stay byte for byte.
struct ModsPlace {
    const char* name;
    // Spoils the mods folder; the place and the words that must name it.
    std::string (*spoil)(const std::string& mods);
    const char* why;
};

void PrintTo(const ModsPlace& p, std::ostream* os) { *os << p.name; }

const ModsPlace kModsPlaces[] = {
    {"PackagesALinkToADriveNotMounted",
     [](const std::string& mods) {
         fs::rename(mods + "/packages", mods + "/../packages-on-the-drive");
         fs::create_symlink("/media/not-mounted/packages", mods + "/packages");
         // The mods are off for the run, said so.
         return mods + "/packages";
     },
     "which is not there"},
    {"AVersionWithoutItsManifest",
     [](const std::string& mods) {
         fs::remove(mods + "/packages/ma/1.0.0/manifest.toml");
         return mods + "/packages/ma/1.0.0/manifest.toml";
     },
     "missing"},
};

class GameStartsBesideMods : public ::testing::TestWithParam<ModsPlace> {};

TEST_P(GameStartsBesideMods, NameWhatTheyCannotLookAtAndKeepEverySavedChoice)
{
    // The game boots its BIOS with no game description: the mods are
    // judged all the same.
    const std::string dir = kvtest::make_temp_dir("mods_start");
    fs::copy_file(first_game(), dir + "/program");
    std::vector<uint8_t> image(GEN_BIOS_SIZE, 0);
    std::memcpy(image.data(), GEN_BIOS_TAG, std::strlen(GEN_BIOS_TAG));
    fs::create_directories(dir + "/bios");
    kvtest::write_bytes(dir + "/bios/openbios.bin", image);
    const std::string mods = dir + "/mods";
    const std::string saved = "format_version = 2\n\n[[package]]\nid = \"ma\"\nenabled = true\n"
                              "[package.values]\nlevel = \"4\"\n";
    fs::create_directories(mods + "/packages/ma/1.0.0");
    kvtest::write_text(mods + "/packages/ma/1.0.0/manifest.toml",
                       "format_version = 1\nid = \"ma\"\nversion = \"1.0.0\"\nname = \"Test package\"\n"
                       "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" +
                           std::string(64, 'd') +
                           "\"\n[[option]]\nfeature_id = \"legacy\"\nid = \"level\"\nname = \"level\"\n"
                           "type = \"int\"\nmin = 0\nmax = 9\ndefault = 1\n");
    kvtest::write_text(mods + "/state.toml", saved);
    const std::string place = GetParam().spoil(mods);
    std::string out;
    const int rc = run_shell("cd " + quoted(dir) + " && timeout 60 ./program --headless", out);
    const std::string after = kvtest::read_file(mods + "/state.toml");
    kvtest::remove_tree(dir);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(contains(out, "kestrovan runtime: executing from PC=0xBFC00000")) << out;
    EXPECT_TRUE(contains(out, place + ": ")) << out;
    EXPECT_TRUE(contains(out, GetParam().why)) << out;
    EXPECT_EQ(after, saved);
}

INSTANTIATE_TEST_SUITE_P(Places, GameStartsBesideMods, ::testing::ValuesIn(kModsPlaces), kvtest::CaseName());

} // namespace
