/* The system open-file dialog as the runtime's menus ask for it: a title,
 * the accepted patterns ("*.cue" ...) with one description, and the chosen
 * path, whole. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_PICK_FILE_H
#define KESTROVAN_LAUNCHER_LAUNCHER_PICK_FILE_H

#include <cstdint>
#include <string>

/* 1 with the chosen path in out; 0 (out empty) when cancelled, when no
 * dialog program is there, when the system cannot open the path whole (the
 * dialog refuses it by name), or when the file matches none of the
 * patterns (refused with a warning box). */
int32_t launcher_pick_file(const char* title, const char* const* patterns, int32_t pattern_count,
                           const char* description, std::string& out);

#endif
