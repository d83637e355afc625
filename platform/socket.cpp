/*
 * Wraps the system's socket calls behind plain integer handles, for serving clients on the same
 * machine. A caller opens a listening handle, waits on it together with its connections, accepts,
 * then receives and sends. No state is kept here, so the caller owns the handles it gets and must
 * close them. Calls that can block start again when a signal interrupts them.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int32_t platform_tcp_listen_loopback(int32_t port, int32_t backlog, int32_t* err, int32_t* failed_step)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err)
            *err = errno;
        if (failed_step)
            *failed_step = 0;
        return -1;
    }
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which platform_tcp_local_port then reads back.
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        // errno is copied before close, which could overwrite it.
        if (err)
            *err = errno;
        if (failed_step)
            *failed_step = 1;
        ::close(fd);
        return -1;
    }
    return fd;
}

int32_t platform_tcp_local_port(int32_t handle)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (handle < 0 || ::getsockname(handle, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

int32_t platform_tcp_accept(int32_t listen_handle)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd;
    do {
        fd = ::accept4(listen_handle, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    /* Bound to 127.0.0.1 only, yet a peer outside 127/8 must never be
     * served (a wrong address in a future change, or an odd routing setup). */
    if (len < sizeof peer || peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != 127u) {
        ::close(fd);
        return -2;
    }
    return fd;
}

int32_t platform_tcp_wait_readable(const int32_t* handles, int32_t count, int32_t timeout_ms, uint8_t* ready)
{
    if (!handles || !ready || count <= 0 || count > 256)
        return -1;
    pollfd fds[256];
    for (int32_t i = 0; i < count; ++i) {
        // poll skips a negative descriptor and leaves its revents 0, so a handle of -1 is never
        // reported ready.
        fds[i].fd = handles[i];
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    int r;
    do {
        r = ::poll(fds, (nfds_t)count, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // Hang-ups and errors count as ready, so the caller's next recv meets them at once. After a
    // time-out or a failed poll, every flag is 0.
    for (int32_t i = 0; i < count; ++i)
        ready[i] = r > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0;
    return r;
}

int64_t platform_tcp_recv(int32_t handle, void* buf, size_t n)
{
    ssize_t r;
    do {
        r = ::recv(handle, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : (int64_t)r;
}

int64_t platform_tcp_send(int32_t handle, const void* buf, size_t n)
{
    ssize_t r;
    do {
        // The count may be short of n; sending the rest is up to the caller.
        r = ::send(handle, buf, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : (int64_t)r;
}

void platform_tcp_set_timeouts(int32_t handle, int32_t send_ms, int32_t recv_ms)
{
    timeval tv{};
    tv.tv_sec = send_ms / 1000;
    // 1500 ms becomes 1 s and 500000 us, as tv_usec must stay below a full second.
    tv.tv_usec = (send_ms % 1000) * 1000;
    (void)::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    tv.tv_sec = recv_ms / 1000;
    tv.tv_usec = (recv_ms % 1000) * 1000;
    (void)::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void platform_tcp_shutdown(int32_t handle)
{
    if (handle >= 0)
        (void)::shutdown(handle, SHUT_RDWR);
}

void platform_tcp_close(int32_t handle)
{
    if (handle >= 0)
        ::close(handle);
}

int32_t platform_udp_port_bindable(int32_t port)
{
    // Port 0 is refused because binding to it takes whichever port is free and says nothing about
    // a particular one.
    if (port < 1 || port > 65535)
        return 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    return rc == 0 ? 1 : 0;
}
