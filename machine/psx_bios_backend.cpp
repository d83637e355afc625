/*
 * Selects one linked code backend and routes guest control transfers into it. The lookups walk the
 * registry through its accessors, so a registry installed by a test is searched too. The backend
 * they return takes effect once psx_bios_activate publishes it in the globals below. Both dispatch
 * functions go through psx_bios_active and call no backend while it is null.
 */
#include "machine/psx_bios_backend.h"

#include <cstring>

#include "diagnostics/debug_server.h"
#include "machine/bios_hle.h"

const PsxBiosBackend* psx_bios_active = nullptr;
PsxBiosImage psx_bios_image;
const PsxKernelBody* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;
int32_t g_psx_dispatch_depth = 0;
uint32_t g_psx_cps_mode = 0;

// Turns an entry without an image into null, so callers may read b->image after a single null
// test.
static const PsxBiosBackend* registry_entry(uint32_t i)
{
    const PsxBiosBackend* b = psx_bios_registry_entry(i);
    return (b && b->image) ? b : nullptr;
}

// The match is exact and case-sensitive; with duplicate ids the first registry entry wins.
const PsxBiosBackend* psx_bios_find(const char* image_id)
{
    if (!image_id)
        return nullptr;
    for (uint32_t i = 0, n = psx_bios_registry_size(); i < n; ++i) {
        const PsxBiosBackend* b = registry_entry(i);
        if (b && b->image->image_id && std::strcmp(b->image->image_id, image_id) == 0)
            return b;
    }
    return nullptr;
}

const PsxBiosBackend* psx_bios_bundled(void)
{
    for (uint32_t i = 0, n = psx_bios_registry_size(); i < n; ++i) {
        const PsxBiosBackend* b = registry_entry(i);
        if (b && b->image->bundled != 0)
            return b;
    }
    return nullptr;
}

// A registry of one bundled backend plus a null entry has size 2 but yields 0, since the null is
// skipped.
int32_t psx_bios_has_selectable(void)
{
    for (uint32_t i = 0, n = psx_bios_registry_size(); i < n; ++i) {
        const PsxBiosBackend* b = registry_entry(i);
        if (b && b->image->bundled == 0)
            return 1;
    }
    return 0;
}

// A rejected backend returns 0 before any global changes, so the previous activation stays in
// force.
int32_t psx_bios_activate(const PsxBiosBackend* backend)
{
    if (!backend || !backend->image)
        return 0;
    psx_bios_active = backend;
    const PsxBiosImage* img = backend->image;
    psx_bios_image.kbless_ram_lo = img->kbless_ram_lo;
    psx_bios_image.kbless_ram_hi = img->kbless_ram_hi;
    psx_bios_image.kbless_rom_off = img->kbless_rom_off;
    psx_bios_image.shell_entry_phys = img->shell_entry_phys;
    psx_bios_image.deliver_event_ret = img->deliver_event_ret;
    psx_bios_image.size = img->size;
    psx_bios_image.crc32 = img->crc32;
    psx_bios_image.image_wordsum = img->image_wordsum;
    // Only the pointers are copied here and for image_id, so the backend's strings must outlive
    // the activation.
    psx_bios_image.sha256 = img->sha256;
    psx_bios_image.image_id = img->image_id;
    psx_bios_image.bundled = img->bundled;
    psx_bios_kernel_bodies = backend->kernel_bodies;
    psx_bios_kernel_body_count = backend->kernel_body_count;
    psx_bios_hle_configure(0, 0);
    return 1;
}

void psx_dispatch(CPUState* cpu, uint32_t pc)
{
    // Runs before psx_bios_active is read, so a backend activated during this call receives the
    // dispatch.
    if (PSX_UNLIKELY(g_debug_dispatch_check))
        (void)debug_server_dirty_break_maybe_pause(pc, cpu);
    const PsxBiosBackend* b = psx_bios_active;
    if (b && b->dispatch)
        b->dispatch(cpu, pc);
}

void psx_dispatch_call(CPUState* cpu, uint32_t target, uint32_t return_address)
{
    const PsxBiosBackend* b = psx_bios_active;
    if (b && b->call)
        b->call(cpu, target, return_address);
}

/* The stepping interpreter's debugging interface answers with constants;
 * guest code without native code runs in the fallback interpreter, which
 * does not use it. */
void interp_init(void) {}
uint32_t interp_step(CPUState*) { return 0; }
uint32_t interp_run(CPUState*, uint32_t) { return 0; }
int32_t interp_hit_breakpoint(void) { return 0; }
// Stores no breakpoint, which agrees with interp_hit_breakpoint answering 0 at all times.
uint32_t interp_break_add(uint32_t) { return 0xFFFFFFFFu; }
int32_t interp_break_remove(uint32_t) { return 0; }
void interp_break_clear_all(void) {}
void interp_trace_enable(int32_t) {}
uint32_t interp_trace_count(void) { return 0; }
uint32_t interp_trace_get(uint32_t) { return 0; }
