// Unpacking a 300 MiB toolchain pack with our extractor side by side with
// Info-ZIP's unzip on the same file (goal: ours within 1.5x of unzip's
// time), each in a child process whose peak resident memory is reported.
// The pack is made here: a few hundred files like a toolchain's, binaries
// that deflate about 2:1 and text that deflates far better. Also the
// refusal of a hostile pack of about 80 KB whose links each lead 2000
// folders further (goal: under 1 s and under 64 MiB peak), in a fresh
// process of its own so that the peak is the refusal's alone.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench/bench_support.h"
#include "mods/mod_packages.h"
#include "zip_builder.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;
fs::path g_pack;
uint64_t g_pack_bytes = 0;
uint64_t g_expanded_bytes = 0;
// Peak resident KiB of the last child of each kind (its own, see
// run_measured).
long g_ours_peak_kib = 0;
long g_unzip_peak_kib = 0;

void put16(std::string& s, size_t at, uint32_t v)
{
    s[at] = char(v);
    s[at + 1] = char(v >> 8);
}

void put32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + size_t(i)] = char(v >> (8 * i));
}

// A file of n bytes: runs of noise with a quarter of each run zeroed and
// some text, roughly how machine code and data deflate.
std::vector<uint8_t> binary_like(size_t n, uint64_t seed)
{
    std::vector<uint8_t> d(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull | 1;
    for (size_t i = 0; i < n; i++) {
        if ((i / 4096) % 2 == 1 && i % 4096 < 2600) {
            d[i] = uint8_t("mov rax, [rbp-0x18]\ncall llvm::Value::getType\n"[i % 46]);
            continue;
        }
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        d[i] = (i % 4) == 0 ? 0 : uint8_t(x & 0x3F);
    }
    return d;
}

// Files are written one at a time; only the central directory is kept.
bool make_pack(const fs::path& path, uint64_t target_bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::string central;
    uint64_t offset = 0;
    int count = 0;
    for (int i = 0; offset < target_bytes; i++, count++) {
        const bool big = i % 8 == 0;
        const std::vector<uint8_t> data = binary_like(big ? (12u << 20) : (600u << 10) + size_t(i) * 97, uint64_t(i) + 1);
        const std::string name = "cmake-clang-v1/" + std::string(big ? "bin/tool" : "lib/part") + std::to_string(i) +
                                 (big ? ".exe" : ".o");
        const std::string stream = kvtest::raw_deflate(std::string(data.begin(), data.end()));
        const uint32_t crc = uint32_t(crc32(0, data.data(), uInt(data.size())));
        std::string local(30, '\0');
        put32(local, 0, 0x04034b50);
        put16(local, 4, 20);
        put16(local, 8, 8);
        put32(local, 14, crc);
        put32(local, 18, uint32_t(stream.size()));
        put32(local, 22, uint32_t(data.size()));
        put16(local, 26, uint32_t(name.size()));
        local += name;
        std::string head(46, '\0');
        put32(head, 0, 0x02014b50);
        put16(head, 4, 0x031E);
        put16(head, 6, 20);
        put16(head, 10, 8);
        put32(head, 16, crc);
        put32(head, 20, uint32_t(stream.size()));
        put32(head, 24, uint32_t(data.size()));
        put16(head, 28, uint32_t(name.size()));
        put32(head, 38, (big ? 0100755u : 0100644u) << 16);
        put32(head, 42, uint32_t(offset));
        central += head + name;
        if (std::fwrite(local.data(), 1, local.size(), f) != local.size() ||
            std::fwrite(stream.data(), 1, stream.size(), f) != stream.size()) {
            std::fclose(f);
            return false;
        }
        offset += local.size() + stream.size();
        g_expanded_bytes += data.size();
    }
    std::string end(22, '\0');
    put32(end, 0, 0x06054b50);
    put16(end, 8, uint32_t(count));
    put16(end, 10, uint32_t(count));
    put32(end, 12, uint32_t(central.size()));
    put32(end, 16, uint32_t(offset));
    const std::string tail = central + end;
    const bool ok = std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
    g_pack_bytes = offset + tail.size();
    return std::fclose(f) == 0 && ok;
}

// Waits for the child; its peak resident KiB goes to *peak.
bool reap(pid_t pid, long* peak)
{
    int status = 0;
    struct rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0) {
    }
    *peak = ru.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs args (a program looked up in PATH, or this one) through a fresh copy
// of this program that waits for it, so that the reported peak is the
// child's own: a program started by exec inherits the high-water mark of
// the process it replaces, here this one with its pack-making behind it.
bool run_measured(const std::vector<std::string>& args, long* peak_kib)
{
    const fs::path peak_file = g_root / "peak";
    std::vector<std::string> all = {"/proc/self/exe", "--measure", peak_file.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    long unused = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0 || !reap(pid, &unused))
        return false;
    FILE* f = std::fopen(peak_file.c_str(), "r");
    const bool read = f && std::fscanf(f, "%ld", peak_kib) == 1;
    if (f)
        std::fclose(f);
    return read;
}

// The waiting copy: argv[2] receives the peak resident KiB of the program
// argv[3...]; its exit status is passed on.
int measure_child(char** argv)
{
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[3], nullptr, nullptr, argv + 3, environ) != 0)
        return 127;
    int status = 0;
    struct rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0) {
    }
    FILE* f = std::fopen(argv[2], "w");
    if (!f)
        return 126;
    std::fprintf(f, "%ld\n", ru.ru_maxrss);
    std::fclose(f);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}

