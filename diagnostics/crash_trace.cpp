#include "diagnostics/crash_trace.h"

#include <cstdio>
#include <cstdlib>

#include "host/host_frame.h"

static const char* s_fatal_reason = nullptr;
static const char* s_exit_origin = nullptr;

void psx_crash_trace_set_exit_origin(const char* origin)
{
    if (origin)
        s_exit_origin = origin;
}

const char* psx_crash_trace_exit_origin(void) { return s_exit_origin; }

struct DispatchMiss {
    uint32_t target, phys, ra, a0, a1, frame;
};
static DispatchMiss s_miss_ring[65536];
static uint64_t s_miss_seq = 0;
static uint32_t s_miss_table_key[1024];
static uint32_t s_miss_table_count[1024];

static void write_run_report(const char* reason)
{
    FILE* f = std::fopen("psx_last_run_report.json", "w");
    if (!f)
        return;
    std::fputs("{\"reason\":\"", f);
    for (const char* p = reason; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\')
            std::fprintf(f, "\\%c", c);
        else if (c < 0x20)
            std::fprintf(f, "\\u%04x", c);
        else
            std::fputc(c, f);
    }
    std::fputs("\"}\n", f);
    std::fclose(f);
}

void psx_fatal_halt(const char* reason)
{
    if (!s_fatal_reason)
        s_fatal_reason = reason ? reason : "(fatal)";
    write_run_report(s_fatal_reason);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
}

void psx_crash_trace_dump(const char* reason, const void*)
{
    write_run_report(reason ? reason : "(none)");
}

void psx_unknown_dispatch_record(uint32_t target, uint32_t phys_target, uint32_t ra, uint32_t a0, uint32_t a1)
{
    s_miss_ring[s_miss_seq & 0xFFFF] = {target, phys_target, ra, a0, a1, (uint32_t)s_frame_count};
    s_miss_seq++;
    /* Open addressing on the physical target; a full table stops counting
     * new targets rather than evicting known ones. */
    uint32_t h = (phys_target * 2654435761u) >> 22;
    for (uint32_t i = 0; i < 1024; ++i) {
        uint32_t slot = (h + i) & 1023;
        if (s_miss_table_count[slot] == 0 || s_miss_table_key[slot] == phys_target) {
            s_miss_table_key[slot] = phys_target;
            s_miss_table_count[slot]++;
            return;
        }
    }
}

/* The dispatch ring of the crash trace is not kept in this build. */
uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint32_t) { return 0; }
