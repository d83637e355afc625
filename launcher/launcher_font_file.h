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

/* 1 when face `face` of the TrueType/OpenType file or collection in data
 * can be handed to the font builder: the header and table directory lie
 * inside the data; head, hhea, hmtx, maxp, cmap and either loca with glyf
 * or CFF are present and hold what the builder reads from them; the
 * character map answers every code point of the Basic Multilingual Plane
 * with reads inside the data and a glyph the font has; each glyph so
 * reached (with the parts of a composite glyph) is laid out inside its own
 * bytes (TrueType outlines) or is found through CFF indexes, dictionaries
 * and a FDSelect inside the CFF table. The drawing programs of CFF glyphs
 * are not followed. Else 0, with *why (when not null) naming the fault. */
int32_t launcher_font_check(const uint8_t* data, uint64_t size, int32_t face, const char** why);

/* Reads the font file at path (a regular file of 1 to max_bytes bytes,
 * opened without blocking) and checks face `face` as above. Returns the
 * malloc'd bytes (the caller frees them) with their count in *size, or null
 * with *why naming the reason; *why stays null when no file is there. */
uint8_t* launcher_font_read(const char* path, uint64_t max_bytes, int32_t face, uint64_t* size, const char** why);

PSX_EXTERN_C_END

#endif
