/*
 * Loads whole game.toml documents and checks the GameConfig that comes back: a fixture that sets a
 * wide range of keys, the defaults, which key wins over which, and values at the edge of what is
 * accepted. A test builds its text from the minimal tables or a literal and passes it to load(),
 * which writes game.toml into the test's own project folder and parses it from there. Later loads
 * in the same test overwrite that file, while an executable written beside it stays and can supply
 * layout values. A refused document makes load() throw and ends the test, so load_error() is used
 * where the outcome itself is under test.
 */
#include "config/game_config.h"

#include <gtest/gtest.h>

#include "config_test_support.h"

using namespace KestrovanV4;
using kvcfg::minimal_with;
namespace fs = std::filesystem;

using U = std::vector<uint32_t>;

// Only names the suite; the folder, its .git marker and the load helpers come from ProjectDir.
class GameToml : public kvcfg::ProjectDir {};

// Covers the path from key to member for a large configuration. Several values are the opposite of
// the default checked in MinimalFileTakesTheDefaults, such as strict, native_wide and discovery,
// so a key that is no longer read shows up here. A new member needs a line in the fixture as well
// as a check here.
TEST_F(GameToml, FullFixtureFillsEveryMember)
{
    // KV_TEST_DATA_DIR has to be a string literal, since it is joined to the rest of the path by
    // literal concatenation. Only the text is taken from there; load() copies it into dir_, so
    // relative paths resolve against the temporary folder and not the data folder.
    const std::string text = kvtest::read_file(KV_TEST_DATA_DIR "/config/full/game.toml");
    // Fatal, because an empty document would make load() throw and the failure would read like a
    // parser fault.
    ASSERT_FALSE(text.empty());
    const GameConfig c = load(text);
    const fs::path& r = dir_;

    EXPECT_EQ(c.config_path, toml_path());
    // The root is the folder with the .git marker, which in this test is also the folder of
    // game.toml.
    EXPECT_EQ(c.project_root, r);
    EXPECT_EQ(c.name, "Vale's Cairn");
    EXPECT_EQ(c.id, "SLUS-01234");
    EXPECT_EQ(c.region, "NTSC-U");
    EXPECT_EQ(c.players, 2);
    EXPECT_EQ(c.exe_path, r / "bin/MAIN.EXE");
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80010100u);
    EXPECT_EQ(c.text_size, 0x1F000u);
    EXPECT_EQ(c.stack_base, 0x801FFF00u);
    EXPECT_EQ(c.discs, (std::vector<fs::path>{r / "discs/Disc1.cue", r / "discs/disc2.cue"}));
    // The second serial is in lower case, so the reader does not bring serials to upper case.
    EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"SLUS-01234", "slus-01235"}));
    // The flag is separate from the value because 0 is a valid checksum;
    // ProgramTableAndKeyPrecedence loads one.
    EXPECT_TRUE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
    EXPECT_EQ(c.disc_sha1, "abcdef0123456789abcdef0123456789abcdef01");

    EXPECT_TRUE(c.require_cue);
    EXPECT_EQ(c.required_tracks, 3);
    EXPECT_TRUE(c.has_required_leadout_lba);
    EXPECT_EQ(c.required_leadout_lba, 123456u);
    EXPECT_EQ(c.required_disc_fp, "abcdef");
    EXPECT_EQ(c.required_disc_fps, (std::vector<std::string>{"aa11", "bb22"}));
    EXPECT_EQ(c.local_viewport, "vertical_split");
    EXPECT_EQ(c.local_viewport_aspect, "adaptive");

    EXPECT_EQ(c.seeds, r / "seeds.json");
    EXPECT_EQ(c.bios_thunks, r / "bios/thunks.json");
    // An absolute path is kept as it is and not placed under the project root, unlike seeds and
    // bios_thunks above.
    EXPECT_EQ(c.bios_config, fs::path("/opt/kestrovan/bios_config.toml"));
    EXPECT_EQ(c.out_dir, r / "out");
    EXPECT_FALSE(c.strict);
    EXPECT_EQ(c.discovery, "reachable");
    EXPECT_EQ(c.out_stem, "vale");
    // Fatal, since the lines below index the vector and a short one would be read out of bounds.
    ASSERT_EQ(c.instruction_patches.size(), 2u);
    EXPECT_EQ(c.instruction_patches[0].id, "skip-check");
    EXPECT_EQ(c.instruction_patches[0].address, 0x80020000u);
    EXPECT_EQ(c.instruction_patches[0].expected, 0x10400003u);
    // The all-zero word is the MIPS nop, as the note says.
    EXPECT_EQ(c.instruction_patches[0].replacement, 0u);
    EXPECT_EQ(c.instruction_patches[0].note, "nop the check");
    EXPECT_EQ(c.instruction_patches[1].id, "fix-two");
    EXPECT_EQ(c.instruction_patches[1].address, 0x80020004u);
    EXPECT_EQ(c.instruction_patches[1].expected, 0x24020001u);
    EXPECT_EQ(c.instruction_patches[1].replacement, 0x24020000u);
    // A note is optional; the patches in RecompilerEdgeCases load without one.
    EXPECT_EQ(c.instruction_patches[1].note, "");

    EXPECT_EQ(c.sprite_tag_funcs, U{0x80050000});
    EXPECT_EQ(c.sprite_anchor_addr, 0x800B0000u);
    EXPECT_TRUE(c.hud_sprt_squash);
    EXPECT_TRUE(c.auto_ui_squash);
    EXPECT_EQ(c.data_shard_funcs, (U{0x80030000, 0x80031000}));
    EXPECT_EQ(c.mod_function_entry_funcs, (U{0x80011000, 0x80012000}));
    EXPECT_EQ(c.hot_funcs, (U{0x80013000, 0x80014000}));
    EXPECT_TRUE(c.load_charge_batch);
    // Differs from hot_funcs, which shows that a list of its own is used in place of the fallback
    // that RecompilerEdgeCases checks.
    EXPECT_EQ(c.load_charge_batch_funcs, U{0x80015000});

    // The reader accepts these five addresses only as a complete set.
    EXPECT_EQ(c.vsync_query_func, 0x80040000u);
    EXPECT_EQ(c.vsync_query_counter_addr, 0x800A0000u);
    EXPECT_EQ(c.vsync_query_gpustat_ptr_addr, 0x800A0004u);
    EXPECT_EQ(c.vsync_query_timer1_ptr_addr, 0x800A0008u);
    EXPECT_EQ(c.vsync_query_timer1_cache_addr, 0x800A000Cu);
    EXPECT_EQ(c.event_horizon_sites, (U{0x80040010, 0x80040020}));
    EXPECT_EQ(c.event_horizon_extra_sites, U{0x80040030});
    EXPECT_TRUE(c.event_horizon_any);

    // The order of this array is part of the test. List i must hold the single address 0x80070000
    // + 0x10 * i, so cull_slti at index 4 holds 0x80070040 and cull_nclip_exact at index 13 holds
    // 0x800700D0. With a different address per list, two keys stored in each other's members are
    // caught. A new list has to go where the fixture's address for it falls.
    const std::vector<uint32_t>* cull_lists[] = {
        &c.cull_bias,     &c.cull_range,     &c.cull_a1,         &c.cull_screen_x,    &c.cull_slti,
        &c.cull_slti_lower, &c.cull_bltz,    &c.cull_negsub,     &c.cull_vxrange,     &c.cull_depth,
        &c.cull_plane_nx, &c.cull_xclip_load, &c.cull_nclip_keep, &c.cull_nclip_exact,
    };
    for (size_t i = 0; i < std::size(cull_lists); i++)
        EXPECT_EQ(*cull_lists[i], U{uint32_t(0x80070000 + 0x10 * i)}) << "cull list " << i;
    // Continues the same address series at 0xE0 and 0xF0, but with two entries, so it is checked
    // outside the loop.
    EXPECT_EQ(c.cull_branch_keep, (U{0x800700E0, 0x800700F0}));
    ASSERT_EQ(c.cull_keep_sites.size(), 1u);
    EXPECT_EQ(c.cull_keep_sites[0].address, 0x80071000u);
    EXPECT_EQ(c.cull_keep_sites[0].expected, 0x2861000Au);
    EXPECT_EQ(c.cull_keep_sites[0].result, 1);
    ASSERT_EQ(c.cull_angle_sites.size(), 1u);
    EXPECT_EQ(c.cull_angle_sites[0].address, 0x80072000u);
    EXPECT_EQ(c.cull_angle_sites[0].expected, 0x24050100u);
    ASSERT_EQ(c.aspect_cone_sites.size(), 2u);
    const WidescreenAspectConeSite& s0 = c.aspect_cone_sites[0];
    EXPECT_EQ(s0.address, 0x80073000u);
    EXPECT_EQ(s0.expected, 0x28410300u);
    // Equals the immediate in the low half of the SLTI word 0x28410300, that is 768.
    EXPECT_EQ(s0.cosine_threshold, 0x300);
    EXPECT_EQ(s0.object_reg, 4);
    // The site's own register, different from the table's x_reg of 5. The other three registers of
    // this site equal the table's values.
    EXPECT_EQ(s0.x_reg, 9);
    EXPECT_EQ(s0.z_reg, 6);
    EXPECT_EQ(s0.y_reg, 7);
    EXPECT_FALSE(s0.queue_guard);
    const WidescreenAspectConeSite& s1 = c.aspect_cone_sites[1];
    EXPECT_EQ(s1.address, 0x80073010u);
    EXPECT_EQ(s1.expected, 0x0062082Au);
    // An SLT compares two registers and holds no immediate, so this site's threshold of 500 has to
    // come from its cosine_threshold key.
    EXPECT_EQ(s1.cosine_threshold, 500);
    EXPECT_EQ(s1.x_reg, 5);
    EXPECT_TRUE(s1.queue_guard);
    EXPECT_EQ(c.aspect_cone_forward_addr, 0x800C0002u);
    EXPECT_EQ(c.aspect_cone_object_type_offset, 64);
    EXPECT_EQ(c.aspect_cone_object_reg, 4);
    EXPECT_EQ(c.aspect_cone_x_reg, 5);
    EXPECT_EQ(c.aspect_cone_z_reg, 6);
    EXPECT_EQ(c.aspect_cone_y_reg, 7);
    EXPECT_EQ(c.aspect_cone_hysteresis_pixels, 3);
    // Has to stay below the smallest queue capacity, which is 16 here.
    EXPECT_EQ(c.aspect_cone_queue_reserve, 2);
    EXPECT_EQ(c.aspect_cone_queue_count_addrs, (std::array<uint32_t, 3>{0x800C1000, 0x800C1002, 0x800C1004}));
    EXPECT_EQ(c.aspect_cone_queue_capacities, (std::array<int32_t, 3>{16, 32, 64}));
    // 0xC covers two bits, so a mask may name several types as long as it shares no bit with the
    // others.
    EXPECT_EQ(c.aspect_cone_queue_type_masks, (std::array<uint32_t, 3>{1, 2, 0xC}));
    EXPECT_EQ(c.cull_guard_pixels, 16);
    EXPECT_EQ(c.activation_guard_pixels, 8);
    // 0x140 is 320. The default list is {320, 321}, so a list in the file replaces the default and
    // is not added to it.
    EXPECT_EQ(c.cull_w_imms, U{0x140});
    EXPECT_EQ(c.cull_h_imms, U{0xF0});
    EXPECT_EQ(c.backdrop_x, U{0x80090000});
    EXPECT_EQ(c.backdrop_unsquash, U{0x80091000});
    EXPECT_EQ(c.dome_call_sites, (U{0x800A1000, 0x800A2000}));
    EXPECT_TRUE(c.auto_screen_x);
    EXPECT_TRUE(c.auto_backdrop);
    EXPECT_TRUE(c.full_2d);
    EXPECT_TRUE(c.gte_game_mode);
    EXPECT_TRUE(c.precise_nclip);
    EXPECT_EQ(c.gameplay_state_addr, 0x800B0010u);
    EXPECT_EQ(c.gameplay_state_values, (U{1, 3}));
    EXPECT_FALSE(c.native_wide);
    EXPECT_TRUE(c.nw_hud_corners);
    EXPECT_EQ(c.nw_left_hud_packet_lo, 0x800B1000u);
    // The upper end must be greater than the lower one; an equal pair is refused as an empty
    // range.
    EXPECT_EQ(c.nw_left_hud_packet_hi, 0x800B2000u);
    EXPECT_TRUE(c.nw_backdrop);
    EXPECT_TRUE(c.clear_reveal);
    EXPECT_TRUE(c.nw_flat_backdrop);
    EXPECT_TRUE(c.nw_phase_backdrop);
    EXPECT_TRUE(c.nw_textured_edges);
    EXPECT_EQ(c.nw_textured_edge_scale, 150);
    EXPECT_TRUE(c.nw_full_mirror);
    ASSERT_EQ(c.signed_x_bound_sites.size(), 1u);
    EXPECT_EQ(c.signed_x_bound_sites[0].address, 0x80060000u);
    // The top half, 0x3C01, marks a LUI, the only instruction accepted for these sites.
    EXPECT_EQ(c.signed_x_bound_sites[0].expected, 0x3C010140u);
    EXPECT_FALSE(c.offer_widescreen);
    EXPECT_TRUE(c.offer_vulkan);
    EXPECT_TRUE(c.adaptive_view);
    EXPECT_TRUE(c.offer_ultrawide);
    // Works like the cull lists: the array order has to match the addresses, which step by one
    // 4-byte instruction from 0x80080000 to 0x80080018.
    const uint32_t bg2d[] = {c.bg2d_count_site,    c.bg2d_startcol_site,     c.bg2d_startx_site,
                             c.bg2d_stream_left_site, c.bg2d_stream_right_site, c.bg2d_bufbase_site,
                             c.bg2d_cap_site};
    for (size_t i = 0; i < std::size(bg2d); i++)
        EXPECT_EQ(bg2d[i], 0x80080000u + 4 * i) << "bg2d site " << i;
    EXPECT_EQ(c.bg2d_layer_base, 0x800D0000u);
    EXPECT_EQ(c.bg2d_ring_base, 0x800D1000u);
    EXPECT_EQ(c.bg2d_map_size_addr, 0x800D2000u);
    EXPECT_EQ(c.bg2d_layer_stride_addr, 0x800D3000u);
    // Must be a power of two; 48, for instance, is refused.
    EXPECT_EQ(c.bg2d_ring_cols, 128u);
    EXPECT_EQ(c.bg2d_layer_count, 4u);
    EXPECT_EQ(c.bg2d_layer_struct_stride, 96u);
    EXPECT_EQ(c.bg2d_init_func, 0x80081000u);
    EXPECT_EQ(c.bg2d_packet_cap, 2000u);

    const RuntimeConfig& rt = c.runtime;
    // The has_ flags record that a key was present, so a caller can tell a value from the file
    // from a default that happens to be equal.
    EXPECT_TRUE(rt.has_debug_port);
    EXPECT_EQ(rt.debug_port, 4370);
    EXPECT_EQ(rt.language, "de");
    ASSERT_EQ(rt.languages.size(), 2u);
    EXPECT_EQ(rt.languages[0].code, "en");
    EXPECT_EQ(rt.languages[0].label, "English");
    EXPECT_EQ(rt.languages[1].code, "fr");
    EXPECT_EQ(rt.languages[1].label, "fr");
    EXPECT_TRUE(rt.has_window_title);
    EXPECT_EQ(rt.window_title, "Vale");
    EXPECT_TRUE(rt.has_controller);
    EXPECT_EQ(rt.controller, "dualshock");
    EXPECT_TRUE(rt.has_memcard_dir);
    EXPECT_EQ(rt.memcard_dir, r / "cards");
    EXPECT_TRUE(rt.has_disc_speed);
    EXPECT_EQ(rt.disc_speed, "2x");
    EXPECT_TRUE(rt.has_instant_max_per_frame);
    EXPECT_EQ(rt.instant_max_per_frame, 64u);
    // The routes keep their own limits: 8 for the first and 32 for the second, while the [runtime]
    // value above is 64.
    ASSERT_EQ(rt.warm_cd_routes.size(), 2u);
    EXPECT_EQ(rt.warm_cd_routes[0].arm_lba, 100);
    EXPECT_EQ(rt.warm_cd_routes[0].lbas, (std::vector<int32_t>{200, 201, 202}));
    EXPECT_EQ(rt.warm_cd_routes[0].instant_max_per_frame, 8u);
    EXPECT_EQ(rt.warm_cd_routes[1].arm_lba, 300);
    EXPECT_EQ(rt.warm_cd_routes[1].lbas, std::vector<int32_t>{400});
    EXPECT_EQ(rt.warm_cd_routes[1].instant_max_per_frame, 32u);
    EXPECT_TRUE(rt.fast_boot);
    EXPECT_FALSE(rt.openbios);
    EXPECT_FALSE(rt.bios_hle);
    EXPECT_TRUE(rt.bios_hle_keep_intro);
    EXPECT_FALSE(rt.hle_scheduler);
    EXPECT_TRUE(rt.overlay_cache);
    EXPECT_TRUE(rt.overlay_capture_history);
    EXPECT_EQ(rt.overlay_capture_persist_dir, "captures/overlays");
    EXPECT_TRUE(rt.turbo_loads);
    EXPECT_TRUE(rt.has_turbo_loads);
    EXPECT_TRUE(rt.offer_turbo_loads);
    EXPECT_TRUE(rt.has_offer_turbo_loads);
    EXPECT_TRUE(rt.turbo_audio_sink);
    EXPECT_TRUE(rt.idle_skip);
    EXPECT_TRUE(rt.has_overlay_autocompile_cmd);
    EXPECT_EQ(rt.overlay_autocompile_cmd, "cc -O2");
    EXPECT_TRUE(rt.has_overlay_autocompile_cmd_tcc);
    EXPECT_EQ(rt.overlay_autocompile_cmd_tcc, "tcc");
    EXPECT_EQ(rt.overlay_backend, "native");
    EXPECT_TRUE(rt.has_overlay_region_floor);
    // The address is stored with its KSEG0 prefix although the range check concerns the physical
    // part. 0x10000 is the lowest physical address accepted.
    EXPECT_EQ(rt.overlay_region_floor, 0x80010000u);
    // The repeated address and the unsorted order show that the list is neither reduced to unique
    // entries nor sorted.
    EXPECT_EQ(rt.overlay_native_block, (U{0x80100000, 0x80100000, 0x80000000}));
    EXPECT_TRUE(rt.has_timing);
    EXPECT_EQ(rt.timing_mode, "tight");
    EXPECT_EQ(rt.timing_extra_early, 5);
    // The highest value accepted; 61 is an error.
    EXPECT_EQ(rt.timing_extra_late, 60);
    EXPECT_EQ(rt.supersampling, 2u);
    EXPECT_EQ(rt.window_width, 1280u);
    EXPECT_FALSE(rt.antialiasing);
    // The filter and renderer names are stored as numbers, so renumbering them in the reader has
    // to be matched here.
    EXPECT_EQ(rt.texture_filtering, 1u);
    EXPECT_EQ(rt.fmv_filter, 3u);
    EXPECT_EQ(rt.renderer, 2u);
    EXPECT_TRUE(rt.geometry_correction);
    EXPECT_TRUE(rt.perspective_texturing);
    EXPECT_TRUE(rt.pgxp_cpu_mode);
    // 1.5 has an exact binary form. The key must be written as a TOML float: an integer such as 1
    // ends the load.
    EXPECT_DOUBLE_EQ(rt.pgxp_tolerance, 1.5);
    EXPECT_TRUE(rt.offer_vulkan);
    EXPECT_FALSE(rt.low_latency_input);
    EXPECT_EQ(rt.vsync, -1);
    EXPECT_TRUE(rt.frame_interpolation);
    EXPECT_EQ(rt.frame_interpolation_fps, 144);
    EXPECT_FALSE(rt.offer_frame_interpolation);
    EXPECT_EQ(rt.crt_filter, 3u);
    EXPECT_TRUE(rt.auto_skip_fmv);
    EXPECT_FALSE(rt.offer_skip_fmv);
    EXPECT_EQ(rt.fmv_skip_total_table, 7u);
    EXPECT_EQ(rt.fmv_skip_movie_id, 8u);
    EXPECT_EQ(rt.fmv_skip_end_total, 9u);
    EXPECT_TRUE(rt.fmv_skip_no_xa);
    EXPECT_EQ(rt.fmv_skip_no_xa_hold, 120u);
    EXPECT_EQ(rt.aspect_w, 16);
    EXPECT_EQ(rt.aspect_h, 9);
    EXPECT_EQ(rt.buffer_ms, 90u);
    EXPECT_TRUE(rt.spu_hq);
    EXPECT_TRUE(rt.has_pad_modes);
    EXPECT_EQ(rt.p1_pad_mode, PadMode::Digital);
    EXPECT_EQ(rt.p2_pad_mode, PadMode::Digital);
    EXPECT_TRUE(rt.has_p1_device);
    EXPECT_TRUE(rt.has_p2_device);
    EXPECT_EQ(rt.p1_device, "keyboard");
    EXPECT_EQ(rt.p2_device, "gamepad0");
    EXPECT_TRUE(rt.lock_mode);
    EXPECT_TRUE(rt.lock_device);
    EXPECT_TRUE(rt.has_deadzone);
    EXPECT_EQ(rt.deadzone, 4000u);
    EXPECT_TRUE(rt.has_multitap_port);
    EXPECT_EQ(rt.multitap_port, 2u);
    EXPECT_TRUE(rt.has_multitap_analog);
    EXPECT_FALSE(rt.multitap_analog);
    EXPECT_TRUE(rt.legacy_pad_config);
    EXPECT_TRUE(rt.has_anti_deadzone);
    EXPECT_EQ(rt.anti_deadzone, 1200u);
}

