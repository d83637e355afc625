// Internals of the CHD reader: hunk codecs, CD sector ECC, CRC-16 and the
// Huffman-coded hunk map.
#ifndef KESTROVAN_DISC_CHD_CODECS_H
#define KESTROVAN_DISC_CHD_CODECS_H

#include <cstddef>
#include <cstdint>

// Decompression contexts kept per open CHD, so each hunk does not set up
// its decoders from nothing.
struct ChdCodecs;

ChdCodecs* chd_codecs_create();
void chd_codecs_destroy(ChdCodecs* codecs);
bool chd_codec_known(uint32_t tag);
// Decodes one hunk of dst_len bytes that a CD codec compressed into
// src_len bytes. False on any damage; dst may then hold partial data.
bool chd_codec_decompress(ChdCodecs* codecs, uint32_t tag, const uint8_t* src, uint32_t src_len, uint8_t* dst,
                          uint32_t dst_len);

// Rebuilds the P and Q parity of a Mode 1 sector from its header and data.
void chd_ecc_generate(uint8_t* sector2352);
// True when the sector's P and Q parity match its contents.
bool chd_ecc_verify(const uint8_t* sector2352);

// CRC-16/CCITT (polynomial 0x1021, start 0xFFFF), as the hunk map keeps it.
uint16_t chd_crc16(const uint8_t* data, std::size_t size);

// Decodes a compressed v5 hunk map into 12-byte entries (type, 24-bit
// length, 48-bit offset, CRC-16), all big-endian. src is the map's
// bitstream after its 16-byte header. False when the stream is damaged.
struct ChdMapParams {
    uint32_t hunk_count;
    uint32_t hunk_bytes;
    uint32_t unit_bytes;
    uint64_t first_offset;
    uint8_t length_bits;
    uint8_t hunk_bits;
    uint8_t parent_bits;
};
bool chd_huffman_decode_map(const uint8_t* src, std::size_t src_len, const ChdMapParams& params, uint8_t* map);

// Hunk map entry types.
enum : uint8_t {
    CHD_MAP_CODEC0 = 0,
    CHD_MAP_CODEC3 = 3,
    CHD_MAP_NONE = 4,
    CHD_MAP_SELF = 5,
    CHD_MAP_PARENT = 6,
    CHD_MAP_RLE_SMALL = 7,
    CHD_MAP_RLE_LARGE = 8,
    CHD_MAP_SELF_0 = 9,
    CHD_MAP_SELF_1 = 10,
    CHD_MAP_PARENT_SELF = 11,
    CHD_MAP_PARENT_0 = 12,
    CHD_MAP_PARENT_1 = 13,
};

#endif
