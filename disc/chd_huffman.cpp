// The compressed hunk map: a canonical Huffman code over the entry types
// (its code lengths run-length coded at the head of the stream), then the
// per-hunk lengths, offsets and CRCs as plain bit fields.
#include "disc/chd_codecs.h"

#include <cstring>

namespace {

// MSB-first bit reader. Reading past the end yields zero bits and marks
// the reader as overrun, so a short stream is caught after the fact
// without a bounds test on every bit.
struct BitReader {
    const uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;    // next byte to load
    uint64_t buffer = 0;    // bits not yet consumed, left-aligned
    int bits = 0;
    uint64_t consumed = 0;  // bits taken so far
    bool overrun = false;

    BitReader(const uint8_t* d, std::size_t n) : data(d), size(n) {}

    uint32_t peek(int count)
    {
        while (bits < count) {
            const uint64_t byte = pos < size ? data[pos] : 0;
            ++pos;
            buffer |= byte << (56 - bits);
            bits += 8;
        }
        return count == 0 ? 0 : (uint32_t)(buffer >> (64 - count));
    }
    void skip(int count)
    {
        buffer = count >= 64 ? 0 : buffer << count;
        bits -= count;
        consumed += (uint64_t)count;
        if (consumed > (uint64_t)size * 8)
            overrun = true;
    }
    uint32_t read(int count)
    {
        if (count == 0)
            return 0;
        const uint32_t v = peek(count);
        skip(count);
        return v;
    }
};

constexpr int kCodes = 16;
constexpr int kMaxBits = 8;

struct Huffman {
    uint8_t lengths[kCodes] = {};
    // Lookup by the next kMaxBits bits: symbol in the low byte, length above.
    uint16_t lookup[1 << kMaxBits] = {};

    bool import_rle(BitReader& br)
    {
        const int field = 4;  // code lengths of at most 8 bits fit in 4
        int node = 0;
        while (node < kCodes) {
            uint32_t len = br.read(field);
            if (len != 1) {
                lengths[node++] = (uint8_t)len;
                continue;
            }
            len = br.read(field);
            if (len == 1) {
                lengths[node++] = 1;
                continue;
            }
            uint32_t rep = br.read(field) + 3;
            if (node + (int)rep > kCodes)
                return false;
            while (rep--)
                lengths[node++] = (uint8_t)len;
        }
        return !br.overrun && build();
    }

    bool build()
    {
        uint32_t histo[33] = {};
        for (int i = 0; i < kCodes; ++i) {
            if (lengths[i] > kMaxBits)
                return false;
            histo[lengths[i]]++;
        }
        // Canonical codes: the longest codes take the lowest values.
        uint32_t start = 0;
        for (int len = 32; len > 0; --len) {
            const uint32_t next = (start + histo[len]) >> 1;
            if (len != 1 && next * 2 != start + histo[len])
                return false;
            histo[len] = start;
            start = next;
        }
        std::memset(lookup, 0, sizeof(lookup));
        bool any = false;
        for (int i = 0; i < kCodes; ++i) {
            const int len = lengths[i];
            if (len == 0)
                continue;
            any = true;
            const uint32_t code = histo[len]++;
            const int shift = kMaxBits - len;
            const uint32_t first = code << shift;
            if ((first >> shift) != code || first + (1u << shift) > (1u << kMaxBits))
                return false;
            for (uint32_t j = 0; j < (1u << shift); ++j)
                lookup[first + j] = (uint16_t)(i | (len << 8));
        }
        return any;
    }

    // Returns the symbol, or -1 for bits that match no code.
    int decode(BitReader& br) const
    {
        const uint16_t e = lookup[br.peek(kMaxBits)];
        const int len = e >> 8;
        if (len == 0)
            return -1;
        br.skip(len);
        return e & 0xFF;
    }
};

void put_be(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

} // namespace

bool chd_huffman_decode_map(const uint8_t* src, std::size_t src_len, const ChdMapParams& p, uint8_t* map)
{
    if (p.length_bits > 32 || p.hunk_bits > 32 || p.parent_bits > 32 || p.hunk_bytes == 0 || p.unit_bytes == 0)
        return false;
    BitReader br(src, src_len);
    Huffman huff;
    if (!huff.import_rle(br))
        return false;

    // Pass 1: the entry types, with runs of the previous type.
    uint8_t last = 0;
    uint32_t repeat = 0;
    for (uint32_t h = 0; h < p.hunk_count; ++h) {
        uint8_t* e = map + (std::size_t)h * 12;
        if (repeat > 0) {
            e[0] = last;
            --repeat;
            continue;
        }
        const int v = huff.decode(br);
        if (v < 0)
            return false;
        if (v == CHD_MAP_RLE_SMALL || v == CHD_MAP_RLE_LARGE) {
            e[0] = last;
            int a = huff.decode(br);
            if (a < 0)
                return false;
            if (v == CHD_MAP_RLE_SMALL) {
                repeat = 2 + (uint32_t)a;
            } else {
                const int b = huff.decode(br);
                if (b < 0)
                    return false;
                repeat = 2 + 16 + ((uint32_t)a << 4) + (uint32_t)b;
            }
        } else {
            e[0] = last = (uint8_t)v;
        }
        if (br.overrun)
            return false;
    }

    // Pass 2: the fields each type carries.
    uint64_t cur = p.first_offset;
    uint64_t last_self = 0;
    uint64_t last_parent = 0;
    const uint64_t units_per_hunk = p.hunk_bytes / p.unit_bytes;
    for (uint32_t h = 0; h < p.hunk_count; ++h) {
        uint8_t* e = map + (std::size_t)h * 12;
        uint64_t offset = cur;
        uint32_t length = 0;
        uint16_t crc = 0;
        switch (e[0]) {
        case 0: case 1: case 2: case 3:
            length = br.read(p.length_bits);
            cur += length;
            crc = (uint16_t)br.read(16);
            break;
        case CHD_MAP_NONE:
            length = p.hunk_bytes;
            cur += length;
            crc = (uint16_t)br.read(16);
            break;
        case CHD_MAP_SELF:
            last_self = offset = br.read(p.hunk_bits);
            break;
        case CHD_MAP_PARENT:
            last_parent = offset = br.read(p.parent_bits);
            break;
        case CHD_MAP_SELF_1:
            ++last_self;
            [[fallthrough]];
        case CHD_MAP_SELF_0:
            e[0] = CHD_MAP_SELF;
            offset = last_self;
            break;
        case CHD_MAP_PARENT_SELF:
            e[0] = CHD_MAP_PARENT;
            last_parent = offset = (uint64_t)h * p.hunk_bytes / p.unit_bytes;
            break;
        case CHD_MAP_PARENT_1:
            last_parent += units_per_hunk;
            [[fallthrough]];
        case CHD_MAP_PARENT_0:
            e[0] = CHD_MAP_PARENT;
            offset = last_parent;
            break;
        default:
            return false;
        }
        if (length > 0xFFFFFFu || offset > 0xFFFFFFFFFFFFull)
            return false;
        put_be(e + 1, length, 3);
        put_be(e + 4, offset, 6);
        put_be(e + 10, crc, 2);
    }
    return !br.overrun;
}
