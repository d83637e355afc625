// MDEC decoding speed in macroblocks per second, 15-bit and 24-bit output.
// Goal: at least 100,000 per second, 11 times a 30 fps full-screen movie
// (320x240 = 300 macroblocks per frame).
#include <benchmark/benchmark.h>

#include <vector>

#include "devices/mdec.h"

namespace {

constexpr uint32_t kMdec0 = 0x1F801820u;
constexpr int kMacroblocks = 300;

// The usual JPEG-derived scale matrix and a mid-quality quantisation table,
// then one frame's worth of macroblocks with about ten AC terms per block.
std::vector<uint32_t> setup_movie_frame(uint32_t depth)
{
    mdec_init();
    static const int16_t scale[64] = {
        0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82,
        0x7D8A, 0x6A6D, 0x471C, 0x18F8, -0x18F9, -0x471D, -0x6A6E, -0x7D8B,
        0x7641, 0x30FB, -0x30FC, -0x7642, -0x7642, -0x30FC, 0x30FB, 0x7641,
        0x6A6D, -0x18F9, -0x7D8B, -0x471D, 0x471C, 0x7D8A, 0x18F8, -0x6A6E,
        0x5A82, -0x5A83, -0x5A83, 0x5A82, 0x5A82, -0x5A83, -0x5A83, 0x5A82,
        0x471C, -0x7D8B, 0x18F8, 0x6A6D, -0x6A6E, -0x18F9, 0x7D8A, -0x471D,
        0x30FB, -0x7642, 0x7641, -0x30FC, -0x30FC, 0x7641, -0x7642, 0x30FB,
        0x18F8, -0x471D, 0x6A6D, -0x7D8B, 0x7D8A, -0x6A6E, 0x471C, -0x18F9};
    // The 32 words that follow carry 128 bytes, two 64-entry tables. Word i repeats one byte, 0x10
    // + i % 8, so word 9 is 0x11111111.
    mdec_write(kMdec0, 0x40000001u);
    for (int i = 0; i < 32; i++)
        mdec_write(kMdec0, 0x10101010u + 0x01010101u * (uint32_t)(i % 8));
    mdec_write(kMdec0, 0x60000000u);
    // Two entries go in a word, the lower index in the low half. The uint16_t casts stop a
    // negative entry's sign bits from spilling into its neighbour: -0x18F9 and -0x471D pack as
    // 0xB8E3E707.
    for (int i = 0; i < 64; i += 2)
        mdec_write(kMdec0, (uint16_t)scale[i] | (uint32_t)(uint16_t)scale[i + 1] << 16);
    std::vector<uint16_t> p;
    // The fixed seed gives both depths the same coefficients on every run.
    uint32_t x = 2024;
    for (int mb = 0; mb < kMacroblocks; mb++)
        for (int b = 0; b < 6; b++) {
            x = x * 1664525u + 1013904223u;
            p.push_back((uint16_t)(8u << 10 | (x >> 22)));
            for (int a = 0; a < 10; a++) {
                x = x * 1664525u + 1013904223u;
                // A run of 0 to 3 sits above a level of 0 to 63. Ten terms advance at most 40
                // places, so a block can't overrun its 63 AC positions.
                p.push_back((uint16_t)((x >> 30) << 10 | ((x >> 12) & 0x3F)));
            }
            p.push_back(0xFE00);
        }
    if (p.size() % 2)
        p.push_back(0xFE00);
    std::vector<uint32_t> words;
    // The low half counts the data words without this header: 300 * 6 * 12 halfwords make 10,800.
    words.push_back(0x20000000u | depth << 27 | (uint32_t)(p.size() / 2));
    for (size_t i = 0; i < p.size(); i += 2)
        words.push_back(p[i] | (uint32_t)p[i + 1] << 16);
    return words;
}

void run_decode(benchmark::State& state, uint32_t depth, uint32_t out_words)
{
    std::vector<uint32_t> words = setup_movie_frame(depth);
    std::vector<uint32_t> out(out_words);
    for (auto _ : state) {
        uint32_t taken = mdec_dma_write_words(words.data(), (uint32_t)words.size());
        uint32_t got = mdec_dma_read_words(out.data(), out_words);
        benchmark::DoNotOptimize(out.data());
        // A short transfer would time less than a full frame, so it ends the run as an error.
        if (taken != words.size() || got != out_words) {
            state.SkipWithError("decode did not consume the frame");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMacroblocks);
}

// A macroblock has 256 pixels: 512 bytes or 128 words at 15 bits, 768 bytes or 192 words at 24.
void BM_MdecFrame15(benchmark::State& state) { run_decode(state, 3, kMacroblocks * 128); }
void BM_MdecFrame24(benchmark::State& state) { run_decode(state, 2, kMacroblocks * 192); }

}  // namespace

BENCHMARK(BM_MdecFrame15)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdecFrame24)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
