/*
 * Builds ZIP archives in memory in one pass over the entries. Each local header and payload goes
 * straight into the image while the matching directory header collects in a second string, which
 * is appended at the end and followed by the end record. Sizes and checksums come from the entry's
 * data unless it overrides them, and nothing checks that the two agree, so an inconsistent archive
 * comes out just as asked. put16 and put32 write the header numbers, low byte first.
 */
#include "zip_builder.h"

#include <fstream>

#include <zlib.h>

namespace kvtest {

std::string raw_deflate(const std::string& data, int level, ZipCodes codes)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, codes == ZipCodes::fixed ? Z_FIXED : Z_DEFAULT_STRATEGY);
    // deflateBound covers the worst case, so one Z_FINISH call can complete the stream; the unused
    // tail is cut off afterwards.
    std::string out(deflateBound(&z, uLong(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bool raw_inflate(const std::string& stream, std::string& out, size_t limit)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    // The buffer is the limit: a stream with more output cannot reach Z_STREAM_END, and out keeps
    // what fitted.
    out.assign(limit, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

void put16(std::string& b, size_t at, uint16_t v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

// 0x04034b50 becomes the bytes 50 4B 03 04.
void put32(std::string& b, size_t at, uint32_t v)
{
    put16(b, at, uint16_t(v & 0xFFFF));
    put16(b, at + 2, uint16_t(v >> 16));
}

namespace {

void add16(std::string& b, uint16_t v)
{
    b.append(2, '\0');
    put16(b, b.size() - 2, v);
}

void add32(std::string& b, uint32_t v)
{
    b.append(4, '\0');
    put32(b, b.size() - 4, v);
}

}  // namespace

ZipImage build_zip(const std::vector<ZipEntry>& entries, const std::string& comment)
{
    ZipImage img;
    std::string central;
    for (const ZipEntry& e : entries) {
        // raw wins over the method, while the checksum and plain size below still come from data.
        // Methods other than 8 take data as it is.
        const std::string payload = e.raw ? *e.raw : (e.method == 8 ? raw_deflate(e.data, e.level, e.codes) : e.data);
        const uint32_t crc =
            e.crc ? *e.crc : uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
        const uint32_t csize = e.compressed_size ? *e.compressed_size : uint32_t(payload.size());
        const uint32_t usize = e.uncompressed_size ? *e.uncompressed_size : uint32_t(e.data.size());
        const size_t local = img.bytes.size();
        img.local_offsets.push_back(local);
        std::string& b = img.bytes;
        add32(b, 0x04034b50);
        add16(b, 20);
        add16(b, e.flags);
        add16(b, e.method);
        add32(b, 0);  // time and date
        add32(b, crc);
        add32(b, csize);
        add32(b, usize);
        add16(b, uint16_t(e.name.size()));
        add16(b, uint16_t(e.local_extra.size()));
        b += e.name;
        b += e.local_extra;
        b += payload;

        // Relative to the directory for now, as the payloads still to come decide where it starts.
        img.central_offsets.push_back(central.size());
        add32(central, 0x02014b50);
        add16(central, e.made_by);
        add16(central, 20);
        add16(central, e.flags);
        add16(central, e.method);
        add32(central, 0);
        add32(central, crc);
        add32(central, csize);
        add32(central, usize);
        add16(central, uint16_t(e.name.size()));
        add16(central, uint16_t(e.central_extra.size()));
        add16(central, 0);  // comment
        add16(central, 0);  // disk
        add16(central, 0);  // internal attributes
        add32(central, e.external);
        add32(central, uint32_t(local));
        central += e.name;
        central += e.central_extra;
    }
    // A stored entry named "a" holding "hi" takes 30 + 1 + 2 bytes, so the directory starts at 33;
    // its 46 + 1 bytes put the end record at 80.
    const size_t dir_offset = img.bytes.size();
    for (size_t& o : img.central_offsets)
        o += dir_offset;
    img.bytes += central;
    img.end_offset = img.bytes.size();
    add32(img.bytes, 0x06054b50);
    add16(img.bytes, 0);
    add16(img.bytes, 0);
    // The count on this disk, then the total; both are 16 bits, so at most 65535 entries fit.
    add16(img.bytes, uint16_t(entries.size()));
    add16(img.bytes, uint16_t(entries.size()));
    add32(img.bytes, uint32_t(central.size()));
    add32(img.bytes, uint32_t(dir_offset));
    add16(img.bytes, uint16_t(comment.size()));
    img.bytes += comment;
    return img;
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace kvtest
