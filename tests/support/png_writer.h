/* A tiny PNG writer for test pictures (8-bit RGB, zlib-compressed). */
#ifndef KESTROVAN_TESTS_SUPPORT_PNG_WRITER_H
#define KESTROVAN_TESTS_SUPPORT_PNG_WRITER_H

#include <cstdint>

/* Writes w x h host pixels 0xFFRRGGBB, rows back to back; false on any
 * I/O or compression failure. */
bool png_write_argb(const char* path, const uint32_t* pixels, int32_t w, int32_t h);

#endif
