// The overlay-cache worker: where the capture store goes (environment, .env
// files, the walk above the executable), the compiler tier and its command,
// the environment switches, the init failure on boot paths, and the text
// image guard from a local executable or a genisoimage disc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "case_names.h"
#include "disc_builder.h"
#include "host/overlay_worker.h"
#include "host/runtime_paths.h"
#include "machine/dirty_ram.h"
#include "overlays/autocompile.h"
#include "overlays/overlay_capture.h"
#include "overlays/overlay_loader.h"
#include "platform/process.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

const char* const kVars[] = {"PSX_OVERLAY_CAPTURES",        "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD",
                             "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD", "PSX_OVERLAY_BACKEND"};

class OverlayWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* v : kVars)
            unsetenv(v);
        dir_ = kvtest::make_temp_dir("ovlworker");
        // <dir>/top/project, and the executable in <dir>/top/project/build/bin.
        top_ = dir_ + "/top";
        project_ = top_ + "/project";
        exe_dir_ = project_ + "/build/bin";
        fs::create_directories(exe_dir_);
        exe_ = exe_dir_ + "/kestrovan";
        runtime_paths_set_module_path_for_tests(exe_.c_str());
        overlay_capture_reset();
        autocompile_reset();
    }
    void TearDown() override
    {
        for (const char* v : kVars)
            unsetenv(v);
        runtime_paths_set_module_path_for_tests(nullptr);
        autocompile_reset();
        overlay_capture_reset();
        kvtest::remove_tree(dir_);
    }

    std::string resolve() const { return resolve_overlay_capture_path(project_, exe_dir_, "X").string(); }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    OverlayWorkerInputs inputs() const
    {
        OverlayWorkerInputs in;
        in.argv0 = exe_;
        in.project_root = project_;
        in.game_id = "SLUS_000.01";
        in.config_hash = 0x1234ABCDu;
        return in;
    }

    std::string dir_, top_, project_, exe_dir_, exe_;
};

TEST_F(OverlayWorker, CapturePathFromTheEnvironment)
{
    EXPECT_EQ(resolve(), exe_dir_ + "/overlay_captures.json");
    setenv("PSX_OVERLAY_CAPTURE_ROOT", "caps", 1);
    EXPECT_EQ(resolve(), project_ + "/caps/X/overlay_captures.json");
    EXPECT_TRUE(fs::is_directory(project_ + "/caps/X"));
    setenv("PSX_OVERLAY_CAPTURES", "sub/../c.json", 1);
    EXPECT_EQ(resolve(), project_ + "/c.json");
    // Empty counts as unset, and then the .env files are read.
    setenv("PSX_OVERLAY_CAPTURES", "", 1);
    unsetenv("PSX_OVERLAY_CAPTURE_ROOT");
    write(project_ + "/.env", "# note\nPSX_OVERLAY_CAPTURES = \"a b.json\"\n");
    EXPECT_EQ(resolve(), project_ + "/a b.json");
}

TEST_F(OverlayWorker, EnvFilesInOrderAndRelativeToTheirFolder)
{
    // Only other keys: the search goes on to the executable's folder.
    write(project_ + "/.kestrovan.env", "OTHER=1\n");
    write(exe_dir_ + "/.kestrovan.env", "PSX_OVERLAY_CAPTURES='x.json\"\n");
    EXPECT_EQ(resolve(), exe_dir_ + "/'x.json\"");
    write(project_ + "/.env", "PSX_OVERLAY_CAPTURES=p.json\n");
    EXPECT_EQ(resolve(), project_ + "/p.json");
}

TEST_F(OverlayWorker, EnvFileAboveTheExecutableMayNotPointElsewhere)
{
    // Found two folders above the executable: inside the project it holds...
    write(project_ + "/.kestrovan.env", "");
    fs::remove(project_ + "/.kestrovan.env");
    write(project_ + "/build/.kestrovan.env", "PSX_OVERLAY_CAPTURES=../caps/c.json\n");
    EXPECT_EQ(resolve(), project_ + "/caps/c.json");
    // ...outside both the project and the executable's folder it is ignored.
    write(project_ + "/build/.kestrovan.env", "PSX_OVERLAY_CAPTURES=" + dir_ + "/elsewhere/c.json\n");
    EXPECT_EQ(resolve(), exe_dir_ + "/overlay_captures.json");
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
    write(top_ + "/.kestrovan.env", "PSX_OVERLAY_CAPTURE_ROOT=/\n");
    fs::remove(project_ + "/build/.kestrovan.env");
    EXPECT_EQ(resolve(), exe_dir_ + "/overlay_captures.json");
}

