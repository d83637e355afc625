/* Wide surfaces of the native-wide mode. This backend keeps none yet: the
 * operations leave the VRAM picture as it is and report no wide output. */
#include "renderers/vk_internal.h"

void vkb_wide_configure(int32_t, int32_t) {}
void vkb_wide_set_target(int32_t) {}
void vkb_wide_disable_target(void) {}
void vkb_wide_clear(int32_t, int32_t, int32_t, uint16_t) {}
void vkb_wide_clear_margins(int32_t, int32_t, int32_t, uint16_t, int32_t) {}
int32_t vkb_render_wide_display(uint32_t*, int32_t, int32_t, int32_t, int32_t) { return 0; }
