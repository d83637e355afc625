// Arbitrary bytes into the game.toml reader, the [controller] editor and the
// PS-X EXE parser: each may only report, never crash.
//
// Built with libFuzzer (-fsanitize=fuzzer -DKV_FUZZ_WITH_LIBFUZZER) only the
// entry point below is used. Otherwise a small driver replays the seed corpus
// and then a bounded run of pseudo-random mutations of it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_args.h"
#include "config/config_shared.h"
#include "config/game_config.h"
#include "disc/ps1_exe_parser.h"

namespace fs = std::filesystem;

namespace {

// Empty until scratch() makes the folder, so emptiness doubles as the "not made yet" flag for both
// scratch() and remove_scratch().
fs::path s_scratch;

// Runs as an exit handler, where an exception would end in std::terminate; the error_code form
// makes a failed removal silent instead.
void remove_scratch()
{
    std::error_code ec;
    if (!s_scratch.empty())
        fs::remove_all(s_scratch, ec);
}

void write_file(const fs::path& p, const void* data, size_t size)
{
    // Every input reuses the same file names, so trunc is what keeps the tail of a longer earlier
    // input out of a shorter one.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
}

std::string read_file(const fs::path& p)
{
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A project folder with a valid executable, so documents that leave the
// load layout out reach the header fallback.
const fs::path& scratch()
{
    if (s_scratch.empty()) {
        // tmpfs when there is one: the editor fsyncs every file it replaces.
        char tmpl[] = "/dev/shm/kv_fuzz_XXXXXX";
        // The fallback is shorter (19 characters against 23), so it fits in the same array. Its
        // sizeof includes the NUL, which must be copied because mkdtemp wants the string to end in
        // XXXXXX.
        if (access("/dev/shm", W_OK) != 0)
            std::memcpy(tmpl, "/tmp/kv_fuzz_XXXXXX", sizeof "/tmp/kv_fuzz_XXXXXX");
        // mkdtemp writes the chosen name over the X's, so tmpl holds the real path only after this
        // call.
        if (!mkdtemp(tmpl))
            std::abort();
        s_scratch = tmpl;
        fs::create_directory(s_scratch / ".git");
        std::vector<uint8_t> exe(2048 + 0x800, 0);
        std::memcpy(exe.data(), "PS-X EXE", 8);
        // Pairs of header offset and value. The 0x800 at offset 0x1C has to match the bytes
        // allotted after the 2048-byte header above.
        const uint32_t words[][2] = {{0x10, 0x80010000}, {0x18, 0x80010000}, {0x1C, 0x800}, {0x38, 0x801FFF00}};
        for (const auto& w : words)
            std::memcpy(exe.data() + w[0], &w[1], 4);
        write_file(s_scratch / "main.exe", exe.data(), exe.size());
        // Registered after s_scratch was constructed, so the handler runs before that path is
        // destroyed. abort() skips exit handlers, so a failing run leaves its folder and last
        // files behind.
        std::atexit(remove_scratch);
    }
    return s_scratch;
}

} // namespace

// Puts the same bytes through three readers in turn: the parser from memory, the other two from
// files rewritten on each call. A broken promise calls abort(). Only load_game_config may throw;
// an exception from the parser or the editor is not caught here and ends the process too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path& dir = scratch();

    std::string message;
    std::vector<uint8_t> bytes(data, data + size);
    if (auto program = Kestrovan::PS1ExeParser::parse_buffer(bytes, message)) {
        // Whatever parsed must stay self-consistent under the analysis bound.
        uint32_t text_size = 0;
        // The bound is taken from the input's own last four bytes, so mutations vary it along with
        // the executable. On a little-endian host, an input ending in 00 08 00 00 gives 0x800.
        if (size >= 4)
            std::memcpy(&text_size, data + size - 4, 4);
        Kestrovan::apply_static_analysis_bound(*program, text_size, message);
        if (program->payload.size() != program->header.payload_size)
            std::abort();
    }

    const fs::path toml = dir / "game.toml";
    write_file(toml, data, size);
    try {
        // A load that does not throw must give absolute paths even if the document wrote relative
        // ones, as the token seeds = "s" does.
        const KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(toml);
        if (!cfg.exe_path.is_absolute() || !cfg.seeds.is_absolute())
            std::abort();
    } catch (const std::exception&) {
        // Reporting is the expected outcome for most inputs.
    }

