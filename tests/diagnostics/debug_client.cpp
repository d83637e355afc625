/*
 * Drives the debug server in two ways. request opens a loopback connection from a helper thread
 * and polls the server on the calling thread until the connection ends, while run hands one line
 * straight to the server and reads its reply buffer. The two parsers turn either kind of reply
 * into JSON.
 */
#include "debug_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "machine/memory.h"
#include "test_files.h"

namespace dbgtest {

int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays zero from the value initialisation, so bind picks an unused port and
    // getsockname reads back which one.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int connect_to(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string exchange(int port, const std::string& bytes)
{
    const int fd = connect_to(port);
    if (fd < 0)
        return "<connect failed>";
    if (!bytes.empty()) {
        EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }
    std::string out;
    char buf[65536];
    // The reply has no length of its own, so reading goes on until the peer closes or recv fails.
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

std::string request(int port, const std::string& bytes)
{
    std::atomic<bool> done{false};
    std::string reply;
    std::thread client([&] {
        reply = exchange(port, bytes);
        // Set after the reply is complete, because it ends the polling loop.
        done = true;
    });
    while (!done) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    client.join();
    return reply;
}

std::string run(const std::string& line)
{
    debug_server_run_line(line.c_str());
    size_t len = 0;
    const char* reply = debug_server_reply_text(&len);
    // Copied by length, so the caller's text doesn't depend on the server's buffer.
    return std::string(reply, len);
}

nlohmann::json first_line(const std::string& reply)
{
    // With exceptions off, malformed text comes back as a discarded value that callers can test.
    return nlohmann::json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
}

nlohmann::json joined(const std::string& reply)
{
    std::string all;
    for (char c : reply)
        if (c != '\n')
            all += c;
    return nlohmann::json::parse(all, nullptr, false);
}

std::string write_zero_bios(const std::string& tag)
{
    const std::string path = kvtest::make_temp_dir((tag + "_bios").c_str()) + "/bios.bin";
    std::vector<char> zero(PSX_BIOS_SIZE, 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
        std::fwrite(zero.data(), 1, zero.size(), f);
        std::fclose(f);
    }
    return path;
}

}  // namespace dbgtest
