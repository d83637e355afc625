// What a TOML document costs once the door has let it through: the time and
// the memory the TOML library spends on a MiB of each of the door's worst
// shapes (full lines of values, nested ones, comment blocks above full
// lines, lines of a string that begin with "#", table headers, inline
// tables, dotted keys), each against a MiB of plain values (one to a line)
// parsed in the same run; a MiB of comment blocks above full lines against
// the same values without the comments; and from those, the worst time and
// memory one file of each kind the program reads can cost.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "config/toml_access.h"

// Live and peak bytes of the heap, for the memory a parse holds at most.
namespace {
std::atomic<int64_t> s_live{0};
std::atomic<int64_t> s_peak{0};

void note_alloc(void* p)
{
    if (!p)
        return;
    const int64_t live = s_live.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
    int64_t peak = s_peak.load();
    while (live > peak && !s_peak.compare_exchange_weak(peak, live)) {
    }
}
} // namespace

void* operator new(size_t n)
{
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
// The pointers come from the malloc in operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    if (p)
        s_live.fetch_sub(int64_t(malloc_usable_size(p)));
    std::free(p);
}
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace ta = KestrovanV4::toml_access;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1u << 20;

// Bounds no shape here reaches: each is measured whole.
constexpr ta::DocumentKind kBench{"benchmark document", 16u << 20, 1u << 24};

std::string repeat(const std::string& text, size_t n)
{
    std::string out;
    out.reserve(text.size() * n);
    for (size_t i = 0; i < n; i++)
        out += text;
    return out;
}

// Units repeated up to a MiB, between a head and a tail.
std::string mib_of(const std::string& head, const std::string& unit, const std::string& tail)
{
    return head + repeat(unit, (kMiB - head.size() - tail.size()) / unit.size()) + tail;
}

struct Shape {
    const char* name;
    std::function<std::string()> text;
};

// Each at what the door lets through: lines of 64 values each (more only
// on a few lines), a line of 1024 values below comments, 32 lines of a
// string that begin with "#" above 32 values, keys of 33 parts.
const Shape kShapes[] = {
    {"plain_values", [] { return mib_of("a = [\n", "1,\n", "]\n"); }},
    {"full_lines", [] { return mib_of("a = [\n", repeat("1,", 64) + "\n", "]\n"); }},
    {"nested_full_lines", [] { return mib_of("a = [\n", repeat("[[[1]]],", 16) + "\n", "]\n"); }},
    {"long_full_lines",
     [] { return mib_of("a = [\n", repeat("\"" + std::string(1000, 'x') + "\",", 64) + "\n", "]\n"); }},
    {"comment_blocks", [] { return mib_of("a = [\n", repeat("#\n", 32768) + repeat("1,", 1024) + "\n", "]\n"); }},
    {"string_hash_lines",
     [] { return mib_of("a = [\n", "'''\n" + repeat("#\n", 31) + "'''" + repeat(", 1", 31) + ",\n", "]\n"); }},
    {"array_table_headers", [] { return mib_of("", "[[a]]\n", ""); }},
    {"inline_tables", [] { return mib_of("a = [\n", repeat("{},", 64) + "\n", "]\n"); }},
    {"dotted_keys", [] {
         std::string t;
         for (size_t i = 0; t.size() < kMiB - 200; i++)
             t += "k" + std::to_string(i) + repeat(".p", 32) + " = 1\n";
         return t;
     }},
};

struct Cost {
    double seconds = 0;
    double bytes = 0; // the most the heap held beyond what it held before
};

Cost parse_cost(const std::string& text)
{
    const int64_t before = s_live.load();
    s_peak.store(before);
    const auto t0 = Clock::now();
    {
        toml::value v = ta::parse_text(text, "door.toml", kBench);
        benchmark::DoNotOptimize(v);
    }
    const auto t1 = Clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), double(s_peak.load() - before)};
}

// Each shape as measured in this run: its cost, bytes and values.
struct Measured {
    const char* name;
    Cost cost;
    double bytes;
    double values;
};
std::vector<Measured> s_measured;

