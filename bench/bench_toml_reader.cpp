// What a TOML document costs now that the library reads it in a process of
// its own: the start of one reading against the library's parse of the same
// small document in this process, with the reader found as this very
// program started again, against a program that is nothing but the reader
// (what a reader shipped beside each executable would be), and as the
// product and a test program, when they are built; then, for each kind of
// document, the shapes that cost the library most (a line of values it
// searches once per value, headers of arrays of tables it copies, comment
// lines it walks back through, deep nesting, long dotted keys, the shapes it
// crashes on) grown to the kind's size: how each reading ended, its time,
// the reader's memory and the memory of the values rebuilt here; and from
// those the worst a file of each kind, and a start, can cost.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>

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

#include <fmt/format.h>

#include "config/toml_access.h"
#include "config/toml_reader.h"

// Live and peak bytes of the heap, for the memory the rebuilt values hold.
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
namespace tr = KestrovanV4::toml_reader;
using Clock = std::chrono::steady_clock;

std::string repeat(const std::string& text, size_t n)
{
    std::string out;
    out.reserve(text.size() * n);
    for (size_t i = 0; i < n; i++)
        out += text;
    return out;
}

// Units repeated up to n bytes, between a head and a tail.
std::string fill(size_t n, const std::string& head, const std::string& unit, const std::string& tail)
{
    return head + repeat(unit, (n - head.size() - tail.size()) / unit.size()) + tail;
}

tr::Limits limits_of(const ta::DocumentKind& k) { return {k.max_cpu_ms, ta::kClockGuardMs, k.max_memory_mib, ta::kReaderStackKiB}; }

// --- The start of one reading -------------------------------------------------

const char* const kSmall = "[game]\nname = \"Vale's Cairn\"\nload_address = \"80010000\"\nwide = true\n";

