/* Graphics pipelines keyed by kind, blend, stencil mode and colour-write
 * switch, built on first use; the tracked image-layout transition; the
 * render passes on the VRAM target and on a wide surface; the draw-area
 * viewport and scissor; the blit descriptor ring. */
#include <cstring>

#include "renderers/vk_internal.h"

using namespace vkr;

namespace {

// Access mask and pipeline stage that go with one image layout. img_to uses the same pair on
// either side of a barrier: as what must finish for the old layout, and as what must wait for the
// new one.
struct LayoutUse {
    VkAccessFlags access;
    VkPipelineStageFlags stage;
};

// Maps a tracked layout to its access and stage. A layout without a case of its own, UNDEFINED
// included, gives no access and TOP_OF_PIPE: as the old layout of a transition it leaves nothing
// to wait for or make visible.
LayoutUse layout_use(uint32_t layout)
{
    switch (layout) {
    case VK_IMAGE_LAYOUT_GENERAL:
        return {VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        return {VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        // ALL_COMMANDS covers a read from whichever shader stage samples the image, at the price
        // of a wider wait than a single stage would need.
        return {VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return {VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return {VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
    default:
        return {0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
    }
}

// Orders a new render pass after earlier attachment writes to the same two images. Old and new
// layouts are equal, so these are pure memory dependencies: both images must already be in their
// attachment layouts. Recorded before begin_pass, outside any render pass.
void pass_barriers(VkCommandBuffer cb, VkImage colour, VkImage depth_stencil)
{
    VkImageMemoryBarrier b[2]{};
    for (VkImageMemoryBarrier& x : b) {
        x.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        x.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        x.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    }
    // The depth-stencil image comes first, with its own stages: stencil written by the late tests
    // of earlier draws must be visible to the tests of the next pass, or mask checks could read
    // stale bits.
    b[0].srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b[0].dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b[0].oldLayout = b[0].newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    b[0].image = depth_stencil;
    b[0].subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                           VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &b[0]);
    // Blending reads the target, so earlier colour writes have to be visible to attachment reads
    // as well as to later writes.
    b[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b[1].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b[1].oldLayout = b[1].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    b[1].image = colour;
    b[1].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr, 1, &b[1]);
}

// No clear values are passed, so s_rpass must not use a clearing load operation. The area must fit
// inside the framebuffer, which is why both callers derive it from the scale.
void begin_pass(VkCommandBuffer cb, VkFramebuffer fbo, uint32_t width, uint32_t height)
{
    VkRenderPassBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    bi.renderPass = s_rpass;
    bi.framebuffer = fbo;
    bi.renderArea = {{0, 0}, {width, height}};
    p_vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
}

void set_viewport(VkCommandBuffer cb, float width, float height)
{
    const VkViewport vp{0.0f, 0.0f, width, height, 0.0f, 1.0f};
    p_vkCmdSetViewport(cb, 0, 1, &vp);
}

// Sizes of zero or less become an empty scissor; a negative size cast straight to unsigned would
// turn into a huge one. The origin is not clamped here: Vulkan wants it non-negative, and both
// callers see to that.
void set_scissor(VkCommandBuffer cb, int32_t x, int32_t y, int32_t w, int32_t h)
{
    const VkRect2D r{{x, y}, {(uint32_t)(w > 0 ? w : 0), (uint32_t)(h > 0 ? h : 0)}};
    p_vkCmdSetScissor(cb, 0, 1, &r);
}

inline int32_t maxi(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }

// Builds one pipeline without caching it. The arguments index the tables below unchecked, so
// get_pipeline tests their ranges first. Kind picks shaders, vertex layout and pipeline layout
// together: 0 geo, 1 tex, 2 blit.
VkPipeline build_pipeline(int32_t kind, int32_t blend, int32_t stencil_mode, int32_t color_write_off)
{
    // The tables are static and filled once, so they hold the addresses of the module variables.
    // Reading through them at build time gives the current handles, even after the modules have
    // been created anew.
    static const VkShaderModule* const k_vert[3] = {&s_mod_geo_v, &s_mod_tex_v, &s_mod_blit_v};
    static const VkShaderModule* const k_frag[3] = {&s_mod_geo_f, &s_mod_tex_f, &s_mod_blit_f};
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; i++) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = *k_vert[kind];
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = *k_frag[kind];

    // The offsets below must match the queued vertex data byte for byte: the last attribute, three
    // floats at 56, ends at 68, which is kVbufStride.
    const VkVertexInputBindingDescription geo_binding{0, kVbufStride, VK_VERTEX_INPUT_RATE_VERTEX};
    /* A triangle's span data: positions, mode and index, colours and,
     * textured, coordinates and weights (span_tri.h). */
    const VkVertexInputAttributeDescription geo_attrs[5] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},       {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 24}, {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 40},
        {4, 0, VK_FORMAT_R32G32B32_SFLOAT, 56}};
    // Attribute 8, one float at 72, ends at 76, where kTexBase starts the span data. That data
    // runs to t + 68, so the stride needs kSpanTexFloats to be at least 17.
    const VkVertexInputBindingDescription tex_binding{0, kTbufStride, VK_VERTEX_INPUT_RATE_VERTEX};
    const uint32_t t = kTexBase;
    const VkVertexInputAttributeDescription tex_attrs[14] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},  {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}, {3, 0, VK_FORMAT_R32G32_SFLOAT, 32},
        {4, 0, VK_FORMAT_R32G32_SFLOAT, 40}, {5, 0, VK_FORMAT_R32_SFLOAT, 48},
        {6, 0, VK_FORMAT_R32_SFLOAT, 52},    {7, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 56},
        {8, 0, VK_FORMAT_R32_SFLOAT, 72},    {9, 0, VK_FORMAT_R32G32B32A32_SFLOAT, t},
        {10, 0, VK_FORMAT_R32G32B32A32_SFLOAT, t + 16}, {11, 0, VK_FORMAT_R32G32B32_SFLOAT, t + 32},
        {12, 0, VK_FORMAT_R32G32B32_SFLOAT, t + 44},    {13, 0, VK_FORMAT_R32G32B32_SFLOAT, t + 56}};
    // Kind 2 leaves this empty: a blit draw fetches no vertex attributes, so its vertex shader has
    // to produce positions without a vertex buffer.
    VkPipelineVertexInputStateCreateInfo vin{};
    vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    if (kind == 0) {
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &geo_binding;
        vin.vertexAttributeDescriptionCount = 5;
        vin.pVertexAttributeDescriptions = geo_attrs;
    } else if (kind == 1) {
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &tex_binding;
        vin.vertexAttributeDescriptionCount = 14;
        vin.pVertexAttributeDescriptions = tex_attrs;
    }
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Viewport and scissor are dynamic, so no rectangles are given, but their counts must still be
    // stated.
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Triangles arrive in either winding and both must be drawn; for the same reason the front and
    // back stencil states below are identical.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    /* Stencil bit 0 mirrors the mask bit: mode 0 writes the reference,
     * mode 1 draws only where the bit equals it, mode 2 draws only there
     * and flips the bit. */
    static const VkCompareOp k_compare[3] = {VK_COMPARE_OP_ALWAYS, VK_COMPARE_OP_EQUAL, VK_COMPARE_OP_EQUAL};
    // Inverting in mode 2 makes a drawn pixel's bit differ from the reference, so a second
    // fragment on that pixel fails the test until the bit or the reference changes.
    static const VkStencilOp k_pass[3] = {VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_INVERT};
    VkStencilOpState st{};
    st.failOp = VK_STENCIL_OP_KEEP;
    st.depthFailOp = VK_STENCIL_OP_KEEP;
    st.passOp = k_pass[stencil_mode];
    st.compareOp = k_compare[stencil_mode];
    st.compareMask = 1;
    st.writeMask = 1;
    // Ignored, because the stencil reference is dynamic; the value in force comes from
    // vkCmdSetStencilReference.
    st.reference = 0;
    VkPipelineDepthStencilStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // Depth testing stays off from the zero initialisation, so the stencil test alone decides
    // whether a fragment passes here.
    ds.stencilTestEnable = VK_TRUE;
    ds.front = st;
    ds.back = st;

    /* The console's four semi-transparency modes as fixed-function blends;
     * alpha always carries the fragment's mask bit unblended. */
    struct BlendRow {
        VkBool32 on;
        VkBlendFactor src, dst;
        VkBlendOp op;
        float constant;
    };
    // Row 0 is opaque. With source 0.4 over destination 0.6, rows 1 to 4 give 0.5 (half of both),
    // 1.0 (sum), 0.2 (destination minus source) and 0.7 (destination plus a quarter of the
    // source).
    static const BlendRow k_blend[5] = {
        {VK_FALSE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 1.0f},
        {VK_TRUE, VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_OP_ADD, 0.5f},
        {VK_TRUE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, 1.0f},
        {VK_TRUE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_REVERSE_SUBTRACT, 1.0f},
        {VK_TRUE, VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, 0.25f}};
    const BlendRow& row = k_blend[blend];
    VkPipelineColorBlendAttachmentState att{};
    att.blendEnable = row.on;
    att.srcColorBlendFactor = row.src;
    att.dstColorBlendFactor = row.dst;
    att.colorBlendOp = row.op;
    att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    att.alphaBlendOp = VK_BLEND_OP_ADD;
    // With colour writes off the stencil operation still runs, so such a draw changes the stencil
    // and leaves the colour image alone.
    att.colorWriteMask = color_write_off ? 0u
                                         : (VkColorComponentFlags)(VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                                                   VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT);
    VkPipelineColorBlendStateCreateInfo cbs{};
    cbs.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cbs.attachmentCount = 1;
    cbs.pAttachments = &att;
    // The CONSTANT_ALPHA factors read the fourth constant; filling all four keeps the row's value
    // in place whichever is used.
    for (float& c : cbs.blendConstants)
        c = row.constant;

    // Whoever binds one of these pipelines must have set all three states in the command buffer
    // before drawing.
    const VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                   VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dy{};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dy.dynamicStateCount = 3;
    dy.pDynamicStates = dyn;

    static const VkPipelineLayout* const k_layout[3] = {&s_pl_geo, &s_pl_tex, &s_pl_blit};
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.stageCount = 2;
    ci.pStages = stages;
    ci.pVertexInputState = &vin;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cbs;
    ci.pDynamicState = &dy;
    ci.layout = *k_layout[kind];
    // The VRAM pass and the wide pass both begin with s_rpass, so one pipeline serves both
    // targets.
    ci.renderPass = s_rpass;
    ci.subpass = 0;
    ci.basePipelineIndex = -1;
    VkPipeline p = VK_NULL_HANDLE;
    if (p_vkCreateGraphicsPipelines(s_dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p) != VK_SUCCESS) {
        report("graphics pipeline create failed");
        return VK_NULL_HANDLE;
    }
    s_counters.pipelines_built++;
    return p;
}

} // namespace

