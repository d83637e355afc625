// Picture files for the tests of picture loading: small whole pictures in
// the formats an image library knows besides the kit's TGA and PNG, a
// Radiance HDR file cut inside its first compressed row (the packaged
// library's HDR reader loops for ever on it), and TGA headers with as many
// bytes after them as a test wants.
#ifndef KESTROVAN_TESTS_SUPPORT_PICTURE_SAMPLES_H
#define KESTROVAN_TESTS_SUPPORT_PICTURE_SAMPLES_H

#include <cstdint>
#include <ostream>
#include <vector>

namespace kvtest {

using PictureBytes = std::vector<uint8_t>;

struct ForeignPicture {
    const char* name;
    PictureBytes bytes;
};

inline void PrintTo(const ForeignPicture& p, std::ostream* os) { *os << p.name; }

// One of each: HDR (the cut one), PSD, GIF, PIC, PNM, BMP, JPEG. All but the
// HDR file are whole pictures a full image library decodes.
std::vector<ForeignPicture> foreign_pictures();

// A TGA header: type 2 (true colour), 3 (grey), 10 or 11 (their run-length
// forms), or 1 and 9 (colour-mapped, with a palette of 16 entries of 24
// bits after the header), top-left origin.
PictureBytes tga_header(int type, int width, int height, int bits);
// The header followed by pixel bytes of one colour: a plain type with all
// of its pixels, a run-length type with whole packets of 128 repeats.
PictureBytes tga_whole(int type, int width, int height, int bits);

// A kind of PNG: colour type (0 grey, 2 RGB, 3 palette, 4 grey and alpha,
// 6 RGBA), bits a sample, and whether its rows are stored in the seven
// interlaced passes.
struct PngKind {
    const char* name;
    int colour, depth;
    bool interlaced;
};
inline void PrintTo(const PngKind& k, std::ostream* os) { *os << k.name; }

// Every colour type at every depth PNG allows, each plain and interlaced.
std::vector<PngKind> png_kinds();

// A PNG of that kind, width x height, its samples a fixed pattern (a
// palette of 2^depth entries for a palette picture), its image data
// deflated by zlib and split over chunks of at most 4 KiB. With a surplus,
// that many zero bytes follow the rows in the inflated data; a negative
// surplus leaves that many bytes of the rows out. A surplus of megabytes
// of zeros costs a few kilobytes of file.
PictureBytes png_of_kind(const PngKind& kind, int width, int height, long long surplus = 0);

// A PNG of width x height RGB pixels of 8 bits a sample whose one image
// data chunk holds data as it stands.
PictureBytes png_rgb_with_data(int width, int height, const PictureBytes& data);

} // namespace kvtest

#endif
