// The UDP port probe on real loopback sockets, and the port part of
// endpoint texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_udp_port.h"
#include "case_names.h"

namespace {

// Holds UDP ports on 127.0.0.1 for the test's life. A port some other
// program already holds counts as held too: the probe must see it busy
// either way.
class PortHolder {
public:
    void hold(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            fds_.push_back(fd);
        else
            ::close(fd);
    }
    void hold_range(int first, int last)
    {
        for (int p = first; p <= last; p++)
            hold(p);
    }
    ~PortHolder()
    {
        for (int fd : fds_)
            ::close(fd);
    }

private:
    std::vector<int> fds_;
};

// A port the kernel hands out now, released again (free unless raced).
int spare_port()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    ::close(fd);
    return ntohs(a.sin_port);
}

// The tests take turns with the fixed spans (7777 and up, the top of the
// port range): CTest runs each test in a process of its own, side by side,
// and the ports one holds would surprise another's probe. The turn is an
// abstract socket name, which the kernel frees with the process however it
// ends.
class UdpPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        turn_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(turn_, 0);
        static const char kName[] = "\0kestrovan-tests-udp-port-spans";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, kName, sizeof kName - 1);
        const socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + sizeof kName - 1);
        // Each test holds its turn for milliseconds; a minute is only a
        // bound against a holder that never ends.
        for (int waited_ms = 0; ::bind(turn_, reinterpret_cast<sockaddr*>(&a), len) != 0; waited_ms++) {
            ASSERT_EQ(errno, EADDRINUSE) << std::strerror(errno);
            ASSERT_LT(waited_ms, 60000) << "another test kept the port spans for a minute";
            ::usleep(1000);
        }
    }
    void TearDown() override
    {
        if (turn_ >= 0)
            ::close(turn_);
    }

private:
    int turn_ = -1;
};

TEST_F(UdpPort, StartupOnceThenAlwaysOne)
{
    const int first = lng_net_startup();
    EXPECT_TRUE(first == 0 || first == 1);
    EXPECT_EQ(lng_net_startup(), 1);
    EXPECT_EQ(lng_net_startup(), 1);
}

TEST_F(UdpPort, ProbeSeesAHeldPortBusyAndAFreeOneFree)
{
    const int port = spare_port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(launcher_udp_port_available(port), 1);
    {
        PortHolder h;
        h.hold(port);
        EXPECT_EQ(launcher_udp_port_available(port), 0);
    }
    EXPECT_EQ(launcher_udp_port_available(port), 1);
    for (int bad : {0, -1, 65536, 100000})
        EXPECT_EQ(launcher_udp_port_available(bad), 0) << bad;
}

TEST_F(UdpPort, SearchStopsAt65535)
{
    PortHolder h;
    h.hold_range(65530, 65535);
    EXPECT_EQ(launcher_udp_find_free_port(65530, 32), -1);
}

TEST_F(UdpPort, SearchFindsTheFirstFreePortUpTo65535)
{
    PortHolder h;
    h.hold_range(65530, 65534);
    const int last = launcher_udp_port_available(65535) ? 65535 : -1;
    EXPECT_EQ(launcher_udp_find_free_port(65530, 32), last);
}

TEST_F(UdpPort, DefaultSearchCovers7777To7808)
{
    PortHolder all;
    all.hold_range(7777, 7808);
    // 7809 is outside the default span even when it is free.
    EXPECT_EQ(launcher_udp_find_free_port(0, 0), -1);
    EXPECT_EQ(launcher_udp_find_free_port(70000, -3), -1);
}

TEST_F(UdpPort, DefaultSearchTakesTheLastPortOfItsSpan)
{
    PortHolder most;
    most.hold_range(7777, 7807);
    const int want = launcher_udp_port_available(7808) ? 7808 : -1;
    EXPECT_EQ(launcher_udp_find_free_port(0, 0), want);
}