// Pins what a project gets when it sets only the required keys. Changing a default changes the
// behaviour of existing projects without any edit to their files, so a failure here calls for a
// decision and not just a new number.
TEST_F(GameToml, MinimalFileTakesTheDefaults)
{
    const GameConfig c = load(minimal_with(""));
    EXPECT_EQ(c.id, "");
    EXPECT_EQ(c.players, 1);
    EXPECT_TRUE(c.discs.empty());
    EXPECT_FALSE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0u);
    EXPECT_TRUE(c.strict);
    EXPECT_EQ(c.discovery, "whole-image");
    // The default output folder is placed under the project root, like a relative path from the
    // file.
    EXPECT_EQ(c.out_dir, dir_ / "generated");
    // Taken from the executable name "main.exe" without its extension. The file itself does not
    // exist in this test.
    EXPECT_EQ(c.out_stem, "main");
    EXPECT_TRUE(c.bios_thunks.empty());
    EXPECT_TRUE(c.bios_config.empty());
    EXPECT_TRUE(c.instruction_patches.empty());
    EXPECT_FALSE(c.require_cue);
    EXPECT_FALSE(c.has_required_leadout_lba);
    EXPECT_FALSE(c.offer_vulkan);
    // Zero stands for no query function, as the [load_accel.vsync_query] table is missing.
    EXPECT_EQ(c.vsync_query_func, 0u);
    EXPECT_FALSE(c.event_horizon_any);
    // Widescreen defaults that hold without a [widescreen] table.
    EXPECT_TRUE(c.native_wide);
    EXPECT_TRUE(c.offer_widescreen);
    EXPECT_EQ(c.cull_w_imms, (U{320, 321}));
    EXPECT_EQ(c.cull_h_imms, (U{224, 241}));
    EXPECT_TRUE(c.sprite_tag_funcs.empty());
    EXPECT_TRUE(c.aspect_cone_sites.empty());
    // The bg2d values have defaults of their own, so they are filled in even though no
    // [widescreen.bg2d] table exists.
    EXPECT_EQ(c.bg2d_layer_base, 0x800971F8u);
    EXPECT_EQ(c.bg2d_ring_cols, 64u);
    EXPECT_EQ(c.bg2d_packet_cap, 1000u);
}

