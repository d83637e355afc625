/* The SDL3 Vulkan calls the renderer uses, on SDL 2: loading the system's
 * Vulkan loader, its vkGetInstanceProcAddr, the instance extensions a
 * window surface needs, and the surface itself. Nothing links a Vulkan
 * library; every other Vulkan function is reached through the procedure
 * this layer hands out. Same scheme as sdl_video.h: SDL3 names are macros
 * onto KV_SDL_* adapter functions unless KV_SDL_ADAPTER is defined. */
#ifndef KESTROVAN_PLATFORM_SDL_VULKAN_H
#define KESTROVAN_PLATFORM_SDL_VULKAN_H

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include "platform/sdl_video.h"

PSX_EXTERN_C_BEGIN

/* Null for the system's default loader. Loading twice is counted; each
 * load is balanced by one unload. */
bool KV_SDL_Vulkan_LoadLibrary(const char* path);
void KV_SDL_Vulkan_UnloadLibrary(void);
/* Null when no loader is loaded. */
SDL_FunctionPointer KV_SDL_Vulkan_GetVkGetInstanceProcAddr(void);
/* The instance extensions a window surface needs (owned by the adapter,
 * valid until the next call); null on failure with *count 0. */
char const* const* KV_SDL_Vulkan_GetInstanceExtensions(uint32_t* count);
/* The window must have been created with SDL_WINDOW_VULKAN. SDL 2 takes no
 * allocator: a non-null one is refused. */
bool KV_SDL_Vulkan_CreateSurface(SDL_Window* window, VkInstance instance, const VkAllocationCallbacks* allocator,
                                 VkSurfaceKHR* surface);

#ifndef KV_SDL_ADAPTER
#define SDL_Vulkan_LoadLibrary KV_SDL_Vulkan_LoadLibrary
#define SDL_Vulkan_UnloadLibrary KV_SDL_Vulkan_UnloadLibrary
#define SDL_Vulkan_GetVkGetInstanceProcAddr KV_SDL_Vulkan_GetVkGetInstanceProcAddr
#define SDL_Vulkan_GetInstanceExtensions KV_SDL_Vulkan_GetInstanceExtensions
#define SDL_Vulkan_CreateSurface KV_SDL_Vulkan_CreateSurface
#endif

PSX_EXTERN_C_END

#endif
