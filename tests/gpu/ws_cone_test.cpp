// View-cone and angle widening.
#include <gtest/gtest.h>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "host/host_frame.h"
#include "machine/memory.h"
#include "ws_test_util.h"

using namespace wstest;

// These tests cover the widening of the game's own visibility checks so that objects in the side
// margins are not culled. Angle sites get a larger half-angle, and cone sites take the game's
// verdict and may turn a rejection into a keep. Such a keep depends on the margin, on whether the
// object was kept before, and on how full its queue is. Sites are found by address, and by
// instruction word where one is given, and each site counts its outcomes. The wide mode, guard
// pixels and frame number are shared state, so they are set before a decision is requested.
class WsAngle : public wstest::WsFixture {};
class WsCone : public wstest::WsFixture {};

TEST_F(WsAngle, WidenedHalfAngles)
{
    const struct {
        int32_t angle, margin, widened;
    } cases[] = {
        {512, 53, 604}, {341, 53, 427}, {1000, 53, 1006}, {0, 53, 0},     {2000, 53, 1023},
        {-5, 53, 1023}, {512, 0, 512},  {512, -3, 512},   {1, 53, 1},
    };
    // A full circle is 4096 units, so 512 is 45 degrees. The tangent grows by (160 + 53) / 160:
    // 1.33 corresponds to 53.1 degrees, or 604. Results stop at 1023, just below a right angle,
    // and a margin of zero or less leaves the angle alone.
    for (const auto& c : cases)
        EXPECT_EQ(psx_ws_widen_angle_q12(c.angle, c.margin), c.widened) << c.angle << " m " << c.margin;
}

TEST_F(WsAngle, SiteNeedsItsWordAndCountsStatistics)
{
    display_320();
    const uint32_t addr = 0x80030000u, word = 0x24020200u; // addiu v0, zero, 512
    gpu_ws_set_angle_sites(&addr, &word, 1);
    int32_t out = -1;
    EXPECT_EQ(psx_ws_angle_site(addr, word + 1, &out), 0);
    // The address matches without its segment bits. With no output pointer the call only reports
    // the match and stays out of the statistics.
    EXPECT_EQ(psx_ws_angle_site(0x00030000u, word, nullptr), 1); // matched, nothing counted
    EXPECT_EQ(psx_ws_angle_site(addr, word, &out), 1);
    EXPECT_EQ(out, 512); // 4:3: unchanged
    wide(16, 9, 1);
    EXPECT_EQ(psx_ws_angle_site(addr, word, &out), 1);
    EXPECT_EQ(out, 604);
    EXPECT_EQ(psx_ws_angle_widen(341), 427);
    GpuWsDebug d;
    gpu_ws_get_debug(&d);
    // The three counted calls are the 4:3 one, the wide one and the direct widening of 341. The
    // mismatched word is not counted.
    EXPECT_EQ(d.angle_calls, 3u);
    EXPECT_EQ(d.angle_identity_43, 1u);
    EXPECT_EQ(d.angle_max_vanilla, 512u);
    EXPECT_EQ(d.angle_max_widened, 604u);
}

TEST_F(WsCone, Containment)
{
    // Camera looking along +x (fx = 4096), cone half-angle cosine 0.7071
    // (724/1024): at distance 100 the radius is 100.
    const struct {
        const char* what;
        int32_t x, z, y, fx, fz, fy, t, m, inside;
    } cases[] = {
        {"on axis", 100, 0, 0, 4096, 0, 0, 724, 0, 1},
        {"edge inside", 100, 99, 0, 4096, 0, 0, 724, 0, 1},
        {"beyond edge", 100, 110, 0, 4096, 0, 0, 724, 0, 0},
        {"widened edge", 100, 130, 0, 4096, 0, 0, 724, 53, 1},
        {"vertical is never widened", 100, 0, 110, 4096, 0, 0, 724, 53, 0},
        {"behind the camera", -100, 0, 0, 4096, 0, 0, 724, 200, 0},
        {"looking straight up", 100, 0, 0, 0, 0, 4096, 724, 53, 0},
        {"threshold 0", 100, 0, 0, 4096, 0, 0, 0, 53, 0},
        {"threshold 1024", 100, 0, 0, 4096, 0, 0, 1024, 53, 0},
        {"negative margin", 100, 0, 0, 4096, 0, 0, 724, -1, 0},
    };
    // A margin of 53 stretches the radius to 133 sideways only, so z = 130 is inside while y = 110
    // is still outside. Thresholds of 0 and 1024 contain nothing, nor does a view with no
    // horizontal direction.
    for (const auto& c : cases)
        EXPECT_EQ(psx_ws_aspect_cone_contains(c.x, c.z, c.y, c.fx, c.fz, c.fy, c.t, c.m), c.inside) << c.what;
}

