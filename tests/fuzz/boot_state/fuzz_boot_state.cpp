// Arbitrary bytes as a save-state file: the header check, the CPU-context
// peek and a full load into a running machine. Every damage must end in a
// refusal, never a crash or a read outside a buffer, and a refused load
// must leave the machine as it was.
//
// The machine is started on the first input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "machine/dma.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"
#include "states/boot_state.h"
#include "states/state_digest.h"
#include "tests/fuzz/fuzz_scratch.h"

#include "platform/sanitizer.h"

#if KV_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr uint32_t kEntry = 0x80010000u;
CPUState g_cpu;
uint32_t g_checksum = 0;

// A machine on an all-zero BIOS image, every device at its start state.
void start_machine()
{
    const std::string bios = (kvfuzz::scratch_dir("kv_fuzz_boot_state") / "bios.bin").string();
    {
        std::vector<char> zero(512 * 1024, 0);
        kvfuzz::write_file(bios, zero.data(), zero.size());
    }
    cpu_state_reset(&g_cpu);
    psx_cycles_reset_for_boot();
    memory_init(bios.c_str());
    std::remove(bios.c_str());
    memory_set_sr_ptr(&g_cpu.cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&g_cpu.cop0[PSX_COP0_CAUSE]);
    interrupts_init();
    gpu_init();
    gr_init(gpu_get_vram());
    gr_set_backend(GR_BACKEND_SOFTWARE);
    dma_init();
    timers_init();
    spu_init();
    cdrom_init(nullptr);
    mdec_init();
    sio_init();
    g_cpu.pc = 0x80011000u;
    g_cpu.gpr[29] = 0x801FFF00u;
    g_checksum = memory_get_bios_checksum();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool s_started = false;
    if (!s_started) {
        start_machine();
        s_started = true;
    }
    char reasons[256];
    boot_state_check_buffer(data, size, g_checksum, kEntry, reasons, sizeof reasons);
    uint32_t pc, sp, ra;
    boot_state_peek_cpu_context_buffer(data, size, &pc, &sp, &ra);
    const uint32_t before = netplay_master_digest(&g_cpu) ^ netplay_baseline_ext_digest() ^ netplay_av_digest();
    if (!boot_state_load_buffer(data, size, g_checksum, kEntry, &g_cpu)) {
        const uint32_t after = netplay_master_digest(&g_cpu) ^ netplay_baseline_ext_digest() ^ netplay_av_digest();
        if (after != before) {
            std::fprintf(stdout, "fuzz_boot_state: a refused load changed the machine\n");
            std::abort();
        }
    }
    return 0;
}
