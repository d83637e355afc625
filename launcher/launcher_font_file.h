/* Font files for the launcher's text. Dear ImGui builds its glyphs with
 * stb_truetype, which trusts every offset and count a font file holds: a
 * damaged file makes it read past the font's bytes or stop the process on
 * one of its asserts. Each file is therefore read whole and bounded through
 * the platform's regular-file read, and its structures are checked before
 * the bytes are handed to ImGui. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_FONT_FILE_H
#define KESTROVAN_LAUNCHER_LAUNCHER_FONT_FILE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* What the font builder is asked to draw from one face: the code point
 * ranges as Dear ImGui takes them (pairs of first and last code point,
 * ended by a zero), the pixel height and the oversampling across and down.
 * The builder reads the face only for these code points. */
typedef struct LauncherFontUse {
    const uint16_t* ranges;
    float pixel_height;
    int32_t oversample_h, oversample_v;
} LauncherFontUse;

/* 1 when face `face` of the TrueType/OpenType file or collection in data
 * can be handed to the font builder for `use`: the header and table
 * directory lie inside the data; head, hhea, hmtx, maxp, cmap and either
 * loca with glyf or CFF are present and hold what the builder reads from
 * them; the character map answers every code point of the use's ranges with
 * reads inside the data and a glyph the font has; each glyph so reached is
 * laid out inside its own bytes (TrueType outlines, with the parts of a
 * composite glyph) or its drawing program runs, to its end or to where the
 * builder gives up on it, within bounds on steps, subroutine calls and
 * points, and without what stops the builder (CFF outlines); and the builder's work for the use (each glyph's outline
 * with every part of a composite it visits, its flattened edges across the
 * rows and columns of its bitmap, once per code point that maps to it)
 * stays within what real fonts of that many code points ask for. Else 0, with *why (when not null) naming the fault.
 * *work (when not null) receives the work counted, in the check's units. */
int32_t launcher_font_check(const uint8_t* data, uint64_t size, int32_t face, const LauncherFontUse* use,
                            uint64_t* work, const char** why);

/* Reads the font file at path (a regular file of 1 to max_bytes bytes,
 * opened without blocking) and checks face `face` for `use` as above.
 * Returns the malloc'd bytes (the caller frees them) with their count in
 * *size, or null with *why naming the reason; *why stays null when no file
 * is there. */
uint8_t* launcher_font_read(const char* path, uint64_t max_bytes, int32_t face, const LauncherFontUse* use,
                            uint64_t* size, const char** why);

PSX_EXTERN_C_END

#endif
