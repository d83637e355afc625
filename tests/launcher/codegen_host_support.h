// A project tree for the setup host's tests: game.toml, a fake generator
// in Python that speaks the progress protocol and logs its commands, the
// generated sources, a fake game that records how it was started, and
// toolchain packs made of wrappers around the system's tools.
#ifndef KESTROVAN_TESTS_LAUNCHER_CODEGEN_HOST_SUPPORT_H
#define KESTROVAN_TESTS_LAUNCHER_CODEGEN_HOST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/kestrovan_codegen_host.h"
#include "test_files.h"

namespace kvcg {

inline void write_text(const std::string& path, const std::string& text, bool exec = false)
{
    std::string dir = path.substr(0, path.find_last_of('/'));
    mkdir_p(dir.c_str());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (exec)
        chmod(path.c_str(), 0755);
}

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Waits for the event itself; the bound only keeps a broken build from
// hanging the suite (children start slowly on a loaded machine).
inline bool wait_for(const std::string& path, int ms = 300000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (exists(path) && !slurp(path).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The generator: KV_FAKE_GEN picks what "generate" does; every command
// line is appended to KV_FAKE_LOG.
inline const char* fake_cli()
{
    return R"PY(#!/usr/bin/env python3
import json, os, sys
mode = os.environ.get("KV_FAKE_GEN", "ok")
log = os.environ.get("KV_FAKE_LOG")
if log:
    with open(log, "a") as f:
        f.write("|".join(sys.argv[1:]) + "\n")
cmd = sys.argv[1] if len(sys.argv) > 1 else ""
if cmd == os.environ.get("KV_FAKE_FAIL"):
    print("error: generated.c:1: no such thing", file=sys.stderr)
    sys.exit(1)
if cmd == "generate":
    if mode == "ok":
        print('{"event":"phase","phase":"decode","pct":0.25}', flush=True)
        print('{"event":"log","message":"writing sources"}', file=sys.stderr, flush=True)
        tb = os.environ.get("KV_FAKE_TC_BIN")
        if tb:
            print(json.dumps({"event": "result", "toolchain_bin": tb}, separators=(",", ":")))
        sys.exit(0)
    if mode == "wrongdump":
        print('{"event":"error","message":"checksum mismatch"}')
        sys.exit(3)
    if mode == "traceback":
        print("Traceback (most recent call last):")
        print('  File "x.py", line 1')
        sys.exit(1)
    sys.exit(2)
sys.exit(0)
)PY";
}

// Environment variables set for one test and put back afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value)
    {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        for (auto& kv : saved_) {
            if (kv.second)
                setenv(kv.first.c_str(), kv.second->c_str(), 1);
            else
                unsetenv(kv.first.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A pack of wrappers around the system's tools. clang_fails makes its
// clang refuse to link; lld_name picks the linker's name.
inline void make_pack(const std::string& root, const std::string& version, bool clang_fails = false,
                      const char* lld_name = "ld.lld")
{
    write_text(root + "/bin/cmake", "#!/bin/sh\nexec /usr/bin/cmake \"$@\"\n", true);
    write_text(root + "/bin/clang",
               clang_fails ? "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -o ] && exit 1; done\nexec /usr/bin/clang \"$@\"\n"
                           : "#!/bin/sh\nexec /usr/bin/clang \"$@\"\n",
               true);
    write_text(root + "/bin/" + lld_name, "#!/bin/sh\nexec /usr/bin/ld.lld \"$@\"\n", true);
    if (!version.empty())
        write_text(root + "/tovrand-toolchain.json", "{\"name\":\"cmake-clang-v1\",\"version\":\"" + version + "\"}\n");
}

// The project, the working folder and a clean environment: no toolchain
// variables, HOME inside the test's folder, the root named by the
// configuration's variable.
class CodegenFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast");
        base_ = kvtest::make_temp_dir("cg");
        root_ = base_ + "/games/proj";
        write_text(root_ + "/game.toml", "[game]\nname = \"x\"\n");
        write_text(root_ + "/kestrovan/kestrovan_cli.py", fake_cli(), true);
        write_text(root_ + "/generated/PSX.EXE_dispatch.c", "\n");
        write_text(root_ + "/kestrovan/generated/OpenBIOS_dispatch.c", "\n");
        mkdir_p((base_ + "/cwd").c_str());
        mkdir_p((base_ + "/home").c_str());
        if (!getcwd(old_cwd_, sizeof old_cwd_) || chdir((base_ + "/cwd").c_str()) != 0)
            std::abort();
        for (const char* v : {"TOVRAND_TOOLCHAIN_CACHE", "TOVRAND_DATA_HOME", "XDG_DATA_HOME", "TOVRAND_TOOLCHAIN_DIR",
                              "KESTROVAN_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "WUX_TOOLCHAIN_DIR", "TOVRAND_PYTHON",
                              "PYTHON", "CMAKE", "TOVRAND_TOOLCHAIN_MIN_VERSION", "TOVRAND_TOOLCHAIN_SKIP_UPDATE",
                              "KESTROVAN_NO_FORWARD", "VALES_CAIRN_DUDEDO_BUILD_DIR", "VALES_CAIRN_DUDEDO_FORCE_SETUP",
                              "KV_FAKE_GEN", "KV_FAKE_TC_BIN", "KV_FAKE_FAIL", "CMAKE_PREFIX_PATH"})
            env_.set(v, nullptr);
        env_.set("HOME", (base_ + "/home").c_str());
        env_.set("VALES_CAIRN_DUDEDO_PROJECT_ROOT", root_.c_str());
        log_ = base_ + "/cli.log";
        env_.set("KV_FAKE_LOG", log_.c_str());
        kestrovan_codegen_host_reset();
    }
    void TearDown() override
    {
        kestrovan_codegen_host_reset();
        if (chdir(old_cwd_) != 0)
            std::abort();
        kvtest::remove_tree(base_);
    }

    // The host as the game-info fill leaves it.
    void apply(DudedoLauncherCGameInfo* gi = nullptr)
    {
        DudedoLauncherCGameInfo local;
        std::memset(&local, 0, sizeof local);
        kestrovan_codegen_host_apply(gi ? gi : &local, &kCodegenConfig);
    }

    // The built game: a script that writes its arguments and folder.
    std::string make_game(const std::string& build = "build-release")
    {
        const std::string exe = root_ + "/" + build + "/Vale_s_Cairn_Dodirodida";
        game_log_ = base_ + "/game.log";
        write_text(exe, "#!/bin/sh\necho \"$(pwd)|$*\" > '" + game_log_ + "'\n", true);
        return exe;
    }

    std::string base_, root_, log_, game_log_;
    EnvGuard env_;
    char old_cwd_[4096];
};

} // namespace kvcg

#endif
