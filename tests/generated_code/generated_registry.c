/* A code backend written the way the code generator emits one: translated
 * functions, a dispatch switch, the image descriptor, and the registry as
 * constant data. Linked into the test program in place of generated code. */
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"

#include "generated_registry.h"

uint32_t g_gen_dispatches;
uint32_t g_gen_first_pc;

static void gen_dispatch(CPUState* cpu, uint32_t pc)
{
    g_psx_dispatch_depth++;
    if (g_gen_dispatches++ == 0)
        g_gen_first_pc = pc;
    psx_cyc_step(cpu, 0);
    g_psx_dispatch_depth--;
}

static void gen_call(CPUState* cpu, uint32_t target, uint32_t return_address)
{
    cpu->gpr[31] = return_address;
    gen_dispatch(cpu, target);
}

static const PsxKernelBody gen_kernel_bodies[] = {
    {0x00000500u, 0x00000500u, 0x00000580u},
};

static const PsxBiosImage gen_image_openbios = {
    .kbless_ram_lo = 0x500u,
    .kbless_ram_hi = 0x580u,
    .kbless_rom_off = 0x10000u,
    .shell_entry_phys = 0u,
    .deliver_event_ret = 0u,
    .size = GEN_BIOS_SIZE,
    .crc32 = GEN_BIOS_CRC32,
    .image_wordsum = 0x636C7FB3u,
    .sha256 = "304fee8233ee537d76d3c69493adc826f558bfbde4a0a0c9452ba673719fb8a3",
    .image_id = "generated-openbios",
    .bundled = 1,
};

static const PsxBiosBackend gen_backend_openbios = {
    .image = &gen_image_openbios,
    .dispatch = gen_dispatch,
    .call = gen_call,
    .kernel_bodies = gen_kernel_bodies,
    .kernel_body_count = 1,
};

const PsxBiosBackend* const psx_bios_registry[] = {
    NULL,
    &gen_backend_openbios,
};
const uint32_t psx_bios_registry_count = 2;
