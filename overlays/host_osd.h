/* The on-screen display of the host frame: one transient message (a toast),
 * one persistent status line and the vertical volume bar, each rasterised
 * on the CPU into an ARGB8888 image (0xAARRGGBB, rows packed) that every
 * presenter composites over its frame in the order text, volume, rewind
 * browser, menu. Time is SDL's millisecond tick truncated to 32 bits;
 * expiry compares by signed difference, so it survives the counter's wrap.
 * Main thread only. */
#ifndef KESTROVAN_OVERLAYS_HOST_OSD_H
#define KESTROVAN_OVERLAYS_HOST_OSD_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct SDL_Renderer SDL_Renderer;

/* The 8 x 8 font of the display for the characters 32 to 126: one byte per
 * row from the top, bit 0 the leftmost pixel (the IBM PC shapes of the
 * public-domain font8x8 basic set). */
extern const uint8_t FONT8X8[95][8];

/* Fills the outputs of an image getter (each may be null); returns
 * whether there is an image. */
static inline int32_t host_osd_image_out(void** pixels, int32_t* width, int32_t* height, const void* image, int32_t w,
                                         int32_t h)
{
    if (pixels)
        *pixels = (void*)image;
    if (width)
        *width = image ? w : 0;
    if (height)
        *height = image ? h : 0;
    return image ? 1 : 0;
}

/* Back to the start state: nothing shown, volume 100, textures forgotten
 * (not destroyed: their renderer may be gone). */
void host_osd_init(void);

/* Shows text (cut to 63 characters) for duration_ms, 2000 ms when 0 or
 * negative, replacing the message showing. Null or empty text is ignored. */
void host_osd_push(const char* text, int32_t duration_ms);
/* A non-empty text becomes the status line; null or empty removes it. */
void host_osd_set_status(const char* text);
/* Shows the volume bar at percent (clamped 0..100) without changing the
 * host volume. */
void host_osd_show_volume(int32_t percent, int32_t duration_ms);

/* Whether a present is needed although the guest frame did not change:
 * while a menu, the rewind browser or an overlay shows, and once more after
 * the last overlay went, so that it is erased. */
int32_t host_osd_needs_present(void);
/* The text image (message, else status line), rasterised first when
 * needed. 0 with null / 0 outputs when nothing shows. Any output may be
 * null. The pixels belong to the module until its next call. */
int32_t host_osd_image(void** pixels, int32_t* width, int32_t* height);
/* The volume bar image (32 x 240) while it shows. */
int32_t host_osd_volume_image(void** pixels, int32_t* width, int32_t* height);
/* A presenter drew the overlays; returns whether any is still active. */
int32_t host_osd_present_done(void);

/* One overlay image and where it goes on a W x H target. */
typedef struct HostOsdLayer {
    const uint32_t* pixels;
    int32_t width, height;
    float x, y, w, h;
} HostOsdLayer;
enum { HOST_OSD_LAYER_TEXT = 0, HOST_OSD_LAYER_VOLUME = 1, HOST_OSD_LAYER_REWIND = 2, HOST_OSD_LAYER_MENU = 3 };
/* Every overlay showing now, placed on a W x H target: the text at the
 * top left, the volume bar against the right edge, the rewind browser
 * sliding up from the bottom, the menu over everything. out[k] is layer k
 * (HOST_OSD_LAYER_*); a layer that does not show has null pixels. Returns
 * the number of layers that show. The presenters all place by this. */
int32_t host_osd_layers(int32_t target_w, int32_t target_h, HostOsdLayer out[4]);
/* Composites the layers into the SDL renderer's current target (its
 * logical size when one is set); a null renderer does nothing. */
void host_osd_draw_sdl(SDL_Renderer* renderer);
/* Destroys the textures made for this renderer; call before destroying
 * it, so that a later renderer at the same address never meets them. */
void host_osd_release_renderer(SDL_Renderer* renderer);

/* The message showing ("" when none) and the status line (tests, logs). */
const char* host_osd_last_message(void);
const char* host_osd_status(void);

PSX_EXTERN_C_END

#endif
