// The comparison of a hardware renderer's VRAM against the software
// rasterizer's for one case of the shared corpus: per class, the largest
// channel difference (5-bit units) still counted as equal, how far (in
// pixels) the matching value may lie in the other picture (edges and texel
// steps that land one pixel apart), and the share of the drawn pixels that
// may still differ.
#ifndef KESTROVAN_TESTS_RENDERERS_ORACLE_COMPARE_H
#define KESTROVAN_TESTS_RENDERERS_ORACLE_COMPARE_H

#include <cstdint>
#include <string>
#include <vector>

#include "gp0_corpus.h"

namespace kvtest {

struct OracleTolerance {
    int channel;
    int shift;
    double share;
};

struct OracleResult {
    size_t drawn = 0, bad = 0, first_bad = 0;
    double share = 0.0;
    OracleTolerance tol{};
};

OracleTolerance oracle_tolerance(const Gp0Case& c);
// before: VRAM after the prologue alone; sw and hw: after the case.
OracleResult oracle_compare(const Gp0Case& c, const std::vector<uint16_t>& before, const std::vector<uint16_t>& sw,
                            const std::vector<uint16_t>& hw);
// The software picture before the case and after it (runs on the
// software table and leaves the GPU core there).
void oracle_software(const Gp0Case& c, std::vector<uint16_t>* before, std::vector<uint16_t>* sw);
std::vector<uint16_t> oracle_vram();
// Keeps a VRAM picture as <name> in the failure folder under the build
// folder; returns its path for the failure message.
std::string oracle_keep_png(const std::string& name, const std::vector<uint16_t>& v);

} // namespace kvtest

#endif
