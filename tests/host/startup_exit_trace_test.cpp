// The exit trace: byte-exact layout, the tail of the function-call trace,
// and the stack window read without touching I/O or wrapping the peek.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "diagnostics/fntrace.h"
#include "host/exit_trace.h"
#include "machine/cpu_state.h"
#include "machine/guest_peek.h"
#include "machine/memory.h"
#include "case_names.h"
#include "disc_builder.h"
#include "startup_fixture.h"
#include "test_files.h"

namespace {

// A strict reader of the JSON subset the trace uses (objects, arrays,
// strings without escapes, unsigned integers); true when text is exactly
// one value followed by optional whitespace.
class Json {
public:
    explicit Json(const std::string& t) : t_(t) {}
    // The position is never reset, so an object answers once: after a success, a second call finds
    // no text left and returns false. Empty text fails as well.
    bool valid()
    {
        ws();
        if (!value())
            return false;
        ws();
        return i_ == t_.size();
    }

private:
    void ws()
    {
        // isspace is undefined for negative values other than EOF, so a plain char has to go
        // through unsigned char first.
        while (i_ < t_.size() && std::isspace((unsigned char)t_[i_]))
            ++i_;
    }
    // On a mismatch the whitespace is gone but the character stays, so a caller can try another
    // one, as arrays do with ',' and then ']'.
    bool eat(char c)
    {
        ws();
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool str()
    {
        if (!eat('"'))
            return false;
        // Stopping at a backslash makes the closing eat('"') fail, which is how strings with
        // escapes are refused. Text that ends inside a string fails there too.
        while (i_ < t_.size() && t_[i_] != '"' && t_[i_] != '\\')
            ++i_;
        return eat('"');
    }
    // Recursive descent: the first character picks the branch, and arrays and objects call back
    // for their elements. A minus sign, true or null matches no branch and fails.
    bool value()
    {
        ws();
        if (i_ >= t_.size())
            return false;
        const char c = t_[i_];
        if (c == '"')
            return str();
        if (std::isdigit((unsigned char)c)) {
            while (i_ < t_.size() && std::isdigit((unsigned char)t_[i_]))
                ++i_;
            return true;
        }
        if (c == '[') {
            ++i_;
            // The empty array needs its own exit because the loop demands a value on each pass.
            // That demand also refuses a trailing comma: in [1,] the comma is eaten, then value()
            // meets ']' and fails.
            if (eat(']'))
                return true;
            do {
                if (!value())
                    return false;
            } while (eat(','));
            return eat(']');
        }
        if (c == '{') {
            ++i_;
            if (eat('}'))
                return true;
            do {
                if (!str() || !eat(':') || !value())
                    return false;
            } while (eat(','));
            return eat('}');
        }
        return false;
    }
    // Held by reference, so the string must outlive the reader.
    const std::string& t_;
    size_t i_ = 0;
};

// folder_ is built before SetUp runs and has already moved the process into its directory, so the
// bare trace name given to the writer and folder_.path() lead to the same file.
class ExitTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        memory_init(folder_.retail_bios().c_str());
        std::memset(&cpu_, 0, sizeof cpu_);
        ASSERT_TRUE(fntrace_switch_on());
        // The ring's slots are not cleared. A test fills the slots it needs and then sets this
        // counter, which decides how many of them the trace shows.
        g_fntrace_seq = 0;
    }
    std::string write()
    {
        EXPECT_EQ(exit_trace_write(EXIT_TRACE_FILE, &cpu_), 0);
        return kvtest::read_file(folder_.path(EXIT_TRACE_FILE));
    }
    kvstart::Folder folder_{"exit_trace"};
    CPUState cpu_;
};

