// An X server of our own for tests and benchmarks that need a real window
// system: Xvfb on a display number it picks itself (-displayfd), local
// connections only (-nolisten tcp) behind a fresh authorization cookie,
// with Mesa's software drivers selected. A missing server fails the run.
#ifndef KESTROVAN_TESTS_SUPPORT_XVFB_SERVER_H
#define KESTROVAN_TESTS_SUPPORT_XVFB_SERVER_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace kvtest {

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { stop(); }

    // Starts the server (unless it runs) and points DISPLAY, XAUTHORITY,
    // LIBGL_ALWAYS_SOFTWARE=1 and LP_NUM_THREADS=2 at it. Returns "" on
    // success, else why it could not.
    std::string start();
    // Stops the server and removes its files (nothing when not started).
    void stop();
    int display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    void point_environment() const;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    int display_ = -1;
    std::string dir_;
};

// One server for the whole test program, started by the first test that
// needs it (a server that cannot start fails that test) and stopped when
// the program's tests end.
class XvfbEnvironment : public testing::Environment {
public:
    void TearDown() override;
    static XvfbServer& server();
    // Starts the shared server unless it runs; "" or why it cannot.
    static std::string ensure();
};

} // namespace kvtest

#endif
