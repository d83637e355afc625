// CRC-32 against zlib's crc32 and SHA-256 against the sha256sum tool, on the
// same bytes; prints each throughput and the ratios (ours / reference).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "machine/checksum.h"

namespace {

// Checks the project's CRC-32 and SHA-256 against outside references, then times them on the same
// data. main fills one buffer for the in-process benchmarks and writes it to a temporary file for
// sha256sum, and goes on to the timing only if both results agree. The checksum_set_portable_only
// setting chooses the implementation: the benchmarks of our own code set it on entry, and the
// portable ones clear it when done. Afterwards print_ratio looks up rates by benchmark name, so
// the names passed in main must match the registered functions.
const size_t kCrcBytes = 64u << 20;
const size_t kShaBytes = 256u << 20;

std::vector<uint8_t> g_data;
std::string g_sha_file;

void fill_pseudo_random(std::vector<uint8_t>& v)
{
    // The xorshift state must not start at zero, or it would stay zero. One step fills eight
    // bytes; a tail shorter than that would keep its old content, but the buffer's 256 MiB divide
    // evenly.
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
    std::string name = bench_temp_template("sha");
    // mkstemp writes the final name over the template, so it needs the string's own writable
    // buffer.
    char* path = name.data();
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const uint8_t* p = g_data.data();
    size_t left = kShaBytes;
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was taken. An error
        // or a zero result gives up and removes the partial file.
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

std::string our_digest()
{
    uint8_t d[32];
    psx_sha256_compute(g_data.data(), kShaBytes, d);
    // 64 digits and a terminator. Each snprintf writes two digits and a null that the next one
    // overwrites; the last starts at 62 and ends exactly at index 64. Lower case matches the text
    // of sha256sum.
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
    // The setting outlives this function, so it is cleared before another benchmark runs.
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

void BM_Sha256_Sha256sum(benchmark::State& state) { bench_time_tool(state, "sha256sum", g_sha_file, (int64_t)kShaBytes); }

BENCHMARK(BM_Crc32_Kestrovan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crc32_KestrovanSliceBy8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crc32_Zlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256_Kestrovan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256_KestrovanPortable)->Unit(benchmark::kMillisecond)->UseRealTime();
// The child's time is wall time only.
BENCHMARK(BM_Sha256_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void print_ratio(const BenchRateReporter& rep, const char* what, const char* ours, const char* portable,
                 const char* reference, const char* ref_label)
{
    double o = rep.mb_per_s(ours), p = rep.mb_per_s(portable), r = rep.mb_per_s(reference);
    // Without our rate or the reference there is no ratio to print, and r would be a zero divisor.
    // The portable rate is not tested, so a line can still appear without it. Ours at 3,000 MB/s
    // against 1,500 prints a ratio of 2.00.
    if (o <= 0 || r <= 0)
        return;
    std::printf("%s: kestrovan %.0f MB/s (portable %.0f MB/s), %s %.0f MB/s, ratio %.2f (portable %.2f)\n", what, o,
                p, ref_label, r, o / r, p / r);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has taken the library's own flags out of argv, so what is left is unknown and
    // stops the run before the large buffer is filled.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // Sized for the larger use, 256 MiB; the CRC reads just the first 64 MiB of it.
    g_data.resize(kShaBytes > kCrcBytes ? kShaBytes : kCrcBytes);
    fill_pseudo_random(g_data);
    // A fast but wrong checksum would make the timings meaningless. This check comes before the
    // temporary file exists, so it can return directly, while the SHA-256 check below has to
    // delete the file first.
    if (crc32_compute(g_data.data(), kCrcBytes) != (uint32_t)crc32_z(0, g_data.data(), kCrcBytes)) {
        std::fprintf(stderr, "crc32 disagrees with zlib\n");
        return 1;
    }
    if (!write_sha_file()) {
        std::fprintf(stderr, "cannot write the temporary file\n");
        return 1;
    }
    std::string theirs = bench_tool_digest("sha256sum", g_sha_file);
    if (theirs.empty() || theirs != our_digest()) {
        std::fprintf(stderr, "sha256 disagrees with sha256sum (%s)\n", theirs.empty() ? "not run" : theirs.c_str());
        unlink(g_sha_file.c_str());
        return 1;
    }

    // Colour only on a terminal, so logs stay plain text.
    BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                           : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // Not before the run has ended: the sha256sum benchmark reads this file.
    unlink(g_sha_file.c_str());

    print_ratio(rep, "crc32 (64 MiB)", "BM_Crc32_Kestrovan", "BM_Crc32_KestrovanSliceBy8", "BM_Crc32_Zlib", "zlib");
    print_ratio(rep, "sha256 (256 MiB)", "BM_Sha256_Kestrovan", "BM_Sha256_KestrovanPortable", "BM_Sha256_Sha256sum",
                "sha256sum");
    return 0;
}
