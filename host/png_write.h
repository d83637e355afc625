/* A dependency-free PNG writer for 8-bit RGB pictures. The pixel data is
 * stored uncompressed (stored deflate blocks): captures are occasional, so
 * a copy and two checksum passes are all they should cost. */
#ifndef KESTROVAN_HOST_PNG_WRITE_H
#define KESTROVAN_HOST_PNG_WRITE_H

#include <stdio.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Writes rows of width x 3 bytes (R, G, B) to an open file. 1 when every
 * byte reached the file (flushed), 0 on allocation failure, a write error
 * (for example a full disk) or a null argument. The caller closes it. */
int32_t png_write_rgb(FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height);

/* Writes the picture to path through png_write_rgb_replace; 1 only when
 * it was written. */
int32_t png_write_rgb_path(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height);

/* Encodes the picture in memory and replaces path with it through the
 * atomic replace, so a reader never sees a half-written picture and a
 * failed write leaves the old file. 0 written, 1 the file could not be
 * written, 2 the encoder failed (or a null argument). */
int32_t png_write_rgb_replace(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height);

/* The PNG chunk checksum (CRC-32, reflected 0xEDB88320) continued from crc
 * (start with 0). */
uint32_t png_crc32(uint32_t crc, const uint8_t* data, size_t len);

PSX_EXTERN_C_END

#endif
