// Linked into every test executable: each test gets the environment and
// the working folder the process started with, whatever the tests before it
// set, removed or entered, and no bus pointer into a CPU context that died
// with an earlier test, so a whole test binary behaves like one test per
// process. Module state is the modules' business (their init brings it
// back); the variables, the folder and the test's own contexts are ours.
// The working folder is a scratch folder of the process's own, removed at
// exit: the runtime writes its run report and heartbeat there, and a test
// binary started from the source tree must leave nothing behind.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

#include "machine/interrupts.h"
#include "machine/memory.h"
#include "test_files.h"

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

std::string g_scratch;
pid_t g_scratch_owner = 0;

void remove_scratch()
{
    // Children forked by tests run this too when they exit. A thread that
    // still writes in the working folder (the freeze heartbeat) writes
    // below TMPDIR from now on, where a leftover is seen, never in /.
    if (getpid() == g_scratch_owner && !g_scratch.empty() && chdir(kvtest::temp_root().c_str()) == 0)
        kvtest::remove_tree(g_scratch);
}

const bool kRegistered = [] {
    // The character type from the environment, as the program takes it
    // when it starts (platform_locale_init, which still sets its UTF-8
    // fallback when SDL opens a display): what folds or classifies a name
    // is tried under the player's locale. A run that must be in a given
    // one (tests/scripts/locale_table.py, a Turkish one) names it in
    // KV_TEST_LOCALE, and ends here when it is not there.
    const char* ctype = std::setlocale(LC_CTYPE, "");
    if (const char* want = std::getenv("KV_TEST_LOCALE")) {
        if (!ctype || std::strcmp(ctype, want) != 0) {
            std::fprintf(stderr, "kestrovan tests: LC_CTYPE is %s, not %s as KV_TEST_LOCALE asks\n",
                         ctype ? ctype : "not set (the environment's locale is not there)", want);
            std::exit(1);
        }
        std::fprintf(stderr, "kestrovan tests: LC_CTYPE is %s\n", ctype);
    }
    // Registered before anything a test installs, so it runs after the
    // runtime's own exit handlers have written their files.
    // What googletest's TempDir() answers lies below TMPDIR too. Its
    // captures of output (Debian's 1.12) go to /tmp whatever this says: a
    // test that dies mid-capture leaves one there, and scripts/test.sh
    // names it.
    if (!std::getenv("TEST_TMPDIR"))
        setenv("TEST_TMPDIR", kvtest::temp_root().c_str(), 1);
    g_scratch = kvtest::make_temp_dir("cwd");
    if (chdir(g_scratch.c_str()) != 0)
        std::abort();
    g_scratch_owner = getpid();
    std::atexit(remove_scratch);
    ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreProcessState);
    return true;
}();

} // namespace
