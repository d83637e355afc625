#include "diagnostics/crash_trace.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diagnostics/debug_server.h"
#include "diagnostics/freeze_heartbeat.h"
#include "host/exit_trace.h"
#include "host/host_frame.h"
#include "host/netplay.h"
#include "host/runtime_perf.h"
#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "overlays/autocompile.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/overlay_loader.h"
#include "platform/fs.h"

/* Everything on the crash paths below is async-signal-safe: the report is
 * built in static buffers by our own formatting (no stdio, no malloc, no
 * locks) and written with open/write/fsync/rename. */

const char* volatile g_psx_fatal_reason = nullptr;
uint32_t g_psx_recent_fn[64];
uint32_t g_psx_recent_fn_i = 0;
uint32_t g_psx_recursion_func = 0;

static const char* volatile s_exit_origin = "unknown";
static std::atomic<int> s_halted{0};
static char s_signal_reason[64];
/* The first fatal event (a fault, an abort, a fatal halt) has the run's
 * report: the kernel id of its thread, 0 until one came; and 1 while that
 * thread still writes its report and dump. A later fatal signal, on any
 * thread, leaves that report as it stands. */
static std::atomic<uint64_t> s_fatal_owner{0};
static std::atomic<int> s_fatal_writing{0};

static const char kReportPath[] = "psx_last_run_report.json";
static const char kBuildText[] = "unknown (" __DATE__ " " __TIME__ ")";

void psx_crash_trace_set_exit_origin(const char* origin)
{
    if (origin)
        s_exit_origin = origin;
}

const char* psx_crash_trace_exit_origin(void) { return s_exit_origin; }

// ---- unknown dispatches ---------------------------------------------------------

static CrashUnknownDispatch s_unknown_ring[65536];
static uint64_t s_unknown_seq = 0;
struct UnknownUnique {
    uint32_t phys;
    uint64_t hits;
};
static UnknownUnique s_unknown_unique[1024];
static uint32_t s_unknown_unique_count = 0;

/* Open addressing on the physical target; a full table stops counting new
 * targets rather than evicting known ones. */
static void unknown_unique_count(uint32_t phys_target)
{
    const uint32_t h = (phys_target / 4u) & 1023u;
    for (uint32_t i = 0; i < 1024; ++i) {
        UnknownUnique& u = s_unknown_unique[(h + i) & 1023u];
        if (u.hits != 0 && u.phys == phys_target) {
            u.hits++;
            return;
        }
        if (u.hits == 0) {
            u.phys = phys_target;
            u.hits = 1;
            s_unknown_unique_count++;
            return;
        }
    }
}

void psx_unknown_dispatch_record(uint32_t target, uint32_t phys_target, uint32_t ra, uint32_t a0, uint32_t a1)
{
    const uint64_t seq = s_unknown_seq;
    s_unknown_ring[seq & 0xFFFFu] = {seq, target, phys_target, ra, a0, a1, (uint32_t)s_frame_count};
    s_unknown_seq = seq + 1;
    unknown_unique_count(phys_target);
}

int32_t crash_trace_unknown_unique_slot(uint32_t slot, uint32_t* phys, uint64_t* hits)
{
    if (slot >= 1024u || s_unknown_unique[slot].hits == 0)
        return 0;
    *phys = s_unknown_unique[slot].phys;
    *hits = s_unknown_unique[slot].hits;
    return 1;
}

void crash_trace_unknown_reset(void)
{
    s_unknown_seq = 0;
    std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
    s_unknown_unique_count = 0;
}

void crash_trace_unknown_rebuild_unique(void)
{
    std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
    s_unknown_unique_count = 0;
    const uint64_t end = s_unknown_seq;
    for (uint64_t s = end > 65536u ? end - 65536u : 0; s < end; ++s)
        unknown_unique_count(s_unknown_ring[s & 0xFFFFu].phys);
}

void crash_trace_unknown_get(CrashUnknownDispatch* out, uint64_t index)
{
    if (out)
        *out = s_unknown_ring[index & 0xFFFFu];
}

uint64_t crash_trace_unknown_seq_get(void) { return s_unknown_seq; }
uint32_t crash_trace_unknown_unique_count(void) { return s_unknown_unique_count; }

uint64_t crash_trace_unknown_hits(uint32_t phys_target)
{
    const uint32_t h = (phys_target / 4u) & 1023u;
    for (uint32_t i = 0; i < 1024; ++i) {
        const UnknownUnique& u = s_unknown_unique[(h + i) & 1023u];
        if (u.hits == 0)
            return 0;
        if (u.phys == phys_target)
            return u.hits;
    }
    return 0;
}

/* The dispatch ring of the crash trace is not kept in this build. */
uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint32_t) { return 0; }

// ---- report text ----------------------------------------------------------------

