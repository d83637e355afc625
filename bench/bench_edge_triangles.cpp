// Primitives whose cover on the OpenGL and Vulkan renderers could cost
// far more than what they draw, on llvmpipe and lavapipe rendering on one
// thread, in instructions per frame against a counterpart scene:
// - triangles crossing the edges of VRAM (about half of a scene of
//   triangles) against the same scene with those moved onto VRAM (goal:
//   within 1.2x);
// - slivers crossing the edges, long thin triangles whose inscribed circle
//   has a radius a little over a fifteenth of a pixel, or far less, against
//   the same slivers moved onto VRAM (goal: within 1.5x); untextured, as a
//   textured triangle whose page lies in the box drawn since the last pack
//   waits for a pack of that box, which would swamp what covers cost;
// - long diagonal lines in every octant against lines of the same lengths
//   drawn flat (goal: within 1.5x).
// Instructions, not time, so the machine's load cannot move the figure:
// each scene is drawn by this program started again under callgrind,
// which counts only the measured frames (shaders are built in warm-up
// frames before the count starts) and is repeatable to a few instructions
// in a million.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sdl_core.h"
#include "renderers/gl_internal.h"
#include "renderers/vk_internal.h"
#include "test_window.h"
#include "vulkan_env.h"
#include "xvfb_server.h"

namespace {

constexpr int kTriangles = 120;
constexpr int kWarmFrames = 2, kCountedFrames = 2;
constexpr int kOffX = 512, kOffY = 256; // the drawing offset: reaches past every edge
constexpr double kPi = 3.14159265358979;

// A 4-bit texture page at (448, 256) and its colour table at (448, 320),
// where no triangle of any scene draws.
constexpr int kTexX = 448, kTexY = 256, kClutY = 320;

uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }

struct Lcg {
    uint32_t s;
    int next(int n)
    {
        s = s * 1664525u + 1013904223u;
        return (int)((s >> 8) % (uint32_t)n);
    }
};

struct Tri {
    int x[3], y[3];
};

void tri_box(const Tri& t, int* x0, int* y0, int* x1, int* y1)
{
    *x0 = std::min(t.x[0], std::min(t.x[1], t.x[2]));
    *x1 = std::max(t.x[0], std::max(t.x[1], t.x[2]));
    *y0 = std::min(t.y[0], std::min(t.y[1], t.y[2]));
    *y1 = std::max(t.y[0], std::max(t.y[1], t.y[2]));
}

bool off_vram(const Tri& t)
{
    for (int i = 0; i < 3; i++)
        if (t.x[i] < 0 || t.x[i] > 1023 || t.y[i] < 0 || t.y[i] > 511)
            return true;
    return false;
}

bool on_texture(const Tri& t)
{
    int x0, y0, x1, y1;
    tri_box(t, &x0, &y0, &x1, &y1);
    return x1 >= kTexX - 2 && x0 <= kTexX + 66 && y1 >= kTexY - 2 && y0 <= kClutY + 2;
}

// The triangle moved the least way that puts it wholly on VRAM.
Tri moved_on(Tri t)
{
    int x0, y0, x1, y1;
    tri_box(t, &x0, &y0, &x1, &y1);
    const int dx = x0 < 1 ? 1 - x0 : (x1 > 1022 ? 1022 - x1 : 0);
    const int dy = y0 < 1 ? 1 - y0 : (y1 > 510 ? 510 - y1 : 0);
    for (int i = 0; i < 3; i++) {
        t.x[i] += dx;
        t.y[i] += dy;
    }
    return t;
}

