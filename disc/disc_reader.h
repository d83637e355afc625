/* The flat disc interface through which the CD-ROM controller reads disc
 * images. A handle is one open image; every function accepts a null
 * handle. Sectors read here pass through the mods' disc patches. */
#ifndef KESTROVAN_DISC_DISC_READER_H
#define KESTROVAN_DISC_DISC_READER_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef void* IsoHandle;

/* New handle, or null when the image does not open. This is the drive's
 * mount: what an image lacks (a partial last sector), or why it was
 * refused when the reader can say, goes to standard error in one line. */
IsoHandle iso_open(const char* path);
/* 1 with 2048 bytes of user data, else 0. */
int32_t iso_read_sector(IsoHandle h, int32_t lba, uint8_t* out);
/* 1 with the raw 2352-byte sector; 0 when out_len < 2352 or the image
 * holds no raw sectors (use iso_read_sector then). */
int32_t iso_read_raw_sector(IsoHandle h, int32_t lba, uint8_t* out, int32_t out_len);
int32_t iso_sector_count(IsoHandle h);
/* 1 for a null handle: a drive without disc still reports a track. */
int32_t iso_track_count(IsoHandle h);
int32_t iso_track_start_lba(IsoHandle h, int32_t track);
int32_t iso_track_pregap_lba(IsoHandle h, int32_t track);
int32_t iso_track_is_audio(IsoHandle h, int32_t track);
void iso_close(IsoHandle h);

PSX_EXTERN_C_END

#endif
