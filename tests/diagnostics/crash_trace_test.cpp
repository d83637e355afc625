#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server.h"

TEST(FatalHalt, ExitsWithStatusOneAndKeepsTheFirstReason)
{
    char tmpl[] = "/tmp/kv_fatal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0)
                std::_Exit(3);
            psx_fatal_halt("disc \"lost\"");
        },
        ::testing::ExitedWithCode(1), "");
    std::ifstream in(dir + "/psx_last_run_report.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{\"reason\":\"disc \\\"lost\\\"\"}\n");
    std::remove((dir + "/psx_last_run_report.json").c_str());
    rmdir(dir.c_str());
}

TEST(FatalHalt, NullReasonReadsFatal)
{
    char tmpl[] = "/tmp/kv_fatal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0)
                std::_Exit(3);
            psx_fatal_halt(nullptr);
        },
        ::testing::ExitedWithCode(1), "");
    std::ifstream in(dir + "/psx_last_run_report.json");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "{\"reason\":\"(fatal)\"}");
    std::remove((dir + "/psx_last_run_report.json").c_str());
    rmdir(dir.c_str());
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
