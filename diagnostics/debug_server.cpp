#include "diagnostics/debug_server.h"

CPUState* debug_cpu_ptr = nullptr;
int32_t g_ram_read_watch_active = 0;

void debug_server_set_cpu(CPUState* cpu) { debug_cpu_ptr = cpu; }
uint32_t debug_guest_ra(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }
uint32_t debug_guest_sp(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }

/* With no server running nothing is ever pending or watched. */
void debug_server_poll(void) {}
void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, int32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, int32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t) {}
void debug_server_log_thread_event(int32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
void debug_server_log_restore_event(uint32_t, uint32_t, uint32_t) {}
