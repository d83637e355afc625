// SDL3-style 2D renderer, events, keyboard and gamepads over SDL 2. SDL 2's
// header spells several of these types with other layouts or widths; they
// are moved aside while it is included.
#include "platform/sdl2_native.h"

#define KV_SDL_ADAPTER
#include "platform/sdl_render.h"
#include "platform/sdl_adapter_shared.h"

#include "platform/ascii.h"

#include <cstdlib>
#include <cstring>

// ---- renderer -----------------------------------------------------------

SDL_Renderer* KV_SDL_CreateRenderer(SDL_Window* window, const char* name)
{
    // Index -1 lets SDL pick the driver; it stays -1 when no name is asked for.
    int index = -1;
    if (name) {
        const int n = SDL_GetNumRenderDrivers();
        for (int i = 0; i < n && index < 0; i++) {
            SDL_RendererInfo info;
            // The loop stops at the first driver whose name matches without regard to ASCII case.
            // A driver whose info cannot be read is passed over.
            if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name && ascii_iequal(info.name, name))
                index = i;
        }
        // A named driver that is missing is an error and does not fall back to another one, so the
        // caller can tell that its choice was not honoured.
        if (index < 0) {
            SDL_SetError("render driver '%s' is not available", name);
            return nullptr;
        }
    }
    // No flags are passed, so vertical sync is not asked for here; KV_SDL_SetRenderVSync turns it
    // on afterwards.
    return SDL_CreateRenderer(window, index, 0);
}

void KV_SDL_DestroyRenderer(SDL_Renderer* renderer)
{
    if (renderer)
        SDL_DestroyRenderer(renderer);
}

bool KV_SDL_SetRenderVSync(SDL_Renderer* renderer, int vsync)
{
    // SDL 2 takes only 0 or 1 here, so every nonzero interval, such as 2 or -1, becomes plain
    // vsync on.
    return renderer && SDL_RenderSetVSync(renderer, vsync ? 1 : 0) == 0;
}

bool KV_SDL_SetRenderLogicalPresentation(SDL_Renderer* renderer, int w, int h, SDL_RendererLogicalPresentation mode)
{
    if (!renderer)
        return false;
    // SDL 2's logical size letterboxes; "disabled" is a zero size.
    if (mode == 0)
        return SDL_RenderSetLogicalSize(renderer, 0, 0) == 0;
    // Each nonzero mode takes this path, so the mode value itself is not kept anywhere.
    return SDL_RenderSetLogicalSize(renderer, w, h) == 0;
}

bool KV_SDL_GetRenderLogicalPresentation(SDL_Renderer* renderer, int* w, int* h,
                                         SDL_RendererLogicalPresentation* mode)
{
    if (!renderer)
        return false;
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(renderer, &lw, &lh);
    if (w)
        *w = lw;
    if (h)
        *h = lh;
    // SDL 2 stores only the size, so the mode is worked out from it: 1280 x 720 reads back as 2
    // (letterbox) and 0 x 0 as 0 (disabled).
    if (mode)
        *mode = lw > 0 && lh > 0 ? 2 : 0;
    return true;
}

bool KV_SDL_GetRenderOutputSize(SDL_Renderer* renderer, int* w, int* h)
{
    return renderer && SDL_GetRendererOutputSize(renderer, w, h) == 0;
}

bool KV_SDL_SetRenderDrawColor(SDL_Renderer* renderer, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    return renderer && SDL_SetRenderDrawColor(renderer, r, g, b, a) == 0;
}

bool KV_SDL_RenderClear(SDL_Renderer* renderer) { return renderer && SDL_RenderClear(renderer) == 0; }

