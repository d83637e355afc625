/*
 * Puts finished pixel images on the window through SDL's 2D renderer. A picture is uploaded to the
 * top-left of one oversized streaming texture, drawn into a logical area that SDL letterboxes,
 * overlaid with the on-screen display and presented. The source and destination rectangles of that
 * draw are kept, so the same texture content can be shown again while no new frame arrives.
 * Renderer, texture and staging buffer are made on demand by ensure_sw_sdl_present and live until
 * present_sw_shutdown, which also clears the cached state that describes them.
 */
#include "host/present_sw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/png_write.h"
#include "host/present_cadence.h"
#include "host/present_ring.h"
#include "machine/latency_ring.h"
#include "overlays/host_osd.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/gpu_vk_renderer.h"
#include "states/psx_rewind.h"
#include "states/psx_savestate_menu.h"

SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
uint32_t* sdl_pixel_buf = nullptr;
uint32_t sdl_pixel_cap = 0;
// Width of the logical area in scaled units: 853 for 16:9 at scale 1, 1706 at scale 2. It is
// computed only when the renderer is created here.
int32_t g_logical_w = 640;
bool s_sw_hold_valid = false;

// Part of the texture last drawn and where it went. They mean something only while s_sw_hold_valid
// is set and the texture still holds that picture.
static SDL_FRect s_sw_hold_src, s_sw_hold_dst;
// Sampling mode last set on the texture: 1 nearest, 0 linear, -1 not known, which makes the next
// picture set it.
static int32_t s_sw_scale_nearest = -1;
// Size the texture and staging buffer were made for.
static int32_t s_tex_w = 0, s_tex_h = 0;
// The texture that s_tex_w and s_tex_h were read from; a different pointer in sdl_texture makes
// texture_size_refresh measure again.
static SDL_Texture* s_tex_src = nullptr;

/* The widest frame: a 640-pixel display widened to the widest aspect a mod
 * may select (32:9), which is 8/3 of its 4:3 width. */
static const int32_t kMaxFrameWidth = (640 * 8 + 2) / 3;
// At scale 1 this makes 1707 x 512 pixels, the width being 1706.67 rounded up; at scale 4 it is
// 6828 x 2048.
static const int32_t kMaxFrameHeight = 512;
static uint32_t s_black_pad[kMaxFrameWidth * 4];

int32_t present_sw_scale(void)
{
    const int32_t s = g_video_scale;
    return s < 1 ? 1 : (s > 4 ? 4 : s);
}

/* The texture may have been made elsewhere (start-up) at another size:
 * what it really holds bounds every frame. */
static void texture_size_refresh(void)
{
    float w = 0.0f, h = 0.0f;
    if (sdl_texture && (s_tex_w <= 0 || s_tex_src != sdl_texture) && SDL_GetTextureSize(sdl_texture, &w, &h)) {
        s_tex_w = (int32_t)w;
        s_tex_h = (int32_t)h;
        s_tex_src = sdl_texture;
    }
}

// Without a texture this answers with the size one would be created at, so images can be built
// before a window exists.
int32_t present_sw_max_width(void)
{
    texture_size_refresh();
    return sdl_texture && s_tex_w > 0 ? s_tex_w : kMaxFrameWidth * present_sw_scale();
}

int32_t present_sw_max_height(void)
{
    texture_size_refresh();
    return sdl_texture && s_tex_h > 0 ? s_tex_h : kMaxFrameHeight * present_sw_scale();
}

// Vsync is asked for only when the frame period is known, frame interpolation is off and the
// cadence code leaves the pacing to the display.
static bool vsync_wanted(void)
{
    return g_video_vsync != 0 && g_frame_period_ms > 0.0 && !g_frame_interpolation && present_vsync_owns_cadence();
}

