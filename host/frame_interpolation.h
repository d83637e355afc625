/* Presentation-only smoothing of 30 FPS pictures: the software renderer's
 * 60 FPS smoothing and two-frame blending, and the interpolation schedule
 * that spreads several presents over one guest frame for the OpenGL
 * presenter. None of it changes guest timing. */
#ifndef KESTROVAN_HOST_FRAME_INTERPOLATION_H
#define KESTROVAN_HOST_FRAME_INTERPOLATION_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Times in performance-counter ticks. */
typedef struct FrameInterpolationSchedule {
    double chain_end;
    double next_present;
    double source_start;
    double source_end;
    double present_period; /* 0: inactive */
} FrameInterpolationSchedule;

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s);
int32_t frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now, uint64_t frequency,
                                           double source_fps, double present_fps);
int32_t frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now, uint64_t* present_time,
                                          float* weight);
uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s);

/* 60 FPS smoothing of the software renderer (switched by g_smooth_60fps,
 * a module setting). */

typedef struct Smooth60State {
    uint32_t* prev; /* last picture as rendered, never a blended one */
    uint32_t prev_cap;
    uint64_t prev_hash;
    uint32_t width;
    uint32_t height;
    bool valid;
    bool repeat_pending;
    bool announced;
} Smooth60State;

extern Smooth60State g_smooth_60_state;

/* May rewrite the picture in place with the blend of the previous one. */
void smooth_60_present(uint32_t* pixels, uint32_t width, uint32_t height, bool eligible);
void smooth_60_reset(void);
/* Change-detection hash over about 4096 samples. */
uint64_t smooth_60_hash(const uint32_t* pixels, uint32_t count);
int32_t psx_smooth_60fps_set(int32_t on);

/* Two-frame blending (PSX_FRAME_BLEND), for pictures of at most
 * FRAME_BLEND_MAX_PIXELS pixels. */
#define FRAME_BLEND_MAX_PIXELS 327680u
void frame_blend_apply(uint32_t* pixels, uint32_t count);
/* Forgets the previous picture: the next one is shown unblended. */
void frame_blend_reset(void);

/* Even blend of two opaque pixels without unpacking the channels. */
static inline uint32_t present_blend_pixel(uint32_t a, uint32_t b)
{
    return (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu)) | 0xFF000000u;
}

PSX_EXTERN_C_END

#endif
