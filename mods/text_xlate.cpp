#include "mods/mod_runtime.h"

int32_t text_xlate_vram_upload(int32_t, int32_t, int32_t, int32_t) { return 0; }
/* No translation table watches dispatches yet. */
void text_xlate_on_dispatch(struct CPUState*, uint32_t) {}