TEST_F(ExitTrace, SmallTraceIsByteExact)
{
    cpu_.pc = 0x80012345u;
    cpu_.gpr[31] = 0x80010008u;
    // 0x801FFF42 - 64 is 0x801FFF02, rounded down to 0x801FFF00. The 40 words end at 0x801FFF9C,
    // and each has its own value, so a shifted or repeated word would show.
    cpu_.gpr[29] = 0x801FFF42u; // the window starts at the word below sp - 64
    for (uint32_t i = 0; i < 40; ++i)
        psx_write_word(0x801FFF00u + 4 * i, 0xA0000000u + i);
    // The entries are given no sequence number: the 0 and 1 expected below follow from their place
    // in the count. The last member is printed as sp.
    g_fntrace_ring[0] = FnTraceEntry{7, 0x80010000u, 0x80020000u, 1, 2, 0, 0, 0, 0x801FFF00u};
    g_fntrace_ring[1] = FnTraceEntry{8, 0x80010100u, 0x80020004u, 3, 4, 0, 0, 0, 0x801FFEF0u};
    g_fntrace_seq = 2;

    std::string want = "{\n  \"final_pc\": \"0x80012345\",\n  \"final_ra\": \"0x80010008\",\n"
                       "  \"final_sp\": \"0x801FFF42\",\n  \"fntrace_seq\": 2,\n  \"tail\": [\n"
                       "    {\"seq\":0,\"frame\":7,\"target\":\"0x80010000\",\"ra\":\"0x80020000\","
                       "\"sp\":\"0x801FFF00\",\"a0\":\"0x00000001\",\"a1\":\"0x00000002\"},\n"
                       "    {\"seq\":1,\"frame\":8,\"target\":\"0x80010100\",\"ra\":\"0x80020004\","
                       "\"sp\":\"0x801FFEF0\",\"a0\":\"0x00000003\",\"a1\":\"0x00000004\"}\n"
                       "  ],\n  \"stack\": [\n";
    for (uint32_t i = 0; i < 40; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", 0x801FFF00u + 4 * i,
                      0xA0000000u + i, i < 39 ? "," : "");
        want += line;
    }
    want += "  ]\n}\n";
    const std::string got = write();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(Json(got).valid());
}

TEST_F(ExitTrace, TailHoldsTheNewestEntriesOldestFirst)
{
    struct Case {
        uint64_t seq;
        size_t entries;
        uint64_t first;
    };
    // The tail is capped at 128 entries. In the last case the oldest one shown is size + 300 - 128
    // = size + 172.
    const Case cases[] = {{0, 0, 0}, {5, 5, 0}, {128, 128, 0}, {FNTRACE_RING_SIZE + 300, 128, FNTRACE_RING_SIZE + 172}};
    for (const Case& c : cases) {
        // Below 128 the subtraction would wrap to a huge unsigned value and the loop would fill
        // nothing. The mask stands in for a modulo, which needs a ring size that is a power of
        // two.
        for (uint64_t s = c.seq >= 128 ? c.seq - 128 : 0; s < c.seq; ++s)
            g_fntrace_ring[s & (FNTRACE_RING_SIZE - 1)].target = (uint32_t)s;
        g_fntrace_seq = c.seq;
        const std::string got = write();
        EXPECT_TRUE(Json(got).valid()) << c.seq;
        // The opening quote in the pattern keeps the header's "fntrace_seq": from being counted.
        EXPECT_EQ(kvtest::count_of(got, "\"seq\":"), c.entries) << c.seq;
        if (c.entries > 0) {
            char first[64];
            std::snprintf(first, sizeof first, "{\"seq\":%llu,", (unsigned long long)c.first);
            EXPECT_NE(got.find(first), std::string::npos) << c.seq;
            char last[64];
            // Each target holds its own sequence number, so the newest entry must show seq - 1:
            // 0x00000004 for a count of 5.
            std::snprintf(last, sizeof last, "\"target\":\"0x%08X\"", (uint32_t)(c.seq - 1));
            EXPECT_NE(got.find(last), std::string::npos) << c.seq;
        } else {
            EXPECT_NE(got.find("\"tail\": [\n  ],"), std::string::npos);
        }
    }
}

TEST_F(ExitTrace, StackWindowWrapsButNeverReadsIoOrWrapsThePeek)
{
    psx_write_word(0x00000000u, 0x11111111u);
    psx_write_word(0x00000004u, 0x22222222u);
    // 8 - 64 wraps to 0xFFFFFFC8. The first 14 words reach 0xFFFFFFFC, and the other 26 start at
    // address 0, where the two non-zero words above prove that RAM was really read.
    cpu_.gpr[29] = 0x00000008u; // window from 0xFFFFFFC8: KSEG2, then RAM from 0
    const std::string got = write();
    EXPECT_TRUE(Json(got).valid());
    EXPECT_NE(got.find("{\"addr\":\"0xFFFFFFC8\",\"val\":\"0x00000000\"}"), std::string::npos);
    EXPECT_NE(got.find("{\"addr\":\"0xFFFFFFFC\",\"val\":\"0x00000000\"}"), std::string::npos);
    EXPECT_NE(got.find("{\"addr\":\"0x00000000\",\"val\":\"0x11111111\"}"), std::string::npos);
    EXPECT_NE(got.find("{\"addr\":\"0x00000004\",\"val\":\"0x22222222\"}"), std::string::npos);

    // A window over the I/O ports must not poke them: every port reads 0
    // and the bus sees no access at all.
    cpu_.gpr[29] = 0x1F801070u + 64u;
    const uint64_t before = g_mmio_access_count;
    const std::string io = write();
    EXPECT_EQ(g_mmio_access_count, before);
    EXPECT_EQ(kvtest::count_of(io, "\"val\":\"0x00000000\""), 40u);
}

