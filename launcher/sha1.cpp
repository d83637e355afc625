/*
 * Computes the SHA-1 digest of a buffer held in memory and renders a digest as hex text.
 * ostrelui_sha1_compute passes the full 64-byte blocks straight from the caller's memory to
 * sha1_block, which updates the five state words in place. What is left goes through one or two
 * padded blocks built in a local array, so the input is neither copied whole nor written to.
 */
#include "launcher/ostrelui_hash.h"

#include <cstring>

// n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined.
static inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static void sha1_block(uint32_t h[5], const uint8_t* p)
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
               (uint32_t)p[4 * i + 3];
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    /* One loop per round function keeps the branch out of the 80 steps. */
#define SHA1_STEP(f, k)                                                                                              \
    do {                                                                                                             \
        const uint32_t t = rotl(a, 5) + (f) + e + (k) + w[i];                                                        \
        e = d;                                                                                                       \
        d = c;                                                                                                       \
        c = rotl(b, 30);                                                                                             \
        b = a;                                                                                                       \
        a = t;                                                                                                       \
    } while (0)
    // One counter runs through all four loops, since each must carry on at the step where the last
    // one stopped.
    int i = 0;
    for (; i < 20; ++i)
        SHA1_STEP((b & c) | (~b & d), 0x5A827999u);
    for (; i < 40; ++i)
        SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u);
    for (; i < 60; ++i)
        SHA1_STEP((b & c) | (b & d) | (c & d), 0x8F1BBCDCu);
    for (; i < 80; ++i)
        SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u);
#undef SHA1_STEP
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void ostrelui_sha1_compute(const uint8_t* data, uint64_t length, uint8_t out[20])
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // Rounds down to a multiple of 64: a length of 150 gives 128 here and a rest of 22.
    const uint64_t whole = length & ~(uint64_t)63;
    for (uint64_t off = 0; off < whole; off += 64)
        sha1_block(h, data + off);
    uint8_t tail[128];
    const uint64_t rest = length - whole;
    std::memset(tail, 0, sizeof tail);
    // Skipped when nothing is left, so an empty input never reads data.
    if (rest)
        std::memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 marker and the 8-byte length need nine bytes: a rest of 55 just fills one block,
    // while 56 spills into a second.
    const uint64_t blocks = rest <= 55 ? 1 : 2;
    const uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i)
        tail[blocks * 64 - 1 - i] = (uint8_t)(bits >> (8 * i));
    for (uint64_t b = 0; b < blocks; ++b)
        sha1_block(h, tail + b * 64);
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = (uint8_t)(h[i] >> 24);
        out[4 * i + 1] = (uint8_t)(h[i] >> 16);
        out[4 * i + 2] = (uint8_t)(h[i] >> 8);
        out[4 * i + 3] = (uint8_t)h[i];
    }
}

void ostrelui_sha1_hex(const uint8_t digest[20], char out[41])
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        // High nibble first: 0xA7 becomes a7.
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[40] = '\0';
}
