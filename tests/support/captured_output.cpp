#include "captured_output.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvtest {

namespace {

void write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}

} // namespace

CapturedOutput::CapturedOutput(int fd) : fd_(fd)
{
    // What is still buffered belongs before the capture.
    std::fflush(nullptr);
    file_ = memfd_create("kv-captured-output", MFD_CLOEXEC);
    saved_ = file_ < 0 ? -1 : fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (file_ < 0 || saved_ < 0 || dup2(file_, fd_) < 0) {
        ADD_FAILURE() << "cannot capture file descriptor " << fd_ << ": " << std::strerror(errno);
        if (saved_ >= 0)
            ::close(saved_);
        if (file_ >= 0)
            ::close(file_);
        saved_ = file_ = -1;
        ended_ = true;
    }
}

CapturedOutput::~CapturedOutput()
{
    if (ended_)
        return;
    end();
    // The test ended before it read what it captured: say it where it was
    // meant to go, since it may be why the test failed.
    if (!text_.empty())
        write_all(fd_, "(captured, not read by the test:)\n" + text_ + (text_.back() == '\n' ? "" : "\n"));
}

std::string CapturedOutput::text()
{
    if (!ended_)
        end();
    return text_;
}

void CapturedOutput::end()
{
    ended_ = true;
    std::fflush(nullptr);
    while (dup2(saved_, fd_) < 0 && errno == EINTR) {
    }
    ::close(saved_);
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(file_, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text_.append(buf, (size_t)n);
        at += n;
    }
    ::close(file_);
    saved_ = file_ = -1;
}

} // namespace kvtest
