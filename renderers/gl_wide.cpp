/* Wide surfaces of the OpenGL backend. Wide rendering is not offered yet:
 * no width is ever configured, so no surface exists, primitives are drawn
 * into the VRAM target only, and the read operations answer nothing. */
#include "renderers/gl_internal.h"

namespace glr {

int32_t g_wide_w = 0, g_wide_off = 0, g_wide_cur_base = 0;
GLuint g_wide_cur = 0;

} // namespace glr

void glb_wide_configure(int32_t, int32_t) {}
void glb_wide_set_target(int32_t) {}
void glb_wide_disable_target(void) {}
void glb_wide_clear(int32_t, int32_t, int32_t, uint16_t) {}
void glb_wide_clear_margins(int32_t, int32_t, int32_t, uint16_t, int32_t) {}
int32_t glb_render_wide_display(uint32_t*, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t glb_wide_dump_full(uint32_t*, int32_t, int32_t*, int32_t*, int32_t) { return 0; }