// Each object is checked on its own, so a call after a partial failure makes only what is still
// missing.
int32_t ensure_sw_sdl_present(void)
{
    if (!sdl_window)
        return -1;
    const int32_t s = present_sw_scale();
    if (!sdl_renderer) {
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        sdl_renderer = SDL_CreateRenderer(sdl_window, nullptr);
        // A renderer that refuses vsync is thrown away and a plain one is created below, so the
        // refusal costs the vsync but not the picture.
        if (sdl_renderer && vsync_wanted() && !SDL_SetRenderVSync(sdl_renderer, 1)) {
            SDL_DestroyRenderer(sdl_renderer);
            sdl_renderer = nullptr;
        }
        if (!sdl_renderer)
            sdl_renderer = SDL_CreateRenderer(sdl_window, nullptr);
        if (!sdl_renderer) {
            fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
            return -1;
        }
        // A zero or negative aspect gives no usable width and falls back to 640, the 4:3 width at
        // scale 1.
        g_logical_w = g_video_aspect_den > 0 ? s * g_video_aspect_num * 480 / g_video_aspect_den : 0;
        if (g_logical_w <= 0)
            g_logical_w = 640;
        SDL_SetRenderLogicalPresentation(sdl_renderer, g_logical_w, 480 * s, SDL_LOGICAL_PRESENTATION_LETTERBOX);
    }
    const int32_t tw = kMaxFrameWidth * s, th = kMaxFrameHeight * s;
    if (!sdl_texture) {
        sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, tw, th);
        if (!sdl_texture) {
            fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
            return -1;
        }
        s_tex_w = tw;
        s_tex_h = th;
        s_tex_src = sdl_texture;
        SDL_SetTextureScaleMode(sdl_texture, g_video_aa ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
        s_sw_scale_nearest = g_video_aa ? 0 : 1;
    }
    return present_sw_staging_ensure();
}

// Growing replaces the buffer: the old pixels are lost and pointers taken from sdl_pixel_buf
// earlier dangle. On failure the pointer is null and the capacity 0, so the next call tries again.
// A smaller scale keeps the larger buffer.
int32_t present_sw_staging_ensure(void)
{
    // Sized for the widest frame, not the 4:3 VRAM area: a wide frame of a
    // 640-pixel display is wider than 640. The scale may grow after the
    // first frame, and the buffer with it.
    const uint32_t n = (uint32_t)(kMaxFrameWidth * present_sw_scale()) * (uint32_t)(kMaxFrameHeight * present_sw_scale());
    if (sdl_pixel_buf && sdl_pixel_cap >= n)
        return 0;
    free(sdl_pixel_buf);
    sdl_pixel_cap = 0;
    sdl_pixel_buf = (uint32_t*)malloc((size_t)n * 4u);
    if (!sdl_pixel_buf) {
        fprintf(stderr, "failed to allocate %dx staging buffer\n", (int)present_sw_scale());
        return -1;
    }
    sdl_pixel_cap = n;
    return 0;
}

// Runs after drawing and before the present, because SDL does not promise the back buffer's
// content afterwards. Once a request is taken, present_shot_done is told the outcome, also when
// reading or writing failed.
static void present_shot_capture(void)
{
    std::string path;
    if (!present_shot_take(path))
        return;
    int w = 0, h = 0;
    uint8_t* rgb = platform_sdl_render_read_rgb24(sdl_renderer, &w, &h);
    int32_t ok = 0;
    if (rgb && w > 0 && h > 0)
        ok = png_write_rgb_replace(path.c_str(), rgb, (uint32_t)w, (uint32_t)h) == 0;
    free(rgb);
    present_shot_done(ok);
}

/* Presents what is drawn; three presents above 250 ms turn vsync off. */
static void present_now(void)
{
    const uint64_t t0 = SDL_GetPerformanceCounter();
    latency_ring_mark(2);
    SDL_RenderPresent(sdl_renderer);
    latency_ring_mark(3);
    const uint64_t freq = SDL_GetPerformanceFrequency();
    const uint64_t dt = SDL_GetPerformanceCounter() - t0;
    // Compared by multiplication to stay in integers: at a frequency of 1,000,000 a present of
    // 300,000 ticks gives 300,000,000 against 250,000,000 and counts as slow.
    if (freq == 0 || g_present_vsync_disabled || dt * 1000u <= freq * 250u)
        return;
    // A fast present does not reset the count here, so the three need not follow each other. If
    // SDL refuses, the flag stays clear and the next slow present asks again.
    if (++g_present_slow_count >= 3 && SDL_SetRenderVSync(sdl_renderer, 0))
        g_present_vsync_disabled = true;
}

