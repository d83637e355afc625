// Hand-made DEFLATE streams: a bit writer (fields least significant bit
// first, Huffman codes most significant bit first), canonical codes from
// code lengths, and dynamic block headers with chosen code lengths.
#ifndef KESTROVAN_TESTS_MODS_DEFLATE_STREAMS_H
#define KESTROVAN_TESTS_MODS_DEFLATE_STREAMS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace modtest {

class BitWriter {
public:
    void bits(uint32_t value, uint32_t count)
    {
        for (uint32_t i = 0; i < count; i++)
            bit((value >> i) & 1);
    }
    void code(uint32_t code, uint32_t length)
    {
        for (uint32_t i = length; i-- > 0;)
            bit((code >> i) & 1);
    }
    // Pads to a byte boundary with zero bits.
    void align()
    {
        while (count_ != 0)
            bit(0);
    }
    void byte(uint8_t b)
    {
        align();
        bytes_ += char(b);
    }
    std::string finish()
    {
        align();
        return bytes_;
    }

private:
    void bit(uint32_t b)
    {
        acc_ |= b << count_;
        if (++count_ == 8) {
            bytes_ += char(acc_);
            acc_ = 0;
            count_ = 0;
        }
    }
    std::string bytes_;
    uint32_t acc_ = 0;
    uint32_t count_ = 0;
};

// The canonical code of every symbol with a non-zero length.
inline std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths)
{
    uint32_t counts[16] = {};
    for (uint8_t l : lengths)
        counts[l]++;
    counts[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (int len = 1; len < 16; len++) {
        code = (code + counts[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++) {
        if (lengths[s])
            codes[s] = next[lengths[s]]++;
    }
    return codes;
}

constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// One code-length item: symbol 0 to 18 and its extra bits.
struct LengthItem {
    uint32_t symbol;
    uint32_t extra = 0;
};

// A dynamic block header: HLIT, HDIST, all 19 code-length code lengths, then
// the items coded with them.
inline void dynamic_header(BitWriter& w, bool final_block, uint32_t hlit, uint32_t hdist,
                           const std::array<uint8_t, 19>& cl, const std::vector<LengthItem>& items)
{
    w.bits(final_block ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(hlit, 5);
    w.bits(hdist, 5);
    w.bits(15, 4);
    for (uint8_t sym : kCodeLengthOrder)
        w.bits(cl[sym], 3);
    const std::vector<uint8_t> cl_lengths(cl.begin(), cl.end());
    const std::vector<uint32_t> codes = canonical_codes(cl_lengths);
    for (const LengthItem& it : items) {
        w.code(codes[it.symbol], cl[it.symbol]);
        if (it.symbol == 16)
            w.bits(it.extra, 2);
        else if (it.symbol == 17)
            w.bits(it.extra, 3);
        else if (it.symbol == 18)
            w.bits(it.extra, 7);
    }
}

// The header of a block with these literal/length and distance lengths,
// every length sent as itself with a complete 4-bit code-length code.
inline void plain_dynamic_header(BitWriter& w, bool final_block, const std::vector<uint8_t>& lit,
                                 const std::vector<uint8_t>& dist)
{
    std::array<uint8_t, 19> cl{};
    for (int i = 0; i < 16; i++)
        cl[i] = 4;
    std::vector<LengthItem> items;
    for (uint8_t l : lit)
        items.push_back({l});
    for (uint8_t l : dist)
        items.push_back({l});
    dynamic_header(w, final_block, uint32_t(lit.size() - 257), uint32_t(dist.size() - 1), cl, items);
}

// One final dynamic block with a single distance code of length 1
// (distance 1): "a", "b", then a copy of length 3 at distance 1: "abbbb".
inline std::string one_distance_code_stream()
{
    std::vector<uint8_t> lit(258, 0);
    lit['a'] = 2;
    lit['b'] = 3;
    lit[256] = 3;
    lit[257] = 1;  // length 3
    const std::vector<uint8_t> dist = {1};
    BitWriter w;
    plain_dynamic_header(w, true, lit, dist);
    const std::vector<uint32_t> lc = canonical_codes(lit);
    w.code(lc['a'], 2);
    w.code(lc['b'], 3);
    w.code(lc[257], 1);
    w.code(0, 1);  // distance code 0: distance 1
    w.code(lc[256], 3);
    return w.finish();
}

// A stored block of length 0, then the given stream (which starts on a byte
// boundary).
inline std::string after_empty_stored_block(const std::string& stream)
{
    return std::string("\x00\x00\x00\xFF\xFF", 5) + stream;
}

}  // namespace modtest

#endif
