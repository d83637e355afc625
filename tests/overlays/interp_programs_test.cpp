// Real MIPS programs (freestanding C built for the console) run through the
// dispatcher and the interpreter core, compared with the same C source
// compiled for the host.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mips_harness.h"
#include "psx_exe_loader.h"
#include "test_files.h"
#include "machine/memory.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "case_names.h"

extern "C" {
// Each function writes its result words to out and returns how many it wrote. The guest build of
// the same source gets no buffer from the test: its words are read from kResults and its count
// from register 2.
int prog_arith_test_main(uint32_t* out);
int prog_memory_test_main(uint32_t* out);
int prog_control_test_main(uint32_t* out);
int prog_crc32_test_main(uint32_t* out);
}

namespace {

constexpr uint32_t kResults = 0x80100000u;
constexpr size_t kMaxResults = 4096;

struct Program {
    const char* name;
    int (*host)(uint32_t*);
};

void PrintTo(const Program& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

const Program kPrograms[] = {
    {"prog_arith", prog_arith_test_main},
    {"prog_memory", prog_memory_test_main},
    {"prog_control", prog_control_test_main},
    {"prog_crc32", prog_crc32_test_main},
};

class InterpPrograms : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override
    {
#if !KV_HAVE_MIPS_EXES
        FAIL() << "mipsel-linux-gnu-gcc was not found at configure time; install gcc-mipsel-linux-gnu "
                  "(scripts/setup.sh) to build the MIPS programs";
#endif
        dir_ = kvtest::make_temp_dir("interp_programs");
        ASSERT_FALSE(dir_.empty());
        std::string msg;
        ASSERT_TRUE(mips_harness_init(&cpu_, dir_, msg)) << msg;
    }
    void TearDown() override
    {
        // SetUp can fail before it makes the directory, and TearDown still runs then, so dir_ may
        // be empty.
        if (!dir_.empty())
            kvtest::remove_tree(dir_);
    }

    std::string dir_;
    CPUState cpu_;
};

TEST_P(InterpPrograms, GuestResultsEqualTheHostBuild)
{
    const Program& p = GetParam();
    std::vector<uint32_t> host(kMaxResults, 0);
    const int host_count = p.host(host.data());
    // With a count of zero the comparison loop below would pass without having compared a single
    // word.
    ASSERT_GT(host_count, 0);
    ASSERT_LE((size_t)host_count, kMaxResults);

    std::string msg;
    PsxExeLoaded exe{};
    ASSERT_TRUE(psx_exe_load(std::string(KV_MIPS_EXE_DIR) + "/" + p.name + ".exe", &cpu_, &exe, msg)) << msg;
    EXPECT_EQ(exe.entry, 0x80010000u);

    // The interpreter's counters run for the whole process.
    const uint64_t midblock = g_dirty_ram_unsupported_midblock, yields = g_dirty_ram_guard_yields,
                   insns = g_dirty_ram_insns_run;
    ASSERT_TRUE(mips_harness_call(&cpu_, exe.entry)) << "did not return, pc " << std::hex << cpu_.pc;
    EXPECT_EQ(g_mips_harness_stops, 0u);
    EXPECT_EQ(g_dirty_ram_unsupported_midblock - midblock, 0u)
        << g_dirty_ram_last_unsupported_reason << " at " << std::hex << g_dirty_ram_last_unsupported_pc;
    EXPECT_EQ(g_dirty_ram_guard_yields - yields, 0u);
    // The counts have to match before the copy, since host_count sizes the guest buffer and a
    // shorter guest run would leave words there that it never wrote.
    ASSERT_EQ((int)cpu_.gpr[2], host_count);

    std::vector<uint32_t> guest((size_t)host_count);
    std::memcpy(guest.data(), memory_get_ram_ptr() + (kResults & 0x1FFFFFu), guest.size() * 4);
    for (int i = 0; i < host_count; ++i)
        EXPECT_EQ(guest[(size_t)i], host[(size_t)i]) << "result " << i;
    // Equal results alone would not show that the interpreter produced them; the count of
    // instructions it ran does.
    EXPECT_GT(g_dirty_ram_insns_run - insns, 1000u);
}

// The returned text becomes part of the test name, where GoogleTest takes letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Programs, InterpPrograms, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

// GuestResultsEqualTheHostBuild shows just that both builds agree. This ties the host side to a
// fixed point: 0xCBF43926 is the standard CRC-32 check value, the result for the digits 123456789.
TEST(InterpProgramsHost, Crc32TwinGivesTheCheckValue)
{
    std::vector<uint32_t> out(64);
    ASSERT_GT(prog_crc32_test_main(out.data()), 0);
    EXPECT_EQ(out[0], 0xCBF43926u);
}

} // namespace