TEST_F(GameToml, ProgramTableAndKeyPrecedence)
{
    // [program] stands in for [game]; with both, [program] is ignored.
    GameConfig c = load(std::string("[program]\nname = \"P\"\nrom = \"p.bin\"\nload_address = \"10\"\n"
                                     "entry_pc = \"10\"\ntext_size = \"10\"\nstack_base = \"10\"\n") +
                        kvcfg::kMinimalRecompiler);
    EXPECT_EQ(c.name, "P");
    // rom fills exe_path when there is no exe key, and the output stem below is derived from it in
    // the same way.
    EXPECT_EQ(c.exe_path, dir_ / "p.bin");
    EXPECT_EQ(c.out_stem, "p");

    // An integer name would end the load if the table were read, so a successful load proves that
    // [program] is skipped and not merged.
    c = load(minimal_with("[program]\nname = 5\n"));
    EXPECT_EQ(c.name, "Test");

    c = load(std::string("[game]\nname = \"G\"\nexe = \"sub/GAME.EXE\"\nrom = \"other.bin\"\n"
                         "load_address = \"1\"\nentry_pc = \"1\"\ntext_size = \"1\"\nstack_base = \"1\"\n"
                         "discs = [\"a.cue\", \"/abs/b.cue\"]\ndisc = \"c.cue\"\n") +
             kvcfg::kMinimalRecompiler);
    // exe wins over rom when both are given.
    EXPECT_EQ(c.exe_path, dir_ / "sub/GAME.EXE");
    // The stem drops the folder and the extension and keeps the upper case: "sub/GAME.EXE" gives
    // "GAME".
    EXPECT_EQ(c.out_stem, "GAME");
    // disc is dropped when discs is present, so c.cue does not appear. The absolute entry keeps
    // its path.
    EXPECT_EQ(c.discs, (std::vector<fs::path>{dir_ / "a.cue", "/abs/b.cue"}));

    c = load(std::string("[game]\nname = \"G\"\nexe = \"dir/\"\ndisc = \"c.cue\"\nload_address = \"1\"\n"
                         "entry_pc = \"1\"\ntext_size = \"1\"\nstack_base = \"1\"\ndisc_crc = \"0\"\n") +
             kvcfg::kMinimalRecompiler);
    // "dir/" ends in a separator and has no file name, so the derived stem is empty and the load
    // still succeeds.
    EXPECT_EQ(c.out_stem, "");
    // A single disc becomes a list of one, so later code has one member to look at.
    EXPECT_EQ(c.discs, std::vector<fs::path>{dir_ / "c.cue"});
    // A checksum of "0" counts as given; testing the value alone could not tell it from a missing
    // key.
    EXPECT_TRUE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0u);
}

