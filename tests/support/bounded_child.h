// A reader that might wait or read without end runs in a forked child with
// a time bound: the case fails at the bound instead of hanging the suite.
#ifndef KESTROVAN_TESTS_SUPPORT_BOUNDED_CHILD_H
#define KESTROVAN_TESTS_SUPPORT_BOUNDED_CHILD_H

#include <functional>
#include <string>

namespace kvtest {

// Runs body in a forked child, with its standard error sent to
// stderr_file when one is named, and hands back the text body returned.
// False when the child did not end within timeout_ms (it is then killed)
// or returned nothing.
bool run_bounded_child(const std::function<std::string()>& body, int timeout_ms, std::string& report,
                       const std::string& stderr_file = "");

} // namespace kvtest

#endif