namespace {

constexpr uint32_t kSite = 0x80040000u, kForward = 0x80050000u, kQueue = 0x80050010u, kObj = 0x80060000u;

// One site with a camera looking along +x and a cone of radius 100 at
// distance 100; queue 0 holds type-3 objects, capacity 10, reserve 2.
void cone_site(int32_t threshold, int32_t guard, int32_t hysteresis)
{
    const uint32_t word = 0x0085102Au;
    const int32_t thresholds[1] = {threshold}, guards[1] = {guard};
    const int32_t obj_reg[1] = {4}, x_reg[1] = {5}, z_reg[1] = {6}, y_reg[1] = {7};
    const uint32_t qaddr[3] = {kQueue, 0, 0}, qcap[3] = {10, 0, 0}, qmask[3] = {1u << 3, 0, 0};
    // The single-entry arrays describe one site, with the object and its x, z and y in registers 4
    // to 7. The 8 is the offset of the type byte within an object.
    gpu_ws_set_aspect_cone(&kSite, &word, thresholds, obj_reg, x_reg, z_reg, y_reg, guards, 1, kForward, 8,
                           hysteresis, 2, qaddr, qcap, qmask);
    // The forward vector is stored as three halfwords in the order x, z, y, with 4096 standing for
    // 1.
    psx_write_half(kForward, 4096);
    psx_write_half(kForward + 2, 0);
    psx_write_half(kForward + 4, 0);
    // Type 3 selects bit 3 of the mask of queue 0.
    psx_write_byte(kObj + 8, 3);
}

// The plain result is the game's own verdict, where 0 keeps the object and 1 rejects it. Every
// object is at x = 100 and y = 0, so z alone decides.
int32_t decide(int32_t plain, uint32_t obj, int32_t z) { return psx_ws_aspect_cone_result(kSite, plain, obj, 100, z, 0); }

} // namespace

TEST_F(WsCone, FourThreeReturnsThePlainResult)
{
    display_320();
    cone_site(724, 0, 20);
    EXPECT_EQ(decide(1, kObj, 0), 1);
    EXPECT_EQ(decide(0, kObj, 500), 0);
    EXPECT_EQ(psx_ws_aspect_cone_result(kSite + 4, 1, kObj, 100, 0, 0), 1); // no such site
    WsAspectConeSiteStats s;
    ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(0x00040000u, &s), 1);
    EXPECT_EQ(s.address, 0x80040000u);
    // The call for an unknown site returned its plain result and was not counted.
    EXPECT_EQ(s.calls, 2u);
    EXPECT_EQ(s.identity_43, 2u);
    EXPECT_EQ(s.vanilla_keep + s.visible_keep + s.outside_reject, 0u);
}

TEST_F(WsCone, KeptObjectsGetHysteresisOthersDoNot)
{
    display_320();
    wide(16, 9, 1); // M = 53: widened radius 133
    gpu_ws_set_cull_guard_pixels(0);
    cone_site(724, 0, 20); // hysteresis radius (160 + 73) / 160 * 100 = 145
    s_frame_count = 1;
    EXPECT_EQ(decide(0, kObj, 140), 0);      // the game keeps it: marked kept
    EXPECT_EQ(decide(1, kObj, 140), 0);      // outside M, inside M + hysteresis
    EXPECT_EQ(decide(1, kObj + 64, 140), 1); // never kept: rejected
    EXPECT_EQ(decide(1, kObj + 64, 120), 0); // inside M
    // At 150 the object lies outside even the hysteresis radius, and it was never kept anyway.
    EXPECT_EQ(decide(1, kObj + 128, 150), 1);
    WsAspectConeSiteStats s;
    ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite, &s), 1);
    EXPECT_EQ(s.vanilla_keep, 1u);
    EXPECT_EQ(s.hysteresis_keep, 1u);
    EXPECT_EQ(s.visible_keep, 1u);
    EXPECT_EQ(s.outside_reject, 2u);
}

TEST_F(WsCone, ZeroThresholdNeverWidens)
{
    display_320();
    wide(16, 9, 1);
    cone_site(0, 0, 20);
    EXPECT_EQ(decide(1, kObj, 0), 1);
    // A threshold of 0 cannot form a cone, so both verdicts of the game pass through unchanged.
    EXPECT_EQ(decide(0, kObj, 0), 0);
}

