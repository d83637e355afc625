// Arbitrary bytes as endpoint texts ("host:port", typed by the player or
// handed over by a lobby): the port reader answers a port in 1..65535, and
// the rewriter keeps to the buffer it is given, terminated, with a result
// that says whether the text fitted. The first byte sizes the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher/launcher_udp_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t cap = (size_t)data[0] + 1;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    const int port = launcher_endpoint_port(text.data());
    if (port < 1 || port > 65535)
        std::abort();

    // The rewriter on a buffer of its own size, filled with the same bytes
    // and not necessarily terminated.
    std::vector<char> buf(cap);
    std::memcpy(buf.data(), text.data(), text.size() < cap ? text.size() : cap);
    const int new_port = 1 + (int)(size * 7919 % 65535);
    const int rc = launcher_endpoint_set_port(buf.data(), buf.size(), new_port);
    if (cap < 4) {
        if (rc != -1)
            std::abort();
        return 0;
    }
    if (strnlen(buf.data(), buf.size()) >= buf.size())
        std::abort();
    if (rc == 0 && launcher_endpoint_port(buf.data()) != new_port)
        std::abort();
    return 0;
}
