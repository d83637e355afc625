/*
 * Turns short-lived host notices into images and places them over the frame. The setters store
 * text, a percentage or a deadline and raise dirty flags; rasterising waits until an image getter
 * is asked. There is no timer: an expired message or bar is retired when a getter or
 * host_osd_needs_present looks at the clock. host_osd_layers gathers these images with those of
 * the rewind browser and the menu, and host_osd_draw_sdl uploads each to its own texture.
 * s_needs_clear carries the one extra present that erases the last overlay, and a present with
 * nothing active resets it.
 */
#include "overlays/host_osd.h"

#include <cstring>

#include "platform/sdl_render.h"
#include "platform/utf8.h"
#include "states/psx_rewind.h"
#include "states/psx_savestate_menu.h"

// Indexed by character code minus 32, so a caller must first map anything outside 32..126 to a
// printable character, as rasterize_text does.
const uint8_t FONT8X8[95][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // ' '
    {0x18, 0x3C, 0x3C, 0x18, 0x18, 0x00, 0x18, 0x00}, // !
    {0x36, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // "
    {0x36, 0x36, 0x7F, 0x36, 0x7F, 0x36, 0x36, 0x00}, // #
    {0x0C, 0x3E, 0x03, 0x1E, 0x30, 0x1F, 0x0C, 0x00}, // $
    {0x00, 0x63, 0x33, 0x18, 0x0C, 0x66, 0x63, 0x00}, // %
    {0x1C, 0x36, 0x1C, 0x6E, 0x3B, 0x33, 0x6E, 0x00}, // &
    {0x06, 0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, // '
    {0x18, 0x0C, 0x06, 0x06, 0x06, 0x0C, 0x18, 0x00}, // (
    {0x06, 0x0C, 0x18, 0x18, 0x18, 0x0C, 0x06, 0x00}, // )
    {0x00, 0x66, 0x3C, 0xFF, 0x3C, 0x66, 0x00, 0x00}, // *
    {0x00, 0x0C, 0x0C, 0x3F, 0x0C, 0x0C, 0x00, 0x00}, // +
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x06}, // ,
    {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00}, // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00}, // .
    {0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x01, 0x00}, // /
    {0x3E, 0x63, 0x73, 0x7B, 0x6F, 0x67, 0x3E, 0x00}, // 0
    {0x0C, 0x0E, 0x0C, 0x0C, 0x0C, 0x0C, 0x3F, 0x00}, // 1
    {0x1E, 0x33, 0x30, 0x1C, 0x06, 0x33, 0x3F, 0x00}, // 2
    {0x1E, 0x33, 0x30, 0x1C, 0x30, 0x33, 0x1E, 0x00}, // 3
    {0x38, 0x3C, 0x36, 0x33, 0x7F, 0x30, 0x78, 0x00}, // 4
    {0x3F, 0x03, 0x1F, 0x30, 0x30, 0x33, 0x1E, 0x00}, // 5
    {0x1C, 0x06, 0x03, 0x1F, 0x33, 0x33, 0x1E, 0x00}, // 6
    {0x3F, 0x33, 0x30, 0x18, 0x0C, 0x0C, 0x0C, 0x00}, // 7
    {0x1E, 0x33, 0x33, 0x1E, 0x33, 0x33, 0x1E, 0x00}, // 8
    {0x1E, 0x33, 0x33, 0x3E, 0x30, 0x18, 0x0E, 0x00}, // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x00}, // :
    {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x06}, // ;
    {0x18, 0x0C, 0x06, 0x03, 0x06, 0x0C, 0x18, 0x00}, // <
    {0x00, 0x00, 0x3F, 0x00, 0x00, 0x3F, 0x00, 0x00}, // =
    {0x06, 0x0C, 0x18, 0x30, 0x18, 0x0C, 0x06, 0x00}, // >
    {0x1E, 0x33, 0x30, 0x18, 0x0C, 0x00, 0x0C, 0x00}, // ?
    {0x3E, 0x63, 0x7B, 0x7B, 0x7B, 0x03, 0x1E, 0x00}, // @
    {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00}, // A
    {0x3F, 0x66, 0x66, 0x3E, 0x66, 0x66, 0x3F, 0x00}, // B
    {0x3C, 0x66, 0x03, 0x03, 0x03, 0x66, 0x3C, 0x00}, // C
    {0x1F, 0x36, 0x66, 0x66, 0x66, 0x36, 0x1F, 0x00}, // D
    {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x46, 0x7F, 0x00}, // E
    {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x06, 0x0F, 0x00}, // F
    {0x3C, 0x66, 0x03, 0x03, 0x73, 0x66, 0x7C, 0x00}, // G
    {0x33, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x33, 0x00}, // H
    {0x1E, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00}, // I
    {0x78, 0x30, 0x30, 0x30, 0x33, 0x33, 0x1E, 0x00}, // J
    {0x67, 0x66, 0x36, 0x1E, 0x36, 0x66, 0x67, 0x00}, // K
    {0x0F, 0x06, 0x06, 0x06, 0x46, 0x66, 0x7F, 0x00}, // L
    {0x63, 0x77, 0x7F, 0x7F, 0x6B, 0x63, 0x63, 0x00}, // M
    {0x63, 0x67, 0x6F, 0x7B, 0x73, 0x63, 0x63, 0x00}, // N
    {0x1C, 0x36, 0x63, 0x63, 0x63, 0x36, 0x1C, 0x00}, // O
    {0x3F, 0x66, 0x66, 0x3E, 0x06, 0x06, 0x0F, 0x00}, // P
    {0x1E, 0x33, 0x33, 0x33, 0x3B, 0x1E, 0x38, 0x00}, // Q
    {0x3F, 0x66, 0x66, 0x3E, 0x36, 0x66, 0x67, 0x00}, // R
    {0x1E, 0x33, 0x07, 0x0E, 0x38, 0x33, 0x1E, 0x00}, // S
    {0x3F, 0x2D, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00}, // T
    {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x3F, 0x00}, // U
    {0x33, 0x33, 0x33, 0x33, 0x33, 0x1E, 0x0C, 0x00}, // V
    {0x63, 0x63, 0x63, 0x6B, 0x7F, 0x77, 0x63, 0x00}, // W
    {0x63, 0x63, 0x36, 0x1C, 0x1C, 0x36, 0x63, 0x00}, // X
    {0x33, 0x33, 0x33, 0x1E, 0x0C, 0x0C, 0x1E, 0x00}, // Y
    {0x7F, 0x63, 0x31, 0x18, 0x4C, 0x66, 0x7F, 0x00}, // Z
    {0x1E, 0x06, 0x06, 0x06, 0x06, 0x06, 0x1E, 0x00}, // [
    {0x03, 0x06, 0x0C, 0x18, 0x30, 0x60, 0x40, 0x00}, // backslash
    {0x1E, 0x18, 0x18, 0x18, 0x18, 0x18, 0x1E, 0x00}, // ]
    {0x08, 0x1C, 0x36, 0x63, 0x00, 0x00, 0x00, 0x00}, // ^
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}, // _
    {0x0C, 0x0C, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00}, // `
    {0x00, 0x00, 0x1E, 0x30, 0x3E, 0x33, 0x6E, 0x00}, // a
    {0x07, 0x06, 0x06, 0x3E, 0x66, 0x66, 0x3B, 0x00}, // b
    {0x00, 0x00, 0x1E, 0x33, 0x03, 0x33, 0x1E, 0x00}, // c
    {0x38, 0x30, 0x30, 0x3E, 0x33, 0x33, 0x6E, 0x00}, // d
    {0x00, 0x00, 0x1E, 0x33, 0x3F, 0x03, 0x1E, 0x00}, // e
    {0x1C, 0x36, 0x06, 0x0F, 0x06, 0x06, 0x0F, 0x00}, // f
    {0x00, 0x00, 0x6E, 0x33, 0x33, 0x3E, 0x30, 0x1F}, // g
    {0x07, 0x06, 0x36, 0x6E, 0x66, 0x66, 0x67, 0x00}, // h
    {0x0C, 0x00, 0x0E, 0x0C, 0x0C, 0x0C, 0x1E, 0x00}, // i
    {0x30, 0x00, 0x30, 0x30, 0x30, 0x33, 0x33, 0x1E}, // j
    {0x07, 0x06, 0x66, 0x36, 0x1E, 0x36, 0x67, 0x00}, // k
    {0x0E, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00}, // l
    {0x00, 0x00, 0x33, 0x7F, 0x7F, 0x6B, 0x63, 0x00}, // m
    {0x00, 0x00, 0x1F, 0x33, 0x33, 0x33, 0x33, 0x00}, // n
    {0x00, 0x00, 0x1E, 0x33, 0x33, 0x33, 0x1E, 0x00}, // o
    {0x00, 0x00, 0x3B, 0x66, 0x66, 0x3E, 0x06, 0x0F}, // p
    {0x00, 0x00, 0x6E, 0x33, 0x33, 0x3E, 0x30, 0x78}, // q
    {0x00, 0x00, 0x3B, 0x6E, 0x66, 0x06, 0x0F, 0x00}, // r
    {0x00, 0x00, 0x3E, 0x03, 0x1E, 0x30, 0x1F, 0x00}, // s
    {0x08, 0x0C, 0x3E, 0x0C, 0x0C, 0x2C, 0x18, 0x00}, // t
    {0x00, 0x00, 0x33, 0x33, 0x33, 0x33, 0x6E, 0x00}, // u
    {0x00, 0x00, 0x33, 0x33, 0x33, 0x1E, 0x0C, 0x00}, // v
    {0x00, 0x00, 0x63, 0x6B, 0x7F, 0x7F, 0x36, 0x00}, // w
    {0x00, 0x00, 0x63, 0x36, 0x1C, 0x36, 0x63, 0x00}, // x
    {0x00, 0x00, 0x33, 0x33, 0x33, 0x3E, 0x30, 0x1F}, // y
    {0x00, 0x00, 0x3F, 0x19, 0x0C, 0x26, 0x3F, 0x00}, // z
    {0x38, 0x0C, 0x0C, 0x07, 0x0C, 0x0C, 0x38, 0x00}, // {
    {0x18, 0x18, 0x18, 0x00, 0x18, 0x18, 0x18, 0x00}, // |
    {0x07, 0x0C, 0x0C, 0x38, 0x0C, 0x0C, 0x07, 0x00}, // }
    {0x6E, 0x3B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // ~
};

namespace {

// A message holds at most 63 characters, of up to four bytes each.
constexpr int kTextMaxChars = 63;
// 63 * 4 + 1 = 253: the longest cut text in UTF-8 plus its terminator.
constexpr int kTextMaxBytes = kTextMaxChars * 4 + 1;
// Eight font rows doubled to 16, with a margin of 4 above and 4 below.
constexpr int kTextH = 24;
// 63 cells of 16 pixels plus a margin of 4 on each side: 1016, the widest image rasterize_text can
// produce.
constexpr int kTextMaxW = kTextMaxChars * 16 + 8;
constexpr int kVolW = 32, kVolH = 240;
constexpr uint32_t kBack = 0xFF202020u;
constexpr uint32_t kInk = 0xFFFFFFFFu;
constexpr uint32_t kFrame = 0xFFE0E0E0u;
constexpr int32_t kDefaultMs = 2000;

char s_msg[kTextMaxBytes];
int s_active = 0;
uint32_t s_expire_ms = 0;
char s_status_msg[kTextMaxBytes];
int s_status_active = 0;
int s_status_dirty = 1;
// Shared by the message and the status line, so whichever was rasterised last overwrites the
// other. Rows are packed at the current s_img_w, not at kTextMaxW.
uint32_t s_img[kTextMaxW * kTextH];
int s_img_w = 0, s_img_h = 0;
// Set when s_img no longer matches the text due to show, including when a message retires and the
// status line must be drawn again.
int s_img_dirty = 1;
int s_vol_pct = 100;
int s_vol_active = 0;
uint32_t s_vol_expire_ms = 0;
uint32_t s_vol_img[kVolW * kVolH];
int s_vol_dirty = 1;
// An overlay went away and its pixels may still be on screen. Setters that show something reset
// it, because an active overlay forces presents by itself and its retirement sets the flag again.
int s_needs_clear = 0;

// One streaming texture per overlay kind, kept while its renderer and size
// stay the same.
struct TexSlot {
    SDL_Texture* tex;
    // Tells which renderer made tex; it is compared, not dereferenced, so it may outlive that
    // renderer.
    SDL_Renderer* owner;
    int w, h;
};
SDL_Renderer* s_sdl_ren = nullptr;
// Indexed by HOST_OSD_LAYER_*, so overlays of different sizes do not make each other's texture be
// recreated.
TexSlot s_slots[4];

uint32_t now_ms(void) { return (uint32_t)SDL_GetTicks(); }

// T is still ahead while (now - T), read as signed, is negative.
bool expired(uint32_t at, uint32_t now) { return (int32_t)(now - at) >= 0; }

// Emptying the text keeps host_osd_last_message in step with what shows. The image is marked dirty
// because a status line hidden behind the message has to be rasterised into the same buffer.
void retire_message_if_expired(uint32_t now)
{
    if (s_active && expired(s_expire_ms, now)) {
        s_active = 0;
        s_msg[0] = '\0';
        s_needs_clear = 1;
        s_img_dirty = 1;
    }
}

// True while the volume bar still shows (retiring it when its time is up).
bool volume_live(uint32_t now)
{
    if (!s_vol_active)
        return false;
    if (expired(s_vol_expire_ms, now)) {
        s_vol_active = 0;
        s_needs_clear = 1;
        s_vol_dirty = 1;
        return false;
    }
    return true;
}

// One mark per character: the font's shape for printable ASCII, "?" for
// any other character, whatever its length in bytes.
void rasterize_text(const char* text)
{
    const size_t len = std::strlen(text);
    int n = 0;
    // Decoded before any pixel is written, because the row stride depends on the number of
    // characters, not of bytes.
    uint8_t marks[kTextMaxChars];
    for (size_t at = 0; at < len && n < kTextMaxChars; n++) {
        uint32_t c = 0;
        at += platform_utf8_next(text + at, len - at, &c);
        // Keeps every mark within 32..126, so the font index below stays within 0..94.
        marks[n] = (uint8_t)(c >= 32 && c <= 126 ? c : '?');
    }
    // Five characters give 5 * 16 + 8 = 88 pixels; the limit of 63 characters gives exactly
    // kTextMaxW, so s_img cannot overflow.
    const int w = n * 16 + 8;
    s_img_w = w;
    s_img_h = kTextH;
    for (int i = 0; i < w * kTextH; i++)
        s_img[i] = kBack;
    for (int i = 0; i < n; i++) {
        const uint8_t* glyph = FONT8X8[marks[i] - 32];
        const int gx = 4 + 16 * i;
        for (int r = 0; r < 8; r++) {
            const uint8_t bits = glyph[r];
            if (!bits)
                continue;
            // Each font row fills two image rows: r = 0 gives rows 4 and 5, r = 7 gives rows 18
            // and 19, which leaves the lower margin of 4.
            uint32_t* row0 = s_img + (size_t)(4 + 2 * r) * (size_t)w;
            uint32_t* row1 = row0 + w;
            for (int b = 0; b < 8; b++) {
                if (!(bits >> b & 1u))
                    continue;
                // Each font bit becomes a 2 x 2 block, bit 0 at the left. The last glyph ends at
                // column 16 * n + 3, inside the width of 16 * n + 8.
                const int x = gx + 2 * b;
                if (x < w)
                    row0[x] = row1[x] = kInk;
                if (x + 1 < w)
                    row0[x + 1] = row1[x + 1] = kInk;
            }
        }
    }
    s_img_dirty = 0;
}

void draw_volume(void)
{
    const int p = s_vol_pct < 0 ? 0 : (s_vol_pct > 100 ? 100 : s_vol_pct);
    // Bar height in the 232 rows inside the frame (4 to 235), rounded to nearest: 50 percent gives
    // 11650 / 100 = 116, so the fill starts at y = 120. At 0 it would start at 236, already frame,
    // so the bar is empty; at 100 it starts at 4.
    const int k = (p * 232 + 50) / 100;
    for (int y = 0; y < kVolH; y++) {
        uint32_t* row = s_vol_img + y * kVolW;
        for (int x = 0; x < kVolW; x++) {
            const bool frame = x < 4 || x > 27 || y < 4 || y > 235;
            const bool bar = !frame && y >= 236 - k;
            row[x] = frame ? kFrame : (bar ? kInk : kBack);
        }
    }
    s_vol_dirty = 0;
}

// The first 63 characters, never part of one.
void copy_text(char (&dst)[kTextMaxBytes], const char* text)
{
    // Counts characters but returns bytes, at most 63 * 4 = 252, which leaves room for the
    // terminator.
    const size_t n = platform_utf8_prefix_characters(text, std::strlen(text), kTextMaxChars);
    std::memmove(dst, text, n);  // the text may be this very buffer
    dst[n] = '\0';
}

// Reads the flags without looking at the clock, so an overlay past its deadline still counts until
// a getter or host_osd_needs_present retires it.
bool any_active(void) { return s_active || s_status_active || s_vol_active; }

// The target's size: its logical presentation when one is set, else its
// output; a missing side counts as 640 x 480.
void target_size(SDL_Renderer* ren, int32_t* w, int32_t* h)
{
    int lw = 0, lh = 0, mode = 0;
    if (SDL_GetRenderLogicalPresentation(ren, &lw, &lh, &mode) && mode != SDL_LOGICAL_PRESENTATION_DISABLED &&
        lw > 0 && lh > 0) {
        *w = lw;
        *h = lh;
        return;
    }
    // The sizes start at 0, so a failed query ends in the fallback below.
    int ow = 0, oh = 0;
    SDL_GetRenderOutputSize(ren, &ow, &oh);
    *w = ow > 0 ? ow : 640;
    *h = oh > 0 ? oh : 480;
}

// Pixels are uploaded on every draw, since a layer carries no sign of whether its image changed;
// only the texture itself is reused.
void sdl_blit_argb(SDL_Renderer* ren, TexSlot& slot, const HostOsdLayer& layer, bool opaque)
{
    const int w = layer.width, h = layer.height;
    if (slot.tex && slot.owner != ren)
        slot.tex = nullptr;  // its renderer owns it and frees it with itself
    // The text image changes width with its character count, so a message of another length lands
    // here.
    if (slot.tex && (slot.w != w || slot.h != h)) {
        SDL_DestroyTexture(slot.tex);
        slot.tex = nullptr;
    }
    if (!slot.tex) {
        slot.tex = SDL_CreateTexture(ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
        // The slot stays empty, so the layer is skipped for this frame and creation is tried again
        // at the next draw.
        if (!slot.tex)
            return;
        // The menu image is opaque everywhere: copied, not blended, which
        // looks the same and costs far less on a software renderer.
        SDL_SetTextureBlendMode(slot.tex, opaque ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
        slot.owner = ren;
        slot.w = w;
        slot.h = h;
    }
    void* dst = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(slot.tex, nullptr, &dst, &pitch)) {
        // Copied row by row because the locked texture's pitch may be larger than w * 4, while the
        // source rows are packed.
        for (int y = 0; y < h; y++)
            std::memcpy((uint8_t*)dst + (size_t)y * (size_t)pitch, layer.pixels + (size_t)y * (size_t)w,
                        (size_t)w * 4u);
        SDL_UnlockTexture(slot.tex);
    }
    const SDL_FRect rect = {layer.x, layer.y, layer.w > 0 ? layer.w : (float)w, layer.h > 0 ? layer.h : (float)h};
    SDL_RenderTexture(ren, slot.tex, nullptr, &rect);
}

} // namespace

void host_osd_init(void)
{
    s_msg[0] = s_status_msg[0] = '\0';
    s_active = s_status_active = s_vol_active = 0;
    s_expire_ms = s_vol_expire_ms = 0;
    // Raised so that the first image of each kind is rasterised instead of taken from what an
    // earlier run left in the buffers.
    s_status_dirty = s_img_dirty = s_vol_dirty = 1;
    s_img_w = s_img_h = 0;
    s_vol_pct = 100;
    s_needs_clear = 0;
    s_sdl_ren = nullptr;
    std::memset(s_slots, 0, sizeof s_slots);
}

void host_osd_push(const char* text, int32_t duration_ms)
{
    if (!text || !text[0])
        return;
    copy_text(s_msg, text);
    s_active = 1;
    s_needs_clear = 0;
    // A positive int32_t duration is below 2^31 ms, so the deadline stays within the range that
    // the signed comparison in expired can tell apart.
    s_expire_ms = now_ms() + (uint32_t)(duration_ms > 0 ? duration_ms : kDefaultMs);
    s_img_dirty = 1;
}

void host_osd_set_status(const char* text)
{
    if (text && text[0]) {
        copy_text(s_status_msg, text);
        s_status_active = 1;
        s_status_dirty = 1;
        s_needs_clear = 0;
        return;
    }
    // Removing a status line that was not showing must not cause a present.
    if (s_status_active)
        s_needs_clear = 1;
    s_status_msg[0] = '\0';
    s_status_active = 0;
    s_status_dirty = 1;
}

void host_osd_show_volume(int32_t percent, int32_t duration_ms)
{
    s_vol_pct = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    s_vol_active = 1;
    s_needs_clear = 0;
    s_vol_expire_ms = now_ms() + (uint32_t)(duration_ms > 0 ? duration_ms : kDefaultMs);
    s_vol_dirty = 1;
}

int32_t host_osd_needs_present(void)
{
    // Checked first, so expiry is not processed here while either of them asks for presents.
    if (psx_rewind_needs_present() || psx_savestate_menu_needs_present())
        return 1;
    const uint32_t now = now_ms();
    retire_message_if_expired(now);
    if (s_active || s_status_active)
        return 1;
    if (s_vol_active) {
        volume_live(now);
        return 1;  // also the present that erases a bar retired just now
    }
    // A message retired a few lines up arrives here with the flag set, which yields the erasing
    // present.
    return s_needs_clear;
}

int32_t host_osd_image(void** pixels, int32_t* width, int32_t* height)
{
    retire_message_if_expired(now_ms());
    // The message hides the status line; the status text is kept and returns once the message
    // retires.
    if (s_active) {
        if (s_img_dirty)
            rasterize_text(s_msg);
    } else if (s_status_active) {
        // Either flag is reason enough: the status text may have changed, or a message may have
        // overwritten the shared buffer. rasterize_text lowers s_img_dirty itself, but the status
        // flag has to be lowered here.
        if (s_status_dirty || s_img_dirty) {
            rasterize_text(s_status_msg);
            s_status_dirty = 0;
        }
    } else {
        return host_osd_image_out(pixels, width, height, nullptr, 0, 0);
    }
    return host_osd_image_out(pixels, width, height, s_img, s_img_w, s_img_h);
}

int32_t host_osd_volume_image(void** pixels, int32_t* width, int32_t* height)
{
    if (!volume_live(now_ms()))
        return host_osd_image_out(pixels, width, height, nullptr, 0, 0);
    if (s_vol_dirty)
        draw_volume();
    return host_osd_image_out(pixels, width, height, s_vol_img, kVolW, kVolH);
}

// For presenters that composite the layers themselves; host_osd_draw_sdl does the same reset on
// its own. Call it after the images were fetched, since fetching is what retires expired overlays.
int32_t host_osd_present_done(void)
{
    if (!any_active())
        s_needs_clear = 0;
    return any_active() ? 1 : 0;
}

int32_t host_osd_layers(int32_t W, int32_t H, HostOsdLayer out[4])
{
    // Layers that are not filled in below keep null pixels, which is how callers recognise them.
    std::memset(out, 0, sizeof(HostOsdLayer) * 4);
    int32_t count = 0;
    // Whole-number scale so that pixels stay square and sharp: 1 below 960 rows, 2 at 1080, at
    // most 8 from 3840 up. The margin m grows with it, 16 at 1080.
    const int32_t d = H < 480 ? 1 : (H / 480 > 8 ? 8 : H / 480);
    const int32_t m = H < 480 ? 8 : 8 * d;
    void* px = nullptr;
    int32_t w = 0, h = 0;
    if (host_osd_image(&px, &w, &h) && px) {
        out[HOST_OSD_LAYER_TEXT] = {(const uint32_t*)px, w, h, (float)m, (float)m, (float)(w * d), (float)(h * d)};
        count++;
    }
    if (host_osd_volume_image(&px, &w, &h) && px) {
        const int32_t dw = w * d, dh = h * d;
        // On 1920 x 1080 the bar is 64 x 480 at x = 1920 - 64 - 16 = 1840 and y = (1080 - 480) / 2
        // = 300. On a target too small for it, the position falls back to the margin instead of
        // going negative.
        const int32_t x = dw + m < W ? W - dw - m : m;
        const int32_t y = dh < H ? (H - dh) / 2 : m;
        out[HOST_OSD_LAYER_VOLUME] = {(const uint32_t*)px, w, h, (float)x, (float)y, (float)dw, (float)dh};
        count++;
    }
    if (psx_rewind_overlay_image(&px, &w, &h) && px) {
        // Scales the strip's height as if it were made for 480 rows: h = 120 on 1080 rows gives
        // 270. A result under 8 rows (product below 3840) uses the image's own height instead. The
        // product is 64-bit so that large sizes cannot overflow.
        const int32_t o = (int64_t)H * h < 3840 ? h : (int32_t)((int64_t)H * h / 480);
        const float s = psx_rewind_slide();
        // A slide of 0 puts the strip just below the target and 1 shows it whole; with o = 270 on
        // 1080 rows, 0.5 gives y = 1080 - 135 = 945.
        const int32_t y = H - (int32_t)((float)o * s + 0.5f);
        out[HOST_OSD_LAYER_REWIND] = {(const uint32_t*)px, w, h, 0.0f, (float)y, (float)W, (float)o};
        count++;
    }
    if (psx_savestate_menu_overlay_image(&px, &w, &h) && px) {
        out[HOST_OSD_LAYER_MENU] = {(const uint32_t*)px, w, h, 0.0f, 0.0f, (float)W, (float)H};
        count++;
    }
    return count;
}

void host_osd_draw_sdl(SDL_Renderer* renderer)
{
    if (!renderer)
        return;
    s_sdl_ren = renderer;
    int32_t W = 0, H = 0;
    target_size(renderer, &W, &H);
    HostOsdLayer layers[4];
    // Must come before the any_active test: building the layers retires expired overlays, and only
    // then do the flags describe what this frame shows.
    host_osd_layers(W, H, layers);
    if (!any_active())
        s_needs_clear = 0;
    // Under the menu, which covers everything, nothing else would be seen.
    const int first = layers[HOST_OSD_LAYER_MENU].pixels ? HOST_OSD_LAYER_MENU : 0;
    // Ascending layer number is the drawing order from back to front, so the HOST_OSD_LAYER_*
    // values also fix what covers what.
    for (int k = first; k < 4; k++)
        if (layers[k].pixels)
            sdl_blit_argb(renderer, s_slots[k], layers[k], k == HOST_OSD_LAYER_MENU);
}

void host_osd_release_renderer(SDL_Renderer* renderer)
{
    for (TexSlot& slot : s_slots) {
        if (slot.tex && slot.owner == renderer)
            SDL_DestroyTexture(slot.tex);
        // Also clears a slot whose texture is already gone, so that no stale owner is left to
        // match a later renderer.
        if (slot.owner == renderer)
            slot = TexSlot{};
    }
    if (s_sdl_ren == renderer)
        s_sdl_ren = nullptr;
}

// Points at the live buffer: the text changes with the next push, and an expired message remains
// readable until something retires it.
const char* host_osd_last_message(void) { return s_msg; }
const char* host_osd_status(void) { return s_status_msg; }
