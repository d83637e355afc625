/* The debug server: a loopback TCP service that answers one JSON request line
 * per connection with reply lines built by a table of command handlers, which
 * run on the emulation thread at its poll points. Nothing listens until
 * debug_server_init is called. */
#ifndef KESTROVAN_DIAGNOSTICS_DEBUG_SERVER_H
#define KESTROVAN_DIAGNOSTICS_DEBUG_SERVER_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

extern CPUState* debug_cpu_ptr;
extern int32_t g_ram_read_watch_active;

void debug_server_set_cpu(CPUState* cpu);
uint32_t debug_guest_ra(void);
uint32_t debug_guest_sp(void);

/* Starts listening on 127.0.0.1:port (port <= 0 keeps 4370) and the I/O
 * thread, and switches on the device rings only it reads (serial port,
 * sound). Returns 1 when listening, 0 when socket or bind failed. */
int32_t debug_server_init(int32_t port);
/* Stops the I/O thread and closes the sockets; prompt even while a client
 * is connected or a request is waiting. */
void debug_server_shutdown(void);
/* Emulation thread: runs at most one pending request. An idle poll is one
 * atomic load. */
void debug_server_poll(void);
/* 1 when the server listens, with its port; 0 when it does not. */
int32_t debug_server_get_status(int32_t* port);
/* errno of the last failed socket or bind (0 when none). */
int32_t debug_server_get_last_error(void);
int32_t debug_server_is_connected(void);

/* Reply output for handlers; ignored outside a running command. */
void debug_server_send_line(const char* line);
void debug_server_send_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/* How long the I/O thread waits for the emulation thread before it answers
 * "emu busy or frozen" (30000 ms unless changed; tests shorten it). */
void debug_server_set_busy_timeout_ms(uint32_t ms);

/* The folder that file names in requests are resolved in (null or "" =
 * "diagnostics" under the working directory). Requests name bare files
 * only. */
void debug_server_set_file_dir(const char* dir);
const char* debug_server_file_dir(void);

/* Lenient readers of one request line (a JSON object). json_get_int: the
 * key's number, or a quoted number read in base 0, clamped to int; fallback
 * when absent or not a number. json_get_str: the key's string (at most
 * cap - 1 bytes), a bare decimal number rewritten as "0x%llX", other bare
 * values as their text; null when absent. */
int32_t json_get_int(const char* text, const char* key, int32_t fallback);
char* json_get_str(const char* text, const char* key, char* out, int32_t cap);
/* JSON-safe copy of text into a 1024-byte buffer; null text gives "". */
void json_escape_string(char* out, const char* text);
/* Appends ["0x%08X",...] at *pos, stopping when fewer than 16 bytes remain. */
void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, int32_t count);

/* Per-frame services. record_frame: one frame record (registers, display,
 * pad, RAM snapshot regions), the display ring and the fingerprint ring;
 * advances the frame counter. Nothing is recorded while movie-quiet or
 * before the server started. */
void debug_server_record_frame(void);
int32_t debug_server_set_fmv_quiet(int32_t on);
int32_t debug_server_fmv_quiet(void);
/* Dispatch check: the cycle watch, then the dirty break; 1 when the break
 * fired at pc (cpu may be null). */
int32_t debug_server_dirty_break_maybe_pause(uint32_t pc, CPUState* cpu);
/* 1 while the dirty break or the cycle watch is armed: the dispatcher
 * calls the check only then. */
extern int32_t g_debug_dispatch_check;
/* For the pad sampler: the button word to use instead of the pad's, or -1
 * (a scripted route's current step, else a held or counted override); the
 * four axis values while an axis override is set (1), else 0. */
int32_t debug_server_get_input_override(void);
int32_t debug_server_get_axis_override(uint8_t out[4]);
/* The turbo flag the turbo command sets. */
int32_t debug_server_turbo_enabled(void);
/* 1 while the server listens (the host frame records frames then). */
int32_t debug_server_is_running(void);

extern uint64_t g_fp_wr_hash, g_fp_pc_hash, g_fp_write_count, g_fp_mmio_hash, g_fp_mmio_count, g_fp_sp_hash,
    g_fp_sp_count;

