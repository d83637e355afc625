/*
 * Feeds chosen configuration members one after another into a single running hash and returns its
 * final state. Every number and label ends up in ConfigHash::bytes, so the result depends on the
 * order of the calls as much as on the values. Lists and site tables are sorted as copies first,
 * so that the order in which a configuration names its entries does not matter. A label and an
 * element count go in ahead of each of these, which keeps neighbouring lists from running into one
 * another.
 */
#include "config/overlay_config_hash.h"

#include <algorithm>
#include <tuple>

namespace KestrovanV4 {

void ConfigHash::bytes(const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The xor must come before the multiplication, which wraps modulo 2^32. From the starting
    // 0x811C9DC5, a single zero byte gives 0x050C5D1F.
    for (size_t i = 0; i < size; i++)
        value = (value ^ p[i]) * 0x01000193u;
}

void ConfigHash::u32(uint32_t v)
{
    // Split by shifts rather than by reading memory, so the host's byte order has no effect:
    // 0x12345678 enters as 78 56 34 12.
    const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    bytes(le, sizeof le);
}

void ConfigHash::label(std::string_view text)
{
    bytes(text.data(), text.size());
    // The end mark keeps "ab" then "c" apart from "a" then "bc"; a string_view need not carry a
    // zero of its own.
    const uint8_t zero = 0;
    bytes(&zero, 1);
}

void ConfigHash::words(std::string_view label_text, std::vector<uint32_t> values)
{
    // std::unique drops only adjacent repeats, so the sort has to come first. {5, 3, 5} enters as
    // the count 2, then 3 and 5; an empty list still enters its label and a zero count.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    label(label_text);
    u32(uint32_t(values.size()));
    for (uint32_t v : values)
        u32(v);
}

namespace {

// Sorts a copy of a site table by the given key and feeds every entry.
template <typename Site, typename Key, typename Feed>
void hash_sites(ConfigHash& h, std::string_view name, const std::vector<Site>& sites, Key key, Feed feed)
{
    // Unlike words(), repeated entries stay and are counted.
    std::vector<Site> sorted = sites;
    std::sort(sorted.begin(), sorted.end(), [&](const Site& a, const Site& b) { return key(a) < key(b); });
    h.label(name);
    h.u32(uint32_t(sorted.size()));
    for (const Site& s : sorted)
        feed(s);
}

} // namespace

uint32_t overlay_codegen_config_hash(const GameConfig& c)
{
    ConfigHash h;
    // Goes in first, so a changed text here makes all that follows start from another state.
    h.label("kestrovan-overlay-config-v1");

    // The rows are hashed from top to bottom: moving or renaming one changes the number even for
    // an unchanged configuration.
    const std::pair<const char*, const std::vector<uint32_t>*> lists[] = {
        {"sprite_tag_funcs", &c.sprite_tag_funcs},
        {"mod_function_entry_funcs", &c.mod_function_entry_funcs},
        {"cull_bias", &c.cull_bias},
        {"cull_range", &c.cull_range},
        {"cull_a1", &c.cull_a1},
        {"cull_screen_x", &c.cull_screen_x},
        {"cull_slti", &c.cull_slti},
        {"cull_slti_lower", &c.cull_slti_lower},
        {"cull_bltz", &c.cull_bltz},
        {"cull_negsub", &c.cull_negsub},
        {"cull_vxrange", &c.cull_vxrange},
        {"cull_depth", &c.cull_depth},
        {"cull_plane_nx", &c.cull_plane_nx},
        {"cull_xclip_load", &c.cull_xclip_load},
        {"cull_nclip_keep", &c.cull_nclip_keep},
        {"cull_nclip_exact", &c.cull_nclip_exact},
        {"cull_branch_keep", &c.cull_branch_keep},
        {"cull_w_imms", &c.cull_w_imms},
        {"cull_h_imms", &c.cull_h_imms},
        {"backdrop_x", &c.backdrop_x},
        {"backdrop_unsquash", &c.backdrop_unsquash},
    };
    for (const auto& [name, list] : lists)
        h.words(name, *list);

    // One label covers these single members; after it, only their position tells them apart.
    h.label("flags");
    h.u32(c.auto_screen_x);
    h.u32(c.auto_backdrop);
    h.u32(c.bg2d_init_func);
    h.u32(uint32_t(c.cull_guard_pixels));
    h.u32(uint32_t(c.activation_guard_pixels));

    hash_sites(
        h, "signed_x_bounds", c.signed_x_bound_sites,
        [](const WidescreenSignedBoundSite& s) { return std::make_tuple(s.address, s.expected); },
        [&](const WidescreenSignedBoundSite& s) {
            h.u32(s.address);
            h.u32(s.expected);
        });
    // The result is part of the key, so two entries with the same address and expected word still
    // have a fixed order.
    hash_sites(
        h, "cull_keep", c.cull_keep_sites,
        [](const WidescreenCullKeepSite& s) { return std::make_tuple(s.address, s.expected, uint32_t(s.result)); },
        [&](const WidescreenCullKeepSite& s) {
            h.u32(s.address);
            h.u32(s.expected);
            h.u32(uint32_t(s.result));
        });
    hash_sites(
        h, "cull_angle", c.cull_angle_sites,
        [](const WidescreenAngleSite& s) { return std::make_tuple(s.address, s.expected); },
        [&](const WidescreenAngleSite& s) {
            h.u32(s.address);
            h.u32(s.expected);
        });
    hash_sites(
        h, "aspect_cone", c.aspect_cone_sites,
        [](const WidescreenAspectConeSite& s) { return std::make_tuple(s.address, s.expected); },
        [&](const WidescreenAspectConeSite& s) {
            h.u32(s.address);
            h.u32(s.expected);
            h.u32(uint32_t(s.cosine_threshold));
            h.u32(uint32_t(s.object_reg));
            h.u32(uint32_t(s.x_reg));
            h.u32(uint32_t(s.z_reg));
            h.u32(uint32_t(s.y_reg));
            h.u32(s.queue_guard);
        });

    h.u32(c.aspect_cone_forward_addr);
    h.u32(uint32_t(c.aspect_cone_object_type_offset));
    h.u32(uint32_t(c.aspect_cone_object_reg));
    h.u32(uint32_t(c.aspect_cone_x_reg));
    h.u32(uint32_t(c.aspect_cone_z_reg));
    h.u32(uint32_t(c.aspect_cone_y_reg));
    h.u32(uint32_t(c.aspect_cone_hysteresis_pixels));
    h.u32(uint32_t(c.aspect_cone_queue_reserve));
    for (uint32_t v : c.aspect_cone_queue_count_addrs)
        h.u32(v);
    // The cast keeps the bit pattern: -1 would enter as 0xFFFFFFFF.
    for (int32_t v : c.aspect_cone_queue_capacities)
        h.u32(uint32_t(v));
    for (uint32_t v : c.aspect_cone_queue_type_masks)
        h.u32(v);

    // Segment prefixes do not change which instruction is patched, and ids
    // and notes do not change the generated code.
    hash_sites(
        h, "instruction_patches", c.instruction_patches,
        [](const DudedoilerPatch& p) { return std::make_tuple(p.address & 0x1FFFFFFFu, p.expected, p.replacement); },
        [&](const DudedoilerPatch& p) {
            // Masked here as in the sort key, so a prefix affects neither value nor order:
            // 0x80012340 and 0xA0012340 both enter as 0x00012340.
            h.u32(p.address & 0x1FFFFFFFu);
            h.u32(p.expected);
            h.u32(p.replacement);
        });

    // Batch-charged functions keep their duplicates: each entry is charged.
    std::vector<uint32_t> batch = c.load_charge_batch_funcs;
    // words() would drop the repeats; here {8, 8} enters as the count 2, then 8 twice.
    std::sort(batch.begin(), batch.end());
    h.label("load_charge_batch");
    h.u32(c.load_charge_batch);
    h.u32(uint32_t(batch.size()));
    for (uint32_t v : batch)
        h.u32(v);
    return h.value;
}

} // namespace KestrovanV4
