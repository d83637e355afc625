/* The launcher's blank memory card: a formatted, empty 128 KiB PlayStation
 * card image that the card device and the card summary accept. */
#ifndef KESTROVAN_LAUNCHER_MEMCARD_FORMAT_H
#define KESTROVAN_LAUNCHER_MEMCARD_FORMAT_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Writes the image to path: 0 when all of it reached the disk, -1
 * otherwise. An existing card there is replaced only once the new image is
 * complete, so a failed write leaves the old card as it was. */
int32_t ostrelui_memcard_format_file(const char* path);

PSX_EXTERN_C_END

#endif
