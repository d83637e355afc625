#include "renderers/gpu_vk_renderer.h"

// No Vulkan device is ever made in this build, so there is no copy to
// restage.
void vk_renderer_restage_vram_after_savestate(void) {}