TEST_F(OverlayWorker, DefaultCommandIsAnArgumentVector)
{
    const std::vector<std::string> gcc = overlay_default_compile_argv(exe_dir_, "/c/o\"$(x).json", "", "gcc");
    const std::string tc = exe_dir_ + "/overlay_toolchain";
    EXPECT_EQ(gcc, (std::vector<std::string>{tc + "/python/python", tc + "/compile_overlays.py", "--captures",
                                             "/c/o\"$(x).json", "--game-toml", "game.toml", "--recompiler",
                                             tc + "/kestrovan-game", "--runtime-include", tc + "/include",
                                             "--out-dir", exe_dir_ + "/cache", "--compiler", "gcc"}));
    const std::vector<std::string> tcc = overlay_default_compile_argv(exe_dir_, "c.json", "g.toml", "tcc");
    ASSERT_GE(tcc.size(), 2u);
    EXPECT_EQ(tcc[tcc.size() - 2], "--tcc");
    EXPECT_EQ(tcc.back(), "/usr/bin/tcc"); // no bundled tcc: Debian's
}

TEST_F(OverlayWorker, TierSwitchesAndTheBlocklistLine)
{
    OverlayWorkerInputs in = inputs();
    in.backend = "tcc";
    in.native_block = {0x80100000u};
    kvtest::CapturedStdout captured_out;
    overlay_cache_worker(in);
    std::string out = captured_out.text();
    EXPECT_NE(out.find("kestrovan: additive overlay capture store = " + exe_dir_ + "/overlay_captures.json (+ .d "
                       "history)\n"),
              std::string::npos);
    EXPECT_NE(out.find("seeded with 1 entry\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tcc tier active but no bundled toolchain at " + exe_dir_ + "/overlay_toolchain"),
              std::string::npos);
    EXPECT_EQ(autocompile_configured(), 0);
    uint32_t enabled = 1;
    overlay_autocapture_get_status(&enabled, nullptr, nullptr);
    EXPECT_EQ(enabled, 0u);

    struct Case {
        const char* cmd;
        const char* off;
        int configured;
    };
    const Case cases[] = {{"python3 -c pass", nullptr, 1}, {"python3 -c pass", "0", 1}, {"python3 -c pass", "00", 1},
                          {"python3 -c pass", "", 1},      {"python3 -c pass", "1", 0}, {"python3 -c pass", "yes", 0}};
    for (const Case& c : cases) {
        autocompile_reset();
        overlay_capture_reset();
        setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", c.cmd, 1);
        if (c.off)
            setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", c.off, 1);
        else
            unsetenv("PSX_OVERLAY_AUTOCOMPILE_OFF");
        in.native_block = {1, 2};
        kvtest::CapturedStdout captured_out;
        overlay_cache_worker(in);
        out = captured_out.text();
        EXPECT_EQ(autocompile_configured(), c.configured) << (c.off ? c.off : "unset");
        EXPECT_NE(out.find("overridden by environment"), std::string::npos);
        EXPECT_NE(out.find("seeded with 2 entries\n"), std::string::npos);
        EXPECT_EQ(out.find("disabled by environment") != std::string::npos, c.configured == 0);
        overlay_autocapture_get_status(&enabled, nullptr, nullptr);
        EXPECT_EQ((int)enabled, c.configured);
    }
}

TEST_F(OverlayWorker, TheNamedStoreIsJudgedBeforeAnyFolderIsMade)
{
    write(project_ + "/.env", "PSX_OVERLAY_CAPTURE_ROOT=sub/../caps\n");
    EXPECT_EQ(overlay_capture_path_named(project_, exe_dir_, "X").string(),
              project_ + "/sub/../caps/X/overlay_captures.json");
    EXPECT_FALSE(fs::exists(project_ + "/sub"));
    EXPECT_FALSE(fs::exists(project_ + "/caps"));
    // Only the resolver makes the folders, and folds the name.
    EXPECT_EQ(resolve(), project_ + "/caps/X/overlay_captures.json");
    EXPECT_TRUE(fs::is_directory(project_ + "/caps/X"));

    fs::remove(project_ + "/.env");
    EXPECT_EQ(overlay_capture_path_named(project_, exe_dir_, "X").string(), exe_dir_ + "/overlay_captures.json");
}