namespace {

constexpr uint64_t kReportBytes = 8388608;
constexpr uint64_t kReportLimit = kReportBytes - 1; // the last byte is never used
char s_report[kReportBytes];
uint64_t s_pos = 0;

/* A stack slot. The walks read whole frames, padding included, which the
 * address sanitizer would take for overflows. */
__attribute__((no_sanitize("address"))) uint64_t load_slot(uint64_t addr)
{
    return *(const volatile uint64_t*)(uintptr_t)addr;
}

/* One fragment goes in whole or not at all: a fragment that does not fit
 * leaves the position where it started, and what follows overwrites it. */
uint64_t s_frag_start = 0;
bool s_frag_failed = false;

char s_side[1048576];                 // the largest producer's buffer
uint8_t s_scratch_copy[1024];
char s_esc_reason[384];
char s_esc_degraded[640];
char s_esc_module[520];
char s_unsupported_reason[256];
bool s_unsupported_given = false;
bool s_degraded = false;

/* Only one report or text builds in the buffer at a time: the kernel id of
 * the thread building it, 0 when free. */
std::atomic<uint64_t> s_report_owner{0};
/* Where the interrupted code's stack was, for a report made in the abort
 * handler, which has no fault record to pass. */
uint64_t s_walk_from = 0;

void frag_begin()
{
    s_frag_start = s_pos;
    s_frag_failed = false;
}

void frag_end()
{
    if (s_frag_failed)
        s_pos = s_frag_start;
    s_report[s_pos] = 0;
}

void put(const char* p, size_t n)
{
    if (s_frag_failed)
        return;
    if (s_pos + n > kReportLimit) {
        s_frag_failed = true;
        return;
    }
    std::memcpy(s_report + s_pos, p, n);
    s_pos += n;
}

void puts_(const char* s) { put(s, std::strlen(s)); }

void put_u64(uint64_t v)
{
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    char out[24];
    for (int i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    put(out, (size_t)n);
}

void put_i64(int64_t v)
{
    if (v < 0) {
        put("-", 1);
        put_u64((uint64_t)0 - (uint64_t)v);
    } else {
        put_u64((uint64_t)v);
    }
}

/* Upper-case hexadecimal with at least min_digits digits. */
void put_hex(uint64_t v, int min_digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = kDigits[v & 15u];
        v >>= 4;
    } while (v != 0);
    while (n < min_digits && n < 16)
        tmp[n++] = '0';
    char out[16];
    for (int i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    put(out, (size_t)n);
}

/* "0x%08X" */
void put_word(uint32_t v)
{
    put("0x", 2);
    put_hex(v, 8);
}

/* A quoted key and a quoted guest word: "key":"0x%08X" */
void put_qword(const char* before, uint32_t v, const char* after)
{
    puts_(before);
    put_word(v);
    puts_(after);
}

/* Escapes for the report: quote and backslash get a backslash; control
 * characters are dropped, or become a blank with blank_controls. The output
 * stays within size bytes with its NUL. */
void escape(char* out, size_t size, const char* in, bool blank_controls)
{
    size_t n = 0;
    if (in) {
        for (const unsigned char* p = (const unsigned char*)in; *p; ++p) {
            unsigned char c = *p;
            if (c < 0x20) {
                if (!blank_controls)
                    continue;
                c = ' ';
            }
            const size_t need = (c == '"' || c == '\\') ? 2 : 1;
            if (n + need + 1 > size - 1)
                break;
            if (need == 2)
                out[n++] = '\\';
            out[n++] = (char)c;
        }
    }
    out[n] = 0;
}

/* The last part of a path. */
const char* base_name(const char* path)
{
    const char* b = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            b = p + 1;
    return b;
}

/* UTC calendar date of a count of days since 1970-01-01. */
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int64_t)yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

/* "%Y-%m-%dT%H:%M:%SZ" without the C library's time zone lock. */
void format_timestamp(char* out, size_t size)
{
    out[0] = 0;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0 || size < 21)
        return;
    const int64_t secs = ts.tv_sec;
    int64_t y;
    unsigned mo, d;
    civil_from_days(secs / 86400, &y, &mo, &d);
    const unsigned sod = (unsigned)(secs % 86400);
    const unsigned v[6] = {(unsigned)y, mo, d, sod / 3600, sod / 60 % 60, sod % 60};
    if (y > 9999)
        return;
    char* p = out;
    p[0] = (char)('0' + v[0] / 1000 % 10);
    p[1] = (char)('0' + v[0] / 100 % 10);
    p[2] = (char)('0' + v[0] / 10 % 10);
    p[3] = (char)('0' + v[0] % 10);
    p += 4;
    const char seps[5] = {'-', '-', 'T', ':', ':'};
    for (int i = 1; i < 6; ++i) {
        *p++ = seps[i - 1];
        *p++ = (char)('0' + v[i] / 10);
        *p++ = (char)('0' + v[i] % 10);
    }
    *p++ = 'Z';
    *p = 0;
}

void put_hex_bytes(const uint8_t* bytes, uint32_t n)
{
    static const char kLower[] = "0123456789abcdef";
    for (uint32_t i = 0; i < n; ++i) {
        if (s_pos + 2 > kReportLimit)
            break;
        s_report[s_pos++] = kLower[bytes[i] >> 4];
        s_report[s_pos++] = kLower[bytes[i] & 15u];
    }
    s_report[s_pos] = 0;
}

/* Where a guest address's bytes live for a peek: the scratchpad, main RAM,
 * or nowhere (I/O, ROM, a missing memory). */
const uint8_t* peek_source(uint32_t addr, uint32_t* len)
{
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys - 0x1F800000u <= 1023u) {
        const uint8_t* sp = memory_get_scratchpad_ptr();
        const uint32_t off = phys - 0x1F800000u;
        if (!sp) {
            *len = 0;
            return nullptr;
        }
        if (*len > 1024u - off)
            *len = 1024u - off;
        return sp + off;
    }
    if ((addr & 0x1F800000u) == 0) {
        const uint8_t* ram = memory_get_ram_ptr();
        const uint32_t off = addr & 0x1FFFFFu;
        if (!ram) {
            *len = 0;
            return nullptr;
        }
        if (*len > 0x200000u - off)
            *len = 0x200000u - off;
        return ram + off;
    }
    *len = 0;
    return nullptr;
}

void append_ram_peek(const char* name, uint32_t addr, uint32_t len, bool comma)
{
    const uint8_t* src = peek_source(addr, &len);
    frag_begin();
    if (comma)
        put(",", 1);
    put("\"", 1);
    puts_(name);
    puts_("\":{\"addr\":\"");
    put_word(addr);
    puts_("\",\"len\":");
    put_u64(src ? len : 0);
    puts_(",\"hex\":\"");
    frag_end();
    if (src)
        put_hex_bytes(src, len);
    frag_begin();
    puts_("\"}");
    frag_end();
}

/* The word 8 bytes before a return address, when it can be read. */
bool read_call_word(uint32_t ra, uint32_t* word)
{
    if (ra < 8)
        return false;
    const uint32_t a = ra - 8u;
    uint32_t len = 4;
    if (ra < 32) {
        const uint8_t* ram = memory_get_ram_ptr();
        if (!ram)
            return false;
        std::memcpy(word, ram + (a & 0x1FFFFFu), 4);
        return true;
    }
    const uint8_t* src = peek_source(a, &len);
    if (!src || len < 4)
        return false;
    std::memcpy(word, src, 4);
    return true;
}

/* The header's texts that come from elsewhere (the reason, the
 * autocompiler's and the interpreter's reasons), copied before the header
 * is built: one that cannot be read leaves its text empty, so the reason
 * reads "(unknown)" and the interpreter's "(none)". */
const char* s_header_reason = nullptr;
int s_header_texts_copied = 0;

void copy_header_texts(void*)
{
    escape(s_esc_reason, sizeof s_esc_reason, s_header_reason, false);
    s_header_texts_copied = 1;
    const char* degraded = autocompile_degraded_reason();
    s_degraded = degraded != nullptr;
    escape(s_esc_degraded, sizeof s_esc_degraded, degraded, true);
    s_header_texts_copied = 2;
    const char* unsupported = g_dirty_ram_last_unsupported_reason;
    size_t n = 0;
    for (; unsupported && unsupported[n] && n + 1 < sizeof s_unsupported_reason; ++n)
        s_unsupported_reason[n] = unsupported[n];
    s_unsupported_reason[n] = 0;
    s_unsupported_given = unsupported != nullptr;
    s_header_texts_copied = 3;
}

void prepare_header_texts(const char* reason)
{
    s_header_reason = reason;
    s_header_texts_copied = 0;
    s_degraded = false;
    s_unsupported_given = false;
    if (platform_crash_guarded(copy_header_texts, nullptr) == 0)
        return;
    if (s_header_texts_copied < 1)
        s_esc_reason[0] = 0;
    if (s_header_texts_copied < 2) {
        s_esc_degraded[0] = 0;
        s_degraded = false;
    }
    if (s_header_texts_copied < 3) {
        s_unsupported_reason[0] = 0;
        s_unsupported_given = false;
    }
}

