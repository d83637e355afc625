/* Debug server hooks. The server itself is never started in this build. */
#ifndef KESTROVAN_DIAGNOSTICS_DEBUG_SERVER_H
#define KESTROVAN_DIAGNOSTICS_DEBUG_SERVER_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

extern CPUState* debug_cpu_ptr;
extern int32_t g_ram_read_watch_active;

void debug_server_set_cpu(CPUState* cpu);
uint32_t debug_guest_ra(void);
uint32_t debug_guest_sp(void);
void debug_server_poll(void);
/* 1 when the server listens, with its port; 0 when it does not. */
int32_t debug_server_get_status(int32_t* port);
/* The call-stack profile object; the profile is not collected in this
 * build, so it is always the empty one. Returns its length, or 0 when it
 * does not fit. Async-signal-safe. */
int32_t ce_profile_json(char* buf, int32_t size);
void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value);
void debug_server_trace_write_check(uint32_t address, uint32_t old_value, uint32_t new_value, int32_t width);
void debug_server_trace_mmio_read(uint32_t address, uint32_t value, int32_t width);
void debug_server_trace_mmio_write(uint32_t address, uint32_t value);
void debug_server_log_thread_event(int32_t kind, CPUState* cpu, uint32_t from, uint32_t to, uint32_t pc);
void debug_server_log_restore_event(uint32_t kind, uint32_t pc, uint32_t code);
/* Milliseconds spent in blocking reply sends, and clients dropped. */
uint64_t debug_server_get_tcp_stall_ms(void);
uint32_t debug_server_get_tcp_drops(void);

PSX_EXTERN_C_END

#endif
