/* What the SDL adapter sources share among themselves: joystick instance
 * id translation, and the input layer's test seams (platform/sdl_input.h)
 * that other adapter sources consult: the keyboard and modifier stand-ins
 * and the rumble request log. Free of SDL types, so any adapter source
 * includes it. */
#ifndef KESTROVAN_PLATFORM_SDL_ADAPTER_SHARED_H
#define KESTROVAN_PLATFORM_SDL_ADAPTER_SHARED_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* SDL3 joystick instance ids are never 0 (0 means "none"); SDL 2 counts
 * them from 0. The adapter hands out SDL 2's id + 1. */
static inline uint32_t platform_sdl_id_from_sdl2(int32_t id) { return id < 0 ? 0u : (uint32_t)id + 1u; }
static inline int32_t platform_sdl_id_to_sdl2(uint32_t id) { return (int32_t)id - 1; }

/* The keyboard stand-in, or null. */
const bool* platform_sdl_keyboard_override(void);
/* The modifier stand-in, or -1. */
int32_t platform_sdl_mod_override(void);
/* Counts one SDL_RumbleGamepad request. */
void platform_sdl_rumble_note(uint16_t low, uint16_t high, uint32_t duration_ms);

PSX_EXTERN_C_END

#endif