/* From the texts prepare_header_texts copied and plain words. */
void append_header(void)
{
    char ts[32];
    format_timestamp(ts, sizeof ts);
    frag_begin();
    puts_("{\n  \"reason\": \"");
    puts_(s_esc_reason[0] ? s_esc_reason : "(unknown)");
    puts_("\",\n  \"exit_origin\": \"");
    puts_(s_exit_origin);
    puts_("\",\n  \"autocompile_degraded\": ");
    put_u64(s_degraded ? 1 : 0);
    puts_(",\n  \"autocompile_degraded_reason\": \"");
    puts_(s_esc_degraded);
    puts_("\",\n  \"build\": \"");
    puts_(kBuildText);
    puts_("\",\n  \"timestamp\": \"");
    puts_(ts);
    puts_("\",\n  \"frame\": ");
    put_u64(s_frame_count);
    puts_(",\n  \"dispatch_depth\": ");
    put_i64(g_psx_dispatch_depth);
    put_qword(",\n  \"last_func_addr\": \"", g_debug_current_func_addr, "\"");
    put_qword(",\n  \"last_store_pc\": \"", g_debug_last_store_pc, "\"");
    puts_(",\n  \"interp_unsupported\": {\n    \"midblock_count\": ");
    put_u64(g_dirty_ram_unsupported_midblock);
    put_qword(",\n    \"pc\": \"", g_dirty_ram_last_unsupported_pc, "\"");
    put_qword(",\n    \"insn\": \"", g_dirty_ram_last_unsupported_insn, "\"");
    puts_(",\n    \"reason\": \"");
    puts_(s_unsupported_given ? s_unsupported_reason : "(none)");
    put_qword("\",\n    \"block_entry\": \"", g_dirty_ram_last_unsupported_entry, "\"");
    put_qword(",\n    \"entry_ra\": \"", g_dirty_ram_last_unsupported_entry_ra, "\"");
    put_qword(",\n    \"entry_sp\": \"", g_dirty_ram_last_unsupported_entry_sp, "\"");
    puts_(",\n    \"insns_into_block\": ");
    put_u64((uint32_t)g_dirty_ram_last_unsupported_insns);
    puts_("\n  },\n");
    frag_end();
}

/* "0x%016llX": a host address. */
void put_host_addr(uint64_t v)
{
    put("0x", 2);
    put_hex(v, 16);
}

void append_fault(const PlatformFaultInfo* f)
{
    uint64_t stack_lo = 0, stack_hi = 0;
    platform_crash_stack_bounds(f->rsp, &stack_lo, &stack_hi);
    frag_begin();
    puts_("  \"seh\": {\n    \"code\": \"0x");
    put_hex((uint32_t)f->signal, 8);
    puts_("\",\n    \"address\": \"");
    put_host_addr(f->rip);
    puts_("\",\n    \"access\": \"");
    puts_(f->access ? f->access : "?");
    puts_("\",\n    \"fault_addr\": \"");
    put_host_addr(f->fault_addr);
    puts_("\",\n    \"rip\": \"0x");
    put_hex(f->rip, 1);
    puts_("\",\n    \"rsp\": \"0x");
    put_hex(f->rsp, 1);
    puts_("\",\n    \"stack_base\": \"0x");
    put_hex(stack_hi, 1);
    puts_("\",\n    \"stack_limit\": \"0x");
    put_hex(stack_lo, 1);
    puts_("\",\n");
    frag_end();

    frag_begin();
    puts_("    \"thread_id\": ");
    put_u64(platform_crash_thread_id());
    const char* names[5] = {"rax", "rcx", "rdx", "r8", "r9"};
    const uint64_t regs[5] = {f->rax, f->rcx, f->rdx, f->r8, f->r9};
    puts_(",\n    \"registers\": {");
    for (int i = 0; i < 5; ++i) {
        puts_(i ? ",\"" : "\"");
        puts_(names[i]);
        puts_("\":\"0x");
        put_hex(regs[i], 1);
        puts_("\"");
    }
    puts_("},\n");
    frag_end();

    const char* path = "?";
    uint64_t base = 0;
    if (!platform_crash_module_of(f->rip, &path, &base, nullptr, nullptr)) {
        path = "?";
        base = 0;
    }
    escape(s_esc_module, sizeof s_esc_module, path, false);
    frag_begin();
    puts_("    \"module\": \"");
    puts_(s_esc_module);
    puts_("\",\n    \"module_base\": \"");
    put_host_addr(base);
    puts_("\",\n    \"module_offset\": \"0x");
    put_hex(f->rip - base, 1);
    puts_("\",\n");
    frag_end();

    frag_begin();
    puts_("    \"stack_scan\": [");
    frag_end();
    /* Slots of the faulting stack that point into a module's code. */
    int emitted = 0;
    uint64_t slot = f->rsp & ~(uint64_t)7;
    for (int i = 0; i < 512 && emitted < 24 && slot != 0; ++i, slot += 8) {
        if (slot < stack_lo || slot + 8 > stack_hi)
            break;
        const uint64_t v = load_slot(slot);
        const char* mpath = nullptr;
        uint64_t mbase = 0, tlo = 0, thi = 0;
        if (v <= 0xFFFF || !platform_crash_module_of(v, &mpath, &mbase, &tlo, &thi) || v < tlo || v >= thi)
            continue;
        escape(s_esc_module, sizeof s_esc_module, base_name(mpath), false);
        frag_begin();
        puts_(emitted ? ",\n      {\"module\": \"" : "\n      {\"module\": \"");
        puts_(s_esc_module);
        puts_("\", \"offset\": \"0x");
        put_hex(v - mbase, 1);
        puts_("\"}");
        frag_end();
        ++emitted;
    }
    frag_begin();
    puts_("\n    ]\n  },\n");
    frag_end();
}

void append_cpu(const CPUState* cpu)
{
    frag_begin();
    if (!cpu) {
        puts_("  \"cpu\": null,\n");
        frag_end();
        return;
    }
    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
    puts_("  \"cpu\": {\n");
    put_qword("    \"pc\": \"", cpu->pc, "\",\n");
    put_qword("    \"hi\": \"", cpu->hi, "\",\n");
    put_qword("    \"lo\": \"", cpu->lo, "\",\n");
    put_qword("    \"sr\": \"", sr, "\",\n");
    put_qword("    \"cause\": \"", cpu->cop0[PSX_COP0_CAUSE], "\",\n");
    put_qword("    \"epc\": \"", cpu->cop0[PSX_COP0_EPC], "\",\n");
    puts_("    \"iec\": ");
    put_u64(sr & 1u);
    puts_(",\n    \"im2\": ");
    put_u64((sr >> 10) & 1u);
    puts_(",\n    \"gpr\": [");
    for (int i = 0; i < 32; ++i)
        put_qword(i ? ",\"" : "\"", cpu->gpr[i], "\"");
    puts_("]\n  },\n");
    frag_end();
}

