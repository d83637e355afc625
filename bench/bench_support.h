// Helpers shared by the benchmark programs: running a reference tool on the
// same file (sha256sum) without a shell, reading its digest, and a reporter
// that keeps each benchmark's rates for the ratio lines printed at the end.
#ifndef KESTROVAN_BENCH_BENCH_SUPPORT_H
#define KESTROVAN_BENCH_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

// Runs "<tool> <file>" by argument vector; its output goes to out_fd.
inline bool bench_run_tool(const char* tool, const std::string& file, int out_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    std::string arg0 = tool;
    std::string arg1 = file;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, tool, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The 64 hex digits the tool prints first, or "" when it failed.
inline std::string bench_tool_digest(const char* tool, const std::string& file)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    const bool ok = bench_run_tool(tool, file, fds[1]);
    close(fds[1]);
    char buf[256] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (!ok || n < 64)
        return "";
    return std::string(buf, 64);
}

// Times a reference tool reading the same file, one run per iteration.
inline void bench_time_tool(benchmark::State& state, const char* tool, const std::string& file, int64_t bytes)
{
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        if (!bench_run_tool(tool, file, devnull)) {
            state.SkipWithError("the reference tool failed");
            break;
        }
    }
    close(devnull);
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
}

class BenchRateReporter : public benchmark::ConsoleReporter {
public:
    // Function name -> items and bytes per second.
    std::map<std::string, double> items, bytes;

    explicit BenchRateReporter(OutputOptions opts) : ConsoleReporter(opts) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                items[r.run_name.function_name] = it->second.value;
            auto bt = r.counters.find("bytes_per_second");
            if (bt != r.counters.end())
                bytes[r.run_name.function_name] = bt->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Rates of a benchmark; 0 when it did not run.
    double items_per_s(const char* name) const { return rate(items, name); }
    double mb_per_s(const char* name) const { return rate(bytes, name) / 1e6; }

private:
    static double rate(const std::map<std::string, double>& m, const char* name)
    {
        auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    }
};

// This program's own path, for starting itself as a child; empty when
// /proc cannot say.
inline std::string bench_self_path()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, (size_t)n) : std::string();
}

// The folder a benchmark makes its files in: $TMPDIR (scripts/bench.sh
// gives each benchmark a scratch folder of its own there), else /tmp.
inline std::string bench_temp_root()
{
    const char* t = std::getenv("TMPDIR");
    return t && t[0] == '/' ? std::string(t) : std::string("/tmp");
}

// A name for mkstemp or mkdtemp there: <root>/kv_bench_<tag>_XXXXXX.
inline std::string bench_temp_template(const char* tag)
{
    return bench_temp_root() + "/kv_bench_" + tag + "_XXXXXX";
}

// Removes path with all it holds when the program that calls this exits
// (a forked child that exits leaves its parent's folders alone).
inline void bench_remove_at_exit(const std::string& path)
{
    struct Made {
        std::string path;
        pid_t owner;
    };
    // Outlives the static destructors that run beside the exit handler.
    static std::vector<Made>* s_made = nullptr;
    if (!s_made) {
        s_made = new std::vector<Made>;
        std::atexit([] {
            for (const Made& m : *s_made) {
                std::error_code ec;
                if (m.owner == getpid())
                    std::filesystem::remove_all(m.path, ec);
            }
        });
    }
    s_made->push_back({path, getpid()});
}

// A new folder there, removed when the program exits; empty when none
// could be made.
inline std::string bench_make_temp_dir(const char* tag)
{
    std::string tmpl = bench_temp_template(tag);
    if (!mkdtemp(tmpl.data()))
        return std::string();
    bench_remove_at_exit(tmpl);
    return tmpl;
}

// A new folder on tmpfs, for benchmarks that do not measure the disk:
// inside one folder of the program's own in /dev/shm (made on first use,
// removed at exit), or below TMPDIR when /dev/shm cannot be written.
inline std::string bench_make_tmpfs_dir(const char* tag)
{
    static std::string s_shm;
    if (s_shm.empty() && access("/dev/shm", W_OK) == 0) {
        std::string tmpl = "/dev/shm/kv_bench_XXXXXX";
        if (mkdtemp(tmpl.data())) {
            s_shm = tmpl;
            bench_remove_at_exit(s_shm);
        }
    }
    if (s_shm.empty())
        return bench_make_temp_dir(tag);
    std::string tmpl = s_shm + "/" + tag + "_XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Fills data with xorshift noise, the same bytes in every program.
inline void bench_fill_noise(std::vector<uint8_t>& data)
{
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint8_t& b : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = (uint8_t)x;
    }
}

#endif
