/* A tiny PNG writer for test pictures (8-bit RGB, zlib-compressed), and
 * the reader tests use for screenshots and goldens. */
#ifndef KESTROVAN_TESTS_SUPPORT_PNG_WRITER_H
#define KESTROVAN_TESTS_SUPPORT_PNG_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

/* Writes w x h host pixels 0xFFRRGGBB, rows back to back; false on any
 * I/O or compression failure. */
bool png_write_argb(const char* path, const uint32_t* pixels, int32_t w, int32_t h);

/* Reads a PNG as 0xFFRRGGBB pixels; empty when unreadable. */
std::vector<uint32_t> png_read_argb(const std::string& path, int* w, int* h);

#endif
