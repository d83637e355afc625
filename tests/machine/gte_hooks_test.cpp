// The machinery around the GTE arithmetic: widescreen X adjustment, depth
// statistics and the probe, the geometry-correction cache, the precision
// timeline, the precise NCLIP sign and the replay sandbox.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "machine/cpu_state.h"
#include "machine/gte.h"
#include "machine/gte_hooks.h"
#include "machine/pgxp.h"
#include "machine/psx_cycles.h"

namespace {

// Drives the global GTE hook state in two ways: by handing single X coordinates with a depth to
// the widescreen adjustment, and by running whole commands on a CPU state and then asking the
// caches, shadows and counters what they kept. Settings and statistics outlive a test, so both
// fixtures restore the start-up configuration on entry and on exit. Several queries take null for
// outputs the caller does not want. Vertex words are built as X in the low half and Y in the high
// half, each cut to 16 bits so that a negative X cannot spill into Y.
uint32_t pack(int16_t lo, int16_t hi) { return (uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }

// The hooks are configured once for the life of the process (their reset
// clears only what a run leaves behind), so every test starts from the
// configuration start-up finds (plain 4:3, no exemptions, no dome, no probe,
// no correction, no tracking) and leaves it so for the GTE tests that follow.
void start_configuration()
{
    // The boot reset leaves configuration alone, so each setting a test may have changed is put
    // back one by one below.
    gte_hooks_reset_for_boot();
    gpu_ws_test_set_present_native_43(-1);
    gte_set_display_aspect(0, 0);
    gte_ws_set_suppress(0);
    gte_ws_set_far_threshold(900);
    gte_ws_set_dome_expand(0, 0, 0);
    gte_ws_configure_dome_sites(nullptr, 0);
    gte_dome_probe(0, 4000);
    gte_geometry_correction_set(0);
    // Needed besides the line above: a test may have enabled tracking directly, without going
    // through geometry correction.
    pgxp_set_enabled(0);
    // Reading the depth statistics also clears them, so this discards what an earlier test
    // accumulated.
    gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
}

// Needs no CPU state, because its tests call the adjustment and the probe directly with chosen
// depths.
class GteWidescreen : public ::testing::Test {
protected:
    void SetUp() override { start_configuration(); }
    void TearDown() override { start_configuration(); }
};

// Adds a CPU whose GTE is ready to project: a unit rotation, no translation and H = 0x200, so a
// vertex at depth 0x200 is projected at scale 1.
class GteHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_configuration();
        psx_cycles_reset_for_boot();
        std::memset(&cpu, 0, sizeof cpu);
        // Set after the zero fill, which would overwrite the marker.
        cpu.pending_load_reg = PSX_NO_REG;
        // 0x1000 is 1.0 with 12 fraction bits. The low halves of control words 0, 2 and 4 are the
        // matrix diagonal.
        cpu.cop2_ctrl[0] = 0x1000;
        cpu.cop2_ctrl[2] = 0x1000;
        cpu.cop2_ctrl[4] = 0x1000;
        cpu.cop2_ctrl[26] = 0x200; // H
    }
    void TearDown() override { start_configuration(); }

    // RTPS of (x, y, depth) with sf set; returns the new SXY2 word.
    uint32_t project(int16_t x, int16_t y, int32_t depth, int32_t ofx = 0)
    {
        // The vertex Z stays 0, so with the unit rotation the Z translation alone becomes SZ3.
        cpu.cop2_ctrl[7] = (uint32_t)depth;
        cpu.cop2_ctrl[24] = (uint32_t)ofx;
        cpu.cop2_data[0] = pack(x, y);
        // The low six bits, 1, select RTPS and bit 19 is sf.
        gte_execute(&cpu, 0x0180001u);
        return cpu.cop2_data[14];
    }

    CPUState cpu;
};

