// The setup host's paths, project discovery, build paths and forwarding to
// the built game; version comparison and the minimum rule; the progress
// protocol and the output tail; the sidecars and the declared disc set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "captured_output.h"
#include "codegen_host_support.h"
#include "case_names.h"
#include "child_wait.h"
#include "test_files.h"

namespace {

using kvcg::CodegenFixture;
using kvcg::exists;
using kvcg::slurp;
using kvcg::write_text;

TEST(CodegenPaths, ParentFolderJoinAndLines)
{
    // Trailing separators are dropped before the last part is cut off, so "/a/b//" gives "/a". A
    // path without a parent, such as a bare name or a drive root, gives ".", while "/" stays
    // itself. Backslashes separate as well.
    struct Case {
        const char* path;
        const char* parent;
    } cases[] = {{"/a/b/c", "/a/b"}, {"/a/b//", "/a"}, {"file.bin", "."}, {"C:\\", "."},
                 {"a\\b\\c", "a\\b"}, {"/a", "/"},    {"", "."}, {"/", "/"}, {"//", "/"}};
    for (const Case& c : cases) {
        char out[64];
        ASSERT_EQ(dirname_copy(out, sizeof out, c.path), 1) << c.path;
        EXPECT_STREQ(out, c.parent) << c.path;
    }
    // The parent "/abcd" needs six bytes with its terminator and four are there, so the call fails
    // rather than hand back a shortened folder.
    char tiny[4];
    EXPECT_EQ(dirname_copy(tiny, sizeof tiny, "/abcd/e"), 0);

    // A slash already at the end is not doubled, and an empty folder adds none, which would have
    // turned a relative name into an absolute one.
    EXPECT_EQ(join_path("/x/", "y"), "/x/y");
    EXPECT_EQ(join_path("", "y"), "y");
    // Joined whole, however long.
    EXPECT_EQ(join_path(std::string(1199, 'a'), "b"), std::string(1199, 'a') + "/b");

    const std::string dir = kvtest::make_temp_dir("cgpaths");
    const std::string f = dir + "/line.txt";
    // Blanks are trimmed at the end of the line but kept at its start, since a file name may begin
    // with one.
    write_text(f, "  value \t\r\nsecond\n");
    char line[1100];
    ASSERT_TRUE(read_line_file(f.c_str(), line, sizeof line));
    EXPECT_STREQ(line, "  value");
    // A first line of nothing but blanks counts as no value, so the caller gets false and not an
    // empty path.
    write_text(f, " \t\r\n");
    EXPECT_FALSE(read_line_file(f.c_str(), line, sizeof line));
    // A line longer than the room is read whole by a caller with room for
    // it, and by none other: never cut into another name.
    const std::string long_line = "/" + std::string(1200, 'p') + "/scph1001.bin";
    write_text(f, long_line + "\n");
    // The line is 1 + 1200 + 13 = 1214 bytes, more than the 1099 that fit beside the terminator in
    // the buffer of 1100.
    kvtest::CapturedStderr captured_err;
    EXPECT_FALSE(read_line_file(f.c_str(), line, sizeof line));
    EXPECT_NE(captured_err.text().find("its first line is too long (at most 1099 bytes)"),
              std::string::npos);
    std::vector<char> room(4096);
    ASSERT_TRUE(read_line_file(f.c_str(), room.data(), room.size()));
    EXPECT_EQ(std::string(room.data()), long_line);
    write_line_file(f.c_str(), "text");
    EXPECT_EQ(slurp(f), "text\n");
    // Writing an empty text removes the file, so an absent file and an unset value are the same
    // thing to a reader.
    write_line_file(f.c_str(), "");
    EXPECT_FALSE(exists(f));

    // The comparison goes by whole path parts. A folder counts as under itself, but a neighbour
    // whose name merely starts with the same letters does not.
    EXPECT_TRUE(path_is_under_dir((dir + "/a/b").c_str(), dir.c_str()));
    EXPECT_TRUE(path_is_under_dir(dir.c_str(), dir.c_str()));
    EXPECT_FALSE(path_is_under_dir((dir + "x/a").c_str(), dir.c_str()));
    kvtest::remove_tree(dir);
}

TEST_F(CodegenFixture, ChildrenRunFromArgumentVectors)
{
    char line[1100];
    // Each command is an array that ends with null, as exec expects it. The carriage return is
    // taken off along with the line feed.
    const char* echo[] = {"printf", "first\r\nsecond\n", nullptr};
    ASSERT_TRUE(capture_cmd_first_line(echo, line));
    EXPECT_STREQ(line, "first");
    // A command that succeeds without printing anything still gives false, because there is no
    // first line to return.
    const char* quiet[] = {"true", nullptr};
    EXPECT_FALSE(capture_cmd_first_line(quiet, line));
    // Silent, with something left holding its output for minutes: judged
    // when it exits, and what it left in its group goes with it.
    const std::string holder = base_ + "/holder.pid";
    // The shell leaves a child in the background and exits at once. The process number is written
    // to a .part file and then renamed, so whoever reads the final name finds the whole number.
    const std::string left = kvtest::kHold + " & echo $! > \"$1.part\" && mv \"$1.part\" \"$1\"; exit 0";
    const char* held[] = {"/bin/sh", "-c", left.c_str(), "sh", holder.c_str(), nullptr};
    // Waiting for the output to close would last as long as the holder lives. The 20 seconds are a
    // wide limit that tells this apart from returning at the shell's exit.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture_cmd_first_line(held, line));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_TRUE(kvtest::process_ends(kvtest::read_pid_file(holder)));
    int code = -1;
    // The result true means that the program ran. How it ended is in code, so an exit code of 7 is
    // not a failed call.
    const char* sh[] = {"/bin/sh", "-c", "exit 7", nullptr};
    ASSERT_TRUE(run_argv_wait(sh, nullptr, &code));
    EXPECT_EQ(code, 7);
    // An argument is one argument, whatever it holds.
    const char* odd[] = {"/bin/sh", "-c", "test \"$1\" = 'a b;$(x)'", "sh", "a b;$(x)", nullptr};
    // The shell compares its argument with the literal text and exits with 0 only if they are
    // equal, so a split or expanded argument would show as another code.
    ASSERT_TRUE(run_argv_wait(odd, nullptr, &code));
    EXPECT_EQ(code, 0);
    // A program that cannot be started gives false, which keeps it distinct from one that ran and
    // failed.
    const char* missing[] = {"/no/such/program", nullptr};
    EXPECT_FALSE(run_argv_wait(missing, nullptr, &code));
    // Children see the activation's variables; this process does not.
    codegen_env_set("KV_CHILD_ONLY", "yes");
    const char* env[] = {"/bin/sh", "-c", "echo \"$KV_CHILD_ONLY\"", nullptr};
    ASSERT_TRUE(capture_cmd_first_line(env, line));
    EXPECT_STREQ(line, "yes");
    EXPECT_EQ(std::getenv("KV_CHILD_ONLY"), nullptr);
}

TEST_F(CodegenFixture, RootComesFromTheVariableOrTheReleasesRuleNeverTheWorkingFolder)
{
    g_cfg = &kCodegenConfig;
    // The first discovery goes through the environment variable, which is taken away further down.
    ASSERT_TRUE(discover_project_root());
    EXPECT_EQ(std::string(g_project_root), root_);

    // A crafted project beside where the host was started is not a root.
    env_.set("VALES_CAIRN_DUDEDO_PROJECT_ROOT", nullptr);
    // This folder gets the same two marks as a real project, game.toml and the command line
    // script, so that its place is the one reason to refuse it.
    write_text(base_ + "/cwd/game.toml", "[game]\n");
    write_text(base_ + "/cwd/kestrovan/kestrovan_cli.py", kvcg::fake_cli(), true);
    EXPECT_FALSE(discover_project_root());
    // The failed search also empties the root found earlier, so no caller goes on working with the
    // old one.
    EXPECT_EQ(g_project_root, "");

    // A version folder inside releases finds src/current of its game.
    const std::string game = base_ + "/Game";
    // Lays out Game/src/current next to Game/releases/1.0.3, and the search starts from the
    // version folder. The script is empty here: its presence is enough to recognise a project.
    write_text(game + "/src/current/game.toml", "[game]\n");
    write_text(game + "/src/current/kestrovan/kestrovan_cli.py", "", true);
    mkdir_p((game + "/releases/1.0.3").c_str());
    ASSERT_TRUE(try_tovrand_src_current((game + "/releases/1.0.3").c_str()));
    EXPECT_EQ(std::string(g_project_root), game + "/src/current");

    // The upward walk.
    mkdir_p((root_ + "/a/b/c").c_str());
    // Starts three folders below the root, so the walk has to pass several parents that bear no
    // marks.
    ASSERT_TRUE(walk_up_for_project_root((root_ + "/a/b/c").c_str()));
    EXPECT_EQ(std::string(g_project_root), root_);
}

TEST_F(CodegenFixture, BuildFolderOrderAndTheNameFile)
{
    g_cfg = &kCodegenConfig;
    std::snprintf(g_exe_basename, sizeof g_exe_basename, "%s", "Vale_s_Cairn_Dodirodida");
    std::snprintf(g_cmake_target, sizeof g_cmake_target, "%s", "psx-runtime");
    ASSERT_TRUE(discover_project_root());
    ASSERT_TRUE(resolve_build_paths());
    // Neither build folder exists yet, and build-release is the answer for a project that has not
    // been built.
    EXPECT_EQ(std::string(g_build_dir), root_ + "/build-release");

    // With build as the only existing folder, that one is used.
    mkdir_p((root_ + "/build").c_str());
    ASSERT_TRUE(resolve_build_paths());
    EXPECT_EQ(std::string(g_build_dir), root_ + "/build");
    EXPECT_EQ(std::string(g_exe_path), root_ + "/build/Vale_s_Cairn_Dodirodida");

    // The name file overrides the configured executable name. Its first line counts, without the
    // carriage return, and the rest is ignored.
    write_text(root_ + "/build/kestrovan_exe_name-psx-runtime.txt", "Other\r\nrest\n");
    ASSERT_TRUE(resolve_build_paths());
    EXPECT_EQ(std::string(g_exe_path), root_ + "/build/Other");

    // Once both folders exist, build-release is preferred to build.
    mkdir_p((root_ + "/build-release").c_str());
    ASSERT_TRUE(resolve_build_paths());
    EXPECT_EQ(std::string(g_build_dir), root_ + "/build-release");

    // The variable goes before both folders. This test does not create the folder it names, so the
    // path is taken as given.
    env_.set("VALES_CAIRN_DUDEDO_BUILD_DIR", (base_ + "/elsewhere").c_str());
    ASSERT_TRUE(resolve_build_paths());
    EXPECT_EQ(std::string(g_build_dir), base_ + "/elsewhere");
}

TEST_F(CodegenFixture, SourcesMissingNeedsGameAndBiosDispatch)
{
    EXPECT_EQ(kestrovan_codegen_host_sources_missing(&kCodegenConfig), 0);
    // Takes away the BIOS half of the generated sources while the game half stays, which is enough
    // to need setup.
    unlink((root_ + "/kestrovan/generated/OpenBIOS_dispatch.c").c_str());
    EXPECT_EQ(kestrovan_codegen_host_sources_missing(&kCodegenConfig), 1);
    // The dispatch file of another BIOS fills the gap, so it does not matter which of the two was
    // generated.
    write_text(root_ + "/kestrovan/generated/SCPH1001_dispatch.c", "\n");
    EXPECT_EQ(kestrovan_codegen_host_sources_missing(&kCodegenConfig), 0);
    // Now the BIOS half is there and the game half is gone, so neither can stand in for the other.
    unlink((root_ + "/generated/PSX.EXE_dispatch.c").c_str());
    EXPECT_EQ(kestrovan_codegen_host_sources_missing(&kCodegenConfig), 1);
    EXPECT_EQ(kestrovan_codegen_host_sources_missing(nullptr), 0);
}

// One run of the host: the value of the variable that forbids forwarding, the arguments given to
// it, whether it should start the game, and the arguments the game should then report.
struct ForwardCase {
    const char* name;
    const char* no_forward; // null: unset
    std::vector<const char*> args;
    bool forwards;
    const char* want_args;
};

// GoogleTest finds this function by its name and parameter type and uses it to print the case.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

// Forwarding ends the process when it happens; the host must go on here.
void stays(std::vector<char*>& argv)
{
    // The statement runs in a child process. Exit code 7 can be reached only if the call returns,
    // so any forwarding that ends the process with another code fails the test. The size less one
    // leaves out the closing null.
    EXPECT_EXIT(
        {
            kestrovan_codegen_host_forward_if_built(&kCodegenConfig, (int)argv.size() - 1, argv.data());
            std::exit(7);
        },
        testing::ExitedWithCode(7), "");
}

class Forwarding : public CodegenFixture, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(Forwarding, StartsTheBuiltGameWithItsArguments)
{
    const ForwardCase& c = GetParam();
    make_game();
    if (c.no_forward)
        env_.set("KESTROVAN_NO_FORWARD", c.no_forward);
    // The host takes a main-style array of writable pointers, hence the casts, with a null at the
    // end as in a real argv.
    std::vector<char*> argv = {const_cast<char*>("setup")};
    for (const char* a : c.args)
        argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    if (c.forwards) {
        // Code 5 would mean that the call came back. Forwarding ends the process with 0 and says
        // so on stderr, and both are checked.
        EXPECT_EXIT(
            {
                kestrovan_codegen_host_forward_if_built(&kCodegenConfig, (int)argv.size() - 1, argv.data());
                std::exit(5);
            },
            testing::ExitedWithCode(0), "forwarding to product build");
        // The game runs as a process of its own, so its log may appear only after the host has
        // ended. Reading it without waiting would fail now and then.
        ASSERT_TRUE(kvcg::wait_for(game_log_));
        // The log begins with the project root and goes on with the arguments, in the order in
        // which they were passed.
        EXPECT_EQ(slurp(game_log_), root_ + "|" + c.want_args + "\n");
    } else {
        stays(argv);
        EXPECT_FALSE(exists(game_log_));
    }
}

// An unset, empty or "0" variable leaves forwarding on, while "1" and "yes" turn it off. The
// launcher flag is added at the end unless it was given already, so "--bios" and "a b" become
// "--bios a b --launcher", and "--launcher y" stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, Forwarding,
    ::testing::Values(ForwardCase{"unset", nullptr, {}, true, "--launcher"},
                      ForwardCase{"zero", "0", {"--bios", "a b"}, true, "--bios a b --launcher"},
                      ForwardCase{"empty", "", {"x"}, true, "x --launcher"},
                      ForwardCase{"has_launcher", nullptr, {"--launcher", "y"}, true, "--launcher y"},
                      ForwardCase{"one", "1", {}, false, ""}, ForwardCase{"yes", "yes", {}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodegenFixture, NoForwardWhenSetupIsNeededOrTheGameIsThisProgram)
{
    // The built game is in place from the start, so each step below adds a single reason not to
    // forward.
    make_game();
    std::vector<char*> argv = {const_cast<char*>("setup"), nullptr};
    env_.set("VALES_CAIRN_DUDEDO_FORCE_SETUP", "1");
    stays(argv);
    env_.set("VALES_CAIRN_DUDEDO_FORCE_SETUP", nullptr);

    unlink((root_ + "/kestrovan/generated/OpenBIOS_dispatch.c").c_str());
    kestrovan_codegen_host_reset();
    stays(argv);
    write_text(root_ + "/kestrovan/generated/OpenBIOS_dispatch.c", "\n");

    // The built executable is this very program.
    char self[PATH_MAX];
    // Gives the full path of the running test program, the same file that the child process of the
    // exit check runs.
    ASSERT_TRUE(realpath("/proc/self/exe", self));
    // The old executable has to go first, as symlink fails when the name is taken.
    unlink((root_ + "/build-release/Vale_s_Cairn_Dodirodida").c_str());
    // The link has a different path from this program, so comparing the two names as text would
    // not reveal that they are one file. Forwarding here would start the same program over again.
    ASSERT_EQ(symlink(self, (root_ + "/build-release/Vale_s_Cairn_Dodirodida").c_str()), 0);
    kestrovan_codegen_host_reset();
    stays(argv);
    // One check at the end covers all three steps, since a game started by any of them would have
    // left this log.
    EXPECT_FALSE(exists(game_log_));
}

TEST_F(CodegenFixture, ToolchainAndPythonDiscoveryOrder)
{
    g_cfg = &kCodegenConfig;
    ASSERT_TRUE(discover_project_root());
    const std::string cache = base_ + "/cache";
    env_.set("TOVRAND_TOOLCHAIN_CACHE", cache.c_str());
    std::string bin;

    // A pack unpacked one level too deep inside "latest" is still found.
    kvcg::make_pack(cache + "/latest/1.0.14", "1.0.14");
    ASSERT_TRUE(resolve_toolchain_bin(bin));
    EXPECT_EQ(std::string(bin), cache + "/latest/1.0.14/bin");

    // The project's toolchain folder comes before the caches; a stamp that
    // names a folder without cmake is passed over.
    kvcg::make_pack(root_ + "/toolchain/pack", "1.0.14");
    // A bin folder without cmake in it, used twice below: first named by the stamp, then by a
    // variable.
    mkdir_p((base_ + "/stale/bin").c_str());
    write_project_toolchain_stamp((base_ + "/stale/bin").c_str());
    ASSERT_TRUE(resolve_toolchain_bin(bin));
    EXPECT_EQ(std::string(bin), root_ + "/toolchain/pack/bin");
    // A stamp that names a usable pack goes before the project's own toolchain folder, which is
    // still there.
    kvcg::make_pack(base_ + "/stamped", "1.0.14");
    write_project_toolchain_stamp((base_ + "/stamped/bin").c_str());
    ASSERT_TRUE(resolve_toolchain_bin(bin));
    EXPECT_EQ(std::string(bin), base_ + "/stamped/bin");

    // A variable naming a folder without cmake gives way to the next one.
    kvcg::make_pack(base_ + "/var", "1.0.14");
    // The variables go before the stamp. The first one names the folder without cmake, so the
    // answer has to come from the second.
    env_.set("TOVRAND_TOOLCHAIN_DIR", (base_ + "/stale").c_str());
    env_.set("TOOLCHAIN_DIR", (base_ + "/var").c_str());
    ASSERT_TRUE(resolve_toolchain_bin(bin));
    EXPECT_EQ(std::string(bin), base_ + "/var/bin");

    // Activation puts the pack's Python and bin in front of our PATH once,
    // for children only.
    write_text(base_ + "/var/python/bin/python3", "#!/bin/sh\n", true);
    const std::string old_path = std::getenv("PATH");
    // Run twice because activation may be repeated in one session. If the second run put the
    // folders in front again, the PATH compared below would hold them twice.
    for (int i = 0; i < 2; i++)
        reresolve_toolchain();
    EXPECT_EQ(std::string(codegen_env_get("PATH")), base_ + "/var/python/bin:" + base_ + "/var/bin:" + old_path);
    EXPECT_EQ(std::string(std::getenv("PATH")), old_path);
    // These variables get the pack's root, not its bin folder.
    EXPECT_EQ(std::string(codegen_env_get("TOVRAND_TOOLCHAIN_DIR")), base_ + "/var");
    EXPECT_EQ(std::string(codegen_env_get("CMAKE_PREFIX_PATH")), base_ + "/var");

    // Python: the variables first, then the pack's own.
    ASSERT_TRUE(find_python());
    EXPECT_EQ(std::string(g_python), base_ + "/var/python/bin/python3");
    // With a variable set, the pack's own Python is no longer chosen.
    env_.set("PYTHON", "/usr/bin/python3");
    ASSERT_TRUE(find_python());
    EXPECT_EQ(g_python, "/usr/bin/python3");
    // A variable that names a missing file is passed over without an error, and the search goes on
    // to PYTHON.
    env_.set("TOVRAND_PYTHON", (base_ + "/missing").c_str());
    ASSERT_TRUE(find_python());
    EXPECT_EQ(g_python, "/usr/bin/python3");
}

TEST(CodegenVersions, CompareAndMinimum)
{
    // Parts are compared as numbers, so 1.0.9 is below 1.0.14 and V2 is below v10. A leading v of
    // either case is skipped and a suffix such as "-beta" is ignored. When one version runs out of
    // parts it is the lower one, so "1.0" sorts below "1.0.0". Null sorts below a version.
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {{"1.0.14", "1.0.14", 0}, {"v1.0.15", "1.0.14", 1}, {"1.0", "1.0.0", -1}, {nullptr, "1", -1},
                 {"1.2-beta", "1.2", 0},  {"v1.2", "1.2", 0},       {"1.0.9", "1.0.14", -1}, {"V2", "v10", -1},
                 {"1.0.0", "1.0", 1},     {"", "", 0},              {"vx", "1", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(version_cmp(c.a, c.b), c.want) << (c.a ? c.a : "(null)") << " vs " << c.b;
}

TEST_F(CodegenFixture, MinimumVersionRule)
{
    const std::string pack = base_ + "/pack";
    kvcg::make_pack(pack, "1.0.14");
    env_.set("TOVRAND_TOOLCHAIN_DIR", pack.c_str());
    // Emptied so that the pack named by the variable is judged, and not a folder that an earlier
    // test left here.
    g_toolchain_bin[0] = '\0';
    EXPECT_EQ(active_toolchain_meets_min(), 1);
    // The pack stays at 1.0.14, so raising the minimum to 1.0.20 is what turns the answer around.
    env_.set("TOVRAND_TOOLCHAIN_MIN_VERSION", "1.0.20");
    EXPECT_EQ(active_toolchain_meets_min(), 0);
    env_.set("TOVRAND_TOOLCHAIN_MIN_VERSION", "OFF");
    // With the rule switched off the version is not needed, so a pack without its version file is
    // accepted too.
    unlink((pack + "/tovrand-toolchain.json").c_str());
    EXPECT_EQ(active_toolchain_meets_min(), 1);
    env_.set("TOVRAND_TOOLCHAIN_MIN_VERSION", nullptr);
    // Under the normal rule a file that states no version does not pass: an unknown version counts
    // as too old.
    write_text(pack + "/tovrand-toolchain.json", "{\"name\":\"x\"}");
    EXPECT_EQ(active_toolchain_meets_min(), 0);

    char v[64];
    write_text(pack + "/tovrand-toolchain.json", "{\"version\": \"1.0.16\"}");
    ASSERT_TRUE(read_pack_version(pack.c_str(), v));
    EXPECT_STREQ(v, "1.0.16");
    // The buffer starts with "x" to show that a failed lookup empties it, so a caller cannot take
    // old text for a version.
    char remote[64] = "x";
    EXPECT_EQ(host_remote_toolchain_version(remote, sizeof remote), 0);
    EXPECT_STREQ(remote, "");
}

struct Report {
    float fraction;
    std::string text;
};
// Shared with record below, which is a plain function and keeps no state of its own. The test
// empties it before each line.
std::vector<Report> g_reports;
// A null text is stored as "(null)", because building a std::string from null is undefined and an
// empty string would hide the difference.
void record(void*, float f, const char* t) { g_reports.push_back({f, t ? t : "(null)"}); }

TEST(CodegenProgress, LinesReportOrNot)
{
    // A fraction of -1 stands for an unknown one, either missing or not a number. The message is
    // preferred to the phase name as text. A space after the colon is accepted for pct but not for
    // event, so the spaced log line reports nothing. In the escaped text a backslash is dropped
    // and the next character kept, so \n becomes a plain n, and a string that is never closed runs
    // to the end of the line.
    struct Case {
        const char* line;
        bool reports;
        float fraction;
        const char* text;
    } cases[] = {
        {R"({"event":"phase","phase":"decode","pct":0.25})", true, 0.25f, "decode"},
        {R"({"event":"phase","phase":"decode","message":"Decoding","pct": 0.5})", true, 0.5f, "Decoding"},
        {R"({"event":"phase","phase":"decode","pct":"x"})", true, -1.0f, "decode"},
        {R"({"event":"phase","pct":nan})", true, -1.0f, "(null)"},
        {R"({"event":"log","message":"hello"})", true, -1.0f, "hello"},
        {R"({"event": "log", "message": "spaced"})", false, 0, nullptr},
        {R"({"event":"log","message":""})", false, 0, nullptr},
        {R"({"event":"other","message":"m"})", false, 0, nullptr},
        {R"({"event":"error","message":"a \"q\" \n b\)", true, -1.0f, "a \"q\" n b\\"},
        {"plain text", false, 0, nullptr},
        {"", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        g_reports.clear();
        handle_progress_line(c.line, record, nullptr);
        // The count must be right before the first report is looked at, as indexing an empty
        // vector is undefined.
        ASSERT_EQ(g_reports.size(), c.reports ? 1u : 0u) << c.line;
        if (c.reports) {
            EXPECT_FLOAT_EQ(g_reports[0].fraction, c.fraction) << c.line;
            EXPECT_EQ(g_reports[0].text, c.text) << c.line;
        }
    }
}

TEST_F(CodegenFixture, ResultLineAdoptsTheToolchainFolder)
{
    const std::string bin = base_ + "/tc/bin";
    mkdir_p(bin.c_str());
    // Passes null as the callback: a result line is handled for its effect on the host's state,
    // without a report.
    handle_progress_line(("{\"event\":\"result\",\"toolchain_bin\":\"" + bin + "\"}").c_str(), nullptr, nullptr);
    EXPECT_EQ(std::string(g_cli_toolchain_bin), bin);
    // The variable gets the folder above bin, as it names the toolchain's root.
    EXPECT_EQ(std::string(codegen_env_get("KESTROVAN_TOOLCHAIN_DIR")), base_ + "/tc");
    // A folder that does not exist is ignored, and the one adopted before stays.
    handle_progress_line(R"({"event":"result","toolchain_bin":"/nonexistent/bin"})", nullptr, nullptr);
    EXPECT_EQ(std::string(g_cli_toolchain_bin), bin);
}

TEST(CodegenProgress, TailKeepsLastMessageAndError)
{
    CliTail t{};
    // The tail keeps the message of an event of a kind that the progress handler above does not
    // report.
    cli_tail_note(&t, R"({"event":"other","message":"m1"})");
    EXPECT_STREQ(t.last_message, "m1");
    EXPECT_STREQ(t.last_error, "");
    cli_tail_note(&t, R"({"event":"error","message":"broke"})");
    EXPECT_STREQ(t.last_error, "broke");
    // Plain text is kept as well, and the opening line of a Python traceback counts as an error
    // although no event says so.
    cli_tail_note(&t, "Traceback (most recent call last):");
    EXPECT_STREQ(t.last_error, "Traceback (most recent call last):");
    cli_tail_note(&t, "just words");
    EXPECT_STREQ(t.last_message, "just words");
    EXPECT_STREQ(t.last_error, "Traceback (most recent call last):");
    // An empty line changes nothing, so the last useful words are still there when the child ends.
    cli_tail_note(&t, "");
    EXPECT_STREQ(t.last_message, "just words");
    // The word FAILED makes this an error even though it arrives as an ordinary log event.
    cli_tail_note(&t, R"({"event":"log","message":"build FAILED"})");
    EXPECT_STREQ(t.last_error, "build FAILED");
}

TEST_F(CodegenFixture, SidecarsRecordBiosAndDiscSet)
{
    // The folder has to be there for the copy of disc.cfg that is expected in it below.
    mkdir_p((root_ + "/build-release").c_str());
    apply();
    const std::string cwd = base_ + "/cwd";
    // Old files in both places make the removal visible, since a test without them would pass even
    // if nothing was deleted.
    write_text(root_ + "/bios.cfg", "old\n");
    write_text(cwd + "/bios.cfg", "old\n");
    // A missing BIOS records the choice of none.
    host_persist_setup(nullptr, "/d/game.cue", "/missing/bios.bin");
    // Having chosen no BIOS is itself a choice, and this flag keeps it apart from not having been
    // asked.
    EXPECT_EQ(g_wizard_bios_explicit, 1);
    EXPECT_FALSE(exists(root_ + "/bios.cfg"));
    EXPECT_FALSE(exists(cwd + "/bios.cfg"));
    EXPECT_EQ(slurp(root_ + "/disc.cfg"), "/d/game.cue\n");
    EXPECT_EQ(slurp(root_ + "/build-release/disc.cfg"), "/d/game.cue\n");

    // A null BIOS leaves the choice alone; an existing one is kept in full.
    write_text(base_ + "/b.bin", "bios");
    host_persist_setup(nullptr, nullptr, (base_ + "/b.bin").c_str());
    EXPECT_EQ(slurp(cwd + "/bios.cfg"), base_ + "/b.bin\n");
    // With neither a disc nor a BIOS given, the earlier record is left as it is.
    host_persist_setup(nullptr, nullptr, nullptr);
    EXPECT_EQ(slurp(cwd + "/bios.cfg"), base_ + "/b.bin\n");

    // The hole in the middle is written as an empty line, so disc 3 keeps the third line, and the
    // count includes the hole.
    const char* three[] = {"/d/1.cue", nullptr, "/d/3.cue"};
    host_persist_setup_discs(nullptr, three, 3, nullptr);
    EXPECT_EQ(g_wizard_disc_count, 3);
    EXPECT_EQ(slurp(cwd + "/disc.cfg"), "/d/1.cue\n\n/d/3.cue\n");
    // A set without a single usable entry brings the count down to 0 but does not touch the file,
    // which still lists the earlier set.
    const char* none[] = {"", nullptr};
    host_persist_setup_discs(nullptr, none, 2, nullptr);
    EXPECT_EQ(g_wizard_disc_count, 0);
    EXPECT_EQ(slurp(cwd + "/disc.cfg"), "/d/1.cue\n\n/d/3.cue\n");
}

// A BIOS chosen in a long folder is the choice, whole: bios.cfg records it
// everywhere and generation reads it back. One the system cannot open
// whole changes nothing and says why, and a disc set holding one is not
// recorded.
TEST_F(CodegenFixture, BiosAndDiscsInLongFoldersAreRecordedWholeOrRefused)
{
    mkdir_p((root_ + "/build-release").c_str());
    apply();
    const std::string cwd = base_ + "/cwd";
    const std::string folder = kvtest::long_folder_path(base_, 1200);
    ASSERT_FALSE(folder.empty());
    const std::string bios = folder + "/scph1001.bin";
    write_text(bios, "bios");
    host_persist_setup(nullptr, nullptr, bios.c_str());
    EXPECT_EQ(g_wizard_bios, bios);
    EXPECT_EQ(slurp(cwd + "/bios.cfg"), bios + "\n");
    EXPECT_EQ(slurp(root_ + "/bios.cfg"), bios + "\n");
    // A buffer of the platform's full path size, as the 1100 bytes used in the tests above would
    // not hold this line.
    char line[PLATFORM_PATH_BYTES];
    ASSERT_TRUE(read_line_file((root_ + "/bios.cfg").c_str(), line, sizeof line));
    EXPECT_EQ(std::string(line), bios);

    std::string past = folder;
    // Each pass adds 201 bytes until the path is past 4200, beyond the 4095 that are accepted.
    // Every part is just 200 letters long, so the total length is what gets refused and not a
    // single name.
    while (past.size() < 4200)
        past += "/" + std::string(200, 'q');
    kvtest::CapturedStderr captured_err;
    host_persist_setup(nullptr, nullptr, (past + "/b.bin").c_str());
    const std::string second = past + "/2.cue";
    // The first disc is fine by itself. The whole set is refused because of the second, since
    // recording part of it would leave the game without a disc.
    const char* set[] = {"/d/1.cue", second.c_str()};
    host_persist_setup_discs(nullptr, set, 2, nullptr);
    const std::string err = captured_err.text();
    EXPECT_NE(err.find("kestrovan-codegen: BIOS " + past + "/b.bin refused: its name is too long (at most 4095 "
                       "bytes); the BIOS choice is unchanged\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("kestrovan-codegen: disc " + past + "/2.cue refused: its name is too long (at most 4095 "
                       "bytes); the disc set is unchanged\n"),
              std::string::npos);
    // After the refusal both the choice in memory and the file still hold the earlier BIOS.
    EXPECT_EQ(g_wizard_bios, bios);
    EXPECT_EQ(slurp(cwd + "/bios.cfg"), bios + "\n");
}

// A sidecar of the setup host that cannot be written is said once, with
// its path and the reason, however often the wizard stores the choice.
struct SetupSidecarCase {
    const char* name;
    bool through_file; // the executable's folder is a file, else a folder bears the sidecar's name
};

// Prints the case by its name in failure messages, as for the forwarding cases above.
void PrintTo(const SetupSidecarCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class UnwritableSetupSidecar : public CodegenFixture, public ::testing::WithParamInterface<SetupSidecarCase> {};

TEST_P(UnwritableSetupSidecar, SaysSoOnceWithTheReason)
{
    mkdir_p((root_ + "/build-release").c_str());
    apply();
    std::string target;
    if (GetParam().through_file) {
        write_text(base_ + "/plain", "x");
        // Here the executable's folder is an ordinary file, so creating a sidecar in it fails with
        // ENOTDIR.
        g_exe_path = base_ + "/plain/game";
        target = base_ + "/plain/disc.cfg";
    } else {
        // A folder of the sidecar's name makes opening it for writing fail with EISDIR. The inner
        // folder keeps it from being empty, so a plain rmdir could not clear the way either.
        mkdir_p((std::string(g_project_root) + "/disc.cfg/kept").c_str());
        target = std::string(g_project_root) + "/disc.cfg";
    }
    // The reason is taken from strerror, so the check follows the wording of the system it runs
    // on.
    const std::string why = std::strerror(GetParam().through_file ? ENOTDIR : EISDIR);
    kvtest::CapturedStderr captured_err;
    // The same choice is stored three times, and the count of 1 below shows that the later
    // failures stay silent.
    for (int i = 0; i < 3; i++)
        host_persist_setup(nullptr, "/d/game.cue", nullptr);
    const std::string err = captured_err.text();
    EXPECT_EQ(kvtest::count_of(err, target), 1u) << err;
    EXPECT_NE(err.find(target + " not written: " + why + "\n"), std::string::npos) << err;
    EXPECT_EQ(slurp(base_ + "/cwd/disc.cfg"), "/d/game.cue\n") << "the other places are still written";
}

// The case names hold spaces and an apostrophe, which GoogleTest does not accept in test names, so
// CaseName has to turn them into something it does.
INSTANTIATE_TEST_SUITE_P(Places, UnwritableSetupSidecar,
                         ::testing::Values(SetupSidecarCase{"a folder bears its name", false},
                                           SetupSidecarCase{"the executable's folder is a file", true}),
                         kvtest::CaseName());

TEST_F(CodegenFixture, DeclaredDiscSet)
{
    g_cfg = &kCodegenConfig;
    ASSERT_TRUE(discover_project_root());
    // Relative names are joined to the project root, while absolute ones and those with a drive
    // letter stay as they are. A single disc is no set, so the roster stays empty. The key must be
    // exactly discs and stand under [game]. Of ten discs the first eight are kept. An entry whose
    // quote is not closed on its line is dropped, and reading goes on with the next line.
    struct Case {
        const char* toml;
        std::vector<std::string> want;
    } cases[] = {
        {"[game]\ndiscs = [\n  \"d1.cue\", # first\n  # \"skipped.cue\"\n  \"/abs/d2.cue\",\n  \"C:/w/d3.cue\"\n]\n",
         {root_ + "/d1.cue", "/abs/d2.cue", "C:/w/d3.cue"}},
        {"[game]\ndiscs = [\"/only.cue\"]\n", {}},
        {"[other]\ndiscs = [\"/a.cue\", \"/b.cue\"]\n[game]\nname = \"x\"\n", {}},
        {"[game]\ndiscsx = [\"/a.cue\", \"/b.cue\"]\n", {}},
        {"[game]\ndiscs=[\"/1\",\"/2\",\"/3\",\"/4\",\"/5\",\"/6\",\"/7\",\"/8\",\"/9\",\"/10\"]\n",
         {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"}},
        {"[game]\ndiscs = [\"/a.cue\", \"/unclosed\n\"/b.cue\"]\n", {"/a.cue", "/b.cue"}},
    };
    for (const Case& c : cases) {
        load_disc_roster_text(c.toml, std::strlen(c.toml));
        // Stops on a wrong count, because the loop below indexes the roster by the expected size.
        ASSERT_EQ(g_num_discs, (int)c.want.size()) << c.toml;
        for (size_t i = 0; i < c.want.size(); i++) {
            // Discs are numbered from 1, so entry 0 is disc 1. The label is null, as the list in
            // game.toml gives paths alone.
            EXPECT_EQ(g_disc_roster[i].number, (int)i + 1);
            EXPECT_EQ(g_disc_roster[i].label, nullptr);
            EXPECT_EQ(std::string(g_disc_roster[i].path), c.want[i]) << c.toml;
        }
    }
}

} // namespace