TEST_F(GameToml, RelativePathsResolveAgainstTheProjectRoot)
{
    // The file sits in a sub-folder; the project root is the folder with
    // the .git marker, not the file's own folder or the current directory.
    kvcfg::write_text(dir_ / "games/vale/game.toml", minimal_with("") + "");
    // Calls the reader directly, because load() writes to game.toml at the top of the folder.
    const GameConfig c = load_game_config(dir_ / "games/vale/game.toml");
    EXPECT_EQ(c.project_root, dir_);
    // The minimal text says "main.exe", so resolving against the file's own folder would give
    // games/vale/main.exe here.
    EXPECT_EQ(c.exe_path, dir_ / "main.exe");
    EXPECT_EQ(c.seeds, dir_ / "seeds.json");
}

// Addresses are strings in hexadecimal with an optional 0x or 0X prefix.
TEST_F(GameToml, HexTextsAndTomlIntegers)
{
    const char* spellings[] = {"0x80010000", "0X80010000", "80010000"};
    // The three spellings must give the same load_address, so the loop compares them with one
    // constant.
    for (const char* s : spellings) {
        const GameConfig c = load(std::string("[game]\nname = \"G\"\nexe = \"m.exe\"\nload_address = \"") + s +
                                  "\"\nentry_pc = \"1000\"\ntext_size = \"1000\"\nstack_base = \"0\"\n" +
                                  kvcfg::kMinimalRecompiler);
        EXPECT_EQ(c.load_address, 0x80010000u) << s;
        EXPECT_EQ(c.entry_pc, 0x1000u) << s;  // decimal digits still read as hexadecimal
    }
    // A TOML integer where a hex text belongs is a type error of the library.
    EXPECT_NE(load_error("[game]\nname = \"G\"\nexe = \"m.exe\"\nload_address = 65536\nentry_pc = \"1\"\n"
                         "text_size = \"1\"\nstack_base = \"1\"\n" +
                         std::string(kvcfg::kMinimalRecompiler)),
              "<no error>");
}

