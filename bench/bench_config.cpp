// Loading the complete fixture game.toml (goal: at most 2 ms per load, the
// UTF-8 check included) with the share the TOML library's parse takes of it,
// the UTF-8 check alone in bytes per second (against memcpy of the same
// bytes in the same run), the overlay configuration hash, and a megabyte of
// arrays written on one line against the same values one per line (the
// door's own costs: bench_toml_door).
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

// Whole loads and bare library parses of the same text, interleaved, so the
// share holds however loaded the machine is.
void BM_LoadShareOfTomlParse(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const std::string text = fixture_text();
    Clock::duration load{}, parse{}, check{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(kFixture);
        benchmark::DoNotOptimize(cfg);
        const auto t1 = Clock::now();
        std::istringstream in(text);
        toml::value v = toml::parse(in, "game.toml");
        benchmark::DoNotOptimize(v);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(KestrovanV4::toml_access::document_problem(text, KestrovanV4::toml_access::kGameDescription));
        const auto t3 = Clock::now();
        load += t1 - t0;
        parse += t2 - t1;
        check += t3 - t2;
    }
    const double l = std::chrono::duration<double>(load).count();
    state.counters["toml_parse_pct"] = 100.0 * std::chrono::duration<double>(parse).count() / l;
    state.counters["checks_pct"] = 100.0 * std::chrono::duration<double>(check).count() / l;
    state.counters["load_ms"] = 1000.0 * l / double(state.iterations());
}
BENCHMARK(BM_LoadShareOfTomlParse)->Unit(benchmark::kMillisecond);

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
// n times the line. The same bytes with lines of the most values long lines
// may hold on the whole, and with a hundred thousand to a line (refused
// before the library sees them), each against the same values one to a
// line, interleaved.
void BM_OneLineArraysAgainstOnePerLine(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    namespace ta = KestrovanV4::toml_access;
    const std::string at_limit = array_document(ta::kSearchedPerByte, false);
    const std::string at_limit_apart = array_document(ta::kSearchedPerByte, true);
    const std::string long_lines = array_document(100000, false);
    Clock::duration limit{}, apart{}, refused{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(ta::parse_text(at_limit, "lines.toml", ta::kGameDescription));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(ta::parse_text(at_limit_apart, "apart.toml", ta::kGameDescription));
        const auto t2 = Clock::now();
        try {
            benchmark::DoNotOptimize(ta::parse_text(long_lines, "long.toml", ta::kGameDescription));
            state.SkipWithError("a line of a hundred thousand values was parsed");
            break;
        } catch (const ta::DocumentRefused&) {
        }
        const auto t3 = Clock::now();
        limit += t1 - t0;
        apart += t2 - t1;
        refused += t3 - t2;
    }
    const double a = std::chrono::duration<double>(apart).count();
    state.counters["one_line_vs_per_line"] = std::chrono::duration<double>(limit).count() / a;
    state.counters["refused_vs_per_line"] = std::chrono::duration<double>(refused).count() / a;
    state.counters["per_line_ms"] = 1000.0 * a / double(state.iterations());
    state.counters["doc_kib"] = double(at_limit.size()) / 1024.0;
}
BENCHMARK(BM_OneLineArraysAgainstOnePerLine)->Unit(benchmark::kMillisecond)->Iterations(3);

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
