// CHD reading: sequential raw sectors per second for each CD codec, beside
// `chdman extractraw` on the same CHD (the vs_chdman counter is our rate
// over chdman's; goal >= 1.0), and random-access sectors per second where
// every read decompresses a hunk (goal >= 2500/s).
//
// The CHDs are made once per run with chdman (Debian mame-tools) from a
// generated image of KV_BENCH_CHD_MB megabytes (default 50) of data and
// audio sectors.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "disc/iso_reader.h"
#include "platform/env.h"

// Times PS1::ISOReader on CHDs that are made on demand. A benchmark asks chd_for for a codec list:
// the first request writes the common source image and cue sheet, and a new list then runs chdman
// twice, to create the CHD and to time its own extraction. write_source must come first, because
// the rates are computed from the sector counts it sets. Paths and rates are kept in maps by codec
// list, which main uses after the run to print the rates and delete the files.
extern char** environ;

namespace {

std::string g_dir;
uint32_t g_data_sectors = 0;
uint32_t g_audio_sectors = 0;
std::map<std::string, std::string> g_chd;       // codec list -> path
std::map<std::string, double> g_chdman_rate;    // codec list -> sectors/s

// Runs a program found through PATH and waits for it. The result is its exit status, or -1 when it
// could not be started or waited for, or was ended by a signal, so callers need just one test
// against 0. The list must hold at least the program's name.
int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // The pointers lead into the caller's strings, which outlive the spawn; the cast is there
    // because posix_spawnp takes non-const pointers, and the array must end with a null.
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both output streams go to /dev/null, which keeps chdman's progress text out of the
    // benchmark's report.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

uint8_t bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

// Data sectors that compress about as well as game files (text-like runs
// with noise), then CD audio of two tones with a little noise.
bool write_source()
{
    const int64_t mb = platform_env_int("KV_BENCH_CHD_MB", 50);
    // Whole sectors only: 50 MB gives 52,428,800 / 2352 = 22,291 sectors, of which 5,572 are audio
    // and 16,719 data.
    const uint32_t total = (uint32_t)((uint64_t)mb * 1048576 / 2352);
    g_audio_sectors = total / 4;
    g_data_sectors = total - g_audio_sectors;
    std::FILE* f = std::fopen((g_dir + "/src.bin").c_str(), "wb");
    if (!f)
        return false;
    // A fixed seed gives the same bytes in each run, so compression and rates can be compared
    // between runs.
    std::mt19937 rng(12345);
    std::vector<uint8_t> s(2352);
    for (uint32_t lba = 0; lba < g_data_sectors; ++lba) {
        static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        std::memcpy(s.data(), sync, 12);
        const uint32_t a = lba + 150;
        s[12] = bcd(a / 4500);
        s[13] = bcd(a / 75 % 60);
        s[14] = bcd(a % 75);
        s[15] = 2;
        std::memset(s.data() + 16, 0, 8);
        s[18] = s[22] = 8;
        // About one byte in five is random; the rest come from a 20-character phrase, shifted by
        // one place per sector so that neighbouring sectors differ. The fill runs on to byte 2351,
        // so the place of the check codes holds the same pattern.
        for (uint32_t i = 24; i < 2352; ++i)
            s[i] = (rng() % 5 == 0) ? (uint8_t)rng() : (uint8_t)("the quick brown fox "[(i + lba) % 20]);
        std::fwrite(s.data(), 1, s.size(), f);
    }
    // Counts on across sectors, so the tones have no jump at a sector boundary. The peak is 9000 +
    // 63, well inside 16 bits.
    uint32_t n = 0;
    for (uint32_t k = 0; k < g_audio_sectors; ++k) {
        for (uint32_t i = 0; i < 2352; i += 4, ++n) {
            const int16_t l = (int16_t)(9000 * std::sin(n * 0.031) + (int)(rng() % 64));
            const int16_t r = (int16_t)(7000 * std::sin(n * 0.047) + (int)(rng() % 64));
            std::memcpy(s.data() + i, &l, 2);
            std::memcpy(s.data() + i + 2, &r, 2);
        }
        std::fwrite(s.data(), 1, s.size(), f);
    }
    // Closing writes out the last buffered bytes and can fail on a full disk, so its result is
    // kept for the return value.
    const bool ok = std::fclose(f) == 0;
    std::FILE* cue = std::fopen((g_dir + "/src.cue").c_str(), "w");
    if (!cue)
        return false;
    // Cue times count from the start of the file, so the 150 sectors of the headers are left out:
    // 16,719 data sectors put track 2 at 03:42:69.
    const uint32_t a = g_data_sectors;
    std::fprintf(cue,
                 "FILE \"src.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                 "  TRACK 02 AUDIO\n    INDEX 01 %02u:%02u:%02u\n",
                 a / 4500, a / 75 % 60, a % 75);
    return std::fclose(cue) == 0 && ok;
}

// The CHD for a codec list, made on first use; empty when chdman fails.
const std::string& chd_for(const std::string& codecs)
{
    auto it = g_chd.find(codecs);
    // A hit may also be an earlier failure, stored as an empty path by the returns below, so a
    // list that failed is not tried again. The reference stays valid when more lists are added,
    // since map entries don't move.
    if (it != g_chd.end())
        return it->second;
    if (g_dir.empty()) {
        g_dir = bench_make_temp_dir("chd");
        if (g_dir.empty() || !write_source())
            return g_chd[codecs];
    }
    std::string name = codecs;
    // "cdfl,cdzl" becomes the file name cdfl_cdzl.chd.
    for (char& c : name)
        c = c == ',' ? '_' : c;
    const std::string out = g_dir + "/" + name + ".chd";
    if (run({"chdman", "createcd", "-f", "-i", g_dir + "/src.cue", "-o", out, "-c", codecs}) != 0)
        return g_chd[codecs];
    // chdman's own rate on the same file, for the ratio.
    const std::string raw = g_dir + "/extract.raw";
    const auto t0 = std::chrono::steady_clock::now();
    // The measured time takes in chdman's start-up and the writing of the raw file, not just
    // decompression.
    const int rc = run({"chdman", "extractraw", "-f", "-i", out, "-o", raw});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::remove(raw.c_str());
    if (rc != 0)
        return g_chd[codecs];
    g_chdman_rate[codecs] = (g_data_sectors + g_audio_sectors) / secs;
    // The path is stored after the rate, so a benchmark that gets a path also has a rate to divide
    // by.
    g_chd[codecs] = out;
    return g_chd[codecs];
}

void BM_ChdSequential(benchmark::State& state, const char* codecs)
{
    // The library may call this function several times while it settles the iteration count; the
    // cache keeps chdman from running again, and its work falls outside the timed loop.
    const std::string& path = chd_for(codecs);
    PS1::ISOReader r;
    if (path.empty() || !r.Open(path)) {
        state.SkipWithError("chdman (mame-tools) could not make the CHD");
        return;
    }
    std::vector<uint8_t> buf(2352);
    const uint32_t count = r.GetSectorCount();
    int64_t sectors = 0;
    // A clock of its own, because the ratio needs the rate inside this function, in wall time like
    // chdman's.
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (uint32_t lba = 0; lba < count; ++lba) {
            if (!r.ReadRawSector(lba, buf.data())) {
                state.SkipWithError("read failed");
                return;
            }
        }
        sectors += count;
        benchmark::DoNotOptimize(buf.data());
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = sectors / secs;
    state.counters["sectors_per_s"] = rate;
    state.counters["chdman_sectors_per_s"] = g_chdman_rate[codecs];
    state.counters["vs_chdman"] = rate / g_chdman_rate[codecs];
    state.SetItemsProcessed(sectors);
}

// Each read lands in another hunk, so each costs one decompression.
void BM_ChdRandom(benchmark::State& state, const char* codecs)
{
    const std::string& path = chd_for(codecs);
    PS1::ISOReader r;
    if (path.empty() || !r.Open(path)) {
        state.SkipWithError("chdman (mame-tools) could not make the CHD");
        return;
    }
    const uint32_t count = r.GetSectorCount();
    std::mt19937 rng(7);
    std::vector<uint32_t> lbas(4096);
    uint32_t prev = 0;
    for (uint32_t& l : lbas) {
        // Draws again while the sector shares a group of eight with the one before: 17 after 16 is
        // refused (both in group 2), 24 is taken (group 3). This needs an image of more than eight
        // sectors, or the loop would not end.
        do
            l = rng() % count;
        while (l / 8 == prev / 8);
        prev = l;
    }
    std::vector<uint8_t> buf(2352);
    size_t i = 0;
    for (auto _ : state) {
        // The positions were drawn beforehand, so the generator's cost isn't timed; the index
        // wraps after 4,096 reads.
        if (!r.ReadRawSector(lbas[i++ % lbas.size()], buf.data())) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK_CAPTURE(BM_ChdSequential, cdzl, "cdzl")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdSequential, cdlz, "cdlz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdSequential, cdfl_cdzl, "cdfl,cdzl")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdSequential, chdman_default, "cdlz,cdzl,cdfl")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdRandom, cdzl, "cdzl")->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdRandom, cdlz, "cdlz")->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdRandom, cdfl_cdzl, "cdfl,cdzl")->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [codecs, rate] : g_chdman_rate)
        std::printf("chdman extractraw %s: %.0f sectors/s\n", codecs.c_str(), rate);
    // The directory name is empty when a filter left out these benchmarks. The files go first,
    // since rmdir removes only an empty directory.
    if (!g_dir.empty()) {
        for (const auto& [codecs, path] : g_chd)
            std::remove(path.c_str());
        std::remove((g_dir + "/src.bin").c_str());
        std::remove((g_dir + "/src.cue").c_str());
        rmdir(g_dir.c_str());
    }
    return 0;
}