typedef struct DebugTraceRange {
    uint32_t lo;
    uint32_t hi;
} DebugTraceRange;
/* "lo,hi; lo,hi" (base 0, masked to physical): the count stored, 0 for a
 * blank text, -1 on a syntax or range error, -2 past capacity. */
int32_t psx_debug_parse_trace_ranges(const char* text, DebugTraceRange* out, int32_t capacity);
/* The window of the function-trace dumps; returns the count (1..2048). */
int32_t fn_dump_parse(const char* req, uint64_t total, uint64_t* seq_lo, uint64_t* seq_hi, uint32_t* addr_lo,
                      uint32_t* addr_hi, int32_t* count);

/* The call-stack profile object; the profile is not collected in this
 * build, so it is always the empty one. Returns its length, or 0 when it
 * does not fit. Async-signal-safe. */
int32_t ce_profile_json(char* buf, int32_t size);
void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value);
/* Set while the server runs with a write-trace range armed: callers test
 * it before calling the check. */
extern int32_t g_wtrace_live;
void debug_server_trace_write_check(uint32_t address, uint32_t old_value, uint32_t new_value, int32_t width);
void debug_server_trace_mmio_read(uint32_t address, uint32_t value, int32_t width);
void debug_server_trace_mmio_write(uint32_t address, uint32_t value, int32_t width);
void debug_server_log_thread_event(int32_t kind, CPUState* cpu, uint32_t from, uint32_t to, uint32_t pc);
void debug_server_log_restore_event(uint32_t kind, uint32_t pc, uint32_t code);
/* Polls the eight byte watchpoints (events go to a connected client);
 * the result means nothing to callers. */
uint32_t debug_server_check_watchpoints(void);

/* The last guest function entry noted by generated code; the phase
 * sampler counts it while generated code runs. */
extern uint32_t g_psx_last_fn_entry;
void debug_server_log_call_entry_fn(uint32_t fn);

/* Entry points for generated code and the interpreter; they do nothing in
 * this build, so the rings they would fill stay empty. */
void debug_server_log_probe(uint32_t pc, CPUState* cpu);
void debug_server_log_call_entry_cpu(uint32_t fn, CPUState* cpu);
void debug_server_cyc_observe(uint32_t pc);
void debug_server_trace_dispatch(uint32_t address);
void debug_server_wait_if_paused(void);

/* One guest BIOS call: ring entry and per-(table, index) count. */
typedef struct DebugBiosCall {
    uint64_t seq;
    uint32_t table, index, function, a0, a1, a2, a3, ra, current_func, frame;
    uint8_t in_exception;
} DebugBiosCall;
typedef struct DebugBiosCallSlot {
    uint32_t table, index;
    uint64_t count;
} DebugBiosCallSlot;
/* Notes a BIOS call (the ring exists once the server started); returns its
 * slot of the unique table, null when the table is full. */
DebugBiosCallSlot* psx_bioscall_record(uint32_t table, uint32_t index, uint32_t function, uint32_t a0, uint32_t a1,
                                       uint32_t a2, uint32_t a3, uint32_t ra);
uint64_t debug_server_bioscall_seq(void);
uint32_t debug_server_bioscall_unique_count(void);
/* Ring entry index modulo 65536; 0 before the server started. */
int32_t debug_server_bioscall_get(uint64_t index, DebugBiosCall* out);

/* Milliseconds spent in blocking reply sends, and clients dropped. */
uint64_t debug_server_get_tcp_stall_ms(void);
uint32_t debug_server_get_tcp_drops(void);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
/* Joins a bare file name from a request to that folder, whole, into out;
 * the "diagnostics" folder is created on first use, a folder that was set
 * must exist. 0 only when the name is not a bare file name. */
int32_t debug_server_request_path(const char* name, std::string& out);
/* json_get_str's text whole (a name is never cut into another): 1 when
 * the key is there. */
int32_t json_get_text(const char* text, const char* key, std::string& out);
#endif

#endif