// The scene's triangles in VRAM pixels: small, medium and large in turn;
// every other one near an edge of VRAM (the four in turn) with a vertex or
// two off it and most of its area on it, as a polygon crossing the edge of
// a screen at x 0 / y 0 is; the rest wholly on VRAM. `crossing` false
// moves the crossing ones onto VRAM.
std::vector<Tri> scene_triangles(bool crossing)
{
    Lcg r{12345};
    std::vector<Tri> out;
    static const int kRadius[3][2] = {{8, 10}, {25, 30}, {70, 50}}; // least, spread
    for (int i = 0; i < kTriangles; i++) {
        const int* rad = kRadius[i % 3];
        const bool cross = i % 2 == 0;
        for (;;) {
            Tri t;
            int cx, cy;
            const int reach = rad[0] + rad[1];
            if (cross) {
                // The centre inside the edge by a third to four fifths of
                // the least radius.
                const int edge = (i / 2) % 4, in = rad[0] / 3 + r.next(rad[0] / 2 + 1);
                cx = edge == 0 ? in : (edge == 1 ? 1023 - in : reach + r.next(1024 - 2 * reach));
                cy = edge < 2 ? reach + r.next(512 - 2 * reach) : (edge == 2 ? in : 511 - in);
            } else {
                cx = reach + 2 + r.next(1020 - 2 * reach);
                cy = reach + 2 + r.next(508 - 2 * reach);
            }
            const int turn = r.next(120);
            for (int k = 0; k < 3; k++) {
                const double a = (turn + k * 120 + r.next(50) - 25) * kPi / 180.0;
                const double d = rad[0] + r.next(rad[1] + 1);
                t.x[k] = cx + (int)(d * std::cos(a));
                t.y[k] = cy + (int)(d * std::sin(a));
            }
            const Tri on = moved_on(t);
            if (cross != off_vram(t) || on_texture(t) || on_texture(on))
                continue;
            out.push_back(crossing ? t : on);
            break;
        }
    }
    return out;
}

// Area of the triangle on VRAM: the triangle clipped to VRAM's box.
double area_on_vram(const Tri& t)
{
    std::vector<double> px = {(double)t.x[0], (double)t.x[1], (double)t.x[2]};
    std::vector<double> py = {(double)t.y[0], (double)t.y[1], (double)t.y[2]};
    // Each side of the box in turn: keep what lies within `limit` along the axis.
    auto clip = [&](int axis, double limit, bool below) {
        std::vector<double> qx, qy;
        const size_t n = px.size();
        for (size_t i = 0; i < n; i++) {
            const size_t j = (i + 1) % n;
            const double ci = axis ? py[i] : px[i], cj = axis ? py[j] : px[j];
            const bool in_i = below ? ci <= limit : ci >= limit, in_j = below ? cj <= limit : cj >= limit;
            if (in_i) {
                qx.push_back(px[i]);
                qy.push_back(py[i]);
            }
            if (in_i != in_j) {
                const double f = (limit - ci) / (cj - ci);
                qx.push_back(px[i] + (px[j] - px[i]) * f);
                qy.push_back(py[i] + (py[j] - py[i]) * f);
            }
        }
        px = qx;
        py = qy;
    };
    clip(0, 0, false);
    clip(0, 1024, true);
    clip(1, 0, false);
    clip(1, 512, true);
    double a = 0;
    for (size_t i = 0; i < px.size(); i++) {
        const size_t j = (i + 1) % px.size();
        a += px[i] * py[j] - px[j] * py[i];
    }
    return std::fabs(a) / 2;
}

double area_on_vram(const std::vector<Tri>& tris)
{
    double a = 0;
    for (const Tri& t : tris)
        a += area_on_vram(t);
    return a;
}

// Inradius in pixels: twice the area over the perimeter.
double inradius(const Tri& t)
{
    const double ax = t.x[1] - t.x[0], ay = t.y[1] - t.y[0], bx = t.x[2] - t.x[0], by = t.y[2] - t.y[0];
    const double perimeter = std::hypot(ax, ay) + std::hypot(bx, by) + std::hypot(bx - ax, by - ay);
    return std::fabs(ax * by - ay * bx) / perimeter;
}

enum class Sliver { Thin, Hairline };

