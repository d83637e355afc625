/* The launcher's store of PS1 gamepad bindings in input.ini: the global
 * mapping, up to 16 gamepad profiles keyed by GUID (display name, custom-name
 * flag, deadzone in percent, 24 sources each) and the remembered pads. Every
 * change rewrites the whole file; sections that are not the store's stay.
 *
 * Every operation takes the file's path (null means "input.ini") and loads
 * it first when the store holds another file or none. Changing operations
 * return 1 when the change was made and written, 0 when nothing was done
 * (no GUID, no free profile slot, out of range) and BINDS_WRITE_FAILED (-1)
 * when the file could not be written (the change stays in memory). */
#ifndef KESTROVAN_INPUT_PSX_PAD_BINDS_H
#define KESTROVAN_INPUT_PSX_PAD_BINDS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PSX_PAD_BINDS_INPUTS 24
#define PSX_PAD_BINDS_PROFILES 16

/* Forgets what was loaded and loads the file anew, repairing and rewriting
 * it when it is missing, has colliding d-pad entries or names no stick
 * input. Returns 0, or -1 when that rewrite failed. */
int32_t rui_psx_pad_binds_init(const char* path);
/* kind 1: gamepad button number index; kind 2: axis index, value < 0 for
 * its negative direction; any other kind unbinds. Replaces the input's
 * whole source list. */
int32_t rui_psx_pad_binds_set(const char* path, const char* guid, int32_t input, int32_t kind, int32_t index,
                              int32_t value);
int32_t rui_psx_pad_binds_reset(const char* path, const char* guid);
int32_t rui_psx_pad_binds_remember(const char* path, const char* guid, const char* name, int32_t deadzone);
int32_t rui_psx_pad_binds_save_profile(const char* path, const char* guid, const char* name, int32_t custom,
                                       int32_t deadzone);
int32_t rui_psx_pad_binds_rename(const char* path, const char* guid, const char* name);
int32_t rui_psx_pad_binds_delete(const char* path, const char* guid);
void rui_psx_pad_binds_label(const char* path, const char* guid, int32_t input, char* buf, int32_t size);
int32_t rui_psx_pad_binds_known_count(const char* path);
int32_t rui_psx_pad_binds_known_at(const char* path, int32_t n, char* guid, int32_t guid_size, char* name,
                                   int32_t name_size);
void rui_psx_pad_binds_name(const char* path, const char* guid, char* buf, int32_t size);
int32_t rui_psx_pad_binds_name_is_custom(const char* path, const char* guid);
int32_t rui_psx_pad_binds_deadzone(const char* path, const char* guid);

PSX_EXTERN_C_END

#endif