void BM_PackExtract_Kestrovan(benchmark::State& state)
{
    const fs::path out = g_root / "ours";
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        if (!run_measured({"/proc/self/exe", "--extract-child", g_pack.string(), out.string()}, &g_ours_peak_kib)) {
            state.SkipWithError("extraction failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_expanded_bytes));
    state.counters["peak_MiB"] = double(g_ours_peak_kib) / 1024.0;
    fs::remove_all(out);
}

void BM_PackExtract_Unzip(benchmark::State& state)
{
    const fs::path out = g_root / "unzip";
    for (auto _ : state) {
        fs::remove_all(out);
        if (!run_measured({"unzip", "-q", "-o", g_pack.string(), "-d", out.string()}, &g_unzip_peak_kib)) {
            state.SkipWithError("unzip failed (is it installed?)");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_expanded_bytes));
    state.counters["peak_MiB"] = double(g_unzip_peak_kib) / 1024.0;
    fs::remove_all(out);
}

fs::path g_deep_pack;
long g_deep_peak_kib = 0;
double g_deep_ms = 0;

// Twenty links, each reached through the one before, each leading 2000
// folders further down, and a file below the last.
bool make_deep_pack(const fs::path& path)
{
    std::vector<kvtest::ZipEntry> entries;
    std::string at;
    for (int i = 1; i <= 20; i++) {
        at += (i > 1 ? "/l" : "l") + std::to_string(i);
        kvtest::ZipEntry link;
        link.name = at;
        for (int p = 0; p < 2000; p++)
            link.data += (p ? "/" : "") + std::string(1, char('a' + i % 26));
        link.method = 0;
        link.made_by = 0x031E;
        link.external = 0120777u << 16;
        entries.push_back(link);
    }
    kvtest::ZipEntry file;
    file.name = at + "/f";
    file.data = "deep";
    entries.push_back(file);
    const std::string bytes = kvtest::build_zip(entries).bytes;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The children: unpack, or refuse for its depth, the pack argv[2] into the
// folder argv[3]; 0 when that happened.
int extract_child(char** argv)
{
    return KestrovanV4::extract_zip_archive(argv[2], argv[3]) ? 0 : 1;
}

int refuse_deep_child(char** argv)
{
    std::string error;
    const bool ok = KestrovanV4::extract_zip_archive(argv[2], argv[3], &error);
    return !ok && error.find("too deep") != std::string::npos ? 0 : 1;
}

void BM_DeepLinkPackRefusal(benchmark::State& state)
{
    const fs::path out = g_root / "deep";
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        const auto start = std::chrono::steady_clock::now();
        if (!run_measured({"/proc/self/exe", "--refuse-deep-child", g_deep_pack.string(), out.string()},
                          &g_deep_peak_kib)) {
            state.SkipWithError("the deep pack was not refused");
            break;
        }
        g_deep_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["peak_MiB"] = double(g_deep_peak_kib) / 1024.0;
    fs::remove_all(out);
}

BENCHMARK(BM_DeepLinkPackRefusal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PackExtract_Kestrovan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PackExtract_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0)
        return measure_child(argv);
    if (argc == 4 && std::strcmp(argv[1], "--extract-child") == 0)
        return extract_child(argv);
    if (argc == 4 && std::strcmp(argv[1], "--refuse-deep-child") == 0)
        return refuse_deep_child(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_root = bench_make_temp_dir("pack");
    if (g_root.empty()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    g_pack = g_root / "cmake-clang-v1-windows-x64.zip";
    g_deep_pack = g_root / "deep-links.zip";
    std::fprintf(stderr, "making a 300 MiB pack...\n");
    int status = make_pack(g_pack, uint64_t(300) << 20) && make_deep_pack(g_deep_pack) ? 0 : 1;
    if (status == 0) {
        std::fprintf(stderr, "pack: %.1f MiB, %.1f MiB expanded\n", double(g_pack_bytes) / 1048576.0,
                     double(g_expanded_bytes) / 1048576.0);
        BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
        benchmark::RunSpecifiedBenchmarks(&rep);
        const double ours = rep.mb_per_s("BM_PackExtract_Kestrovan");
        const double theirs = rep.mb_per_s("BM_PackExtract_Unzip");
        if (ours > 0 && theirs > 0)
            std::printf("pack extraction: ours %.0f MB/s (peak %.1f MiB), unzip %.0f MB/s (peak %.1f MiB), time ratio "
                        "%.2f (goal <= 1.5)\n",
                        ours, double(g_ours_peak_kib) / 1024.0, theirs, double(g_unzip_peak_kib) / 1024.0,
                        theirs / ours);
        std::error_code ec;
        std::printf("deep-link pack (%.0f KB): refused in %.0f ms with a peak of %.1f MiB (goal < 1000 ms, < 64 MiB)\n",
                    double(fs::file_size(g_deep_pack, ec)) / 1000.0, g_deep_ms, double(g_deep_peak_kib) / 1024.0);
    }
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    return status;
}
