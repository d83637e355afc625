/* Written as the code generator writes guest functions: C, the context as
 * the first argument, memory through the context's function pointers, one
 * instruction step per guest instruction. Compiling this file as C11 is
 * also what proves the interface headers are C. */
#include "fake_backend.h"

#include <stdio.h>
#include <string.h>

#include "machine/checksum.h"
#include "machine/psx_cycles.h"

/* Gives tests a small set of guest functions, a switch that reaches them by guest address, and
   three backends built on that switch. The guest functions take their arguments from the context's
   registers, and most charge cycle steps; those that store also note a store pc just before the
   write. fake_backend_install computes the image descriptors, fills the backends and hands the
   registry table over, so it has to run before a backend is used. Descriptors, hash text, backends
   and table refer to one another by pointer, which is why they all have static storage. */
uint32_t g_fake_dispatch_misses = 0;
uint32_t g_fake_last_miss_pc = 0;

enum { A0 = 4, A1 = 5, A2 = 6, V0 = 2, RA = 31, T0 = 8, T1 = 9 };
/* One bit per register number: M(A1) | M(A2) is 0x20 | 0x40 = 0x60. */
#define M(r) (1u << (r))

/* A0 and A1 are worked on in locals and written back only after the loop, while A2 changes in the
   register itself. Each word costs four steps and the return one more, so three words take 13
   steps and a count of zero takes one without storing. */
static void f_80010000(CPUState* cpu)
{
    g_debug_current_func_addr = 0x80010000u;
    uint32_t n = cpu->gpr[A0];
    uint32_t addr = cpu->gpr[A1];
    while (n != 0) {
        psx_cyc_step(cpu, M(A1) | M(A2));
        /* Noted ahead of the write, so that code running inside write_word can already tell which
           store it belongs to. */
        g_debug_last_store_pc = 0x80010004u;
        cpu->write_word(addr, cpu->gpr[A2]);
        psx_cyc_step(cpu, M(A2));
        cpu->gpr[A2] += 1;
        psx_cyc_step(cpu, M(A1));
        addr += 4;
        psx_cyc_step(cpu, M(A0));
        n -= 1;
    }
    cpu->gpr[A0] = 0;
    cpu->gpr[A1] = addr;
    psx_cyc_step(cpu, M(RA));
}

/* The sum wraps at 32 bits and reaches V0 only after the loop; a count of zero gives 0. T0 keeps
   the last word loaded, and A0 and A1 stay as they were. */
static void f_80010100(CPUState* cpu)
{
    g_debug_current_func_addr = 0x80010100u;
    uint32_t n = cpu->gpr[A0];
    uint32_t addr = cpu->gpr[A1];
    uint32_t sum = 0;
    while (n != 0) {
        cpu->gpr[T0] = psx_cyc_load_word_slow(cpu, addr, T0, M(A1));
        psx_cyc_step(cpu, M(V0) | M(T0));
        sum += cpu->gpr[T0];
        addr += 4;
        n -= 1;
    }
    cpu->gpr[V0] = sum;
    psx_cyc_step(cpu, M(RA));
}

/* Bytes are copied in ascending order, one load and one store at a time, so overlap shows: with
   source bytes 1 2 3 and a destination one byte higher, the 1 is repeated throughout. A0 to A2 are
   not advanced. */
static void f_80010200(CPUState* cpu)
{
    g_debug_current_func_addr = 0x80010200u;
    uint32_t n = cpu->gpr[A0];
    uint32_t src = cpu->gpr[A1];
    uint32_t dst = cpu->gpr[A2];
    for (uint32_t i = 0; i < n; ++i) {
        cpu->gpr[T1] = psx_cyc_load_byte(cpu, src + i, T1, M(A1)) & 0xFFu;
        psx_cyc_step(cpu, M(T1) | M(A2));
        g_debug_last_store_pc = 0x80010208u;
        cpu->write_byte(dst + i, cpu->gpr[T1]);
    }
    psx_cyc_step(cpu, M(RA));
}

