// The comparison of a hardware renderer's VRAM against the software
// rasterizer's for one case of the shared corpus, within the case's own
// budget: the largest channel difference (5-bit units) still counted as
// equal, how far (in pixels) the matching value may lie in the other
// picture at the edge of what was drawn (never inside it), and the share
// of the drawn pixels that may still differ. All 16 bits are compared,
// the mask bit included.
#ifndef KESTROVAN_TESTS_RENDERERS_ORACLE_COMPARE_H
#define KESTROVAN_TESTS_RENDERERS_ORACLE_COMPARE_H

#include <cstdint>
#include <string>
#include <vector>

#include "gp0_corpus.h"

namespace kvtest {

struct OracleBudget {
    int channel;
    int edge;
    double share;
};

struct OracleResult {
    size_t drawn = 0, bad = 0, first_bad = 0;
    double share = 0.0;
    int worst_channel = 0; // largest channel difference of a differing pixel
    OracleBudget budget{};
};

// The case's budget from the table (exact for every case it does not list).
OracleBudget oracle_budget(const Gp0Case& c);
// before: VRAM after the prologue alone; sw and hw: after the case.
OracleResult oracle_compare(const Gp0Case& c, const std::vector<uint16_t>& before, const std::vector<uint16_t>& sw,
                            const std::vector<uint16_t>& hw);
// The software picture before the case and after it (runs on the
// software table and leaves the GPU core there).
void oracle_software(const Gp0Case& c, std::vector<uint16_t>* before, std::vector<uint16_t>* sw);
std::vector<uint16_t> oracle_vram();

// What a triangle or a line costs beyond what it draws: the edits of the
// shader texts that let every pixel the GPU rasterizes for it through,
// whether the span or the line's stepping holds it or not (the span's
// test, in both triangle programs, goes; a pixel the line does not plot
// gets one colour, in the untextured program alone); the cases whose
// triangles or lines reach past an edge of VRAM (by name: `_off_` or
// `_past_`); and the most the pixels
// let through beyond the drawn ones may be: a share of those drawn, and a
// band of some width along every side of the case's triangles and either
// side of its lines on VRAM, for the slivers and lines that draw a pixel
// or none across (their covers keep a thirty-second of a pixel out; the
// band leaves room for the spikes at a sliver's sharp ends).
struct ShaderEdit {
    const char* from;
    const char* to;
};
extern const ShaderEdit kSpanLetThrough, kLineLetThrough;
std::vector<Gp0Case> oracle_off_edge_cases();
// The cases drawing lines wholly on VRAM, whose covers are held to the
// same bound.
std::vector<Gp0Case> oracle_line_cases_on_vram();
constexpr double kOffEdgeCoverShare = 0.1, kOffEdgeCoverBand = 0.125;
// Length on VRAM, in pixels, of the sides of the triangles and (twice) of
// the lines the case draws, from its GP0 words and direct triangles.
double oracle_side_length(const Gp0Case& c);
// Expects the pixels of hw (drawn with the edits above) that differ from
// sw to be within that bound.
void oracle_expect_cover_hugs(const Gp0Case& c, const std::vector<uint16_t>& before, const std::vector<uint16_t>& sw,
                              const std::vector<uint16_t>& hw);
// Keeps a VRAM picture as <name> in the failure folder under the build
// folder; returns its path for the failure message.
std::string oracle_keep_png(const std::string& name, const std::vector<uint16_t>& v);

} // namespace kvtest

#endif