bool KV_SDL_RenderTexture(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_FRect* src, const SDL_FRect* dst)
{
    if (!renderer || !texture)
        return false;
    // SDL 2 takes the source rectangle in whole texels, so fractions are cut toward zero: x 10.75
    // becomes 10. The destination below keeps its fractions.
    SDL_Rect s;
    if (src) {
        s.x = (int)src->x;
        s.y = (int)src->y;
        s.w = (int)src->w;
        s.h = (int)src->h;
    }
    SDL2_FRect_ d;
    if (dst) {
        d.x = dst->x;
        d.y = dst->y;
        d.w = dst->w;
        d.h = dst->h;
    }
    // The local rectangles are filled only when the caller gave one, so a null must be passed on
    // as null. SDL then takes the whole texture or the whole target.
    return SDL_RenderCopyF(renderer, texture, src ? &s : nullptr, dst ? &d : nullptr) == 0;
}

bool KV_SDL_RenderPresent(SDL_Renderer* renderer)
{
    if (!renderer)
        return false;
    // SDL 2 returns nothing here, so true means only that there was a renderer to present.
    SDL_RenderPresent(renderer);
    return true;
}

SDL_Texture* KV_SDL_CreateTexture(SDL_Renderer* renderer, SDL_PixelFormat format, SDL_TextureAccess access, int w,
                                  int h)
{
    return renderer ? SDL_CreateTexture(renderer, format, access, w, h) : nullptr;
}

void KV_SDL_DestroyTexture(SDL_Texture* texture)
{
    if (texture)
        SDL_DestroyTexture(texture);
}

bool KV_SDL_UpdateTexture(SDL_Texture* texture, const SDL_Rect* rect, const void* pixels, int pitch)
{
    return texture && SDL_UpdateTexture(texture, rect, pixels, pitch) == 0;
}

bool KV_SDL_GetTextureSize(SDL_Texture* texture, float* w, float* h)
{
    int tw = 0, th = 0;
    if (!texture || SDL_QueryTexture(texture, nullptr, nullptr, &tw, &th) != 0)
        return false;
    if (w)
        *w = (float)tw;
    if (h)
        *h = (float)th;
    return true;
}

bool KV_SDL_SetTextureScaleMode(SDL_Texture* texture, SDL_ScaleMode mode)
{
    // The two versions' scale modes are mapped by meaning: 0 is nearest and any other value
    // linear.
    return texture && SDL_SetTextureScaleMode(texture, mode ? SDL_ScaleModeLinear : SDL_ScaleModeNearest) == 0;
}

bool KV_SDL_GetTextureScaleMode(SDL_Texture* texture, SDL_ScaleMode* mode)
{
    // The mode is read into SDL 2's own enum type, as the caller's SDL_ScaleMode is a plain 32-bit
    // integer here.
    SDL2_ScaleMode_ m;
    if (!texture || SDL_GetTextureScaleMode(texture, &m) != 0)
        return false;
    // SDL 2 also has a "best" mode, which reads back as linear (1).
    if (mode)
        *mode = m == SDL_ScaleModeNearest ? 0 : 1;
    return true;
}

bool KV_SDL_LockTexture(SDL_Texture* texture, const SDL_Rect* rect, void** pixels, int* pitch)
{
    // All three pointers are checked before SDL sees them. After a true result the caller must
    // write the pixels and then call KV_SDL_UnlockTexture, which hands them to the texture.
    return texture && pixels && pitch && SDL_LockTexture(texture, rect, pixels, pitch) == 0;
}

void KV_SDL_UnlockTexture(SDL_Texture* texture)
{
    if (texture)
        SDL_UnlockTexture(texture);
}

bool KV_SDL_SetTextureBlendMode(SDL_Texture* texture, uint32_t mode)
{
    return texture && SDL_SetTextureBlendMode(texture, (SDL_BlendMode)mode) == 0;
}

