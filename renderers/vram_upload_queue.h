/* Pending CPU-to-GPU upload rectangles of a hardware renderer, and the
 * split of a VRAM rectangle at the right and bottom edges. Both hardware
 * backends queue their CPU writes here; only the capacity differs. */
#ifndef KESTROVAN_RENDERERS_VRAM_UPLOAD_QUEUE_H
#define KESTROVAN_RENDERERS_VRAM_UPLOAD_QUEUE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define VRAM_UPLOAD_QUEUE_MAX 64

/* Inclusive VRAM pixel bounds. */
typedef struct UploadRect {
    int32_t x0, y0, x1, y1;
    int32_t used;
} UploadRect;

typedef struct UploadQueue {
    UploadRect rects[VRAM_UPLOAD_QUEUE_MAX];
    int32_t n;
    int32_t cap; /* 1..VRAM_UPLOAD_QUEUE_MAX */
} UploadQueue;

void upload_queue_init(UploadQueue* q, int32_t cap);
void upload_queue_clear(UploadQueue* q);

/* Queues (x0, y0)-(x1, y1). The right and bottom edges are cut to VRAM and
 * an empty rectangle is dropped. The first pending rectangle that contains
 * it, lies inside it, or shares its rows (columns) and overlaps or touches
 * it side by side (above or below) takes it; otherwise it is appended. A
 * full queue is first emptied through `flush` when `ready`, else every
 * pending rectangle and the new one collapse into their bounding box. */
void upload_queue_add(UploadQueue* q, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t ready,
                      void (*flush)(void));

/* Splits w x h pixels from (x AND 1023, y AND 511), w and h cut to 1024 and
 * 512, into the pieces that wrap past the right and bottom edges, in the
 * order main, right-wrapped, bottom-wrapped, corner. Returns the count
 * (0 for an empty size). */
int32_t vram_wrap_split(int32_t x, int32_t y, int32_t w, int32_t h, UploadRect out[4]);

/* Queues the pieces of a transfer that may wrap (vram_wrap_split). */
void upload_queue_add_transfer(UploadQueue* q, int32_t x, int32_t y, int32_t w, int32_t h, int32_t ready,
                               void (*flush)(void));

/* Widens a box to include (x0, y0)-(x1, y1); an unused box becomes it. */
void vram_box_merge(UploadRect* box, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

/* Bounding box of the pending rectangles; 0 when none is pending. */
int32_t upload_queue_bounds(const UploadQueue* q, UploadRect* out);

PSX_EXTERN_C_END

#endif
