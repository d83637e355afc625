// Mod packages: reading a typical manifest of about 10 KiB with 20 patches
// (goal: at most 1 ms), scanning 50 installed packages without large
// payloads (goal: at most 100 ms), and hashing an overlay payload through
// read_file and fingerprint_text against sha256sum on the same 256 MiB file
// (goal: ratio at least 0.8).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <toml.hpp>

#include "bench/bench_support.h"
#include "mods/mod_packages.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;

namespace {

// Builds package folders and a large payload in a temporary directory, then times the manifest
// reader, the package scan and the payload hash against them. main prepares everything before a
// benchmark runs: one package under single, fifty under mods/packages, and the 256 MiB file that
// both hash benchmarks read. The benchmarks find these through g_root and g_big_file, so they
// depend on that setup. main also compares the digests from the two hashers first and runs nothing
// if they differ. After the run it prints the ratio of the two hash rates and deletes the
// directory.
const size_t kPayloadBytes = 256u << 20;
// Both sides of the overlay check come from this string: typical_manifest hashes it for the sha256
// fields and install writes it as the two .bin files, so a changed text still matches its digest.
const std::string kPayload = "overlay payload of a package\n";

fs::path g_root;
fs::path g_big_file;

void write_text(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A feature-style manifest as packages ship them: three features with
// descriptions, eight options, twenty patches in the three forms with
// conditions, and two small disc overlays.
std::string typical_manifest(const std::string& id)
{
    const std::string sha = fingerprint_text(kPayload);
    std::string m = "format_version = 5\nid = \"" + id +
                    "\"\nversion = \"1.4.2\"\nname = \"Widescreen HUD and camera\"\nauthor = \"Ana Tovrand\"\n"
                    "description = \"Moves the HUD to the edges of a 16:9 picture, widens the camera and adds a few "
                    "quality-of-life switches.\"\nlicense = \"CC-BY-4.0\"\nsource_url = "
                    "\"https://example.org/mods/hud\"\n\n[[author_link]]\nname = \"Site\"\nurl = "
                    "\"https://example.org\"\n\n[[target]]\ngame_id = \"vales-cairn\"\ndisc_sha256 = \"" +
                    std::string(64, 'd') + "\"\n\n";
    // The options, patches and overlays below refer to features by these ids, so renaming one here
    // means renaming it there too.
    for (const char* f : {"hud", "camera", "extras"}) {
        m += "[[feature]]\nid = \"" + std::string(f) + "\"\nname = \"" + f +
             "\"\ndescription = \"Changes that belong to the " + f +
             " group; each can be switched on its own in the launcher.\"\ndefault_enabled = true\n\n";
    }
    // value0 to value2 belong to hud and value3 to value5 to camera; the patches pick their
    // options by this split. The default 16 lies within 0 to 240 and is a multiple of the step 4.
    for (int i = 0; i < 6; i++) {
        m += "[[option]]\nfeature = \"" + std::string(i < 3 ? "hud" : "camera") + "\"\nid = \"value" +
             std::to_string(i) + "\"\nlabel = \"Value " + std::to_string(i) +
             "\"\ndescription = \"How far the element moves towards the edge of a wide picture, in pixels; 0 "
             "keeps it where the game puts it.\"\ngroup = \"Placement\"\ntype = \"integer\"\nmin = 0\nmax = 240\n"
             "step = 4\ndefault = 16\n\n";
    }
    m += "[[option]]\nfeature = \"hud\"\nid = \"show\"\nlabel = \"Show\"\ntype = \"boolean\"\ndefault = \"true\"\n\n";
    m += "[[option]]\nfeature = \"extras\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"choice\"\ndefault = "
         "\"normal\"\n[[option.choice]]\nvalue = \"normal\"\nlabel = \"Normal\"\n[[option.choice]]\nvalue = "
         "\"fast\"\nlabel = \"Fast\"\n\n";
    // Patches 0 to 7 go to hud, 8 to 15 to camera and 16 to 19 to extras, and i % 3 picks the
    // form. Since extras has no integer option, patches 16, 17 and 19 fall through to the last
    // branch, while 18 takes the plain replace form.
    for (int i = 0; i < 20; i++) {
        char address[32];
        // The addresses lie 0x40 bytes apart and the longest patch covers 12 bytes, so none
        // overlap; patch 19 lands at 0x800104C0. The text goes into the manifest without quotes,
        // which makes it a TOML integer.
        std::snprintf(address, sizeof address, "0x%08X", 0x80010000u + 0x40u * unsigned(i));
        const std::string feature = i < 8 ? "hud" : (i < 16 ? "camera" : "extras");
        m += "# Patch " + std::to_string(i) + ": moves one " + feature +
             " element; the guard keeps it from landing on another build of the game.\n"
             "# Found by comparing the routine with the retail executable; see the notes in the package.\n"
             "[[patch]]\nfeature = \"" +
             feature + "\"\ntarget = \"main_exe\"\naddress = " + address + "\n";
        if (i % 3 == 0) {
            m += "expected = \"3412023C 78564234\"\nreplace = \"00000000 00000000\"\n";
        } else if (i % 3 == 1 && feature != "extras") {
            // The option has to come from the patch's own feature: patch 1 is in hud and takes
            // value1, patch 10 is in camera and takes value4.
            m += "expected = \"10000000\"\nreplace_from = { option = \"value" + std::to_string(i < 8 ? 1 : 4) +
                 "\", encoding = \"u16le\", offset = 0 }\n";
        } else if (feature != "extras") {
            // Two fields share one 12-byte guard: the literal byte goes to offset 3, and the
            // option's value starts at offset 4, which leaves it the last 8 bytes.
            m += "expected = \"00000000 3412023C 78564234\"\nfields = [ { replace = \"FF\", offset = 3 }, { option = "
                 "\"value" +
                 std::to_string(i < 8 ? 2 : 5) +
                 "\", encoding = \"mips_lui_ori_u32\", offset = 4 } ]\n";
        } else {
            m += "expected = \"0000\"\nreplace = \"0100\"\nwhen = { speed = \"fast\" }\n";
        }
        // All eight hud patches get this condition, whatever their form. TOML gives a key to the
        // latest table header, so these lines must come before the next [[patch]].
        if (feature == "hud")
            m += "when_option = \"show\"\nwhen_value = \"true\"\n";
        m += "\n";
    }
    // The file names must match those install writes, data/hud0.bin and data/hud1.bin. The offsets
    // come out as 65536 and 131072.
    for (int i = 0; i < 2; i++) {
        m += "[[overlay]]\nfeature = \"hud\"\ntarget = \"disc_user\"\noffset = " + std::to_string(0x10000 * (i + 1)) +
             "\nfile = \"data/hud" + std::to_string(i) + ".bin\"\nsha256 = \"" + sha + "\"\n\n";
    }
    return m;
}

void install(const fs::path& folder, const std::string& id)
{
    write_text(folder / "manifest.toml", typical_manifest(id));
    write_text(folder / "data/hud0.bin", kPayload);
    write_text(folder / "data/hud1.bin", kPayload);
}

void BM_ReadTypicalManifest(benchmark::State& state)
{
    const fs::path manifest = g_root / "single/manifest.toml";
    // Declared outside the loop so that the patch counter below can read the result of the last
    // pass; the same object is handed to the reader each time.
    ModPackage p;
    std::string error;
    for (auto _ : state) {
        if (!ModPackageManager::read_manifest(manifest, p, &error)) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break after it.
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(p);
    }
    state.counters["manifest_bytes"] = double(fs::file_size(manifest));
    state.counters["patches"] = double(p.patches.size());
}
BENCHMARK(BM_ReadTypicalManifest)->Unit(benchmark::kMicrosecond);

// The TOML library's parse of the same text from memory: the floor under
// the reader, which adds its rules and the overlay payload checks.
void BM_TomlParseTypicalManifest(benchmark::State& state)
{
    std::ifstream in(g_root / "single/manifest.toml", std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    for (auto _ : state) {
        // Parsing uses up the stream, so each pass needs a new one. Its construction, with a copy
        // of the text, is therefore part of the measured time, while the file read above is not.
        std::istringstream doc(text);
        benchmark::DoNotOptimize(toml::parse(doc, "manifest.toml"));
    }
}
BENCHMARK(BM_TomlParseTypicalManifest)->Unit(benchmark::kMicrosecond);

// The package store's scan of the mods folder: every
// packages/<id>/<version>/manifest.toml.
void BM_ScanFiftyPackages(benchmark::State& state)
{
    ModPackageManager m(g_root / "mods");
    size_t read = 0;
    for (auto _ : state) {
        std::string error;
        if (!m.scan(&error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        // Reset on each pass, so the check after the loop sees the count of the last scan and not
        // a sum over all passes.
        read = 0;
        for (const auto& [id, versions] : m.packages)
            read += versions.size();
        benchmark::DoNotOptimize(read);
    }
    // A scan that skipped packages would look fast, so a wrong count fails the benchmark. Each id
    // has a single version folder, which makes the number of versions equal to the 50 packages
    // installed by main.
    if (read != 50)
        state.SkipWithError("not every package was read");
    state.counters["packages"] = double(read);
}
BENCHMARK(BM_ScanFiftyPackages)->Unit(benchmark::kMillisecond);

// A fresh buffer every time, as the reader has for each overlay.
void BM_PayloadHash_Kestrovan(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!read_file(g_big_file, bytes, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        // The hash covers the whole buffer through a view, without a copy into a string.
        // DoNotOptimize keeps the otherwise unused digest from being dropped by the optimizer.
        benchmark::DoNotOptimize(
            fingerprint_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    // main reads its rates from this figure, so both hash benchmarks must report the same number
    // of bytes per pass.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayloadBytes));
}
BENCHMARK(BM_PayloadHash_Kestrovan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_PayloadHash_Sha256sum(benchmark::State& state)
{
    // Opened once before the loop, so that the open is not timed with the tool.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        if (!bench_run_tool("sha256sum", g_big_file.string(), devnull)) {
            state.SkipWithError("sha256sum failed");
            break;
        }
    }
    close(devnull);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayloadBytes));
}
// The child's time is wall time only.
BENCHMARK(BM_PayloadHash_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

bool write_big_file()
{
    g_big_file = g_root / "payload.bin";
    std::ofstream out(g_big_file, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> block(1u << 20);
    // A xorshift generator with a fixed seed gives the same file on every run. The state must not
    // be zero, since it would then stay zero; it carries over from block to block, so the 256
    // blocks of 1 MiB are not copies of each other.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < kPayloadBytes; done += block.size()) {
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
    return bool(out);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Arguments are checked before the temporary directory is made, so a mistyped option leaves
    // nothing on disk.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    g_root = bench_make_temp_dir("mods");
    if (g_root.empty()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    install(g_root / "single", "single.pkg");
    for (int i = 0; i < 50; i++) {
        // Gives 50 distinct ids from pkg0a and pkg0b up to pkg24b: i = 49 yields 24 and the letter
        // b.
        const std::string id = "pkg" + std::to_string(i / 2) + (i % 2 ? "b" : "a");
        install(g_root / "mods/packages" / id / "1.4.2", id);
    }
    int status = 0;
    std::vector<uint8_t> bytes;
    std::string error;
    // The read is tried only if the write succeeded, so after a failed write the message is
    // printed with an empty error text.
    if (!write_big_file() || !read_file(g_big_file, bytes, &error)) {
        std::fprintf(stderr, "cannot write or read the payload file %s\n", error.c_str());
        status = 1;
    } else if (bench_tool_digest("sha256sum", g_big_file.string()) !=
               fingerprint_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        std::fprintf(stderr, "fingerprint_text disagrees with sha256sum\n");
        status = 1;
    }
    bytes = {};

    // A failed setup skips the benchmarks but still reaches the shutdown and the removal below.
    if (status == 0) {
        BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
        benchmark::RunSpecifiedBenchmarks(&rep);
        const double ours = rep.mb_per_s("BM_PayloadHash_Kestrovan");
        const double theirs = rep.mb_per_s("BM_PayloadHash_Sha256sum");
        // Without both rates there is no ratio to print, for instance when a filter on the command
        // line left one benchmark out.
        if (ours > 0 && theirs > 0)
            std::printf("payload hash (256 MiB): read_file + fingerprint_text %.0f MB/s, sha256sum %.0f MB/s, ratio "
                        "%.2f\n",
                        ours, theirs, ours / theirs);
    }
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, so the exit status remains that
    // of the setup checks.
    fs::remove_all(g_root, ec);
    return status;
}
