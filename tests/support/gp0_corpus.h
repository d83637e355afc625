// A corpus of GPU command streams that exercises every drawing feature a
// renderer must match the software rasterizer on: fills, copies and
// transfers (with wrapping and overlap), flat and textured rectangles,
// triangles and lines in every colour depth and blend mode, the mask bit,
// texture windows, precise and perspective triangles. Each case starts
// from the same VRAM (textures, colour tables and a background uploaded by
// the prologue) and is played through the active renderer table.
#ifndef KESTROVAN_TESTS_SUPPORT_GP0_CORPUS_H
#define KESTROVAN_TESTS_SUPPORT_GP0_CORPUS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kvtest {

// What a case draws, so a comparison can be exact or allow the tolerance
// of its class.
enum class Gp0Class { Fill, Copy, Transfer, Rect, Triangle, Line };

const char* gp0_class_name(Gp0Class c);

// A triangle handed to the renderer table directly, because its precise
// positions or perspective weights come from the geometry engine rather
// than from GP0 words.
struct DirectTriangle {
    enum Kind { PreciseGouraud, PerspectiveTextured } kind;
    int32_t x[3], y[3];
    int32_t fx[3], fy[3]; // precise positions, 16.16 fixed point
    float q[3];           // perspective weights
    uint16_t color[3];    // 15-bit, Gouraud
    int32_t u[3], v[3];
    uint16_t clut_x, clut_y, page;
};

struct Gp0Case {
    std::string name;
    Gp0Class cls;
    std::vector<uint32_t> words;       // after the prologue
    std::vector<DirectTriangle> direct; // after the words
};

// Test parameters print as their name.
inline void PrintTo(const Gp0Case& c, std::ostream* os) { *os << c.name; }

// The shared start of every case: drawing area over all of VRAM, no
// offset, no mask bits, and the uploads of the textures (4-bit page at
// x 640, 8-bit at 768, 15-bit at 896, all in the top half), their colour
// tables (rows 480 and 481) and a background over (0, 0)-(511, 255) in
// which a sprinkle of pixels carries the mask bit.
const std::vector<uint32_t>& gp0_corpus_prologue();
const std::vector<Gp0Case>& gp0_corpus();
// Plays the prologue and the case through the GPU core (GP0 words) and
// the active renderer table (direct triangles).
void gp0_corpus_play(const Gp0Case& c);

} // namespace kvtest

#endif
