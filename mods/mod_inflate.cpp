#include "mods/mod_inflate.h"

#include <cstring>
#include <memory>

namespace KestrovanV4 {

namespace {

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr uint32_t kFastMask = (1u << kDeflateFastBits) - 1;

// Tops the bit buffer up to at least 56 bits while input lasts. Bits above
// bit_count are either zero or the following input's own bits, so OR-ing
// those bytes in again later changes nothing.
inline void refill(DeflateBits& b)
{
    if (b.end - b.next >= 8) {
        uint64_t w;
        std::memcpy(&w, b.next, 8);
        b.bit_buffer |= w << b.bit_count;
        b.next += (63 - b.bit_count) >> 3;
        b.bit_count |= 56;
        return;
    }
    while (b.bit_count < 56 && b.next < b.end) {
        b.bit_buffer |= uint64_t(*b.next++) << b.bit_count;
        b.bit_count += 8;
    }
}

inline bool need(DeflateBits& b, uint32_t n)
{
    while (b.bit_count < n) {
        if (b.next == b.end)
            return false;
        b.bit_buffer |= uint64_t(*b.next++) << b.bit_count;
        b.bit_count += 8;
    }
    return true;
}

// n of at most 32 bits, least significant first.
inline bool take(DeflateBits& b, uint32_t n, uint32_t& value)
{
    if (!need(b, n))
        return false;
    value = uint32_t(b.bit_buffer & ((uint64_t(1) << n) - 1));
    b.bit_buffer >>= n;
    b.bit_count -= n;
    return true;
}

inline bool symbol(DeflateBits& b, const DeflateHuffman& h, uint32_t& sym)
{
    const uint16_t e = h.fast[b.bit_buffer & kFastMask];
    const uint32_t len = e >> 12;
    if (len != 0 && len <= b.bit_count) {
        sym = e & 0x1FF;
        b.bit_buffer >>= len;
        b.bit_count -= len;
        return true;
    }
    return decode_symbol(b, h, sym);
}

uint32_t reverse_bits(uint32_t code, uint32_t len)
{
    uint32_t r = 0;
    for (uint32_t i = 0; i < len; i++) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

struct FixedTables {
    DeflateHuffman lit;
    DeflateHuffman dist;
    FixedTables()
    {
        uint8_t lengths[288];
        for (uint32_t i = 0; i < 288; i++)
            lengths[i] = i < 144 ? 8 : (i < 256 ? 9 : (i < 280 ? 7 : 8));
        build_huffman(lengths, 288, lit);
        std::memset(lengths, 5, 30 + 2);
        build_huffman(lengths, 32, dist);
    }
};

const FixedTables& fixed_tables()
{
    static const FixedTables s_tables;
    return s_tables;
}

// Output goes to out[pos]; pos may reach cap, past which make_room must
// first hand the buffer to the sink (keeping the last 32 KiB that later
// copies may reach back into) or fail. Without a sink the buffer is the
// whole output and cap its size.
struct Inflater {
    DeflateBits b;
    uint8_t* out;
    size_t size;  // of the buffer; copies may scribble up to its end
    size_t cap;
    size_t piece = 0;  // the most handed on at once
    size_t pos = 0;
    uint64_t limit;       // total output allowed
    uint64_t origin = 0;  // total output before out[0]
    size_t handed = 0;    // out[0, handed) already went to the sink
    const uint8_t* in = nullptr;
    InflateSink sink = nullptr;
    void* user = nullptr;
    bool sink_failed = false;
    DeflateNotes* notes;
    // Input read in pieces into in_buf (of in_cap bytes) instead of one
    // whole buffer at in.
    InflateSource source = nullptr;
    void* source_user = nullptr;
    uint8_t* in_buf = nullptr;
    size_t in_cap = 0;
    bool source_done = false;
    uint64_t fetched = 0;

    size_t input_read() const
    {
        return source ? size_t(fetched - uint64_t(b.end - b.next)) : size_t(b.next - in);
    }

    // Moves what is left of the input to the front of in_buf, with the
    // bytes before it that the bit buffer may hand back, and reads more
    // after it. False when the source has no more.
    bool more_input()
    {
        if (!source || source_done)
            return false;
        const size_t back = size_t(b.next - in_buf) < 8 ? size_t(b.next - in_buf) : 8;
        const uint8_t* from = b.next - back;
        const size_t kept = size_t(b.end - from);
        std::memmove(in_buf, from, kept);
        b.next = in_buf + back;
        b.end = in_buf + kept;
        const size_t got = source(source_user, in_buf + kept, in_cap - kept);
        if (got == 0) {
            source_done = true;
            return false;
        }
        b.end += got;
        fetched += got;
        return true;
    }

    // The bit buffer topped up: at least 56 bits while input lasts, read
    // across the source's pieces.
    void fill()
    {
        while (source && b.end - b.next < 8 && more_input()) {
        }
        refill(b);
    }

    // n whole bytes from next on.
    bool have(size_t n)
    {
        while (size_t(b.end - b.next) < n) {
            if (!more_input())
                return false;
        }
        return true;
    }

    bool hand_over()
    {
        if (pos > handed) {
            if (!sink(user, out + handed, pos - handed, input_read())) {
                sink_failed = true;
                return false;
            }
            handed = pos;
        }
        return true;
    }

    // Room for n more bytes at pos.
    bool make_room(size_t n)
    {
        const uint64_t left = limit - (origin + pos);
        if (!sink || left < n || !hand_over())
            return false;
        const size_t keep = pos < kInflateWindowBytes ? pos : kInflateWindowBytes;
        std::memmove(out, out + pos - keep, keep);
        origin += pos - keep;
        pos = keep;
        handed = keep;
        cap = piece < left ? pos + piece : size_t(pos + left);
        return cap - pos >= n;
    }

    bool stored()
    {
        // The rest of the current byte is padding; whole bytes still in the
        // bit buffer go back to the input.
        b.bit_count &= ~7u;
        b.next -= b.bit_count / 8;
        b.bit_buffer = 0;
        b.bit_count = 0;
        if (!have(4))
            return false;
        const uint32_t len = uint32_t(b.next[0]) | uint32_t(b.next[1]) << 8;
        const uint32_t nlen = uint32_t(b.next[2]) | uint32_t(b.next[3]) << 8;
        b.next += 4;
        if ((len ^ 0xFFFFu) != nlen || (!source && size_t(b.end - b.next) < len))
            return false;
        // In as many pieces as the room at hand and the input read ask for.
        for (size_t left = len; left > 0;) {
            if (b.next == b.end && !more_input())
                return false;
            if (cap == pos && !make_room(1))
                return false;
            size_t n = cap - pos < left ? cap - pos : left;
            if (n > size_t(b.end - b.next))
                n = size_t(b.end - b.next);
            std::memcpy(out + pos, b.next, n);
            pos += n;
            b.next += n;
            left -= n;
        }
        return true;
    }

    bool dynamic_tables(DeflateHuffman& lit, DeflateHuffman& dist)
    {
        uint32_t hlit, hdist, hclen;
        if (!take(b, 5, hlit) || !take(b, 5, hdist) || !take(b, 4, hclen))
            return false;
        const uint32_t nlen = hlit + 257;
        const uint32_t ndist = hdist + 1;
        if (notes && (nlen > 286 || ndist > 30))
            notes->counts_over_max = true;
        uint8_t lengths[288 + 32] = {};
        for (uint32_t i = 0; i < hclen + 4; i++) {
            fill();
            uint32_t v;
            if (!take(b, 3, v))
                return false;
            lengths[kCodeLengthOrder[i]] = uint8_t(v);
        }
        DeflateHuffman codes;
        if (!build_huffman(lengths, 19, codes))
            return false;
        note_incomplete(codes);
        std::memset(lengths, 0, 19);
        for (uint32_t i = 0; i < nlen + ndist;) {
            fill();
            uint32_t sym;
            if (!symbol(b, codes, sym))
                return false;
            if (sym < 16) {
                lengths[i++] = uint8_t(sym);
                continue;
            }
            uint8_t value = 0;
            uint32_t repeat;
            if (sym == 16) {
                if (i == 0 || !take(b, 2, repeat))
                    return false;
                value = lengths[i - 1];
                repeat += 3;
            } else if (sym == 17) {
                if (!take(b, 3, repeat))
                    return false;
                repeat += 3;
            } else {
                if (!take(b, 7, repeat))
                    return false;
                repeat += 11;
            }
            if (repeat > nlen + ndist - i)
                return false;
            std::memset(lengths + i, value, repeat);
            i += repeat;
        }
        if (!build_huffman(lengths, nlen, lit))
            return false;
        note_incomplete(lit);
        if (!build_huffman(lengths + nlen, ndist, dist)) {
            bool all_zero = true;
            for (uint32_t i = 0; i < ndist; i++)
                all_zero = all_zero && lengths[nlen + i] == 0;
            if (notes && all_zero)
                notes->empty_distance_code = true;
            return false;
        }
        note_incomplete(dist);
        return true;
    }

    void note_incomplete(const DeflateHuffman& h)
    {
        if (notes && h.incomplete)
            notes->incomplete_code = true;
    }

    bool codes(const DeflateHuffman& lit, const DeflateHuffman& dist)
    {
        for (;;) {
            fill();
            uint32_t sym;
            if (!symbol(b, lit, sym))
                return false;
            if (sym < 256) {
                if (pos == cap && !make_room(1))
                    return false;
                out[pos++] = uint8_t(sym);
                continue;
            }
            if (sym == 256)
                return true;
            sym -= 257;
            if (sym >= 29)
                return false;
            uint32_t extra;
            if (!take(b, kLengthExtra[sym], extra))
                return false;
            const uint32_t length = kLengthBase[sym] + extra;
            // A full refill left enough bits for the rest of this pair;
            // near the end of the input the checked reads decide.
            uint32_t dsym;
            if (!symbol(b, dist, dsym) || dsym >= 30 || !take(b, kDistExtra[dsym], extra))
                return false;
            const size_t distance = kDistBase[dsym] + extra;
            // Once output has been handed on, pos stays at or above the
            // 32 KiB window, so this bound holds for every distance.
            if (distance > pos || (cap - pos < length && !make_room(length)))
                return false;
            copy_match(distance, length);
        }
    }

    void copy_match(size_t distance, uint32_t length)
    {
        uint8_t* dst = out + pos;
        const uint8_t* src = dst - distance;
        const size_t room = size - pos;
        pos += length;
        if (distance >= 8 && room >= size_t(length) + 8) {
            // Eight bytes at a time, each chunk read after the chunk it
            // depends on was written; the overshoot lands in output space
            // that later bytes overwrite.
            for (uint32_t i = 0; i < length; i += 8) {
                uint64_t w;
                std::memcpy(&w, src + i, 8);
                std::memcpy(dst + i, &w, 8);
            }
        } else if (distance == 1) {
            std::memset(dst, src[0], length);
        } else {
            for (uint32_t i = 0; i < length; i++)
                dst[i] = src[i];
        }
    }

    bool run()
    {
        for (;;) {
            fill();
            uint32_t final_block, type;
            if (!take(b, 1, final_block) || !take(b, 2, type))
                return false;
            bool ok;
            if (type == 0) {
                ok = stored();
            } else if (type == 1) {
                ok = codes(fixed_tables().lit, fixed_tables().dist);
            } else if (type == 2) {
                DeflateHuffman lit, dist;
                ok = dynamic_tables(lit, dist) && codes(lit, dist);
            } else {
                ok = false;
            }
            if (!ok)
                return false;
            if (final_block)
                return true;
        }
    }
};

}  // namespace

bool build_huffman(const uint8_t* lengths, uint32_t count, DeflateHuffman& h)
{
    if (count > kDeflateMaxSymbols)
        return false;
    std::memset(h.counts, 0, sizeof h.counts);
    for (uint32_t i = 0; i < count; i++) {
        if (lengths[i] > 15)
            return false;
        h.counts[lengths[i]]++;
    }
    if (h.counts[0] == count)
        return false;
    int32_t left = 1;
    for (uint32_t len = 1; len <= 15; len++) {
        left = (left << 1) - h.counts[len];
        if (left < 0)
            return false;
    }
    h.incomplete = left > 0;

    uint16_t offsets[16];
    offsets[1] = 0;
    for (uint32_t len = 1; len < 15; len++)
        offsets[len + 1] = uint16_t(offsets[len] + h.counts[len]);
    uint16_t next_code[16];
    uint32_t code = 0;
    next_code[0] = 0;
    for (uint32_t len = 1; len <= 15; len++) {
        code = (code + (len > 1 ? h.counts[len - 1] : 0)) << 1;
        next_code[len] = uint16_t(code);
    }
    std::memset(h.fast, 0, sizeof h.fast);
    for (uint32_t sym = 0; sym < count; sym++) {
        const uint32_t len = lengths[sym];
        if (len == 0)
            continue;
        h.symbols[offsets[len]++] = uint16_t(sym);
        const uint32_t c = next_code[len]++;
        if (len <= kDeflateFastBits) {
            const uint16_t entry = uint16_t(len << 12 | sym);
            for (uint32_t i = reverse_bits(c, len); i <= kFastMask; i += 1u << len)
                h.fast[i] = entry;
        }
    }
    h.symbol_count = count - h.counts[0];
    return true;
}

bool decode_symbol(DeflateBits& b, const DeflateHuffman& h, uint32_t& sym)
{
    int32_t code = 0;   // the bits read so far
    int32_t first = 0;  // the first code of the current length
    int32_t index = 0;  // its index in symbols
    for (uint32_t len = 1; len <= 15; len++) {
        if (!need(b, 1))
            return false;
        code |= int32_t(b.bit_buffer & 1);
        b.bit_buffer >>= 1;
        b.bit_count--;
        const int32_t count = h.counts[len];
        if (code - count < first) {
            const uint32_t at = uint32_t(index + (code - first));
            if (at >= h.symbol_count)
                return false;
            sym = h.symbols[at];
            return true;
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return false;
}

bool inflate_raw(const uint8_t* in, size_t in_size, uint8_t* out, size_t capacity, size_t* produced,
                 DeflateNotes* notes)
{
    Inflater inf;
    inf.b.next = in;
    inf.b.end = in + in_size;
    inf.out = out;
    inf.size = capacity;
    inf.cap = capacity;
    inf.limit = capacity;
    inf.notes = notes;
    const bool ok = inf.run();
    if (produced)
        *produced = inf.pos;
    return ok;
}

namespace {

// Runs a streaming inflate whose input inf already knows.
bool run_streaming(Inflater& inf, uint64_t limit, InflateSink sink, void* user, uint64_t* produced, bool* sink_failed,
                   DeflateNotes* notes, size_t piece_bytes)
{
    // A piece must hold the longest copy.
    const size_t piece = piece_bytes < 258 ? 258 : piece_bytes;
    const size_t size = kInflateWindowBytes + piece;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    inf.out = buffer.get();
    inf.size = size;
    inf.piece = piece;
    inf.cap = limit < piece ? size_t(limit) : piece;
    inf.limit = limit;
    inf.sink = sink;
    inf.user = user;
    inf.notes = notes;
    const bool ok = inf.run() && inf.hand_over();
    if (produced)
        *produced = inf.origin + inf.handed;
    if (sink_failed)
        *sink_failed = inf.sink_failed;
    return ok;
}

}  // namespace

bool inflate_raw_stream(const uint8_t* in, size_t in_size, uint64_t limit, InflateSink sink, void* user,
                        uint64_t* produced, bool* sink_failed, DeflateNotes* notes, size_t piece_bytes)
{
    Inflater inf;
    inf.b.next = in;
    inf.b.end = in + in_size;
    inf.in = in;
    return run_streaming(inf, limit, sink, user, produced, sink_failed, notes, piece_bytes);
}

bool inflate_source_stream(InflateSource source, void* source_user, uint64_t limit, InflateSink sink, void* user,
                           uint64_t* produced, bool* sink_failed, DeflateNotes* notes, size_t piece_bytes)
{
    constexpr size_t kInputBytes = 256u << 10;
    std::unique_ptr<uint8_t[]> input(new uint8_t[kInputBytes]);
    Inflater inf;
    inf.source = source;
    inf.source_user = source_user;
    inf.in_buf = input.get();
    inf.in_cap = kInputBytes;
    inf.b.next = inf.in_buf;
    inf.b.end = inf.in_buf;
    return run_streaming(inf, limit, sink, user, produced, sink_failed, notes, piece_bytes);
}

}  // namespace KestrovanV4
