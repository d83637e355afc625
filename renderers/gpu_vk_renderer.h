/* The Vulkan renderer as the rest of the runtime calls it. The renderer is
 * not part of this build: its calls answer as a renderer that is not
 * active. */
#ifndef KESTROVAN_RENDERERS_GPU_VK_RENDERER_H
#define KESTROVAN_RENDERERS_GPU_VK_RENDERER_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Uploads the whole CPU VRAM to the GPU copy after the machine state was
 * replaced; nothing without a Vulkan device. */
void vk_renderer_restage_vram_after_savestate(void);

PSX_EXTERN_C_END

#endif
