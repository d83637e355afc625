// Loading the complete fixture game.toml (the TOML library reads it in a
// process of its own: the load against the library's parse of the same text
// in this process), the UTF-8 check alone in bytes per second (against
// memcpy of the same bytes in the same run), the overlay configuration hash,
// and a megabyte of arrays written 64 values to a line against the same
// values one per line (what the reader costs at worst: bench_toml_reader).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <toml.hpp>

#include "config/game_config.h"
#include "config/overlay_config_hash.h"
#include "config/toml_access.h"
#include "platform/utf8.h"

namespace {

// The fixture of the configuration tests, found from wherever this runs.
const std::filesystem::path kFixture = std::filesystem::path(KV_SOURCE_DIR) / "tests/data/config/full/game.toml";

std::string fixture_text()
{
    std::ifstream in(kFixture, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_LoadFullGameToml(benchmark::State& state)
{
    for (auto _ : state) {
        KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(kFixture);
        benchmark::DoNotOptimize(cfg);
    }
}
BENCHMARK(BM_LoadFullGameToml)->Unit(benchmark::kMillisecond);

// Whole loads and bare library parses of the same text in this process,
// interleaved, so the ratio holds however loaded the machine is.
void BM_LoadAgainstParseInProcess(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const std::string text = fixture_text();
    Clock::duration load{}, parse{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(kFixture);
        benchmark::DoNotOptimize(cfg);
        const auto t1 = Clock::now();
        std::istringstream in(text);
        toml::value v = toml::parse(in, "game.toml");
        benchmark::DoNotOptimize(v);
        const auto t2 = Clock::now();
        load += t1 - t0;
        parse += t2 - t1;
    }
    const double l = std::chrono::duration<double>(load).count();
    const double p = std::chrono::duration<double>(parse).count();
    state.counters["load_vs_parse_in_process"] = l / p;
    state.counters["parse_in_process_ms"] = 1000.0 * p / double(state.iterations());
    state.counters["load_ms"] = 1000.0 * l / double(state.iterations());
}
BENCHMARK(BM_LoadAgainstParseInProcess)->Unit(benchmark::kMillisecond);

// 4 MiB of configuration text: the fixture repeated, and the same with a
// name in Japanese on every line, which takes the multi-byte path.
std::string check_input(bool multibyte)
{
    std::string unit = fixture_text();
    if (multibyte) {
        std::string out;
        for (char c : unit) {
            out += c;
            if (c == '\n')
                out += "# \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88 \xC3\xA9\xF0\x9F\x8E\xAE\n";
        }
        unit = out;
    }
    std::string text;
    while (text.size() < (4u << 20))
        text += unit;
    return text;
}

void BM_Utf8Check(benchmark::State& state)
{
    const std::string text = check_input(state.range(0) != 0);
    for (auto _ : state) {
        size_t bad = 0;
        benchmark::DoNotOptimize(platform_utf8_valid(text.data(), text.size(), &bad));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8Check)->Arg(0)->Arg(1)->ArgName("multibyte")->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state)
{
    const std::string text = check_input(false);
    std::vector<char> out(text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

void BM_OverlayConfigHash(benchmark::State& state)
{
    const KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(kFixture);
    for (auto _ : state)
        benchmark::DoNotOptimize(KestrovanV4::overlay_codegen_config_hash(cfg));
}
BENCHMARK(BM_OverlayConfigHash)->Unit(benchmark::kMicrosecond);

// About a megabyte of arrays of hexadecimal texts, each array of `values`
// values (its key counts as one) written on one line, or a value to a line.
std::string array_document(uint32_t values, bool apart)
{
    const uint32_t arrays = (1u << 20) / (12 * values) + 1; // 12 bytes a value on one line
    std::string text;
    for (uint32_t k = 0; k < arrays; k++) {
        text += "k" + std::to_string(k) + " = [";
        for (uint32_t i = 1; i < values; i++)
            text += apart ? "\n\"80010000\"," : "\"80010000\", ";
        text += apart ? "\n]\n" : "]\n";
    }
    return text;
}

// The library searches each value's whole line, so a line of n values costs
// n times the line: the same bytes with 64 values to a line against the
// same values one to a line, interleaved, both read through the reader.
void BM_LinesOf64ValuesAgainstOnePerLine(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    namespace ta = KestrovanV4::toml_access;
    const std::string lines = array_document(64, false);
    const std::string apart = array_document(64, true);
    Clock::duration a{}, b{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(ta::parse_text(lines, "lines.toml", ta::kGameDescription));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(ta::parse_text(apart, "apart.toml", ta::kGameDescription));
        const auto t2 = Clock::now();
        a += t1 - t0;
        b += t2 - t1;
    }
    const double per_line = std::chrono::duration<double>(b).count();
    state.counters["lines_of_64_vs_per_line"] = std::chrono::duration<double>(a).count() / per_line;
    state.counters["per_line_ms"] = 1000.0 * per_line / double(state.iterations());
    state.counters["doc_kib"] = double(lines.size()) / 1024.0;
}
BENCHMARK(BM_LinesOf64ValuesAgainstOnePerLine)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    if (!std::filesystem::exists(kFixture)) {
        std::fprintf(stderr, "bench_config: fixture not found: %s\n", kFixture.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
