/*
 * Builds CHD v5 images in memory. chd_cdzs_hunk turns raw CD frames into a stored hunk that keeps
 * the original frames beside the coded bytes, because chd_write takes the hunk CRC from the former
 * and the file data from the latter. chd_write lays out header, metadata chain, compressed hunk
 * map and hunk data in that order, and fills in each offset once the sizes before it are known.
 * chd_hunk_frames follows the same map description to find the bytes a reader should return.
 */
#include "chd_builder.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "disc/chd_codecs.h"
#include "disc/chd_reader.h"

namespace kvtest {

namespace {

// Stores the low n bytes of v, most significant first, filling from the end: put_be(p, 0x1234, 3)
// gives 00 12 34. Higher bits are dropped without notice.
void put_be(uint8_t* p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8)
        p[i] = (uint8_t)v;
}

// Packs values most significant bit first, with no alignment between them. A zero byte is appended
// whenever used reaches a byte boundary, so the spare low bits of the last byte stay zero: 5 put
// in 3 bits into an empty writer leaves 0xA0.
struct BitWriter {
    Bytes out;
    uint64_t used = 0;
    void put(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (used % 8 == 0)
                out.push_back(0);
            if ((value >> i) & 1)
                out.back() |= (uint8_t)(0x80 >> (used % 8));
            ++used;
        }
    }
};

Bytes zstd_pack(const uint8_t* data, size_t size)
{
    Bytes out(ZSTD_compressBound(size));
    out.resize(ZSTD_compress(out.data(), out.size(), data, size, 3));
    return out;
}

// The field width that holds every value up to max_value, from 1 to 32 bits: 0 gives 1, 255 gives
// 8, 256 gives 9.
int bits_for(uint64_t max_value)
{
    int bits = 1;
    while (bits < 32 && (max_value >> bits) != 0)
        ++bits;
    return bits;
}

// Every entry type gets a 4-bit code (a complete code over 16 symbols),
// so each symbol is written as its own value.
constexpr int kCodeBits = 4;

// Entry type symbols of the coded map beside what each decodes to.
constexpr uint8_t kCodec0 = CHD_MAP_CODEC0;
constexpr uint8_t kSelf = CHD_MAP_SELF;
constexpr uint8_t kParent = CHD_MAP_PARENT;
constexpr uint8_t kRleSmall = CHD_MAP_RLE_SMALL;
constexpr uint8_t kRleLarge = CHD_MAP_RLE_LARGE;
constexpr uint8_t kSelf0 = CHD_MAP_SELF_0;
constexpr uint8_t kSelf1 = CHD_MAP_SELF_1;

} // namespace

ChdStoredHunk chd_cdzs_hunk(const Bytes& frames)
{
    const uint32_t count = (uint32_t)(frames.size() / CHD_FRAME_BYTES);
    if (count == 0 || frames.size() % CHD_FRAME_BYTES != 0)
        throw std::invalid_argument("chd_cdzs_hunk: not a whole number of frames");
    Bytes sectors, subcodes;
    // One bit per frame, lowest bit first: frame 9 is bit 1 of byte 1.
    Bytes ecc((count + 7) / 8, 0);
    for (uint32_t f = 0; f < count; ++f) {
        const uint8_t* frame = frames.data() + (size_t)f * CHD_FRAME_BYTES;
        Bytes s(frame, frame + CHD_SECTOR_BYTES);
        // A sector whose parity does not verify could not be rebuilt from its data, so it keeps
        // all its bytes and its bit stays clear.
        if (s[15] == 1 && chd_ecc_verify(s.data())) {
            ecc[f / 8] |= (uint8_t)(1u << (f % 8));
            std::memset(s.data(), 0, 12);
            std::memset(s.data() + 0x81C, 0, CHD_SECTOR_BYTES - 0x81C);
        }
        sectors.insert(sectors.end(), s.begin(), s.end());
        subcodes.insert(subcodes.end(), frame + CHD_SECTOR_BYTES, frame + CHD_FRAME_BYTES);
    }
    const Bytes base = zstd_pack(sectors.data(), sectors.size());
    const Bytes sub = zstd_pack(subcodes.data(), subcodes.size());
    ChdStoredHunk h;
    h.frames = frames;
    h.packed = ecc;
    // The width of the length follows the uncompressed hunk size: 26 frames of 2448 bytes make
    // 63648 and take 2 bytes, 27 make 66096 and take 3. The subcode stream gets no length of its
    // own; it is what remains after the sector stream.
    const int len_bytes = frames.size() < 65536 ? 2 : 3;
    for (int i = len_bytes - 1; i >= 0; --i)
        h.packed.push_back((uint8_t)(base.size() >> (8 * i)));
    h.packed.insert(h.packed.end(), base.begin(), base.end());
    h.packed.insert(h.packed.end(), sub.begin(), sub.end());
    return h;
}