// Call this after drawing and before KV_SDL_RenderPresent, since the back buffer's contents are
// not defined once it has been presented.
uint8_t* platform_sdl_render_read_rgb24(SDL_Renderer* renderer, int* w, int* h)
{
    if (!renderer)
        return nullptr;
    // SDL 2 reads only the letterboxed viewport; lift the logical size to
    // read the whole target, then put it back.
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(renderer, &lw, &lh);
    if (lw > 0 && lh > 0)
        SDL_RenderSetLogicalSize(renderer, 0, 0);
    // A null viewport covers the whole target, so the read below is not clipped to a smaller area.
    SDL_RenderSetViewport(renderer, nullptr);
    int ow = 0, oh = 0;
    uint8_t* rgb = nullptr;
    if (SDL_GetRendererOutputSize(renderer, &ow, &oh) == 0 && ow > 0 && oh > 0) {
        // The factors are widened before they are multiplied, so a large target cannot overflow
        // int. A 1920 x 1080 target needs 6,220,800 bytes, in rows of 5,760 without padding.
        rgb = (uint8_t*)malloc((size_t)ow * (size_t)oh * 3u);
        if (rgb && SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb, ow * 3) != 0) {
            free(rgb);
            rgb = nullptr;
        }
    }
    // This runs after a failed allocation or read too, so the caller's logical size survives every
    // outcome. It is skipped when no logical size was set at the start.
    if (lw > 0 && lh > 0)
        SDL_RenderSetLogicalSize(renderer, lw, lh);
    // The caller's width and height are written only on success and keep their old values when
    // null is returned.
    if (rgb) {
        if (w)
            *w = ow;
        if (h)
            *h = oh;
    }
    return rgb;
}

// ---- events -------------------------------------------------------------

static SDL_JoystickID instance_of_device_index(int index)
{
    // SDL 2 device indices shift as pads come and go, while instance ids stay with a device for as
    // long as it is connected. The result is in the SDL3-style numbering that the rest of the
    // adapter hands out.
    return platform_sdl_id_from_sdl2(SDL_JoystickGetDeviceInstanceID(index));
}

// Holds one event, overwritten by each successful poll or wait. The pointer from
// platform_sdl_last_native_event leads here, so what it shows changes with the next event.
static SDL2_Event_ s_last_native;
static bool s_have_native = false;

// Translates one native event. The output is zeroed first, so fields that a case does not set, and
// everything but type and timestamp for a type without a case, read as 0.
static void event_from_sdl2(const SDL2_Event_& e, SDL_Event* event)
{
    memset(event, 0, sizeof *event);
    event->type = e.type;
    // SDL 2 stamps events in milliseconds and SDL3 in nanoseconds: 1500 becomes 1,500,000,000. The
    // product must be 64 bits wide, as 32 bits would wrap after about 4.3 seconds.
    event->common.timestamp = (uint64_t)e.common.timestamp * 1000000ull;
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        event->key.windowID = e.key.windowID;
        event->key.scancode = (SDL_Scancode)e.key.keysym.scancode;
        event->key.key = (SDL_Keycode)e.key.keysym.sym;
        event->key.mod = (SDL_Keymod)e.key.keysym.mod;
        event->key.down = e.key.state == SDL_PRESSED;
        event->key.repeat = e.key.repeat != 0;
        break;
    case SDL_CONTROLLERDEVICEADDED: {
        // SDL 2 names the device by index here, SDL3 by instance id.
        event->gdevice.which = instance_of_device_index(e.cdevice.which);
        break;
    }
    case SDL_CONTROLLERDEVICEREMOVED:
        // Unlike the added event, SDL 2's removed event already carries an instance id, so no
        // index lookup is done. The device is gone from the index list by then.
        event->gdevice.which = platform_sdl_id_from_sdl2(e.cdevice.which);
        break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        event->gbutton.which = platform_sdl_id_from_sdl2(e.cbutton.which);
        event->gbutton.button = e.cbutton.button;
        event->gbutton.down = e.cbutton.state == SDL_PRESSED;
        break;
    case SDL_CONTROLLERAXISMOTION:
        event->gaxis.which = platform_sdl_id_from_sdl2(e.caxis.which);
        event->gaxis.axis = e.caxis.axis;
        event->gaxis.value = e.caxis.value;
        break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
        event->jbutton.which = platform_sdl_id_from_sdl2(e.jbutton.which);
        event->jbutton.button = e.jbutton.button;
        event->jbutton.down = e.jbutton.state == SDL_PRESSED;
        break;
    case SDL_MOUSEMOTION:
        event->motion.windowID = e.motion.windowID;
        event->motion.which = e.motion.which;
        event->motion.state = e.motion.state;
        event->motion.x = (float)e.motion.x;
        event->motion.y = (float)e.motion.y;
        event->motion.xrel = (float)e.motion.xrel;
        event->motion.yrel = (float)e.motion.yrel;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        event->button.windowID = e.button.windowID;
        event->button.which = e.button.which;
        event->button.button = e.button.button;
        event->button.down = e.button.state == SDL_PRESSED;
        event->button.clicks = e.button.clicks;
        event->button.x = (float)e.button.x;
        event->button.y = (float)e.button.y;
        break;
    case SDL_WINDOWEVENT:
        // Only the close sub-event gets a type of its own. Other window events keep SDL 2's
        // general window type, and their sub-event code is not passed on.
        if (e.window.event == SDL_WINDOWEVENT_CLOSE)
            event->type = KV_SDL3_EVENT_WINDOW_CLOSE_REQUESTED;
        event->window.windowID = e.window.windowID;
        event->window.data1 = e.window.data1;
        event->window.data2 = e.window.data2;
        break;
    default:
        break;
    }
}