    // The editor either replaces the file with text that parses, or leaves
    // the old bytes exactly as they were.
    const fs::path edit = dir / "edit.toml";
    write_file(edit, data, size);
    const std::string before(reinterpret_cast<const char*>(data), size);
    // The parity of the length picks the value to write, so both are tried without spending input
    // bytes: 10 bytes write true, 11 write false.
    if (KestrovanV4::upsert_game_toml_controller_bool(edit, "multitap_analog", size % 2 == 0)) {
        if (!KestrovanV4::toml_text_parses(read_file(edit)))
            std::abort();
    } else if (read_file(edit) != before) {
        std::abort();
    }
    return 0;
}

#ifndef KV_FUZZ_WITH_LIBFUZZER

namespace {

const char* const kTokens[] = {
    "[game]\n", "[program]\n", "[recompiler]\n", "[[recompiler.patch]]\n", "[widescreen]\n", "[widescreen.cull]\n",
    "[[widescreen.cull.keep]]\n", "[[widescreen.cull.angle]]\n", "[widescreen.cull.aspect_cone]\n",
    "[[widescreen.cull.aspect_cone.sites]]\n", "[[widescreen.signed_x_bound]]\n", "[widescreen.bg2d]\n",
    "[load_accel.vsync_query]\n", "[runtime]\n", "[[runtime.warm_cd_routes]]\n", "[video]\n", "[audio]\n",
    "[controller]\n", "[netplay]\n", "[localization]\n", "[quillory_timing]\n", "0x", " = \"", "\"\n", " = [", "]\n",
    " = {", "}", "true", "false", "-1", "0", "4294967296", "9223372036854775807", "\"0x80010000\"", "\"80010002\"",
    "\\u0000", "'''", "\"\"\"", "#", "\r\n", "\n", ".", "..", "/", "\\", "1e308", "nan", "inf", "1979-05-27T07:32:00Z",
    "[[", "]]", ",", "PS-X EXE", "exe = \"main.exe\"\n", "name = \"x\"\n", "seeds = \"s\"\n",
    "multitap_analog = true\n", "controller = {}\n", "[ controller ]\n"};

// Values for overwriting header words, several of them neighbours around an edge: 0x001FFFFF,
// 0x200000 and 0x200001.
const uint32_t kWords[] = {0,          1,          0x800,      0x1000,     0x1F0000,   0x200000,
                           0x200001,   0x80000000, 0x80010000, 0x801FFFFF, 0x80200000, 0x9FFFFFFF,
                           0xA0010000, 0xFFFFFFFF, 0x00010000, 0x001FFFFF};

// Makes one to four edits in place, each working on the result of the one before. Every choice
// comes from rng, so the same seed and corpus repeat the same inputs.
void mutate(std::vector<uint8_t>& b, const std::vector<std::vector<uint8_t>>& seeds, Rng& rng)
{
    const int ops = 1 + int(rng.below(4));
    for (int op = 0; op < ops; op++) {
        // The + 1 lets an insertion land at the very end, and gives 0 for an empty buffer.
        const size_t pos = rng.below(b.size() + 1);
        switch (rng.below(7)) {
        case 0:
            // below(0) returns 0, which is no valid index into an empty buffer, hence this test
            // here and in the cases below.
            if (!b.empty())
                b[rng.below(b.size())] ^= uint8_t(1u << rng.below(8));
            break;
        case 1:
            if (!b.empty()) {
                static const char kBytes[] = "[]\"'={},.\n#\\0xX-+ \t";
                // Half the draws take TOML punctuation, with the - 1 leaving out the array's NUL;
                // the others take any byte value.
                b[rng.below(b.size())] = uint8_t(rng.below(2) ? kBytes[rng.below(sizeof kBytes - 1)] : rng.next());
            }
            break;
        case 2: {
            const char* t = kTokens[rng.below(std::size(kTokens))];
            b.insert(b.begin() + std::ptrdiff_t(pos), t, t + std::strlen(t));
            break;
        }
        case 3:
            if (!b.empty()) {
                const size_t at = rng.below(b.size());
                // The length is capped by what remains after at: with 100 bytes and at = 90, n is
                // 1 to 10, so the range cannot pass the end.
                const size_t n = 1 + rng.below(std::min<size_t>(64, b.size() - at));
                b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
            }
            break;
        case 4:
            if (!b.empty()) {
                const size_t at = rng.below(b.size());
                const size_t n = 1 + rng.below(std::min<size_t>(128, b.size() - at));
                // The copy is needed because a vector may not insert a range of itself: growing or
                // shifting would invalidate the source iterators.
                std::vector<uint8_t> span(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
                b.insert(b.begin() + std::ptrdiff_t(pos), span.begin(), span.end());
            }
            break;
        case 5: {
            // Splices in part of a random seed. No copy is needed as above, since fuzz_run mutates
            // its own buffer and not an element of seeds.
            const std::vector<uint8_t>& other = seeds[rng.below(seeds.size())];
            if (!other.empty()) {
                const size_t at = rng.below(other.size());
                const size_t n = 1 + rng.below(std::min<size_t>(256, other.size() - at));
                b.insert(b.begin() + std::ptrdiff_t(pos), other.begin() + std::ptrdiff_t(at),
                         other.begin() + std::ptrdiff_t(at + n));
            }
            break;
        }
        default:
            // The start is at most size - 4, and rounding down keeps it in range. With 10 bytes,
            // below(7) gives 0 to 6, rounded to 0 or 4, so the write ends by byte 8.
            if (b.size() >= 4) {
                // Header words sit on 4-byte boundaries.
                const size_t at = rng.below(std::min<size_t>(b.size() - 3, 0x40)) & ~size_t(3);
                const uint32_t w = kWords[rng.below(std::size(kWords))];
                std::memcpy(b.data() + at, &w, 4);
            }
            break;
        }
    }
    // Bounds what the insertions can add. Longer seeds are still run whole in fuzz_run's first
    // pass.
    if (b.size() > 64 * 1024)
        b.resize(64 * 1024);
}

// Turns a file into one seed and walks a folder recursively. A path that is neither is reported
// and skipped, so the run goes on with the rest.
void add_seed(std::vector<std::vector<uint8_t>>& seeds, const fs::path& p)
{
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(p, ec))
            files.push_back(e.path());
        // Directory order is unspecified; sorting keeps each seed's index stable, without which
        // --seed would not repeat a run.
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files)
            add_seed(seeds, f);
    } else if (fs::is_regular_file(p, ec)) {
        const std::string text = read_file(p);
        seeds.emplace_back(text.begin(), text.end());
    } else {
        std::fprintf(stderr, "fuzz_config: no seed at %s\n", p.c_str());
    }
}

