#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"
#include "machine/cpu_state.h"
#include "host/runtime_perf.h"
#include "machine/memory.h"
#include "overlays/dirty_ram_xprobe.h"
#include "platform/crash.h"
#include "disc_builder.h"
#include "test_files.h"
#include "child_process.h"
#include "debug_client.h"
#include "case_names.h"
#include "core_files.h"
#include "real_fault.h"
#include "sign_wait.h"

namespace {

using Json = nlohmann::ordered_json;

const std::vector<std::string> kTopKeys = {
    "reason",           "exit_origin",    "autocompile_degraded", "autocompile_degraded_reason",
    "build",            "timestamp",      "frame",                "dispatch_depth",
    "last_func_addr",   "last_store_pc",  "interp_unsupported",   "cpu",
    "ram_peeks",        "overlay_loader", "recursion_func",       "recent_fn",
    // The interpreter's re-entry sites, the stack profile and the boundary
    // probe write their fragments whether or not they saw anything.
    "reentry_interp_8001A954", "dispatch_8001A954", "dispatch_80046264", "stack_profile", "xprobe",
    "ce_profile",       "native_stack",   "dispatch_tail",        "unknown_dispatch_tail",
    "dirty_block_tail",
};

std::vector<std::string> keys_of(const Json& j)
{
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it)
        k.push_back(it.key());
    return k;
}

std::vector<std::string> expected_keys(bool with_seh)
{
    std::vector<std::string> k = kTopKeys;
    if (with_seh)
        k.insert(k.begin() + 11, "seh");
    return k;
}

// Runs fn in a child process whose working folder is dir; returns the
// wait status.
int run_child(const std::string& dir, const std::function<void()>& fn)
{
    return dbgtest::run_child(dir, fn, 98);
}

Json read_report(const std::string& dir)
{
    const std::string text = kvtest::read_file(dir + "/psx_last_run_report.json");
    return Json::parse(text, nullptr, false);
}

