/*
 * Builds the whole PNG in memory, then writes it out: pixels become rows, the rows one zlib
 * stream, and the stream a single IDAT chunk.
 */
#include "png_writer.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

static void put_be32(std::vector<uint8_t>& o, uint32_t v)
{
    o.push_back((uint8_t)(v >> 24));
    o.push_back((uint8_t)(v >> 16));
    o.push_back((uint8_t)(v >> 8));
    o.push_back((uint8_t)v);
}

// The length counts the data alone but the CRC covers type and data, so start is taken after the
// length is stored. An empty IEND gets length 0 and a CRC over its four type bytes.
static void put_chunk(std::vector<uint8_t>& o, const char type[4], const std::vector<uint8_t>& data)
{
    put_be32(o, (uint32_t)data.size());
    const size_t start = o.size();
    o.insert(o.end(), type, type + 4);
    o.insert(o.end(), data.begin(), data.end());
    put_be32(o, (uint32_t)crc32(0L, o.data() + start, (uInt)(o.size() - start)));
}

bool png_write_argb(const char* path, const uint32_t* pixels, int32_t w, int32_t h)
{
    if (!path || !pixels || w <= 0 || h <= 0)
        return false;
    std::vector<uint8_t> raw;
    // One filter byte a row plus three bytes a pixel: 2 x 2 pixels make 14 bytes.
    raw.reserve((size_t)h * ((size_t)w * 3 + 1));
    for (int32_t y = 0; y < h; y++) {
        raw.push_back(0); /* filter: none */
        for (int32_t x = 0; x < w; x++) {
            const uint32_t p = pixels[(size_t)y * (size_t)w + (size_t)x];
            raw.push_back((uint8_t)(p >> 16));
            raw.push_back((uint8_t)(p >> 8));
            raw.push_back((uint8_t)p);
        }
    }
    // zlen goes in as the buffer's capacity and comes back as the compressed size.
    uLongf zlen = compressBound((uLong)raw.size());
    std::vector<uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, raw.data(), (uLong)raw.size(), 9) != Z_OK)
        return false;
    z.resize(zlen);
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, (uint32_t)w);
    put_be32(ihdr, (uint32_t)h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0}); /* 8-bit, RGB, deflate, no filter, no interlace */
    put_chunk(out, "IHDR", ihdr);
    put_chunk(out, "IDAT", z);
    put_chunk(out, "IEND", {});
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose comes first so that the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}
