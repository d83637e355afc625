// Waiting for the sign that something happened (a thread or child ran, a
// stand-in tool was started, a server answers), not for a time: a loaded
// machine may take seconds to start what a quiet one starts at once. The
// bound, kChildSafety, only keeps a broken build from hanging the suite.
#ifndef KESTROVAN_TESTS_SUPPORT_SIGN_WAIT_H
#define KESTROVAN_TESTS_SUPPORT_SIGN_WAIT_H

#include <chrono>
#include <thread>

#include "child_wait.h"

namespace kvtest {

// Calls done until it says true; whether it did within kChildSafety.
template <typename Done>
bool wait_for_sign(Done done)
{
    const auto until = std::chrono::steady_clock::now() + kChildSafety;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kvtest

#endif
