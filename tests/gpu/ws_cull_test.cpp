// Cull-site widening: the margin, the site registries, the value hooks,
// automatic screen-cull detection and the GTE projection count.
#include <gtest/gtest.h>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_present.h"
#include "host/host_frame.h"
#include "machine/pgxp.h"
#include "ws_test_util.h"

using namespace wstest;

// Checks that screen-edge tests in guest code are loosened when the picture is wider than 4:3, and
// keep their plain result otherwise. Aspect, mode, guard and override feed one horizontal margin,
// which the compare and bound hooks then apply to their operands. Separate registries decide which
// instruction addresses get a hook, while detection finds culls by scanning instruction words.
// These settings, the frame counter and the lists are process-wide state, so each test sets up
// what it depends on before it queries.
class WsCull : public wstest::WsFixture {};

namespace {

// The encoders build raw MIPS words for the detection tests. The target register is fixed at 1,
// and the mask keeps a negative immediate from spilling into the opcode and register fields.
uint32_t slti(uint32_t rs, uint32_t imm) { return 0x0Au << 26 | rs << 21 | 1u << 16 | (imm & 0xFFFFu); }
uint32_t sltiu(uint32_t rs, uint32_t imm) { return 0x0Bu << 26 | rs << 21 | 1u << 16 | (imm & 0xFFFFu); }
// BLTZ is opcode 1 with a zero rt field. The branch offset is a fixed 0x10, as only the tested
// register varies here.
uint32_t bltz(uint32_t rs) { return 0x01u << 26 | rs << 21 | 0x10u; }
// Arguments follow assembly order, destination first, although rd sits below rs and rt in the
// word.
uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return rs << 21 | rt << 16 | rd << 11 | 0x21u; }
uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return rs << 21 | rt << 16 | rd << 11 | 0x23u; }

} // namespace

TEST_F(WsCull, MarginBySettings)
{
    // At 320 pixels, 16:9 needs 320 * 4/3 = 426 pixels, so each side gains 53; 21:9 needs 560,
    // which gives 120. The guard adds to a derived margin (53 + 10 = 63) but not to an override,
    // nor to a margin of zero.
    const struct {
        const char* what;
        int32_t num, den, mode, override_px, guard, margin;
    } cases[] = {
        {"squash 16:9", 16, 9, 1, -1, 0, 53},   {"native wide 16:9", 16, 9, 2, -1, 0, 53},
        {"guard added", 16, 9, 2, -1, 10, 63},  {"override 0 disables", 16, 9, 2, 0, 10, 0},
        {"override 40, no guard", 4, 3, 0, 40, 10, 40}, {"plain 4:3", 4, 3, 0, -1, 10, 0},
        {"squash 21:9", 21, 9, 1, -1, 0, 120},
    };
    for (const auto& c : cases) {
        display_320();
        wide(c.num, c.den, c.mode);
        gpu_ws_set_cull_guard_pixels(c.guard);
        // A value of -1 leaves the margin derived from the aspect. Zero is a real override that
        // turns widening off, so the two must stay distinct.
        gpu_ws_set_margin_override(c.override_px);
        EXPECT_EQ(psx_ws_x_margin(), c.margin) << c.what;
    }
}

TEST_F(WsCull, BypassedSquashFrameHasNoMargin)
{
    display_320();
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_cull_guard_pixels(5);
    // Forces the 4:3 presentation while squash mode stays configured, so the zero margin below
    // comes from the bypass and not from the mode.
    gpu_ws_test_set_present_native_43(1);
    EXPECT_EQ(psx_ws_x_margin(), 0); // no guard either
    gpu_ws_test_set_present_native_43(-1);
}

