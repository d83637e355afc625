// The mod package store: inflating a 64 MiB compressible and a 64 MiB random
// entry with our decoder side by side with zlib's inflate (goal: ratio at
// least 0.5), installing a 100 MiB archive of 2,000 files (goal: at most
// 4 s), and scanning a mods folder of 200 installed packages (goal: at most
// 50 ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench/bench_support.h"
#include "mods/mod_inflate.h"
#include "mods/mod_packages.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;

namespace {

// Times raw inflate against zlib, the install of a large archive and the scan of a filled mods
// folder. prepare builds the inputs once: two deflate streams held in memory, one archive on disk
// and a tree of manifests, and it compares the two decoders before timing starts. Thin benchmark
// functions hand the same stream to inflate_ours and inflate_zlib, which keeps each pair
// comparable. main then looks the rates up by benchmark name to print the ratios, and removes the
// folder whether or not preparation succeeded.
constexpr size_t kEntryBytes = 64u << 20;
constexpr int kArchiveFiles = 2000;

fs::path g_root;
std::string g_text_stream;
std::string g_random_stream;
fs::path g_archive;
uint64_t g_archive_bytes = 0;

// Words with a little variety: about 3:1 under zlib's default level, as
// game text and tables compress.
std::string compressible(size_t n, uint32_t seed)
{
    static const char* const words[] = {
        "vale ",   "cairn ",      "sector ", "0x8001",        "patch ",   "speed = ", "true\n", "hud ",
        "camera ", "widescreen ", "offset ", "[[feature]]\n", "= 4096\n", "glyph ",   "the ",   "of "};
    // The standard fixes the output of mt19937 for a given seed, so the text is the same on every
    // run.
    std::mt19937 rng(seed);
    std::string s;
    // The loop can overshoot: the longest word has 12 characters and a digit may follow, so a
    // string one short of n can end at n + 12. The 16 spare bytes cover that without a
    // reallocation, and resize cuts the excess.
    s.reserve(n + 16);
    while (s.size() < n) {
        s += words[rng() % 16];
        if (rng() % 4 == 0)
            s += char('0' + rng() % 10);
    }
    s.resize(n);
    return s;
}

std::string incompressible(size_t n, uint64_t seed)
{
    std::string s(n, '\0');
    // Zero would stay zero through the shifts and xors below, so the low bit is forced on. An even
    // seed and the odd one after it therefore give the same bytes.
    uint64_t x = seed | 1;
    // Only whole 8-byte words are filled; a tail of n % 8 bytes would stay zero. The sizes used
    // here, 64 MiB and 50 KiB, leave no tail.
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&s[i], &x, 8);
    }
    return s;
}

void inflate_ours(benchmark::State& state, const std::string& stream)
{
    std::vector<uint8_t> out(kEntryBytes);
    for (auto _ : state) {
        size_t produced = 0;
        // A short result counts as a failure too, since the rate below assumes that each pass
        // produced the full 64 MiB. The contents were already compared in prepare.
        if (!inflate_raw(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), out.data(), out.size(),
                         &produced) ||
            produced != kEntryBytes) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}

