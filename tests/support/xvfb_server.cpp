#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "child_wait.h"
#include "test_files.h"

namespace kvtest {

namespace {

// The server's start is waited for as a sign, however long a loaded
// machine takes (it compiles its keymap in a child of its own); a server
// that fails closes the pipe and is seen at once.
constexpr int kStartTimeoutMs = (int)std::chrono::duration_cast<std::chrono::milliseconds>(kChildSafety).count();

void put_u16(std::string& out, size_t v)
{
    out.push_back((char)((v >> 8) & 0xFF));
    out.push_back((char)(v & 0xFF));
}

void put_field(std::string& out, const std::string& s)
{
    put_u16(out, s.size());
    out += s;
}

// One Xauthority entry that matches any address and display number
// (family 0xFFFF, empty number), so the cookie can be written before the
// server has chosen its display.
bool write_auth_file(const std::string& path, std::string* why)
{
    unsigned char cookie[16];
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    if (!rnd.read(reinterpret_cast<char*>(cookie), sizeof cookie)) {
        *why = "cannot read /dev/urandom for the X cookie";
        return false;
    }
    std::string entry;
    put_u16(entry, 0xFFFF);
    put_field(entry, "");
    put_field(entry, "");
    put_field(entry, "MIT-MAGIC-COOKIE-1");
    put_field(entry, std::string(reinterpret_cast<char*>(cookie), sizeof cookie));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, entry.data(), entry.size()) != (ssize_t)entry.size()) {
        if (fd >= 0)
            close(fd);
        *why = "cannot write " + path;
        return false;
    }
    close(fd);
    return true;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

// Each test of a whole test binary gets back the environment it started
// with, so every start points the variables at the running server again.
void XvfbServer::point_environment() const
{
    const std::string disp = ":" + std::to_string(display_);
    setenv("DISPLAY", disp.c_str(), 1);
    setenv("XAUTHORITY", (dir_ + "/Xauthority").c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("LP_NUM_THREADS", "2", 1);
}

std::string XvfbServer::start()
{
    if (pid_ > 0) {
        point_environment();
        return "";
    }
    owner_ = getpid();
    dir_ = make_temp_dir("xvfb");
    const std::string auth = dir_ + "/Xauthority", log = dir_ + "/xvfb.log";
    std::string why;
    if (!write_auth_file(auth, &why))
        return why;

    // The server writes its display number on descriptor 3. It gets no
    // other descriptor of this program: those it inherited (a test
    // driver's output pipes among them) would hold the driver waiting for
    // as long as a server outlived a test that crashed.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int ready[2] = {-1, -1};  // closes at exec; carries errno when the exec fails
    if (in < 0 || out < 0 || pipe2(ready, O_CLOEXEC) != 0) {
        for (const int fd : {fds[0], fds[1], in, out, ready[0], ready[1]})
            if (fd >= 0)
                close(fd);
        return "cannot set up Xvfb's descriptors: " + std::string(std::strerror(errno));
    }
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-auth", auth.c_str(),
                          "-screen", "0", "1920x1200x24", "-noreset", nullptr};
    // The server ends with the thread that started it (the test program's
    // main thread), however that ends: a crash runs no destructor.
    const bool on_main_thread = gettid() == getpid();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The server gets the stop signals whatever the starting thread
        // blocks (the runtime's threads block them, and a death test's
        // child begins with its starter's mask): a blocked TERM would leave
        // it to a KILL, which leaves its socket in the X servers' folder.
        sigset_t none;
        sigemptyset(&none);
        if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
            _exit(127);
        if (on_main_thread && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent))
            _exit(127);
        int err = 0;
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || dup2(fds[1], 3) < 0 ||
            dup2(ready[1], 4) < 0 || fcntl(4, F_SETFD, FD_CLOEXEC) != 0 || close_range(5, ~0u, 0) != 0)
            err = errno;
        // A descriptor already in its place kept its close-on-exec mark.
        for (int fd = 0; err == 0 && fd < 4; fd++)
            if (fcntl(fd, F_SETFD, 0) != 0)
                err = errno;
        if (err == 0) {
            execvp("Xvfb", const_cast<char* const*>(argv));
            err = errno;
        }
        (void)!write(4, &err, sizeof err);
        _exit(127);
    }
    const int fork_err = errno;
    for (const int fd : {fds[1], in, out, ready[1]})
        close(fd);
    int exec_err = pid < 0 ? fork_err : 0;
    if (pid > 0) {
        ssize_t n;
        while ((n = read(ready[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
        }
        if (n != (ssize_t)sizeof exec_err)
            exec_err = 0;
    }
    close(ready[0]);
    if (exec_err != 0) {
        close(fds[0]);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        return std::string("cannot start Xvfb (is the xvfb package installed?): ") + std::strerror(exec_err);
    }
    pid_ = pid;

    // The server writes its display number once it accepts connections.
    std::string number;
    bool done = false;
    while (!done) {
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, kStartTimeoutMs);
        if (ready <= 0)
            break;
        char c;
        const ssize_t n = read(fds[0], &c, 1);
        if (n <= 0)
            break;
        if (c == '\n')
            done = true;
        else
            number.push_back(c);
    }
    close(fds[0]);
    if (!done || number.empty()) {
        const std::string msg = "Xvfb did not start: " + file_text(log);
        stop();
        return msg;
    }
    display_ = std::atoi(number.c_str());
    point_environment();
    return "";
}

void XvfbServer::stop()
{
    // A death test's child runs the static destructors too when it exits:
    // only the process that started the server may stop it.
    if (owner_ != getpid())
        return;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    display_ = -1;
    if (!dir_.empty()) {
        remove_tree(dir_);
        dir_.clear();
    }
}

XvfbServer& XvfbEnvironment::server()
{
    static XvfbServer s;
    return s;
}

std::string XvfbEnvironment::ensure() { return server().start(); }

void XvfbEnvironment::TearDown() { server().stop(); }

} // namespace kvtest
