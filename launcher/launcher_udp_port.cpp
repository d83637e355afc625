/*
 * Finds UDP ports that can be bound and reads or rewrites the port in endpoint texts. The port
 * functions call lng_net_startup and then ask probe, which counts a result of exactly 1 as free;
 * the endpoint functions work on text alone. The start flag is the one piece of shared state and
 * has no lock.
 */
#include "launcher/launcher_udp_port.h"

#include <cstdio>
#include <cstring>

#include "platform/socket.h"

namespace {
// The sockets need no start-up on this platform; the flag keeps the
// start-once results callers may look at.
bool s_net_started = false;

bool probe(int port) { return platform_udp_port_bindable(port) == 1; }
} // namespace

int lng_net_startup(void)
{
    if (s_net_started)
        return 1;
    s_net_started = true;
    return 0;
}

int launcher_udp_port_available(int port)
{
    if (port < 1 || port > 65535)
        return 0;
    lng_net_startup();
    return probe(port) ? 1 : 0;
}

int launcher_udp_find_free_port(int start_port, int count)
{
    if (start_port < 1 || start_port > 65535)
        start_port = LAUNCHER_UDP_DEFAULT_PORT;
    if (count <= 0)
        count = LAUNCHER_UDP_SEARCH_SPAN;
    lng_net_startup();
    for (int i = 0; i < count; i++) {
        const int port = start_port + i;
        // A start of 65530 with a count of 32 tries six ports and then gives -1.
        if (port > 65535)
            break;
        if (probe(port))
            return port;
    }
    return -1;
}

int launcher_udp_prepare_guest_bind(char* buf, size_t size)
{
    lng_net_startup();
    for (int i = 0; i < LAUNCHER_UDP_GUEST_SPAN; i++) {
        const int port = LAUNCHER_UDP_GUEST_FIRST + i;
        if (!probe(port))
            continue;
        if (!buf || size < 16)
            return -1;
        const int n = std::snprintf(buf, size, "0.0.0.0:%d", port);
        return n > 0 && (size_t)n < size ? 0 : -1;
    }
    return -1;
}

int launcher_endpoint_port(const char* endpoint)
{
    if (!endpoint || !*endpoint)
        return LAUNCHER_UDP_DEFAULT_PORT;
    const char* colon = std::strrchr(endpoint, ':');
    if (!colon || !colon[1])
        return LAUNCHER_UDP_DEFAULT_PORT;
    const char* p = colon + 1;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Digits accumulate only while the value can still be a port, so a long
    // run of digits reads as out of range instead of overflowing.
    long value = 0;
    // Reading stops at the first other character, so "host:80abc" gives 80, while "host:abc" stays
    // at 0 and becomes the default.
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > 65535) {
            value = 0;
            break;
        }
    }
    if (negative || value < 1 || value > 65535)
        return LAUNCHER_UDP_DEFAULT_PORT;
    return (int)value;
}

int launcher_endpoint_set_port(char* buf, size_t size, int port)
{
    if (!buf || size < 4 || port < 1 || port > 65535)
        return -1;
    char host[64];
    // Only the buffer's own bytes count, terminated or not.
    const size_t total = strnlen(buf, size);
    size_t len = total;
    // Searching from the end keeps earlier colons in the host: "[::1]:7000" splits after the
    // bracket. Without a colon the whole text is the host.
    for (size_t i = total; i-- > 0;)
        if (buf[i] == ':') {
            len = i;
            break;
        }
    if (len > sizeof host - 1)
        len = sizeof host - 1;
    // The host is copied out first because snprintf writes into the same buffer, and its source
    // and target must not overlap.
    std::memcpy(host, buf, len);
    host[len] = '\0';
    const int n = std::snprintf(buf, size, "%s:%d", host[0] ? host : "0.0.0.0", port);
    return n > 0 && (size_t)n < size ? 0 : -1;
}
