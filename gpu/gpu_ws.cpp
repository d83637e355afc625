#include "gpu/gpu_ws.h"

/* No mode is configured yet, so no frame is a wide frame shown as 4:3. */
static int32_t s_present_native_43 = 0;

int32_t gpu_ws_present_native_43(void) { return s_present_native_43; }

void gpu_ws_test_set_present_native_43(int32_t value) { s_present_native_43 = value != 0; }
