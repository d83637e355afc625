// Runs a piece of a test in a forked child whose working folder is given.
#pragma once

#include <functional>
#include <string>

namespace dbgtest {

// Runs fn in a child process whose working folder is dir; a child that
// returns from fn exits with end_status (99: the folder could not be
// entered). A child that crashes leaves no core file. The wait status.
int run_child(const std::string& dir, const std::function<void()>& fn, int end_status);
// The same without waiting: the child's id, for a test that talks to the
// child or signals it before it waits for it.
int start_child(const std::string& dir, const std::function<void()>& fn, int end_status);

}  // namespace dbgtest