// A program folder whose overlay cache files the system cannot take:
// nothing of the overlay cache starts, on any road, and standard error
// says so once, naming the folder and the reason; the run goes on with the
// overlays in the interpreter.
TEST_F(OverlayWorker, AFolderTooLongForTheCacheLeavesOverlaysInTheInterpreter)
{
    struct Row {
        size_t bytes;
        const char* why;
    };
    // 3,990 bytes: the folder itself fits, the module cache's files below
    // it do not (their longest path is the folder and 105 bytes here).
    for (const Row& row : {Row{4200, "its name is too long (at most 4095 bytes)"},
                           Row{3991, "the paths of the files below it would be longer than the system takes (4095 "
                                     "bytes)"}}) {
        std::string deep = dir_;
        while (deep.size() < row.bytes)
            deep += "/" + std::string(std::min<size_t>(200, row.bytes - deep.size() - 1), 'd');
        ASSERT_EQ(deep.size(), row.bytes);
        runtime_paths_set_module_path_for_tests((deep + "/kestrovan").c_str());
        for (bool booting : {false, true}) {
            overlay_capture_reset();
            autocompile_reset();
            (void)overlay_loader_init("", "", 0); // off, as in a fresh process
            OverlayWorkerThread w;
            w.inputs = inputs();
            w.inputs.argv0 = deep + "/kestrovan";
            w.inputs.has_cmd = true;
            w.inputs.cmd = "/bin/true";
            kvtest::CapturedStderr captured_err;
            kvtest::CapturedStdout captured_out;
            overlay_worker_start(w);
            const int rc = overlay_worker_join(w, booting);
            const std::string out = captured_out.text();
            const std::string err = captured_err.text();
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(err, "kestrovan: overlays run in the interpreter: the overlay cache " + deep +
                               "/cache cannot be used: " + row.why + "\n");
            EXPECT_EQ(out, "");
            EXPECT_EQ(overlay_loader_active(), 0);
            EXPECT_EQ(autocompile_configured(), 0);
            uint32_t autocapture = 1;
            overlay_autocapture_get_status(&autocapture, nullptr, nullptr);
            EXPECT_EQ(autocapture, 0u);
        }
    }
    // Nothing was made on the way.
    EXPECT_EQ(kvtest::list_dir(dir_), (std::vector<std::string>{"top"}));
}

// What the worker threw stops only the roads that boot, with its text.
TEST_F(OverlayWorker, AThrownFailureStopsOnlyThePathsThatBoot)
{
    for (bool booting : {false, true}) {
        OverlayWorkerThread w;
        w.thread = std::thread([] {});
        w.error = std::make_exception_ptr(std::runtime_error("no room"));
        kvtest::CapturedStderr captured_err;
        const int rc = overlay_worker_join(w, booting);
        const std::string err = captured_err.text();
        EXPECT_EQ(rc, booting ? 1 : 0);
        EXPECT_EQ(err, booting ? "kestrovan: overlay cache init failed: no room\n" : "");
    }
}

TEST_F(OverlayWorker, TextImageGuardFromTheLocalExeOrTheDiscBootFile)
{
    std::vector<uint8_t> exe(3000, 0x11);
    kvtest::write_bytes(dir_ + "/GAME.EXE", exe);
    kvtest::CapturedStdout captured_out;
    arm_text_image_guard(dir_ + "/GAME.EXE", 0x80010000u, "");
    EXPECT_EQ(captured_out.text(),
              "kestrovan: text image guard armed (0x80010000..0x800103B8, local EXE)\n");

    // A file of exactly the header: the disc is tried, through SYSTEM.CNF.
    kvtest::write_bytes(dir_ + "/SHORT.EXE", std::vector<uint8_t>(2048, 0));
    const std::string tree = dir_ + "/tree";
    fs::create_directories(tree);
    kvtest::write_text(tree + "/SYSTEM.CNF", "BOOT = cdrom:\\MAIN.EXE;1\r\nTCB = 4\r\n");
    kvtest::write_bytes(tree + "/MAIN.EXE", std::vector<uint8_t>(2048 + 1000, 0x22));
    const kvtest::Bytes iso = kvtest::build_iso(tree, "KV_TEST");
    ASSERT_FALSE(iso.empty());
    kvtest::write_bytes(dir_ + "/disc.iso", iso);
    kvtest::CapturedStdout captured_out2;
    arm_text_image_guard(dir_ + "/SHORT.EXE", 0x80010000u, dir_ + "/disc.iso");
    EXPECT_EQ(captured_out2.text(),
              "kestrovan: text image guard armed (0x80010000..0x800103E8, disc MAIN.EXE)\n");

    kvtest::CapturedStdout captured_out3;
    arm_text_image_guard("", 0x80010000u, "");
    EXPECT_NE(captured_out3.text().find("text image guard NOT armed"), std::string::npos);
}

