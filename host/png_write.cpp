/*
 * Writes 8-bit RGB pixels as a PNG without compressing them. The rows are copied into a raw buffer
 * with a filter byte each, wrapped in stored deflate blocks and sent out as one IDAT chunk between
 * IHDR and IEND. The path functions run the same encoder into memory first, so the target is
 * touched only after encoding has succeeded. The CRC table is shared state, built on the first
 * checksum.
 */
#include "host/png_write.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"

static uint32_t s_crc_table[256];
static int32_t s_crc_ready = 0;

static void crc_table_build(void)
{
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        s_crc_table[n] = c;
    }
    s_crc_ready = 1;
}

uint32_t png_crc32(uint32_t crc, const uint8_t* data, size_t len)
{
    if (!s_crc_ready)
        crc_table_build();
    // The inversion here and the one on return cancel out between calls, so a checksum can be
    // continued: write_chunk feeds the type first and the data second.
    uint32_t c = crc ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++)
        c = s_crc_table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

static uint32_t adler32(const uint8_t* data, size_t len)
{
    uint32_t a = 1, b = 0;
    while (len > 0) {
        // 5552 is the most bytes that can be summed before b could overflow 32 bits, so the costly
        // modulo runs once per run and not per byte.
        const size_t n = len < 5552 ? len : 5552;
        for (size_t i = 0; i < n; i++) {
            a += data[i];
            b += a;
        }
        a %= 65521u;
        b %= 65521u;
        data += n;
        len -= n;
    }
    return (b << 16) | a;
}

static void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static int32_t write_all(FILE* f, const void* data, size_t len)
{
    // Zero length succeeds without touching data, which lets IEND pass a null pointer.
    return len == 0 || fwrite(data, 1, len, f) == len;
}

/* Length, type, data and the CRC of type and data. */
static int32_t write_chunk(FILE* f, const char* type, const uint8_t* data, uint32_t len)
{
    uint8_t head[8];
    put_be32(head, len);
    memcpy(head + 4, type, 4);
    uint32_t crc = png_crc32(0, head + 4, 4);
    crc = png_crc32(crc, data, len);
    uint8_t tail[4];
    put_be32(tail, crc);
    return write_all(f, head, 8) && write_all(f, data, len) && write_all(f, tail, 4);
}

int32_t png_write_rgb(FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!file || (!pixels && width && height))
        return 0;
    uint8_t ihdr[13];
    put_be32(ihdr, width);
    put_be32(ihdr + 4, height);
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // RGB
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering (every row uses filter 0)
    ihdr[12] = 0;  // no interlace
    if (!write_all(file, kSignature, 8) || !write_chunk(file, "IHDR", ihdr, 13))
        return 0;

    // The extra byte is the row's filter type. A 2x2 picture has rows of 7 bytes, 14 raw bytes and
    // one block, so z_len is 2 + 5 + 14 + 4 = 25.
    const uint64_t row = (uint64_t)width * 3u + 1u;
    const uint64_t raw_len = row * height;
    // A stored block holds at most 65535 bytes, hence the rounding up. Empty data still counts one
    // block, matching the do loop below, which runs at least once.
    const uint64_t blocks = raw_len == 0 ? 1 : (raw_len + 65534u) / 65535u;
    const uint64_t z_len = 2 + blocks * 5 + raw_len + 4;
    // One IDAT chunk carries the whole stream; its length field is 32-bit.
    if (z_len > 0x7FFFFFFFu)
        return 0;
    uint8_t* raw = (uint8_t*)malloc(raw_len ? (size_t)raw_len : 1);
    uint8_t* z = (uint8_t*)malloc((size_t)z_len);
    if (!raw || !z) {
        free(raw);
        free(z);
        return 0;
    }
    for (uint32_t y = 0; y < height; y++) {
        uint8_t* r = raw + (size_t)(row * y);
        r[0] = 0;
        memcpy(r + 1, pixels + (size_t)width * 3u * y, (size_t)width * 3u);
    }
    size_t o = 0;
    // The two zlib header bytes; read as one big-endian number, 0x7801 is a multiple of 31, as the
    // format requires.
    z[o++] = 0x78;
    z[o++] = 0x01;
    uint64_t left = raw_len;
    const uint8_t* src = raw;
    do {
        const uint32_t n = left > 65535u ? 65535u : (uint32_t)left;
        left -= n;
        // The first byte is 1 on the last block. Then come the length and its complement, low byte
        // first: 14 bytes give 0E 00 F1 FF.
        z[o++] = left == 0 ? 1 : 0;
        z[o++] = (uint8_t)n;
        z[o++] = (uint8_t)(n >> 8);
        z[o++] = (uint8_t)~n;
        z[o++] = (uint8_t)(~n >> 8);
        memcpy(z + o, src, n);
        o += n;
        src += n;
    } while (left > 0);
    // The Adler sum covers the raw rows, filter bytes included, not the block headers, and is
    // big-endian unlike the block lengths.
    put_be32(z + o, adler32(raw, (size_t)raw_len));
    o += 4;
    free(raw);
    const int32_t ok = write_chunk(file, "IDAT", z, (uint32_t)o) && write_chunk(file, "IEND", nullptr, 0);
    free(z);
    // Buffered bytes only meet a full disk when they are flushed.
    return ok && fflush(file) == 0 && !ferror(file);
}

int32_t png_write_rgb_path(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height)
{
    return png_write_rgb_replace(path, pixels, width, height) == 0;
}

int32_t png_write_rgb_replace(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height)
{
    if (!path || !path[0])
        return 2;
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f)
        return 2;
    const int32_t ok = png_write_rgb(f, pixels, width, height);
    // buf and len are final only after the stream is closed, so this must come before they are
    // used. The buffer is then the caller's to free, also when encoding failed.
    const bool closed = fclose(f) == 0;
    int32_t rc = 0;
    if (!ok || !closed)
        rc = 2;
    else if (platform_write_file_atomic(path, buf, len) != 0)
        rc = 1;
    free(buf);
    return rc;
}
