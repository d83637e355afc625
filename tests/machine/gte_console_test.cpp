// The geometry coprocessor against results recorded on a console: every
// case of tests/data/gte/console_vectors.txt goes through the register
// writes, the command and the read-backs in the order the recording used.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "machine/cpu_state.h"
#include "machine/gte.h"
#include "machine/psx_cycles.h"

namespace {

struct ConsoleCase {
    std::string name;
    uint32_t command; // 0xFFFFFFFF: register transfers only
    // Indexes 0 to 31 are data registers, 32 to 63 are control registers 0 to 31.
    uint32_t before[64];
    uint32_t after[64];
};

std::string trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    const size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Succeeds only with exactly count hex words: a missing or unreadable one fails, and so does
// anything left over.
bool read_words(const std::string& field, uint32_t* out, int count)
{
    std::istringstream ss(field);
    for (int i = 0; i < count; ++i)
        if (!(ss >> std::hex >> out[i]))
            return false;
    std::string extra;
    return !(ss >> extra);
}

// On failure the list is empty and error holds the reason. Cases read before a malformed line are
// dropped too, so a partial list cannot look complete.
std::vector<ConsoleCase> load_cases(std::string* error)
{
    std::vector<ConsoleCase> cases;
    std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/gte/console_vectors.txt");
    if (!in.good()) {
        *error = "cannot open the vector file";
        return cases;
    }
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream ss(line);
        std::string f;
        while (std::getline(ss, f, '|'))
            fields.push_back(f);
        ConsoleCase c{};
        bool ok = fields.size() == 4;
        if (ok) {
            c.name = trim(fields[0]);
            ok = read_words(fields[1], &c.command, 1) && read_words(fields[2], c.before, 64) &&
                 read_words(fields[3], c.after, 64);
        }
        if (!ok) {
            *error = "malformed line " + std::to_string(line_no);
            return {};
        }
        cases.push_back(c);
    }
    return cases;
}

void write_register(CPUState* cpu, int r, uint32_t value)
{
    if (r < 32)
        gte_write_data(cpu, (uint32_t)r, value);
    else
        gte_write_ctrl(cpu, (uint32_t)(r - 32), value);
}

uint32_t read_register(CPUState* cpu, int r)
{
    return r < 32 ? gte_read_data(cpu, (uint32_t)r) : gte_read_ctrl(cpu, (uint32_t)(r - 32));
}

// Cases whose result the runtime deliberately keeps different from the
// console, each with its reason. None today.
const std::set<std::string> kKnownDifferences = {};

TEST(GteConsole, EveryRecordedCaseMatchesTheConsole)
{
    std::string error;
    const std::vector<ConsoleCase> cases = load_cases(&error);
    ASSERT_TRUE(error.empty()) << error;
    // Pins the size of the recording, so lost cases cannot pass as success.
    ASSERT_EQ(cases.size(), 1150u);

    int failures = 0;
    for (const ConsoleCase& k : cases) {
        // Restarts the clock so that a case does not inherit cycle state from the one before.
        psx_cycles_reset_for_boot();
        CPUState cpu;
        std::memset(&cpu, 0, sizeof cpu);
        // After the memset this field would name register 0 as having a load pending.
        cpu.pending_load_reg = PSX_NO_REG;
        for (int r = 0; r < 64; ++r)
            write_register(&cpu, r, 0);
        // The ascending order matters because some writes have side effects: data register 15
        // pushes the screen-coordinate queue held in 12 to 14, so another order could leave other
        // values.
        for (int r = 0; r < 64; ++r)
            write_register(&cpu, r, k.before[r]);
        if (k.command != 0xFFFFFFFFu)
            gte_execute(&cpu, k.command & 0x1FFFFFFu);

        std::ostringstream diff;
        // Differences are gathered over all 64 registers first, so one failure message shows
        // everything that is wrong with a case.
        for (int r = 0; r < 64; ++r) {
            const uint32_t got = read_register(&cpu, r);
            if (got != k.after[r])
                diff << " " << (r < 32 ? "data " : "ctrl ") << (r & 31) << ": got " << std::hex << got
                     << " want " << k.after[r] << std::dec << ";";
        }
        const bool differs = !diff.str().empty();
        // A listed case must still differ, so an entry that no longer applies fails here instead
        // of hiding a later change.
        if (kKnownDifferences.count(k.name)) {
            EXPECT_TRUE(differs) << k.name << " is listed as a known difference but now matches";
            continue;
        }
        if (differs) {
            ++failures;
            ADD_FAILURE() << k.name << ":" << diff.str();
        }
    }
    EXPECT_EQ(failures, 0);
}

} // namespace