struct ExitCase {
    const char* name;
    void (*act)();
    int exit_code; // -1: killed by signal
    int signal;
    const char* reason;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

void act_exit() { std::exit(0); }
void act_fatal() { psx_fatal_halt(nullptr); }
void act_null_write() { kvtest::write_through_null(); }
void act_abort() { std::abort(); }
void act_sigterm()
{
    kill(getpid(), SIGTERM);
    for (;;)
        pause();
}
void act_sigquit()
{
    kill(getpid(), SIGQUIT);
    for (;;)
        pause();
}

class ExitPath : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitPath, LeavesAReportThatParsesWithTheKeysInOrder)
{
    const ExitCase& c = GetParam();
    const std::string dir = kvtest::make_temp_dir("exitpath");
    const int status = run_child(dir, [&] {
        psx_crash_trace_install_handlers();
        c.act();
    });
    if (c.exit_code >= 0) {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    const Json r = read_report(dir);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["exit_origin"], "unknown");
    const bool seh = std::string(c.reason) == "seh";
    EXPECT_EQ(keys_of(r), expected_keys(seh));
    EXPECT_TRUE(r["native_stack"].is_object());
    if (seh) {
        EXPECT_EQ(r["seh"]["code"], "0x0000000B");
        EXPECT_EQ(r["seh"]["access"], "write");
        EXPECT_EQ(r["seh"]["fault_addr"], "0x0000000000000000");
        EXPECT_NE(r["seh"]["module"], "?");
    }
    // No temporary file is left beside the report.
    EXPECT_EQ(kvtest::list_dir(dir), std::vector<std::string>{"psx_last_run_report.json"});
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Runs, ExitPath,
                         ::testing::Values(ExitCase{"NormalExit", act_exit, 0, 0, "atexit"},
                                           ExitCase{"FatalHalt", act_fatal, 1, 0, "(fatal)"},
                                           ExitCase{"NullWrite", act_null_write, -1, SIGSEGV, "seh"},
                                           ExitCase{"Abort", act_abort, -1, SIGABRT, "signal_6"},
                                           ExitCase{"Sigterm", act_sigterm, 0, 0, "atexit"},
                                           ExitCase{"Sigquit", act_sigquit, 0, 0, "atexit"}),
                         [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

// Each frame keeps a page live across the call, so the recursion runs
// into the guard page below the stack.
volatile bool g_deeper = true;

__attribute__((noinline, no_sanitize("address"))) int recurse_without_end(volatile char* above)
{
    volatile char page[4096];
    page[0] = above ? above[0] : 1;
    const int r = g_deeper ? recurse_without_end(page) : 0;
    asm volatile("" ::: "memory");
    return r + page[1];
}

void overflow_stack() { recurse_without_end(nullptr); }

// A stack overflow leaves a report whichever thread it happens on: every
// thread the runtime starts has its own alternate signal stack.
TEST(StackOverflow, LeavesAReportOnTheMainThreadAndOnASecondThread)
{
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "second thread" : "main thread");
        const std::string dir = kvtest::make_temp_dir("overflow");
        const int status = run_child(dir, [&] {
            psx_crash_trace_install_handlers();
            if (!second) {
                overflow_stack();
                return;
            }
            pthread_t t;
            pthread_create(&t, nullptr, [](void*) -> void* {
                platform_crash_thread_init();
                overflow_stack();
                return nullptr;
            }, nullptr);
            pthread_join(t, nullptr);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        const Json r = read_report(dir);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["reason"], "seh");
        EXPECT_EQ(keys_of(r), expected_keys(true));
        // The walk starts at the bottom of the overflowed stack, where the
        // recursion's frames are: one return address, over and over.
        const Json& ns = r["native_stack"];
        ASSERT_TRUE(ns.is_object());
        EXPECT_GT(ns["total_frames"].get<int>(), 100);
        ASSERT_FALSE(ns["histogram"].empty());
        EXPECT_GT(ns["histogram"][0]["n"].get<unsigned>(), 100u);
        EXPECT_EQ(kvtest::list_dir(dir), std::vector<std::string>{"psx_last_run_report.json"});
        kvtest::remove_tree(dir);
    }
}

TEST(FatalHalt, TheFirstReasonStaysAndTheExitOriginIsReported)
{
    const std::string dir = kvtest::make_temp_dir("fatal");
    const int status = run_child(dir, [] {
        psx_crash_trace_install_handlers();
        psx_crash_trace_set_exit_origin("sdl_window_close");
        psx_crash_trace_set_exit_origin(nullptr);
        psx_fatal_halt("disc lost");
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const Json r = read_report(dir);
    EXPECT_EQ(r["reason"], "disc lost");
    EXPECT_EQ(r["exit_origin"], "sdl_window_close");
    kvtest::remove_tree(dir);
}

// How a fatal halt that the debug server keeps serving is ended from
// outside: its status stays the halt's.
struct HaltEndCase {
    const char* name;
    bool by_quit; // the server's quit command, else SIGTERM
};

void PrintTo(const HaltEndCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class FatalHaltEnd : public ::testing::TestWithParam<HaltEndCase> {};

TEST_P(FatalHaltEnd, EndsWithStatusOne)
{
    const HaltEndCase& c = GetParam();
    const int port = dbgtest::free_port();
    const std::string dir = kvtest::make_temp_dir("haltend");
    const pid_t pid = dbgtest::start_child(dir, [port] {
        alarm(60);
        psx_crash_trace_install_handlers();
        if (!debug_server_init(port))
            _exit(97);
        psx_fatal_halt("halted for inspection");
    }, 98);
    ASSERT_GT(pid, 0);
    // Serving from the halt's loop: the frame request is answered, once the
    // child has started (a loaded machine may put that off for a while).
    std::string reply;
    kvtest::wait_for_sign([&] {
        reply = dbgtest::exchange(port, "{\"cmd\":\"frame\",\"id\":1}\n");
        return reply.find("\"ok\":true") != std::string::npos;
    });
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    if (c.by_quit)
        EXPECT_EQ(dbgtest::exchange(port, "{\"cmd\":\"quit\",\"id\":2}\n"), "{\"id\":2,\"ok\":true}\n");
    else
        kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const Json r = read_report(dir);
    EXPECT_EQ(r["reason"], "halted for inspection");
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(FromOutside, FatalHaltEnd,
                         ::testing::Values(HaltEndCase{"DebugServerQuit", true}, HaltEndCase{"Sigterm", false}),
                         kvtest::CaseName());

// ---- report contents, written in-process ----------------------------------------

CPUState s_cpu;

void put_ram_word(uint32_t addr, uint32_t v) { std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFFu), &v, 4); }

std::string hex_of(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

struct ContentCase {
    const char* name;
    const char* reason;
    void (*setup)();
    void (*check)(const Json& r);
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

void no_context() { debug_server_set_cpu(nullptr); }
void check_no_context(const Json& r)
{
    EXPECT_TRUE(r["cpu"].is_null());
    EXPECT_EQ(r["ram_peeks"]["ra"]["addr"], "0x00000000");
    EXPECT_EQ(r["ram_peeks"]["s0"]["addr"], "0x00000000");
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 0);
    EXPECT_EQ(r["ram_peeks"]["scratchpad"]["len"], 1024);
}

void jal_before_ra(uint32_t ra)
{
    put_ram_word(ra - 8, (3u << 26) | ((0x80031000u >> 2) & 0x03FFFFFFu));
    for (uint32_t i = 0; i < 64; i += 4)
        put_ram_word(0x31000u + i, 0xA5000000u + i);
    s_cpu.gpr[31] = ra;
    s_cpu.gpr[16] = 0x80020013u;
    debug_server_set_cpu(&s_cpu);
}
void jal_kseg0() { jal_before_ra(0x80012348u); }
void jal_kseg1() { jal_before_ra(0xA0012348u); }
void check_jal(const Json& r, const char* addr)
{
    ASSERT_TRUE(r["cpu"].is_object());
    EXPECT_EQ(r["cpu"]["gpr"].size(), 32u);
    EXPECT_EQ(r["ram_peeks"]["ra"]["addr"], "0x80012328");
    EXPECT_EQ(r["ram_peeks"]["s0"]["addr"], "0x80020000");
    EXPECT_EQ(r["ram_peeks"]["s0"]["len"], 48);
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["addr"], addr);
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 64);
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["hex"], hex_of(memory_get_ram_ptr() + 0x31000, 64));
}
void check_jal_kseg0(const Json& r) { check_jal(r, "0x80031000"); }
void check_jal_kseg1(const Json& r)
{
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["addr"], "0xA0031000");
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 64);
}

