/* What the hardware renderers need to know about a 24-bit display when
 * the CPU writes VRAM: the band of halfwords it scans out, and whether a
 * transfer is a frame of the displayed picture (a movie frame, presented
 * from the CPU VRAM and not worth uploading). */
#ifndef KESTROVAN_RENDERERS_DEPTH24_UPLOAD_H
#define KESTROVAN_RENDERERS_DEPTH24_UPLOAD_H

#include "gpu/gpu.h"
#include "renderers/vram_upload_queue.h"

PSX_EXTERN_C_BEGIN

/* The displayed band in VRAM halfwords (three bytes per pixel, at least 8
 * halfwords wide and one row high), cut at the right and bottom edges;
 * 0 when nothing is left. */
int32_t depth24_scanout_band(const GpuDisplayInfo* display, UploadRect* out);

/* 1 when a w x h transfer at (x, y) is larger than 256 in one direction,
 * overlaps the displayed band and has the size of a frame of it (about
 * the band's rows and at least three quarters of its width, or at least
 * half its area). */
int32_t depth24_transfer_is_frame(const GpuDisplayInfo* display, int32_t x, int32_t y, int32_t w, int32_t h);

PSX_EXTERN_C_END

#endif
