#include "host/exit_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "config/game_options_store.h"
#include "devices/audio_out.h"
#include "devices/memcard.h"
#include "overlays/autocompile.h"
#include "overlays/overlay_capture.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/fntrace.h"
#include "diagnostics/freeze_heartbeat.h"
#include "host/front_end.h"
#include "host/netplay.h"
#include "host/overlay_worker.h"
#include "input/controller_map.h"
#include "machine/guest_peek.h"
#include "mods/mod_runtime_start.h"
#include "overlays/interp_core.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "states/psx_rewind.h"

namespace {

/* printf into a growing text. */
void append_format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string& out, const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0)
        out.append(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

} // namespace

int32_t exit_trace_write(const char* path, const CPUState* cpu)
{
    // A trace never switched on has no ring and reads as empty.
    const FnTraceEntry* const ring = g_fntrace_ring;
    const uint64_t seq = ring ? g_fntrace_seq : 0;
    std::string text;
    text.reserve(24576);
    append_format(text,
                  "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
                  "  \"fntrace_seq\": %llu,\n  \"tail\": [\n",
                  cpu->pc, cpu->gpr[31], cpu->gpr[29], (unsigned long long)seq);
    const uint64_t n = seq < EXIT_TRACE_TAIL_MAX ? seq : EXIT_TRACE_TAIL_MAX;
    for (uint64_t s = seq - n; s < seq; ++s) {
        const FnTraceEntry& e = ring[s & (FNTRACE_RING_SIZE - 1u)];
        append_format(text,
                      "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                      "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                      (unsigned long long)s, e.frame, e.target, e.ra, e.sp, e.a0, e.a1, s + 1 < seq ? "," : "");
    }
    text += "  ],\n  \"stack\": [\n";
    /* The window wraps in 32-bit arithmetic like the guest's own address
     * computation; words outside RAM, scratchpad and ROM read as 0 rather
     * than poking I/O registers while the machine is going down. */
    const uint32_t base = (cpu->gpr[29] - 64u) & ~3u;
    for (uint32_t i = 0; i < EXIT_TRACE_STACK_WORDS; ++i) {
        const uint32_t addr = base + 4u * i;
        uint32_t val = 0;
        psx_guest_peek_word(addr, &val);
        append_format(text, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val,
                      i + 1 < EXIT_TRACE_STACK_WORDS ? "," : "");
    }
    text += "  ]\n}\n";
    /* Replaces the name itself: whatever was left there (a link to some
     * other file, a FIFO nobody reads) is neither written through nor
     * waited on. */
    return platform_write_report_file(path, text.data(), text.size(), 1) == 0 ? 0 : -1;
}

namespace {

/* The thread that runs the process's exit (its kernel id), 0 until one
 * has begun: the main thread's shutdown, or an exit() reaching the stops,
 * or the stop watcher once its grace has run out. */
std::atomic<uint64_t> s_exit_owner{0};
/* A forked child inherits the registration but none of the threads, and
 * their records would have it wait on threads that do not exist there. */
std::atomic<int32_t> s_forked{0};

void forget_threads_after_fork(void) { s_forked.store(1); }

/* A forked child's only thread is not the parent's owner of the exit, and
 * the parent's exit is not the child's. */
void forget_exit_owner_after_fork(void) { s_exit_owner.store(0); }

} // namespace

int32_t runtime_exit_started(void) { return s_exit_owner.load() != 0 ? 1 : 0; }

namespace {

std::atomic<int32_t> s_stop_requested{0};
std::atomic<int32_t> s_saves_armed{0};

} // namespace

void runtime_stop_request(void) { s_stop_requested.store(1); }

int32_t runtime_stop_requested(void) { return s_stop_requested.load(); }

int32_t runtime_stop_take(void)
{
    if (!s_stop_requested.load(std::memory_order_relaxed))
        return 0;
    if (!runtime_exit_claim())
        runtime_exit_wait();
    return 1;
}

