/* Widescreen modes and the per-frame present-4:3 decision. Until the
 * widescreen engine is built this answers as a plain 4:3 picture. */
#ifndef KESTROVAN_GPU_GPU_WS_H
#define KESTROVAN_GPU_GPU_WS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* 1 when the current frame is shown as plain 4:3 although a wide mode is
 * configured. */
int32_t gpu_ws_present_native_43(void);

/* Test seam: force the answer of gpu_ws_present_native_43. */
void gpu_ws_test_set_present_native_43(int32_t value);

PSX_EXTERN_C_END

#endif
