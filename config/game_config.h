// The game description (game.toml) as value records. The loader keeps no
// state: main loads the record once, copies the values into the modules'
// settings and drops it.
#ifndef KESTROVAN_CONFIG_GAME_CONFIG_H
#define KESTROVAN_CONFIG_GAME_CONFIG_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_shared.h"

namespace KestrovanV4 {

using u32 = uint32_t;
using i32 = int32_t;

// Holds a game's description as plain aggregates whose member initialisers give the values a
// record has before anything is stored in it. GameConfig is the outer record: it carries facts on
// the disc and executable, lists of guest code sites, and one nested RuntimeConfig, the type
// parse_runtime_block returns by itself. The small site structs pair a guest address with the
// instruction word expected there. Several values have a has_ flag beside them, which tells a
// stored zero or empty string from a value that was not given.
struct DudedoilerPatch {
    std::string id;
    u32 address = 0;  // as written; a multiple of 4
    u32 expected = 0;
    u32 replacement = 0;
    std::string note;
};

// An LUI puts its 16-bit immediate in the upper half of a register and clears the lower half, so a
// bound held this way is a multiple of 0x10000: immediate 0x0140 gives 0x01400000.
struct WidescreenSignedBoundSite {
    u32 address = 0;
    u32 expected = 0;  // an LUI
};

// The four instructions allowed here write just 0 or 1 to their destination register, which is why
// result is limited to the same two numbers.
struct WidescreenCullKeepSite {
    u32 address = 0;
    u32 expected = 0;  // SLT, SLTU, SLTI or SLTIU
    i32 result = 0;    // 0 or 1
};

// With the zero register as source, the add is a plain load of a sign-extended 16-bit immediate:
// 0x24020200 puts 512 in register 2, and an immediate of 0xFFFF would load -1.
struct WidescreenAngleSite {
    u32 address = 0;
    u32 expected = 0;  // ADDI/ADDIU rt, zero, imm
};

// GameConfig has record-wide members for the same four registers. These are separate copies held
// per site, so changing the record-wide numbers later does not alter sites already stored.
struct WidescreenAspectConeSite {
    u32 address = 0;
    u32 expected = 0;  // signed SLT or SLTI
    i32 cosine_threshold = 0;
    i32 object_reg = 0;
    i32 x_reg = 0;
    i32 z_reg = 0;
    i32 y_reg = 0;
    bool queue_guard = true;
};

// Numbers stored for the [video] enumerations.
enum : u32 {
    // The unscoped enum has u32 as its underlying type, so these names can be stored in the u32
    // renderer member, or compared with it, without a cast.
    kRendererSoftware = 0,
    kRendererOpenGL = 1,
    kRendererVulkan = 2,
};

// The strings, paths and vectors own their data and nothing points into the TomlDocument, so the
// record stays valid after the document is gone.
struct RuntimeConfig {
    struct LanguageOption {
        std::string code;
        std::string label;
    };
    struct WarmCdRoute {
        i32 arm_lba = 0;
        std::vector<i32> lbas;
        // A route starts with a limit of 32, while the outer member of the same name starts at 0
        // with its flag false; the two defaults are not interchangeable.
        u32 instant_max_per_frame = 32;
    };

