#include "platform/crash.h"

#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <mutex>
#include <initializer_list>

#include "platform/fiber.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

/* The loaded modules as they were at install; lookups from a signal
 * handler must not call the loader, which takes locks. */
struct ModuleRecord {
    uint64_t base;
    uint64_t lo;       /* whole mapped span */
    uint64_t hi;
    uint64_t text_lo;  /* executable segment */
    uint64_t text_hi;
    /* Whole: the record's own text below, made with the list (never in a
     * handler). */
    const char* path;
};
constexpr int kMaxModules = 128;
ModuleRecord s_modules[kMaxModules];
/* The records' paths. Never freed, so that a handler late in the exit
 * still reads them. */
std::string* const s_module_paths = new std::string[kMaxModules];
int s_module_count = 0;

constexpr size_t kAltStackBytes = 256 * 1024;

__thread uint64_t t_stack_lo __attribute__((tls_model("initial-exec"))) = 0;
__thread uint64_t t_stack_hi __attribute__((tls_model("initial-exec"))) = 0;
__thread int t_alt_ready __attribute__((tls_model("initial-exec"))) = 0;

/* The guards of this thread, innermost first (platform_crash_guarded). */
struct GuardFrame {
    sigjmp_buf env;
    GuardFrame* prev;
    volatile int32_t signal;
};
__thread GuardFrame* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;
/* Fault and abort handlers running on this thread, one inside the other. */
__thread int t_handler_depth __attribute__((tls_model("initial-exec"))) = 0;
/* A handler inside a handler may still finish the first one's report; one
 * more level is a handler failing on its own, and ends the process. */
constexpr int kMaxHandlerDepth = 2;

PlatformFaultHandler s_fault = nullptr;
PlatformFaultHandler s_abort = nullptr;
PlatformSignalHandler s_stop = nullptr;

int add_module(dl_phdr_info* info, size_t, void*)
{
    if (s_module_count >= kMaxModules)
        return 1;
    ModuleRecord& m = s_modules[s_module_count];
    m = ModuleRecord{};
    m.base = info->dlpi_addr;
    bool any = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uint64_t lo = info->dlpi_addr + ph.p_vaddr;
        const uint64_t hi = lo + ph.p_memsz;
        if (!any || lo < m.lo)
            m.lo = lo;
        if (!any || hi > m.hi)
            m.hi = hi;
        any = true;
        if ((ph.p_flags & PF_X) && m.text_hi == 0) {
            m.text_lo = lo;
            m.text_hi = hi;
        }
    }
    if (!any)
        return 0;
    const char* name = info->dlpi_name;
    std::string whole = name ? name : "";
    /* The executable itself has no name in the list. */
    if (whole.empty() && platform_exe_path(whole) != 0)
        whole = "?";
    s_module_paths[s_module_count] = whole;
    m.path = s_module_paths[s_module_count].c_str();
    ++s_module_count;
    return 0;
}

void record_thread_stack(void)
{
    uint64_t lo = 0, hi = 0;
    if (platform_thread_stack_bounds(&lo, &hi)) {
        t_stack_lo = lo;
        t_stack_hi = hi;
    }
}

void fill_info(PlatformFaultInfo& info, int sig, siginfo_t* si, void* uc_raw)
{
    info.signal = sig;
    info.access = "?";
    const ucontext_t* uc = (const ucontext_t*)uc_raw;
    if (uc) {
        const greg_t* g = uc->uc_mcontext.gregs;
        info.has_context = 1;
        info.rip = (uint64_t)g[REG_RIP];
        info.rsp = (uint64_t)g[REG_RSP];
        info.rax = (uint64_t)g[REG_RAX];
        info.rcx = (uint64_t)g[REG_RCX];
        info.rdx = (uint64_t)g[REG_RDX];
        info.r8 = (uint64_t)g[REG_R8];
        info.r9 = (uint64_t)g[REG_R9];
        if (sig == SIGSEGV || sig == SIGBUS) {
            /* Page-fault error code: bit 1 a write, bit 4 an instruction fetch. */
            const uint64_t err = (uint64_t)g[REG_ERR];
            info.access = (err & 0x10u) ? "execute" : (err & 0x2u) ? "write" : "read";
        }
    }
    if ((sig == SIGSEGV || sig == SIGBUS) && si)
        info.fault_addr = (uint64_t)(uintptr_t)si->si_addr;
}