bool is_file(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

struct Reader {
    const char* name;
    const char* program; // null: this program
};
const Reader kReaders[] = {
    {"this_program", nullptr},
    {"reader_alone", KV_BENCH_READER_PEER},
    {"product", KV_BENCH_PRODUCT},
    {"test_mods", KV_BENCH_TEST_PROGRAM},
};

void BM_ReadingStartAgainstParseInProcess(benchmark::State& state)
{
    const Reader& r = kReaders[state.range(0)];
    state.SetLabel(r.name);
    if (r.program && !is_file(r.program)) {
        state.SkipWithError("not built");
        return;
    }
    const tr::Limits limits = limits_of(ta::kGameDescription);
    double reading = 0, parse = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        tr::Reading read = tr::read(kSmall, "game.toml", limits, r.program);
        const auto t1 = Clock::now();
        if (!read.replied) {
            state.SkipWithError(read.refusal.c_str());
            return;
        }
        std::istringstream in(kSmall);
        toml::value v = toml::parse(in, "game.toml");
        benchmark::DoNotOptimize(v);
        const auto t2 = Clock::now();
        reading += std::chrono::duration<double>(t1 - t0).count();
        parse += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["reading_ms"] = 1000.0 * reading / double(state.iterations());
    state.counters["in_process_ms"] = 1000.0 * parse / double(state.iterations());
    state.counters["reading_vs_in_process"] = reading / parse;
}
BENCHMARK(BM_ReadingStartAgainstParseInProcess)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// --- The dearest shapes, per kind ----------------------------------------------

struct Shape {
    const char* name;
    std::function<std::string(size_t n)> text;
};

const Shape kShapes[] = {
    {"values_one_per_line", [](size_t n) { return fill(n, "a = [\n", "1,\n", "]\n"); }},
    {"hex_strings_one_per_line", [](size_t n) { return fill(n, "a = [\n", "\"80010000\",\n", "]\n"); }},
    {"values_on_one_line", [](size_t n) { return fill(n, "a = [", "1,", "]\n"); }},
    {"array_table_headers", [](size_t n) { return fill(n, "", "[[a]]\n", ""); }},
    {"long_first_array_table_header",
     [](size_t n) {
         // the first header's text is copied for each
         // header appended after it
         const std::string first = "[[a" + std::string(n * 5 / 8, ' ') + "]]\n";
         return first + repeat("[[a]]\n", (n - first.size()) / 6);
     }},
    {"comment_lines_above_values",
     [](size_t n) { return fill(n, "a = [\n", repeat("#\n", 4096) + repeat("1,", 1024) + "\n", "]\n"); }},
    {"many_dotted_keys",
     [](size_t n) {
         std::string t;
         for (size_t i = 0; t.size() + 200 < n; i++)
             t += "k" + std::to_string(i) + repeat(".p", 32) + " = 1\n";
         return t;
     }},
    {"one_long_dotted_key", [](size_t n) { return fill(n, "a", ".a", " = 1\n"); }},
    {"nested_arrays", [](size_t n) { return "a = " + std::string(n / 2 - 4, '[') + std::string(n / 2 - 4, ']') + "\n"; }},
    {"inline_tables", [](size_t n) { return fill(n, "a = [\n", "{},\n", "]\n"); }},
    {"one_long_string", [](size_t n) { return "a = \"" + std::string(n - 8, 'x') + "\"\n"; }},
    {"crash_after_padding", [](size_t n) { return fill(n, "", "#\n", "a = []\na.b = 1\n"); }},
};

struct Measured {
    std::string outcome;
    double seconds = 0;       // from the reader's start to the values rebuilt here
    double reader_seconds = 0; // the reader's run alone
    double reader_mib = 0; // resident at its peak, beyond a small reading's
    double rebuilt_mib = 0;
};

double s_baseline_mib = 0;

Measured measure(const std::string& text, const ta::DocumentKind& kind)
{
    Measured m;
    const int64_t before = s_live.load();
    s_peak.store(before);
    const auto t0 = Clock::now();
    {
        tr::Reading r = tr::read(text, "doc.toml", limits_of(kind));
        m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        m.reader_seconds = double(r.elapsed_ns) / 1e9;
        // Said by the reader when it replied; a reader ended from outside
        // held no more than its allowance.
        m.reader_mib = r.reply.peak_kib ? std::max(0.0, double(r.reply.peak_kib) / 1024.0 - s_baseline_mib) : -1;
        if (!r.replied)
            m.outcome = r.refusal;
        else if (r.reply.ending == tr::Ending::Values)
            m.outcome = "read";
        else
            m.outcome = r.reply.message.substr(0, r.reply.message.find('\n'));
    }
    m.rebuilt_mib = double(s_peak.load() - before) / double(1 << 20);
    return m;
}

struct KindGroup {
    const char* names;
    const ta::DocumentKind* kind;
};
const KindGroup kGroups[] = {
    {"settings file, game options file", &ta::kSettingsFile},
    {"mod manifest", &ta::kModManifest},
    {"game description, BIOS profile, mod selection state", &ta::kGameDescription},
    {"translation table", &ta::kTranslationTable},
};

struct Worst {
    double seconds = 0, reader_mib = 0, rebuilt_mib = 0;
};
Worst s_worst[sizeof kGroups / sizeof kGroups[0]];

void BM_DearestShapesPerKind(benchmark::State& state)
{
    const KindGroup& g = kGroups[state.range(0)];
    const ta::DocumentKind& k = *g.kind;
    state.SetLabel(g.names);
    if (s_baseline_mib == 0)
        s_baseline_mib = double(tr::read("a = 1\n", "a.toml", limits_of(k)).reply.peak_kib) / 1024.0;
    Worst w;
    for (auto _ : state) {
        std::printf("\n%s: %.2f MiB, %.1f s, %u MiB (reader's baseline %.0f MiB resident)\n", g.names,
                    double(k.max_bytes) / double(1 << 20), k.max_cpu_ms / 1000.0, k.max_memory_mib, s_baseline_mib);
        for (const Shape& shape : kShapes) {
            const std::string text = shape.text(size_t(k.max_bytes));
            const Measured m = measure(text, k);
            const std::string reader = m.reader_mib < 0 ? "     -" : fmt::format("{:6.0f}", m.reader_mib);
            std::printf("  %-30s %6.2f s (reader %6.2f s)  reader %s MiB  rebuilt %4.0f MiB  %s\n", shape.name,
                        m.seconds, m.reader_seconds, reader.c_str(), m.rebuilt_mib, m.outcome.substr(0, 80).c_str());
            std::fflush(stdout);
            w.seconds = std::max(w.seconds, m.seconds);
            w.reader_mib = std::max(w.reader_mib, m.reader_mib);
            w.rebuilt_mib = std::max(w.rebuilt_mib, m.rebuilt_mib);
        }
    }
    s_worst[state.range(0)] = w;
    state.counters["worst_s"] = w.seconds;
    state.counters["worst_reader_mib"] = w.reader_mib;
    state.counters["worst_rebuilt_mib"] = w.rebuilt_mib;
}
BENCHMARK(BM_DearestShapesPerKind)
    ->DenseRange(0, int(sizeof kGroups / sizeof kGroups[0]) - 1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A start reads the settings, the game description, its options, the mods'
// selection state, every installed package version's manifest (eight at
// once) and each translation table.
void BM_WorstStart(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const Worst& settings = s_worst[0];
    const Worst& manifest = s_worst[1];
    const Worst& large = s_worst[2];
    const Worst& table = s_worst[3];
    const double fixed = 2 * settings.seconds + 2 * large.seconds; // settings, options, game, state
    std::printf("\nworst start: %.1f s (settings, game options, game description, state)\n"
                "  + %.1f s for each eight installed package versions\n"
                "  + %.1f s for each translation table\n"
                "  the reader holds at most %.0f MiB at once (a translation table); the values rebuilt from one "
                "reading at most %.0f MiB\n",
                fixed, manifest.seconds, table.seconds, table.reader_mib,
                std::max({settings.rebuilt_mib, manifest.rebuilt_mib, large.rebuilt_mib, table.rebuilt_mib}));
    state.counters["fixed_s"] = fixed;
    state.counters["per_8_manifests_s"] = manifest.seconds;
    state.counters["per_table_s"] = table.seconds;
}
BENCHMARK(BM_WorstStart)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
