// A process a test crashes on purpose (a signal it raises or is sent, an
// abort the test waits for) leaves no core file. Where the core limit is
// raised (ulimit -c unlimited, a developer's shell) the kernel would write
// one into the crashing process's working folder: beside the files the test
// then lists, into a scratch folder that must end empty, and large, one per
// crash.
#ifndef KESTROVAN_TESTS_SUPPORT_CORE_FILES_H
#define KESTROVAN_TESTS_SUPPORT_CORE_FILES_H

#include <sys/resource.h>

namespace kvtest {

// For a forked child before it crashes: no core file from it, nor from the
// programs it then runs.
inline void forbid_core_files()
{
    struct rlimit none = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
}

// For the span of a test whose crashing children are started by the code
// under test: the test process's own limit is lowered, so that every child
// started meanwhile inherits it, and put back at the end. Only the soft
// limit changes, so it can be raised again.
class NoCoreFiles {
public:
    NoCoreFiles()
    {
        saved_ok_ = getrlimit(RLIMIT_CORE, &saved_) == 0;
        struct rlimit off = saved_;
        off.rlim_cur = 0;
        if (saved_ok_)
            (void)setrlimit(RLIMIT_CORE, &off);
    }
    ~NoCoreFiles()
    {
        if (saved_ok_)
            (void)setrlimit(RLIMIT_CORE, &saved_);
    }
    NoCoreFiles(const NoCoreFiles&) = delete;
    NoCoreFiles& operator=(const NoCoreFiles&) = delete;

private:
    struct rlimit saved_ = {};
    bool saved_ok_ = false;
};

} // namespace kvtest

#endif
