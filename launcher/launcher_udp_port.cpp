// Port probes bind and close at once; endpoint texts are host ":" port
// where only the last colon counts (a bracketed IPv6 host keeps its own).
#include "launcher/launcher_udp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int32_t s_net_started = 0;

bool probe(int32_t port)
{
    if (port < 1 || port > 65535)
        return false;
    lng_net_startup();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return false;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const int r = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    close(fd);
    return r == 0;
}

} // namespace

int32_t lng_net_startup(void)
{
    // POSIX sockets need no start-up; the flag keeps the once semantics.
    if (s_net_started)
        return 1;
    s_net_started = 1;
    return 0;
}

int32_t launcher_udp_port_available(int32_t port) { return probe(port) ? 1 : 0; }

int32_t launcher_udp_find_free_port(int32_t start, int32_t count)
{
    if (start < 1 || start > 65535)
        start = 7777;
    if (count <= 0)
        count = 32;
    for (int32_t i = 0; i < count; i++) {
        const int32_t port = start + i;
        if (port > 65535)
            break;
        if (probe(port))
            return port;
    }
    return -1;
}

int32_t launcher_udp_prepare_guest_bind(char* buf, size_t size)
{
    for (int32_t port = 7778; port <= 7809; port++) {
        if (!probe(port))
            continue;
        if (!buf || size < 16)
            return -1;
        const int n = std::snprintf(buf, size, "0.0.0.0:%d", port);
        return n > 0 && (size_t)n < size ? 0 : -1;
    }
    return -1;
}

int32_t launcher_endpoint_port(const char* text)
{
    if (!text || !*text)
        return 7777;
    const char* colon = std::strrchr(text, ':');
    if (!colon || !colon[1])
        return 7777;
    const long v = std::strtol(colon + 1, nullptr, 10);
    return v >= 1 && v <= 65535 ? (int32_t)v : 7777;
}

int32_t launcher_endpoint_set_port(char* buf, size_t size, int32_t port)
{
    if (!buf || size < 4 || port < 1 || port > 65535)
        return -1;
    char host[64];
    const char* colon = std::strrchr(buf, ':');
    size_t len = colon ? (size_t)(colon - buf) : std::strlen(buf);
    if (len > 63)
        len = 63;
    std::memcpy(host, buf, len);
    host[len] = '\0';
    if (!host[0])
        std::strcpy(host, "0.0.0.0");
    const int n = std::snprintf(buf, size, "%s:%d", host, port);
    return n > 0 && (size_t)n < size ? 0 : -1;
}
