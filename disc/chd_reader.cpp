#include "disc/chd_reader.h"

#include "disc/chd_codecs.h"
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kHeaderBytes = 124;
// Bounds that keep a hostile header from asking for absurd memory: a CD
// image needs far less.
constexpr uint32_t kMaxHunkBytes = 1u << 24;
constexpr uint32_t kMaxHunks = 1u << 20;
// Metadata chains are short; a longer one is a loop.
constexpr uint32_t kMaxMetadataItems = 1u << 16;
constexpr uint32_t kMetadataHeaderBytes = 16;
constexpr uint32_t kMetadataBlockBytes = 1u << 16;
// Blocks of the file kept while the chain is walked: the first it enters
// (4 MiB, far more than the metadata of any CD image spans), then those it
// keeps coming back to (see MetadataBlocks), up to twice as many.
constexpr std::size_t kMetadataBlocksHeld = 64;
constexpr std::size_t kMetadataBlocksHeldMost = 128;
// Item headers read on their own from a block past the first ones before
// it is read whole (4 KiB, a sixteenth of the block).
constexpr uint32_t kMetadataAloneBeforeBlock = 256;
// A resolved map entry whose self reference leads nowhere: to itself, to a
// later hunk, or through such a reference. Not a type the file can hold.
constexpr uint8_t kMapBadReference = 0xFF;

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

