// Text translation while the game runs: translation tables read from the
// game directory's "translations" folder, strings swapped at function
// dispatch, fixed-address text and VRAM glyph patches, and the report the
// debug server asks for. All state is process-wide and guarded by one lock.
#ifndef KESTROVAN_MODS_TEXT_XLATE_H
#define KESTROVAN_MODS_TEXT_XLATE_H

#include <cstdint>
#include <string>
#include <vector>

// Language (PSX_LANG wins), folder and capture switch (PSX_XLATE_CAPTURE),
// then loads the tables. An empty game_dir keeps the folder, an empty
// language the language.
void text_xlate_init(const std::string& game_dir, const std::string& language);
// Reloads when the language in force (PSX_LANG wins) changes.
void text_xlate_set_language(const std::string& language);
// The report as compact JSON for a query ("reload", "stats", "vpatch",
// "glyph", "todo", anything else: every captured string; null: "stats").
// Entries that do not fit are left out, so the text (NUL-terminated) is
// always whole JSON; returns its length, below size. 0 with nothing written
// for a null buffer or size <= 0, 0 with an empty text when even the empty
// report does not fit.
int32_t text_xlate_debug_json(const char* query, char* out, int32_t size);

// A Shift-JIS string read from guest RAM: at most 511 content bytes, ended
// by NUL or the end of RAM (term 1) or by FF FF (term 2).
struct SjRecord {
    uint8_t bytes[512];
    uint32_t length = 0;
    int32_t term = 0;
};
bool sj_read_record(const uint8_t* ram, uint32_t address, SjRecord& out);
// Whether a string looks like Japanese text worth listing for translators.
bool sj_capture_worthy(const uint8_t* bytes, uint32_t length);
// UTF-8 to Shift-JIS codes (lead byte first, or trail first when le).
std::vector<uint8_t> sj_transcode(const std::string& utf8, bool le);
// FNV-1a over the source bytes with the tables' own offset basis.
uint64_t text_xlate_source_hash(const uint8_t* bytes, size_t length);

// Paints the VRAM patches that lie inside the rectangle (all of them when
// force) whose pixels show the expected glyphs; how many were painted.
int32_t text_xlate_vram_patches_apply(int32_t x, int32_t y, int32_t w, int32_t h, bool force);

// Back to the start state: language "en", no folder, switches off, every
// table, capture record and counter empty.
void text_xlate_reset_for_tests();

#endif
