/* Compiled as C11: generated code calls the debug server's entry points
 * from C, so each must be declared and exported for C callers. */
#include "diagnostics/debug_server.h"

#if !defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L
#error "this file must be compiled as C11 or later"
#endif

void debug_hooks_c_call_all(CPUState* cpu)
{
    debug_server_log_probe(0x80010000u, cpu);
    debug_server_log_call_entry_cpu(0x80010040u, cpu);
    debug_server_log_call_entry_fn(0x80010080u);
    debug_server_cyc_observe(0x80010100u);
    debug_server_trace_dispatch(0x80010200u);
    debug_server_wait_if_paused();
    debug_server_log_restore_event(1, 0x80010300u, 2);
    debug_server_trace_mmio_read(0x1F801070u, 0, 4);
    debug_server_trace_mmio_write(0x1F801070u, 0, 4);
    debug_server_trace_write_check(0x100u, 0, 1, 4);
}