// The executable game.toml names, in any letter case, is found on the disc
// (whose ISO 9660 names are capitals) when there is no local copy and no
// SYSTEM.CNF to fall back on.
class TextImageGuardExeName : public OverlayWorker, public ::testing::WithParamInterface<const char*> {};

TEST_P(TextImageGuardExeName, IsFoundOnTheDiscInAnyLetterCase)
{
    const std::string tree = dir_ + "/tree";
    fs::create_directories(tree);
    kvtest::write_bytes(tree + "/MAIN.EXE", std::vector<uint8_t>(2048 + 1000, 0x22));
    const kvtest::Bytes iso = kvtest::build_iso(tree, "KV_TEST");
    ASSERT_FALSE(iso.empty());
    kvtest::write_bytes(dir_ + "/disc.iso", iso);
    kvtest::CapturedStdout captured_out;
    arm_text_image_guard(dir_ + "/build/" + GetParam(), 0x80010000u, dir_ + "/disc.iso");
    EXPECT_EQ(captured_out.text(),
              std::string("kestrovan: text image guard armed (0x80010000..0x800103E8, disc ") + GetParam() + ")\n");
}

INSTANTIATE_TEST_SUITE_P(Names, TextImageGuardExeName, ::testing::Values("main.exe", "Main.Exe", "main.EXE"),
                         kvtest::CaseName());

// The fuzz target that feeds .env files to the resolver, run as the
// corpus replay: whatever folder an input names, the target writes only in
// its scratch folder below its TMPDIR and leaves nothing there.
struct HarnessCase {
    const char* name;
    const char* line; // "{out}": a folder of the test's beside TMPDIR
};

void PrintTo(const HarnessCase& c, std::ostream* os) { *os << c.name; }

class OverlayCaptureFuzzTarget : public ::testing::TestWithParam<HarnessCase> {};

TEST_P(OverlayCaptureFuzzTarget, WritesOnlyInItsScratchFolder)
{
    const std::string dir = kvtest::make_temp_dir("ovlfuzz");
    const std::string out = dir + "/outside", tmp = dir + "/tmpdir", input = dir + "/input";
    fs::create_directories(out);
    fs::create_directories(tmp);
    std::string line = GetParam().line;
    const std::string rel_out = out.substr(1);
    for (size_t at; (at = line.find("{out}")) != std::string::npos;)
        line.replace(at, 5, out);
    for (size_t at; (at = line.find("{rel_out}")) != std::string::npos;)
        line.replace(at, 9, rel_out);
    // The first byte, even, picks the .env side of the target.
    kvtest::write_text(input, std::string(1, '\0') + line + "\n");

    const std::string tmpdir = "TMPDIR=" + tmp;
    const char* const argv[] = {KV_FUZZ_OVERLAY_COMPILE, input.c_str(), nullptr};
    const char* const env[] = {tmpdir.c_str(), nullptr};
    int32_t fd = -1;
    int64_t pid = 0;
    ASSERT_EQ(platform_process_start_piped(argv, env, tmp.c_str(), &fd, &pid), 0);
    std::string output;
    PlatformChildWatch watch{};
    watch.pid = pid;
    watch.fd = fd;
    watch.user = &output;
    watch.on_output = [](void* user, const char* bytes, uint64_t n) -> int32_t {
        static_cast<std::string*>(user)->append(bytes, (size_t)n);
        return 1;
    };
    int32_t code = -1;
    ASSERT_EQ(platform_process_watch(&watch, &code, nullptr), 0);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(kvtest::list_dir(out), std::vector<std::string>{}) << line;
    EXPECT_EQ(kvtest::list_dir(tmp), std::vector<std::string>{}) << line;
    kvtest::remove_tree(dir);
}

const HarnessCase kHarnessCases[] = {
    {"RootNamedAbsolutely", "PSX_OVERLAY_CAPTURE_ROOT={out}/root"},
    {"StoreNamedAbsolutely", "PSX_OVERLAY_CAPTURES={out}/store/c.json"},
    {"StoreInQuotes", "PSX_OVERLAY_CAPTURES = \"{out}/quoted/c.json\""},
    {"RootClimbingPastTheTop",
     "PSX_OVERLAY_CAPTURE_ROOT=../../../../../../../../../../../../../../../../../../../../{rel_out}/climb"},
    // The store's folder exists; the way to it passes a missing one.
    {"StoreThroughAMissingFolder", "PSX_OVERLAY_CAPTURES={out}/gone/../c.json"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, OverlayCaptureFuzzTarget, ::testing::ValuesIn(kHarnessCases), kvtest::CaseName());

} // namespace
