/* A native open-file prompt: zenity or kdialog, run by argument vector
 * (never a shell) when one is on PATH, in a UTF-8 locale (the player's when
 * it is one, else C.UTF-8) so that the path it prints is the one picked.
 * Without either, or while headless, the answer is "no dialog" so the
 * caller can fall back to something else. */
#ifndef KESTROVAN_PLATFORM_FILE_DIALOG_H
#define KESTROVAN_PLATFORM_FILE_DIALOG_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* One entry of a filter list: a description and its patterns separated by
 * ';' (for example "*.cue;*.bin"). The first entry is preselected. */
typedef struct PlatformFileFilter {
    const char* description;
    const char* patterns;
} PlatformFileFilter;

enum {
    PLATFORM_DIALOG_PICKED = 1,
    PLATFORM_DIALOG_CANCELLED = 0,
    PLATFORM_DIALOG_NONE = -1 /* no dialog program, headless, or it failed to start */
};

/* Ask for an existing file. On PLATFORM_DIALOG_PICKED, out holds the path
 * (NUL-terminated); otherwise out is left as it was. An answer that cannot
 * be used as it stands (one the system cannot open whole, that does not
 * fit out_size, or that does not name what was asked for) counts as
 * cancelled, and the player is told why in a warning (launcher_warning,
 * titled as the dialog). */
int32_t platform_open_file_dialog(const char* title, const PlatformFileFilter* filters, int32_t filter_count,
                                  char* out, uint64_t out_size);

/* Ask for an existing folder; results as above. */
int32_t platform_select_folder_dialog(const char* title, char* out, uint64_t out_size);
/* Ask for a file to write, in a folder that exists. When the answer names
 * an existing file the player is asked, by that name, whether to replace
 * it; no is a cancel. Results as above. */
int32_t platform_save_file_dialog(const char* title, const PlatformFileFilter* filters, int32_t filter_count,
                                  char* out, uint64_t out_size);
/* 1 when zenity or kdialog is on PATH, else 0. */
int32_t platform_file_dialog_available(void);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
/* platform_open_file_dialog with the answer whole into out (any path the
 * system opens). */
int32_t platform_open_file_dialog(const char* title, const PlatformFileFilter* filters, int32_t filter_count,
                                  std::string& out);
#endif

#endif