// Slivers 150 to 400 pixels long at 15 to 75 degrees off the axes, the
// third vertex beside the long side a fifth to four fifths along it: thin
// ones with an inradius of 1.05 to 1.5 fifteenths of a pixel, hairlines of
// a thousandth to a twentieth. Each lies over an edge of VRAM (the four in
// turn) with a fifth to two fifths of its extent across the edge beyond
// it, or, with `crossing` false, is moved onto VRAM.
std::vector<Tri> scene_slivers(Sliver kind, bool crossing)
{
    Lcg r{kind == Sliver::Thin ? 2024u : 4048u};
    const double lo = kind == Sliver::Thin ? 1.05 / 15 : 0.001, hi = kind == Sliver::Thin ? 1.5 / 15 : 0.05;
    std::vector<Tri> out;
    for (int i = 0; i < kTriangles; i++) {
        for (;;) {
            const int len = 150 + r.next(251);
            const double a = (15 + r.next(61) + 90 * r.next(4)) * kPi / 180.0, along = (20 + r.next(61)) / 100.0;
            Tri t;
            t.x[0] = t.y[0] = 0;
            t.x[2] = (int)std::lround(len * std::cos(a));
            t.y[2] = (int)std::lround(len * std::sin(a));
            t.x[1] = (int)std::lround(t.x[2] * along) + r.next(5) - 2;
            t.y[1] = (int)std::lround(t.y[2] * along) + r.next(5) - 2;
            const double rad = inradius(t);
            if (rad < lo || rad > hi)
                continue;
            int x0, y0, x1, y1;
            tri_box(t, &x0, &y0, &x1, &y1);
            const int w = x1 - x0, h = y1 - y0, edge = i % 4;
            const int extent = edge < 2 ? w : h, beyond = extent / 5 + r.next(extent / 5 + 1);
            const int dx = edge == 0 ? -beyond - x0 : (edge == 1 ? 1023 + beyond - x1 : 2 + r.next(1020 - w) - x0);
            const int dy = edge == 2 ? -beyond - y0 : (edge == 3 ? 511 + beyond - y1 : 2 + r.next(508 - h) - y0);
            for (int k = 0; k < 3; k++) {
                t.x[k] += dx;
                t.y[k] += dy;
            }
            const Tri on = moved_on(t);
            if (!off_vram(t) || on_texture(t) || on_texture(on))
                continue;
            out.push_back(crossing ? t : on);
            break;
        }
    }
    return out;
}

struct Line {
    int x0, y0, x1, y1;
};

// Lines 200 to 500 points long along their major axis, in the eight
// octants in turn, the minor axis moving a tenth to nine tenths as far;
// with `flat`, lines of the same lengths drawn flat (left to right from
// the left end of each, moved left where they would leave VRAM).
std::vector<Line> scene_lines(bool flat)
{
    Lcg r{31337};
    std::vector<Line> out;
    for (int i = 0; i < kTriangles; i++) {
        const int octant = i % 8, major = 200 + r.next(301), minor = major * (10 + r.next(81)) / 100;
        const bool x_major = (octant & 1) == 0;
        const int dx = x_major ? major : minor, dy = x_major ? minor : major;
        const int sx = octant & 2 ? -1 : 1, sy = octant & 4 ? -1 : 1;
        const int left = 1 + r.next(1022 - dx), top = 1 + r.next(510 - dy);
        Line l;
        l.x0 = sx > 0 ? left : left + dx;
        l.y0 = sy > 0 ? top : top + dy;
        l.x1 = l.x0 + sx * dx;
        l.y1 = l.y0 + sy * dy;
        if (flat) {
            const int x = std::min(left, 1022 - major);
            l = {x, l.y0, x + major, l.y0};
        }
        out.push_back(l);
    }
    return out;
}

// Drawing area over all of VRAM, the offset, the texture and its table.
std::vector<uint32_t> setup_words()
{
    std::vector<uint32_t> w = {0xE3000000u, 0xE4000000u | 511u << 10 | 1023u,
                               0xE5000000u | ((uint32_t)kOffY & 0x7FFu) << 11 | ((uint32_t)kOffX & 0x7FFu), 0xE6000000u,
                               0xE1000000u};
    Lcg r{7};
    w.insert(w.end(), {0xA0000000u, xy(kTexX, kTexY), 64u << 16 | 64u});
    for (int i = 0; i < 64 * 64 / 2; i++)
        w.push_back((uint32_t)r.next(1 << 24) * 181u);
    w.insert(w.end(), {0xA0000000u, xy(kTexX, kClutY), 1u << 16 | 16u});
    for (int i = 0; i < 8; i++)
        w.push_back(((uint32_t)r.next(0x8000) | (uint32_t)r.next(0x8000) << 16) & 0x7FFF7FFFu);
    return w;
}