static void f_80010300(CPUState* cpu)
{
    g_debug_current_func_addr = 0x80010300u;
    psx_cyc_step(cpu, M(RA));
    /* The nested call needs RA for its own return address, so the caller's value is kept here and
       put back afterwards. A0 and A1 go to the sum unchanged: two words 5 and 7 give 12 there and
       13 here. */
    uint32_t saved_ra = cpu->gpr[RA];
    cpu->gpr[RA] = 0x80010308u;
    psx_dispatch_call(cpu, FAKE_FN_SUM, 0x80010308u);
    cpu->gpr[RA] = saved_ra;
    psx_cyc_step(cpu, M(V0));
    cpu->gpr[V0] += 1;
}

static void f_bfc00100(CPUState* cpu)
{
    psx_cyc_step(cpu, M(A0) | M(A1));
    g_debug_last_store_pc = 0xBFC00104u;
    cpu->write_word(cpu->gpr[A0], cpu->gpr[A1]);
}

static void f_bfc00110(CPUState* cpu)
{
    psx_cyc_step(cpu, M(A0) | M(A1));
    g_debug_last_store_pc = 0xBFC00114u;
    /* Only the low 16 bits are passed on: 0x12345678 stores 0x5678. */
    cpu->write_half(cpu->gpr[A0], cpu->gpr[A1] & 0xFFFFu);
}

static void f_bfc00120(CPUState* cpu)
{
    psx_cyc_step(cpu, M(A0) | M(A1));
    g_debug_last_store_pc = 0xBFC00124u;
    cpu->write_byte(cpu->gpr[A0], cpu->gpr[A1] & 0xFFu);
}

/* The three loads call the context's readers directly and charge no cycle step of their own. */
static void f_bfc00130(CPUState* cpu) { cpu->gpr[V0] = cpu->read_word(cpu->gpr[A0]); }
static void f_bfc00140(CPUState* cpu) { cpu->gpr[V0] = cpu->read_half(cpu->gpr[A0]); }
static void f_bfc00150(CPUState* cpu) { cpu->gpr[V0] = cpu->read_byte(cpu->gpr[A0]); }

/* Addresses must match exactly: 0x00010000, the physical form of the first entry, counts as a
   miss. The depth is raised for misses too and drops again only when the guest function returns
   normally. */
static void fake_dispatch(CPUState* cpu, uint32_t pc)
{
    g_psx_dispatch_depth++;
    switch (pc) {
    case 0x80010000u: f_80010000(cpu); break;
    case 0x80010100u: f_80010100(cpu); break;
    case 0x80010200u: f_80010200(cpu); break;
    case 0x80010300u: f_80010300(cpu); break;
    case 0xBFC00100u: f_bfc00100(cpu); break;
    case 0xBFC00110u: f_bfc00110(cpu); break;
    case 0xBFC00120u: f_bfc00120(cpu); break;
    case 0xBFC00130u: f_bfc00130(cpu); break;
    case 0xBFC00140u: f_bfc00140(cpu); break;
    case 0xBFC00150u: f_bfc00150(cpu); break;
    default:
        g_fake_dispatch_misses++;
        g_fake_last_miss_pc = pc;
        break;
    }
    g_psx_dispatch_depth--;
}

/* RA is set before the lookup, so it is changed even when the target turns out to be a miss. */
static void fake_call(CPUState* cpu, uint32_t target, uint32_t return_address)
{
    cpu->gpr[RA] = return_address;
    fake_dispatch(cpu, target);
}

/* Kernel bodies the BIOS would copy into low RAM, sorted by entry. */
static const PsxKernelBody s_kernel_bodies[3] = {
    {0x00000500u, 0x00000500u, 0x00000580u},
    {0x00000600u, 0x00000600u, 0x00000700u},
    {0x00000A00u, 0x00000A00u, 0x00000B40u},
};

/* A xorshift generator yields one word per step, stored low byte first so that the image is the
   same on any host. A seed equal to the constant would make the state zero, and it would stay
   zero. The text goes over the first 19 bytes without its terminator. */
void fake_bios_build(uint8_t* buf, uint32_t seed)
{
    uint32_t x = 0x9E3779B9u ^ seed;
    for (uint32_t i = 0; i < FAKE_BIOS_SIZE; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        buf[i] = (uint8_t)x;
        buf[i + 1] = (uint8_t)(x >> 8);
        buf[i + 2] = (uint8_t)(x >> 16);
        buf[i + 3] = (uint8_t)(x >> 24);
    }
    /* A recognisable reset vector and kernel source region. */
    memcpy(buf, "KESTROVAN-FAKE-BIOS", 19);
}

