/* The N64 profile's binding store (input.cfg): one keyboard device (0) and
 * one gamepad device (1) shared by all players, 18 inputs with a primary
 * (0) and an alternate (1) slot, each slot a kind and a value. The whole
 * file is rewritten on every change. Changing operations return
 * BINDS_WRITE_OK (0) or BINDS_WRITE_FAILED (-1). */
#ifndef KESTROVAN_INPUT_N64_BINDS_H
#define KESTROVAN_INPUT_N64_BINDS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define N64_BINDS_INPUTS 18

/* N64 binding kinds */
enum {
    N64_BIND_NONE = 0,
    N64_BIND_KEY = 1,
    N64_BIND_BUTTON = 2,
    N64_BIND_AXIS_POS = 3,
    N64_BIND_AXIS_NEG = 4,
    N64_BIND_JOYBTN = 5,
    N64_BIND_JOYAXIS_POS = 6,
    N64_BIND_JOYAXIS_NEG = 7
};

int32_t rui_n64_binds_init(const char* path);
void rui_n64_binds_get(const char* path, int32_t device, int32_t input, int32_t slot, int32_t* kind,
                       int32_t* value);
int32_t rui_n64_binds_set(const char* path, int32_t device, int32_t input, int32_t slot, int32_t kind,
                          int32_t value);
int32_t rui_n64_binds_reset_device(const char* path, int32_t device);
void rui_n64_binds_label(int32_t kind, int32_t value, char* buf, int32_t size);

PSX_EXTERN_C_END

#endif