std::string chd_cht2(int track, const char* type, int frames)
{
    return "TRACK:" + std::to_string(track) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
}

Bytes chd_write(const ChdImage& image)
{
    const uint32_t hunk_bytes = image.frames_per_hunk * CHD_FRAME_BYTES;
    const uint64_t hunks = image.map.size();
    if (hunks == 0 || image.frames_per_hunk == 0)
        throw std::invalid_argument("chd_write: no hunks");
    // Later passes index image.stored by target without a check, so bad Stored entries must be
    // refused here. Self and Parent targets pass whatever they name, which lets a test write
    // dangling references.
    for (const ChdMapEntry& m : image.map) {
        if (m.kind == ChdMapEntry::Stored &&
            (m.target >= image.stored.size() || image.stored[m.target].frames.size() != hunk_bytes))
            throw std::invalid_argument("chd_write: a stored hunk that is missing or of another size");
    }

    // Header fields not set below stay zero. The map offset at byte 40 is filled in only after the
    // metadata, whose size decides it.
    Bytes f(124, 0);
    std::memcpy(f.data(), "MComprHD", 8);
    put_be(&f[8], 124, 4);
    put_be(&f[12], 5, 4);
    put_be(&f[16], CHD_CODEC_CD_ZSTD, 4);
    put_be(&f[32], hunks * hunk_bytes, 8);
    put_be(&f[56], hunk_bytes, 4);
    put_be(&f[60], CHD_FRAME_BYTES, 4);

    const std::vector<std::string> tracks =
        image.tracks.value_or(std::vector<std::string>{chd_cht2(1, "MODE1_RAW", (int)(hunks * image.frames_per_hunk))});
    put_be(&f[48], tracks.empty() && image.filler_items == 0 ? 0 : 124, 8);
    for (uint32_t k = 0; k < image.filler_items; ++k) {
        Bytes item(16, 0);
        put_be(&item[0], kChdFillerTag, 4);
        // The next offset stays 0 on the last item of the chain. With two fillers and no tracks,
        // the item at 124 points to 140 and the one at 140 to nothing.
        if (k + 1 < image.filler_items || !tracks.empty())
            put_be(&item[8], f.size() + 16, 8);
        f.insert(f.end(), item.begin(), item.end());
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        const std::string& meta = tracks[i];
        Bytes item(16, 0);
        put_be(&item[0], 0x43485432, 4);  // CHT2
        item[4] = 1;
        // The length counts the closing zero byte, so the next offset below must count it too.
        put_be(&item[5], meta.size() + 1, 3);
        if (i + 1 < tracks.size())
            put_be(&item[8], f.size() + 16 + meta.size() + 1, 8);
        item.insert(item.end(), meta.begin(), meta.end());
        item.push_back(0);
        f.insert(f.end(), item.begin(), item.end());
    }
    const uint64_t map_offset = f.size();
    put_be(&f[40], map_offset, 8);

    // The entry type symbols, as chdman picks them.
    std::vector<uint8_t> symbols;
    // last_self starts at 0 and moves with every Self entry, however it is coded. Targets 5, 5, 6
    // become kSelf, kSelf0, kSelf1, and only the first needs its target written, so only that one
    // counts towards max_self.
    uint64_t last_self = 0, max_self = 0, max_parent = 0, max_length = 0;
    for (const ChdMapEntry& m : image.map) {
        switch (m.kind) {
        case ChdMapEntry::Stored:
            symbols.push_back(kCodec0);
            max_length = std::max<uint64_t>(max_length, image.stored[m.target].packed.size());
            break;
        case ChdMapEntry::Self:
            if (m.target == last_self) {
                symbols.push_back(kSelf0);
            } else if (m.target == last_self + 1) {
                symbols.push_back(kSelf1);
            } else {
                symbols.push_back(kSelf);
                max_self = std::max(max_self, m.target);
            }
            last_self = m.target;
            break;
        case ChdMapEntry::Parent:
            symbols.push_back(kParent);
            max_parent = std::max(max_parent, m.target);
            break;
        }
    }
    const int length_bits = bits_for(max_length);
    const int hunk_bits = bits_for(max_self);
    const int parent_bits = bits_for(max_parent);

    BitWriter bw;
    for (int i = 0; i < 16; ++i)
        bw.put(kCodeBits, 4);  // each code length as it is (1 would be an escape)
    // Runs of the previous symbol: a small run covers 3-18 hunks, a large
    // one 19-274.
    for (size_t i = 0; i < symbols.size();) {
        // The first symbol of a run is written plainly and the rest as a repeat. With 100 equal
        // symbols, 99 remain: 99 - 19 = 80, written as 5 and 0. Past 274 the next round starts
        // another run, since the symbol before it is still the same; one or two repeats are
        // written plainly.
        if (i > 0 && symbols[i] == symbols[i - 1]) {
            size_t run = 0;
            while (i + run < symbols.size() && symbols[i + run] == symbols[i - 1] && run < 274)
                ++run;
            if (run >= 19) {
                bw.put(kRleLarge, kCodeBits);
                bw.put((run - 19) >> 4, kCodeBits);
                bw.put((run - 19) & 15, kCodeBits);
                i += run;
                continue;
            }
            if (run >= 3) {
                bw.put(kRleSmall, kCodeBits);
                bw.put(run - 3, kCodeBits);
                i += run;
                continue;
            }
        }
        bw.put(symbols[i], kCodeBits);
        ++i;
    }

    // The fields of each entry, and the map as the reader decodes it (for
    // its CRC).
    Bytes decoded(hunks * 12, 0);
    Bytes data;
    std::vector<size_t> offsets;  // per hunk: where its stored bytes start within data
    // The fields follow all the symbols in the same bit stream, in hunk order, while the 12-byte
    // decoded entries are filled alongside: type, 3-byte length, 6-byte offset or target, 2-byte
    // CRC.
    for (uint64_t h = 0; h < hunks; ++h) {
        const ChdMapEntry& m = image.map[h];
        uint8_t* e = &decoded[h * 12];
        switch (m.kind) {
        case ChdMapEntry::Stored: {
            const ChdStoredHunk& s = image.stored[m.target];
            uint16_t crc = chd_crc16(s.frames.data(), s.frames.size());
            // The altered CRC goes into both the bit stream and the decoded entry, so the map's
            // own CRC still matches and only the hunk's check fails.
            if (s.bad_crc)
                crc ^= 0x0101;
            bw.put(s.packed.size(), length_bits);
            bw.put(crc, 16);
            e[0] = CHD_MAP_CODEC0;
            put_be(e + 1, s.packed.size(), 3);
            offsets.push_back(data.size());
            put_be(e + 10, crc, 2);
            data.insert(data.end(), s.packed.begin(), s.packed.end());
            break;
        }
        case ChdMapEntry::Self:
            // kSelf0 and kSelf1 carry no field, yet they decode to a plain self entry with the
            // full target.
            if (symbols[h] == kSelf)
                bw.put(m.target, hunk_bits);
            e[0] = CHD_MAP_SELF;
            put_be(e + 4, m.target, 6);
            break;
        case ChdMapEntry::Parent:
            bw.put(m.target, parent_bits);
            e[0] = CHD_MAP_PARENT;
            put_be(e + 4, m.target, 6);
            break;
        }
    }
    // Stored offsets depend on the finished bit stream's length, so they are patched in now. k
    // advances only on Stored entries, matching the order in which offsets was filled.
    const uint64_t first = map_offset + 16 + bw.out.size();
    for (uint64_t h = 0, k = 0; h < hunks; ++h) {
        if (image.map[h].kind == ChdMapEntry::Stored)
            put_be(&decoded[h * 12 + 4], first + offsets[k++], 6);
    }

    Bytes mh(16, 0);
    put_be(&mh[0], bw.out.size(), 4);
    put_be(&mh[4], first, 6);
    // This CRC covers the patched offsets, so it must be taken after the loop above.
    put_be(&mh[10], chd_crc16(decoded.data(), decoded.size()), 2);
    mh[12] = (uint8_t)length_bits;
    mh[13] = (uint8_t)hunk_bits;
    mh[14] = (uint8_t)parent_bits;
    f.insert(f.end(), mh.begin(), mh.end());
    f.insert(f.end(), bw.out.begin(), bw.out.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Returns a reference into image, which must outlive it. A hunk outside the map throws
// std::out_of_range from at().
const Bytes& chd_hunk_frames(const ChdImage& image, uint32_t hunk)
{
    for (size_t steps = 0; steps <= image.map.size(); ++steps) {
        const ChdMapEntry& m = image.map.at(hunk);
        if (m.kind == ChdMapEntry::Stored)
            return image.stored.at(m.target).frames;
        // Only backward references are followed, so hunk falls with each step and the walk ends.
        // With hunk 0 stored, 1 naming 0 and 2 naming 1, asking for 2 goes 2, 1, 0.
        if (m.kind != ChdMapEntry::Self || m.target >= hunk)
            break;
        hunk = (uint32_t)m.target;
    }
    throw std::invalid_argument("chd_hunk_frames: the hunk's references end at no stored hunk");
}

} // namespace kvtest
