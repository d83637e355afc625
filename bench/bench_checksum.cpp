// CRC-32 against zlib's crc32 and SHA-256 against the sha256sum tool, on the
// same bytes; prints each throughput and the ratios (ours / reference).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "machine/checksum.h"

extern char** environ;

namespace {

const size_t kCrcBytes = 64u << 20;
const size_t kShaBytes = 256u << 20;

std::vector<uint8_t> g_data;
std::string g_sha_file;

void fill_pseudo_random(std::vector<uint8_t>& v)
{
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&v[i], &x, 8);
    }
}

bool write_sha_file()
{
    char path[] = "/tmp/kv_bench_sha_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const uint8_t* p = g_data.data();
    size_t left = kShaBytes;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            close(fd);
            unlink(path);
            return false;
        }
        p += n;
        left -= (size_t)n;
    }
    close(fd);
    g_sha_file = path;
    return true;
}

// Runs "sha256sum <file>" without a shell; its output goes to out_fd.
bool run_sha256sum(int out_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    char arg0[] = "sha256sum";
    std::vector<char> arg1(g_sha_file.begin(), g_sha_file.end());
    arg1.push_back('\0');
    char* argv[] = {arg0, arg1.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string sha256sum_digest()
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    bool ok = run_sha256sum(fds[1]);
    close(fds[1]);
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (!ok || n < 64)
        return "";
    return std::string(buf, 64);
}

std::string our_digest()
{
    uint8_t d[32];
    psx_sha256_compute(g_data.data(), kShaBytes, d);
    char hex[65];
    for (int i = 0; i < 32; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 64);
}

void BM_Crc32_Kestrovan(benchmark::State& state)
{
    checksum_set_portable_only(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_compute(g_data.data(), kCrcBytes));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCrcBytes);
}

void BM_Crc32_KestrovanSliceBy8(benchmark::State& state)
{
    checksum_set_portable_only(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_compute(g_data.data(), kCrcBytes));
    checksum_set_portable_only(0);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCrcBytes);
}

void BM_Crc32_Zlib(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_z(0, g_data.data(), kCrcBytes));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCrcBytes);
}

void BM_Sha256_Kestrovan(benchmark::State& state)
{
    checksum_set_portable_only(0);
    uint8_t d[32];
    for (auto _ : state) {
        psx_sha256_compute(g_data.data(), kShaBytes, d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kShaBytes);
}

void BM_Sha256_KestrovanPortable(benchmark::State& state)
{
    checksum_set_portable_only(1);
    uint8_t d[32];
    for (auto _ : state) {
        psx_sha256_compute(g_data.data(), kShaBytes, d);
        benchmark::DoNotOptimize(d);
    }
    checksum_set_portable_only(0);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kShaBytes);
}

void BM_Sha256_Sha256sum(benchmark::State& state)
{
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        if (!run_sha256sum(devnull)) {
            state.SkipWithError("sha256sum failed");
            break;
        }
    }
    close(devnull);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kShaBytes);
}

BENCHMARK(BM_Crc32_Kestrovan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crc32_KestrovanSliceBy8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crc32_Zlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256_Kestrovan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256_KestrovanPortable)->Unit(benchmark::kMillisecond)->UseRealTime();
// The child's time is wall time only.
BENCHMARK(BM_Sha256_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Keeps each benchmark's bytes per second for the ratio lines.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;

    explicit RateReporter(OutputOptions opts) : ConsoleReporter(opts) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                rates[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_ratio(const RateReporter& rep, const char* what, const char* ours, const char* portable,
                 const char* reference, const char* ref_label)
{
    auto get = [&](const char* name) {
        auto it = rep.rates.find(name);
        return it == rep.rates.end() ? 0.0 : it->second / 1e6;
    };
    double o = get(ours), p = get(portable), r = get(reference);
    if (o <= 0 || r <= 0)
        return;
    std::printf("%s: kestrovan %.0f MB/s (portable %.0f MB/s), %s %.0f MB/s, ratio %.2f (portable %.2f)\n", what, o,
                p, ref_label, r, o / r, p / r);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    g_data.resize(kShaBytes > kCrcBytes ? kShaBytes : kCrcBytes);
    fill_pseudo_random(g_data);
    if (crc32_compute(g_data.data(), kCrcBytes) != (uint32_t)crc32_z(0, g_data.data(), kCrcBytes)) {
        std::fprintf(stderr, "crc32 disagrees with zlib\n");
        return 1;
    }
    if (!write_sha_file()) {
        std::fprintf(stderr, "cannot write the temporary file\n");
        return 1;
    }
    std::string theirs = sha256sum_digest();
    if (theirs.empty() || theirs != our_digest()) {
        std::fprintf(stderr, "sha256 disagrees with sha256sum (%s)\n", theirs.empty() ? "not run" : theirs.c_str());
        unlink(g_sha_file.c_str());
        return 1;
    }

    // Colour only on a terminal, so logs stay plain text.
    RateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                           : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    unlink(g_sha_file.c_str());

    print_ratio(rep, "crc32 (64 MiB)", "BM_Crc32_Kestrovan", "BM_Crc32_KestrovanSliceBy8", "BM_Crc32_Zlib", "zlib");
    print_ratio(rep, "sha256 (256 MiB)", "BM_Sha256_Kestrovan", "BM_Sha256_KestrovanPortable", "BM_Sha256_Sha256sum",
                "sha256sum");
    return 0;
}
