/* Code backends: the translated BIOS and game code linked into the
 * executable, one per supported BIOS image, and the dispatch into them. */
#ifndef KESTROVAN_MACHINE_PSX_BIOS_BACKEND_H
#define KESTROVAN_MACHINE_PSX_BIOS_BACKEND_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

typedef struct PsxBiosImage {
    uint32_t kbless_ram_lo;
    uint32_t kbless_ram_hi;
    uint32_t kbless_rom_off;
    uint32_t shell_entry_phys;
    uint32_t deliver_event_ret;
    uint32_t size;
    uint32_t crc32;
    uint32_t image_wordsum;
    const char* sha256;
    const char* image_id;
    int32_t bundled;
    uint32_t pad_;
} PsxBiosImage;

/* A kernel function body: entry, and the half-open byte range [lo, hi),
 * all RAM offsets. */
typedef struct PsxKernelBody {
    uint32_t entry;
    uint32_t lo;
    uint32_t hi;
} PsxKernelBody;

typedef void (*PsxDispatchFn)(CPUState* cpu, uint32_t pc);
typedef void (*PsxCallFn)(CPUState* cpu, uint32_t target, uint32_t return_address);

typedef struct PsxBiosBackend {
    const PsxBiosImage* image;
    PsxDispatchFn dispatch;
    PsxCallFn call;
    const PsxKernelBody* kernel_bodies;
    uint32_t kernel_body_count;
} PsxBiosBackend;

PSX_STATIC_ASSERT(sizeof(PsxBiosImage) == 56, "PsxBiosImage is 56 bytes");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, kbless_ram_lo) == 0, "kbless_ram_lo");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, kbless_ram_hi) == 4, "kbless_ram_hi");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, kbless_rom_off) == 8, "kbless_rom_off");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, shell_entry_phys) == 12, "shell_entry_phys");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, deliver_event_ret) == 16, "deliver_event_ret");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, size) == 20, "size");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, crc32) == 24, "crc32");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, image_wordsum) == 28, "image_wordsum");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, sha256) == 32, "sha256");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, image_id) == 40, "image_id");
PSX_STATIC_ASSERT(offsetof(PsxBiosImage, bundled) == 48, "bundled");
PSX_STATIC_ASSERT(sizeof(PsxKernelBody) == 12, "kernel body entries are three u32");
PSX_STATIC_ASSERT(offsetof(PsxBiosBackend, image) == 0, "image");
PSX_STATIC_ASSERT(offsetof(PsxBiosBackend, dispatch) == 8, "dispatch");
PSX_STATIC_ASSERT(offsetof(PsxBiosBackend, call) == 16, "call");
PSX_STATIC_ASSERT(offsetof(PsxBiosBackend, kernel_bodies) == 24, "kernel_bodies");
PSX_STATIC_ASSERT(offsetof(PsxBiosBackend, kernel_body_count) == 32, "kernel_body_count");

/* The registry of linked backends: constant data that the generated code
 * defines, for example
 *     const PsxBiosBackend* const psx_bios_registry[] = { &backend_a, NULL };
 *     const uint32_t psx_bios_registry_count = 2;
 * The runtime's libraries hold no definition: a game executable gets it from
 * its generated code (kestrovan_add_game in the CMake project) and fails to
 * link without one. A program without generated code (the setup host, the
 * tests) links the empty one of machine/psx_bios_registry_default.c.
 * Entries may be null. Runtime code reads the registry
 * through psx_bios_registry_size and psx_bios_registry_entry. */
extern const PsxBiosBackend* const psx_bios_registry[];
extern const uint32_t psx_bios_registry_count;

/* The registry in use: the linked one, or the one a test installed. */
uint32_t psx_bios_registry_size(void);
const PsxBiosBackend* psx_bios_registry_entry(uint32_t index);

extern const PsxBiosBackend* psx_bios_active;
extern PsxBiosImage psx_bios_image;
extern const PsxKernelBody* psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;
extern int32_t g_psx_dispatch_depth;
/* Nonzero when the generated game code was built in CPS mode (only the
 * generated code sets it): native overlay code may then be entered in the
 * middle of a function. */
extern uint32_t g_psx_cps_mode;

/* Use another registry in place of the linked one (tests); null entries
 * go back to the linked registry. Resets nothing else. */
void psx_bios_registry_install(const PsxBiosBackend* const* entries, uint32_t count);

const PsxBiosBackend* psx_bios_find(const char* image_id);
const PsxBiosBackend* psx_bios_bundled(void);
int32_t psx_bios_has_selectable(void);
int32_t psx_bios_activate(const PsxBiosBackend* backend);
void psx_dispatch(CPUState* cpu, uint32_t pc);
void psx_dispatch_call(CPUState* cpu, uint32_t target, uint32_t return_address);

/* The stepping interpreter's debugging interface (inert). */
void interp_init(void);
uint32_t interp_step(CPUState* cpu);
uint32_t interp_run(CPUState* cpu, uint32_t max_steps);
int32_t interp_hit_breakpoint(void);
uint32_t interp_break_add(uint32_t address);
int32_t interp_break_remove(uint32_t address);
void interp_break_clear_all(void);
void interp_trace_enable(int32_t on);
uint32_t interp_trace_count(void);
uint32_t interp_trace_get(uint32_t index);

PSX_EXTERN_C_END

#endif
