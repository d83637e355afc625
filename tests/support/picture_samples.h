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

} // namespace kvtest

#endif