// Reads the layout from a generated executable when [game] has no layout keys, then checks which
// source wins for each key on its own.
TEST_F(GameToml, LayoutFallsBackToTheExeHeader)
{
    // The load address is given without a segment prefix and comes back as 0x80010000. The size is
    // one byte over 0x1F000, so rounding up to the next 0x1000 must give 0x20000. The file carries
    // as many payload bytes as the header declares, which it needs to pass validation.
    auto exe = kvcfg::make_exe(0x00010000, 0x80018000, 0x1F001);
    kvcfg::put32(exe, 0x30, 0x801FFFF0);  // the stack base word is not the one used
    // The word at 0x38 is the one that becomes stack_base. It differs from the word at 0x30 and
    // from the default of 0x801FFFF0, so a mix-up of the three is visible.
    kvcfg::put32(exe, 0x38, 0x801FFE00);
    kvcfg::write_bytes(dir_ / "main.exe", exe);
    const std::string recomp = kvcfg::kMinimalRecompiler;

    GameConfig c = load("[game]\nname = \"G\"\nexe = \"main.exe\"\n" + recomp);
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80018000u);
    EXPECT_EQ(c.text_size, 0x20000u);
    EXPECT_EQ(c.stack_base, 0x801FFE00u);

    // Keys win over the header, one by one.
    c = load("[game]\nname = \"G\"\nexe = \"main.exe\"\nentry_pc = \"80010004\"\ntext_size = \"1F000\"\n" + recomp);
    // Not among the keys of this document, so it still comes from the header, while the two values
    // below come from the file.
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80010004u);
    EXPECT_EQ(c.text_size, 0x1F000u);

    // A page-sized payload is not rounded further; a zero 0x38 word leaves
    // the stack default.
    kvcfg::write_bytes(dir_ / "main.exe", kvcfg::make_exe(0x80010000, 0x80010000, 0x1F000));
    // load() reads the executable again, so the new main.exe is in effect without a new fixture.
    c = load("[game]\nname = \"G\"\nexe = \"main.exe\"\n" + recomp);
    EXPECT_EQ(c.text_size, 0x1F000u);
    EXPECT_EQ(c.stack_base, 0x801FFFF0u);
}

