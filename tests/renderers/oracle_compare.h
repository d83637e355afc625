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

// What a triangle off the edge of VRAM costs beyond what it draws: the
// shader text whose removal lets every pixel the GPU rasterizes for it
// through, whether the span holds it or not; the cases drawing such
// triangles; and the most the pixels let through beyond the drawn ones may
// be, as a share of the drawn ones. The cases' triangles are large, so a
// cover that hugs each one a pixel or two out stays far below it, and one
// over their box lets through about as much as they draw.
extern const char* const kSpanDiscardText;
std::vector<Gp0Case> oracle_off_edge_cases();
constexpr double kOffEdgeCoverShare = 0.1;
// Expects the pixels of hw (drawn with the span's test taken out) that
// differ from sw to be within that share of those sw drew over before.
void oracle_expect_cover_hugs(const Gp0Case& c, const std::vector<uint16_t>& before, const std::vector<uint16_t>& sw,
                              const std::vector<uint16_t>& hw);
// Keeps a VRAM picture as <name> in the failure folder under the build
// folder; returns its path for the failure message.
std::string oracle_keep_png(const std::string& name, const std::vector<uint16_t>& v);

} // namespace kvtest

#endif