namespace vkr {

// Arguments out of range, a missing device or a failed build give a null handle, which the caller
// must check before binding. A failure leaves the slot empty, so the next request tries the build
// again.
VkPipeline get_pipeline(int32_t kind, int32_t blend, int32_t stencil_mode, int32_t color_write_off)
{
    if (kind < 0 || kind > 2 || blend < 0 || blend > 4 || stencil_mode < 0 || stencil_mode > 2 ||
        color_write_off < 0 || color_write_off > 1 || !s_dev)
        return VK_NULL_HANDLE;
    // Kinds are 10 blend steps apart though blends stop at 4, so some slots stay empty. Kind 1,
    // blend 2, stencil mode 1, writes on: ((10 + 2) * 3 + 1) * 2 + 0 = 74. The largest index is
    // 149, within kPipelineSlots.
    VkPipeline& slot = s_pipe_cache[((kind * 10 + blend) * 3 + stencil_mode) * 2 + color_write_off];
    if (!slot)
        slot = build_pipeline(kind, blend, stencil_mode, color_write_off);
    return slot;
}

// The GPU must have finished with these pipelines before this runs. Slots are nulled so that
// get_pipeline builds afresh instead of returning a dead handle, and a second call does nothing.
void pipelines_destroy(void)
{
    for (VkPipeline& p : s_pipe_cache) {
        if (p)
            p_vkDestroyPipeline(s_dev, p, nullptr);
        p = VK_NULL_HANDLE;
    }
    if (s_pipe_pack)
        p_vkDestroyPipeline(s_dev, s_pipe_pack, nullptr);
    s_pipe_pack = VK_NULL_HANDLE;
}

// The tracked layout changes when the barrier is recorded, not when it executes, so command
// buffers must be submitted in recording order. Equal layouts record nothing: two writes in the
// same layout get no ordering from here, which is why passes also call pass_barriers. For colour
// images, outside a render pass.
void img_to(VkCommandBuffer cb, VkImage image, uint32_t* layout, uint32_t new_layout)
{
    if (*layout == new_layout)
        return;
    const LayoutUse from = layout_use(*layout), to = layout_use(new_layout);
    image_barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, (VkImageLayout)*layout, (VkImageLayout)new_layout, from.access,
                  to.access, from.stage, to.stage);
    *layout = new_layout;
}