    // The port's 16 bits leave no spare number to mean "absent", so presence needs a flag of its
    // own.
    bool has_debug_port = false;
    uint16_t debug_port = 0;
    std::string language = "en";
    std::vector<LanguageOption> languages;
    bool has_window_title = false;
    std::string window_title;
    bool has_controller = false;
    std::string controller;
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_disc_speed = false;
    std::string disc_speed;
    bool has_instant_max_per_frame = false;
    u32 instant_max_per_frame = 0;
    std::vector<WarmCdRoute> warm_cd_routes;
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hle_scheduler = true;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;
    bool turbo_loads = false;
    // Tells an explicit false from the default: turbo_loads is false in both cases, and only this
    // flag differs.
    bool has_turbo_loads = false;
    bool offer_turbo_loads = false;
    bool has_offer_turbo_loads = false;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    bool has_overlay_autocompile_cmd = false;
    std::string overlay_autocompile_cmd;
    bool has_overlay_autocompile_cmd_tcc = false;
    std::string overlay_autocompile_cmd_tcc;
    std::string overlay_backend;
    bool has_overlay_region_floor = false;
    u32 overlay_region_floor = 0;
    std::vector<u32> overlay_native_block;
    bool has_timing = false;
    std::string timing_mode = "stock";
    i32 timing_extra_early = 0;
    i32 timing_extra_late = 0;
    u32 supersampling = 1;
    u32 window_width = 0;
    bool antialiasing = true;
    u32 texture_filtering = 0;  // 0 nearest, 1 bilinear
    u32 fmv_filter = 0;         // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    // The default is 1, not the enum's zero, so zero-filling the record instead of using its
    // initialisers would select the software renderer.
    u32 renderer = kRendererOpenGL;
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool offer_vulkan = false;
    bool low_latency_input = true;
    // Must stay signed for the adaptive setting: -1 moved into a u32 becomes 4294967295.
    i32 vsync = 1;  // 1 on, 0 off, -1 adaptive
    bool frame_interpolation = false;
    i32 frame_interpolation_fps = 0;
    bool offer_frame_interpolation = true;
    u32 crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    u32 fmv_skip_total_table = 0;
    u32 fmv_skip_movie_id = 0;
    u32 fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    u32 fmv_skip_no_xa_hold = 4;
    // Two integers keep the ratio exact. Integer division loses it (4 / 3 is 1), so compare by
    // cross-multiplying: 16:9 is wider than 4:3 because 16 * 3 = 48 exceeds 4 * 9 = 36.
    i32 aspect_w = 4;
    i32 aspect_h = 3;
    u32 buffer_ms = 180;
    bool spu_hq = false;
    // One flag covers both pad modes, so the record cannot say that just one player's mode was
    // given; the devices below have a flag each.
    bool has_pad_modes = false;
    PadMode p1_pad_mode = PadMode::Analog;
    PadMode p2_pad_mode = PadMode::Analog;
    bool has_p1_device = false;
    bool has_p2_device = false;
    std::string p1_device;
    std::string p2_device;
    bool lock_mode = false;
    bool lock_device = false;
    bool has_deadzone = false;
    u32 deadzone = 0;
    bool has_multitap_port = false;
    // Starts at 1 although its flag is false, so a nonzero number here does not show that a port
    // was given.
    u32 multitap_port = 1;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool legacy_pad_config = false;
    bool has_anti_deadzone = false;
    u32 anti_deadzone = 0;
};

struct GameConfig {
    std::filesystem::path config_path;
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::string region;
    i32 players = 1;
    std::filesystem::path exe_path;
    u32 load_address = 0;
    u32 entry_pc = 0;
    u32 text_size = 0;
    // Sixteen bytes below 0x80200000, the end of 2 MB of RAM mapped at 0x80000000. MIPS stacks by
    // convention grow towards lower addresses, so this sits near the top.
    u32 stack_base = 0x801FFFF0u;
    std::vector<std::filesystem::path> discs;
    // A separate vector from discs, with nothing in the types to keep the lengths equal; check
    // both sizes before using one index for both.
    std::vector<std::string> disc_serials;
    // Zero is a possible CRC-32 result, so disc_crc alone cannot show whether a checksum was
    // given.
    bool has_disc_crc = false;
    u32 disc_crc = 0;
    std::string disc_sha1;

    bool require_cue = false;
    i32 required_tracks = 0;
    bool has_required_leadout_lba = false;
    u32 required_leadout_lba = 0;
    std::string required_disc_fp;
    std::vector<std::string> required_disc_fps;
    std::string local_viewport;
    std::string local_viewport_aspect;

    std::filesystem::path seeds;
    std::filesystem::path bios_thunks;
    std::filesystem::path bios_config;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string discovery = "whole-image";
    std::string out_stem;
    std::vector<DudedoilerPatch> instruction_patches;

    RuntimeConfig runtime;

    std::vector<u32> sprite_tag_funcs;
    u32 sprite_anchor_addr = 0;
    bool hud_sprt_squash = false;
    bool auto_ui_squash = false;
    std::vector<u32> data_shard_funcs;
    std::vector<u32> mod_function_entry_funcs;
    std::vector<u32> hot_funcs;
    bool load_charge_batch = false;
    std::vector<u32> load_charge_batch_funcs;

    u32 vsync_query_func = 0;
    u32 vsync_query_counter_addr = 0;
    u32 vsync_query_gpustat_ptr_addr = 0;
    u32 vsync_query_timer1_ptr_addr = 0;
    u32 vsync_query_timer1_cache_addr = 0;
    std::vector<u32> event_horizon_sites;
    std::vector<u32> event_horizon_extra_sites;
    bool event_horizon_any = false;