void scratchpad_edge()
{
    s_cpu.gpr[31] = 0x1F800410u; // window at 0x1F8003F0, 16 bytes before the end
    s_cpu.gpr[16] = 0x1F801810u; // window at an I/O address
    debug_server_set_cpu(&s_cpu);
}
void check_scratchpad_edge(const Json& r)
{
    EXPECT_EQ(r["ram_peeks"]["ra"]["len"], 16);
    EXPECT_EQ(r["ram_peeks"]["ra"]["hex"], hex_of(memory_get_scratchpad_ptr() + 0x3F0, 16));
    EXPECT_EQ(r["ram_peeks"]["s0"]["addr"], "0x1F801800");
    EXPECT_EQ(r["ram_peeks"]["s0"]["len"], 0);
    EXPECT_EQ(r["ram_peeks"]["s0"]["hex"], "");
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 0);
}

void check_escaped(const Json& r) { EXPECT_EQ(r["reason"], "say \"hi\" \\ there"); }

void recent_functions()
{
    debug_server_set_cpu(nullptr);
    for (uint32_t i = 0; i < 70; ++i)
        g_psx_recent_fn[i & 63u] = 0x80010000u + i * 16;
    g_psx_recent_fn_i = 70;
    g_psx_recursion_func = 0x80045678u;
    crash_trace_unknown_reset();
    for (uint32_t i = 0; i < 3; ++i)
        psx_unknown_dispatch_record(0x80070000u + i * 4, 0x00070000u + i * 4, 0x80011110u, i, i + 1);
    psx_unknown_dispatch_record(0x80070000u, 0x00070000u, 0x80011114u, 9, 9);
}
void check_recent_functions(const Json& r)
{
    EXPECT_EQ(r["recursion_func"], "0x80045678");
    EXPECT_EQ(r["recent_fn"]["total"], 70);
    EXPECT_EQ(r["recent_fn"]["count"], 64);
    ASSERT_EQ(r["recent_fn"]["addrs"].size(), 64u);
    EXPECT_EQ(r["recent_fn"]["addrs"][0], "0x80010060"); // the 7th written, oldest still held
    EXPECT_EQ(r["recent_fn"]["addrs"][63], "0x80010450");
    const Json& u = r["unknown_dispatch_tail"];
    EXPECT_EQ(u["total"], 4);
    ASSERT_EQ(u["entries"].size(), 4u);
    EXPECT_EQ(u["entries"][0]["addr"], "0x80070000");
    EXPECT_EQ(u["entries"][3]["seq"], 3);
    EXPECT_EQ(u["entries"][3]["ra"], "0x80011114");
    EXPECT_EQ(crash_trace_unknown_unique_count(), 3u);
    EXPECT_EQ(crash_trace_unknown_hits(0x00070000u), 2u);
}

