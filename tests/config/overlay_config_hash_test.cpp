/*
 * Pins what overlay_codegen_config_hash takes from a GameConfig and in what form. Fixed constants
 * cover small configs, edited copies show which changes count, and the last test rebuilds one
 * stream with ConfigHash and compares the two values. The tests start from zeroed(), so a result
 * depends on just the members a test sets.
 */
#include "config/overlay_config_hash.h"

#include <gtest/gtest.h>

using namespace KestrovanV4;

namespace {

// Every list and site table empty, every number and flag zero.
GameConfig zeroed()
{
    GameConfig c;
    // Emptied explicitly so the pinned constants do not depend on what a default-constructed
    // config holds in these two lists.
    c.cull_w_imms.clear();
    c.cull_h_imms.clear();
    return c;
}

DudedoilerPatch patch(uint32_t address, const char* id, const char* note)
{
    DudedoilerPatch p;
    p.id = id;
    p.address = address;
    p.expected = 1;
    p.replacement = 2;
    p.note = note;
    return p;
}

} // namespace

TEST(OverlayConfigHash, KnownVectors)
{
    EXPECT_EQ(overlay_codegen_config_hash(zeroed()), 0x6DF2793Cu);

    GameConfig c = zeroed();
    // Neither the repeat nor the order may count: this list must hash like the sorted pair
    // assigned next.
    c.sprite_tag_funcs = {0x80012340, 0x80012340, 0x80010000};
    EXPECT_EQ(overlay_codegen_config_hash(c), 0x0731E06Fu);
    c.sprite_tag_funcs = {0x80010000, 0x80012340};
    EXPECT_EQ(overlay_codegen_config_hash(c), 0x0731E06Fu);

    // The three addresses share the low 29 bits 0x00010000 and differ only in segment, so they
    // must hash alike; the differing id and note must not count either.
    const DudedoilerPatch patches[] = {patch(0x80010000, "a", ""), patch(0xA0010000, "other", "note"),
                                       patch(0x00010000, "", "x")};
    for (const DudedoilerPatch& p : patches) {
        c = zeroed();
        c.instruction_patches = {p};
        EXPECT_EQ(overlay_codegen_config_hash(c), 0xDC373F23u) << std::hex << p.address;
    }

    c = zeroed();
    // Unlike sprite_tag_funcs, a repeated entry counts here, so {5, 5, 1} and {5, 1} give
    // different hashes.
    c.load_charge_batch_funcs = {5, 5, 1};
    EXPECT_EQ(overlay_codegen_config_hash(c), 0x832A2ADEu);
    c.load_charge_batch_funcs = {5, 1};
    EXPECT_EQ(overlay_codegen_config_hash(c), 0x5697E8EAu);
}

TEST(OverlayConfigHash, OrderDoesNotMatterButValuesDo)
{
    GameConfig a = zeroed();
    a.cull_keep_sites = {{0x80010000, 0x28000000, 1}, {0x80010004, 0x2C000000, 0}};
    a.aspect_cone_sites = {{0x80020000, 0x28410300, 768, 1, 2, 3, 4, true}, {0x80020004, 0x2A, 5, 1, 2, 3, 4, false}};
    a.cull_bias = {3, 1, 2};
    GameConfig b = a;
    std::swap(b.cull_keep_sites[0], b.cull_keep_sites[1]);
    std::swap(b.aspect_cone_sites[0], b.aspect_cone_sites[1]);
    b.cull_bias = {2, 3, 1};
    const uint32_t h = overlay_codegen_config_hash(a);
    EXPECT_EQ(overlay_codegen_config_hash(b), h);

    b.cull_guard_pixels = 1;
    EXPECT_NE(overlay_codegen_config_hash(b), h);
    // Restart from a: in the swapped b, index 1 holds the site whose queue_guard is already true,
    // so setting it would change nothing.
    b = a;
    b.aspect_cone_sites[1].queue_guard = true;
    EXPECT_NE(overlay_codegen_config_hash(b), h);

    // Members outside the generated code's shape take no part.
    b = a;
    b.name = "other";
    b.hot_funcs = {1, 2};
    b.data_shard_funcs = {3};
    b.runtime.overlay_cache = true;
    b.bg2d_packet_cap = 7;
    EXPECT_EQ(overlay_codegen_config_hash(b), h);
}

TEST(OverlayConfigHash, QueueGuardEntersAsOne)
{
    // Recomputing a one-site stream by hand pins how a bool is fed.
    GameConfig c = zeroed();
    c.aspect_cone_sites = {{4, 5, 6, 7, 8, 9, 10, true}};
    ConfigHash expected;
    expected.label("kestrovan-overlay-config-v1");
    const char* lists[] = {"sprite_tag_funcs", "mod_function_entry_funcs", "cull_bias", "cull_range", "cull_a1",
                           "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz", "cull_negsub",
                           "cull_vxrange", "cull_depth", "cull_plane_nx", "cull_xclip_load", "cull_nclip_keep",
                           "cull_nclip_exact", "cull_branch_keep", "cull_w_imms", "cull_h_imms", "backdrop_x",
                           "backdrop_unsquash"};
    // An empty list still enters the stream under its name.
    for (const char* l : lists)
        expected.words(l, {});
    expected.label("flags");
    for (int i = 0; i < 5; i++)
        expected.u32(0);
    for (const char* l : {"signed_x_bounds", "cull_keep", "cull_angle"}) {
        expected.label(l);
        expected.u32(0);
    }
    expected.label("aspect_cone");
    // The first 1 sits where an empty table feeds 0, so it is the site count; 4 to 10 follow, then
    // queue_guard as a whole word 1.
    for (uint32_t v : {1u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 1u})
        expected.u32(v);
    for (int i = 0; i < 17; i++)
        expected.u32(0);
    expected.label("instruction_patches");
    expected.u32(0);
    expected.label("load_charge_batch");
    expected.u32(0);
    expected.u32(0);
    EXPECT_EQ(overlay_codegen_config_hash(c), expected.value);
}
