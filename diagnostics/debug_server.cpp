#include "diagnostics/debug_server.h"

#include <cstring>

CPUState* debug_cpu_ptr = nullptr;
int32_t g_ram_read_watch_active = 0;

void debug_server_set_cpu(CPUState* cpu) { debug_cpu_ptr = cpu; }
uint32_t debug_guest_ra(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }
uint32_t debug_guest_sp(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }

/* With no server running nothing is ever pending or watched. */
void debug_server_poll(void) {}

int32_t debug_server_get_status(int32_t* port)
{
    if (port)
        *port = 0;
    return 0;
}

int32_t ce_profile_json(char* buf, int32_t size)
{
    static const char kEmpty[] = "{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":{\"frame\":0,"
                                 "\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}";
    const int32_t n = (int32_t)sizeof kEmpty - 1;
    if (!buf || size <= n)
        return 0;
    std::memcpy(buf, kEmpty, sizeof kEmpty);
    return n;
}
void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, int32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, int32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t) {}
void debug_server_log_thread_event(int32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
void debug_server_log_restore_event(uint32_t, uint32_t, uint32_t) {}
uint64_t debug_server_get_tcp_stall_ms(void) { return 0; }
uint32_t debug_server_get_tcp_drops(void) { return 0; }
