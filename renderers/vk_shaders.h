/* The Vulkan backend's programs as SPIR-V 1.3 binaries, compiled from
 * renderers/shaders/vk at build time; sizes in bytes. */
#ifndef KESTROVAN_RENDERERS_VK_SHADERS_H
#define KESTROVAN_RENDERERS_VK_SHADERS_H

#include <cstddef>
#include <cstdint>

extern const uint32_t spv_geo_vert[];
extern const size_t spv_geo_vert_size;
extern const uint32_t spv_geo_frag[];
extern const size_t spv_geo_frag_size;
extern const uint32_t spv_geo_tex_vert[];
extern const size_t spv_geo_tex_vert_size;
extern const uint32_t spv_geo_tex_frag[];
extern const size_t spv_geo_tex_frag_size;
extern const uint32_t spv_blit_vert[];
extern const size_t spv_blit_vert_size;
extern const uint32_t spv_blit_frag[];
extern const size_t spv_blit_frag_size;
extern const uint32_t spv_pack_comp[];
extern const size_t spv_pack_comp_size;

#endif