// Covers how each layout value is found when the header cannot help: stack_base has a fixed
// default, entry_pc follows load_address, and load_address and text_size are required.
TEST_F(GameToml, LayoutWithoutAnExe)
{
    const std::string recomp = kvcfg::kMinimalRecompiler;
    // All four keys: the executable is never opened, so its absence is fine.
    EXPECT_EQ(load(minimal_with("")).load_address, 0x80010000u);

    // Leaves out stack_base alone, so the default is the only possible source.
    GameConfig c = load("[game]\nname = \"G\"\nexe = \"none.exe\"\nload_address = \"80010000\"\n"
                        "entry_pc = \"80010008\"\ntext_size = \"1000\"\n" + recomp);
    EXPECT_EQ(c.stack_base, 0x801FFFF0u);
    c = load("[game]\nname = \"G\"\nexe = \"none.exe\"\nload_address = \"80010000\"\n"
             "text_size = \"1000\"\nstack_base = \"801FFF00\"\n" + recomp);
    // Without the key and without a header, the entry point is the load address.
    EXPECT_EQ(c.entry_pc, 0x80010000u);

    // An executable that fails validation counts as no header at all.
    kvcfg::write_bytes(dir_ / "bad.exe", kvcfg::make_exe(0x80010000, 0x80010000, 0x100, 0x200));
    // The header declares 0x100 bytes of payload but the file carries 0x200, so its valid load
    // address is not used. The message is the same as for a missing executable.
    EXPECT_EQ(load_error("[game]\nname = \"G\"\nexe = \"bad.exe\"\ntext_size = \"1000\"\n" + recomp),
              "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
}

TEST_F(GameToml, RecompilerEdgeCases)
{
    GameConfig c = load(std::string(kvcfg::kMinimalGame) +
                        "[recompiler]\nseeds = \"s\"\nload_charge_batch = true\n"
                        "hot_funcs = [\"80020000\", \"80010000\"]\n");
    // With the batch switched on and no list of its own, hot_funcs is used, in the order of the
    // file: the higher address stays first.
    EXPECT_EQ(c.load_charge_batch_funcs, (U{0x80020000, 0x80010000}));
    c = load(std::string(kvcfg::kMinimalGame) +
             "[recompiler]\nseeds = \"s\"\nload_charge_batch = true\nload_charge_batch_funcs = []\n"
             "hot_funcs = [\"80020000\"]\n");
    // An empty list counts as no list, so the fallback applies again.
    EXPECT_EQ(c.load_charge_batch_funcs, U{0x80020000});
    c = load(std::string(kvcfg::kMinimalGame) + "[recompiler]\nseeds = \"s\"\nhot_funcs = [\"80020000\"]\n");
    // Without load_charge_batch = true the fallback does not apply, even though hot_funcs is set.
    EXPECT_TRUE(c.load_charge_batch_funcs.empty());

    // Neighbouring instructions are separate sites.
    c = load(std::string(kvcfg::kMinimalGame) +
             "[recompiler]\nseeds = \"s\"\n"
             "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010000\"\nexpected = \"1\"\nreplacement = \"2\"\n"
             "[[recompiler.patch]]\nid = \"b\"\naddress = \"80010004\"\nexpected = \"1\"\nreplacement = \"2\"\n");
    // The two addresses are 4 bytes apart, the distance between MIPS instructions, so the
    // duplicate check must not treat them as one site.
    EXPECT_EQ(c.instruction_patches.size(), 2u);
}

TEST_F(GameToml, NetplayAndVsyncQueryEdgeCases)
{
    // An empty local_viewport is accepted and left empty, while another unknown word is an error.
    // A lead-out of 0 still sets its flag.
    GameConfig c = load(minimal_with("[netplay]\nlocal_viewport = \"\"\nrequired_leadout_lba = 0\n"));
    EXPECT_EQ(c.local_viewport, "");
    EXPECT_TRUE(c.has_required_leadout_lba);
    EXPECT_EQ(c.required_leadout_lba, 0u);

    c = load(minimal_with("[load_accel.vsync_query]\nevent_horizon_any = true\n"
                          "event_horizon_sites = [\"80010000\"]\n"));
    // The event horizon keys depend on the five query addresses. With none of those set, they are
    // dropped without an error.
    EXPECT_FALSE(c.event_horizon_any);
    EXPECT_TRUE(c.event_horizon_sites.empty());

    c = load(minimal_with("[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\ngpustat_ptr_addr = \"3\"\n"
                          "timer1_ptr_addr = \"4\"\ntimer1_cache_addr = \"5\"\n"));
    // With all five present the group is accepted. Odd values such as 1, 3 and 5 show that no
    // alignment check applies to them.
    EXPECT_EQ(c.vsync_query_timer1_cache_addr, 5u);
    EXPECT_TRUE(c.event_horizon_sites.empty());
}

// The counterpart of the rejected values in the error tests: what lies exactly on a limit has to
// load.
TEST_F(GameToml, WidescreenAcceptedEdgeValues)
{
    // 100 and 400 are the ends of the scale range, and 1 is a power of two. The angle words
    // 24050001 and 200503FF hold the immediates 1 and 1023, one as ADDIU and one as ADDI. One
    // document uses 80010000 for both a signed_x_bound and a cull.keep site, which is allowed
    // because duplicates are looked for within one table.
    const char* accepted[] = {
        "[widescreen]\nsprite_tag_funcs = []\n",
        "[widescreen]\nnw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"80000000\"\n",
        "[widescreen]\nnw_textured_edge_scale = 0\n",
        "[widescreen]\nnw_textured_edge_scale = 100\n",
        "[widescreen]\nnw_textured_edge_scale = 400\n",
        "[[widescreen.signed_x_bound]]\naddress = \"80010000\"\nexpected = \"3C000000\"\n"
        "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"0000002A\"\nresult = 0\n"
        "[[widescreen.cull.keep]]\naddress = \"80010004\"\nexpected = \"28000000\"\nresult = 1\n",
        "[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"24050001\"\n"
        "[[widescreen.cull.angle]]\naddress = \"80010004\"\nexpected = \"200503FF\"\n",
        "[widescreen.bg2d]\nring_cols = 1\n",
        "[widescreen.cull]\nscreen_w_imms = []\n",
    };
    // Each tail makes a document of its own, and the tail printed on failure tells which one was
    // refused.
    for (const char* tail : accepted)
        EXPECT_EQ(load_error(minimal_with(tail)), "<no error>") << tail;

    // An empty list that is present means no immediates; the default {320, 321} applies only when
    // the key is missing.
    EXPECT_TRUE(load(minimal_with("[widescreen.cull]\nscreen_w_imms = []\n")).cull_w_imms.empty());
}

namespace {

// Builds a document with an aspect cone table that still lacks queue_capacities and
// queue_type_masks, which cone_extra has to supply. cone_extra may hold only bare keys, since it
// continues that table; sites comes after it and starts with a header of its own.
std::string aspect_cone(const std::string& cone_extra, const std::string& sites)
{
    return minimal_with("[widescreen.cull.aspect_cone]\nforward_addr = \"800C0000\"\nobject_type_offset = 0\n"
                        "object_reg = 1\nx_reg = 2\nz_reg = 3\ny_reg = 4\n"
                        "queue_count_addrs = [\"800C1000\", \"800C1002\", \"800C1004\"]\n" +
                        cone_extra + sites);
}

// The table is left open, so a test can append keys for this site. Its SLTI word carries the
// immediate 0x300, or 768.
const char* kOneSltiSite = "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80010000\"\nexpected = \"28410300\"\n";

} // namespace

// Shows which cone keys fall back quietly. hysteresis_pixels = "x" yields 0 and cosine_threshold =
// "no" yields the immediate of the SLTI word, so a wrong type in these optional keys does not end
// the load.
TEST_F(GameToml, AspectConeDefaults)
{
    const GameConfig c = load(aspect_cone("queue_capacities = [8, 8, 8]\nqueue_reserve = 7\n"
                                          "queue_type_masks = [\"1\", \"2\", \"4\"]\nhysteresis_pixels = \"x\"\n",
                                          std::string(kOneSltiSite) + "queue_guard = 5\ncosine_threshold = \"no\"\n"));
    ASSERT_EQ(c.aspect_cone_sites.size(), 1u);
    EXPECT_EQ(c.aspect_cone_sites[0].cosine_threshold, 768);
    // The integer 5 is accepted here and comes back as true.
    EXPECT_TRUE(c.aspect_cone_sites[0].queue_guard);
    // The site names no registers, so it takes them from the cone table: object_reg 1 and y_reg 4.
    EXPECT_EQ(c.aspect_cone_sites[0].object_reg, 1);
    EXPECT_EQ(c.aspect_cone_sites[0].y_reg, 4);
    EXPECT_EQ(c.aspect_cone_hysteresis_pixels, 0);
    // One below the capacity of 8, the largest reserve these queues allow.
    EXPECT_EQ(c.aspect_cone_queue_reserve, 7);
}

// Tries both an unknown key in a known table and a table the reader does not know. A mistyped
// optional key is therefore not reported.
TEST_F(GameToml, UnknownKeysAndTablesAreIgnored)
{
    EXPECT_EQ(load_error(minimal_with("[netplay]\nwhatever = 1\n[mystery]\nx = \"y\"\n")), "<no error>");
}

// The nested values stand in front of the minimal text so that they are root keys; after it they
// would belong to [recompiler].
TEST_F(GameToml, PathologicalNestingIsRefusedNotRecursedInto)
{
    // Nesting past the reader's stack ends the reading there, and keys
    // nested past the levels the program takes are refused; the same
    // characters inside strings and comments are text.
    const std::string deep_array = "a = " + std::string(20000, '[') + std::string(20000, ']') + "\n";
    // Gives a key of 301 parts, one "a" and 300 times ".a", which is past the limit of 256 levels.
    // Dotted keys build nested tables without any bracket, so they need a case of their own.
    std::string dotted_key = "a";
    for (int i = 0; i < 300; i++)
        dotted_key += ".a";
    const std::string file = toml_path().string();
    // 20000 open arrays exhaust the reader's own stack. The result must be an ordinary error with
    // the file's path, not a crash of the test program.
    EXPECT_EQ(load_error(deep_array + minimal_with("")),
              "TOML syntax error in " + file +
                  ": the TOML reader ran out of its 1024 KiB stack (arrays or tables nested too deep)");
    // This text has a different reason from the one above: the document is refused for its depth,
    // not for lack of stack.
    EXPECT_EQ(load_error(dotted_key + " = 1\n" + minimal_with("")),
              "TOML syntax error in " + file + ": arrays or tables nested deeper than 256 levels");
    EXPECT_EQ(load_error("s = \"" + std::string(100, '[') + "\"\nt = '''" + std::string(100, '.') + "'''\n# " +
                         std::string(100, '{') + "\n" + minimal_with("")),
              "<no error>");
    // Forty levels of arrays are within both limits, so moderate nesting has to keep loading.
    EXPECT_EQ(load_error("a = " + std::string(40, '[') + std::string(40, ']') + "\n" + minimal_with("")),
              "<no error>");
}