// Unlike wide_pass_begin, this neither moves the target to the colour layout nor sets viewport and
// scissor: the caller brings s_vram_img there with img_to beforehand and calls set_vp_scissor
// before drawing.
void begin_geo_pass(VkCommandBuffer cb)
{
    pass_barriers(cb, s_vram_img, s_ds_img);
    begin_pass(cb, s_fbo, 1024u * (uint32_t)s_scale, 512u * (uint32_t)s_scale);
}

// Needs s_wide_cur to be the index of an allocated slot; it is not checked here.
void wide_pass_begin(VkCommandBuffer cb)
{
    // A reference, so that img_to updates the layout stored in the slot itself.
    WideSlot& w = s_wide[s_wide_cur];
    const int32_t S = s_scale;
    s_perf_cur.wide++;
    img_to(cb, w.img, &w.layout, VKR_LAYOUT_COLOR);
    pass_barriers(cb, w.img, w.ds_img);
    begin_pass(cb, w.fbo, (uint32_t)(S * s_wide_w), 512u * (uint32_t)S);
    set_viewport(cb, (float)(S * s_wide_w), (float)(512 * S));
    // The draw area cuts rows only; columns span the full surface, margins included. Its bounds
    // are inclusive: rows -8 to 239 at scale 2 give y 0 and height 2 * (239 - 0 + 1) = 480.
    const int32_t y1 = maxi(s_da_y1, 0);
    set_scissor(cb, 0, S * y1, S * s_wide_w, S * maxi(mini(s_da_y2, 511) - y1 + 1, 0));
}

