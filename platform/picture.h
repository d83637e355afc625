/* Pictures read from outside files (the window icon, bezel artwork, the
 * launcher's images): decoding and shrinking. One decoder serves every
 * caller so its formats and limits live in one place. */
#ifndef KESTROVAN_PLATFORM_PICTURE_H
#define KESTROVAN_PLATFORM_PICTURE_H

#include <stddef.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The formats a caller takes (a mask). */
#define PLATFORM_PICTURE_PNG 1u
#define PLATFORM_PICTURE_TGA 2u

/* Decodes a picture held in memory to 8-bit RGBA (R first in memory, rows
 * top to bottom) when its bytes are one of the formats asked for: a PNG by
 * its signature, a TGA by a header of a kind the decoder reads. Every other
 * format is refused before any decoding. The size is read from the header
 * first, so a picture wider or taller than max_dim, and a TGA shorter than
 * the pixel data its header declares (stored plainly, or as the fewest
 * run-length packets that could hold them), is refused before any pixel
 * memory is taken. Returns malloc'd pixels the caller frees with free(), or
 * null for a bad, refused or oversized picture. */
uint8_t* platform_picture_decode_rgba(const uint8_t* data, size_t size, uint32_t formats, uint32_t max_dim,
                                      int32_t* width, int32_t* height);

/* The same for PNG alone. */
uint8_t* platform_png_decode_rgba(const uint8_t* data, size_t size, uint32_t max_dim, int32_t* width,
                                  int32_t* height);

/* A copy of an RGBA picture shrunk so that neither side exceeds max_side,
 * the aspect kept (each side at least 1 pixel): each pixel is the mean of
 * the pixels it covers, colours weighted by their alpha so transparent
 * pixels lend no colour. Null when the picture already fits, the arguments
 * are unusable or memory runs out. Returns malloc'd pixels freed with
 * free(). */
uint8_t* platform_picture_shrink_rgba(const uint8_t* rgba, int32_t width, int32_t height, int32_t max_side,
                                      int32_t* out_width, int32_t* out_height);

PSX_EXTERN_C_END

#endif