class ReportContents : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ReportContents, AreWrittenAsTheyStand)
{
    const ContentCase& c = GetParam();
    platform_crash_thread_init();
    cpu_state_reset(&s_cpu);
    g_psx_recent_fn_i = 0;
    c.setup();
    const std::string dir = kvtest::make_temp_dir("report");
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const int32_t rc = psx_crash_trace_dump(c.reason, nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    debug_server_set_cpu(nullptr);
    EXPECT_EQ(rc, 0);
    const Json r = read_report(dir);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(keys_of(r), expected_keys(false));
    // The walk runs on this thread's own stack, which holds this test's
    // callers.
    EXPECT_GT(r["native_stack"]["total_frames"].get<int>(), 0);
    c.check(r);
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportContents,
    ::testing::Values(ContentCase{"NoContext", "x", no_context, check_no_context},
                      ContentCase{"JalBeforeRaKseg0", "x", jal_kseg0, check_jal_kseg0},
                      ContentCase{"JalBeforeRaKseg1", "x", jal_kseg1, check_jal_kseg1},
                      ContentCase{"ScratchpadEdgeAndIo", "x", scratchpad_edge, check_scratchpad_edge},
                      ContentCase{"Escaping", "say \"hi\" \\\n there", no_context, check_escaped},
                      ContentCase{"RecentAndUnknown", "x", recent_functions, check_recent_functions}),
    [](const ::testing::TestParamInfo<ContentCase>& i) { return std::string(i.param.name); });

// A walk that faults leaves the report written before it, closed where
// the walk would have gone; the fault ends the report (which says it was
// cut short), not the process.
void* faulting_walk(void* top)
{
    // Claim the stack up to and past its top, where the guard page is.
    const uint64_t here = (uint64_t)(uintptr_t)__builtin_frame_address(0);
    platform_crash_set_thread_stack(here - 65536, (uint64_t)(uintptr_t)top + 4096);
    _exit(psx_crash_trace_dump("walk", nullptr) == -1 ? 40 : 41);
}

// The report writes the probe and stack-profile sections with its own
// formatting (a signal handler may not use stdio): they say what the
// modules' own records say, and writing them changes no module state.
TEST(ReportSections, ProbesAndStackProfileMatchTheirRecordsAndStayUntouched)
{
    platform_crash_thread_init();
    cpu_state_reset(&s_cpu);
    dirty_ram_xprobe_reset();
    dirty_ram_xprobe_watch_set("0x8001A954 0x80046264");
    for (uint32_t i = 0; i < 5; ++i)
        dirty_ram_xprobe_call_note(&s_cpu, i & 1 ? 0x8001A954u : 0x80046264u, 0x80012000u + i * 4, (uint8_t)(i & 1));
    dirty_ram_reentry_note(&g_site_interp);
    for (uint64_t f = 0; f < 600; f += 128)
        stack_profile_sample(f, (uintptr_t)__builtin_frame_address(0));
    const uint64_t summaries = g_xsum_seq, details = g_xdet_seq;

    const std::string dir = kvtest::make_temp_dir("sections");
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const int32_t rc = psx_crash_trace_dump("x", nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_xsum_seq, summaries);
    EXPECT_EQ(g_xdet_seq, details);
    const Json r = read_report(dir);
    ASSERT_TRUE(r.is_object());

    static char text[1048576];
    ASSERT_GT(stack_profile_json(text, 24576), 0);
    EXPECT_EQ(r["stack_profile"], Json::parse(text));
    ASSERT_GT(dirty_ram_re954_json(text, 8192), 0);
    std::string sites = text;
    sites.resize(sites.rfind(','));
    const Json own_sites = Json::parse("{" + sites + "}");
    for (auto it = own_sites.begin(); it != own_sites.end(); ++it)
        EXPECT_EQ(r[it.key()], it.value()) << it.key();
    ASSERT_GT(dirty_ram_xprobe_json(text, sizeof text), 0); // the record itself closes the frame in progress
    EXPECT_EQ(r["xprobe"], Json::parse(text));
    EXPECT_GT(r["xprobe"]["summary"].size(), 0u);
    EXPECT_EQ(r["xprobe"]["watched"].size(), 5u);
    dirty_ram_xprobe_reset();
    dirty_ram_xprobe_watch_set(nullptr);
    kvtest::remove_tree(dir);
}

TEST(NativeStack, AWalkThatFaultsLeavesTheProvisionalReport)
{
    const std::string dir = kvtest::make_temp_dir("walk");
    const int status = run_child(dir, [] {
        psx_crash_trace_install_handlers();
        const size_t stack = 256 * 1024, page = 4096;
        char* mem = (char*)mmap(nullptr, stack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED || mprotect(mem + stack, page, PROT_NONE) != 0)
            _exit(97);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, mem, stack);
        pthread_t th;
        if (pthread_create(&th, &attr, faulting_walk, mem + stack) != 0)
            _exit(96);
        pthread_join(th, nullptr);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 40);
    const std::string text = kvtest::read_file(dir + "/psx_last_run_report.json");
    const Json r = Json::parse(text, nullptr, false);
    ASSERT_TRUE(r.is_object()) << text.substr(0, 200);
    EXPECT_EQ(r["reason"], "walk");
    EXPECT_TRUE(r["native_stack"].is_null());
    EXPECT_EQ(text.substr(text.size() - 25), "  \"native_stack\": null\n}\n");
    EXPECT_EQ(kvtest::list_dir(dir), std::vector<std::string>{"psx_last_run_report.json"});
    kvtest::remove_tree(dir);
}

// ---- a second signal while a crash report is written -------------------------------

// What meets the reporting thread at one point of its report: another
// signal sent to it, an abort, or a fault of the report's own reads.
struct SecondCase {
    const char* name;
    void (*first)();          // the crash whose handler writes the report
    int first_signal;
    const char* first_reason;
    void (*second)();         // what happens at the point
    const char* point;        // "header", "write" (its first write) or a section's key
};

void PrintTo(const SecondCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

void second_bus() { raise(SIGBUS); }
void second_abort() { std::abort(); }
__attribute__((no_sanitize("undefined", "address"))) void second_bad_read()
{
    (void)*(volatile const uint64_t*)(uintptr_t)16;
}

const SecondCase* g_second = nullptr;
bool g_second_done = false;

void second_at(const char* point)
{
    if (g_second_done || std::strcmp(point, g_second->point) != 0)
        return;
    g_second_done = true;
    g_second->second();
}

class SecondSignal : public ::testing::TestWithParam<SecondCase> {};

// The report goes on disk as it is built, so whatever the second signal
// cuts, the run leaves a report that parses, with the first crash's
// reason, every section up to the point, that section as null, nothing
// after it, and no temporary file. Several runs each.
TEST_P(SecondSignal, StillLeavesAReportThatParses)
{
    const SecondCase& c = GetParam();
    const bool with_seh = std::string(c.first_reason) == "seh";
    std::vector<std::string> keys = expected_keys(with_seh);
    const std::string point = c.point;
    const std::string cut = point == "header" || point == "write" ? keys[11] : point;
    const auto at = std::find(keys.begin(), keys.end(), cut);
    ASSERT_NE(at, keys.end()) << cut;
    keys.erase(at + 1, keys.end());
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string dir = kvtest::make_temp_dir("second");
        // An older report stands there: the new one replaces it.
        kvtest::write_text(dir + "/psx_last_run_report.json", "{\"reason\": \"older run\"}\n");
        const int status = run_child(dir, [&] {
            psx_crash_trace_install_handlers();
            g_second = &c;
            psx_crash_trace_set_point_hook_for_tests(second_at);
            c.first();
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.first_signal);
        const std::string text = kvtest::read_file(dir + "/psx_last_run_report.json");
        const Json r = Json::parse(text, nullptr, false);
        ASSERT_TRUE(r.is_object()) << text;
        EXPECT_EQ(r["reason"], c.first_reason);
        EXPECT_EQ(keys_of(r), keys);
        EXPECT_TRUE(r[cut].is_null()) << text;
        EXPECT_EQ(kvtest::list_dir(dir), std::vector<std::string>{"psx_last_run_report.json"});
        kvtest::remove_tree(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DuringTheHandler, SecondSignal,
    ::testing::Values(SecondCase{"SIGBUS in the peeks", act_null_write, SIGSEGV, "seh", second_bus, "ram_peeks"},
                      SecondCase{"SIGABRT in the peeks", act_null_write, SIGSEGV, "seh", second_abort, "ram_peeks"},
                      SecondCase{"bad read in the peeks", act_null_write, SIGSEGV, "seh", second_bad_read,
                                 "ram_peeks"},
                      SecondCase{"SIGBUS in the header", act_null_write, SIGSEGV, "seh", second_bus, "header"},
                      SecondCase{"SIGABRT at the first write", act_null_write, SIGSEGV, "seh", second_abort, "write"},
                      SecondCase{"bad read in the fault record", act_null_write, SIGSEGV, "seh", second_bad_read,
                                 "seh"},
                      SecondCase{"bad read in the stack walk", act_null_write, SIGSEGV, "seh", second_bad_read,
                                 "native_stack"},
                      SecondCase{"SIGBUS in the last section", act_null_write, SIGSEGV, "seh", second_bus,
                                 "dirty_block_tail"},
                      SecondCase{"bad read in the abort report", act_abort, SIGABRT, "signal_6", second_bad_read,
                                 "xprobe"},
                      SecondCase{"SIGBUS in the abort report", act_abort, SIGABRT, "signal_6", second_bus, "cpu"}),
    kvtest::CaseName());

// ---- a fatal signal on another thread after the first --------------------------

// Where the crashing thread's report is when another thread aborts: while
// it is written, or once it is published and the buffer is free again.
struct LaterCase {
    const char* name;
    const char* point;
};

void PrintTo(const LaterCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

const LaterCase* g_later = nullptr;
std::atomic<bool> g_later_go{false};
std::atomic<bool> g_later_aborting{false};

void later_at(const char* point)
{
    if (g_later_go || std::strcmp(point, g_later->point) != 0)
        return;
    g_later_go = true;
    for (int i = 0; i < 60000 && !g_later_aborting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The other thread's handler gets its chance to write over this report
    // (or to end the process under it) before this one goes on.
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

class LaterSignal : public ::testing::TestWithParam<LaterCase> {};

// The first crash keeps its report: an abort on another thread, while the
// report is written or after it was published, neither replaces it nor
// cuts it short, and the process ends with the first crash's signal.
TEST_P(LaterSignal, LeavesTheFirstReportWhole)
{
    const LaterCase& c = GetParam();
    const std::string dir = kvtest::make_temp_dir("later");
    const int status = run_child(dir, [&] {
        // It crashes on purpose: no core file.
        kvtest::forbid_core_files();
        psx_crash_trace_install_handlers();
        g_later = &c;
        std::thread([] {
            while (!g_later_go)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            g_later_aborting = true;
            std::abort();
        }).detach();
        psx_crash_trace_set_point_hook_for_tests(later_at);
        act_null_write();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string text = kvtest::read_file(dir + "/psx_last_run_report.json");
    const Json r = Json::parse(text, nullptr, false);
    ASSERT_TRUE(r.is_object()) << text;
    EXPECT_EQ(r["reason"], "seh");
    EXPECT_EQ(keys_of(r), expected_keys(true));
    EXPECT_EQ(kvtest::list_dir(dir), std::vector<std::string>{"psx_last_run_report.json"});
    kvtest::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(OnAnotherThread, LaterSignal,
                         ::testing::Values(LaterCase{"abort while the report is written", "ram_peeks"},
                                           LaterCase{"abort after the report was published", "done"}),
                         kvtest::CaseName());

TEST(DebugServerHooks, GuestRegistersComeFromTheRegisteredContext)
{
    debug_server_set_cpu(nullptr);
    EXPECT_EQ(debug_guest_ra(), 0u);
    CPUState cpu{};
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = 0x80012345u;
    debug_server_set_cpu(&cpu);
    EXPECT_EQ(debug_guest_sp(), 0x801FFF00u);
    EXPECT_EQ(debug_guest_ra(), 0x80012345u);
    EXPECT_EQ(crash_trace_dispatch_seq_get(), 0u);
    debug_server_set_cpu(nullptr);
}

} // namespace