void append_peeks(const CPUState* cpu)
{
    uint32_t ra_win = 0, s0_win = 0, jal_target = 0;
    if (cpu) {
        const uint32_t ra = cpu->gpr[31] & ~3u;
        const uint32_t s0 = cpu->gpr[16] & ~3u;
        ra_win = ra >= 32 ? ra - 32 : ra;
        s0_win = s0 > 15 ? s0 - 16 : s0;
        uint32_t word = 0;
        if (read_call_word(ra, &word) && ((word >> 26) == 2 || (word >> 26) == 3))
            jal_target = ((word << 2) & 0x0FFFFFFCu) | ((ra - 8u) & 0xF0000000u);
    }
    frag_begin();
    puts_("  \"ram_peeks\": {");
    frag_end();
    append_ram_peek("ra", ra_win, 64, false);
    append_ram_peek("s0", s0_win, 48, true);
    if (jal_target != 0) {
        append_ram_peek("jal_target", jal_target, 64, true);
    } else {
        frag_begin();
        puts_(",\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
        frag_end();
    }
    append_ram_peek("overlay_80165000", 0x80165000u, 64, true);

    const uint8_t* sp = memory_get_scratchpad_ptr();
    frag_begin();
    puts_(",\"scratchpad\":{\"addr\":\"0x1F800000\",\"len\":");
    put_u64(sp ? 1024 : 0);
    puts_(",\"hex\":\"");
    frag_end();
    if (sp) {
        std::memcpy(s_scratch_copy, sp, sizeof s_scratch_copy);
        put_hex_bytes(s_scratch_copy, sizeof s_scratch_copy);
    }
    frag_begin();
    puts_("\"}},\n");
    frag_end();
}

void append_overlay_loader(void)
{
    int32_t active = 0, valid = 0, checked = 0, file_found = 0;
    uint32_t last_crc = 0, loads = 0, invalidations = 0, revalidations = 0;
    uint64_t stale = 0, native = 0, interp = 0;
    overlay_loader_get_status(&active, &valid, &checked, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &last_crc,
                              &file_found);
    overlay_loader_get_counters(&loads, &invalidations, nullptr, &native, &interp, &stale, nullptr, nullptr, nullptr,
                                nullptr, &revalidations);
    const int32_t frozen = overlay_loader_load_frozen();
    const int32_t resim = psx_netplay_is_resimulating();
    frag_begin();
    put_qword("  \"overlay_loader\": {\n    \"inprogress\": \"", overlay_loader_get_inprogress(), "\",\n");
    puts_("    \"load_freeze\": ");
    put_i64(frozen);
    puts_(",\n    \"resimulating\": ");
    put_i64(resim);
    puts_(",\n    \"loads_allowed\": ");
    put_u64(frozen == 0 && resim == 0);
    puts_(",\n    \"active\": ");
    put_i64(active);
    puts_(",\n    \"valid_count\": ");
    put_i64(valid);
    puts_(",\n    \"registered\": ");
    put_i64(overlay_loader_registered_count());
    puts_(",\n    \"regions_checked\": ");
    put_i64(checked);
    put_qword(",\n    \"last_crc\": \"", last_crc, "\",\n");
    puts_("    \"last_file_found\": ");
    put_i64(file_found);
    puts_(",\n    \"loads\": ");
    put_u64(loads);
    puts_(",\n    \"invalidations\": ");
    put_u64(invalidations);
    puts_(",\n    \"revalidations\": ");
    put_u64(revalidations);
    puts_(",\n    \"stale_blocked\": ");
    put_u64(stale);
    puts_(",\n    \"disp_native\": ");
    put_u64(native);
    puts_(",\n    \"disp_interp\": ");
    put_u64(interp);
    puts_("\n  },\n");
    frag_end();
}

void append_recent_fn(void)
{
    const uint32_t total = g_psx_recent_fn_i;
    const uint32_t count = total < 64 ? total : 64;
    frag_begin();
    put_qword("  \"recursion_func\": \"", g_psx_recursion_func, "\",\n");
    puts_("  \"recent_fn\": {\n    \"total\": ");
    put_u64(total);
    puts_(",\n    \"count\": ");
    put_u64(count);
    puts_(",\n    \"addrs\": [");
    for (uint32_t i = 0; i < count; ++i)
        put_qword(i ? ",\"" : "\"", g_psx_recent_fn[(total - count + i) & 63u], "\"");
    puts_("]\n  },\n");
    frag_end();
}

/* A producer's fragment, only when it wrote something and it fits. */
void append_side(const char* key, int32_t (*producer)(char*, int32_t), int32_t size)
{
    const int32_t n = producer(s_side, size);
    if (n <= 0 || n >= size)
        return;
    frag_begin();
    if (key) {
        puts_("  \"");
        puts_(key);
        puts_("\": ");
    }
    put(s_side, (size_t)n);
    if (key)
        puts_(",\n");
    frag_end();
}

/* The stack profile, written from its words by the report's own
 * formatting: {"now":{"f":..,"kb":..},"max_kb":..,"stride":128,"count":..,
 * "samples":[{"f":..,"kb":..},..]}, oldest sample first. */
void append_stack_profile(void)
{
    const uint32_t seq = __atomic_load_n(&g_stack_prof_seq, __ATOMIC_ACQUIRE);
    const uint32_t count = seq < 512u ? seq : 512u;
    frag_begin();
    puts_("  \"stack_profile\": {\"now\":{\"f\":");
    put_u64(__atomic_load_n(&g_stack_frame_now, __ATOMIC_RELAXED));
    puts_(",\"kb\":");
    put_u64(__atomic_load_n(&g_stack_used_now_kb, __ATOMIC_RELAXED));
    puts_("},\"max_kb\":");
    put_u64(__atomic_load_n(&g_stack_used_max_kb, __ATOMIC_RELAXED));
    puts_(",\"stride\":128,\"count\":");
    put_u64(count);
    puts_(",\"samples\":[");
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t w = __atomic_load_n(&g_stack_prof[(seq - count + i) & 511u], __ATOMIC_RELAXED);
        puts_(i ? ",{\"f\":" : "{\"f\":");
        put_u64((uint32_t)(w >> 32));
        puts_(",\"kb\":");
        put_u64((uint32_t)w);
        puts_("}");
    }
    puts_("]},\n");
    frag_end();
}

/* The boundary probe's lists stop, like its own record, before the section
 * passes this size. */
constexpr uint64_t kXprobeSectionBytes = 1048576;

bool xprobe_room(uint64_t start, uint64_t margin) { return s_pos - start + margin <= kXprobeSectionBytes; }

