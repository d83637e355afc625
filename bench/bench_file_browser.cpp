// The built-in file browser lists, filters and sorts its folder on every
// frame it is shown (goal: at most 2 ms at 1,000 entries). The folder is on
// tmpfs; `ls -1 --group-directories-first` on the same folder, started and
// waited for, is the peer (its figure includes starting a process).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher/launcher_ui.h"
#include "platform/process.h"

namespace {

const char* const kPatterns[] = {"*.cue", "*.bin", "*.car"};

// A tmpfs folder of n entries: a tenth folders, the rest files of which
// half match the patterns.
std::string make_folder(int n)
{
    char tmpl[] = "/dev/shm/kv_bench_browser_XXXXXX";
    if (!mkdtemp(tmpl))
        return std::string();
    const std::string dir = tmpl;
    for (int i = 0; i < n; i++) {
        char name[64];
        if (i % 10 == 0) {
            std::snprintf(name, sizeof name, "/Folder %05d", i);
            mkdir((dir + name).c_str(), 0755);
            continue;
        }
        static const char* const kExt[] = {".cue", ".BIN", ".txt", ".sav"};
        std::snprintf(name, sizeof name, "/Game %05d%s", (i * 7919) % n, kExt[i % 4]);
        const int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0)
            close(fd);
    }
    return dir;
}

void remove_folder(const std::string& dir)
{
    const char* const argv[] = {"/bin/rm", "-rf", dir.c_str(), nullptr};
    int32_t code = 0;
    platform_process_run(argv, &code);
}

void BM_BrowserListing(benchmark::State& state)
{
    const std::string dir = make_folder((int)state.range(0));
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_GAME, nullptr, kPatterns, 3, nullptr, 0);
    builtin_picker_set_folder(dir.c_str());
    int32_t shown = 0;
    for (auto _ : state) {
        shown = builtin_picker_list_text(nullptr, 0);
        benchmark::DoNotOptimize(shown);
    }
    state.counters["shown"] = shown;
    builtin_picker_cancel();
    remove_folder(dir);
}
BENCHMARK(BM_BrowserListing)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LsPeer(benchmark::State& state)
{
    const std::string dir = make_folder((int)state.range(0));
    const int devnull = open("/dev/null", O_WRONLY);
    const char* const argv[] = {"/bin/ls", "-1", "--group-directories-first", dir.c_str(), nullptr};
    for (auto _ : state) {
        int64_t pid = 0;
        if (platform_process_start(argv, devnull, &pid) != 0) {
            state.SkipWithError("ls did not start");
            break;
        }
        int32_t code = 0;
        platform_process_wait(pid, &code);
    }
    close(devnull);
    remove_folder(dir);
}
BENCHMARK(BM_LsPeer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