/* The files to remove on a fatal signal. A slot is free (0), being
 * filled (1), registered (2) or taken by a handler that is removing it
 * (3); a handler never gives it back, since the process is ending. */
char s_discard_path[PLATFORM_CRASH_DISCARD_SLOTS][PLATFORM_CRASH_DISCARD_PATH];
int32_t s_discard_state[PLATFORM_CRASH_DISCARD_SLOTS];
/* The process that registered it: a forked child that dies before its
 * exec leaves its parent's file alone. */
pid_t s_discard_pid[PLATFORM_CRASH_DISCARD_SLOTS];

/* A signal met inside a guard ends the guarded work, not the process. */
void take_guard(int sig)
{
    GuardFrame* g = t_guard;
    if (!g)
        return;
    t_guard = g->prev;
    g->signal = sig;
    siglongjmp(g->env, 1);
}

void on_signal(PlatformFaultHandler handler, int sig, siginfo_t* si, void* uc_raw)
{
    take_guard(sig);
    /* Before the report, which may itself fail: the file is gone whatever
     * becomes of the rest. */
    platform_crash_discard_all();
    if (t_handler_depth >= kMaxHandlerDepth) {
        platform_process_end_children();
        platform_crash_reraise(sig);
    }
    ++t_handler_depth;
    PlatformFaultInfo info{};
    fill_info(info, sig, si, uc_raw);
    if (handler)
        handler(&info);
    --t_handler_depth;
    /* The children go as at an exit, with what they started: the kernel
     * would kill only the direct ones, and only once this process is gone
     * (after its core dump, if any). After the report, which describes the
     * run as the crash found it, not as their ends would change it. */
    platform_process_end_children();
    /* A raised signal would not come back by itself on return. */
    platform_crash_reraise(sig);
}

void on_fault(int sig, siginfo_t* si, void* uc_raw) { on_signal(s_fault, sig, si, uc_raw); }

void on_abort(int sig, siginfo_t* si, void* uc_raw) { on_signal(s_abort, sig, si, uc_raw); }

/* The requests to stop; SIGQUIT's default would end the run with a core
 * and no report, so it is taken like the others. */
void stop_signal_set(sigset_t* set)
{
    sigemptyset(set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(set, sig);
}

void* stop_watcher(void*)
{
    platform_crash_thread_init();
    sigset_t set;
    stop_signal_set(&set);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (s_stop)
            s_stop(sig);
    }
    return nullptr;
}

int install_action(int sig, void (*fn)(int, siginfo_t*, void*))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fn;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

} // namespace

namespace {

std::mutex s_module_mutex;

/* The alternate stack goes with its thread: it is switched off and freed
 * when the thread ends, so threads that come and go leave nothing. */
struct AltStack {
    void* mem = nullptr;
    ~AltStack()
    {
        if (!mem)
            return;
        stack_t ss;
        std::memset(&ss, 0, sizeof ss);
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        munmap(mem, kAltStackBytes);
        t_alt_ready = 0;
    }
};
thread_local AltStack t_alt_stack;

} // namespace

int32_t platform_crash_thread_init(void)
{
    if (__atomic_load_n(&s_module_count, __ATOMIC_ACQUIRE) == 0) {
        std::lock_guard<std::mutex> lock(s_module_mutex);
        if (s_module_count == 0)
            dl_iterate_phdr(add_module, nullptr);
    }
    record_thread_stack();
    if (t_alt_ready)
        return 0;
    void* mem = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
        return -1;
    stack_t ss;
    ss.ss_sp = mem;
    ss.ss_size = kAltStackBytes;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, kAltStackBytes);
        return -1;
    }
    /* The stack stays for the thread's life: a handler may need it up to
     * the last instruction the thread runs. */
    t_alt_stack.mem = mem;
    t_alt_ready = 1;
    return 0;
}