// The ratio is 4:3 divided by the display aspect, in lowest terms: 16:9 gives (4 * 9) / (3 * 16) =
// 36/48 = 3/4. A zero or negative side yields 1/1, which means no squash.
TEST_F(GteWidescreen, DisplayAspectGivesTheSquashRatio)
{
    const struct {
        int32_t w, h, num, den;
    } cases[] = {{16, 9, 3, 4}, {21, 9, 4, 7}, {4, 3, 1, 1}, {0, 9, 1, 1}, {16, -9, 1, 1}};
    for (const auto& k : cases) {
        gte_set_display_aspect(k.w, k.h);
        int32_t num = 0, den = 0;
        gte_ws_get_ratio(&num, &den);
        EXPECT_EQ(num, k.num) << k.w << ":" << k.h;
        EXPECT_EQ(den, k.den) << k.w << ":" << k.h;
    }
}

TEST_F(GteWidescreen, SquashScalesTowardZero)
{
    gte_set_display_aspect(16, 9);
    EXPECT_EQ(gte_ws_adjust_x(1000, 10), 750);
    EXPECT_EQ(gte_ws_adjust_x(-1000, 10), -750);
    // 1001 * 3 / 4 is 750.75 and drops to 750. The negative case shows that this is a division and
    // not an arithmetic shift, which would give -751.
    EXPECT_EQ(gte_ws_adjust_x(1001, 10), 750);
    // Depth 5000 lies beyond the far threshold of 900, yet X is squashed because the exemption is
    // off.
    EXPECT_EQ(gte_ws_adjust_x(-1001, 5000), -750);
    int32_t mn = -1, mx = -1, n = -1, far_n = -1;
    gte_ws_get_sz_stats(&mn, &mx, &n, &far_n);
    EXPECT_EQ(n, 0); // without the far exemption nothing is counted
    EXPECT_EQ(mn, 0);
    // Presenting natively in 4:3 overrides the configured aspect, so X passes through unchanged.
    gpu_ws_test_set_present_native_43(1);
    EXPECT_EQ(gte_ws_adjust_x(1000, 10), 1000);
}

TEST_F(GteWidescreen, FarGeometryExemptionCountsDepths)
{
    gte_set_display_aspect(16, 9);
    gte_ws_set_suppress(1);
    gte_ws_set_far_threshold(900);
    EXPECT_EQ(gte_ws_get_far_threshold(), 900);
    EXPECT_EQ(gte_ws_adjust_x(1000, 100), 750);
    // The threshold is inclusive: depth 900 already counts as far and keeps its X.
    EXPECT_EQ(gte_ws_adjust_x(1000, 900), 1000);
    EXPECT_EQ(gte_ws_adjust_x(1000, 2000), 1000);
    int32_t mn, mx, n, far_n;
    gte_ws_get_sz_stats(&mn, &mx, &n, &far_n);
    EXPECT_EQ(mn, 100);
    EXPECT_EQ(mx, 2000);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(far_n, 2);
    // The first read cleared the accumulators. An empty range is reported as 0 for both minimum
    // and maximum.
    gte_ws_get_sz_stats(&mn, &mx, &n, &far_n);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(far_n, 0);
    gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
}

