#include "overlays/host_osd.h"

#include <cstdio>

static char s_message[64];
static uint32_t s_message_ms = 0;
static char s_status[96];

void host_osd_push(const char* text, uint32_t duration_ms)
{
    snprintf(s_message, sizeof s_message, "%s", text ? text : "");
    s_message_ms = duration_ms;
}

void host_osd_set_status(const char* text) { snprintf(s_status, sizeof s_status, "%s", text ? text : ""); }

void host_osd_draw_sdl(void* renderer) { (void)renderer; }

const char* host_osd_last_message(void) { return s_message; }
const char* host_osd_status(void) { return s_status; }

/* Until text is rasterised, only images handed in through the test seam
 * are shown. */
static const uint32_t* s_test_msg = nullptr;
static int32_t s_test_msg_w = 0, s_test_msg_h = 0;
static const uint32_t* s_test_vol = nullptr;
static int32_t s_test_vol_w = 0, s_test_vol_h = 0;
static bool s_needs_clear = false;

void host_osd_test_set_images(const uint32_t* message, int32_t width, int32_t height, const uint32_t* volume,
                              int32_t volume_width, int32_t volume_height)
{
    s_test_msg = message;
    s_test_msg_w = width;
    s_test_msg_h = height;
    s_test_vol = volume;
    s_test_vol_w = volume_width;
    s_test_vol_h = volume_height;
}

static int32_t hand_out(const uint32_t* src, int32_t w, int32_t h, const uint32_t** pixels, int32_t* width,
                        int32_t* height)
{
    const bool shown = src && w > 0 && h > 0;
    if (pixels)
        *pixels = shown ? src : nullptr;
    if (width)
        *width = shown ? w : 0;
    if (height)
        *height = shown ? h : 0;
    if (shown)
        s_needs_clear = true;
    return shown ? 1 : 0;
}

int32_t host_osd_image(const uint32_t** pixels, int32_t* width, int32_t* height)
{
    return hand_out(s_test_msg, s_test_msg_w, s_test_msg_h, pixels, width, height);
}

int32_t host_osd_volume_image(const uint32_t** pixels, int32_t* width, int32_t* height)
{
    return hand_out(s_test_vol, s_test_vol_w, s_test_vol_h, pixels, width, height);
}

static bool overlay_shown(void) { return (s_test_msg && s_test_msg_w > 0) || (s_test_vol && s_test_vol_w > 0); }

int32_t host_osd_needs_present(void) { return overlay_shown() || s_needs_clear ? 1 : 0; }

int32_t host_osd_present_done(void)
{
    const bool shown = overlay_shown();
    if (!shown)
        s_needs_clear = false;
    return shown ? 1 : 0;
}
