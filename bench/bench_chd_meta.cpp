// Opening a CHD of 99 tracks whose metadata chain holds many other items in
// front of the tracks, beside the same disc with few, in one run. The chain
// of KV_BENCH_CHD_META_ITEMS items (default 65,000: a file of a megabyte,
// 77 times the few's) is read once, so the open costs that megabyte's read
// and its items' sorting more, not a walk of it per track (goal: many
// within 20x of few), and that whatever order the chain takes: as the items
// lie, from the last to the first, or jumping 4099 items (65,584 bytes) at
// a time, or, once 64 items one per 64 KiB block have taken up the blocks
// the reader keeps, alternating between half the items and as many
// appended past those blocks (a file of 5.2 MB). Each run also prints the
// file reads an open made, and the bytes the system read for it (rchar of
// /proc/self/io around the open), against the file's size (goal: at most
// once).
// When each track lookup walked the chain from its start, 65,000 items made
// an open take 15 s against 0.01 s, some 6.5 million reads; when the chain
// was read in windows of 64 KiB, each read afresh for an item outside the
// last one, a backward or jumping chain of 65,000 items copied 4.4 GB an
// open (0.78 s); when the items past the blocks kept were read through a
// stream that filled 4 KiB at each seek, the alternating chain made the
// system read 270 MB an open, 51 times the file.
//
// The CHDs are written by hand (tests/support/chd_builder), below TMPDIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "chd_builder.h"
#include "disc/chd_disc.h"
#include "disc/chd_reader.h"
#include "disc_builder.h"
#include "platform/env.h"
#include "test_files.h"

namespace {

enum Chain { kFew, kForward, kBackward, kJumping, kAlternating, kChains };
const char* const kChainNames[kChains] = {"few items", "many items", "many items backwards", "many items jumping",
                                          "many items alternating between two regions"};

std::string g_dir;
struct Figures {
    double seconds = 0;  // mean of an open
    uint64_t reads = 0;  // file reads of an open
    uint64_t bytes = 0;  // bytes the system read for an open
    uint64_t size = 0;   // of the file
};
Figures g_figures[kChains];

void put_be(uint8_t* p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8)
        p[i] = (uint8_t)v;
}

std::string write_disc(Chain chain)
{
    if (g_dir.empty())
        g_dir = bench_make_temp_dir("chd_meta");
    if (g_dir.empty())
        return std::string();
    kvtest::ChdImage image;
    image.frames_per_hunk = 1;
    kvtest::Bytes frame = kvtest::raw_data_sector(0, 2, kvtest::pattern_user_data(0).data());
    frame.resize(CHD_FRAME_BYTES, 0);
    image.stored.push_back(kvtest::chd_cdzs_hunk(frame));
    std::vector<std::string> tracks;
    for (int t = 1; t <= 99; ++t) {
        image.map.push_back(t == 1 ? kvtest::chd_stored(0) : kvtest::chd_self(0));
        tracks.push_back(kvtest::chd_cht2(t, "MODE1_RAW", 1));
    }
    image.tracks = tracks;
    const uint32_t items = chain == kFew ? 1 : (uint32_t)platform_env_int("KV_BENCH_CHD_META_ITEMS", 65000);
    // Half in front of the tracks, half past the blocks kept: the chain
    // holds as many items as the others'.
    const uint32_t fillers = chain == kAlternating ? items / 2 : items;
    image.filler_items = fillers;
    kvtest::Bytes file = kvtest::chd_write(image);
    if (chain == kAlternating) {
        constexpr uint64_t kBlock = 1u << 16;
        const uint64_t blocks = (file.size() + kBlock - 1) / kBlock;
        const uint64_t far = (blocks + 64) * kBlock;
        file.resize(far + 16ull * fillers, 0);
        std::vector<uint64_t> order;
        for (uint64_t b = 0; b < 64; ++b)
            order.push_back((blocks + b) * kBlock);
        for (uint32_t k = 0; k < fillers; ++k) {
            order.push_back(kvtest::chd_filler_offset(k));
            order.push_back(far + 16ull * k);
        }
        for (uint64_t at : order)
            put_be(&file[at], kvtest::kChdFillerTag, 4);
        put_be(&file[48], order.front(), 8);
        for (size_t i = 0; i + 1 < order.size(); ++i)
            put_be(&file[order[i] + 8], order[i + 1], 8);
        put_be(&file[order.back() + 8], kvtest::chd_filler_offset(fillers), 8);
    }
    if (chain == kBackward || chain == kJumping) {
        // Relinked: the header to the first filler in the new order, each
        // to the next, the last to the first track.
        std::vector<uint64_t> order;
        for (uint32_t k = 0; k < fillers; ++k) {
            const uint32_t f = chain == kBackward ? fillers - 1 - k : (uint32_t)((uint64_t)k * 4099 % fillers);
            order.push_back(kvtest::chd_filler_offset(f));
        }
        put_be(&file[48], order.front(), 8);
        for (size_t i = 0; i + 1 < order.size(); ++i)
            put_be(&file[order[i] + 8], order[i + 1], 8);
        put_be(&file[order.back() + 8], kvtest::chd_filler_offset(fillers), 8);
    }
    const std::string path = g_dir + "/chain" + std::to_string((int)chain) + ".chd";
    kvtest::write_bytes(path, file);
    g_figures[chain].size = file.size();
    return path;
}