TEST_F(UdpPort, GuestBindWritesTheFirstFreeGuestPort)
{
    PortHolder h;
    h.hold(7778);
    int want = -1;
    for (int p = 7779; p <= 7809 && want < 0; p++)
        if (launcher_udp_port_available(p))
            want = p;
    ASSERT_GT(want, 0);
    char buf[32];
    ASSERT_EQ(launcher_udp_prepare_guest_bind(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), "0.0.0.0:" + std::to_string(want));
    // Too small for any endpoint text, even with a port free.
    char small[16];
    std::memset(small, 'z', sizeof small);
    EXPECT_EQ(launcher_udp_prepare_guest_bind(small, 15), -1);
    EXPECT_EQ(launcher_udp_prepare_guest_bind(nullptr, 64), -1);
    EXPECT_EQ(launcher_udp_prepare_guest_bind(small, 16), 0);

    PortHolder rest;
    rest.hold_range(7779, 7809);
    EXPECT_EQ(launcher_udp_prepare_guest_bind(buf, sizeof buf), -1);
}

struct PortCase {
    const char* text;
    int port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << "text " << c.text; }

class EndpointPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(EndpointPort, ReadsThePortAfterTheLastColon)
{
    EXPECT_EQ(launcher_endpoint_port(GetParam().text), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(UdpPort, EndpointPort,
                         ::testing::Values(PortCase{"192.168.1.5:9000", 9000}, PortCase{"192.168.1.5", 7777},
                                           PortCase{"192.168.1.5:", 7777}, PortCase{"host:0", 7777},
                                           PortCase{"host:70000", 7777}, PortCase{"host:12abc", 12},
                                           PortCase{"", 7777}, PortCase{nullptr, 7777},
                                           PortCase{"[::1]:4000", 4000}, PortCase{"h: \t+65535", 65535},
                                           PortCase{"h:-5", 7777}, PortCase{"h:abc", 7777},
                                           PortCase{"h:000000000000000000009000", 9000},
                                           PortCase{"h:99999999999999999999999999", 7777},
                                           PortCase{"h:18446744073709551617", 7777}, PortCase{"a:1:2", 2}), kvtest::CaseName());

TEST_F(UdpPort, SetPortRewritesTheHostPart)
{
    const struct {
        const char* before;
        int port;
        const char* after;
    } cases[] = {
        {":5000", 9000, "0.0.0.0:9000"},
        {"", 9000, "0.0.0.0:9000"},
        {"10.0.0.2:7777", 9000, "10.0.0.2:9000"},
        {"10.0.0.2", 9000, "10.0.0.2:9000"},
        {"[fe80::1]:7777", 9000, "[fe80::1]:9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        char buf[128];
        std::strcpy(buf, c.before);
        EXPECT_EQ(launcher_endpoint_set_port(buf, sizeof buf, c.port), 0);
        EXPECT_STREQ(buf, c.after);
    }
    char buf[128];
    std::string host(80, 'h');
    std::strcpy(buf, (host + ":1").c_str());
    EXPECT_EQ(launcher_endpoint_set_port(buf, sizeof buf, 2), 0);
    EXPECT_EQ(std::string(buf), std::string(63, 'h') + ":2");

    // Refused: nothing changes.
    std::strcpy(buf, "a:1");
    EXPECT_EQ(launcher_endpoint_set_port(buf, 3, 2), -1);
    EXPECT_EQ(launcher_endpoint_set_port(nullptr, 64, 2), -1);
    EXPECT_EQ(launcher_endpoint_set_port(buf, sizeof buf, 0), -1);
    EXPECT_EQ(launcher_endpoint_set_port(buf, sizeof buf, 65536), -1);
    EXPECT_STREQ(buf, "a:1");
    // Too small: cut to the buffer and reported.
    std::strcpy(buf, "longhost:1");
    EXPECT_EQ(launcher_endpoint_set_port(buf, 8, 9000), -1);
    EXPECT_STREQ(buf, "longhos");
    // An unterminated buffer is read no further than its size.
    char raw[6];
    std::memcpy(raw, "abcdef", 6);
    EXPECT_EQ(launcher_endpoint_set_port(raw, sizeof raw, 9), -1);
    EXPECT_STREQ(raw, "abcde");
}

} // namespace