void runtime_exit_beside_main(int32_t status)
{
    // The children that end with the run (the dialog or message box the
    // main thread may be waiting on among them) die with the process
    // anyway; their groups go now, with what they started.
    platform_process_end_children();
    // A derived disc being decoded dies with the process anyway; its
    // half-written file goes now rather than at the next build.
    KestrovanV4::mod_derived_disc_abort();
    // The report first: a card writer stuck on its disk (what may have
    // silenced the main thread) holds the flush below, not the report.
    psx_atexit_handler();
    if (s_saves_armed.load()) {
        game_options_save_now();
        memcard_flush_all();
    }
    std::_Exit(status);
}

int32_t runtime_exit_claim(void)
{
    static std::once_flag s_fork_hook;
    std::call_once(s_fork_hook, [] { platform_on_fork_child(forget_exit_owner_after_fork); });
    const uint64_t me = platform_crash_thread_id();
    uint64_t owner = 0;
    if (s_exit_owner.compare_exchange_strong(owner, me))
        return 1;
    return owner == me ? 1 : 0;
}

void runtime_exit_wait(void)
{
    for (;;)
        platform_sleep_ns(1000000000ull);
}

void runtime_stop_threads(void)
{
    if (s_forked.load())
        return;
    /* Another thread is ending the process and stops them itself; this
     * exit goes no further than the other's end. */
    if (!runtime_exit_claim())
        runtime_exit_wait();
    // The worker places the capture store and starts its writer: it ends
    // first, so nothing it starts outlives the stops below.
    overlay_worker_join_started();
    autocompile_shutdown();
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    overlay_image_warm_quiesce();
    debug_server_shutdown();
    freeze_heartbeat_stop();
    // A derived disc being built when the run ends (a stop while the
    // launcher's PLAY or start-up waits for the decoder) leaves neither the
    // decoder nor its half-written image.
    KestrovanV4::mod_derived_disc_abort();
    // Nor does any other child started to end with the run, or what it
    // started in its group.
    platform_process_end_children();
}

void runtime_exit_arm(void)
{
    static bool s_armed = false;
    if (s_armed)
        return;
    s_armed = true;
    platform_on_fork_child(forget_threads_after_fork);
    std::atexit(runtime_stop_threads);
}

void runtime_exit_arm_saves(void)
{
    std::atexit(memcard_flush_all);
    std::atexit(game_options_save_now);
    s_saves_armed.store(1);
}

void shutdown_runtime(void)
{
    /* An exit every path takes next: one already under way on another
     * thread (the stop watcher's, after its grace) stops the same threads
     * and flushes the same cards, and ends the process. */
    if (!runtime_exit_claim())
        runtime_exit_wait();
    psx_netplay_shutdown();
    psx_rewind_shutdown();
    memcard_flush_all();
    autocompile_shutdown();
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    overlay_capture_write_json();
    front_end_close_audio();
    // A pad left rumbling would keep going after the process ends.
    close_player();
}

int32_t runtime_finish(CPUState* cpu)
{
    exit_trace_write(EXIT_TRACE_FILE, cpu);
    if (platform_env_flag("PSX_EXIT_HALT"))
        psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
    std::printf("kestrovan runtime: execution completed, PC=0x%08X\n", cpu->pc);
    std::printf("kestrovan runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X "
                "reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
                (unsigned long long)g_slice_fired, (unsigned long long)g_slice_irq_taken,
                (unsigned long long)g_dirty_ram_insns_run, (unsigned)g_slice_exit_pc, (unsigned)g_slice_exit_reason,
                (unsigned)g_slice_exit_iter, (unsigned)g_slice_exit_dispatchable, (unsigned)g_slice_exit_dirty,
                (unsigned)g_slice_exit_in_text, (unsigned)g_slice_exit_want);
    shutdown_runtime();
    front_end_release();
    return 0;
}
