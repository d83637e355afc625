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

/* Presents the VRAM rectangle (x, y, w, h) scaled into a centred 4:3 box,
 * filtered linearly when linear != 0. 0 without a context, else 1 (also
 * when the frame had to be skipped). */
int32_t vk_renderer_present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear);
/* Presents the wide surface whose base is display_x, rows display_y ..
 * display_y + height - 1. 0 when there is none (the caller then presents
 * from VRAM), else 1. */
int32_t vk_renderer_present_wide(int32_t display_x, int32_t display_y, int32_t height, int32_t linear);
/* Presents a CPU-built image of 0xAARRGGBB pixels, rows packed; an image
 * of fewer than 240 rows keeps its share of a 240-line frame. */
void vk_renderer_present_cpu(const uint32_t* pixels, int32_t width, int32_t height, int32_t linear);
/* Presents a black frame (with the overlays). */
void vk_renderer_present_blank(void);
/* The newest `count` (at most 256) per-frame performance records as a JSON
 * array, always closed and parseable; returns the length written. */
int32_t vk_perf_json(char* buf, int32_t size, uint32_t count);

/* Reads the GPU copy of VRAM back into the CPU VRAM when it is newer. */
void vk_renderer_sync_cpu(void);
/* Uploads the whole CPU VRAM again after a machine snapshot was loaded. */
void vk_renderer_restage_vram_after_savestate(void);
/* 1 once the device was lost; drawing then continues on the software
 * renderer and the CPU VRAM stays the store. */
int32_t vk_renderer_device_lost(void);

PSX_EXTERN_C_END

#endif