int fake_bios_write_file(const char* path, uint32_t seed)
{
    /* Static because 512 KiB is a lot for a stack; calls therefore share the buffer and must not
       overlap. */
    static uint8_t image[FAKE_BIOS_SIZE];
    fake_bios_build(image, seed);
    FILE* f = fopen(path, "wb");
    if (!f)
        return -1;
    size_t n = fwrite(image, 1, sizeof image, f);
    /* Closed even after a short write, and its result counts, since buffered bytes may fail to
       reach the disk only at this point. */
    int rc = fclose(f);
    return (n == sizeof image && rc == 0) ? 0 : -1;
}

/* 64 hex digits and the terminator for each image. */
static char s_sha_hex[2][65];
static PsxBiosImage s_images[2];
static PsxBiosBackend s_backends[3];
static const PsxBiosBackend* s_registry[4];

/* The image buffer is reused by the next call, so the descriptor keeps only values derived from
   it. The descriptor points at hex, which must live as long as it does. */
static void describe(PsxBiosImage* img, char* hex, uint32_t seed, const char* id, int32_t bundled)
{
    static uint8_t image[FAKE_BIOS_SIZE];
    fake_bios_build(image, seed);
    uint32_t sum = 0;
    /* Words are put together low byte first and the sum wraps: bytes 01 02 00 00 add 0x201. */
    for (uint32_t i = 0; i < FAKE_BIOS_SIZE; i += 4)
        sum += (uint32_t)image[i] | (uint32_t)image[i + 1] << 8 | (uint32_t)image[i + 2] << 16 |
               (uint32_t)image[i + 3] << 24;
    uint8_t digest[32];
    psx_sha256_compute(image, FAKE_BIOS_SIZE, digest);
    /* Each call writes two digits and a terminator that the next one overwrites; the last
       terminator lands at hex[64]. */
    for (int i = 0; i < 32; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    memset(img, 0, sizeof *img);
    img->kbless_ram_lo = 0x500u;
    img->kbless_ram_hi = 0xB40u;
    img->kbless_rom_off = 0x10000u;
    img->shell_entry_phys = bundled ? 0u : 0x1FC40000u;
    img->deliver_event_ret = bundled ? 0u : 0xBFC0D000u;
    img->size = FAKE_BIOS_SIZE;
    img->crc32 = crc32_compute(image, FAKE_BIOS_SIZE);
    img->image_wordsum = sum;
    img->sha256 = hex;
    img->image_id = id;
    img->bundled = bundled;
}

void fake_backend_install(void)
{
    g_fake_dispatch_misses = 0;
    g_fake_last_miss_pc = 0;
    describe(&s_images[0], s_sha_hex[0], 1, "fake-openbios", 1);
    describe(&s_images[1], s_sha_hex[1], 2, "fake-scph1001", 0);
    /* Both backends run the same code and differ only in their image. */
    for (int i = 0; i < 2; ++i) {
        s_backends[i].image = &s_images[i];
        s_backends[i].dispatch = fake_dispatch;
        s_backends[i].call = fake_call;
        s_backends[i].kernel_bodies = s_kernel_bodies;
        s_backends[i].kernel_body_count = 3;
    }
    /* The kernel body fields are left alone here and keep the null and zero of static storage. */
    s_backends[2].image = NULL;
    s_backends[2].dispatch = fake_dispatch;
    s_backends[2].call = fake_call;
    s_registry[0] = &s_backends[0];
    /* A gap inside the counted entries, so that whoever walks the registry meets a null before the
       retail entry. */
    s_registry[1] = NULL;
    s_registry[2] = &s_backends[1];
    s_registry[3] = &s_backends[2];
    psx_bios_registry_install(s_registry, 4);
}

/* The addresses are valid at any time, but the backends are empty until the install. */
const PsxBiosBackend* fake_backend_bundled(void) { return &s_backends[0]; }
const PsxBiosBackend* fake_backend_retail(void) { return &s_backends[1]; }
const PsxBiosBackend* fake_backend_imageless(void) { return &s_backends[2]; }
