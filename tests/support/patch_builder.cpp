/*
 * Encodes ROM patches byte by byte in three formats. IpsBuilder appends records straight to its
 * output after the magic, and the caller closes it with end(). BpsBuilder gathers only actions,
 * and finish() wraps them in the header and checksums without changing the builder. vcdiff_run
 * needs no builder and writes a whole delta in one call. Nothing checks that the records or
 * actions make sense together, so tests can also build broken patches.
 */
#include "patch_builder.h"

#include <zlib.h>

namespace kvtest {

namespace {

void put_le32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back((uint8_t)(x >> (8 * i)));
}

uint32_t crc_of(const uint8_t* p, size_t n)
{
    uLong c = crc32(0L, Z_NULL, 0);
    while (n > 0) {
        // zlib takes the length as a uInt, which may be narrower than size_t, so long input goes
        // through in pieces of at most 1 GiB.
        const uInt chunk = n > (1u << 30) ? (1u << 30) : (uInt)n;
        c = crc32(c, p, chunk);
        p += chunk;
        n -= chunk;
    }
    return (uint32_t)c;
}

void append(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src) { dst.insert(dst.end(), src.begin(), src.end()); }

// The sign goes in the lowest bit and the size above it: 5 becomes 10 and -5 becomes 11.
uint64_t copy_offset(int64_t delta)
{
    return delta < 0 ? ((uint64_t)(-delta) << 1) | 1 : (uint64_t)delta << 1;
}

} // namespace

IpsBuilder::IpsBuilder(bool ips32) : ips32_(ips32)
{
    const char* magic = ips32 ? "IPS32" : "PATCH";
    bytes_.assign(magic, magic + 5);
}

// Highest byte first, three bytes or four: 0x012345 is written as 01 23 45 in a plain IPS patch.
void IpsBuilder::offset(uint32_t value)
{
    for (int shift = ips32_ ? 24 : 16; shift >= 0; shift -= 8)
        bytes_.push_back((uint8_t)(value >> shift));
}

IpsBuilder& IpsBuilder::data(uint32_t at, const std::vector<uint8_t>& bytes)
{
    offset(at);
    // The size field has 16 bits, and a size of zero marks a run record, so bytes must hold 1 to
    // 65535 bytes.
    bytes_.push_back((uint8_t)(bytes.size() >> 8));
    bytes_.push_back((uint8_t)bytes.size());
    append(bytes_, bytes);
    return *this;
}

IpsBuilder& IpsBuilder::run(uint32_t at, uint16_t count, uint8_t value)
{
    offset(at);
    bytes_.insert(bytes_.end(), {0, 0, (uint8_t)(count >> 8), (uint8_t)count, value});
    return *this;
}

IpsBuilder& IpsBuilder::raw(const std::vector<uint8_t>& bytes)
{
    append(bytes_, bytes);
    return *this;
}

IpsBuilder& IpsBuilder::end()
{
    const char* marker = ips32_ ? "EEOF" : "EOF";
    bytes_.insert(bytes_.end(), marker, marker + (ips32_ ? 4 : 3));
    return *this;
}

std::vector<uint8_t> bps_number(uint64_t value)
{
    std::vector<uint8_t> out;
    for (;;) {
        const uint8_t x = value & 0x7F;
        value >>= 7;
        if (value == 0) {
            out.push_back(0x80 | x);
            return out;
        }
        out.push_back(x);
        // Taking one off for each further byte gives every value a single encoding: 127 is FF, and
        // 128 is 00 80.
        --value;
    }
}

BpsBuilder& BpsBuilder::source_read(uint64_t length)
{
    // The low two bits name the action (0 here) and the rest is the length less one, so length
    // must be at least 1. A length of 4 gives 12, written as 8C.
    append(actions_, bps_number((length - 1) << 2));
    return *this;
}

BpsBuilder& BpsBuilder::target_read(const std::vector<uint8_t>& bytes)
{
    append(actions_, bps_number(((uint64_t)bytes.size() - 1) << 2 | 1));
    append(actions_, bytes);
    return *this;
}

BpsBuilder& BpsBuilder::source_copy(uint64_t length, int64_t delta)
{
    append(actions_, bps_number((length - 1) << 2 | 2));
    append(actions_, bps_number(copy_offset(delta)));
    return *this;
}

BpsBuilder& BpsBuilder::target_copy(uint64_t length, int64_t delta)
{
    append(actions_, bps_number((length - 1) << 2 | 3));
    append(actions_, bps_number(copy_offset(delta)));
    return *this;
}

BpsBuilder& BpsBuilder::raw(const std::vector<uint8_t>& bytes)
{
    append(actions_, bytes);
    return *this;
}

std::vector<uint8_t> BpsBuilder::finish(const std::vector<uint8_t>& source, const std::vector<uint8_t>& target,
                                        const std::string& metadata) const
{
    std::vector<uint8_t> p = {'B', 'P', 'S', '1'};
    append(p, bps_number(source.size()));
    append(p, bps_number(target.size()));
    append(p, bps_number(metadata.size()));
    p.insert(p.end(), metadata.begin(), metadata.end());
    append(p, actions_);
    put_le32(p, crc_of(source.data(), source.size()));
    put_le32(p, crc_of(target.data(), target.size()));
    // The patch's own checksum comes last because it covers all bytes before it, the other two
    // checksums included.
    put_le32(p, crc_of(p.data(), p.size()));
    return p;
}

namespace {

// The VCDIFF integer: base 128, most significant digit first, the high bit
// set on every byte but the last.
std::vector<uint8_t> vcdiff_number(uint64_t value)
{
    // Built from the last digit forwards: 300 is 2 * 128 + 44, so 2C is placed first and 82 is put
    // before it.
    std::vector<uint8_t> out{uint8_t(value & 0x7F)};
    while ((value >>= 7) != 0)
        out.insert(out.begin(), uint8_t(0x80 | (value & 0x7F)));
    return out;
}

} // namespace

std::vector<uint8_t> vcdiff_run(uint64_t size, uint8_t byte)
{
    constexpr uint64_t kWindow = 8ull << 20;  // well inside xdelta3's window limit
    std::vector<uint8_t> out = {0xD6, 0xC3, 0xC4, 0x00, 0x00};  // magic, version 0, no header options
    // 9 MiB gives one window of 8 MiB and one of 1 MiB. A size of 0 leaves the five header bytes
    // alone.
    while (size > 0) {
        const uint64_t n = size < kWindow ? size : kWindow;
        size -= n;
        // One RUN instruction (code 0: its size follows as a number) over a
        // one-byte data section; no addresses.
        std::vector<uint8_t> inst = {0x00};
        append(inst, vcdiff_number(n));
        // The window states the target size, then the lengths of its data, instruction and address
        // sections, and only then the sections in that order. It is built apart from out because
        // its own length must be written before it.
        std::vector<uint8_t> body = vcdiff_number(n);
        body.push_back(0x00);  // delta indicator: nothing compressed
        append(body, vcdiff_number(1));
        append(body, vcdiff_number(inst.size()));
        append(body, vcdiff_number(0));
        body.push_back(byte);
        append(body, inst);
        out.push_back(0x00);  // window indicator: no source segment
        append(out, vcdiff_number(body.size()));
        append(out, body);
    }
    return out;
}

} // namespace kvtest