bool KV_SDL_PollEvent(SDL_Event* event)
{
    SDL2_Event_ e;
    if (SDL_PollEvent(&e) != 1)
        return false;
    // The native copy is kept even when the caller passes null for the event, so
    // platform_sdl_last_native_event always matches the last event taken from the queue.
    s_last_native = e;
    s_have_native = true;
    if (event)
        event_from_sdl2(e, event);
    return true;
}

bool KV_SDL_WaitEventTimeout(SDL_Event* event, int32_t timeout_ms)
{
    SDL2_Event_ e;
    // The wait takes the same path as KV_SDL_PollEvent once an event arrives; on a timeout the
    // saved native event is left as it was.
    if (SDL_WaitEventTimeout(&e, timeout_ms) != 1)
        return false;
    s_last_native = e;
    s_have_native = true;
    if (event)
        event_from_sdl2(e, event);
    return true;
}

const void* platform_sdl_last_native_event(void) { return s_have_native ? &s_last_native : nullptr; }

bool KV_SDL_WarpMouseInWindow(SDL_Window* window, float x, float y)
{
    // SDL 2 moves the pointer to whole coordinates, so fractions are cut, and it reports no
    // result.
    SDL_WarpMouseInWindow((::SDL_Window*)window, (int)x, (int)y);
    return true;
}

SDL_Scancode KV_SDL_GetScancodeFromKey(SDL_Keycode key, SDL_Keymod* modstate)
{
    // SDL 2's lookup tells nothing about modifiers, so the caller is given "none" rather than an
    // unset value.
    if (modstate)
        *modstate = 0;
    return (SDL_Scancode)SDL_GetScancodeFromKey((SDL2_Keycode_)key);
}

float KV_SDL_GetWindowDisplayScale(SDL_Window* window)
{
    if (!window)
        return 0.0f;
    int w = 0, h = 0, pw = 0, ph = 0;
    SDL_GetWindowSize((::SDL_Window*)window, &w, &h);
    SDL_GL_GetDrawableSize((::SDL_Window*)window, &pw, &ph);
    if (w <= 0 || pw <= 0)
        return 1.0f;
    // A window 800 units wide with 1600 pixels across gives 2.0. Heights are fetched along with
    // the widths but play no part.
    return (float)pw / (float)w;
}

