/* Display colour table: maps every 15-bit colour to 8-bit RGB imitating a
 * screen kind, encoded for a target colour space. */
#ifndef KESTROVAN_GPU_COLOR_LUT_H
#define KESTROVAN_GPU_COLOR_LUT_H

#include "machine/psx_abi.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

PSX_EXTERN_C_BEGIN

enum { SCREEN_KIND_RAW = 0, SCREEN_KIND_CRT = 1, SCREEN_KIND_COMPOSITE = 2, SCREEN_KIND_TRINITRON = 3 };
enum { kSrgb = 0, kDisplayP3 = 1 };

typedef struct ColorLutConfig {
    int32_t kind;
    double strength; /* negative: the kind's default */
    int32_t target;  /* 1: Display P3, anything else: sRGB */
} ColorLutConfig;

/* 32768 RGB triples followed by the passthrough flag byte. */
typedef uint8_t ColorLut;

#define COLOR_LUT_BYTES (32768 * 3 + 1)

bool screen_kind_from_name(const char* name, int32_t* kind);
ColorLut* color_lut_create(const ColorLutConfig* cfg);
void color_lut_map555(const ColorLut* lut, uint32_t color, uint8_t* r, uint8_t* g, uint8_t* b);
int32_t color_lut_is_passthrough(const ColorLut* lut);
void color_lut_destroy(ColorLut* lut);
void rgb_to_xyz(double out[3][3], const double primaries[8]);
void mat_inverse(double out[3][3], const double in[3][3]);

PSX_EXTERN_C_END

#endif
