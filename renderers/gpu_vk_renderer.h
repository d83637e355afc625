/* The Vulkan renderer: the "vulkan" entry of the renderer backend table.
 * Like the OpenGL renderer it draws into a GPU copy of VRAM at an internal
 * scale of 1 to 4, while the CPU VRAM stays the store of every CPU
 * transfer; queued uploads, packs and read-backs keep the copies coherent.
 * Vulkan is reached through the SDL adapter's loader; nothing links a
 * Vulkan library. Main thread only. */
#ifndef KESTROVAN_RENDERERS_GPU_VK_RENDERER_H
#define KESTROVAN_RENDERERS_GPU_VK_RENDERER_H

#include "gpu/gpu_render.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct SDL_Window SDL_Window;

extern const GrBackend VK_BACKEND;
const GrBackend* vk_backend_get(void);

/* Builds the instance, device, swapchain, render targets and pipelines on
 * the window (created with SDL_WINDOW_VULKAN); 1 on success, 0 on failure
 * with its reason printed (the caller then uses the software backend). */
int32_t vk_renderer_init_context(SDL_Window* window);
/* Waits for the device and destroys every object; nothing without a
 * device. The CPU VRAM is not brought up to date: call
 * vk_renderer_sync_cpu first when it must be. */
void vk_renderer_shutdown(void);
/* 0 no vertical synchronisation, otherwise synchronised; applies the next
 * time the swapchain is made. */
void vk_renderer_set_present_mode(int32_t mode);

/* Reads the GPU copy of VRAM back into the CPU VRAM when it is newer. */
void vk_renderer_sync_cpu(void);
/* Uploads the whole CPU VRAM again after a machine snapshot was loaded. */
void vk_renderer_restage_vram_after_savestate(void);
/* 1 once the device was lost; drawing then continues on the software
 * renderer and the CPU VRAM stays the store. */
int32_t vk_renderer_device_lost(void);

PSX_EXTERN_C_END

#endif