void KV_SDL_SetMainReady(void) { SDL_SetMainReady(); }

// Declared ahead of its definition in the gamepad section because KV_SDL_PushEvent needs it.
static int device_index_of(SDL_JoystickID id);

// The reverse of event_from_sdl2: builds a native event and queues it, so that it comes back
// through the poll or wait like a real one. The event is copied into SDL's queue, and its
// timestamp is the time of the push, not the one the caller set.
bool KV_SDL_PushEvent(SDL_Event* event)
{
    if (!event)
        return false;
    SDL2_Event_ e;
    memset(&e, 0, sizeof e);
    e.type = event->type;
    e.common.timestamp = SDL_GetTicks();
    switch (event->type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        e.key.windowID = event->key.windowID;
        // Pressed or released follows from the event type; the caller's key.down is not looked at.
        e.key.state = event->type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = event->key.repeat ? 1 : 0;
        e.key.keysym.scancode = (SDL2_Scancode_)event->key.scancode;
        e.key.keysym.sym = (SDL2_Keycode_)event->key.key;
        e.key.keysym.mod = event->key.mod;
        break;
    case SDL_CONTROLLERDEVICEADDED:
        // SDL 2's added event carries a device index, so the id is turned back into one here, and
        // event_from_sdl2 turns it into an id again when the event is polled. An id that is not
        // connected gives index -1.
        e.cdevice.which = device_index_of(event->gdevice.which);
        break;
    case SDL_CONTROLLERDEVICEREMOVED:
        e.cdevice.which = platform_sdl_id_to_sdl2(event->gdevice.which);
        break;
    case SDL_MOUSEMOTION:
        e.motion.windowID = event->motion.windowID;
        e.motion.which = event->motion.which;
        e.motion.state = event->motion.state;
        // SDL 2 holds mouse positions and movements as integers, so a pushed x of 12.7 is polled
        // as 12.0.
        e.motion.x = (Sint32)event->motion.x;
        e.motion.y = (Sint32)event->motion.y;
        e.motion.xrel = (Sint32)event->motion.xrel;
        e.motion.yrel = (Sint32)event->motion.yrel;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        e.button.windowID = event->button.windowID;
        e.button.which = event->button.which;
        e.button.button = event->button.button;
        e.button.state = event->button.down ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = event->button.clicks;
        e.button.x = (Sint32)event->button.x;
        e.button.y = (Sint32)event->button.y;
        break;
    case KV_SDL3_EVENT_WINDOW_CLOSE_REQUESTED:
        // Undoes the retyping in event_from_sdl2: the close request goes back to being a sub-event
        // of SDL 2's window event, and polling it yields the SDL3 type again.
        e.type = SDL_WINDOWEVENT;
        e.window.event = SDL_WINDOWEVENT_CLOSE;
        e.window.windowID = event->window.windowID;
        break;
    default:
        break;
    }
    // SDL answers 1 when the event was queued, 0 when an event filter dropped it and a negative
    // value on error; only the first counts as success.
    return SDL_PushEvent(&e) == 1;
}

void KV_SDL_PumpEvents(void) { SDL_PumpEvents(); }

/* The event numbers used here are the same in SDL 2. */
void KV_SDL_FlushEvent(uint32_t type) { SDL_FlushEvent(type); }

const bool* KV_SDL_GetKeyboardState(int* numkeys)
{
    // SDL 2 keeps one byte per key, while callers expect bools, so the state is copied into this
    // static array. The pointer stays valid, but its contents are refreshed only by the next call.
    static bool s_keys[SDL_NUM_SCANCODES];
    if (const bool* stand_in = platform_sdl_keyboard_override()) {
        if (numkeys)
            *numkeys = SDL_NUM_SCANCODES;
        return stand_in;
    }
    int n = 0;
    const Uint8* k = SDL_GetKeyboardState(&n);
    // Keeps the copy inside s_keys whatever count SDL reports.
    if (n > SDL_NUM_SCANCODES)
        n = SDL_NUM_SCANCODES;
    for (int i = 0; i < n; i++)
        s_keys[i] = k && k[i];
    if (numkeys)
        *numkeys = SDL_NUM_SCANCODES;
    return s_keys;
}