// Executables cannot live in a text corpus; they are made here.
void add_exe_seeds(std::vector<std::vector<uint8_t>>& seeds)
{
    for (uint32_t size : {4u, 0x800u}) {
        std::vector<uint8_t> exe(2048 + size, 0);
        std::memcpy(exe.data(), "PS-X EXE", 8);
        // Unlike the file in scratch(), the word at 0x18 lacks the top bit that 0x10 has; on the
        // PS1 both addresses reach the same physical memory. The word at 0x28 falls halfway into
        // the payload: 0x80010002 for size 4, 0x80010400 for 0x800.
        const uint32_t words[][2] = {
            {0x10, 0x80010000}, {0x18, 0x00010000}, {0x1C, size}, {0x28, 0x80010000 + size / 2}, {0x2C, 0x10}};
        for (const auto& w : words)
            std::memcpy(exe.data() + w[0], &w[1], 4);
        seeds.push_back(std::move(exe));
    }
}

int usage()
{
    std::fprintf(stderr, "usage: fuzz_config [--seconds N] [--iterations N] [--seed N] [corpus paths...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    FuzzArgs args;
    // Rng only shifts and xors, so a state of 0 would stay 0 for good. This replaces the zero
    // default, and --seed sets the lowest bit for the same reason: 4 and 5 give the same run.
    args.seed = 0x9E3779B97F4A7C15ull;
    if (!fuzz_parse_args(argc, argv, &args))
        return usage();
    std::vector<fs::path>& paths = args.paths;
    // Paths on the command line replace the default corpus; they do not add to it.
    if (paths.empty()) {
        paths.emplace_back(KV_FUZZ_CORPUS_DIR);
        paths.emplace_back(KV_TEST_DATA_DIR "/config");
    }

    std::vector<std::vector<uint8_t>> seeds;
    for (const fs::path& p : paths)
        add_seed(seeds, p);
    // Added whatever the paths gave, so seeds is never empty; fuzz_run and mutate both index it
    // without checking.
    add_exe_seeds(seeds);

    // fuzz_run passes only the buffer and the generator, so the lambda supplies the seeds that
    // splicing needs.
    return fuzz_run("fuzz_config", args, seeds, LLVMFuzzerTestOneInput,
                    [&seeds](std::vector<uint8_t>& in, Rng& rng) { mutate(in, seeds, rng); });
}

#endif