void present_sw_image(const uint32_t* pixels, int32_t w, int32_t h, int32_t hd, bool pillarbox, bool depth24)
{
    if ((!sdl_renderer || !sdl_texture) && ensure_sw_sdl_present() != 0)
        return;
    // An image larger than the texture is dropped whole, and the held frame stays as it was.
    if (!pixels || w <= 0 || h <= 0 || w > present_sw_max_width() || h > present_sw_max_height())
        return;
    const int32_t s = present_sw_scale();
    SDL_Rect rect = {0, 0, w, h};
    SDL_UpdateTexture(sdl_texture, &rect, pixels, w * 4);
    if (h < s_tex_h) {
        // Linear sampling must never read stale texels under the picture.
        const int32_t n = w < (int32_t)(sizeof s_black_pad / 4) ? w : (int32_t)(sizeof s_black_pad / 4);
        // Filled at first use; a zero first entry means not yet filled, since opaque black is
        // nonzero.
        if (s_black_pad[0] == 0)
            for (uint32_t& p : s_black_pad)
                p = 0xFF000000u;
        SDL_Rect pad = {0, h, n, 1};
        SDL_UpdateTexture(sdl_texture, &pad, s_black_pad, n * 4);
    }
    SDL_FRect dst;
    // The 4:3 picture is centred in the logical width: 853 at scale 1 leaves x = 106. A display
    // under 240 lines keeps its line height instead of being stretched: 224 lines become 448, with
    // y = 16.
    if (pillarbox) {
        dst.x = (float)((g_logical_w - 640 * s) / 2);
        dst.w = (float)(640 * s);
        if (hd < 240) {
            int32_t dh = hd * 480 * s / 240;
            dh = dh < 1 ? 1 : dh;
            dst.h = (float)dh;
            dst.y = (float)((480 * s - dh) / 2);
        } else {
            dst.y = 0.0f;
            dst.h = (float)(480 * s);
        }
    } else {
        dst = {0.0f, 0.0f, (float)g_logical_w, (float)(480 * s)};
    }
    // 24-bit pictures are sampled nearest even with smoothing on. The mode is sent to SDL only
    // when it changes.
    const int32_t nearest = depth24 || !g_video_aa ? 1 : 0;
    if (nearest != s_sw_scale_nearest) {
        SDL_SetTextureScaleMode(sdl_texture, nearest ? SDL_SCALEMODE_NEAREST : SDL_SCALEMODE_LINEAR);
        s_sw_scale_nearest = nearest;
    }
    const SDL_FRect src = {0.0f, 0.0f, (float)w, (float)h};
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    SDL_RenderTexture(sdl_renderer, sdl_texture, &src, &dst);
    host_osd_draw_sdl(sdl_renderer);
    present_shot_capture();
    s_sw_hold_src = src;
    s_sw_hold_dst = dst;
    s_sw_hold_valid = true;
    present_now();
}

// Leaves the texture and the held rectangles alone, so a later re-presentation shows the last
// picture, not this black frame.
void present_sw_blank(void)
{
    if (!sdl_renderer && ensure_sw_sdl_present() != 0)
        return;
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    host_osd_draw_sdl(sdl_renderer);
    present_now();
}

// Relies on the texture still holding the last upload. It presents directly, so it neither counts
// towards the slow-present guard nor takes a screenshot.
bool present_sw_present_held(void)
{
    if (!sdl_renderer || !sdl_texture || !s_sw_hold_valid)
        return false;
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    SDL_RenderTexture(sdl_renderer, sdl_texture, &s_sw_hold_src, &s_sw_hold_dst);
    host_osd_draw_sdl(sdl_renderer);
    SDL_RenderPresent(sdl_renderer);
    return true;
}

// Creates nothing: with neither OpenGL nor Vulkan active and no SDL renderer yet, only the rewind
// tick happens.
void rewind_pause_present(void)
{
    psx_rewind_present_tick((uint32_t)SDL_GetTicks());
    if (g_gl_active) {
        gl_renderer_set_interpolation_suspended(1);
        gl_renderer_present_hold_last();
        return;
    }
    if (g_vk_active) {
        vk_renderer_present_blank();
        return;
    }
    if (!sdl_renderer)
        return;
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    // An open menu's image is opaque and covers the whole target: the held
    // frame under it would never be seen.
    if (s_sw_hold_valid && sdl_texture && !psx_savestate_menu_needs_present())
        SDL_RenderTexture(sdl_renderer, sdl_texture, &s_sw_hold_src, &s_sw_hold_dst);
    host_osd_draw_sdl(sdl_renderer);
    SDL_RenderPresent(sdl_renderer);
}

void present_sw_reset_hold(void) { s_sw_hold_valid = false; }

// The on-screen display lets go of the renderer while it still exists, and the texture goes before
// the renderer, which would otherwise destroy it and leave a stale pointer. Forgetting s_tex_src
// matters because a new texture may get the old address.
void present_sw_shutdown(void)
{
    host_osd_release_renderer(sdl_renderer);
    SDL_DestroyTexture(sdl_texture);
    sdl_texture = nullptr;
    SDL_DestroyRenderer(sdl_renderer);
    sdl_renderer = nullptr;
    free(sdl_pixel_buf);
    sdl_pixel_buf = nullptr;
    sdl_pixel_cap = 0;
    s_tex_w = s_tex_h = 0;
    s_tex_src = nullptr;
    s_sw_hold_valid = false;
    s_sw_scale_nearest = -1;
}
