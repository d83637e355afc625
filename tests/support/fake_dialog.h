// A stand-in for zenity / kdialog: a script placed in a folder that tests
// put on PATH. Each run records its argument vector and prints the next
// prepared answer; an answer of "CANCEL" (or running out of answers) exits
// with status 1 as the real tools do when the player cancels, and "HOLD"
// stays on screen, as a player who has not answered yet keeps it (its
// process id recorded; it ends only when it is killed).
#ifndef KESTROVAN_TESTS_SUPPORT_FAKE_DIALOG_H
#define KESTROVAN_TESTS_SUPPORT_FAKE_DIALOG_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

class FakeDialog {
public:
    // Writes dir/<program> and sets PATH to dir alone until destroyed, when
    // the PATH of before comes back (later tests start real programs).
    FakeDialog(const std::string& dir, const char* program, const std::vector<std::string>& answers);
    ~FakeDialog();
    FakeDialog(const FakeDialog&) = delete;
    FakeDialog& operator=(const FakeDialog&) = delete;
    // Number of runs so far.
    int runs() const;
    // The process id of run n (1-based) that holds, once it is recorded; 0
    // when none came.
    pid_t held(int n) const;
    // The argument vector of run n (1-based), program path first.
    std::vector<std::string> args(int n) const;
    // LC_ALL as run n found it (empty when it was not set).
    std::string locale(int n) const;

private:
    std::string dir_;
    bool had_path_ = false;
    std::string old_path_;
};

} // namespace kvtest

#endif
