// Decoding the launcher's pictures: the platform's decoder (TGA and PNG
// only, each file's header checked first) against the packaged stb_image
// library with every format it knows, which the launcher used before, on
// the same bytes; and the shrinking of a window icon past 256 pixels a
// side, which only such an icon pays. The ratio lines at the end compare
// the two decoders' time on each picture.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "bench_support.h"
#include "platform/picture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A 32-bit TGA of w x h (top-left origin), stored plainly or run-length
// coded, with a picture that has runs and noise like drawn artwork.
Bytes tga(int w, int h, bool rle)
{
    Bytes t(18, 0);
    t[2] = rle ? 10 : 2;
    t[12] = (uint8_t)w;
    t[13] = (uint8_t)(w >> 8);
    t[14] = (uint8_t)h;
    t[15] = (uint8_t)(h >> 8);
    t[16] = 32;
    t[17] = 0x28;
    Bytes noise((size_t)w * h);
    bench_fill_noise(noise);
    for (int y = 0; y < h; y++) {
        int x = 0;
        while (x < w) {
            // Flat spans of up to 32 pixels, then a noisy one.
            const uint8_t n = noise[(size_t)y * w + x];
            const int run = 1 + (n & 31);
            const bool flat = (n & 0x40) != 0;
            for (int i = 0; i < run && x < w;) {
                const int chunk = rle ? std::min(std::min(run - i, w - x), 128) : 1;
                const uint8_t v = flat ? (uint8_t)(y * 2) : noise[(size_t)y * w + x];
                const uint8_t px[4] = {v, (uint8_t)(v ^ 0x55), (uint8_t)(x & 0xFF), 0xFF};
                if (rle) {
                    if (flat) {
                        t.push_back((uint8_t)(0x80 | (chunk - 1)));
                        t.insert(t.end(), px, px + 4);
                    } else {
                        t.push_back((uint8_t)(chunk - 1));
                        for (int k = 0; k < chunk; k++) {
                            const uint8_t q[4] = {noise[(size_t)y * w + x + k], v, (uint8_t)k, 0xFF};
                            t.insert(t.end(), q, q + 4);
                        }
                    }
                } else {
                    t.insert(t.end(), px, px + 4);
                }
                i += chunk;
                x += chunk;
            }
        }
    }
    return t;
}

// PNG bytes of an RGBA picture, by the packaged stb writer.
Bytes png_of_tga(const Bytes& t, int w, int h)
{
    int pw = 0, ph = 0, n = 0;
    uint8_t* px = stbi_load_from_memory(t.data(), (int)t.size(), &pw, &ph, &n, 4);
    Bytes out;
    if (px && pw == w && ph == h)
        stbi_write_png_to_func(
            [](void* ctx, void* data, int size) {
                Bytes* o = (Bytes*)ctx;
                o->insert(o->end(), (const uint8_t*)data, (const uint8_t*)data + size);
            },
            &out, w, h, 4, px, w * 4);
    stbi_image_free(px);
    return out;
}

struct Picture {
    std::string name;
    Bytes bytes;
};

std::vector<Picture>& pictures()
{
    static std::vector<Picture> s;
    return s;
}

void decode_platform(benchmark::State& state, const Picture* p)
{
    for (auto _ : state) {
        int32_t w = 0, h = 0;
        uint8_t* px = platform_picture_decode_rgba(p->bytes.data(), p->bytes.size(),
                                                   PLATFORM_PICTURE_TGA | PLATFORM_PICTURE_PNG, 8192, &w, &h);
        if (!px) {
            state.SkipWithError("the picture did not decode");
            break;
        }
        benchmark::DoNotOptimize(px);
        std::free(px);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

// As the launcher decoded before: the size from the header, then the
// pixels, by the packaged library.
void decode_packaged(benchmark::State& state, const Picture* p)
{
    for (auto _ : state) {
        int w = 0, h = 0, n = 0;
        uint8_t* px = nullptr;
        if (stbi_info_from_memory(p->bytes.data(), (int)p->bytes.size(), &w, &h, &n))
            px = stbi_load_from_memory(p->bytes.data(), (int)p->bytes.size(), &w, &h, &n, 4);
        if (!px) {
            state.SkipWithError("the picture did not decode");
            break;
        }
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_ShrinkIcon(benchmark::State& state)
{
    const int side = (int)state.range(0);
    std::vector<uint8_t> px((size_t)side * side * 4);
    bench_fill_noise(px);
    for (auto _ : state) {
        int32_t w = 0, h = 0;
        uint8_t* small = platform_picture_shrink_rgba(px.data(), side, side, 256, &w, &h);
        benchmark::DoNotOptimize(small);
        std::free(small);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * side * side);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The launcher's pictures at the sizes of a kit's: box art, a pad
    // picture, a badge, and the window icon.
    const Bytes box = tga(512, 512, false), pad = tga(640, 400, true), badge = tga(64, 64, false),
                icon = tga(256, 256, false);
    pictures() = {{"box_art_512_tga", box},
                  {"pad_640x400_rle_tga", pad},
                  {"badge_64_tga", badge},
                  {"box_art_512_png", png_of_tga(box, 512, 512)},
                  {"icon_256_png", png_of_tga(icon, 256, 256)}};
    for (const Picture& p : pictures()) {
        if (p.bytes.empty()) {
            std::fprintf(stderr, "cannot make the picture %s\n", p.name.c_str());
            return 1;
        }
        benchmark::RegisterBenchmark(("BM_Decode_Platform_" + p.name).c_str(), decode_platform, &p);
        benchmark::RegisterBenchmark(("BM_Decode_PackagedStb_" + p.name).c_str(), decode_packaged, &p);
    }
    benchmark::RegisterBenchmark("BM_ShrinkIcon", BM_ShrinkIcon)->Arg(512)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

    BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    for (const Picture& p : pictures()) {
        const double ours = rep.items_per_s(("BM_Decode_Platform_" + p.name).c_str());
        const double theirs = rep.items_per_s(("BM_Decode_PackagedStb_" + p.name).c_str());
        if (ours > 0 && theirs > 0)
            std::printf("%-22s platform decoder / packaged stb_image: %.3f (time ratio, below 1 is faster)\n",
                        p.name.c_str(), theirs / ours);
    }
    return 0;
}
