/*
 * Gathers the VRAM areas that the CPU has changed into a short list of inclusive rectangles that
 * await upload. A transfer is first cut where it wraps round VRAM, and its pieces then go one by
 * one to upload_queue_add, which merges, appends or collapses them. The state lives in the
 * caller's UploadQueue; upload_queue_init must run on it first, because the other functions rely
 * on n and cap as they find them.
 */
#include "renderers/vram_upload_queue.h"

void upload_queue_init(UploadQueue* q, int32_t cap)
{
    q->cap = cap < 1 ? 1 : (cap > VRAM_UPLOAD_QUEUE_MAX ? VRAM_UPLOAD_QUEUE_MAX : cap);
    q->n = 0;
}

void upload_queue_clear(UploadQueue* q)
{
    // The loop is bounded by n, so the used marks must go before n is zeroed.
    for (int32_t i = 0; i < q->n; i++)
        q->rects[i].used = 0;
    q->n = 0;
}

static inline int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }
static inline int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }

/* 1 when r took n (unchanged, replaced or grown). */
static int merge_into(UploadRect* r, const UploadRect& n)
{
    if (r->x0 <= n.x0 && r->y0 <= n.y0 && r->x1 >= n.x1 && r->y1 >= n.y1)
        return 1;
    if (n.x0 <= r->x0 && n.y0 <= r->y0 && n.x1 >= r->x1 && n.y1 >= r->y1) {
        *r = n;
        return 1;
    }
    // Bounds are inclusive, so the + 1 and - 1 let rectangles that merely touch join: x 0..15
    // takes x 16..31 on the same rows and becomes 0..31. Equal rows keep the union exact.
    if (r->y0 == n.y0 && r->y1 == n.y1 && n.x0 <= r->x1 + 1 && n.x1 >= r->x0 - 1) {
        r->x0 = min32(r->x0, n.x0);
        r->x1 = max32(r->x1, n.x1);
        return 1;
    }
    if (r->x0 == n.x0 && r->x1 == n.x1 && n.y0 <= r->y1 + 1 && n.y1 >= r->y0 - 1) {
        r->y0 = min32(r->y0, n.y0);
        r->y1 = max32(r->y1, n.y1);
        return 1;
    }
    return 0;
}

void upload_queue_add(UploadQueue* q, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t ready,
                      void (*flush)(void))
{
    x1 = min32(x1, 1023);
    y1 = min32(y1, 511);
    if (x1 < x0 || y1 < y0)
        return;
    const UploadRect n{x0, y0, x1, y1, 1};
    for (int32_t i = 0; i < q->n; i++)
        if (merge_into(&q->rects[i], n))
            return;
    if (q->n >= q->cap) {
        /* A flush that could not upload leaves its rectangles queued; they
         * then collapse with the new one rather than be lost. */
        if (ready && flush)
            flush();
        // flush gets no queue argument, so whether it made room shows only in n, which is read
        // again.
        if (q->n >= q->cap) {
            UploadRect box;
            upload_queue_bounds(q, &box);
            box.x0 = min32(box.x0, n.x0);
            box.y0 = min32(box.y0, n.y0);
            box.x1 = max32(box.x1, n.x1);
            box.y1 = max32(box.y1, n.y1);
            upload_queue_clear(q);
            q->rects[0] = box;
            q->n = 1;
            return;
        }
    }
    q->rects[q->n++] = n;
}

int32_t vram_wrap_split(int32_t x, int32_t y, int32_t w, int32_t h, UploadRect out[4])
{
    if (w <= 0 || h <= 0)
        return 0;
    const int32_t x0 = x & 1023, y0 = y & 511;
    // Cutting to the VRAM size keeps the pieces apart: x0 = 1000 with w = 1024 gives 1000..1023
    // and 0..999 (1000 + 1024 - 1025), which do not overlap.
    w = min32(w, 1024);
    h = min32(h, 512);
    const int32_t xe = min32(x0 + w, 1024) - 1, ye = min32(y0 + h, 512) - 1;
    const bool wrap_x = x0 + w > 1024, wrap_y = y0 + h > 512;
    int32_t n = 0;
    out[n++] = UploadRect{x0, y0, xe, ye, 1};
    if (wrap_x)
        out[n++] = UploadRect{0, y0, x0 + w - 1025, ye, 1};
    if (wrap_y)
        out[n++] = UploadRect{x0, 0, xe, y0 + h - 513, 1};
    if (wrap_x && wrap_y)
        out[n++] = UploadRect{0, 0, x0 + w - 1025, y0 + h - 513, 1};
    return n;
}

void upload_queue_add_transfer(UploadQueue* q, int32_t x, int32_t y, int32_t w, int32_t h, int32_t ready,
                               void (*flush)(void))
{
    UploadRect parts[4];
    const int32_t n = vram_wrap_split(x, y, w, h, parts);
    for (int32_t i = 0; i < n; i++)
        upload_queue_add(q, parts[i].x0, parts[i].y0, parts[i].x1, parts[i].y1, ready, flush);
}

void vram_box_merge(UploadRect* box, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (!box->used) {
        *box = UploadRect{x0, y0, x1, y1, 1};
        return;
    }
    box->x0 = min32(box->x0, x0);
    box->y0 = min32(box->y0, y0);
    box->x1 = max32(box->x1, x1);
    box->y1 = max32(box->y1, y1);
}

int32_t upload_queue_bounds(const UploadQueue* q, UploadRect* out)
{
    if (q->n <= 0) {
        *out = UploadRect{0, 0, 0, 0, 0};
        return 0;
    }
    UploadRect b = q->rects[0];
    for (int32_t i = 1; i < q->n; i++) {
        b.x0 = min32(b.x0, q->rects[i].x0);
        b.y0 = min32(b.y0, q->rects[i].y0);
        b.x1 = max32(b.x1, q->rects[i].x1);
        b.y1 = max32(b.y1, q->rects[i].y1);
    }
    b.used = 1;
    *out = b;
    return 1;
}
