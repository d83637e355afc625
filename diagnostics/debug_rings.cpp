/*
 * Defines the shared pointers and counters behind the trace rings, which start out null and zero
 * so that nothing is held until storage is attached, and turns thread-switch kinds into text.
 */
#include "diagnostics/debug_rings.h"

WriteAllEntry* s_wtrace_all = nullptr;
uint64_t s_wtrace_all_seq = 0;
uint32_t s_wtrace_all_head = 0;
WriteTraceEntry* s_wtrace = nullptr;
CallFocusEntry* s_call_focus = nullptr;
// The slot is this sequence modulo 1048576, so the entry with sequence 1048577 lands in slot 1,
// over the one with sequence 1.
uint64_t s_call_focus_seq = 0;
WriteTraceEntry* s_wtrace_boot = nullptr;
uint32_t s_wtrace_boot_count = 0;
// Total minus count is the number of stores offered but not kept.
uint64_t s_wtrace_boot_total = 0;
WriteTransEntry* s_wtrace_trans = nullptr;
uint64_t s_wtrace_trans_seq = 0;
uint64_t s_wtrace_seq = 0;
uint32_t s_wtrace_head = 0;
FrameHistoryRecord* s_frame_history = nullptr;
// Frame 36000 reuses slot 0, so a reader has to compare the record's own frame number.
uint32_t s_history_count = 0;
ThreadTraceEntry* s_thread_trace = nullptr;
uint64_t s_thread_trace_seq = 0;
RestoreTraceEntry* s_restore_trace = nullptr;
uint64_t s_restore_trace_seq = 0;
FnEntryRecord* s_fn_entry = nullptr;
uint64_t s_fn_entry_seq = 0;
FnExitRecord* s_fn_exit = nullptr;
uint64_t s_fn_exit_seq = 0;

// Returns string literals, which callers must not free.
const char* thread_kind_name(uint32_t kind)
{
    switch (kind) {
    case 1: return "save";
    case 2: return "restore";
    case 3: return "change_enter";
    case 4: return "invalid";
    case 5: return "same";
    case 6: return "inactive_current";
    case 7: return "target_missing";
    case 8: return "switch_to";
    case 9: return "switch_back";
    case 10: return "fiber_entry";
    case 11: return "fiber_done";
    case 12: return "fiber_return_restore";
    case 13: return "fiber_dispatch_exit";
    case 20: return "syscall3_enter";
    case 24: return "syscall3_enter_in_exc";
    case 26: return "fiber_dispatch_exit_in_exc";
    case 30: return "inexc_switch_escape";
    case 31: return "inexc_switch_defer";
    case 32: return "deferred_switch_escape";
    case 33: return "deferred_switch_stale";
    // Also catches the gaps in the numbering, such as 14 or 25, so the result is never null.
    default: return "unknown";
    }
}
