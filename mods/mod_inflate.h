// Our own DEFLATE decoder (RFC 1951) for mod archives. Codes are canonical
// Huffman codes read one bit at a time by decode_symbol; a lookup table of
// the short codes gives the same symbols faster.
#ifndef KESTROVAN_MODS_MOD_INFLATE_H
#define KESTROVAN_MODS_MOD_INFLATE_H

#include <cstddef>
#include <cstdint>

namespace KestrovanV4 {

// Unread input: bytes from next to end, and bit_count bits in bit_buffer
// (least significant first) taken from before next.
struct DeflateBits {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    uint64_t bit_buffer = 0;
    uint32_t bit_count = 0;
};

constexpr uint32_t kDeflateMaxSymbols = 288;
constexpr uint32_t kDeflateFastBits = 10;

struct DeflateHuffman {
    uint16_t counts[16] = {};                   // codes of each length; counts[0] unused
    uint16_t symbols[kDeflateMaxSymbols] = {};  // in canonical code order
    uint32_t symbol_count = 0;
    // Code space left unused (an incomplete set, which is accepted).
    bool incomplete = false;
    // Indexed by the next kDeflateFastBits input bits: code length << 12 |
    // symbol, or 0 where the code is longer or unused.
    uint16_t fast[1u << kDeflateFastBits] = {};
};

// False for a length over 15, for lengths that are all zero and for an
// over-subscribed set; incomplete sets are accepted.
bool build_huffman(const uint8_t* lengths, uint32_t count, DeflateHuffman& table);
// Reads one code, most significant code bit first. False when the input
// ends, when no code of up to 15 bits matches, or when the matched index
// lies outside the symbols.
bool decode_symbol(DeflateBits& bits, const DeflateHuffman& table, uint32_t& symbol);

// What a stream used that other decoders may refuse (or accept) although
// its data is well formed; for comparisons with them.
struct DeflateNotes {
    bool incomplete_code = false;      // a code set left code space unused
    bool counts_over_max = false;      // HLIT above 29 or HDIST above 29
    bool empty_distance_code = false;  // all distance lengths zero (refused)
};

// Inflates a raw DEFLATE stream into out, blocks up to the one marked final;
// input after it is ignored. False when the stream is invalid, ends early or
// would produce more than capacity bytes. *produced is the count written.
bool inflate_raw(const uint8_t* in, size_t in_size, uint8_t* out, size_t capacity, size_t* produced,
                 DeflateNotes* notes = nullptr);

// Receives the output of a streaming inflate in order, in pieces of at most
// the piece size, with the count of input bytes the decoder has read so
// far (input before that is not looked at again). False stops the inflate.
using InflateSink = bool (*)(void* user, const uint8_t* data, size_t size, size_t input_read);

constexpr size_t kInflateWindowBytes = 32768;
constexpr size_t kInflatePieceBytes = 1u << 20;

// The same decoder for output of any size: it keeps only the 32 KiB that
// copies may reach back into plus one piece (kInflatePieceBytes unless
// given, at least 258 bytes), and hands each piece to sink.
// False when the stream is invalid, ends early, would produce more than
// limit bytes, or the sink refused (*sink_failed is then set). *produced is
// the count handed on.
bool inflate_raw_stream(const uint8_t* in, size_t in_size, uint64_t limit, InflateSink sink, void* user,
                        uint64_t* produced, bool* sink_failed = nullptr, DeflateNotes* notes = nullptr,
                        size_t piece_bytes = kInflatePieceBytes);

// Supplies a streaming inflate's input in order: copies up to cap bytes
// into buf and gives the count, 0 once there is no more (a source that
// cannot read says so through its own user data).
using InflateSource = size_t (*)(void* user, uint8_t* buf, size_t cap);

// The streaming decoder fed by source instead of one buffer, so input of
// any size is read in pieces as the decoder needs it.
bool inflate_source_stream(InflateSource source, void* source_user, uint64_t limit, InflateSink sink, void* user,
                           uint64_t* produced, bool* sink_failed = nullptr, DeflateNotes* notes = nullptr,
                           size_t piece_bytes = kInflatePieceBytes);

}  // namespace KestrovanV4

#endif