void put_xprobe_detail(const XprobeDetail& d, bool first, bool with_irq, bool watched_list)
{
    static const char* const kOps[] = {"JAL", "JALR", "JR", "J", "DD", "BR"};
    const char* op = d.op < 6 ? kOps[d.op] : d.op == 6 && watched_list ? "RES" : "?";
    puts_(first ? "{\"f\":" : ",{\"f\":");
    put_u64(d.frame);
    puts_(",\"cyc\":");
    put_u64(d.cycle);
    puts_(",\"op\":\"");
    puts_(op);
    puts_("\",\"site\":");
    put_u64(d.site);
    put_qword(",\"src\":\"", d.src, "\"");
    put_qword(",\"tgt\":\"", d.tgt, "\"");
    put_qword(",\"ds\":\"", d.ds, "\"");
    put_qword(",\"sp\":\"", d.sp, "\"");
    put_qword(",\"ra\":\"", d.ra, "\"");
    puts_(",\"d\":");
    put_u64(d.d);
    puts_(",\"stk\":");
    put_u64(d.stk);
    if (with_irq) {
        puts_(",\"ist\":\"0x");
        put_hex(d.ist, 1);
        puts_("\",\"imk\":\"0x");
        put_hex(d.imk, 1);
        puts_("\"");
    }
    puts_("}");
}

/* The boundary probe, from its rings and a copy of its state: the frame
 * in progress is shown as the newest summary without being pushed into
 * the ring, so the report changes nothing. */
void append_xprobe(void)
{
    XprobeView v;
    dirty_ram_xprobe_view(&v);
    frag_begin();
    puts_("  \"xprobe\": ");
    const uint64_t start = s_pos;
    puts_("{\n    \"tripped\": ");
    put_i64(v.tripped);
    puts_(", \"trip_frame\": ");
    put_u64(v.trip_frame);
    puts_(", \"mixed_depth_now\": ");
    put_i64(v.mixed_depth_now);
    puts_(",\n    \"first_depth_frame\": ");
    put_u64(v.first_depth_frame);
    puts_(", \"first_depth_cycle\": ");
    put_u64(v.first_depth_cycle);
    puts_(",\n    \"frame_trip\": ");
    put_i64(v.frame_trip);
    puts_(", \"stk_kb_trip\": ");
    put_i64(v.stk_kb_trip);
    puts_(", \"warmup\": ");
    put_i64(v.warmup);
    puts_(",\n");

    const uint64_t dseq = g_xdet_seq;
    const uint64_t nd = dseq < XPROBE_DETAIL_RING ? dseq : XPROBE_DETAIL_RING;
    puts_("    \"watched\": [");
    for (uint64_t i = dseq - nd; i < dseq && xprobe_room(start, 240); ++i)
        put_xprobe_detail(g_xdet[i & (XPROBE_DETAIL_RING - 1u)], i == dseq - nd, false, true);
    puts_("],\n");

    puts_("    \"summary\": [");
    const uint64_t total = g_xsum_seq + (v.cur_frame >= 0 ? 1u : 0u);
    const uint64_t ns = total < XPROBE_SUMMARY_RING ? total : XPROBE_SUMMARY_RING;
    for (uint64_t i = total - ns; i < total && xprobe_room(start, 160); ++i) {
        const XprobeSummary& e = i < g_xsum_seq ? g_xsum[i & (XPROBE_SUMMARY_RING - 1u)] : v.current;
        puts_(i == total - ns ? "{\"f\":" : ",{\"f\":");
        put_u64(e.frame);
        puts_(",\"cr\":");
        put_u64(e.crossings);
        puts_(",\"a954\":");
        put_u64(e.a954);
        puts_(",\"dmax\":");
        put_i64(e.dmax);
        puts_(",\"stk\":");
        put_u64(e.stk_kb);
        puts_(",\"cyc\":");
        put_u64(e.cycles);
        puts_("}");
    }
    puts_("],\n");

    // The most recent frame's last entries, oldest first.
    puts_("    \"detail\": [");
    uint64_t from = dseq;
    for (uint32_t n = 0; n < 24u && from > dseq - nd; ++n) {
        if ((int64_t)g_xdet[(from - 1) & (XPROBE_DETAIL_RING - 1u)].frame != v.cur_frame)
            break;
        --from;
    }
    for (uint64_t i = from; i < dseq && xprobe_room(start, 240); ++i)
        put_xprobe_detail(g_xdet[i & (XPROBE_DETAIL_RING - 1u)], i == from, true, false);
    puts_("]\n  },\n");
    frag_end();
}

/* One re-entry site: "name": {"max_per_frame":..,"cur_frame":..,
 * "cur_count":..,"history":[{"f":..,"n":..,"cyc":..},..]}. */
void append_reentry_site(const char* name, const ReentrySite& site)
{
    frag_begin();
    puts_("  \"");
    puts_(name);
    puts_("\": {\"max_per_frame\":");
    put_u64(site.max_per_frame);
    puts_(",\"cur_frame\":");
    put_u64(site.cur_frame);
    puts_(",\"cur_count\":");
    put_u64(site.cur_count);
    puts_(",\"history\":[");
    const uint64_t n = site.seq < REENTRY_HISTORY ? site.seq : REENTRY_HISTORY;
    for (uint64_t i = site.seq - n; i < site.seq; ++i) {
        const ReentryFrame& h = site.history[i & (REENTRY_HISTORY - 1u)];
        puts_(i == site.seq - n ? "{\"f\":" : ",{\"f\":");
        put_u64(h.frame);
        puts_(",\"n\":");
        put_u64(h.count);
        puts_(",\"cyc\":");
        put_u64(h.cycle);
        puts_("}");
    }
    puts_("]},\n");
    frag_end();
}

/* How far below a stack's lowest byte an overflowing frame may have put
 * the stack pointer: the frame that met the guard, at most this big. */
constexpr uint64_t kOverflowReach = PLATFORM_CRASH_OVERFLOW_REACH;

/* One finished run of equal return addresses; at most 256 are written. */
void emit_run(uint32_t rva, int n, int* runs)
{
    if (n <= 0 || *runs >= 256)
        return;
    frag_begin();
    puts_(*runs ? ",{\"rva\":\"0x" : "{\"rva\":\"0x");
    put_hex(rva, 1);
    puts_("\",\"n\":");
    put_u64((uint64_t)n);
    puts_("}");
    frag_end();
    ++*runs;
}

/* Return addresses on the stack: slots pointing just past a call into the
 * executable's code. Runs of one address and the first 24 distinct ones. */