    std::vector<u32> cull_bias;
    std::vector<u32> cull_range;
    std::vector<u32> cull_a1;
    std::vector<u32> cull_screen_x;
    std::vector<u32> cull_slti;
    std::vector<u32> cull_slti_lower;
    std::vector<u32> cull_bltz;
    std::vector<u32> cull_negsub;
    std::vector<u32> cull_vxrange;
    std::vector<u32> cull_depth;
    std::vector<u32> cull_plane_nx;
    std::vector<u32> cull_xclip_load;
    std::vector<u32> cull_nclip_keep;
    std::vector<u32> cull_nclip_exact;
    std::vector<u32> cull_branch_keep;
    std::vector<WidescreenCullKeepSite> cull_keep_sites;
    std::vector<WidescreenAngleSite> cull_angle_sites;
    std::vector<WidescreenAspectConeSite> aspect_cone_sites;
    u32 aspect_cone_forward_addr = 0;
    i32 aspect_cone_object_type_offset = 0;
    i32 aspect_cone_object_reg = 0;
    i32 aspect_cone_x_reg = 0;
    i32 aspect_cone_z_reg = 0;
    i32 aspect_cone_y_reg = 0;
    i32 aspect_cone_hysteresis_pixels = 0;
    i32 aspect_cone_queue_reserve = 0;
    // The empty braces on these three arrays zero their elements; without them a default-made
    // record would hold indeterminate numbers.
    std::array<u32, 3> aspect_cone_queue_count_addrs{};
    std::array<i32, 3> aspect_cone_queue_capacities{};
    std::array<u32, 3> aspect_cone_queue_type_masks{};
    i32 cull_guard_pixels = 0;
    i32 activation_guard_pixels = 0;
    // Unlike the other site lists, this one and the next start filled, with 320 and 321 here and
    // 224 and 241 below. Appending keeps those entries, while assigning a new list replaces them.
    std::vector<u32> cull_w_imms{0x140, 0x141};
    std::vector<u32> cull_h_imms{0xE0, 0xF1};
    std::vector<u32> backdrop_x;
    std::vector<u32> backdrop_unsquash;
    std::vector<u32> dome_call_sites;
    bool auto_screen_x = false;
    bool auto_backdrop = false;
    bool full_2d = false;
    bool gte_game_mode = false;
    bool precise_nclip = false;
    u32 gameplay_state_addr = 0;
    std::vector<u32> gameplay_state_values;
    bool native_wide = true;
    bool nw_hud_corners = false;
    u32 nw_left_hud_packet_lo = 0;
    u32 nw_left_hud_packet_hi = 0;
    bool nw_backdrop = false;
    bool clear_reveal = false;
    bool nw_flat_backdrop = false;
    bool nw_phase_backdrop = false;
    bool nw_textured_edges = false;
    i32 nw_textured_edge_scale = 0;
    bool nw_full_mirror = false;
    std::vector<WidescreenSignedBoundSite> signed_x_bound_sites;
    bool offer_widescreen = true;
    // RuntimeConfig has a member of the same name. They are separate storage, so setting one
    // leaves the other unchanged.
    bool offer_vulkan = false;
    bool adaptive_view = false;
    bool offer_ultrawide = false;

    // The site members of this group start at 0, but the addresses and sizes after them start
    // nonzero, so those numbers alone do not show that a site was given.
    u32 bg2d_count_site = 0;
    u32 bg2d_startcol_site = 0;
    u32 bg2d_startx_site = 0;
    u32 bg2d_stream_left_site = 0;
    u32 bg2d_stream_right_site = 0;
    u32 bg2d_bufbase_site = 0;
    u32 bg2d_cap_site = 0;
    u32 bg2d_layer_base = 0x800971F8u;
    u32 bg2d_ring_base = 0x800A21B8u;
    u32 bg2d_map_size_addr = 0x800CD338u;
    u32 bg2d_layer_stride_addr = 0x8008EC10u;
    u32 bg2d_ring_cols = 64;
    u32 bg2d_layer_count = 3;
    // 84 bytes is 21 words, so structures laid end to end from a word boundary all stay
    // word-aligned; three of them span 252 bytes.
    u32 bg2d_layer_struct_stride = 84;
    u32 bg2d_init_func = 0;
    u32 bg2d_packet_cap = 1000;
};

// Reads, validates and returns the whole description. Throws
// std::runtime_error (texts name the file or key) or the TOML library's own
// errors; no partial record is ever returned.
GameConfig load_game_config(const std::filesystem::path& path);

// True when a game id can stand in a file name: the id names the options
// file and the overlay capture folder. Empty ids are fine (no id); '/', '\\',
// "..", NUL and control characters are not.
bool game_id_is_safe(const std::string& id);

// The parsed document, kept opaque so that the TOML library stays out of
// headers; only the loader builds one.
struct TomlDocument;

// The run-time block ([localization], [runtime], [quillory_timing], [video],
// [audio], [controller]).
RuntimeConfig parse_runtime_block(const TomlDocument& root, const std::filesystem::path& project_root);

} // namespace KestrovanV4

#endif
