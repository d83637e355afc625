// SDL3-style Vulkan calls over SDL 2. SDL 2 spells the extension query as
// two calls (count, then names) and creates surfaces without an allocator.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include "platform/sdl2_native.h"
#include <SDL_vulkan.h>

#define KV_SDL_ADAPTER
#include "platform/sdl_vulkan.h"

#include <vector>

// Backs the array handed to callers, so it must outlive the call. The next query rewrites it and
// may move it, which ends the use of an earlier result.
static std::vector<const char*> s_extensions;

bool KV_SDL_Vulkan_LoadLibrary(const char* path) { return SDL_Vulkan_LoadLibrary(path) == 0; }

void KV_SDL_Vulkan_UnloadLibrary(void) { SDL_Vulkan_UnloadLibrary(); }

SDL_FunctionPointer KV_SDL_Vulkan_GetVkGetInstanceProcAddr(void)
{
    return (SDL_FunctionPointer)SDL_Vulkan_GetVkGetInstanceProcAddr();
}

char const* const* KV_SDL_Vulkan_GetInstanceExtensions(uint32_t* count)
{
    unsigned n = 0;
    if (count)
        *count = 0;
    if (!count) {
        SDL_SetError("Parameter 'count' is invalid");
        return nullptr;
    }
    // With no array given, this call only fills in the count that sizes the list.
    if (!SDL_Vulkan_GetInstanceExtensions(nullptr, &n, nullptr))
        return nullptr;
    s_extensions.assign(n, nullptr);
    if (n > 0 && !SDL_Vulkan_GetInstanceExtensions(nullptr, &n, s_extensions.data()))
        return nullptr;
    s_extensions.resize(n);
    // The closing null is not counted: two extensions give three entries and a count of 2.
    s_extensions.push_back(nullptr);
    *count = (uint32_t)n;
    return s_extensions.data();
}

bool KV_SDL_Vulkan_CreateSurface(SDL_Window* window, VkInstance instance, const VkAllocationCallbacks* allocator,
                                 VkSurfaceKHR* surface)
{
    // Refused rather than ignored, since the caller would later destroy the surface with callbacks
    // that it was not created with.
    if (allocator) {
        SDL_SetError("Vulkan surfaces take no allocation callbacks on this platform");
        return false;
    }
    if (!window || !surface) {
        SDL_SetError("Parameter 'window' is invalid");
        return false;
    }
    // The instance must have been created with the extensions listed by the query above.
    return SDL_Vulkan_CreateSurface(window, instance, surface) == SDL_TRUE;
}