TEST_F(WsCull, HooksAnswerPlainWithoutMargin)
{
    // Each row holds the answer without and with the 53-pixel margin. For example, 330 passes once
    // the bound 320 becomes 373, and -30 stops being below -20 when that bound drops to -73. The
    // 0xFFEC operand is -20 as a signed 16-bit immediate. Depth scales by 4/3 (1000 to 1333) and
    // the plane normal by 3/4 (4096 to 3072), while the player bound moves by 53 << 16.
    const struct {
        const char* what;
        int32_t plain, wide;
        int32_t (*hook)(void);
    } cases[] = {
        {"slti 330 < 320", 0, 1, [] { return psx_ws_cull_slti(330, 320); }},
        {"slti_lower -30 < -20", 1, 0, [] { return psx_ws_cull_slti_lower(-30, 0xFFEC); }},
        {"bltz -30", 1, 0, [] { return psx_ws_cull_bltz(-30); }},
        {"sltiu -10 < 320", 0, 1, [] { return psx_ws_cull_sltiu(-10, 320); }},
        {"vxrange -10 < 320", 0, 1, [] { return psx_ws_cull_vxrange(-10, 320); }},
        {"keep result", 0, 1, [] { return psx_ws_cull_keep_result(0, 7); }},
        {"xclip bound", 100, 0x7FFFFFFF, [] { return psx_ws_xclip_bound(100); }},
        {"activation margin", 0, 53 + 4, [] { return psx_ws_activation_margin(); }},
        {"player x bound", 160 << 16, 213 << 16, [] { return psx_ws_player_x_bound(160 << 16); }},
        {"depth bound", 1000, 1333, [] { return psx_ws_depth_bound(1000); }},
        {"depth bound negative", -1000, -1333, [] { return psx_ws_depth_bound(-1000); }},
        {"plane nx", 4096, 3072, [] { return psx_ws_plane_nx(4096); }},
    };
    display_320();
    gpu_ws_set_activation_guard_pixels(4);
    for (const auto& c : cases) {
        // Back to mode 0 on every pass, since the previous row left native-wide active and would
        // spoil the plain answer.
        gpu_ws_configure(16, 9, 0, 0, 0);
        EXPECT_EQ(c.hook(), c.plain) << c.what;
        wide(16, 9, 2);
        EXPECT_EQ(c.hook(), c.wide) << c.what;
    }
}

TEST_F(WsCull, NothingConfiguredCostsOneFlagTest)
{
    display_320();
    const uint32_t a = 0x80010000u;
    // The evaluation counter is compared before and after: with the live flag clear, the hooks
    // must return without working out the margin. A hook that computes it first would give the
    // same results yet fail the last check.
    const uint64_t before = gpu_ws_test_margin_evaluations();
    EXPECT_EQ(g_ws_margin_live, 0);
    EXPECT_EQ(psx_ws_x_margin(), 0);
    EXPECT_EQ(psx_ws_cull_slti(5, 320), 1);
    EXPECT_EQ(psx_ws_cull_bltz(0), 0);
    EXPECT_EQ(psx_ws_cull_sltiu(5, 320), 1);
    EXPECT_EQ(psx_ws_cull_vxrange(5, 320), 1);
    EXPECT_EQ(psx_ws_activation_margin(), 0);
    EXPECT_EQ(psx_ws_depth_bound(77), 77);
    EXPECT_EQ(psx_ws_plane_nx(77), 77);
    EXPECT_EQ(psx_ws_player_x_bound(77), 77);
    EXPECT_EQ(psx_ws_xclip_bound(77), 77);
    EXPECT_EQ(psx_ws_cull_keep_result(1, 0), 1);
    // A sentinel shows that the site hooks which answer 0 leave the output untouched, so a caller
    // can keep its own result.
    int32_t out = 42;
    EXPECT_EQ(psx_ws_cull_keep_site(a, 0, 1, &out), 0);
    EXPECT_EQ(psx_ws_angle_site(a, 0x24020100u, &out), 0);
    EXPECT_EQ(psx_ws_aspect_cone_site(nullptr, a, 0, 1, &out), 0);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(psx_ws_is_cull_bias_site(a), 0);
    EXPECT_EQ(gpu_ws_test_margin_evaluations(), before);
}