void BM_ShapePerMiBAgainstPlainValues(benchmark::State& state)
{
    const Shape& shape = kShapes[state.range(0)];
    const std::string text = shape.text();
    const std::string plain = kShapes[0].text();
    uint64_t values = 0;
    if (!ta::document_problem(text, kBench, nullptr, &values).empty()) {
        state.SkipWithError("the door refuses the shape");
        return;
    }
    Cost c, p;
    for (auto _ : state) {
        const Cost a = parse_cost(text);
        const Cost b = parse_cost(plain);
        c.seconds += a.seconds;
        c.bytes = std::max(c.bytes, a.bytes);
        p.seconds += b.seconds;
        p.bytes = std::max(p.bytes, b.bytes);
    }
    const double mib = double(text.size()) / double(kMiB);
    const double s = c.seconds / double(state.iterations()) / mib;
    const double mb = c.bytes / 1e6 / mib;
    state.SetLabel(shape.name);
    state.counters["s_per_mib"] = s;
    state.counters["mb_per_mib"] = mb;
    state.counters["time_vs_plain"] = c.seconds / p.seconds;
    state.counters["memory_vs_plain"] = c.bytes / p.bytes;
    state.counters["values_per_mib"] = double(values) / mib;
    s_measured.push_back({shape.name, {c.seconds / double(state.iterations()), c.bytes}, double(text.size()),
                          double(values)});
}
BENCHMARK(BM_ShapePerMiBAgainstPlainValues)
    ->DenseRange(0, int(sizeof kShapes / sizeof kShapes[0]) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A MiB of comment blocks above full lines, through the door, against the
// library alone on the same values without the comments (more full lines
// than the door lets through without bytes around them), interleaved: the
// comments' share of the time.
void BM_CommentBlocksAgainstNoComments(benchmark::State& state)
{
    std::string with;
    for (const Shape& shape : kShapes)
        if (std::string(shape.name) == "comment_blocks")
            with = shape.text();
    std::string without;
    for (size_t at = 0; at < with.size();) {
        const size_t end = with.find('\n', at);
        const std::string line = with.substr(at, end - at + 1);
        if (line != "#\n")
            without += line;
        at = end + 1;
    }
    double a = 0, b = 0;
    for (auto _ : state) {
        a += parse_cost(with).seconds;
        const auto t0 = Clock::now();
        {
            std::istringstream in(without);
            toml::value v = toml::parse(in, "door.toml");
            benchmark::DoNotOptimize(v);
        }
        b += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["comments_vs_none"] = a / b;
    state.counters["with_ms"] = 1000.0 * a / double(state.iterations());
    state.counters["without_ms"] = 1000.0 * b / double(state.iterations());
}
BENCHMARK(BM_CommentBlocksAgainstNoComments)->Unit(benchmark::kMillisecond)->Iterations(3);

// The worst one file of each kind can cost: each shape grown until the
// kind's bound of bytes or of values stops it, the dearest in time and in
// memory.
void BM_WorstCasePerFileKind(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const ta::DocumentKind* kinds[] = {&ta::kSettingsFile, &ta::kGameDescription, &ta::kBiosProfile,
                                       &ta::kGameOptions,  &ta::kModManifest,     &ta::kModState,
                                       &ta::kTranslationTable};
    std::printf("worst case per file, from the shapes above grown to each bound:\n");
    for (const ta::DocumentKind* k : kinds) {
        double seconds = 0, mb = 0;
        const char *slowest = "", *largest = "";
        for (const Measured& m : s_measured) {
            const double scale = std::min(double(k->max_bytes) / m.bytes, double(k->max_values) / m.values);
            if (scale * m.cost.seconds > seconds) {
                seconds = scale * m.cost.seconds;
                slowest = m.name;
            }
            if (scale * m.cost.bytes / 1e6 > mb) {
                mb = scale * m.cost.bytes / 1e6;
                largest = m.name;
            }
        }
        std::printf("  %-20s %5.2f MiB %7llu values: %6.2f s (%s), %5.0f MB (%s)\n", k->name,
                    double(k->max_bytes) / double(kMiB), (unsigned long long)k->max_values, seconds, slowest, mb,
                    largest);
        std::string key = k->name;
        std::replace(key.begin(), key.end(), ' ', '_');
        state.counters[key + "_s"] = seconds;
        state.counters[key + "_mb"] = mb;
    }
}
BENCHMARK(BM_WorstCasePerFileKind)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