void append_native_stack(const PlatformFaultInfo* fault)
{
    uint64_t text_lo = 0, text_hi = 0, base = 0;
    const char* path = nullptr;
    platform_crash_module_of((uint64_t)(uintptr_t)&append_native_stack, &path, &base, &text_lo, &text_hi);
    /* In a signal handler this frame is on the alternate stack: the walk
     * starts where the interrupted code was. */
    volatile uint64_t local = 0;
    uint64_t start = (uint64_t)(uintptr_t)&local;
    if (fault && fault->has_context)
        start = fault->rsp;
    else if (s_walk_from != 0)
        start = s_walk_from;
    uint64_t stack_lo = 0, stack_hi = 0;
    platform_crash_stack_bounds(start, &stack_lo, &stack_hi);

    frag_begin();
    puts_("  \"native_stack\": {\n    \"module_base\": \"0x");
    put_hex(base, 1);
    puts_("\",\n    \"text_lo_rva\": \"0x");
    put_hex(text_lo - base, 1);
    puts_("\",\n    \"text_hi_rva\": \"0x");
    put_hex(text_hi - base, 1);
    puts_("\",\n    \"frames\": [");
    frag_end();

    uint64_t slot = start & ~(uint64_t)7;
    /* A stack overflow faults below the stack's lowest byte, in its guard:
     * the walk then starts at that byte, where the deepest frames are. */
    if (stack_hi != 0 && slot < stack_lo && stack_lo - slot <= kOverflowReach)
        slot = stack_lo;
    struct Hist {
        uint32_t rva;
        uint32_t count;
    };
    static Hist hist[24];
    int hist_n = 0;
    int total = 0, runs = 0;
    uint32_t run_rva = 0;
    int run_n = 0;
    const bool walk = stack_hi != 0 && text_hi != 0 && slot >= stack_lo && slot < stack_hi;
    for (; walk && slot + 8 <= stack_hi && total < 300000; slot += 8) {
        const uint64_t p = load_slot(slot);
        if (p < text_lo + 7 || p >= text_hi)
            continue;
        const uint8_t* b = (const uint8_t*)(uintptr_t)p;
        const bool call = b[-5] == 0xE8 || (b[-3] == 0xFF && ((b[-2] >= 0xD0 && b[-2] <= 0xD7) ||
                                                             (b[-2] >= 0x10 && b[-2] <= 0x17))) ||
                          (b[-6] == 0xFF && b[-5] == 0x15) || (b[-4] == 0xFF && b[-3] >= 0x50 && b[-3] <= 0x57);
        if (!call)
            continue;
        const uint32_t rva = (uint32_t)(p - base);
        ++total;
        if (run_n > 0 && rva == run_rva) {
            ++run_n;
        } else {
            emit_run(run_rva, run_n, &runs);
            run_rva = rva;
            run_n = 1;
        }
        int h = 0;
        while (h < hist_n && hist[h].rva != rva)
            ++h;
        if (h < hist_n)
            hist[h].count++;
        else if (hist_n < 24)
            hist[hist_n++] = {rva, 1};
    }
    emit_run(run_rva, run_n, &runs);
    frag_begin();
    puts_("],\n    \"total_frames\": ");
    put_u64((uint64_t)total);
    puts_(",\n    \"runs_emitted\": ");
    put_u64((uint64_t)runs);
    puts_(",\n    \"histogram\": [");
    for (int i = 0; i < hist_n; ++i) {
        puts_(i ? ",{\"rva\":\"0x" : "{\"rva\":\"0x");
        put_hex(hist[i].rva, 1);
        puts_("\",\"n\":");
        put_u64(hist[i].count);
        puts_("}");
    }
    puts_("]\n  },\n");
    frag_end();
}

void append_dispatch_tail(void)
{
    const uint64_t dtotal = crash_trace_dispatch_seq_get();
    const uint64_t dcount = dtotal < 256 ? dtotal : 256;
    frag_begin();
    puts_("  \"dispatch_tail\": {\n    \"total\": ");
    put_u64(dtotal);
    puts_(",\n    \"count\": ");
    put_u64(dcount);
    puts_(",\n    \"addrs\": [");
    for (uint64_t i = 0; i < dcount; ++i)
        put_qword(i ? ",\"" : "\"", crash_trace_dispatch_ring_get((uint32_t)((dtotal - dcount + i) & 0xFFFFu)), "\"");
    puts_("]\n  },\n");
    frag_end();
}

void append_unknown_tail(void)
{
    const uint64_t utotal = crash_trace_unknown_seq_get();
    const uint64_t ucount = utotal < 50 ? utotal : 50;
    frag_begin();
    puts_("  \"unknown_dispatch_tail\": {\n    \"total\": ");
    put_u64(utotal);
    puts_(",\n    \"count\": ");
    put_u64(ucount);
    puts_(",\n    \"entries\": [");
    frag_end();
    for (uint64_t i = 0; i < ucount; ++i) {
        CrashUnknownDispatch e;
        crash_trace_unknown_get(&e, utotal - ucount + i);
        frag_begin();
        puts_(i ? ",{\"seq\":" : "{\"seq\":");
        put_u64(e.seq);
        put_qword(",\"addr\":\"", e.addr, "\"");
        put_qword(",\"phys\":\"", e.phys, "\"");
        put_qword(",\"ra\":\"", e.ra, "\"");
        put_qword(",\"a0\":\"", e.a0, "\"");
        put_qword(",\"a1\":\"", e.a1, "\"");
        puts_(",\"frame\":");
        put_u64(e.frame);
        puts_("}");
        frag_end();
    }
    frag_begin();
    puts_("]\n  },\n");
    frag_end();
}

void append_dirty_tail(void)
{
    const uint64_t btotal = g_dirty_ram_block_log_seq;
    frag_begin();
    puts_("  \"dirty_block_tail\": {\n    \"total\": ");
    put_u64(btotal);
    puts_(",\n    \"count\": ");
    put_u64(btotal != 0 ? 1 : 0);
    puts_(",\n    \"entries\": [");
    if (btotal != 0) {
        const DirtyRamBlockLog& b = g_dirty_ram_block_log;
        puts_("{\"seq\":");
        put_u64(b.seq);
        put_qword(",\"target\":\"", b.target, "\"");
        put_qword(",\"ra\":\"", b.ra, "\"");
        put_qword(",\"a0\":\"", b.a0, "\"");
        put_qword(",\"a1\":\"", b.a1, "\"");
        puts_(",\"frame\":");
        put_u64(b.frame);
        puts_("}");
    }
    puts_("]\n  }\n}\n");
    frag_end();
}

