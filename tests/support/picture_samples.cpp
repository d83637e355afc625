/*
 * Builds small picture files in memory for tests of picture readers. foreign_pictures gives
 * samples in formats other than TGA and PNG, one of them cut short. The TGA functions share one
 * header writer, and tga_whole adds just enough pixel data for the stated size. The PNG functions
 * turn a PngKind into filtered rows, pack them with zlib and wrap them in chunks, with the means
 * to make the data too long, too short or arbitrary. Pixel values follow from fixed rules, so the
 * same arguments describe the same picture.
 */
#include "picture_samples.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kvtest {

namespace {

void put(PictureBytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }
void put(PictureBytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }
void le16(PictureBytes& b, uint32_t v) { put(b, {(uint8_t)v, (uint8_t)(v >> 8)}); }
void le32(PictureBytes& b, uint32_t v) { put(b, {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}); }
void be16(PictureBytes& b, uint32_t v) { put(b, {(uint8_t)(v >> 8), (uint8_t)v}); }
void be32(PictureBytes& b, uint32_t v) { put(b, {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}); }

// A 1 x 1 picture of each format, laid out by its own specification.
PictureBytes hdr_cut_in_first_row()
{
    PictureBytes b;
    // The header is complete and promises two rows of eight pixels, so only pixel data is missing.
    put(b, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 8\n");
    put(b, {2, 2, 0, 8});  // a run-length row of 8 pixels begins, and the file ends
    return b;
}

// Numbers are big-endian. The three zero lengths leave their sections empty, so the planes follow
// the compression field at once.
PictureBytes psd()
{
    PictureBytes b;
    put(b, "8BPS");
    be16(b, 1);                   // version
    put(b, {0, 0, 0, 0, 0, 0});   // reserved
    be16(b, 3);                   // channels
    be32(b, 1);                   // height
    be32(b, 1);                   // width
    be16(b, 8);                   // bits a channel
    be16(b, 3);                   // RGB
    be32(b, 0);                   // colour mode data
    be32(b, 0);                   // image resources
    be32(b, 0);                   // layers and masks
    be16(b, 0);                   // raw planes
    put(b, {0x20, 0x40, 0x80});   // one byte a plane
    return b;
}

PictureBytes gif()
{
    PictureBytes b;
    put(b, "GIF89a");
    le16(b, 1);
    le16(b, 1);
    put(b, {0x80, 0, 0});                           // a global table of two colours
    put(b, {0x20, 0x40, 0x80, 0xFF, 0xFF, 0xFF});
    put(b, {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0});      // the image, 1 x 1 at 0,0
    // Codes are three bits wide and read from the low bit: 44 01 holds 4 (clear), 0 (the first
    // colour) and 5 (end). 00 closes the data blocks and 3B closes the file.
    put(b, {0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});   // LZW code size 2: clear, 0, end
    return b;
}

PictureBytes pic()
{
    PictureBytes b;
    be32(b, 0x5380F634u);
    // Together with the four bytes before it, this puts "PICT" at byte 88.
    b.resize(b.size() + 84, 0);   // version and comment
    put(b, "PICT");
    be16(b, 1);                   // width
    be16(b, 1);                   // height
    be32(b, 0x3F800000u);         // ratio 1.0
    be16(b, 0);                   // fields
    be16(b, 0);                   // pad
    // The leading 0 says no further packet follows, and the high four bits of F0 select the four
    // channels.
    put(b, {0, 8, 0, 0xF0});      // one packet: 8 bits, stored plainly, RGBA
    put(b, {0x20, 0x40, 0x80, 0xFF});
    return b;
}

PictureBytes pnm()
{
    PictureBytes b;
    put(b, "P6\n1 1\n255\n");
    put(b, {0x20, 0x40, 0x80});
    return b;
}

PictureBytes bmp()
{
    PictureBytes b;
    put(b, "BM");
    // The file size: 14 bytes of file header, 40 of information header and 4 of pixels. The pixels
    // therefore start at 54, the value written two lines below.
    le32(b, 58);
    le32(b, 0);
    le32(b, 54);
    le32(b, 40);   // information header
    le32(b, 1);    // width
    le32(b, 1);    // height
    le16(b, 1);    // planes
    le16(b, 24);   // bits a pixel
    le32(b, 0);    // no compression
    le32(b, 4);
    le32(b, 2835);
    le32(b, 2835);
    le32(b, 0);
    le32(b, 0);
    put(b, {0x80, 0x40, 0x20, 0x00});   // blue, green, red, row padding
    return b;
}

// A 2 x 2 grey baseline JPEG (as libjpeg writes it at quality 10, with
// optimised tables).
PictureBytes jpeg()
{
    return {
            0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x50, 0x37, 0x3C, 0x46, 0x3C, 0x32, 0x50, 0x46, 0x41, 0x46,
            0x5A, 0x55, 0x50, 0x5F, 0x78, 0xC8, 0x82, 0x78, 0x6E, 0x6E, 0x78, 0xF5, 0xAF, 0xB9, 0x91, 0xC8, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x02, 0x00, 0x02, 0x01, 0x01, 0x11, 0x00, 0xFF,
            0xC4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00,
            0x3F, 0x00, 0x3F, 0xFF, 0xD9};
}

// Type 1 is the plain form with a palette and type 9 the run-length one.
bool mapped(int type) { return type == 1 || type == 9; }

// 15 bits need their own case, as 15 / 8 would give one byte where the pixel takes two.
size_t depth_bytes(int bits) { return bits == 15 ? 2 : (size_t)bits / 8; }

} // namespace

std::vector<ForeignPicture> foreign_pictures()
{
    return {{"hdr_cut_in_its_first_row", hdr_cut_in_first_row()},
            {"psd", psd()},
            {"gif", gif()},
            {"pic", pic()},
            {"pnm", pnm()},
            {"bmp", bmp()},
            {"jpeg", jpeg()}};
}

// The result ends where the pixel data would begin: after 18 bytes, or after 66 for the types with
// a palette (16 entries of 3 bytes). Sizes are stored low byte first in 16 bits.
PictureBytes tga_header(int type, int width, int height, int bits)
{
    PictureBytes t(18, 0);
    t[2] = (uint8_t)type;
    if (mapped(type)) {
        t[1] = 1;
        t[5] = 16;   // palette entries
        t[7] = 24;   // palette bits
    }
    t[12] = (uint8_t)width;
    t[13] = (uint8_t)(width >> 8);
    t[14] = (uint8_t)height;
    t[15] = (uint8_t)(height >> 8);
    t[16] = (uint8_t)bits;
    t[17] = (uint8_t)(0x20 | (bits == 32 ? 8 : 0));   // top-left origin, alpha bits
    if (mapped(type))
        for (int i = 0; i < 16; i++)
            put(t, {(uint8_t)(i * 16), 0x40, 0x80});
    return t;
}

PictureBytes tga_whole(int type, int width, int height, int bits)
{
    PictureBytes t = tga_header(type, width, height, bits);
    PictureBytes pixel(depth_bytes(bits), 0x80);
    if (mapped(type)) {
        // A pixel is an index here. The rest stays zero so that the index is 1 whatever the depth,
        // low byte first.
        std::fill(pixel.begin(), pixel.end(), 0);
        pixel[0] = 1;   // palette entry 1
    }
    // Widened before multiplying, so that large sizes do not overflow an int.
    size_t left = (size_t)width * (size_t)height;
    if (type >= 8) {
        while (left > 0) {
            // A packet covers at most 128 pixels and stores its count less one under the high bit.
            // 300 pixels become runs of 128, 128 and 44, with packet bytes FF, FF and AB. Runs
            // take no notice of where rows end.
            const size_t run = left < 128 ? left : 128;
            t.push_back((uint8_t)(0x80 | (run - 1)));
            t.insert(t.end(), pixel.begin(), pixel.end());
            left -= run;
        }
    } else {
        for (; left > 0; left--)
            t.insert(t.end(), pixel.begin(), pixel.end());
    }
    return t;
}

std::vector<PngKind> png_kinds()
{
    static const struct {
        const char* name;
        int colour, depth;
    } kinds[] = {{"grey_1", 0, 1},        {"grey_2", 0, 2},        {"grey_4", 0, 4},   {"grey_8", 0, 8},
                 {"grey_16", 0, 16},      {"rgb_8", 2, 8},         {"rgb_16", 2, 16},  {"palette_1", 3, 1},
                 {"palette_2", 3, 2},     {"palette_4", 3, 4},     {"palette_8", 3, 8}, {"grey_alpha_8", 4, 8},
                 {"grey_alpha_16", 4, 16}, {"rgba_8", 6, 8},       {"rgba_16", 6, 16}};
    // Static because the entries returned are made from c_str() pointers into these strings. It is
    // filled on the first call and not changed afterwards, since growing it could move the
    // strings.
    static std::vector<std::string> names;
    std::vector<PngKind> out;
    if (names.empty())
        for (const auto& k : kinds)
            for (const char* order : {"", "_interlaced"})
                names.push_back(std::string(k.name) + order);
    // Walks names in the order they were added: for each kind the plain name, then the interlaced
    // one.
    size_t i = 0;
    for (const auto& k : kinds)
        for (bool interlaced : {false, true})
            out.push_back({names[i++].c_str(), k.colour, k.depth, interlaced});
    return out;
}

namespace {

void png_chunk(PictureBytes& b, const char* type, const uint8_t* data, size_t n)
{
    be32(b, (uint32_t)n);
    // Taken after the length field, since the checksum covers the type and the data but not the
    // length. The length in turn counts the data alone.
    const size_t start = b.size();
    put(b, std::string(type, 4));
    if (n)
        b.insert(b.end(), data, data + n);
    be32(b, (uint32_t)crc32(0, b.data() + start, (uInt)(b.size() - start)));
}

int png_channels(int colour) { return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }

// The rows of the pixels (x0 + i * dx, y0 + j * dy), each after filter
// byte 0, samples packed from the high bits as PNG packs them.
void png_rows(PictureBytes& out, const PngKind& k, int w, int h, int x0, int y0, int dx, int dy)
{
    const int channels = png_channels(k.colour);
    const uint32_t top = (1u << k.depth) - 1;
    for (int y = y0; y < h; y += dy) {
        out.push_back(0);
        uint32_t bits = 0, held = 0;
        for (int x = x0; x < w; x += dx)
            for (int c = 0; c < channels; c++) {
                // The value depends on the position in the full picture and not on the pass, so an
                // interlaced picture holds the same pixels as the plain one of its kind and size.
                const uint32_t v = ((uint32_t)x * 7u + (uint32_t)y * 13u + (uint32_t)c * 29u) * 2654435761u >> 8;
                if (k.depth == 16) {
                    out.push_back((uint8_t)(v >> 8));
                    out.push_back((uint8_t)v);
                } else {
                    // Depths of 1, 2, 4 and 8 divide a byte evenly, so bits lands exactly on 8. At
                    // depth 2 the samples 1, 2, 3, 0 make 6C.
                    held = held << k.depth | (v & top);
                    bits += (uint32_t)k.depth;
                    if (bits == 8) {
                        out.push_back((uint8_t)held);
                        bits = held = 0;
                    }
                }
            }
        // A row ends on a whole byte: three samples of 2 bits leave 6 bits, which move up by 2
        // with zeros below. The next row starts with an empty byte.
        if (bits)
            out.push_back((uint8_t)(held << (8 - bits)));
    }
}

} // namespace

// data becomes the IDAT chunk as it is, neither packed here nor compared with w and h, so the
// caller supplies the zlib stream, sound or damaged.
PictureBytes png_rgb_with_data(int w, int h, const PictureBytes& data)
{
    PictureBytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    PictureBytes ihdr;
    be32(ihdr, (uint32_t)w);
    be32(ihdr, (uint32_t)h);
    put(ihdr, {8, 2, 0, 0, 0});
    png_chunk(b, "IHDR", ihdr.data(), ihdr.size());
    png_chunk(b, "IDAT", data.data(), data.size());
    png_chunk(b, "IEND", nullptr, 0);
    return b;
}

PictureBytes png_of_kind(const PngKind& k, int w, int h, long long surplus)
{
    PictureBytes raw;
    if (!k.interlaced) {
        png_rows(raw, k, w, h, 0, 0, 1, 1);
    } else {
        // The seven Adam7 passes: pass p takes every dx[p]-th column from x0[p] and every dy[p]-th
        // row from y0[p].
        static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
        static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        // A pass without pixels must add nothing, not even filter bytes. A 1 x 1 picture has only
        // the first pass, and one 4 wide skips the second, which starts at column 4.
        for (int p = 0; p < 7; p++)
            if (w > x0[p] && h > y0[p])
                png_rows(raw, k, w, h, x0[p], y0[p], dx[p], dy[p]);
    }
    // A surplus changes the rows before packing, so the zlib stream stays whole while it unpacks
    // to too many or too few bytes. A cut longer than the data leaves it empty.
    if (surplus >= 0)
        raw.resize(raw.size() + (size_t)surplus, 0);
    else
        raw.resize(raw.size() - std::min(raw.size(), (size_t)-surplus));
    // Goes in as the room available and comes back as the bytes used, hence the second resize. An
    // empty result means that packing failed.
    uLongf packed_size = compressBound((uLong)raw.size());
    PictureBytes packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), (uLong)raw.size(), 9) != Z_OK)
        return {};
    packed.resize(packed_size);

    PictureBytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    PictureBytes ihdr;
    be32(ihdr, (uint32_t)w);
    be32(ihdr, (uint32_t)h);
    put(ihdr, {(uint8_t)k.depth, (uint8_t)k.colour, 0, 0, (uint8_t)(k.interlaced ? 1 : 0)});
    png_chunk(b, "IHDR", ihdr.data(), ihdr.size());
    // The palette has an entry for each index the depth can express, 16 at depth 4, so no pixel
    // points past its end. It has to come before the first IDAT.
    if (k.colour == 3) {
        PictureBytes palette;
        for (int i = 0; i < 1 << k.depth; i++)
            put(palette, {(uint8_t)(i * 37), (uint8_t)(i * 91), (uint8_t)(i * 53)});
        png_chunk(b, "PLTE", palette.data(), palette.size());
    }
    // One zlib stream is spread over several chunks: 10000 bytes go out as 4096, 4096 and 1808, so
    // a reader has to join them.
    for (size_t at = 0; at < packed.size(); at += 4096)
        png_chunk(b, "IDAT", packed.data() + at, std::min<size_t>(4096, packed.size() - at));
    png_chunk(b, "IEND", nullptr, 0);
    return b;
}

} // namespace kvtest
