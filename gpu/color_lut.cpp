#include "gpu/color_lut.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const double k_srgb[8] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329};
const double k_p3[8] = {0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329};
const double k_crt[8] = {0.63, 0.34, 0.31, 0.595, 0.155, 0.07, 0.3127, 0.329};
const double k_trinitron[8] = {0.625, 0.34, 0.28, 0.595, 0.155, 0.07, 0.3127, 0.329};

inline uint8_t expand5(uint32_t v) { return (uint8_t)((v << 3) | (v >> 2)); }

double srgb_encode(double v)
{
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    if (v < 0)
        return 0;
    return (double)(int)((v < 1 ? v : 1) * 255.0 + 0.5);
}

} // namespace

bool screen_kind_from_name(const char* name, int32_t* kind)
{
    static const char* const names[4] = {"raw", "crt", "composite", "trinitron"};
    if (!name || !kind)
        return false;
    for (int32_t i = 0; i < 4; i++)
        if (std::strcmp(name, names[i]) == 0) {
            *kind = i;
            return true;
        }
    return false;
}

void mat_inverse(double out[3][3], const double m[3][3])
{
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    const double r[3][3] = {
        {c00, m[0][2] * m[2][1] - m[0][1] * m[2][2], m[0][1] * m[1][2] - m[0][2] * m[1][1]},
        {c01, m[0][0] * m[2][2] - m[0][2] * m[2][0], m[0][2] * m[1][0] - m[0][0] * m[1][2]},
        {c02, m[0][1] * m[2][0] - m[0][0] * m[2][1], m[0][0] * m[1][1] - m[0][1] * m[1][0]},
    };
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] = r[i][j] / det;
}

void rgb_to_xyz(double out[3][3], const double p[8])
{
    double m[3][3];
    for (int j = 0; j < 3; j++) {
        const double x = p[2 * j], y = p[2 * j + 1];
        m[0][j] = x / y;
        m[1][j] = 1.0;
        m[2][j] = (1.0 - x - y) / y;
    }
    const double w[3] = {p[6] / p[7], 1.0, (1.0 - p[6] - p[7]) / p[7]};
    double inv[3][3];
    mat_inverse(inv, m);
    double k[3];
    for (int i = 0; i < 3; i++)
        k[i] = inv[i][0] * w[0] + inv[i][1] * w[1] + inv[i][2] * w[2];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] = m[i][j] * k[j];
}

ColorLut* color_lut_create(const ColorLutConfig* cfg)
{
    ColorLut* lut = (ColorLut*)std::calloc(1, COLOR_LUT_BYTES);
    if (!lut)
        return nullptr;
    if (!cfg || cfg->kind == SCREEN_KIND_RAW) {
        for (uint32_t i = 0; i < 32768u; i++) {
            lut[3 * i] = expand5(i & 31u);
            lut[3 * i + 1] = expand5((i >> 5) & 31u);
            lut[3 * i + 2] = expand5((i >> 10) & 31u);
        }
        lut[32768 * 3] = 1;
        return lut;
    }
    double gamma, gain, lift;
    const double* screen = k_crt;
    const double s = cfg->strength;
    if (cfg->kind == SCREEN_KIND_COMPOSITE) {
        gamma = 2.4 + 0.4 * (s < 0 ? 0.25 : (s < 1 ? s : 1));
        gain = 0.9;
        lift = 0.012;
    } else if (cfg->kind == SCREEN_KIND_TRINITRON) {
        gamma = 2.35;
        gain = 0.95;
        lift = 0.002;
        screen = k_trinitron;
    } else {
        gamma = 2.4 + 0.4 * (s < 0 ? 0 : (s < 1 ? s : 1));
        gain = 0.92;
        lift = 0.004;
    }
    double src[3][3], dst[3][3], dst_inv[3][3], k[3][3];
    rgb_to_xyz(src, screen);
    rgb_to_xyz(dst, cfg->target == kDisplayP3 ? k_p3 : k_srgb);
    mat_inverse(dst_inv, dst);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            k[i][j] = dst_inv[i][0] * src[0][j] + dst_inv[i][1] * src[1][j] + dst_inv[i][2] * src[2][j];
    for (uint32_t i = 0; i < 32768u; i++) {
        const uint32_t c5[3] = {i & 31u, (i >> 5) & 31u, (i >> 10) & 31u};
        double l[3];
        for (int j = 0; j < 3; j++) {
            const double lin = std::pow((double)c5[j] / 31.0, gamma) * gain;
            l[j] = lin < 1 ? lin : 1;
        }
        for (int j = 0; j < 3; j++) {
            double o = k[j][0] * l[0] + k[j][1] * l[1] + k[j][2] * l[2];
            o = o < 0 ? 0 : (o > 1 ? 1 : o);
            lut[3 * i + j] = (uint8_t)srgb_encode(o * (1.0 - lift) + lift);
        }
    }
    return lut;
}

void color_lut_map555(const ColorLut* lut, uint32_t color, uint8_t* r, uint8_t* g, uint8_t* b)
{
    const uint32_t i = (color & 0x7FFFu) * 3u;
    if (r)
        *r = lut[i];
    if (g)
        *g = lut[i + 1];
    if (b)
        *b = lut[i + 2];
}

int32_t color_lut_is_passthrough(const ColorLut* lut) { return lut ? lut[32768 * 3] : 0; }

void color_lut_destroy(ColorLut* lut) { std::free(lut); }
