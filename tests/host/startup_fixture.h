// Start-up runs of the runtime inside a test process: a temporary folder
// stands in for the executable's folder and the working directory, the
// fake code backend is linked, and the entry routine is called in-process
// (every test has a process of its own).
#ifndef KESTROVAN_TESTS_HOST_STARTUP_FIXTURE_H
#define KESTROVAN_TESTS_HOST_STARTUP_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "captured_output.h"
#include "diagnostics/freeze_heartbeat.h"
#include "disc_builder.h"
#include "fake_backend.h"
#include "headless_gui.h"
#include "host/psx_window_icon.h"
#include "host/runtime_main.h"
#include "host/runtime_paths.h"
#include "launcher/launcher_ui.h"
#include "test_files.h"

namespace kvstart {

class Folder {
public:
    explicit Folder(const char* tag) : Folder(tag, nullptr) {}
    // The executable's folder made by place below a fresh scratch folder
    // (top()), for a program kept in a long or oddly named folder.
    Folder(const char* tag, std::string (*place)(const std::string& top))
        : top_(kvtest::make_temp_dir(tag)), dir_(place ? place(top_) : top_)
    {
        if (dir_.empty())
            std::abort();
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            std::abort();
        old_cwd_ = cwd;
        exe_ = dir_ + "/kestrovan";
        runtime_paths_set_module_path_for_tests(exe_.c_str());
        psx_window_icon_override_exe_path(exe_.c_str());
        // A folder at a time: a program folder may be longer than the
        // system takes whole.
        if (!kvtest::chdir_by_steps(dir_))
            std::abort();
    }
    ~Folder()
    {
        // The run report is written in the working folder at exit, and the
        // freeze heartbeat whenever its thread runs: back to the folder the
        // test began in (the process's own scratch folder), never a shared one.
        if (chdir(old_cwd_.c_str()) == 0)
            kvtest::remove_tree(top_);
    }
    const std::string& top() const { return top_; }
    const std::string& dir() const { return dir_; }
    const std::string& exe() const { return exe_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The fake retail image, which the fake backend's registry accepts.
    std::string retail_bios() const
    {
        const std::string p = path("scph1001.bin");
        if (fake_bios_write_file(p.c_str(), 2) != 0)
            std::abort();
        return p;
    }

private:
    std::string top_;
    std::string dir_;
    std::string exe_;
    std::string old_cwd_;
};

// Calls the entry routine with argv0 followed by args.
inline int run_main(const std::string& argv0, const std::vector<std::string>& args)
{
    static std::vector<std::string> s_keep;
    s_keep.clear();
    s_keep.push_back(argv0);
    s_keep.insert(s_keep.end(), args.begin(), args.end());
    static std::vector<char*> s_argv;
    s_argv.clear();
    for (std::string& a : s_keep)
        s_argv.push_back(a.data());
    s_argv.push_back(nullptr);
    const int rc = psx_runtime_main((int)s_keep.size(), s_argv.data());
    // The run stands for a whole process: its watchdog thread ends with it,
    // as at the process's exit, instead of going on beating and sampling
    // the stack of whatever test runs next (its signals cut that test's
    // waits short).
    freeze_heartbeat_stop();
    return rc;
}

// What a run printed, with its status.
struct CapturedRun {
    int rc;
    std::string out;
    std::string err;
};

// run_main with standard output and error captured.
inline CapturedRun run_main_captured(const std::string& argv0, const std::vector<std::string>& args)
{
    kvtest::CapturedStdout captured_out;
    kvtest::CapturedStderr captured_err;
    CapturedRun run;
    run.rc = run_main(argv0, args);
    run.err = captured_err.text();
    run.out = captured_out.text();
    return run;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A start whose launcher (when one runs) is put in place of the window,
// with the fake code backend.
inline void start_without_windows()
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("PSX_NO_LAUNCHER");
    unsetenv("PSX_HEADLESS");
    fake_backend_install();
}

// The least a game description holds: its layout keys and the seeds. It
// names no id, so any disc of the right form is its disc.
inline constexpr char kGameToml[] = "[game]\nname = \"Cairn\"\nexe = \"main.exe\"\nload_address = \"80010000\"\n"
                                    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFF00\"\n"
                                    "[recompiler]\nseeds = \"seeds.json\"\n";

// For a child process whose run may end without exit handlers (the stop
// watcher's end after its grace), which would leave the working folder
// the test program gave the process: works in dir instead, and removes
// that folder (empty, and one of the test program's own) now.
inline bool move_to_run_folder(const std::string& dir)
{
    char here[4096];
    const bool known = getcwd(here, sizeof here) != nullptr;
    if (chdir(dir.c_str()) != 0)
        return false;
    const std::string own = kvtest::temp_root() + "/kv_cwd_";
    if (known && std::string(here).compare(0, own.size(), own) == 0)
        rmdir(here);
    return true;
}

// Presses PLAY in the launcher's footer drawn for the model, as a player
// clicks it: 1 when the model then plays, 0 when it does not, -1 when PLAY
// was not drawn.
inline int press_play(LauncherModel* m)
{
    const LauncherTheme theme = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui(1000, 200);
    const auto draw = [&] { draw_footer(m, &theme); };
    gui.frame(draw, 1000, 120);
    if (!gui.click_text("PLAY"))
        return -1;
    gui.frame(draw, 1000, 120); // down
    gui.frame(draw, 1000, 120); // up: pressed
    return m->exit_action == LAUNCHER_EXIT_PLAY ? 1 : 0;
}

// A mods folder whose package p stands as something that is no folder,
// with the choices saved for p: its switch and a value.
enum class OddPackage { File, GoneTarget, Loop };
inline constexpr char kOddPackageState[] =
    "format_version = 2\n\n[[package]]\nid = \"p\"\nenabled = true\n[package.values]\nlevel = \"7\"\n";
inline void place_odd_package(const std::string& mods, OddPackage odd)
{
    const std::string place = mods + "/packages/p";
    kvtest::make_dirs(mods + "/packages");
    kvtest::write_text(mods + "/state.toml", kOddPackageState);
    if (odd == OddPackage::File)
        kvtest::write_text(place, "not a folder\n");
    else if (symlink(odd == OddPackage::Loop ? "p" : "gone", place.c_str()) != 0)
        ADD_FAILURE() << "cannot make the link " << place;
}

} // namespace kvstart

#endif
