// A debug server request line as the I/O thread hands it over: the command
// name and id, the lenient key readers, the range-list and dump-window
// parsers, and the commands whose replies
// depend only on the request's keys, with the trace families' listings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "tests/fuzz/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size < 8191 ? size : 8191);
    line = line.substr(0, line.find('\0'));
    char name[64];
    int32_t id = 0;
    debug_server_parse_request(line.c_str(), name, sizeof name, &id);
    if (std::strlen(name) > 63)
        std::abort();
    static const int32_t kCaps[] = {1, 16, 32, 40, 64, 256, 512};
    for (const char* key : {"addr", "val", "count", "frame", "offset", "kind", "len"}) {
        (void)json_get_int(line.c_str(), key, -1);
        for (int32_t cap : kCaps) {
            char out[512];
            std::memset(out, 'Z', sizeof out);
            if (json_get_str(line.c_str(), key, out, cap) && std::strlen(out) >= (size_t)cap)
                std::abort();
        }
    }
    DebugTraceRange ranges[4];
    const int32_t nr = psx_debug_parse_trace_ranges(line.c_str(), ranges, 4);
    if (nr > 4 || nr < -2)
        std::abort();
    for (int32_t i = 0; i < nr; ++i)
        if (ranges[i].lo >= ranges[i].hi)
            std::abort();
    uint64_t lo, hi;
    uint32_t alo, ahi;
    int32_t count;
    if (fn_dump_parse(line.c_str(), 5000000, &lo, &hi, &alo, &ahi, &count) < 1 || count > 2048)
        std::abort();
    char esc[1024];
    json_escape_string(esc, line.c_str());
    if (std::strlen(esc) >= sizeof esc)
        std::abort();
    // Commands that touch no guest memory run whole.
    // The trace families read their rings and tables only (clearing the
    // large static rings is left out: it is all memset).
    static const char* const kTracePrefixes[] = {"wtrace_", "call_focus_", "freeze_check", "d44_ring", "irqctx_ring",
                                                 "sp_ring", "disp_ring", "mmio_", "rtrace_", "gp1_dump",
                                                 "capture_freeze", "restore_trace", "thread_trace", "thread_ctx_ring",
                                                 "sreg_trace_dump", "sreg_trace_find", "sreg_trace_stats",
                                                 "dirty_ram_", "dirty_block_log", "dirty_flow_log", "dirty_insn_log",
                                                 "dirty_insn_gate", "probe_trace", "unknown_dispatch_log",
                                                 "bioscall_dump", "guest_tty_dump", "hle_dump", "dispatch_",
                                                 "card_mgr_trace", "insn_freeze", "s3_smear_watch", "callret_watch",
                                                 "ra_load_watch"};
    bool trace_cmd = false;
    for (const char* p : kTracePrefixes)
        trace_cmd = trace_cmd || !std::strncmp(name, p, std::strlen(p));
    // Knobs, input overrides and routes, save-state requests (refused: no
    // storage), the event ring and the loading listings; files they name
    // land in a scratch folder or are refused.
    static const char* const kControl[] = {
        "phase_profile", "phase_hot", "starv_ring", "idle_skip", "set_input", "press", "pad_status", "clear_input",
        "input_route_clear", "input_route_append", "input_route_start", "input_route_stop", "input_route_status",
        "savestate", "turbo", "turbo_state", "pause", "continue", "step", "run_to_frame", "event_ring_tail",
        "event_ring_dump", "overlay_fp_dump", "overlay_dump", "overlay_irq_ratelimit",
        "overlay_native_event_granularity", "overlay_native_block", "cd_read_log", "cdrom_bursts",
        "load_transitions", "turbo_loads", "cdrom_instant_rate", "cdrom_timing", "dirty_insn_dump_file",
        "dirty_block_dump_file"};
    for (const char* c : kControl)
        trace_cmd = trace_cmd || !std::strcmp(name, c);
    static bool s_dir_set = false;
    if (!s_dir_set) {
        debug_server_set_file_dir(kvfuzz::scratch_dir("kv_fuzz_dbg").c_str());
        s_dir_set = true;
    }
    if (trace_cmd || !std::strcmp(name, "frame") || !std::strcmp(name, "record_frame") ||
        !std::strcmp(name, "record_frame_dump") || !std::strcmp(name, "record_reads_dump") ||
        !std::strcmp(name, "get_registers") || !std::strcmp(name, "ping")) {
        debug_server_run_line(line.c_str());
        size_t len = 0;
        const char* reply = debug_server_reply_text(&len);
        if (len && reply[len - 1] != '\n')
            std::abort();
    }
    return 0;
}