TEST_F(WsCone, GuardBandAndQueueGuard)
{
    display_320();
    wide(16, 9, 1);
    gpu_ws_set_cull_guard_pixels(20); // M = 73, inner 53
    cone_site(724, 1, 0);
    const struct {
        uint16_t queued;
        int32_t result;
    } cases[] = {{7, 0}, {8, 1}, {9, 1}};
    // With 20 guard pixels the radius grows to about 145, against 133 for the inner margin. An
    // object at 140 lies in between and is kept only while its queue has room: capacity 10 less
    // reserve 2 allows 7 queued entries but not 8.
    for (const auto& c : cases) {
        psx_write_half(kQueue, c.queued);
        EXPECT_EQ(decide(1, kObj, 140), c.result) << c.queued; // inside M, outside the inner margin
    }
    // The queue still holds 9, which does not matter for an object that is really on screen.
    EXPECT_EQ(decide(1, kObj, 120), 0); // inside the inner margin: visible, no guard
    EXPECT_EQ(decide(1, 0, 140), 1);    // no object
    GpuWsDebug d;
    gpu_ws_get_debug(&d);
    // The third rejection is the call without an object, for which no queue can be chosen.
    EXPECT_EQ(d.cone_queue_reject, 3u);
    EXPECT_EQ(d.cone_guard_keep, 1u);
    EXPECT_EQ(d.cone_queue_highwater[0], 9u);
}

TEST_F(WsCone, ReserveAtCapacityRejectsAlways)
{
    display_320();
    wide(16, 9, 1);
    gpu_ws_set_cull_guard_pixels(20);
    const uint32_t word = 0;
    const int32_t thresholds[1] = {724};
    const uint32_t qaddr[3] = {kQueue, 0, 0}, qcap[3] = {4, 0, 0}, qmask[3] = {1u << 3, 0, 0};
    // The reserve equals the capacity, so even an empty queue has no room for guard-band objects.
    // The register arrays may be null because decide passes the coordinates itself.
    gpu_ws_set_aspect_cone(&kSite, &word, thresholds, nullptr, nullptr, nullptr, nullptr, nullptr, 1, kForward, 8, 0,
                           4, qaddr, qcap, qmask);
    psx_write_half(kForward, 4096);
    psx_write_byte(kObj + 8, 3);
    psx_write_half(kQueue, 0);
    EXPECT_EQ(decide(1, kObj, 140), 1);
}

TEST_F(WsCone, SiteReadsRegistersOfTheContext)
{
    display_320();
    wide(16, 9, 1);
    gpu_ws_set_cull_guard_pixels(0);
    cone_site(724, 0, 0);
    CPUState cpu{};
    cpu.gpr[4] = kObj;
    cpu.gpr[5] = 100;
    cpu.gpr[6] = 0x10078u; // z = 120 after sign extension of the low half
    cpu.gpr[7] = 0;
    int32_t out = -1;
    EXPECT_EQ(psx_ws_aspect_cone_site(&cpu, kSite, 0x0085102Bu, 1, &out), 0); // wrong word
    // A site configured with a word rejects a different one, but a query with word 0 skips that
    // comparison. The game's verdict is 1, so the 0 in out comes from the widened cone: 120 is
    // within 133.
    EXPECT_EQ(psx_ws_aspect_cone_site(&cpu, kSite, 0, 1, &out), 1);          // zero word: address only
    EXPECT_EQ(out, 0);
}

TEST_F(WsCone, NinthObjectEvictsTheOldest)
{
    display_320();
    wide(16, 9, 1);
    gpu_ws_set_cull_guard_pixels(0);
    cone_site(724, 0, 40);
    // Objects 2048 bytes apart hash 512 slots apart: one run of eight.
    for (uint32_t i = 0; i < 8; i++) {
        s_frame_count = 10 + i;
        EXPECT_EQ(decide(0, kObj + 2048 * i, 0), 0); // kept by the game, so marked kept
    }
    s_frame_count = 20;
    // The hysteresis radius is (160 + 93) / 160 * 100 = 158, so 150 is kept only for an object
    // remembered as kept. This one is new and is rejected, but it still takes a slot.
    EXPECT_EQ(decide(1, kObj + 2048 * 8, 150), 1); // evicts the object of frame 10
    // Frame-11 object still remembers it was kept; frame-10 one does not.
    EXPECT_EQ(decide(1, kObj + 2048 * 1, 150), 0);
    // The same distance now gives a rejection, because the memory of this object was overwritten.
    EXPECT_EQ(decide(1, kObj, 150), 1);
}