// One frame of triangles: shaded and textured in turn, shaded ones
// untextured; without `textured`, one colour and shaded in turn.
std::vector<uint32_t> triangle_words(const std::vector<Tri>& tris, bool textured)
{
    std::vector<uint32_t> w;
    const uint32_t clut = (uint32_t)((kClutY << 6) | (kTexX >> 4)) << 16;
    const uint32_t page = (uint32_t)((kTexX / 64) | (kTexY / 256) << 4) << 16;
    Lcg r{99};
    for (size_t i = 0; i < tris.size(); i++) {
        const Tri& t = tris[i];
        uint32_t c[3];
        for (uint32_t& k : c)
            k = (uint32_t)r.next(1 << 24);
        auto v = [&](int k) { return xy(t.x[k] - kOffX, t.y[k] - kOffY); };
        if (!textured && i % 2 == 0) {
            w.insert(w.end(), {0x20000000u | c[0], v(0), v(1), v(2)});
        } else if (!textured || i % 4 < 2) {
            w.insert(w.end(), {0x30000000u | c[0], v(0), c[1], v(1), c[2], v(2)});
        } else {
            w.insert(w.end(), {0x34000000u | c[0], v(0), clut | 0x0000u, c[1], v(1), page | 0x003Fu, c[2], v(2),
                               0x3F10u});
        }
    }
    return w;
}

// One frame of lines, one colour and shaded in turn.
std::vector<uint32_t> line_words(const std::vector<Line>& lines)
{
    std::vector<uint32_t> w;
    Lcg r{77};
    for (size_t i = 0; i < lines.size(); i++) {
        const Line& l = lines[i];
        const uint32_t c0 = (uint32_t)r.next(1 << 24), c1 = (uint32_t)r.next(1 << 24);
        const uint32_t a = xy(l.x0 - kOffX, l.y0 - kOffY), b = xy(l.x1 - kOffX, l.y1 - kOffY);
        if (i % 2 == 0)
            w.insert(w.end(), {0x40000000u | c0, a, b});
        else
            w.insert(w.end(), {0x50000000u | c0, a, c1, b});
    }
    return w;
}

// The scenes by the name the drawing child is given.
struct Scene {
    const char* name;
    std::vector<uint32_t> (*words)();
};

const Scene kScenes[] = {
    {"triangles-crossing", [] { return triangle_words(scene_triangles(true), true); }},
    {"triangles-on-vram", [] { return triangle_words(scene_triangles(false), true); }},
    {"thin-slivers-crossing", [] { return triangle_words(scene_slivers(Sliver::Thin, true), false); }},
    {"thin-slivers-on-vram", [] { return triangle_words(scene_slivers(Sliver::Thin, false), false); }},
    {"hairline-slivers-crossing", [] { return triangle_words(scene_slivers(Sliver::Hairline, true), false); }},
    {"hairline-slivers-on-vram", [] { return triangle_words(scene_slivers(Sliver::Hairline, false), false); }},
    {"lines-diagonal", [] { return line_words(scene_lines(false)); }},
    {"lines-flat", [] { return line_words(scene_lines(true)); }},
};

const Scene* scene_named(const char* name)
{
    for (const Scene& s : kScenes)
        if (std::strcmp(s.name, name) == 0)
            return &s;
    return nullptr;
}

void play(const std::vector<uint32_t>& words)
{
    for (uint32_t v : words)
        gpu_write_gp0(v);
}

// The end of a frame: everything drawn and the GPU finished with it.
void frame_end(bool vulkan)
{
    if (vulkan) {
        vkr::flush_cpu_upload();
        vkr::flush_tex_batch();
        vkr::flush_geometry();
        vkr::vk_gpu_sync_internal();
    } else {
        gl_renderer_flush_cpu_uploads();
        glr::p_glFinish();
    }
}

