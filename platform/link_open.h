/* Opens a web link in the desktop's browser through xdg-open, started from
 * an argument vector (never a shell) with the link as its one argument. */
#ifndef KESTROVAN_PLATFORM_LINK_OPEN_H
#define KESTROVAN_PLATFORM_LINK_OPEN_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* 1 for an http:// or https:// link with something after the scheme and
 * no blank or control character; else 0. */
int32_t platform_link_acceptable(const char* url);
/* Starts xdg-open for an acceptable link and returns 1; without the link
 * being acceptable, or without xdg-open on PATH or when it cannot be
 * started, writes one line on standard error and returns 0. The child is
 * reaped in the background. */
int32_t platform_open_link(const char* url);

/* Shows a folder in the desktop's file manager: xdg-open with the folder's
 * absolute path as its one argument. 1 started; 0 (with one line on
 * standard error) when the folder does not exist or xdg-open cannot be
 * started. */
int32_t platform_open_folder(const char* path);

PSX_EXTERN_C_END

#endif