void set_vp_scissor(VkCommandBuffer cb)
{
    const int32_t S = s_scale;
    set_viewport(cb, (float)(1024 * S), (float)(512 * S));
    // The area is clamped to the 1024 x 512 VRAM and then scaled. Columns 0 to 319 at scale 2 make
    // a width of 640; an inverted area such as 100 to 50 gives -49, raised to 0, and draws
    // nothing.
    const int32_t x1 = maxi(s_da_x1, 0), y1 = maxi(s_da_y1, 0);
    set_scissor(cb, S * x1, S * y1, S * maxi(mini(s_da_x2, 1023) - x1 + 1, 0), S * maxi(mini(s_da_y2, 511) - y1 + 1, 0));
}

// At scale 1 this is 0.484375, at scale 4 it is 0.109375. The scale must not be zero.
float grid_bias(void) { return 0.5f / (float)s_scale - 0.015625f; }
float draw_bias(void) { return 0.5f / (float)s_scale; }

// A descriptor set may not be rewritten while submitted work still uses it, hence a ring whose
// sets are handed out once between synchronisations. Taking one may submit the work being
// recorded, so do it before beginning the pass that will use it.
VkDescriptorSet blit_set_take(VkImageView view)
{
    if (s_ds_blit_idx >= kBlitSets)
        vk_gpu_sync_internal();
    // Tested again because the synchronisation can fail to free the ring, for instance when the
    // device is gone.
    if (s_ds_blit_idx >= kBlitSets || !s_dev)
        return VK_NULL_HANDLE;
    const VkDescriptorSet set = s_ds_blit_ring[s_ds_blit_idx++];
    // The image behind the view must be in the shader-read layout when the draw executes; this
    // call records no transition.
    const VkDescriptorImageInfo info{s_samp, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &info;
    p_vkUpdateDescriptorSets(s_dev, 1, &w, 0, nullptr);
    return set;
}

} // namespace vkr