TEST_F(WsCull, SitesMatchEveryAliasAndListsAreBounded)
{
    // Six entries more than a registry holds, so that the cut after the 64th can be observed.
    uint32_t sites[70];
    for (uint32_t i = 0; i < 70; i++)
        sites[i] = 0x80010000u + 4 * i;
    using Setter = void (*)(const uint32_t*, int32_t);
    using Query = int32_t (*)(uint32_t);
    const struct {
        Setter set;
        Query has;
    } kinds[] = {
        {gpu_ws_set_slti_lower_cull_sites, psx_ws_is_cull_slti_lower_site},
        {gpu_ws_set_negsub_cull_sites, psx_ws_is_cull_negsub_site},
        {gpu_ws_set_vxrange_cull_sites, psx_ws_is_cull_vxrange_site},
        {gpu_ws_set_depth_cull_sites, psx_ws_is_cull_depth_site},
        {gpu_ws_set_plane_nx_sites, psx_ws_is_cull_plane_nx_site},
        {gpu_ws_set_xclip_load_sites, psx_ws_is_cull_xclip_load_site},
    };
    for (const auto& k : kinds) {
        // Registered through KSEG0 addresses but queried through the other segments: the same
        // physical address must match whichever alias the guest runs from.
        k.set(sites, 70);
        EXPECT_EQ(k.has(0x00010000u), 1);           // KUSEG
        EXPECT_EQ(k.has(0xA0010000u), 1);           // KSEG1
        EXPECT_EQ(k.has(0x80010000u + 4 * 63), 1);  // 64th kept
        EXPECT_EQ(k.has(0x80010000u + 4 * 64), 0);  // 65th dropped
        // A negative count empties the list instead of being used as a length.
        k.set(sites, -1);
        EXPECT_EQ(k.has(0x80010000u), 0);
    }
    // Three one-entry lists set in a single call, for bias, slti and range in that order. The last
    // check shows that a bias address does not leak into the range list.
    gpu_ws_set_explicit_cull_sites(sites, 1, sites + 1, 1, sites + 2, 1);
    EXPECT_EQ(psx_ws_is_cull_bias_site(0xA0010000u), 1);
    EXPECT_EQ(psx_ws_is_cull_slti_site(0x00010004u), 1);
    EXPECT_EQ(psx_ws_is_cull_range_site(0x80010008u), 1);
    EXPECT_EQ(psx_ws_is_cull_range_site(0x80010000u), 0);
}

TEST_F(WsCull, KeepAndSignedBoundSitesNeedTheirInstructionWord)
{
    display_320();
    const uint32_t addr = 0x80020000u, word = 0x0082102Au; // slt v0, a0, v0
    const uint32_t expected[1] = {word};
    const int32_t results[1] = {1};
    gpu_ws_set_cull_keep_sites(&addr, expected, results, 1);
    int32_t out = -1;
    // The address matches but the word does not, as when other code has been loaded there. The
    // hook must decline and leave the output alone, or it would alter an unrelated instruction.
    EXPECT_EQ(psx_ws_cull_keep_site(addr, word + 1, 0, &out), 0);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(psx_ws_cull_keep_site(0x00020000u, word, 0, &out), 1);
    EXPECT_EQ(out, 0); // margin 0 keeps the plain result
    wide(16, 9, 1);
    EXPECT_EQ(psx_ws_cull_keep_site(addr, word, 0, &out), 1);
    EXPECT_EQ(out, 1);
    // A null output pointer is accepted, and the return value still reports the match.
    EXPECT_EQ(psx_ws_cull_keep_site(addr, word, 0, nullptr), 1);

    // This word loads 160 << 16 into v0. Flipping one immediate bit is enough to reject the site,
    // even at the registered address.
    const uint32_t lui = 0x3C0200A0u;
    gpu_ws_set_signed_x_bound_sites(&addr, &lui, 1);
    EXPECT_EQ(psx_ws_is_signed_x_bound_site(0xA0020000u, lui), 1);
    EXPECT_EQ(psx_ws_is_signed_x_bound_site(addr, lui ^ 1u), 0);
}

TEST_F(WsCull, ScreenImmediatesAndAutoFlag)
{
    EXPECT_EQ(psx_ws_is_cull_w_imm(320), 1);
    EXPECT_EQ(psx_ws_is_cull_w_imm(321), 1);
    EXPECT_EQ(psx_ws_is_cull_w_imm(256), 0);
    const int32_t w[1] = {256};
    // The new width list replaces the default one, so 320 no longer counts. A null height list
    // leaves the heights in place despite the count of 5, which is why 241 still completes the
    // pair below.
    gpu_ws_set_cull_imms(w, 1, nullptr, 5); // heights kept
    EXPECT_EQ(psx_ws_is_cull_w_imm(256), 1);
    EXPECT_EQ(psx_ws_is_cull_w_imm(320), 0);
    const uint32_t code[2] = {slti(2, 256), sltiu(3, 241)};
    EXPECT_EQ(psx_ws_func_has_screen_cull(code, 2), 1);
    EXPECT_EQ(psx_ws_auto_cull_on(), 0);
    // Any nonzero setting would be awkward to compare, so 5 is reported back as 1.
    gpu_ws_set_auto_hooks(5, 0);
    EXPECT_EQ(psx_ws_auto_cull_on(), 1);
}

