// What a test reads back of its own standard output or error.
//
// From construction until text() the stream goes to a file without a name
// (a memfd): a process killed mid-capture leaves nothing behind, and
// captures share nothing with other programs. A test that ends before it
// reads its capture (a failed ASSERT, a skip, an exception) gets the stream
// back when the object goes, with what was captured written through to it,
// so the next capture starts on the real stream and nothing said is lost.
// Every capture in tests goes through here (scripts/check_captures.py):
// googletest's own capture stays open past an ASSERT that returns, and the
// next test that captures then aborts the whole program.
#ifndef KESTROVAN_TESTS_SUPPORT_CAPTURED_OUTPUT_H
#define KESTROVAN_TESTS_SUPPORT_CAPTURED_OUTPUT_H

#include <unistd.h>

#include <string>

namespace kvtest {

class CapturedOutput {
public:
    explicit CapturedOutput(int fd);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Ends the capture on the first call and returns what the stream took
    // meanwhile; later calls return the same text.
    std::string text();

private:
    void end();

    int fd_;
    int saved_ = -1; // the stream as it was, put back at the end
    int file_ = -1;  // where the stream goes meanwhile
    bool ended_ = false;
    std::string text_;
};

class CapturedStdout : public CapturedOutput {
public:
    CapturedStdout() : CapturedOutput(STDOUT_FILENO) {}
};

class CapturedStderr : public CapturedOutput {
public:
    CapturedStderr() : CapturedOutput(STDERR_FILENO) {}
};

} // namespace kvtest

#endif