SDL_Keymod KV_SDL_GetModState(void)
{
    const int32_t stand_in = platform_sdl_mod_override();
    return stand_in >= 0 ? (SDL_Keymod)stand_in : (SDL_Keymod)SDL_GetModState();
}
const char* KV_SDL_GetKeyName(SDL_Keycode key) { return SDL_GetKeyName((SDL2_Keycode_)key); }

// SDL 2 compares a key name with its own through the C library's case
// fold, which follows LC_CTYPE: under a Turkic locale "insert" and
// "RIGHT SHIFT" name no key and "i" no scancode. SDL 3 folds names itself.
// The name is matched here against SDL's fixed scancode names, in SDL's
// order, with the ASCII fold.
SDL_Scancode KV_SDL_GetScancodeFromName(const char* name)
{
    if (!name || !name[0])
        return 0;
    // Starts at 1 because scancode 0 means "unknown", which is also the answer when nothing
    // matches.
    for (int sc = 1; sc < SDL_NUM_SCANCODES; sc++) {
        const char* known = SDL_GetScancodeName((SDL2_Scancode_)sc);
        if (known && known[0] && ascii_iequal(name, known))
            return sc;
    }
    return 0;
}

// SDL answers a name of one character (in any script) itself, without a
// lookup; any other name it looks up as a scancode name, and is given that
// name as SDL spells it, which every locale compares equal to itself.
SDL_Keycode KV_SDL_GetKeyFromName(const char* name)
{
    if (!name)
        return 0;
    const SDL_Scancode sc = KV_SDL_GetScancodeFromName(name);
    // For example "RIGHT SHIFT" finds its scancode and is passed on as "Right Shift". A name that
    // matches no scancode, such as a single accented letter, goes to SDL unchanged.
    return (SDL_Keycode)SDL_GetKeyFromName(sc ? SDL_GetScancodeName((SDL2_Scancode_)sc) : name);
}

// ---- gamepads -----------------------------------------------------------

static int device_index_of(SDL_JoystickID id)
{
    // Searches the current device list afresh on each call, as an index kept from earlier could
    // name another device by now. With no joysticks, or a negative count on error, the loop does
    // not run and the result is -1.
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; i++)
        if (instance_of_device_index(i) == id)
            return i;
    return -1;
}

SDL_Gamepad* KV_SDL_OpenGamepad(SDL_JoystickID id)
{
    // SDL 2 opens controllers by device index, so the instance id has to be looked up first.
    const int index = device_index_of(id);
    if (index < 0) {
        SDL_SetError("no gamepad with id %u", (unsigned)id);
        return nullptr;
    }
    return (SDL_Gamepad*)SDL_GameControllerOpen(index);
}

void KV_SDL_CloseGamepad(SDL_Gamepad* gamepad)
{
    if (gamepad)
        SDL_GameControllerClose((SDL_GameController*)gamepad);
}

SDL_JoystickID KV_SDL_GetGamepadID(SDL_Gamepad* gamepad)
{
    if (!gamepad)
        return 0;
    // SDL 2 has no direct call for a controller's id, so it is asked of the joystick underneath.
    return platform_sdl_id_from_sdl2(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick((SDL_GameController*)gamepad)));
}

bool KV_SDL_IsGamepad(SDL_JoystickID id)
{
    const int index = device_index_of(id);
    return index >= 0 && SDL_IsGameController(index);
}