void BM_ChdOpen(benchmark::State& state, Chain chain)
{
    const std::string path = write_disc(chain);
    if (path.empty()) {
        state.SkipWithError("the CHD could not be written");
        return;
    }
    Figures& f = g_figures[chain];
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const uint64_t system_before = kvtest::bytes_read_by_process();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<PS1::CDTrack> tracks;
        PS1::CHDState* s = PS1::chd_state_open(path, tracks);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const uint64_t system_read = kvtest::bytes_read_by_process() - system_before;
        if (!s || tracks.size() != 99) {
            PS1::chd_state_free(s);
            state.SkipWithError("the CHD did not open with 99 tracks");
            return;
        }
        f.reads = chd_file_reads(s->file);
        f.bytes = system_read;
        PS1::chd_state_free(s);
        ++runs;
    }
    f.seconds = runs ? total / (double)runs : 0;
    state.counters["reads"] = (double)f.reads;
    state.counters["bytes_over_file"] = f.size ? (double)f.bytes / (double)f.size : 0;
}

} // namespace

BENCHMARK_CAPTURE(BM_ChdOpen, few_items, kFew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdOpen, many_items, kForward)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdOpen, many_items_backwards, kBackward)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdOpen, many_items_jumping, kJumping)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChdOpen, many_items_alternating, kAlternating)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Figures& few = g_figures[kFew];
    const Figures& many = g_figures[kForward];
    for (int c = kFew; c < kChains; ++c) {
        const Figures& f = g_figures[c];
        if (f.seconds <= 0 || f.size == 0)
            continue;
        // The few items' file is mostly its track texts, which the lookups
        // read again: only a long chain is held to the file's size.
        std::printf("CHD open, 99 tracks, %s: %.2f ms (%llu reads, the system read %llu bytes, %.2f times the "
                    "file's %llu%s)",
                    kChainNames[c], f.seconds * 1e3, (unsigned long long)f.reads, (unsigned long long)f.bytes,
                    (double)f.bytes / (double)f.size, (unsigned long long)f.size, c == kFew ? "" : "; goal <= 1.1");
        if (c == kAlternating && many.seconds > 0 && many.size > 0)
            // Its file is larger than the others' (the blocks the reader
            // keeps lie in it): per byte, no costlier than the chain that
            // runs forwards.
            std::printf(", ratio to many items %.2f (goal <= %.2f, the ratio of the files' sizes)",
                        f.seconds / many.seconds, (double)f.size / (double)many.size);
        else if (c != kFew && few.seconds > 0)
            std::printf(", ratio to few items %.2f (goal <= 20)", f.seconds / few.seconds);
        std::printf("\n");
    }
    return 0;
}