void inflate_zlib(benchmark::State& state, const std::string& stream)
{
    std::vector<uint8_t> out(kEntryBytes);
    for (auto _ : state) {
        z_stream z{};
        // Negative window bits select raw deflate with no zlib header or checksum, here with a 32
        // KiB window. Setup and teardown are part of the timed pass.
        inflateInit2(&z, -15);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
        z.avail_in = uInt(stream.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        // The output buffer holds the whole entry, so one Z_FINISH call can reach Z_STREAM_END;
        // any other result means the stream did not finish.
        const int rc = inflate(&z, Z_FINISH);
        // Comes before the check so that the decoder's memory is freed on the failing path too.
        inflateEnd(&z);
        if (rc != Z_STREAM_END) {
            state.SkipWithError("zlib inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}

// main rebuilds the names of these four functions from a prefix and "Compressible" or "Random", so
// a rename here must be made there as well.
void BM_Inflate_Kestrovan_Compressible(benchmark::State& state)
{
    inflate_ours(state, g_text_stream);
}
void BM_Inflate_Zlib_Compressible(benchmark::State& state)
{
    inflate_zlib(state, g_text_stream);
}
void BM_Inflate_Kestrovan_Random(benchmark::State& state)
{
    inflate_ours(state, g_random_stream);
}
void BM_Inflate_Zlib_Random(benchmark::State& state)
{
    inflate_zlib(state, g_random_stream);
}
BENCHMARK(BM_Inflate_Kestrovan_Compressible)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Inflate_Zlib_Compressible)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Inflate_Kestrovan_Random)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Inflate_Zlib_Random)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The whole install: read, check, inflate, CRC, write 2,000 files, read the
// manifest, move into place. The previous install is removed untimed.
void BM_InstallArchive(benchmark::State& state)
{
    const fs::path mods = g_root / "install-mods";
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        // On the first pass there may be no folder yet, which remove_all does not treat as an
        // error. The manager is also built while the clock is stopped.
        fs::remove_all(mods, ec);
        ModPackageManager m(mods);
        std::string error;
        state.ResumeTiming();
        if (!m.install_archive(g_archive, nullptr, nullptr, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.counters["archive_MiB"] = double(g_archive_bytes) / (1 << 20);
    // The manifest is an entry of its own beside the data files, hence 2,001.
    state.counters["files"] = kArchiveFiles + 1;
}
BENCHMARK(BM_InstallArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 100 packages with two versions each, every manifest a feature-style
// package of about 1.5 KiB. The scan reads with several threads: the CPU
// column is the whole process's, so a loaded machine's wall time can be
// told from the work itself.
void BM_Scan200Packages(benchmark::State& state)
{
    ModPackageManager m(g_root / "scan-mods");
    size_t found = 0;
    for (auto _ : state) {
        std::string error;
        if (!m.scan(&error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        // Reset on each pass so that the check after the loop sees the last scan alone: 100 ids
        // with two versions each make 200.
        found = 0;
        for (const auto& [id, versions] : m.packages)
            found += versions.size();
    }
    if (found != 200)
        state.SkipWithError("not every package was found");
    state.counters["packages"] = double(found);
}
BENCHMARK(BM_Scan200Packages)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

std::string scan_manifest(const std::string& id, const std::string& version)
{
    std::string m = "format_version = 5\nid = \"" + id + "\"\nversion = \"" + version +
                    "\"\nname = \"Quality of life\"\nauthor = \"Ana Tovrand\"\ndescription = \"Small fixes and "
                    "switches for the menus and the camera.\"\nlicense = \"CC-BY-4.0\"\n\n[[target]]\ngame_id = "
                    "\"vales-cairn\"\n\n";
    for (const char* f : {"menus", "camera"}) {
        m += "[[feature]]\nid = \"" + std::string(f) + "\"\nname = \"" + f +
             "\"\ndescription = \"Changes that belong to the " + f + " group.\"\ndefault_enabled = true\n\n";
    }
    m += "[[option]]\nfeature = \"camera\"\nid = \"distance\"\nlabel = \"Distance\"\ntype = \"integer\"\nmin = 0\n"
         "max = 240\nstep = 4\ndefault = 16\n\n[[option]]\nfeature = \"menus\"\nid = \"fast\"\nlabel = \"Fast "
         "menus\"\ntype = \"boolean\"\ndefault = \"true\"\n\n";
    // Patches 0 and 1 belong to menus, 2 and 3 to camera, at 0x80020000, 0x80020010, 0x80020020
    // and 0x80020030, so they do not overlap.
    for (int i = 0; i < 4; i++) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", 0x80020000u + 0x10u * unsigned(i));
        m += "[[patch]]\nfeature = \"" + std::string(i < 2 ? "menus" : "camera") +
             "\"\ntarget = \"main_exe\"\naddress = " + address + "\nexpected = \"0000\"\nreplace = \"0100\"\n\n";
    }
    return m;
}

bool prepare()
{
    std::fprintf(stderr, "preparing the entries, the archive and the mods folder...\n");
    g_text_stream = kvtest::raw_deflate(compressible(kEntryBytes, 1));
    g_random_stream = kvtest::raw_deflate(incompressible(kEntryBytes, 2));

    std::vector<kvtest::ZipEntry> entries;
    kvtest::ZipEntry manifest;
    manifest.name = "manifest.toml";
    manifest.data = scan_manifest("big.pkg", "1.0.0");
    entries.push_back(manifest);
    // Each file holds 50 KiB of random data and 8 KiB of text, so the 2,000 files come to about
    // 113 MiB before compression.
    for (int i = 0; i < kArchiveFiles; i++) {
        kvtest::ZipEntry e;
        // A folder takes 100 files, so file 1234 becomes data/12/file1234.bin and there are 20
        // folders.
        e.name = "data/" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin";
        // Mostly data that does not compress (pictures, sound), with some
        // text: the archive is about 100 MiB.
        e.data = incompressible(50u << 10, uint64_t(i) + 10) + compressible(8u << 10, uint32_t(i));
        e.level = 6;
        entries.push_back(std::move(e));
    }
    const std::string zip = kvtest::build_zip(entries).bytes;
    g_archive = g_root / "big.psxmod";
    kvtest::write_bytes(g_archive.string(), zip);
    g_archive_bytes = zip.size();

    for (int i = 0; i < 100; i++) {
        for (const char* v : {"1.0.0", "1.1.0"}) {
            const std::string id = "pkg" + std::to_string(i);
            // The folder names repeat the id and version that the manifest inside declares.
            const fs::path dir = g_root / "scan-mods/packages" / id / v;
            fs::create_directories(dir);
            std::ofstream(dir / "manifest.toml", std::ios::binary) << scan_manifest(id, v);
        }
    }

    // Both decoders must agree before either is timed.
    std::string theirs;
    std::vector<uint8_t> ours(kEntryBytes);
    // The order of the tests matters: raw_inflate has to fill theirs before its size is compared,
    // and memcmp runs only once both lengths match, which keeps it inside both buffers.
    for (const std::string* s : {&g_text_stream, &g_random_stream}) {
        size_t produced = 0;
        if (!kvtest::raw_inflate(*s, theirs, kEntryBytes) ||
            !inflate_raw(reinterpret_cast<const uint8_t*>(s->data()), s->size(), ours.data(), ours.size(), &produced) ||
            produced != theirs.size() || std::memcmp(ours.data(), theirs.data(), produced) != 0) {
            std::fprintf(stderr, "our inflate disagrees with zlib\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_root = bench_make_temp_dir("mod_store");
    if (g_root.empty()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    // A failed preparation skips the benchmarks but still reaches Shutdown and the removal of the
    // folder, then returns 1.
    int status = prepare() ? 0 : 1;
    if (status == 0) {
        BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
        benchmark::RunSpecifiedBenchmarks(&rep);
        for (const char* kind : {"Compressible", "Random"}) {
            const double ours = rep.mb_per_s((std::string("BM_Inflate_Kestrovan_") + kind).c_str());
            const double theirs = rep.mb_per_s((std::string("BM_Inflate_Zlib_") + kind).c_str());
            // Requiring both rates to be positive also keeps the ratio from dividing by zero.
            if (ours > 0 && theirs > 0)
                std::printf("inflate 64 MiB %s: ours %.0f MB/s, zlib %.0f MB/s, ratio %.2f (goal >= 0.5)\n", kind, ours,
                            theirs, ours / theirs);
        }
    }
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    return status;
}