bool KV_SDL_GetGamepadButton(SDL_Gamepad* gamepad, SDL_GamepadButton button)
{
    // The upper bound turns away SDL3's extra buttons 21 to 25, which a caller looping up to
    // SDL_GAMEPAD_BUTTON_COUNT will ask for, and the lower one the invalid value -1.
    if (!gamepad || button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX)
        return false;
    return SDL_GameControllerGetButton((SDL_GameController*)gamepad, (SDL_GameControllerButton)button) != 0;
}

int16_t KV_SDL_GetGamepadAxis(SDL_Gamepad* gamepad, SDL_GamepadAxis axis)
{
    // Axes 0 to 5 pass; anything else reads as a centred stick or released trigger.
    if (!gamepad || axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX)
        return 0;
    return SDL_GameControllerGetAxis((SDL_GameController*)gamepad, (SDL_GameControllerAxis)axis);
}

const char* KV_SDL_GetGamepadName(SDL_Gamepad* gamepad)
{
    return gamepad ? SDL_GameControllerName((SDL_GameController*)gamepad) : nullptr;
}

bool KV_SDL_RumbleGamepad(SDL_Gamepad* gamepad, uint16_t low, uint16_t high, uint32_t duration_ms)
{
    // Noted before the pad is checked or asked, so the log also counts requests that had a null
    // gamepad or that the pad refused.
    platform_sdl_rumble_note(low, high, duration_ms);
    return gamepad && SDL_GameControllerRumble((SDL_GameController*)gamepad, low, high, duration_ms) == 0;
}

void KV_SDL_UpdateGamepads(void) { SDL_GameControllerUpdate(); }

SDL_JoystickID* KV_SDL_GetGamepads(int* count)
{
    const int n = SDL_NumJoysticks();
    // Sized for every joystick plus a closing 0, though only gamepads are stored. With 3 joysticks
    // of which 2 are gamepads, 4 slots are allocated, the ids fill slots 0 and 1, slot 2 holds the
    // 0 and the count is 2.
    SDL_JoystickID* ids = (SDL_JoystickID*)std::malloc(sizeof(SDL_JoystickID) * (size_t)(n > 0 ? n + 1 : 1));
    int k = 0;
    if (ids) {
        for (int i = 0; i < n; i++)
            if (SDL_IsGameController(i))
                ids[k++] = instance_of_device_index(i);
        ids[k] = 0;
    }
    // The count leaves out the closing 0. If the allocation failed it is 0 and the result is null,
    // whereas having no gamepads gives an array that holds just the 0.
    if (count)
        *count = k;
    return ids;
}

bool KV_SDL_GamepadHasSensor(SDL_Gamepad* gamepad, int32_t type)
{
    // The gyroscope is the only sensor passed through; any other type reads as not present here
    // and fails in the two calls below.
    return gamepad && type == KV_SDL3_SENSOR_GYRO &&
           SDL_GameControllerHasSensor((SDL_GameController*)gamepad, SDL_SENSOR_GYRO);
}

bool KV_SDL_SetGamepadSensorEnabled(SDL_Gamepad* gamepad, int32_t type, bool enabled)
{
    // SDL 2 delivers sensor readings only while the sensor is enabled, so this must succeed before
    // KV_SDL_GetGamepadSensorData can give current values.
    return gamepad && type == KV_SDL3_SENSOR_GYRO &&
           SDL_GameControllerSetSensorEnabled((SDL_GameController*)gamepad, SDL_SENSOR_GYRO,
                                              enabled ? SDL_TRUE : SDL_FALSE) == 0;
}

bool KV_SDL_GetGamepadSensorData(SDL_Gamepad* gamepad, int32_t type, float* data, int num_values)
{
    // The caller's data must have room for num_values floats; a gyroscope reports three, its
    // rotation rates in radians per second.
    return gamepad && type == KV_SDL3_SENSOR_GYRO &&
           SDL_GameControllerGetSensorData((SDL_GameController*)gamepad, SDL_SENSOR_GYRO, data, num_values) == 0;
}
