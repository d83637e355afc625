// Read-only access to CHD v5 files (compressed hunks of data, as written by
// chdman): the header, metadata items and whole hunks. Only what a CD image
// needs is understood: the CD codecs (cdzl, cdlz, cdfl, cdzs) and
// uncompressed hunks; a CHD that depends on a parent is refused.
#ifndef KESTROVAN_DISC_CHD_READER_H
#define KESTROVAN_DISC_CHD_READER_H

#include <cstddef>
#include <cstdint>

typedef enum ChdError {
    CHD_OK = 0,
    CHD_ERR_FILE,          // cannot open or read the file
    CHD_ERR_FORMAT,        // not a CHD, or a header or map that does not hold together
    CHD_ERR_UNSUPPORTED,   // version or codec this reader does not know
    CHD_ERR_PARENT,        // needs a parent CHD
    CHD_ERR_NOT_FOUND,     // no metadata item with that tag and index
    CHD_ERR_RANGE,         // hunk number past the end
    CHD_ERR_DECOMPRESS,    // a codec stream is damaged
    CHD_ERR_CRC,           // a hunk does not match its checksum
} ChdError;

enum : uint32_t {
    CHD_CODEC_NONE = 0,
    CHD_CODEC_CD_ZLIB = 0x63647a6c,  // "cdzl"
    CHD_CODEC_CD_LZMA = 0x63646c7a,  // "cdlz"
    CHD_CODEC_CD_FLAC = 0x6364666c,  // "cdfl"
    CHD_CODEC_CD_ZSTD = 0x63647a73,  // "cdzs"
};

enum : uint32_t {
    CHD_FRAME_BYTES = 2448,   // one CD frame: sector then subcode
    CHD_SECTOR_BYTES = 2352,
    CHD_SUBCODE_BYTES = 96,
};

struct ChdHeader {
    uint32_t version;
    uint32_t compressors[4];
    uint64_t logical_bytes;
    uint64_t map_offset;
    uint64_t meta_offset;
    uint32_t hunk_bytes;
    uint32_t unit_bytes;
    uint32_t hunk_count;
};

struct ChdFile;

// Opens a file, or a CHD held in memory (the bytes must outlive the
// handle). On failure *out is null and *why (when why is not null) says
// why, in words that follow the file's name ("is not a CHD file", "has a
// damaged hunk map", ...). A file is read with no buffer in between, so
// the bytes it reads are the bytes the system reads.
ChdError chd_file_open(const char* path, ChdFile** out, const char** why = nullptr);
ChdError chd_file_open_memory(const uint8_t* data, std::size_t size, ChdFile** out, const char** why = nullptr);
void chd_file_close(ChdFile* chd);

const ChdHeader* chd_file_header(const ChdFile* chd);

// The index-th metadata item (from 0) whose tag is tag. Copies at most
// out_size bytes of it into out; *length (may be null) receives its full
// length. CHD_ERR_NOT_FOUND when there is no such item, CHD_ERR_FORMAT when
// the chain breaks (an item past the end of the file, a loop) before it.
// The chain is read once, at open.
ChdError chd_file_metadata(ChdFile* chd, uint32_t tag, uint32_t index, void* out, uint32_t out_size,
                           uint32_t* length);

// Reads from the file since the open began (header, map, each item of the
// metadata chain, each item's data copied out, hunks), for the tests that
// check the chain is read once rather than once per lookup.
uint64_t chd_file_reads(const ChdFile* chd);
// The bytes those reads took from the file, which for a file are the bytes
// the system read: the metadata chain of a sound file costs about the
// file's size (a sixteenth more at most), of a damaged one twice at most,
// whatever order its items lie in.
uint64_t chd_file_bytes_read(const ChdFile* chd);

// The hunk whose stored bytes hunk reads as: hunk itself, or the stored
// hunk its self references lead to (resolved when the map is read, so this
// costs one step). Reads of both give the same bytes, so a cache of hunks
// keyed by source decodes each stored hunk once. CHD_ERR_FORMAT for a
// reference that leads to no earlier hunk, CHD_ERR_PARENT for one that
// leads to the parent, CHD_ERR_RANGE for a hunk past the end.
ChdError chd_file_hunk_source(const ChdFile* chd, uint32_t hunk, uint32_t* source);

// Decompresses hunk into out (hunk_bytes bytes), checking its CRC-16.
ChdError chd_file_read_hunk(ChdFile* chd, uint32_t hunk, uint8_t* out);

// Hunk map entries looked at by chd_file_hunk_source and chd_file_read_hunk
// since the open, for the tests that check a lookup costs one step however
// long a chain of references is.
uint64_t chd_file_map_lookups(const ChdFile* chd);

#endif