// The child: draws the scene on the renderer in the X server the parent
// started, counting only the frames after the warm-up.
int draw_counted(bool vulkan, const Scene& scene)
{
    std::string err;
    SDL_Window* win = vulkan ? kvtest::open_vulkan_test_window(320, 240, &err)
                             : kvtest::open_test_window(true, 640, 480, &err);
    if (!win) {
        std::fprintf(stderr, "bench_edge_triangles: %s\n", err.c_str());
        return 1;
    }
    gr_set_backend(vulkan ? GR_BACKEND_VULKAN : GR_BACKEND_OPENGL);
    gpu_init();
    gr_set_scale(1);
    if (vulkan) {
        vk_renderer_set_present_mode(0);
        if (!vk_renderer_init_context(win)) {
            std::fprintf(stderr, "bench_edge_triangles: no Vulkan context\n");
            return 1;
        }
    } else if (!gl_renderer_init_context(win)) {
        std::fprintf(stderr, "bench_edge_triangles: no OpenGL pipeline\n");
        return 1;
    }
    if (vulkan)
        gr_set_backend(GR_BACKEND_VULKAN);
    else
        gr_install_table(&GL_BACKEND, GR_BACKEND_OPENGL);
    const std::vector<uint32_t> frame = scene.words();
    play(setup_words());
    for (int i = 0; i < kWarmFrames; i++) {
        play(frame);
        frame_end(vulkan);
    }
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < kCountedFrames; i++) {
        play(frame);
        frame_end(vulkan);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    if (vulkan)
        vk_renderer_shutdown();
    else
        gl_renderer_shutdown();
    kvtest::close_test_window(win);
    return 0;
}

std::string g_self, g_valgrind, g_scratch;

// Instructions per counted frame of one scene, or -1 with *why set.
double instructions_per_frame(bool vulkan, const char* scene, std::string* why)
{
    const std::string out = g_scratch + "/callgrind." + (vulkan ? "vulkan." : "opengl.") + scene;
    const std::string out_arg = "--callgrind-out-file=" + out;
    const char* argv[] = {g_valgrind.c_str(), "--tool=callgrind", "--instr-atstart=no", "-q", out_arg.c_str(),
                          g_self.c_str(), "--draw", vulkan ? "vulkan" : "opengl", scene, nullptr};
    // What the child prints goes nowhere; what callgrind finds goes to the file.
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int64_t pid = 0;
    int32_t code = 1;
    const int32_t rc = platform_process_start(argv, quiet, &pid);
    if (rc == 0 && platform_process_wait(pid, &code) != 0)
        code = -1;
    close(quiet);
    if (rc != 0 || code != 0) {
        *why = rc != 0 ? std::string("cannot start valgrind: ") + std::strerror(rc)
                       : "the drawing child under callgrind failed (status " + std::to_string(code) + ")";
        std::remove(out.c_str());
        return -1;
    }
    std::ifstream in(out);
    std::string line;
    double total = -1;
    while (std::getline(in, line))
        if (line.rfind("totals:", 0) == 0 || (total < 0 && line.rfind("summary:", 0) == 0))
            total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    in.close();
    std::remove(out.c_str());
    if (total <= 0)
        *why = "no instruction total in " + out;
    return total / kCountedFrames;
}

// Instructions per frame of `scene` and of `against`, into *a and *b;
// false when either could not be counted (the reason set as the error).
bool count_pair(benchmark::State& state, bool vulkan, const char* scene, const char* against, double* a, double* b)
{
    for (auto _ : state) {
        std::string why;
        *a = instructions_per_frame(vulkan, scene, &why);
        if (*a > 0)
            *b = instructions_per_frame(vulkan, against, &why);
        if (*a <= 0 || *b <= 0) {
            state.SkipWithError(why.c_str());
            return false;
        }
    }
    state.SetLabel(vulkan ? "vulkan (lavapipe)" : "opengl (llvmpipe)");
    return true;
}

const char* api_name(bool vulkan) { return vulkan ? "Vulkan" : "OpenGL"; }

