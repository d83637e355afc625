/* Helpers shared by the launcher model's sources. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_MODEL_INTERNAL_H
#define KESTROVAN_LAUNCHER_LAUNCHER_MODEL_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_model.h"

/* Copies at most size - 1 bytes of src (null copies nothing) and always
 * terminates. */
void lm_copy_text(char* dst, size_t size, const char* src);

inline int32_t lm_clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline bool lm_has_text(const char* s) { return s && s[0] != '\0'; }

/* Effective path of roster disc i (override, else default, else ""). */
const char* lm_disc_effective_path(const LauncherModel* m, int32_t i);

/* 1 when path is non-empty and opens for reading. */
int32_t lm_file_readable(const char* path);

/* Pad-mode rule by source for one player index. */
void lm_apply_source_pad_mode(LauncherModel* m, int32_t p);

/* Player 1's default key names for the first twelve buttons. */
extern const char* const kP1Defaults[12];

#endif