uint64_t be_n(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

// One metadata item as the chain lists it: where its data lies.
struct ChdMetaItem {
    uint32_t tag;
    uint32_t length;
    uint64_t data_offset;
};

struct ChdFile {
    // Read with pread and no buffer of its own: every byte asked for is a
    // byte the system reads, and no more (a stream filled 4 KiB at every
    // seek, 51 times the file on a chain alternating between two places).
    int32_t fd = -1;
    const uint8_t* memory = nullptr;
    uint64_t size = 0;
    ChdHeader header{};
    bool compressed_map = false;
    // 4 bytes per hunk uncompressed, else 12; a compressed map's self
    // references name the stored hunk they lead to (see resolve_references).
    // Lookups go through map_entry, which counts them.
    std::vector<uint8_t> map;
    std::vector<uint8_t> packed;  // one compressed hunk as read from the file
    ChdCodecs* codecs = nullptr;
    // The metadata chain, read once at open up to its end or its first
    // fault, sorted by tag (chain order within a tag).
    std::vector<ChdMetaItem> meta;
    bool meta_fault = false;  // the chain ended in a fault rather than at offset 0
    uint64_t reads = 0;        // read_at calls
    uint64_t bytes_read = 0;   // bytes those calls asked for, all read from the file
    mutable uint64_t map_lookups = 0;  // map_entry calls
};

namespace {

bool in_file(const ChdFile* c, uint64_t offset, uint64_t size)
{
    return offset <= c->size && size <= c->size - offset;
}

bool read_at(ChdFile* c, uint64_t offset, void* out, std::size_t size)
{
    if (!in_file(c, offset, size))
        return false;
    if (size == 0)
        return true;
    ++c->reads;
    c->bytes_read += size;
    if (c->memory) {
        std::memcpy(out, c->memory + offset, size);
        return true;
    }
    return platform_fd_pread(c->fd, out, size, offset) == (int64_t)size;
}

const uint8_t* map_entry(const ChdFile* c, uint32_t hunk)
{
    ++c->map_lookups;
    return &c->map[(std::size_t)hunk * (c->compressed_map ? 12 : 4)];
}

// The reason of a failed open, in words that follow the file's name.
ChdError refuse(ChdError e, const char* reason, const char** why)
{
    if (why)
        *why = reason;
    return e;
}

ChdError parse_header(ChdFile* c, const char** why)
{
    uint8_t h[kHeaderBytes];
    if (c->size < kHeaderBytes)
        return refuse(CHD_ERR_FORMAT, "is too short to be a CHD file", why);
    if (!read_at(c, 0, h, 16))
        return refuse(CHD_ERR_FORMAT, "could not be read", why);
    if (std::memcmp(h, "MComprHD", 8) != 0)
        return refuse(CHD_ERR_FORMAT, "is not a CHD file", why);
    ChdHeader& hd = c->header;
    hd.version = be32(h + 12);
    if (hd.version != 5)
        return refuse(CHD_ERR_UNSUPPORTED, "is a CHD of another version than 5, the only one this program reads",
                      why);
    if (be32(h + 8) != kHeaderBytes || !read_at(c, 0, h, kHeaderBytes))
        return refuse(CHD_ERR_FORMAT, "has a damaged CHD header", why);
    for (int i = 0; i < 4; ++i)
        hd.compressors[i] = be32(h + 16 + 4 * i);
    hd.logical_bytes = be_n(h + 32, 8);
    hd.map_offset = be_n(h + 40, 8);
    hd.meta_offset = be_n(h + 48, 8);
    hd.hunk_bytes = be32(h + 56);
    hd.unit_bytes = be32(h + 60);

    for (int i = 104; i < 124; ++i) {
        if (h[i] != 0)
            return refuse(CHD_ERR_PARENT, "needs a parent CHD, which this program does not read", why);
    }
    for (uint32_t codec : hd.compressors) {
        if (codec != CHD_CODEC_NONE && !chd_codec_known(codec))
            return refuse(CHD_ERR_UNSUPPORTED,
                          "is compressed with a codec this program does not read (it reads cdzl, cdlz, cdfl and cdzs)",
                          why);
    }
    if (hd.hunk_bytes == 0 || hd.hunk_bytes > kMaxHunkBytes || hd.unit_bytes == 0 ||
        hd.hunk_bytes % hd.unit_bytes != 0)
        return refuse(CHD_ERR_FORMAT, "has a damaged CHD header", why);
    const uint64_t hunks = (hd.logical_bytes + hd.hunk_bytes - 1) / hd.hunk_bytes;
    if (hunks > kMaxHunks)
        return refuse(CHD_ERR_FORMAT, "has a damaged CHD header", why);
    hd.hunk_count = (uint32_t)hunks;
    c->compressed_map = hd.compressors[0] != CHD_CODEC_NONE;
    return CHD_OK;
}

// A self reference names an earlier hunk with the same contents, which may
// itself be a reference: a map where each hunk names the one before would
// make hunk n cost n steps. In hunk order every earlier entry is already
// resolved, so one pass points each reference at the stored hunk its chain
// ends at (or takes over the parent or the fault it ends at), and a read
// then costs one step. Only strictly earlier hunks are followed, as before,
// so a reference to itself, forward or past the end, and all that lead
// through one, stay refused.
void resolve_references(ChdFile* c)
{
    const uint32_t count = c->header.hunk_count;
    for (uint32_t h = 0; h < count; ++h) {
        uint8_t* e = &c->map[(std::size_t)h * 12];
        if (e[0] != CHD_MAP_SELF)
            continue;
        const uint64_t target = be_n(e + 4, 6);
        if (target >= h) {
            e[0] = kMapBadReference;
            continue;
        }
        const uint8_t* t = &c->map[(std::size_t)target * 12];
        if (t[0] == CHD_MAP_SELF)
            std::memcpy(e + 4, t + 4, 6);
        else if (t[0] > CHD_MAP_NONE)
            e[0] = t[0];
    }
}

// A map that does not lie whole in the file: most often a download or a
// copy cut short.
constexpr const char* kMapPastTheEnd = "has its hunk map past the end of the file (the file may be cut short)";

ChdError load_map(ChdFile* c, const char** why)
{
    const ChdHeader& hd = c->header;
    if (!c->compressed_map) {
        if (!in_file(c, hd.map_offset, (uint64_t)hd.hunk_count * 4))
            return refuse(CHD_ERR_FORMAT, kMapPastTheEnd, why);
        c->map.resize((std::size_t)hd.hunk_count * 4);
        return read_at(c, hd.map_offset, c->map.data(), c->map.size())
                   ? CHD_OK
                   : refuse(CHD_ERR_FORMAT, "could not be read", why);
    }
    uint8_t mh[16];
    if (!in_file(c, hd.map_offset, sizeof(mh)))
        return refuse(CHD_ERR_FORMAT, kMapPastTheEnd, why);
    if (!read_at(c, hd.map_offset, mh, sizeof(mh)))
        return refuse(CHD_ERR_FORMAT, "could not be read", why);
    const uint32_t length = be32(mh);
    ChdMapParams p;
    p.hunk_count = hd.hunk_count;
    p.hunk_bytes = hd.hunk_bytes;
    p.unit_bytes = hd.unit_bytes;
    p.first_offset = be_n(mh + 4, 6);
    const uint16_t crc = (uint16_t)be_n(mh + 10, 2);
    p.length_bits = mh[12];
    p.hunk_bits = mh[13];
    p.parent_bits = mh[14];
    // Sizes come from the file: check them before allocating anything.
    if (!in_file(c, hd.map_offset + sizeof(mh), length))
        return refuse(CHD_ERR_FORMAT, kMapPastTheEnd, why);
    std::vector<uint8_t> bits(length);
    if (!read_at(c, hd.map_offset + sizeof(mh), bits.data(), bits.size()))
        return refuse(CHD_ERR_FORMAT, "could not be read", why);
    c->map.assign((std::size_t)hd.hunk_count * 12, 0);
    if (!chd_huffman_decode_map(bits.data(), bits.size(), p, c->map.data()) ||
        chd_crc16(c->map.data(), c->map.size()) != crc)
        return refuse(CHD_ERR_FORMAT, "has a damaged hunk map", why);
    resolve_references(c);
    return CHD_OK;
}

// Every lookup by tag and index would otherwise walk the chain from its
// start, a read per item: 99 tracks behind 65,000 items took seconds. A
// lookup answers as that walk would: an item before the chain's first fault
// is found, one past it is a format error, and a chain that ends cleanly
// without it has no such item. Items never overlap in a sound file, so a
// chain of more items than the file has room for, or than any CD needs,
// revisits one: a loop.
//
// chdman writes the items one after the other, but the chain may lead
// backwards or jump about, and a window read afresh at each item that
// falls outside the last one copied 64 KiB per item. The file is therefore
// read in aligned blocks, each at most once and kept for the walk; past
// the first blocks, an item's header is read on its own, 16 bytes from the
// system (reads go through no buffer that would fetch more), until 256 have
// been read so from one block: that block is then read whole and kept, so
// a chain that alternates between regions past the first blocks costs a
// read per block, not one per item. Items of a sound chain do not overlap,
// so those read alone lie in blocks not read whole but for the 4 KiB read
// before a block is (and the few bytes of one across the edge of a kept
// block): its walk reads the file once, and a sixteenth more at most. A
// damaged chain, whose items may overlap or loop, costs 16 bytes per item
// more, which the file's room for items bounds by its size again: twice
// the file at most, whatever order the chain takes.
class MetadataBlocks {
public:
    explicit MetadataBlocks(ChdFile* c) : c_(c) {}

    // The 16-byte item header at offset (in the file, checked by the caller).
    bool header(uint64_t offset, uint8_t* out)
    {
        const uint64_t first = offset / kMetadataBlockBytes;
        const uint64_t last = (offset + kMetadataHeaderBytes - 1) / kMetadataBlockBytes;
        const std::vector<uint8_t>* a = block(first);
        const std::vector<uint8_t>* b = last == first ? a : block(last);
        if (!a || !b)
            return read_at(c_, offset, out, kMetadataHeaderBytes);
        const std::size_t in_first = (std::size_t)(offset - first * kMetadataBlockBytes);
        const std::size_t from_first = std::min<std::size_t>(kMetadataHeaderBytes, a->size() - in_first);
        std::memcpy(out, a->data() + in_first, from_first);
        std::memcpy(out + from_first, b->data(), kMetadataHeaderBytes - from_first);
        return true;
    }

private:
    // Block n, read now if it is not yet and room is left; null past the
    // blocks kept or when the read fails.
    const std::vector<uint8_t>* block(uint64_t n)
    {
        // Items mostly follow one another: the last block is asked again.
        if (last_ && n == last_n_)
            return last_;
        const auto at = held_.find(n);
        if (at != held_.end())
            return remember(n, &at->second);
        if (held_.size() >= kMetadataBlocksHeld &&
            (held_.size() == kMetadataBlocksHeldMost || ++alone_[n] < kMetadataAloneBeforeBlock))
            return nullptr;
        const uint64_t start = n * kMetadataBlockBytes;
        std::vector<uint8_t> bytes((std::size_t)std::min<uint64_t>(kMetadataBlockBytes, c_->size - start));
        if (!read_at(c_, start, bytes.data(), bytes.size()))
            return nullptr;
        return remember(n, &held_.emplace(n, std::move(bytes)).first->second);
    }

    const std::vector<uint8_t>* remember(uint64_t n, const std::vector<uint8_t>* b)
    {
        last_n_ = n;
        last_ = b;
        return b;
    }

    ChdFile* c_;
    std::unordered_map<uint64_t, std::vector<uint8_t>> held_;
    // Headers read on their own from each block past the first ones.
    std::unordered_map<uint64_t, uint32_t> alone_;
    uint64_t last_n_ = 0;
    const std::vector<uint8_t>* last_ = nullptr;
};

void load_metadata(ChdFile* c)
{
    const uint64_t room = c->size / kMetadataHeaderBytes;
    const uint64_t most = room < kMaxMetadataItems ? room : kMaxMetadataItems;
    MetadataBlocks blocks(c);
    uint64_t offset = c->header.meta_offset;
    for (uint64_t n = 0; offset != 0; ++n) {
        uint8_t h[kMetadataHeaderBytes];
        if (n == most || !in_file(c, offset, kMetadataHeaderBytes) || !blocks.header(offset, h)) {
            c->meta_fault = true;
            break;
        }
        // Each item: tag, flags, 24-bit length, offset of the next item.
        c->meta.push_back({be32(h), (uint32_t)be_n(h + 5, 3), offset + kMetadataHeaderBytes});
        offset = be_n(h + 8, 8);
    }
    std::stable_sort(c->meta.begin(), c->meta.end(),
                     [](const ChdMetaItem& a, const ChdMetaItem& b) { return a.tag < b.tag; });
}

ChdError finish_open(ChdFile* c, ChdFile** out, const char** why)
{
    ChdError e = parse_header(c, why);
    if (e == CHD_OK)
        e = load_map(c, why);
    if (e == CHD_OK)
        load_metadata(c);
    if (e == CHD_OK && !(c->codecs = chd_codecs_create()))
        e = refuse(CHD_ERR_FORMAT, "could not be decoded: its decoders could not be made (out of memory)", why);
    if (e != CHD_OK) {
        chd_file_close(c);
        return e;
    }
    *out = c;
    return CHD_OK;
}

ChdError read_stored(ChdFile* c, uint8_t type, uint32_t length, uint64_t offset, uint16_t crc, uint8_t* out)
{
    const ChdHeader& hd = c->header;
    if (type == CHD_MAP_NONE) {
        if (!read_at(c, offset, out, hd.hunk_bytes))
            return CHD_ERR_FILE;
    } else {
        const uint32_t codec = hd.compressors[type];
        if (codec == CHD_CODEC_NONE || length == 0)
            return CHD_ERR_FORMAT;
        if (!in_file(c, offset, length))
            return CHD_ERR_FILE;
        c->packed.resize(length);
        if (!read_at(c, offset, c->packed.data(), length))
            return CHD_ERR_FILE;
        if (!chd_codec_decompress(c->codecs, codec, c->packed.data(), length, out, hd.hunk_bytes))
            return CHD_ERR_DECOMPRESS;
    }
    return chd_crc16(out, hd.hunk_bytes) == crc ? CHD_OK : CHD_ERR_CRC;
}

} // namespace

ChdError chd_file_open(const char* path, ChdFile** out, const char** why)
{
    if (!out)
        return CHD_ERR_FILE;
    *out = nullptr;
    uint64_t size = 0;
    errno = 0;
    const int32_t fd = path ? platform_open_regular_file(path, 0, &size) : -1;
    if (fd < 0)
        return refuse(CHD_ERR_FILE, platform_file_refusal(errno ? errno : ENOENT), why);
    ChdFile* c = new ChdFile();
    c->fd = fd;
    c->size = size;
    return finish_open(c, out, why);
}

ChdError chd_file_open_memory(const uint8_t* data, std::size_t size, ChdFile** out, const char** why)
{
    if (!out)
        return CHD_ERR_FILE;
    *out = nullptr;
    ChdFile* c = new ChdFile();
    static const uint8_t kEmpty = 0;
    c->memory = data ? data : &kEmpty;
    c->size = data ? size : 0;
    return finish_open(c, out, why);
}

void chd_file_close(ChdFile* c)
{
    if (!c)
        return;
    if (c->fd >= 0)
        platform_fd_close(c->fd);
    chd_codecs_destroy(c->codecs);
    delete c;
}

const ChdHeader* chd_file_header(const ChdFile* c) { return c ? &c->header : nullptr; }

ChdError chd_file_metadata(ChdFile* c, uint32_t tag, uint32_t index, void* out, uint32_t out_size,
                           uint32_t* length)
{
    if (!c)
        return CHD_ERR_FILE;
    const auto tagged = std::equal_range(c->meta.begin(), c->meta.end(), ChdMetaItem{tag, 0, 0},
                                         [](const ChdMetaItem& a, const ChdMetaItem& b) { return a.tag < b.tag; });
    if ((uint64_t)(tagged.second - tagged.first) <= index)
        return c->meta_fault ? CHD_ERR_FORMAT : CHD_ERR_NOT_FOUND;
    const ChdMetaItem& item = tagged.first[index];
    const uint32_t take = item.length < out_size ? item.length : out_size;
    if (take > 0 && (!out || !read_at(c, item.data_offset, out, take)))
        return CHD_ERR_FORMAT;
    if (length)
        *length = item.length;
    return CHD_OK;
}

uint64_t chd_file_reads(const ChdFile* c) { return c ? c->reads : 0; }

uint64_t chd_file_bytes_read(const ChdFile* c) { return c ? c->bytes_read : 0; }

uint64_t chd_file_map_lookups(const ChdFile* c) { return c ? c->map_lookups : 0; }

ChdError chd_file_hunk_source(const ChdFile* c, uint32_t hunk, uint32_t* source)
{
    if (!c || !source)
        return CHD_ERR_FILE;
    if (hunk >= c->header.hunk_count)
        return CHD_ERR_RANGE;
    *source = hunk;
    if (!c->compressed_map)
        return CHD_OK;
    const uint8_t* e = map_entry(c, hunk);
    switch (e[0]) {
    case CHD_MAP_SELF:
        *source = (uint32_t)be_n(e + 4, 6);
        return CHD_OK;
    case CHD_MAP_PARENT:
        return CHD_ERR_PARENT;
    default:
        return e[0] > CHD_MAP_NONE ? CHD_ERR_FORMAT : CHD_OK;
    }
}

ChdError chd_file_read_hunk(ChdFile* c, uint32_t hunk, uint8_t* out)
{
    if (!c || !out)
        return CHD_ERR_FILE;
    const ChdHeader& hd = c->header;
    uint32_t source = 0;
    const ChdError e = chd_file_hunk_source(c, hunk, &source);
    if (e != CHD_OK)
        return e;
    if (!c->compressed_map) {
        const uint64_t block = be32(map_entry(c, source));
        if (block == 0) {
            std::memset(out, 0, hd.hunk_bytes);
            return CHD_OK;
        }
        return read_at(c, block * hd.hunk_bytes, out, hd.hunk_bytes) ? CHD_OK : CHD_ERR_FILE;
    }
    const uint8_t* m = map_entry(c, source);
    return read_stored(c, m[0], (uint32_t)be_n(m + 1, 3), be_n(m + 4, 6), (uint16_t)be_n(m + 10, 2), out);
}