void BM_EdgeSceneInstructions(benchmark::State& state)
{
    const bool vulkan = state.range(0) == 1;
    double crossing = 0, on = 0;
    if (!count_pair(state, vulkan, "triangles-crossing", "triangles-on-vram", &crossing, &on))
        return;
    const double area_crossing = area_on_vram(scene_triangles(true)), area_on = area_on_vram(scene_triangles(false));
    state.counters["crossing_per_frame"] = crossing;
    state.counters["on_target_per_frame"] = on;
    state.counters["crossing_over_on_target"] = crossing / on;
    state.counters["area_crossing_over_on_target"] = area_crossing / area_on;
    std::printf("%s: %.0f instructions per frame crossing the edges, %.0f on VRAM, ratio %.3f (goal <= 1.2); "
                "area on VRAM %.0f against %.0f pixels\n",
                api_name(vulkan), crossing, on, crossing / on, area_crossing, area_on);
}
BENCHMARK(BM_EdgeSceneInstructions)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SliverInstructions(benchmark::State& state)
{
    const bool hairline = state.range(0) == 1, vulkan = state.range(1) == 1;
    const Sliver kind = hairline ? Sliver::Hairline : Sliver::Thin;
    double crossing = 0, on = 0;
    if (!count_pair(state, vulkan, hairline ? "hairline-slivers-crossing" : "thin-slivers-crossing",
                    hairline ? "hairline-slivers-on-vram" : "thin-slivers-on-vram", &crossing, &on))
        return;
    const double area_crossing = area_on_vram(scene_slivers(kind, true)), area_on = area_on_vram(scene_slivers(kind, false));
    state.counters["crossing_per_frame"] = crossing;
    state.counters["on_target_per_frame"] = on;
    state.counters["crossing_over_on_target"] = crossing / on;
    std::printf("%s %s slivers: %.0f instructions per frame crossing the edges, %.0f on VRAM, ratio %.3f (goal <= "
                "1.5); area on VRAM %.0f against %.0f pixels\n",
                api_name(vulkan), hairline ? "hairline" : "thin", crossing, on, crossing / on, area_crossing, area_on);
}
BENCHMARK(BM_SliverInstructions)
    ->ArgNames({"hairline", "vulkan"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_DiagonalLineInstructions(benchmark::State& state)
{
    const bool vulkan = state.range(0) == 1;
    double diagonal = 0, flat = 0;
    if (!count_pair(state, vulkan, "lines-diagonal", "lines-flat", &diagonal, &flat))
        return;
    state.counters["diagonal_per_frame"] = diagonal;
    state.counters["flat_per_frame"] = flat;
    state.counters["diagonal_over_flat"] = diagonal / flat;
    std::printf("%s lines: %.0f instructions per frame diagonal, %.0f the same lengths flat, ratio %.3f (goal <= "
                "1.5)\n",
                api_name(vulkan), diagonal, flat, diagonal / flat);
}
BENCHMARK(BM_DiagonalLineInstructions)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--draw") == 0) {
        const Scene* scene = scene_named(argv[3]);
        if (!scene) {
            std::fprintf(stderr, "bench_edge_triangles: no scene named %s\n", argv[3]);
            return 1;
        }
        return draw_counted(std::strcmp(argv[2], "vulkan") == 0, *scene);
    }
    benchmark::Initialize(&argc, argv);
    char buf[4096];
    if (platform_find_on_path("valgrind", buf, sizeof buf) != 0) {
        std::fprintf(stderr, "bench_edge_triangles: valgrind is not installed\n");
        return 1;
    }
    g_valgrind = buf;
    if (platform_exe_dir(buf, sizeof buf) != 0) {
        std::fprintf(stderr, "bench_edge_triangles: cannot find my own folder\n");
        return 1;
    }
    g_self = std::string(buf) + "/bench_edge_triangles";
    const std::string base = bench_temp_root() + "/bench_edge_triangles";
    if (platform_create_temp_dir(base.c_str(), buf, sizeof buf) != 0) {
        std::fprintf(stderr, "bench_edge_triangles: cannot make a scratch folder\n");
        return 1;
    }
    g_scratch = buf;
    kvtest::XvfbServer server;
    std::string why = server.start();
    if (why.empty())
        why = kvtest::vulkan_env_prepare(false);
    if (!why.empty()) {
        std::fprintf(stderr, "bench_edge_triangles: %s\n", why.c_str());
        return 1;
    }
    // One rendering thread, so the count is the same on every run.
    setenv("LP_NUM_THREADS", "0", 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rmdir(g_scratch.c_str());
    return 0;
}
