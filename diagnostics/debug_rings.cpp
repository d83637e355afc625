#include "diagnostics/debug_rings.h"

WriteAllEntry* s_wtrace_all = nullptr;
uint64_t s_wtrace_all_seq = 0;
uint32_t s_wtrace_all_head = 0;
WriteTraceEntry* s_wtrace = nullptr;
CallFocusEntry* s_call_focus = nullptr;
uint64_t s_call_focus_seq = 0;
WriteTraceEntry* s_wtrace_boot = nullptr;
uint32_t s_wtrace_boot_count = 0;
uint64_t s_wtrace_boot_total = 0;
WriteTransEntry* s_wtrace_trans = nullptr;
uint64_t s_wtrace_trans_seq = 0;
uint64_t s_wtrace_seq = 0;
uint32_t s_wtrace_head = 0;
FrameHistoryRecord* s_frame_history = nullptr;
uint32_t s_history_count = 0;
ThreadTraceEntry* s_thread_trace = nullptr;
uint64_t s_thread_trace_seq = 0;
RestoreTraceEntry* s_restore_trace = nullptr;
uint64_t s_restore_trace_seq = 0;
FnEntryRecord* s_fn_entry = nullptr;
uint64_t s_fn_entry_seq = 0;
FnExitRecord* s_fn_exit = nullptr;
uint64_t s_fn_exit_seq = 0;
