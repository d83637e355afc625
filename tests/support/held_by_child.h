// A file or folder that another process holds, as a live writer or install
// holds the one it is making: a forked child takes the hold, says so, and
// keeps it until it is killed, as a killed program would be.
#ifndef KESTROVAN_TESTS_SUPPORT_HELD_BY_CHILD_H
#define KESTROVAN_TESTS_SUPPORT_HELD_BY_CHILD_H

#include <sys/types.h>

#include <functional>

namespace kvtest {

class HeldByChild {
public:
    // hold runs in the child (system calls only: the test process may have
    // threads) and answers whether it took the hold.
    explicit HeldByChild(const std::function<bool()>& hold);
    ~HeldByChild() { kill(); }
    HeldByChild(const HeldByChild&) = delete;
    HeldByChild& operator=(const HeldByChild&) = delete;
    // The child took the hold and still has it.
    bool held() const { return held_; }
    // Kills the child and waits for it: what it held is then held no more.
    void kill();

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

} // namespace kvtest

#endif