// What a player or another program left at the trace's name.
struct PlantedCase {
    const char* name;
    bool fifo; // else a link to another file
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ExitTraceName : public ::testing::TestWithParam<PlantedCase> {};

// The trace replaces its own name: a FIFO there is never opened (opening
// one for writing waits for a reader, and the run never ended), and a link
// is replaced rather than written through (the file it named was
// overwritten with the trace).
TEST_P(ExitTraceName, IsReplacedNeverOpened)
{
    const PlantedCase& c = GetParam();
    kvstart::Folder folder("exit_trace_name");
    memory_init(folder.retail_bios().c_str());
    const std::string name = folder.path(EXIT_TRACE_FILE);
    const std::string other = folder.path("notes.txt");
    kvtest::write_text(other, "the player's own notes");
    if (c.fifo)
        ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
    else
        ASSERT_EQ(symlink(other.c_str(), name.c_str()), 0);
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30); // a write that waits for ever ends the child with SIGALRM
        CPUState cpu;
        std::memset(&cpu, 0, sizeof cpu);
        cpu.pc = 0x80012345u;
        // _exit skips exit handlers and the rest of the test, so the child cannot remove the
        // folder that the parent still has to inspect. Status 3 marks a failed write.
        _exit(exit_trace_write(EXIT_TRACE_FILE, &cpu) == 0 ? 0 : 3);
    }
    // Checked before waiting, because waitpid with -1 would wait for any child.
    ASSERT_GT(pid, 0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kvtest::read_file(other), "the player's own notes");
    struct stat st;
    // lstat looks at the name itself. stat would follow a surviving link to notes.txt, report a
    // regular file and let the check pass.
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string got = kvtest::read_file(name);
    EXPECT_TRUE(Json(got).valid()) << got;
    EXPECT_NE(got.find("\"final_pc\": \"0x80012345\""), std::string::npos);
    // No temporary file is left beside it.
    for (const std::string& entry : kvtest::list_dir(folder.dir()))
        EXPECT_EQ(entry.find(".tmp"), std::string::npos) << entry;
}

INSTANTIATE_TEST_SUITE_P(Planted, ExitTraceName,
                         ::testing::Values(PlantedCase{"Fifo", true}, PlantedCase{"LinkToAnotherFile", false}),
                         kvtest::CaseName());

TEST(GuestPeek, ReadsMemoryOnlyAndReportsWhatItCouldNotRead)
{
    kvstart::Folder folder("guest_peek");
    memory_init(folder.retail_bios().c_str());
    psx_write_word(0x80000100u, 0xCAFEF00Du);
    psx_write_word(0x1F800010u, 0x0BADBEEFu);
    uint8_t* bios = memory_get_bios_ptr();
    uint32_t rom_word;
    std::memcpy(&rom_word, bios + 0x100, 4);
    struct Case {
        uint32_t addr;
        int32_t ok;
        uint32_t val;
    };
    // The first three addresses reach one RAM word: 0x00600100 is three 2 MB mirrors up.
    // 0x80000102 is rounded down to its word. The scratchpad answers at 0x1F800010 but not at
    // 0xBF800010.
    const Case cases[] = {
        {0x80000100u, 1, 0xCAFEF00Du}, {0xA0000100u, 1, 0xCAFEF00Du}, {0x00600100u, 1, 0xCAFEF00Du},
        {0x80000102u, 1, 0xCAFEF00Du}, {0x1F800010u, 1, 0x0BADBEEFu}, {0xBF800010u, 0, 0},
        {0xBFC00100u, 1, rom_word},    {0x1F801070u, 0, 0},           {0xFFFE0130u, 0, 0},
        {0x20000000u, 0, 0},           {0x00800000u, 0, 0},
    };
    for (const Case& c : cases) {
        // The non-zero start value shows that a refused peek stores 0 itself.
        uint32_t v = 0x12345678u;
        EXPECT_EQ(psx_guest_peek_word(c.addr, &v), c.ok) << std::hex << c.addr;
        EXPECT_EQ(v, c.val) << std::hex << c.addr;
    }
}

} // namespace