TEST_F(WsCull, ScreenCullDetection)
{
    const uint32_t nop = 0;
    // A width compare alone is not enough: 100 is no screen height, and a function needs both
    // kinds to count as culling.
    const uint32_t width_only[3] = {slti(2, 320), nop, slti(2, 100)};
    EXPECT_EQ(psx_ws_func_has_screen_cull(width_only, 3), 0);
    const uint32_t both[4] = {nop, sltiu(4, 224), nop, slti(2, 321)};
    EXPECT_EQ(psx_ws_func_has_screen_cull(both, 4), 1);
    // With a length of 3 the scan must stop before the width compare at index 3, leaving only the
    // height.
    EXPECT_EQ(psx_ws_func_has_screen_cull(both, 3), 0);
    EXPECT_EQ(psx_ws_func_has_screen_cull(both, 0), 0);

    // In the direct form the width test is the very next word, and it may test a different
    // register from the branch.
    const uint32_t direct[2] = {bltz(5), slti(6, 320)};
    EXPECT_EQ(psx_ws_cull_bltz_at(direct, 2, 0), 1);
    EXPECT_EQ(psx_ws_cull_bltz_at(direct, 2, 1), 0); // not a BLTZ
    EXPECT_EQ(psx_ws_cull_bltz_at(direct, 1, 0), 0); // next word missing
    // x + w < 0 and x - w < 320: an ADDU into the tested register, a SUBU
    // over the same operands, then the width test.
    const uint32_t pair[5] = {addu(5, 8, 9), bltz(5), subu(6, 8, 9), nop, slti(6, 320)};
    EXPECT_EQ(psx_ws_cull_bltz_at(pair, 5, 1), 1);
    const uint32_t other_regs[5] = {addu(5, 8, 9), bltz(5), subu(6, 8, 10), nop, slti(6, 320)};
    EXPECT_EQ(psx_ws_cull_bltz_at(other_regs, 5, 1), 0);
    const uint32_t wrong_rd[5] = {addu(7, 8, 9), bltz(5), subu(6, 8, 9), nop, slti(6, 320)};
    EXPECT_EQ(psx_ws_cull_bltz_at(wrong_rd, 5, 1), 0);
    // The extra nop puts the width test four words after the branch. The accepted pair has it
    // three words after, so this one lies just outside the search window.
    const uint32_t too_far[6] = {addu(5, 8, 9), bltz(5), subu(6, 8, 9), nop, nop, slti(6, 320)};
    EXPECT_EQ(psx_ws_cull_bltz_at(too_far, 6, 1), 0);
}

TEST_F(WsCull, ProjectionCountStampsThreeDFrames)
{
    // 47 vertices do not make a 3D frame, 48 do; two 3D frames in a row
    // set the sustained stamp.
    const struct {
        uint64_t frame;
        int vertices;
        uint32_t prev_verts, sustained;
    } frames[] = {{50, 47, 0, (uint32_t)-1000}, {51, 48, 47, (uint32_t)-1000}, {52, 48, 48, 52}, {54, 1, 0, 52}};
    // The reported vertex count belongs to the preceding frame: frame 52 shows the 48 from frame
    // 51. Frame 54 shows 0 because nothing was projected in frame 53, while the sustained stamp
    // stays at 52.
    for (const auto& f : frames) {
        s_frame_count = f.frame;
        // Splits the total into triples and singles, so 47 becomes 15 calls of three and 2 of one.
        // Both call sizes must add up to the exact threshold.
        for (int i = 0; i < f.vertices / 3; i++)
            psx_ws_note_gte_project(3);
        for (int i = 0; i < f.vertices % 3; i++)
            psx_ws_note_gte_project(1);
        GpuWsDebug d;
        gpu_ws_get_debug(&d);
        EXPECT_EQ(d.gte_verts, f.prev_verts) << f.frame;
        EXPECT_EQ(d.last_world3d_frame, f.sustained) << f.frame;
    }
}

TEST_F(WsCull, PreciseNclipRuleAndPrecisionTracking)
{
    display_320();
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0);
    // The request switches precision tracking on at once, but the precise rule itself waits until
    // a squash ratio is in effect and the picture is not presented as 4:3.
    gpu_ws_set_precise_nclip(1);
    EXPECT_NE(pgxp_enabled(), 0);
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0); // no squash ratio
    wide(16, 9, 1);
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 1);
    gpu_ws_test_set_present_native_43(1);
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0);
    gpu_ws_test_set_present_native_43(-1);
    gpu_ws_set_precise_nclip(0);
    EXPECT_EQ(pgxp_enabled(), 0);
}
