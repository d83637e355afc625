// Disc image reading: raw sectors per second from a BIN (sequential and
// random), and the whole-image CRC-32 over a file read in 1 MiB blocks,
// ours beside zlib's crc32 on the same file.
//
// KV_BENCH_DISC_MB sets the size of the CRC image (default 256; a full CD
// image is about 700).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "disc/iso_reader.h"
#include "machine/checksum.h"
#include "platform/env.h"

namespace {

// 40000 sectors of 2352 bytes make 94,080,000 bytes. Both raw-sector benchmarks wrap or reduce
// their sector numbers by this count, so the file at g_bin must hold at least this many sectors.
const uint32_t kBinSectors = 40000;  // about 90 MiB
std::string g_bin;
std::string g_crc_file;
uint64_t g_crc_bytes = 0;

// Packs two decimal digits into one byte, tens in the high nibble: 55 gives 0x55. The argument
// must be below 100.
uint8_t bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

bool write_image(const std::string& path, uint64_t sectors)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<uint8_t> s(2352);
    // The xorshift state must not be zero, or every later value would be zero too. The fixed seed
    // gives the same bytes on every run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (uint64_t lba = 0; lba < sectors && ok; ++lba) {
        for (size_t i = 0; i + 8 <= s.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&s[i], &x, 8);
        }
        static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        // The sync pattern and header go over the pseudo-random fill, so they must be written
        // after it in each sector.
        std::memcpy(s.data(), sync, 12);
        // Disc addresses start two seconds in, at 75 sectors a second. Sector 0 is stamped
        // 00:02:00, and sector 39999 becomes 40149, stamped 08:55:24. Minutes wrap at 100 to stay
        // within two digits.
        const uint64_t a = lba + 150;
        s[12] = bcd((uint32_t)(a / 75 / 60 % 100));
        s[13] = bcd((uint32_t)(a / 75 % 60));
        s[14] = bcd((uint32_t)(a % 75));
        s[15] = 2;
        ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
    }
    // fclose comes first so that the file is closed even after a failed write, and its own result
    // counts because buffered data may fail only when flushed.
    return std::fclose(f) == 0 && ok;
}

void BM_RawSectorsSequential(benchmark::State& state)
{
    PS1::ISOReader r;
    if (!r.Open(g_bin)) {
        state.SkipWithError("open failed");
        return;
    }
    uint8_t buf[2352];
    uint32_t lba = 0;
    for (auto _ : state) {
        if (!r.ReadRawSector(lba, buf)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
        if (++lba == kBinSectors)
            lba = 0;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_RawSectorsRandom(benchmark::State& state)
{
    PS1::ISOReader r;
    if (!r.Open(g_bin)) {
        state.SkipWithError("open failed");
        return;
    }
    std::mt19937 rng(12345);
    // The sector numbers are drawn before the timed loop, so the generator's cost is not measured.
    // The count is a power of two, which lets the mask below stand in for a modulo; the sequence
    // repeats after 65536 reads.
    std::vector<uint32_t> lbas(1 << 16);
    for (uint32_t& l : lbas)
        l = rng() % kBinSectors;
    uint8_t buf[2352];
    size_t i = 0;
    for (auto _ : state) {
        if (!r.ReadRawSector(lbas[i++ & (lbas.size() - 1)], buf)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

// Both CRC benchmarks read the file the same way, so only the checksum
// differs between them.
template <typename Fold>
bool crc_file(Fold fold)
{
    std::FILE* f = std::fopen(g_crc_file.c_str(), "rb");
    if (!f)
        return false;
    // Static, so allocating and zeroing the block is paid on the first call, not on each pass.
    // Each fold type instantiates its own copy.
    static std::vector<uint8_t> block(1u << 20);
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), f)) > 0)
        fold(block.data(), n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and
    // must be asked before the file is closed.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

void BM_ImageCrc32_Kestrovan(benchmark::State& state)
{
    for (auto _ : state) {
        uint32_t crc = 0xFFFFFFFFu;
        if (!crc_file([&](const uint8_t* p, size_t n) { crc = crc32_update(crc, p, n); })) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * g_crc_bytes));
}

void BM_ImageCrc32_Zlib(benchmark::State& state)
{
    for (auto _ : state) {
        // With a null buffer zlib returns its starting value, 0.
        uLong crc = crc32_z(0, nullptr, 0);
        if (!crc_file([&](const uint8_t* p, size_t n) { crc = crc32_z(crc, p, n); })) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * g_crc_bytes));
}

// Rates use wall-clock time, so time spent waiting for the file counts as well.
BENCHMARK(BM_RawSectorsSequential)->UseRealTime();
BENCHMARK(BM_RawSectorsRandom)->UseRealTime();
BENCHMARK(BM_ImageCrc32_Kestrovan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageCrc32_Zlib)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    const int64_t mb = platform_env_int("KV_BENCH_DISC_MB", 256);
    // Rounds down to whole sectors: 256 MiB gives 114130 sectors, or 268,433,760 bytes. Zero or a
    // negative setting falls back to 256.
    const uint64_t crc_sectors = (uint64_t)(mb > 0 ? mb : 256) * 1024 * 1024 / 2352;
    g_crc_bytes = crc_sectors * 2352;
    std::string bin_name = bench_temp_template("disc"), img_name = bench_temp_template("crc");
    char* bin = bin_name.data();
    // mkstemp writes the chosen name into the string's own buffer, so bin and img stay valid only
    // while bin_name and img_name are left unchanged.
    int fd = mkstemp(bin);
    char* img = img_name.data();
    int fd2 = mkstemp(img);
    if (fd < 0 || fd2 < 0)
        return 1;
    close(fd);
    close(fd2);
    // mkstemp needs its placeholder at the end of the name, so the suffix is added by renaming
    // afterwards.
    g_bin = std::string(bin) + ".bin";
    g_crc_file = std::string(img) + ".bin";
    std::rename(bin, g_bin.c_str());
    std::rename(img, g_crc_file.c_str());
    if (!write_image(g_bin, kBinSectors) || !write_image(g_crc_file, crc_sectors)) {
        std::fprintf(stderr, "cannot write the temporary images\n");
        unlink(g_bin.c_str());
        unlink(g_crc_file.c_str());
        return 1;
    }

    BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // The benchmarks reopen both files by name, so they can be removed only after the run.
    unlink(g_bin.c_str());
    unlink(g_crc_file.c_str());

    const double seq = rep.items_per_s("BM_RawSectorsSequential");
    const double rnd = rep.items_per_s("BM_RawSectorsRandom");
    if (seq > 0)
        std::printf("raw sectors: sequential %.0f/s (goal >= 250000/s: %s), random %.0f/s\n", seq,
                    seq >= 250000 ? "met" : "NOT met", rnd);
    const double ours = rep.mb_per_s("BM_ImageCrc32_Kestrovan");
    const double zlib = rep.mb_per_s("BM_ImageCrc32_Zlib");
    // Both rates must be positive before the division; a ratio above 1 means our CRC was the
    // faster.
    if (ours > 0 && zlib > 0)
        std::printf("image crc32 (%llu MB file): kestrovan %.0f MB/s, zlib %.0f MB/s, ratio %.2f\n",
                    (unsigned long long)(g_crc_bytes / 1000000), ours, zlib, ours / zlib);
    return 0;
}