// Widening multiplies X by the aspect over 4:3, so 16/9 gives 1000 * 48 / 36 = 1333. A 4/3 aspect
// or a zero denominator leaves X alone, and so does a near depth.
TEST_F(GteWidescreen, DomeExpandWidensFarGeometryOnce)
{
    const struct {
        int32_t num, den;
        int64_t far_result;
    } cases[] = {{16, 9, 1000 * 48 / 36}, {4, 3, 1000}, {16, 0, 1000}};
    for (const auto& k : cases) {
        gte_ws_set_dome_expand(1, k.num, k.den);
        EXPECT_EQ(gte_ws_adjust_x(1000, 5000), k.far_result) << k.num << "/" << k.den;
        EXPECT_EQ(gte_ws_adjust_x(1000, 10), 1000);
    }
    // Squash with the far exemption hands far vertices to the widening,
    // counting each vertex and each far vertex once.
    gte_ws_set_dome_expand(1, 16, 9);
    gte_set_display_aspect(16, 9);
    gte_ws_set_suppress(1);
    int32_t n, far_n;
    // The loop above may have added to the statistics, so they are dropped before the exact counts
    // are checked.
    gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
    // 3600 * 48 / 36 = 4800. Had the vertex been squashed first (3600 * 3 / 4 = 2700), the
    // widening would only have brought it back to 3600.
    EXPECT_EQ(gte_ws_adjust_x(3600, 5000), 4800);
    gte_ws_get_sz_stats(nullptr, nullptr, &n, &far_n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(far_n, 1);
}

TEST_F(GteWidescreen, DomeSitesExemptTheirCalls)
{
    gte_set_display_aspect(16, 9);
    // Nothing captures the caller's return address, so it reads 0 and the
    // site it names is (0 - 8) & 0x1FFFFFFF.
    uint32_t sites[40] = {};
    sites[0] = 0xFFFFFFF8u; // stored masked
    gte_ws_configure_dome_sites(sites, 1);
    // Depth 10 is near and the far exemption is off, so the matching site alone keeps X
    // unsquashed.
    EXPECT_EQ(gte_ws_adjust_x(1000, 10), 1000);
    sites[0] = 0;
    sites[35] = 0x1FFFFFF8u; // beyond the 32 kept
    gte_ws_configure_dome_sites(sites, 40);
    // The new list replaces the old one. Its matching entry, at index 35, is not kept, so the
    // squash is back.
    EXPECT_EQ(gte_ws_adjust_x(1000, 10), 750);
    sites[0] = 0x1FFFFFF8u;
    // A negative count configures no sites, although the first entry would match.
    gte_ws_configure_dome_sites(sites, -1);
    EXPECT_EQ(gte_ws_adjust_x(1000, 10), 750);
}

// Depth 999 is below the probe's threshold of 1000 and is ignored. The other two calls share a
// caller and fold into one record with count 2 and maximum depth 1500.
TEST_F(GteWidescreen, DomeProbeRecordsFarCallers)
{
    gte_dome_probe(1, 1000);
    gte_ws_adjust_x(5, 999);
    gte_ws_adjust_x(5, 1500);
    gte_ws_adjust_x(5, 1200);
    // Switching the probe off keeps its records for the dump, while switching it on again further
    // down starts an empty set.
    gte_dome_probe(0, 0);
    int32_t ras[4], counts[4], maxs[4];
    ASSERT_EQ(gte_dome_probe_dump(ras, counts, maxs, 4), 1);
    EXPECT_EQ(ras[0], 0);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(maxs[0], 1500);
    EXPECT_EQ(gte_dome_probe_dump(ras, counts, maxs, 0), 0);
    gte_dome_probe(1, 0);
    EXPECT_EQ(gte_dome_probe_dump(ras, counts, maxs, 4), 0);
}

TEST_F(GteHooks, ProjectionIsSquashedBeforeTheOffset)
{
    gte_set_display_aspect(16, 9);
    const uint32_t sxy = project(0x40, 0, 0x200, 160 << 16);
    // X projects to 0x40 at scale 1 and shrinks to 0x30 before 160 is added, giving 208. Squashing
    // after the offset would give (160 + 64) * 3 / 4 = 168 and shift the picture's centre.
    EXPECT_EQ((int16_t)sxy, 160 + 0x30);
}

/* ---- geometry correction ---- */

TEST_F(GteHooks, GeometryCacheRemembersSubPixelPositions)
{
    gte_geometry_correction_set(1);
    // OFX has 16 fraction bits, so 0x4000 is a quarter pixel. 3 * 0x200 / 0x300 is 2, which puts
    // the precise X near 2.25 while the SXY word holds 2.
    const uint32_t sxy = project(3, 0, 0x300, 0x4000);
    int32_t x = 0, y = 0;
    ASSERT_EQ(gte_geometry_correction_lookup(sxy, &x, &y), 1);
    EXPECT_EQ(x, (int32_t)(0x4000 + 3 * gte_divide(0x200, 0x300)));
    EXPECT_EQ(y, 0);
    EXPECT_EQ(gte_geometry_correction_hits(), 1u);

    // Another sub-pixel position on the same integer pixel: ambiguous.
    project(3, 0, 0x300, 0x4100);
    // Two different positions now claim pixel (2, 0), so the lookup refuses instead of picking one
    // of them.
    EXPECT_EQ(gte_geometry_correction_lookup(sxy, &x, &y), 0);
    // A new generation forgets both.
    gte_precision_timeline_invalidate();
    EXPECT_EQ(gte_geometry_correction_lookup(sxy, &x, &y), 0);
    uint32_t lookups, hits, unrec, ambig;
    gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
    // The three lookups split into one hit, one ambiguous and one unrecorded, the last one after
    // the invalidation.
    EXPECT_EQ(lookups, 3u);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(ambig, 1u);
    EXPECT_EQ(unrec, 1u);
}

// Column -1024 is still inside the cached range, so its lookup is counted and found unrecorded.
// Column -1025 is outside and is turned away before any counting, which leaves one lookup in the
// statistics.
TEST_F(GteHooks, GeometryLookupAtTheOutermostColumnIsUnrecorded)
{
    gte_geometry_correction_set(1);
    EXPECT_EQ(gte_geometry_correction_lookup(pack(-1024, 0), nullptr, nullptr), 0);
    EXPECT_EQ(gte_geometry_correction_lookup(pack(-1025, 0), nullptr, nullptr), 0);
    uint32_t lookups, unrec;
    gte_geometry_correction_stats(&lookups, nullptr, &unrec, nullptr);
    EXPECT_EQ(lookups, 1u);
    EXPECT_EQ(unrec, 1u);
    // Switching the correction off clears its statistics, and later lookups fail.
    gte_geometry_correction_set(0);
    gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
    EXPECT_EQ(lookups, 0u);
    EXPECT_EQ(gte_geometry_correction_lookup(pack(0, 0), nullptr, nullptr), 0);
}

// Precision tracking follows the correction switch in both directions.
TEST_F(GteHooks, GeometryCorrectionSwitchesPrecisionTracking)
{
    EXPECT_EQ(pgxp_enabled(), 0);
    gte_geometry_correction_set(1);
    EXPECT_EQ(pgxp_enabled(), 1);
    gte_geometry_correction_set(0);
    EXPECT_EQ(pgxp_enabled(), 0);
}

/* ---- timeline and speculation ---- */

TEST_F(GteHooks, SpeculativeSectionsDeferTheGeometryGeneration)
{
    gte_geometry_correction_set(1);
    const uint32_t sxy = project(3, 0, 0x300);
    gte_precision_speculative_begin();
    // Sections nest by depth: the first end below leaves the depth at 1 and the second closes the
    // outer section.
    gte_precision_speculative_begin();
    EXPECT_EQ(gte_geometry_correction_lookup(sxy, nullptr, nullptr), 0); // not even counted
    gte_precision_timeline_invalidate();
    gte_precision_speculative_end();
    EXPECT_EQ(pgxp_test_suppress_depth(), 1u);
    gte_precision_speculative_end();
    EXPECT_EQ(pgxp_test_suppress_depth(), 0u);
    // The vertex was projected before the section opened, but the invalidation requested inside it
    // has taken effect by now.
    EXPECT_EQ(gte_geometry_correction_lookup(sxy, nullptr, nullptr), 0);
    uint32_t lookups, unrec;
    gte_geometry_correction_stats(&lookups, nullptr, &unrec, nullptr);
    EXPECT_EQ(lookups, 1u);
    EXPECT_EQ(unrec, 1u);
    gte_precision_speculative_end(); // not open: nothing
    EXPECT_EQ(pgxp_test_suppress_depth(), 0u);
}

TEST_F(GteHooks, CanonicalisingAfterARestoreInvalidatesPrecision)
{
    pgxp_set_enabled(1);
    uint32_t gen = pgxp_test_generation();
    // Canonicalising advances the generation by exactly one, so precise values tagged with the
    // former generation stop matching.
    gte_canonicalize_cpu_state(&cpu);
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
}

/* ---- precise NCLIP ---- */

TEST_F(GteHooks, PreciseNclipSignFeedsTheBranchTest)
{
    pgxp_set_enabled(1);
    gpu_ws_test_set_precise_nclip_enabled(1);
    // Integer vertices on one line (MAC0 = 0); the precise ones turn clockwise.
    const uint32_t w0 = pack(0, 0), w1 = pack(1, 1), w2 = pack(2, 2);
    cpu.cop2_data[12] = w0, cpu.cop2_data[13] = w1, cpu.cop2_data[14] = w2;
    pgxp_test_seed_gte_sxy(0, w0, 0, 0, 0, 1);
    // Precise coordinates have 16 fraction bits: this vertex is (1.0, 1.5) where its integer word
    // says (1, 1).
    pgxp_test_seed_gte_sxy(1, w1, 0x10000, 0x18000, 0, 1);
    pgxp_test_seed_gte_sxy(2, w2, 0x20000, 0x20000, 0, 1);
    gte_execute(&cpu, 0x06);
    // The registers keep the integer result. The precise sign reaches the guest solely through the
    // branch test below.
    EXPECT_EQ(cpu.cop2_data[24], 0u);
    EXPECT_EQ(cpu.cop2_ctrl[31], 0u);
    // A = 1 * 2, B = 1.5 * 2: A - B < 0
    EXPECT_EQ(gte_nclip_precise_bltz(0), 1);
    // A tested value other than MAC0's 0 is judged by its own sign, so 5 is not negative although
    // the precise result is.
    EXPECT_EQ(gte_nclip_precise_bltz(0x80000000u), 1);
    EXPECT_EQ(gte_nclip_precise_bltz(5), 0);
    uint64_t hits, fallbacks, disagreements;
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(hits, 1u);
    // The integer result 0 is not below zero while the precise one is, which counts as a
    // disagreement.
    EXPECT_EQ(disagreements, 1u);

    // A vertex whose shadow belongs to another word: fallback to the integer sign.
    pgxp_test_seed_gte_sxy(1, w1 + 1, 0x10000, 0x18000, 0, 1);
    gte_execute(&cpu, 0x06);
    EXPECT_EQ(gte_nclip_precise_bltz(0), 0);
    gte_nclip_precise_stats(&hits, &fallbacks, nullptr);
    EXPECT_EQ(fallbacks, 1u);

    // With the feature off, NCLIP moves neither counter. Reading these statistics does not clear
    // them, so the earlier totals stand.
    gpu_ws_test_set_precise_nclip_enabled(0);
    gte_execute(&cpu, 0x06);
    gte_nclip_precise_stats(&hits, &fallbacks, nullptr);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(fallbacks, 1u);
}

/* ---- replay sandbox ---- */

TEST_F(GteHooks, SandboxLeavesNoTrace)
{
    // Tracking, correction and depth counting are all switched on, so that a projection inside the
    // sandbox would leave marks in each of them if it could.
    pgxp_set_enabled(1);
    gte_geometry_correction_set(1);
    gte_set_display_aspect(16, 9);
    gte_ws_set_suppress(1);
    ASSERT_EQ(gte_replay_side_effects_begin(), 1);
    // The sandbox does not nest: a second begin is refused and the first stays open.
    EXPECT_EQ(gte_replay_side_effects_begin(), 0);
    const uint64_t projected = gpu_ws_test_gte_projected();
    const uint32_t sxy = project(0x40, 0, 0x200, 160 << 16);
    EXPECT_EQ((int16_t)sxy, 160 + 0x30); // the adjustment itself still applies
    EXPECT_EQ(gpu_ws_test_gte_projected(), projected);
    gte_replay_side_effects_end();
    EXPECT_EQ(pgxp_test_active(), 1);
    int32_t n = -1;
    gte_ws_get_sz_stats(nullptr, nullptr, &n, nullptr);
    EXPECT_EQ(n, 0);
    // Neither a precise shadow for SXY2 nor a cache entry for the projected pixel survives the
    // sandbox.
    EXPECT_EQ(pgxp_get_gte_sxy(2, nullptr, nullptr), 0);
    EXPECT_EQ(gte_geometry_correction_lookup(sxy, nullptr, nullptr), 0);
    gte_replay_side_effects_end(); // not active: nothing
}

// A dump returns 0 and writes an empty string when there is room for one. With size 0 the buffer
// is untouched, and a null buffer is accepted.
TEST(GteDiagnostics, StubsReportNothing)
{
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(gte_rtp_ring_dump_json(buf, sizeof buf, 10), 0);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'x';
    EXPECT_EQ(gte_fstat_dump_json(buf, 0, 10), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(gte_latch_dump_json(nullptr, 8, 10), 0);
    EXPECT_EQ(gte_get_exec_count(), 0u);
    EXPECT_EQ(gte_rtp_ring_total() + gte_latch_total() + gte_intpl_ring_total(), 0u);
}

} // namespace
