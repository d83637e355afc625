// Linked into every test executable: each test gets the environment and
// the working folder the process started with, whatever the tests before it
// set, removed or entered, and no bus pointer into a CPU context that died
// with an earlier test, so a whole test binary behaves like one test per
// process. Module state is the modules' business (their init brings it
// back); the variables, the folder and the test's own contexts are ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

#include "machine/interrupts.h"
#include "machine/memory.h"

extern char** environ;

namespace {

std::map<std::string, std::string> current_environment()
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            vars.emplace(std::string(*e, (size_t)(eq - *e)), std::string(eq + 1));
    }
    return vars;
}

class RestoreProcessState : public ::testing::EmptyTestEventListener {
public:

    void OnTestStart(const ::testing::TestInfo&) override
    {
        saved_ = current_environment();
        char buf[4096];
        cwd_ = getcwd(buf, sizeof buf) ? buf : "";
    }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        const std::map<std::string, std::string> now = current_environment();
        for (const auto& [name, value] : now)
            if (saved_.find(name) == saved_.end())
                unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) {
            auto it = now.find(name);
            if (it == now.end() || it->second != value)
                setenv(name.c_str(), value.c_str(), 1);
        }
        if (!cwd_.empty() && chdir(cwd_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << cwd_;
        // Tests install SR and CAUSE pointers into contexts they own.
        memory_set_sr_ptr(nullptr);
        psx_irq_set_cause_ptr(nullptr);
    }

private:
    std::map<std::string, std::string> saved_;
    std::string cwd_;
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreProcessState);
    return true;
}();

} // namespace