bool take_report_buffer(void)
{
    /* A second report from another thread waits briefly; if the first does
     * not finish, it is skipped rather than interleaved with it. One from
     * this very thread (a signal met outside the guards below, while this
     * thread holds the buffer) would wait on itself: it is skipped at once. */
    const uint64_t me = platform_crash_thread_id();
    for (int i = 0; i < 200; ++i) {
        uint64_t expected = 0;
        if (s_report_owner.compare_exchange_strong(expected, me))
            return true;
        if (expected == me)
            return false;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

void release_report_buffer(void) { s_report_owner.store(0); }

// ---- the report's file ----------------------------------------------------------------

/* The report reaches its file while it is built, so a second fault on the
 * way, or a process killed outright, still leaves what was built:
 *  - the header first: written to a new temporary file that is renamed
 *    over psx_last_run_report.json at once, so the old report gives way to
 *    one that has this run's reason, and no temporary file stays behind;
 *  - then each section as soon as it is finished, at its place in that
 *    file. Before the native stack walk, the riskiest part, the file also
 *    holds a closing "native_stack": null, so it is a whole document
 *    while the walk runs (the walk's text then overwrites that tail);
 *  - at the end the file is cut to the text's length and flushed.
 * The building runs under a guard (platform_crash_guarded): a second
 * signal met on the way (a bad read of the report's own, an abort, a
 * signal sent to the thread while a crash handler runs) ends it there.
 * The section it cut then reads null and closes the document; the
 * sections after it are left out. So a report cut short is still one
 * JSON document, whose last key is null, while a whole one ends with
 * "dirty_block_tail"; only a process killed outright mid-way leaves a
 * file without its closing brace (its header is there all the same). */
int s_fd = -1;
char s_temp[4096 + 64];
bool s_published = false;
bool s_write_failed = false;
uint64_t s_on_disk = 0; // s_report[0, s_on_disk) is in the file
uint64_t s_done = 0;    // the end of the last finished section

struct Section {
    const char* key;   // the first key it writes: the one that reads null when it is cut
    void (*build)(void);
    bool closed_ahead; // the file is closed after the text before it is written
};
constexpr int kMaxSections = 20;
Section s_sections[kMaxSections];
int s_section_count = 0;
int s_section = -1; // the first section not finished; -1 while the header is built
const PlatformFaultInfo* s_dump_fault = nullptr;
const CPUState* s_dump_cpu = nullptr;
void (*s_point_hook)(const char* point) = nullptr;

void pass_point(const char* point)
{
    if (s_point_hook)
        s_point_hook(point);
}

void list_sections(bool with_fault)
{
    int n = 0;
    auto add = [&n](const char* key, void (*build)(void), bool closed_ahead) {
        s_sections[n++] = Section{key, build, closed_ahead};
    };
    if (with_fault)
        add("seh", [] { append_fault(s_dump_fault); }, false);
    add("cpu", [] { append_cpu(s_dump_cpu); }, false);
    add("ram_peeks", [] { append_peeks(s_dump_cpu); }, false);
    add("overlay_loader", append_overlay_loader, false);
    add("recursion_func", append_recent_fn, false);
    add("reentry_interp_8001A954", [] { append_reentry_site("reentry_interp_8001A954", g_site_interp); }, false);
    add("dispatch_8001A954", [] { append_reentry_site("dispatch_8001A954", g_site_dd954); }, false);
    add("dispatch_80046264", [] { append_reentry_site("dispatch_80046264", g_site_dd264); }, false);
    add("stack_profile", append_stack_profile, false);
    add("xprobe", append_xprobe, false);
    add("ce_profile", [] { append_side("ce_profile", ce_profile_json, 49152); }, false);
    add("native_stack", [] { append_native_stack(s_dump_fault); }, true);
    add("dispatch_tail", append_dispatch_tail, false);
    add("unknown_dispatch_tail", append_unknown_tail, false);
    add("dirty_block_tail", append_dirty_tail, false);
    s_section_count = n;
}

/* Writes the text the file lacks. The text only grows at its end, and a
 * cut puts it back no further than the last finished section, which is
 * on disk already. */
void report_sync(void)
{
    pass_point("write");
    if (s_fd < 0 || s_write_failed || s_pos <= s_on_disk)
        return;
    if (platform_fd_write_at(s_fd, s_report + s_on_disk, s_pos - s_on_disk, s_on_disk) != 0) {
        s_write_failed = true;
        return;
    }
    s_on_disk = s_pos;
}

/* "  "key": null\n}\n" for the first unfinished section (nothing once
 * every section is there): what closes a report cut at this point. */
void put_cut_tail(void)
{
    if (s_section < 0)
        s_section = 0;
    if (s_section >= s_section_count)
        return;
    frag_begin();
    puts_("  \"");
    puts_(s_sections[s_section].key);
    puts_("\": null\n}\n");
    frag_end();
}

void discard_file(void)
{
    if (s_fd >= 0)
        platform_fd_close(s_fd);
    s_fd = -1;
    if (s_temp[0] && !s_published)
        platform_publish_report_file(s_temp, kReportPath, 0);
    s_temp[0] = 0;
}

/* The header into a new file that then takes the report's name. */
bool publish_header(void)
{
    s_temp[0] = 0;
    s_on_disk = 0;
    s_write_failed = false;
    s_fd = platform_create_report_file(kReportPath, s_temp, sizeof s_temp);
    if (s_fd < 0) {
        s_temp[0] = 0;
        return false;
    }
    report_sync();
    if (s_write_failed || platform_fd_finish(s_fd, s_pos, 1) != 0) {
        discard_file();
        return false;
    }
    /* A failed rename removes the temporary file itself. */
    const bool renamed = platform_publish_report_file(s_temp, kReportPath, 1) == 0;
    s_temp[0] = 0;
    if (!renamed) {
        discard_file();
        return false;
    }
    s_published = true;
    return true;
}

/* The file cut to the text (a closing tail written ahead may reach past
 * it) and flushed. */
bool s_finished = false;

void finish_file(void)
{
    if (s_fd >= 0 && !s_write_failed && platform_fd_finish(s_fd, s_pos, 1) == 0)
        s_finished = true;
}

void build_report(void*)
{
    pass_point("header");
    append_header();
    s_done = s_pos;
    if (!publish_header())
        return;
    for (s_section = 0; s_section < s_section_count;) {
        const Section& sec = s_sections[s_section];
        if (sec.closed_ahead && s_fd >= 0 && !s_write_failed) {
            const uint64_t end = s_pos;
            put_cut_tail();
            platform_fd_write_at(s_fd, s_report + end, s_pos - end, end);
            s_pos = end;
            s_report[end] = 0;
        }
        pass_point(sec.key);
        sec.build();
        s_done = s_pos;
        ++s_section;
        report_sync();
    }
    finish_file();
}

/* After a cut: the text back to the last finished section and closed
 * there; a header that never reached the file is built again from the
 * texts already copied, and goes there first. */
void finish_cut(void*)
{
    s_frag_failed = false;
    if (!s_published) {
        discard_file();
        s_pos = 0;
        s_report[0] = 0;
        append_header();
        s_done = s_pos;
        if (!publish_header())
            return;
    }
    s_pos = s_done;
    s_report[s_pos] = 0;
    put_cut_tail();
    report_sync();
    finish_file();
}

} // namespace

int32_t psx_crash_trace_dump(const char* reason, const PlatformFaultInfo* fault)
{
    if (!take_report_buffer())
        return -1;
    s_pos = 0;
    s_report[0] = 0;
    s_frag_failed = false;
    s_fd = -1;
    s_temp[0] = 0;
    s_published = false;
    s_write_failed = false;
    s_on_disk = 0;
    s_done = 0;
    s_section = -1;
    s_finished = false;
    s_dump_fault = fault;
    s_dump_cpu = debug_cpu_ptr;
    list_sections(fault != nullptr);
    prepare_header_texts(reason);
    const bool cut = platform_crash_guarded(build_report, nullptr) != 0;
    if (cut)
        platform_crash_guarded(finish_cut, nullptr);
    int32_t rc = -1;
    if (s_published && s_fd >= 0) {
        const bool closed = platform_fd_close(s_fd) == 0;
        s_fd = -1;
        rc = s_finished && closed && !cut ? 0 : -1;
    }
    discard_file();
    release_report_buffer();
    pass_point("done");
    return rc;
}

void psx_crash_trace_set_point_hook_for_tests(void (*hook)(const char* point)) { s_point_hook = hook; }

// ---- the writer for other crash-path files ---------------------------------------------

int32_t crash_text_begin(void)
{
    if (!take_report_buffer())
        return 0;
    s_pos = 0;
    s_report[0] = 0;
    s_temp[0] = 0;
    frag_begin();
    return 1;
}

void crash_text_str(const char* text) { puts_(text); }
void crash_text_u64(uint64_t value) { put_u64(value); }
void crash_text_i64(int64_t value) { put_i64(value); }
void crash_text_hex(uint64_t value, int32_t min_digits) { put_hex(value, min_digits); }

/* Written whole to a temporary file renamed over path: the reader sees
 * the old text or the new one, and whatever was left at the name is
 * replaced, never written through or waited on. */
int32_t crash_text_end(const char* path)
{
    int32_t rc = -1;
    if (!s_frag_failed) {
        s_temp[0] = 0;
        const int32_t fd = platform_create_report_file(path, s_temp, sizeof s_temp);
        if (fd >= 0) {
            bool ok = platform_fd_write_all(fd, s_report, s_pos) == 0 && platform_fd_finish(fd, s_pos, 1) == 0;
            ok = platform_fd_close(fd) == 0 && ok;
            rc = platform_publish_report_file(s_temp, path, ok ? 1 : 0);
        }
        s_temp[0] = 0;
    }
    release_report_buffer();
    return rc;
}

/* A text cut by a signal before it ended: its temporary file goes, and
 * the buffer is free again. */
static void crash_text_abandon(void)
{
    if (s_report_owner.load() != platform_crash_thread_id())
        return;
    if (s_temp[0])
        platform_publish_report_file(s_temp, s_temp, 0);
    s_temp[0] = 0;
    release_report_buffer();
}

// ---- exits and signals -------------------------------------------------------------

void psx_atexit_handler(void)
{
    if (!g_psx_fatal_reason && s_fatal_owner.load() == 0)
        psx_crash_trace_dump("atexit", nullptr);
}

/* Whether the calling thread's fatal event writes the report: the first
 * one does (and must call fatal_report_written after). A later one does
 * not; on another thread it first waits, within a bound, until the first
 * one's report and dump are written, and a little more for that thread's
 * own end of the process, so it neither writes over that report nor cuts
 * it short. Past the bound it ends the process all the same. */
static bool fatal_report_take(void)
{
    const uint64_t me = platform_crash_thread_id();
    uint64_t owner = 0;
    if (s_fatal_owner.compare_exchange_strong(owner, me)) {
        s_fatal_writing.store(1);
        return true;
    }
    if (owner == me)
        return false;
    for (int i = 0; i < 20000 && s_fatal_writing.load(); ++i) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    struct timespec grace = {1, 0};
    while (nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    return false;
}

static void fatal_report_written(void) { s_fatal_writing.store(0); }

static void crash_dump_body(void* reason) { freeze_heartbeat_crash_dump((const char*)reason); }

/* The fatal freeze dump of a crash, after its report. A second signal
 * while it is written ends it, and leaves no temporary file. */
static void crash_dump(const char* reason)
{
    if (platform_crash_guarded(crash_dump_body, (void*)reason) != 0)
        crash_text_abandon();
}

void psx_seh_handler(const PlatformFaultInfo* fault)
{
    if (!fatal_report_take())
        return;
    psx_crash_trace_dump("seh", fault);
    if (!g_psx_fatal_reason)
        g_psx_fatal_reason = "seh";
    crash_dump("seh");
    fatal_report_written();
}

static void format_signal_reason(int32_t sig)
{
    static const char kPrefix[] = "signal_";
    std::memcpy(s_signal_reason, kPrefix, sizeof kPrefix - 1);
    size_t n = sizeof kPrefix - 1;
    char digits[12];
    int d = 0;
    uint32_t v = sig < 0 ? 0u : (uint32_t)sig;
    do {
        digits[d++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    while (d > 0)
        s_signal_reason[n++] = digits[--d];
    s_signal_reason[n] = 0;
}

void psx_signal_handler(int32_t sig)
{
    if (!fatal_report_take())
        return;
    format_signal_reason(sig);
    psx_crash_trace_dump(s_signal_reason, nullptr);
    if (!g_psx_fatal_reason)
        g_psx_fatal_reason = s_signal_reason;
    crash_dump(s_signal_reason);
    fatal_report_written();
}

void psx_soft_exit_handler(int32_t)
{
    /* The main thread ends the run itself once it sees the request: the
     * launcher's frame loop and the start-up steps look at it, the host
     * frame quits at its next frame, an open modal menu on the quit event.
     * The exit handlers and static destructors then run on that thread,
     * never beside code that is still drawing or opening a window. */
    runtime_stop_request();
    host_frame_request_quit();
    struct timespec ts = {2, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    /* The main thread took the stop, or another exit is under way: that
     * one ends the process. */
    if (!runtime_exit_claim())
        runtime_exit_wait();
    /* No answer within the grace: the main thread is stuck, or in a wait
     * nothing breaks. The run ends from here, without what would tear
     * down the libraries under it. */
    runtime_exit_beside_main(psx_crash_trace_exit_status());
}

static void on_fault(const PlatformFaultInfo* info) { psx_seh_handler(info); }

static void on_abort(const PlatformFaultInfo* info)
{
    s_walk_from = info->has_context ? info->rsp : 0;
    psx_signal_handler(info->signal);
    s_walk_from = 0;
}

void psx_crash_trace_remove_leftovers(void) { platform_remove_dead_temp_files(kReportPath); }

int32_t psx_crash_trace_install_handlers(void)
{
    /* Once per process, however often start-up runs (tests run it again). */
    static int32_t s_installed = -1;
    if (s_installed >= 0)
        return s_installed;
    platform_crash_install(on_fault, on_abort, psx_soft_exit_handler);
    s_installed = std::atexit(psx_atexit_handler);
    return s_installed;
}

int32_t psx_crash_trace_exit_status(void) { return s_halted.load() ? 1 : 0; }

void psx_fatal_halt(const char* reason)
{
    int expected = 0;
    if (s_halted.compare_exchange_strong(expected, 1) && fatal_report_take()) {
        if (!reason)
            reason = "(fatal)";
        g_psx_fatal_reason = reason;
        psx_crash_trace_dump(reason, nullptr);
        freeze_heartbeat_fatal_dump(g_psx_fatal_reason);
        fatal_report_written();
    }
    int32_t port = 0;
    if (!debug_server_get_status(&port)) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(1);
    }
    std::fprintf(stderr,
                 "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem ring "
                 "queries.\n",
                 g_psx_fatal_reason, (int)port);
    std::fflush(stderr);
    for (;;) {
        debug_server_poll();
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
}