void platform_crash_hold_stops(void)
{
    sigset_t set;
    stop_signal_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int32_t platform_crash_guarded(void (*fn)(void* arg), void* arg)
{
    GuardFrame g;
    g.prev = t_guard;
    g.signal = 0;
    /* The mask is left alone: the handlers are SA_NODEFER, so a jump from
     * one finds it as the guard left it. */
    if (sigsetjmp(g.env, 0) != 0) {
        t_guard = g.prev;
        return g.signal;
    }
    t_guard = &g;
    fn(arg);
    t_guard = g.prev;
    return 0;
}

int32_t platform_crash_install(PlatformFaultHandler fault, PlatformFaultHandler abort_handler,
                               PlatformSignalHandler stop)
{
    int32_t rc = 0;
    {
        std::lock_guard<std::mutex> lock(s_module_mutex);
        s_module_count = 0;
    }
    if (platform_crash_thread_init() != 0)
        rc = -1;
    s_fault = fault;
    s_abort = abort_handler;
    s_stop = stop;
    if (fault) {
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
            if (install_action(sig, on_fault) != 0)
                rc = -1;
    }
    if (abort_handler && install_action(SIGABRT, on_abort) != 0)
        rc = -1;
    if (stop) {
        sigset_t set;
        stop_signal_set(&set);
        pthread_t th;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        /* Blocked before the watcher starts, so it inherits the mask that
         * sigwait needs and no signal can slip past it in between. */
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 || pthread_create(&th, &attr, stop_watcher, nullptr) != 0)
            rc = -1;
        else
            pthread_setname_np(th, "psx-stop");
        pthread_attr_destroy(&attr);
    }
    return rc;
}

void platform_crash_stack_bounds(uint64_t sp, uint64_t* lo, uint64_t* hi)
{
    const uint64_t here = sp ? sp : (uint64_t)(uintptr_t)__builtin_frame_address(0);
    uint64_t flo = 0, fhi = 0;
    /* The fiber record is global, so it counts only when this thread is
     * the one running on that stack. */
    const bool in_thread = here >= t_stack_lo && here < t_stack_hi;
    if (psx_fiber_stack_bounds(psx_fiber_current(), &flo, &fhi) && here < fhi &&
        (here >= flo || (!in_thread && here + PLATFORM_CRASH_OVERFLOW_REACH >= flo))) {
        *lo = flo;
        *hi = fhi;
        return;
    }
    *lo = t_stack_lo;
    *hi = t_stack_hi;
}

void platform_crash_set_thread_stack(uint64_t lo, uint64_t hi)
{
    t_stack_lo = lo;
    t_stack_hi = hi;
}

int32_t platform_crash_module_of(uint64_t addr, const char** path, uint64_t* base, uint64_t* text_lo,
                                 uint64_t* text_hi)
{
    for (int i = 0; i < s_module_count; ++i) {
        const ModuleRecord& m = s_modules[i];
        if (addr >= m.lo && addr < m.hi) {
            if (path)
                *path = m.path;
            if (base)
                *base = m.base;
            if (text_lo)
                *text_lo = m.text_lo;
            if (text_hi)
                *text_hi = m.text_hi;
            return 1;
        }
    }
    return 0;
}

int32_t platform_crash_discard_add(const char* path)
{
    if (!path)
        return -1;
    size_t n = 0;
    while (path[n] && n < PLATFORM_CRASH_DISCARD_PATH)
        ++n;
    if (n == 0 || n >= PLATFORM_CRASH_DISCARD_PATH)
        return -1;
    for (int32_t i = 0; i < PLATFORM_CRASH_DISCARD_SLOTS; ++i) {
        int32_t expected = 0;
        if (!__atomic_compare_exchange_n(&s_discard_state[i], &expected, 1, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        std::memcpy(s_discard_path[i], path, n + 1);
        s_discard_pid[i] = getpid();
        __atomic_store_n(&s_discard_state[i], 2, __ATOMIC_RELEASE);
        return i;
    }
    return -1;
}

void platform_crash_discard_drop(int32_t slot)
{
    if (slot < 0 || slot >= PLATFORM_CRASH_DISCARD_SLOTS)
        return;
    int32_t expected = 2;
    __atomic_compare_exchange_n(&s_discard_state[slot], &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void platform_crash_discard_all(void)
{
    const pid_t self = getpid();
    for (int32_t i = 0; i < PLATFORM_CRASH_DISCARD_SLOTS; ++i) {
        int32_t expected = 2;
        if (__atomic_compare_exchange_n(&s_discard_state[i], &expected, 3, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE) &&
            s_discard_pid[i] == self)
            unlink(s_discard_path[i]);
    }
}

void platform_crash_reraise(int32_t sig)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    raise(sig);
}

uint64_t platform_crash_thread_id(void) { return (uint64_t)syscall(SYS_gettid); }
