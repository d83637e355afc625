// State digests change exactly when something they cover changes.
#include <cstdlib>
#include <string>

#include "captured_output.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "machine/memory.h"
#include "machine/timers.h"
#include "states/state_digest.h"
#include "states_fixture.h"
#include "case_names.h"

using namespace sst;

namespace {

// Takes all digests, makes one small change to the machine, takes them again and compares the
// comma-joined names of those that moved with the row's list. The whole string must match, so a
// digest that misses the change fails like one that reacts without cause, and a row lists its
// names in the order Digests::differing appends them. Two further tests cover the switch that
// leaves out sound RAM and calls with null arguments.
struct Poke {
    const char* name;
    void (*poke)(CPUState* cpu);
    const char* changed;
};

void PrintTo(const Poke& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class DigestPokes : public MachineTest, public ::testing::WithParamInterface<Poke> {};

TEST_P(DigestPokes, OnlyTheDigestsCoveringTheFieldChange)
{
    const Digests before = take_digests(cpu_);
    EXPECT_EQ(take_digests(cpu_).differing(before), ""); // taking them changes nothing
    GetParam().poke(&cpu_);
    EXPECT_EQ(take_digests(cpu_).differing(before), GetParam().changed);
}

// An empty list means that no digest may react, as for cop0 register 3. Rows that XOR change their
// target whatever it held; rows that write a value need the fixture to leave a different one
// there.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestPokes,
    ::testing::Values(
        Poke{"ram", [](CPUState*) { memory_get_ram_ptr()[0x50000] ^= 1; }, "ram,combined,master"},
        Poke{"scratchpad", [](CPUState*) { memory_get_scratchpad_ptr()[16] ^= 1; }, "spad,baseline"},
        Poke{"vram", [](CPUState*) { gpu_get_vram()[5000] ^= 1; }, "av"},
        Poke{"spu_ram", [](CPUState*) { spu_get_ram_ptr()[0x2000] ^= 1; }, "spu,aux,baseline"},
        Poke{"timer", [](CPUState*) { timers_write(0x1F801108u, 0x1234u); }, "timers,combined,master"},
        Poke{"pad", [](CPUState*) { sio_request_pad_type(0, 1); }, "sio_part1,sio,baseline"},
        Poke{"cdrom", [](CPUState*) { cdrom_write(0x1F801800u, 1); }, "cdrom,baseline,master"},
        Poke{"status_register", [](CPUState* c) { c->cop0[12] ^= 0x100u; }, "cpu,combined,master"},
        Poke{"cop0_register_3", [](CPUState* c) { c->cop0[3] ^= 1u; }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MachineTest, SpuRegsOnlySwitchLeavesSoundRamOutWhenExactlyOne)
{
    for (const char* value : {"1", "1 "}) {
        setenv("PSX_RB_SPU_DIG_REGS_ONLY", value, 1);
        // Called again because the fixture's own call ran before the variable was set. The second
        // pass also shows that the first one's mode is dropped.
        state_digest_init();
        kvtest::CapturedStderr captured_err;
        const Digests before = take_digests(cpu_);
        // The notice must appear once in the captured text, not once per taking.
        take_digests(cpu_);
        const std::string err = captured_err.text();
        spu_get_ram_ptr()[0x3000] ^= 1;
        const std::string changed = take_digests(cpu_).differing(before);
        const bool regs_only = std::string(value) == "1";
        EXPECT_EQ(changed, regs_only ? "" : "spu,aux,baseline") << value;
        const std::string notice = "kestrovan: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 \xE2\x80\x94 skip "
                                   "SPU RAM in spu/aux)\n";
        EXPECT_EQ(err, regs_only ? notice : "") << value;
    }
}

TEST_F(MachineTest, SioPartsWithoutAnOutputReturnTheSectionLength)
{
    // What comes back depends on the argument: the section's length without an output, the same
    // value as part[4] with one.
    EXPECT_EQ(netplay_sio_digest_parts(nullptr), sio_snapshot_bytes());
    SioDigestParts p;
    const uint32_t last = netplay_sio_digest_parts(&p);
    EXPECT_EQ(last, p.part[4]);
    EXPECT_NE(p.part[0], 0u);
    EXPECT_EQ(netplay_core_digest(nullptr), 0u);
    NetplayCoreDigestParts core;
    // Starts nonzero so that the check below proves a null CPU still writes the output.
    core.cpu = 5;
    netplay_core_digest_parts(nullptr, &core);
    EXPECT_EQ(core.cpu, 0u);
    EXPECT_EQ(core.combined, 0u);
}

} // namespace
