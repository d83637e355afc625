#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "test_files.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"

TEST(FatalHalt, ExitsWithStatusOneAndReportsTheReason)
{
    struct Case {
        const char* reason;
        const char* report;
    } cases[] = {
        {"disc \"lost\"", "{\"reason\":\"disc \\\"lost\\\"\"}\n"},
        {nullptr, "{\"reason\":\"(fatal)\"}\n"},
    };
    for (const Case& c : cases) {
        const std::string dir = kvtest::make_temp_dir("fatal");
        EXPECT_EXIT(
            {
                if (chdir(dir.c_str()) != 0)
                    std::_Exit(3);
                psx_fatal_halt(c.reason);
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_EQ(kvtest::read_file(dir + "/psx_last_run_report.json"), c.report);
        kvtest::remove_tree(dir);
    }
}

TEST(DebugServerHooks, GuestRegistersComeFromTheRegisteredContext)
{
    EXPECT_EQ(debug_guest_ra(), 0u);
    CPUState cpu{};
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = 0x80012345u;
    debug_server_set_cpu(&cpu);
    EXPECT_EQ(debug_guest_sp(), 0x801FFF00u);
    EXPECT_EQ(debug_guest_ra(), 0x80012345u);
    EXPECT_EQ(crash_trace_dispatch_seq_get(), 0u);
}
