// The launcher's fonts and pictures as its start loads them, for the text
// of each kind of language: every font read and checked for the code points
// the launcher asks of it (its structures, its CFF glyph programs run, the
// builder's work counted), Dear ImGui's atlas built from those bytes as the
// frame loop builds it (text face, Japanese and CJK faces merged, symbols;
// 18 pixels, 2 x 2 oversampling; the atlas turned into RGBA for the
// texture), and the shell's pictures decoded. The same path without the
// checks (the fonts only read) runs beside it in the same process; the
// checked path's time over the unchecked one is printed, with the checks'
// share of the atlas build. Goal: the checks cost no more than a few per
// cent of the launcher's fonts and pictures.
//
// Stand-ins for the kit's fonts, from Debian: Lato for LatoLatin, DejaVu
// Sans for Noto Sans Symbols 2, and Noto Sans CJK's Japanese face (CFF,
// far larger than the kit's Japanese subset) for that subset.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_launcher_kit.h"
#include "imgui.h"

#include "launcher/launcher_font_file.h"
#include "launcher/launcher_ui.h"
#include "platform/fs.h"
#include "test_files.h"

namespace {

const char kLato[] = "/usr/share/fonts/truetype/lato/Lato-Regular.ttf";
const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char kNotoCjk[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr uint64_t kMaxBytes = 32ull << 20;
constexpr float kPixels = 18.0f;

const ImWchar kText[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
const ImWchar kSymbols[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0,
                            0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};

double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// One font the launcher merges into its atlas, in its order.
struct Face {
    const char* path;
    int32_t face;
    const ImWchar* (*ranges)(ImFontAtlas*);
};

const ImWchar* text(ImFontAtlas*) { return kText; }
const ImWchar* symbols(ImFontAtlas*) { return kSymbols; }
const ImWchar* japanese(ImFontAtlas* a) { return a->GetGlyphRangesJapanese(); }
const ImWchar* korean(ImFontAtlas* a) { return a->GetGlyphRangesKorean(); }
const ImWchar* chinese_full(ImFontAtlas* a) { return a->GetGlyphRangesChineseFull(); }

struct Language {
    const char* name;
    std::vector<Face> faces;
};

// The frame loop's fonts for a language (launcher_gl.cpp's apply_scale):
// the text face, then the language's CJK face, the Japanese subset, the
// symbols.
const Language kLanguages[] = {
    {"english", {{kLato, 0, text}, {kNotoCjk, 0, japanese}, {kDejaVu, 0, symbols}}},
    // A kit without its Japanese subset: TrueType faces only.
    {"english_without_japanese", {{kLato, 0, text}, {kDejaVu, 0, symbols}}},
    {"japanese", {{kLato, 0, text}, {kNotoCjk, 0, japanese}, {kDejaVu, 0, symbols}}},
    {"korean", {{kLato, 0, text}, {kNotoCjk, 1, korean}, {kNotoCjk, 0, japanese}, {kDejaVu, 0, symbols}}},
    {"chinese_traditional",
     {{kLato, 0, text}, {kNotoCjk, 3, chinese_full}, {kNotoCjk, 0, japanese}, {kDejaVu, 0, symbols}}},
};

struct Pictures {
    std::string dir = kvtest::make_temp_dir("bench_fonts");
    std::vector<std::string> paths;
    Pictures()
    {
        for (const BenchKitPicture& p : kBenchKitPictures) {
            paths.push_back(dir + "/" + p.name);
            const std::vector<uint8_t> bytes = bench_kit_tga(p.w, p.h);
            std::ofstream(paths.back(), std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
        }
    }
    ~Pictures() { kvtest::remove_tree(dir); }
    bool load() const
    {
        bool ok = true;
        for (const std::string& p : paths) {
            int w = 0, h = 0;
            unsigned char* px = launcher_image_load_rgba(p.c_str(), &w, &h);
            ok = ok && px;
            launcher_image_free(px);
        }
        return ok;
    }
};

struct Times {
    double read_check = 0, build = 0, pictures = 0;
};

// The fonts read (and checked, or not) and the atlas built; false when a
// font did not load.
bool fonts(const Language& lang, bool checked, Times* t)
{
    ImGui::CreateContext();
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    bool ok = true;
    std::vector<uint8_t*> held;
    ImFontConfig cfg;
    cfg.OversampleH = cfg.OversampleV = 2;
    cfg.FontDataOwnedByAtlas = false;
    for (const Face& f : lang.faces) {
        const ImWchar* ranges = f.ranges(atlas);
        const double t0 = thread_seconds();
        uint64_t n = 0;
        uint8_t* bytes = nullptr;
        if (checked) {
            const LauncherFontUse use{ranges, kPixels, 2, 2};
            const char* why = nullptr;
            bytes = launcher_font_read(f.path, kMaxBytes, f.face, &use, &n, &why);
        } else {
            int32_t err = 0;
            bytes = platform_read_file_bounded(f.path, kMaxBytes, &n, &err);
        }
        const double t1 = thread_seconds();
        t->read_check += t1 - t0;
        if (!bytes) {
            ok = false;
            continue;
        }
        cfg.FontNo = f.face;
        atlas->AddFontFromMemoryTTF(bytes, (int)n, kPixels, &cfg, ranges);
        std::free(bytes);
        cfg.MergeMode = true;
        t->build += thread_seconds() - t1;
    }
    const double t2 = thread_seconds();
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    ok = ok && atlas->Build();
    atlas->GetTexDataAsRGBA32(&px, &w, &h);
    t->build += thread_seconds() - t2;
    ImGui::DestroyContext();
    return ok;
}

// Each iteration runs the checked and the unchecked path once each, in
// turns, so both see the same machine.
void BM_FontsAndPictures(benchmark::State& state)
{
    const Language& lang = kLanguages[state.range(0)];
    const Pictures pictures;
    Times checked, unchecked;
    int runs = 0;
    for (auto _ : state) {
        for (int path = 0; path < 2; path++) {
            Times& t = path == 0 ? checked : unchecked;
            if (!fonts(lang, path == 0, &t)) {
                state.SkipWithError("a font did not load");
                return;
            }
            const double p0 = thread_seconds();
            if (!pictures.load()) {
                state.SkipWithError("a picture did not load");
                return;
            }
            t.pictures += thread_seconds() - p0;
        }
        runs++;
    }
    const double with = checked.read_check + checked.build + checked.pictures;
    const double without = unchecked.read_check + unchecked.build + unchecked.pictures;
    state.SetLabel(lang.name);
    state.counters["checked_ms"] = with / runs * 1e3;
    state.counters["unchecked_ms"] = without / runs * 1e3;
    state.counters["checks_ms"] = (checked.read_check - unchecked.read_check) / runs * 1e3;
    state.counters["atlas_ms"] = checked.build / runs * 1e3;
    state.counters["pictures_ms"] = checked.pictures / runs * 1e3;
    state.counters["checked_over_unchecked"] = with / without;
    std::printf("%s: fonts and pictures %.1f ms checked, %.1f ms unchecked: x%.3f; the checks %.1f ms, %.1f %% of "
                "the atlas build\n",
                lang.name, with / runs * 1e3, without / runs * 1e3, with / without,
                (checked.read_check - unchecked.read_check) / runs * 1e3,
                100.0 * (checked.read_check - unchecked.read_check) / checked.build);
}
BENCHMARK(BM_FontsAndPictures)->DenseRange(0, 4)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
