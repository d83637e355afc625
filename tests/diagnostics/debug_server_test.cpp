/*
 * Drives the debug server in two ways. Socket tests start a listener on a free loopback port and
 * poll it from the test thread, while command tests hand one request line to dbgtest::run, which
 * needs no listener. Hooks for stores, I/O registers, restores and threads record just while the
 * server listens, so their tests start it, fire the hook, shut it down and then read the rings
 * with dump commands. Frame counter, ring positions, range tables and environment variables are
 * process-wide, so fixtures reset them around a test and some tests save and restore other
 * counters by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_rings.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "diagnostics/fntrace.h"
#include "diagnostics/traces.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "machine/exceptions.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "tests/support/test_files.h"
#include "debug_client.h"
#include "case_names.h"
#include "sign_wait.h"

namespace {

using Json = nlohmann::json;

using dbgtest::connect_to;
using dbgtest::exchange;
using dbgtest::first_line;
using dbgtest::free_port;
using dbgtest::run;

// Gives a test its own listening server on a fresh port. A command that runs on the emulation side
// is answered when something calls debug_server_poll, so tests use request(), which polls, unless
// they want to see what happens when nobody does.
class DebugServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = free_port();
        // Fatal on purpose: without a listener the exchanges in the test body would have nothing
        // to talk to.
        ASSERT_EQ(debug_server_init(port_), 1);
        // Thirty seconds keeps a loaded machine from turning an ordinary reply into the busy
        // error. Tests that want that error shorten the time-out themselves, after this line has
        // run.
        debug_server_set_busy_timeout_ms(30000);
        // Several replies echo this counter, so exact comparisons need a known start value.
        s_frame_count = 0;
    }
    void TearDown() override
    {
        // Some tests have already shut the server down in their body, so this call also runs with
        // no server listening.
        debug_server_shutdown();
        debug_server_set_cpu(nullptr);
    }
    // Sends from a client thread while this thread polls as the emulation
    // thread does.
    std::string request(const std::string& bytes) { return dbgtest::request(port_, bytes); }
    // Stays set after a shutdown, which lets a test check that the same port now refuses
    // connections.
    int port_ = 0;
};

// Uses exchange and not request, since request would poll and hide which thread replied. The reply
// carries id 0 although the request sent 7: the I/O thread answers with a fixed text and does not
// echo the id.
TEST_F(DebugServer, QuotedPingIsAnsweredWithoutTheEmulationThread)
{
    // Nobody polls: the I/O thread answers alone.
    EXPECT_EQ(exchange(port_, "{\"cmd\":\"ping\",\"id\":7}\n"), "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
    int32_t port = 0;
    // While the server listens the status is 1 and the bound port is stored through the pointer;
    // after a shutdown the status is 0.
    EXPECT_EQ(debug_server_get_status(&port), 1);
    EXPECT_EQ(port, port_);
}

TEST_F(DebugServer, BareWordsAndIdsReachTheCommand)
{
    s_frame_count = 42;
    // Trailing blanks and the carriage return are not part of the command word. A bare word has no
    // place for an id, so the reply shows 0.
    EXPECT_EQ(request("frame  \r\n"), "{\"id\":0,\"ok\":true,\"frame\":42}\n");
    // A quoted id is read with C prefixes: "010" is octal, 1 * 8 + 0 = 8.
    EXPECT_EQ(request("{\"cmd\":\"frame\",\"id\":\"010\"}\n"), "{\"id\":8,\"ok\":true,\"frame\":42}\n");
    // The bare word (no quotes) reaches the ping command, not the I/O thread.
    const Json p = first_line(request("ping\n"));
    // The frame number, together with the absence of "pong", shows that the polled command replied
    // and not the I/O thread's shortcut, which matches the quoted form.
    EXPECT_EQ(p["frame"], 42);
    EXPECT_EQ(p.count("pong"), 0u);
}

// One request and its exact answer. The line includes its own line feed, and both texts are
// std::string because a row may be built at run time, as the one with 64 letters is.
struct RejectCase {
    const char* name;
    std::string line;
    std::string reply;
};

// GoogleTest finds this overload by the type of the parameter and prints the case name through it,
// in place of the raw bytes of the struct.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class DebugServerReject : public DebugServer, public ::testing::WithParamInterface<RejectCase> {};

// Compares the complete reply byte for byte, so field order, spacing and the closing line feed are
// part of the contract.
TEST_P(DebugServerReject, Reply)
{
    EXPECT_EQ(request(GetParam().line), GetParam().reply);
}

// An empty line gets no reply at all, not an error. The last row starts like JSON but lacks its
// closing brace, so it is taken as one long bare word: the error is "unknown command" with id 0,
// not a parse error. The case names become test names, so they hold letters and digits alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, DebugServerReject,
    ::testing::Values(
        RejectCase{"Unknown", "{\"cmd\":\"nope\",\"id\":3}\n", "{\"id\":3,\"ok\":false,\"error\":\"unknown command\"}\n"},
        RejectCase{"EmptyLineGivesNoBytes", "\n", ""},
        RejectCase{"LongNameIsCut", std::string(64, 'a') + "\n",
                   "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
        RejectCase{"CaseMatters", "{\"cmd\":\"Frame\"}\n", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
        RejectCase{"NotJsonIsABareWord", "{\"cmd\":frame\n", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"}),
    [](const ::testing::TestParamInfo<RejectCase>& i) { return std::string(i.param.name); });

// Covers a request that nobody picks up. The I/O thread withdraws it after the time-out and
// answers the client itself, with "err" in place of "error" and without an id.
TEST_F(DebugServer, StarvedPollGetsBusyAndTheAbandonedRequestNeverAnswersAnother)
{
    // exchange blocks this thread, so no poll can happen and the full 200 ms run out. The value is
    // short just to keep the test quick.
    debug_server_set_busy_timeout_ms(200);
    // Nobody polls within the time-out.
    EXPECT_EQ(exchange(port_, "{\"cmd\":\"frame\",\"id\":1}\n"), "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
    // The withdrawn request does not run later...
    debug_server_poll();
    // ...and the next client gets its own reply.
    debug_server_set_busy_timeout_ms(30000);
    // Had the withdrawn request been run by the poll above and its reply kept, this client would
    // read id 1 here.
    EXPECT_EQ(first_line(request("{\"cmd\":\"frame\",\"id\":2}\n"))["id"], 2);
}

// Two clients connect at about the same time while this thread polls. Which one is served first is
// left open; the test demands that neither receives the other's reply.
TEST_F(DebugServer, TwoClientsAreServedInTurn)
{
    std::string a, b;
    // Counts finished clients. Each thread stores its reply before it increments, and the main
    // thread reads the strings after the joins, so the strings need no lock.
    std::atomic<int> done{0};
    std::thread ca([&] {
        a = exchange(port_, "{\"cmd\":\"frame\",\"id\":11}\n");
        ++done;
    });
    std::thread cb([&] {
        b = exchange(port_, "{\"cmd\":\"frame\",\"id\":12}\n");
        ++done;
    });
    // Polling has to go on until both clients are through, since one poll may serve just one of
    // them or come before either has connected.
    while (done < 2) {
        debug_server_poll();
        // The short sleep gives the I/O thread and the clients processor time instead of spinning.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ca.join();
    cb.join();
    EXPECT_EQ(first_line(a)["id"], 11);
    EXPECT_EQ(first_line(b)["id"], 12);
}

TEST_F(DebugServer, ShutdownIsPromptWithASilentClientConnected)
{
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    // Leaves the I/O thread time to take the connection, so that the shutdown meets a server
    // already waiting on a silent client.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    // The client socket stays open until after the measurement. Closing it first would end the
    // server's wait by itself and prove nothing about the wake-up.
    debug_server_shutdown();
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The receive time-out is 30 s; only the wake-up ends the wait this soon.
    EXPECT_LT(waited, std::chrono::seconds(10));
    int32_t port = 0;
    // The status call must report the stop, and the connect attempt at the end must fail because
    // the listening socket is gone too.
    EXPECT_EQ(debug_server_get_status(&port), 0);
    close(fd);
    EXPECT_LT(connect_to(port_), 0);
}

// One number of idle connections. It must be at least 2, because the test sends half a line
// through the second one.
struct SilentCase {
    const char* name;
    int silent;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class DebugServerSilent : public DebugServer, public ::testing::WithParamInterface<SilentCase> {};

// Checks that idle connections cannot starve a client that does send a request. The check is about
// time: the answer has to come while all the silent sockets are still open.
TEST_P(DebugServerSilent, ClientsThatSendNothingDoNotHoldOthersBack)
{
    // Clients that connect and send nothing (or half a line) come first,
    // up to more than the server holds at once.
    std::vector<int> silent;
    for (int i = 0; i < GetParam().silent; ++i) {
        silent.push_back(connect_to(port_));
        ASSERT_GE(silent.back(), 0);
    }
    // Seven bytes, an opening brace, the quoted key and the colon, without a line feed, so the
    // server holds an unfinished line. MSG_NOSIGNAL makes a closed peer show up as a failed send
    // and not as a SIGPIPE that kills the test program.
    ASSERT_EQ(send(silent[1], "{\"cmd\":", 7, MSG_NOSIGNAL), 7);
    // Lets the server take the silent connections before the real client arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> done{false};
    std::string reply;
    std::thread client([&] {
        reply = exchange(port_, "{\"cmd\":\"frame\",\"id\":21}\n");
        done = true;
    });
    // Below the 30 s a silent client may stay connected, with room for a
    // loaded machine to start the client's thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends on the reply or on the deadline, so a server that is held up fails the test below
    // instead of hanging it.
    while (!done && std::chrono::steady_clock::now() < deadline) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Taken before the silent sockets are closed. Closing them may free a place and let the
    // request through, and that late reply must not count as success.
    const bool answered = done;
    for (int fd : silent)
        close(fd);
    // After a missed deadline the client thread still waits for its reply, so polling goes on
    // until it has finished; otherwise the join could wait for a long time.
    while (!done) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    client.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(first_line(reply)["id"], 21);
}

// With the real client added, these rows make 4, 32, 33 and 41 connections, which covers both
// sides of 32 as well as a small and a clearly larger number.
INSTANTIATE_TEST_SUITE_P(Counts, DebugServerSilent,
                         ::testing::Values(SilentCase{"Three", 3}, SilentCase{"ThirtyOne", 31},
                                           SilentCase{"ThirtyTwo", 32}, SilentCase{"Forty", 40}),
                         [](const ::testing::TestParamInfo<SilentCase>& i) { return std::string(i.param.name); });

// Occupies a port with a plain socket first, then expects the start to fail with 0, to leave the
// status at 0 and to keep the system's error code for the caller.
TEST(DebugServerStart, BindFailureIsReportedAndNothingListens)
{
    // Hold the port so the server cannot bind it.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the system for any free port.
    // getsockname below then reads back which one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Listening, and not just binding, keeps the port taken on Linux even for a second socket that
    // sets SO_REUSEADDR.
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(debug_server_init(ntohs(a.sin_port)), 0);
    // A null pointer is allowed when the caller wants the status and not the port.
    EXPECT_EQ(debug_server_get_status(nullptr), 0);
    EXPECT_EQ(debug_server_get_last_error(), EADDRINUSE);
    // Polling without a running server must simply return, since an emulation loop may poll
    // whether or not the start worked.
    debug_server_poll();
    close(fd);
}

// Builds a reply by hand between begin and end. Seventy lines of 1 MiB go past the 64 MiB limit,
// and the finished text must stay within that limit and still end in a well-formed error line.
TEST(DebugServerReply, OverflowEndsWithReplyTooLarge)
{
    std::string mib(1u << 20, 'x');
    debug_server_reply_begin();
    for (int i = 0; i < 70; ++i)
        debug_server_send_line(mib.c_str());
    // The number passed here is the request id that the final error line has to carry.
    debug_server_reply_end(5);
    size_t len = 0;
    const char* reply = debug_server_reply_text(&len);
    const std::string text(reply, len);
    EXPECT_LE(len, (size_t)64 << 20);
    // Starts the search one character before the closing line feed, so it finds the end of the
    // line before. What follows that position is the last line in full.
    const size_t last = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text.substr(last + 1), "{\"id\":5,\"ok\":false,\"error\":\"reply too large\"}\n");
    // Outside a command, output is ignored.
    debug_server_send_line("late");
    // Asks for the length again: the line sent after the end must not have been appended to the
    // finished reply.
    debug_server_reply_text(&len);
    EXPECT_EQ(text.size(), len);
}

// A request may name a file but not a place. A plain name is joined to the folder with a slash,
// while anything with a path separator, and the two dot names, gives 0.
TEST(DebugServerPaths, OnlyBareNamesInTheDiagnosticsFolder)
{
    std::string out;
    debug_server_set_file_dir("/tmp/diag");
    EXPECT_EQ(debug_server_request_path("shot.png", out), 1);
    EXPECT_EQ(out, "/tmp/diag/shot.png");
    for (const char* bad : {"../x.png", "/etc/passwd", "a/b", "", ".", ".."})
        EXPECT_EQ(debug_server_request_path(bad, out), 0) << bad;
    // The folder is process-wide state, so the test does not leave its own value behind.
    debug_server_set_file_dir("");
}

// ---- the lenient readers ---------------------------------------------------------

struct IntCase {
    const char* text;
    int32_t want;
};

void PrintTo(const IntCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class JsonGetInt : public ::testing::TestWithParam<IntCase> {};

// Reads "k" from the text with -7 as the fallback, a value that no row contains as a real number.
TEST_P(JsonGetInt, Reads)
{
    EXPECT_EQ(json_get_int(GetParam().text, "k", -7), GetParam().want) << GetParam().text;
}

// Quoted numbers follow C prefixes, so "010" is 8 and "0x1F" is 31. Values beyond 32 bits stop at
// the nearest limit instead of wrapping, and 2.9 loses its fraction. Words, booleans, another key
// and text that is not JSON all give the default.
INSTANTIATE_TEST_SUITE_P(Cases, JsonGetInt,
                         ::testing::Values(IntCase{"{\"k\":12}", 12}, IntCase{"{\"k\":\"12\"}", 12},
                                           IntCase{"{\"k\":\"010\"}", 8}, IntCase{"{\"k\":\"0x1F\"}", 31},
                                           IntCase{"{\"k\":-3}", -3}, IntCase{"{\"k\":99999999999}", 2147483647},
                                           IntCase{"{\"k\":-99999999999}", -2147483647 - 1},
                                           IntCase{"{\"k\":\"abc\"}", -7}, IntCase{"{\"k\":true}", -7},
                                           IntCase{"{\"j\":1}", -7}, IntCase{"k", -7}, IntCase{"{\"k\":2.9}", 2}), kvtest::CaseName());

// Covers the string reader along with the two helpers that write reply text: the escaper and the
// hexadecimal word list.
TEST(JsonGetStr, ValuesAndRewrites)
{
    char out[16];
    // An unquoted number is turned into hexadecimal text, because address arguments are parsed as
    // hexadecimal: 2147483648 becomes 0x80000000. Quoted text in the next line is passed on as
    // written, without a prefix being added.
    EXPECT_STREQ(json_get_str("{\"a\":2147483648}", "a", out, sizeof out), "0x80000000");
    EXPECT_STREQ(json_get_str("{\"a\":\"80010000\"}", "a", out, sizeof out), "80010000");
    // The buffer has 16 bytes, so 15 characters and the terminating zero fit; the rest of the
    // value is dropped without an error.
    EXPECT_STREQ(json_get_str("{\"a\":\"0123456789abcdefXYZ\"}", "a", out, sizeof out), "0123456789abcde");
    // A negative number keeps its decimal form and is not rewritten as a 32-bit pattern.
    EXPECT_STREQ(json_get_str("{\"a\":-5}", "a", out, sizeof out), "-5");
    // A null result tells a missing key, or a request that is not JSON, apart from a value that is
    // present but short.
    EXPECT_EQ(json_get_str("{\"a\":1}", "b", out, sizeof out), nullptr);
    EXPECT_EQ(json_get_str("not json", "a", out, sizeof out), nullptr);
    char esc[1024];
    json_escape_string(esc, "a\"b\\c\n");
    EXPECT_STREQ(esc, "a\\\"b\\\\c\\u000A");
    // A null source is accepted and gives an empty string.
    json_escape_string(esc, nullptr);
    EXPECT_STREQ(esc, "");
    const uint32_t w[2] = {1, 0xDEADBEEF};
    char buf[64];
    size_t pos = 0;
    // The position is passed by pointer so that several pieces can be appended to one buffer in
    // turn. Words come out as quoted text with eight upper-case hex digits.
    append_word_array(buf, sizeof buf, &pos, w, 2);
    EXPECT_STREQ(buf, "[\"0x00000001\",\"0xDEADBEEF\"]");
}

// ---- commands against the machine's memory ---------------------------------------

class DebugCommands : public ::testing::Test {
protected:
    // The memory set-up takes its BIOS image by path, so one temporary file serves all tests of a
    // suite. A derived fixture runs this again for its own suite; suites run one after another, so
    // sharing the static path does no harm.
    static void SetUpTestSuite() { bios_ = dbgtest::write_zero_bios("dbg"); }
    static void TearDownTestSuite() { unlink(bios_.c_str()); }
    void SetUp() override
    {
        // Memory is set up again for each test, so bytes written by an earlier one are not seen.
        memory_init(bios_.c_str());
        unsetenv("PSX_RECORD_FRAME");
        unsetenv("PSX_READ_WATCH");
        // Must come after the two variables are removed: the services read them when they start,
        // so a leftover value would arm the read log.
        debug_server_init_services();
        s_frame_count = 0;
    }
    void TearDown() override
    {
        // Removes the variables and starts the services again, so that a test that armed the read
        // log through them leaves nothing armed.
        unsetenv("PSX_RECORD_FRAME");
        unsetenv("PSX_READ_WATCH");
        debug_server_init_services();
        // Tests register a CPUState that lives on their own stack. Dropping the pointer keeps
        // later commands from reading an object that no longer exists.
        debug_server_set_cpu(nullptr);
    }
    static std::string bios_;
};
std::string DebugCommands::bios_;

TEST_F(DebugCommands, ReadAndWriteRam)
{
    // Address and value are hexadecimal text, with or without the 0x prefix. The byte found at the
    // address afterwards is 0x34, the low byte of 1234.
    EXPECT_EQ(run("{\"cmd\":\"write_ram\",\"id\":1,\"addr\":\"80010000\",\"val\":\"1234\"}"), "{\"id\":1,\"ok\":true}\n");
    EXPECT_EQ(run("{\"cmd\":\"write_ram\",\"addr\":\"0x80010001\",\"val\":\"ab\"}"), "{\"id\":0,\"ok\":true}\n");
    EXPECT_EQ(psx_read_byte(0x80010000u), 0x34u);
    EXPECT_EQ(run("{\"cmd\":\"read_ram\",\"id\":2,\"addr\":\"80010000\",\"len\":3}"),
              "{\"id\":2,\"ok\":true,\"addr\":\"0x80010000\",\"len\":3,\"hex\":\"34ab00\"}\n");
    // A bare decimal address is rewritten to hex; length 0 reads one byte.
    psx_write_byte(0x80000000u, 0x5A);
    // 2147483648 is 0x80000000. Length 0 is raised to 1 and the reply reports the length really
    // used, so a client can see the change.
    EXPECT_EQ(run("{\"cmd\":\"dump_ram\",\"addr\":2147483648,\"len\":0}"),
              "{\"id\":0,\"ok\":true,\"addr\":\"0x80000000\",\"len\":1,\"hex\":\"5a\"}\n");
    // Three million bytes are cut to the 2 MiB of RAM, 2097152 bytes, and the hex text has two
    // digits for each byte.
    const Json big = first_line(run("{\"cmd\":\"read_ram\",\"addr\":\"A0000000\",\"len\":3000000}"));
    EXPECT_EQ(big["len"], 2097152);
    EXPECT_EQ(big["hex"].get<std::string>().size(), 2u * 2097152u);
    // The listing starts at 0x8001000C, so this word, 4 bytes further on, must appear second.
    psx_write_word(0x80010010u, 0xCAFEF00Du);
    EXPECT_EQ(run("{\"cmd\":\"mem_words\",\"addr\":\"8001000C\",\"count\":2}"),
              "{\"id\":0,\"ok\":true,\"addr\":\"0x8001000C\",\"words\":[\"0x00000000\",\"0xCAFEF00D\"]}\n");
    // A request for 999 words is cut to 256.
    EXPECT_EQ(first_line(run("{\"cmd\":\"mem_words\",\"addr\":\"0\",\"count\":999}"))["words"].size(), 256u);
}

// Aims at a request that times out while it is being carried out, unlike the earlier test, where
// it was never picked up. A late reply must be thrown away and not handed to the next client.
TEST_F(DebugCommands, ARequestAbandonedWhileRunningAnswersNoOtherClient)
{
    const int port = free_port();
    // This fixture starts no server, so the test starts and stops its own.
    ASSERT_EQ(debug_server_init(port), 1);
    // A 2 MiB read takes longer than the time-out, so the I/O thread gives
    // up on it while it runs; should it finish in time, it answers its own
    // client. Either way the next client gets its own reply.
    debug_server_set_busy_timeout_ms(2);
    std::atomic<bool> done{false};
    std::string first;
    std::thread client([&] {
        first = exchange(port, "{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"80000000\",\"len\":2097152}\n");
        done = true;
    });
    // Polls without sleeping so that the read is normally picked up within the 2 ms and is then
    // overtaken by the time-out while running.
    while (!done)
        debug_server_poll();
    client.join();
    // Which of the two outcomes occurs depends on the speed of the machine, so both are accepted;
    // a real answer must carry the id of its own request.
    if (first != "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n") {
        EXPECT_EQ(first_line(first)["id"], 1);
    }
    debug_server_set_busy_timeout_ms(30000);
    // The first client thread has been joined, so nothing else writes the flag when it is cleared
    // for the second round.
    done = false;
    std::string second;
    std::thread client2([&] {
        second = exchange(port, "{\"cmd\":\"frame\",\"id\":2}\n");
        done = true;
    });
    while (!done)
        debug_server_poll();
    client2.join();
    EXPECT_EQ(first_line(second)["id"], 2);
    debug_server_shutdown();
}

// A faulty request and the error text it should bring. Each row sends id 4, because the test
// builds the rest of the reply around that number.
struct ErrorCase {
    const char* line;
    const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class DebugCommandErrors : public DebugCommands, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DebugCommandErrors, Reply)
{
    EXPECT_EQ(run(GetParam().line), std::string("{\"id\":4,\"ok\":false,\"error\":\"") + GetParam().error + "\"}\n");
}

// A missing argument is named in the error text. The "no cpu" row works because the base fixture
// clears the CPU pointer after each test.
INSTANTIATE_TEST_SUITE_P(Cases, DebugCommandErrors,
                         ::testing::Values(ErrorCase{"{\"cmd\":\"read_ram\",\"id\":4}", "missing addr"},
                                           ErrorCase{"{\"cmd\":\"write_ram\",\"id\":4,\"val\":\"1\"}", "missing addr"},
                                           ErrorCase{"{\"cmd\":\"write_ram\",\"id\":4,\"addr\":\"1\"}", "missing val"},
                                           ErrorCase{"{\"cmd\":\"mem_words\",\"id\":4}", "missing addr"},
                                           ErrorCase{"{\"cmd\":\"get_registers\",\"id\":4}", "no cpu"}), kvtest::CaseName());

// Fills the CPU state with values that differ from register to register, so that a swapped index
// would show in the reply.
TEST_F(DebugCommands, GetRegisters)
{
    CPUState cpu{};
    // Register i holds 0x100 + i, so register 31 must read 0x11F and register 29, the stack
    // pointer, 0x11D.
    for (int i = 0; i < 32; ++i)
        cpu.gpr[i] = 0x100u + (uint32_t)i;
    cpu.pc = 0x80010000u;
    cpu.hi = 1;
    cpu.lo = 2;
    // Coprocessor 0 registers 12, 13 and 14 are status, cause and exception address on this
    // processor; the reply gives them by name.
    cpu.cop0[12] = 0x40000001u;
    cpu.cop0[13] = 0x24u;
    cpu.cop0[14] = 0x80012345u;
    debug_server_set_cpu(&cpu);
    s_frame_count = 9;
    const Json r = first_line(run("{\"cmd\":\"get_registers\",\"id\":6}"));
    // Stops here when the reply did not parse, before the lines below index into it.
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["frame"], 9);
    ASSERT_EQ(r["gpr"].size(), 32u);
    EXPECT_EQ(r["gpr"][31], "0x0000011F");
    EXPECT_EQ(r["hi"], "0x00000001");
    EXPECT_EQ(r["cop0_sr"], "0x40000001");
    EXPECT_EQ(r["cop0_cause"], "0x00000024");
    EXPECT_EQ(r["cop0_epc"], "0x80012345");
    EXPECT_EQ(r["pc"], "0x80010000");
    // The two helpers take registers 31 and 29 from the same registered CPU state that the command
    // reads.
    EXPECT_EQ(debug_guest_ra(), 0x11Fu);
    EXPECT_EQ(debug_guest_sp(), 0x11Du);
}

// Arms the read log through the environment, feeds it reads in and out of range, then checks the
// dump's paging, its filter and disarming.
TEST_F(DebugCommands, ReadLogOfTheRecordedFrame)
{
    setenv("PSX_RECORD_FRAME", "0x5", 1);
    setenv("PSX_READ_WATCH", "0x100,0x200", 1);
    // The fixture has already started the services once without the variables, so they have to
    // start again to see the new values.
    debug_server_init_services();
    // The flag tells the memory code that a watch is set, and it must be raised as soon as the
    // services have read the variables.
    EXPECT_EQ(g_ram_read_watch_active, 1);
    s_frame_count = 4;
    debug_server_trace_ram_read_watch(0x150, 1); // wrong frame
    s_frame_count = 5;
    debug_server_trace_ram_read_watch(0x150, 0xAB);
    debug_server_trace_ram_read_watch(0x200, 2); // past the window
    // The window takes 0x100 and leaves out 0x200, so its upper end is exclusive. Two of the four
    // reads remain, in the order in which they came.
    debug_server_trace_ram_read_watch(0x100, 0xCD);
    const Json d = first_line(run("{\"cmd\":\"record_frame_dump\",\"id\":1}"));
    EXPECT_EQ(d["frame"], 5);
    EXPECT_EQ(d["total"], 2);
    ASSERT_EQ(d["entries"].size(), 2u);
    EXPECT_EQ(d["entries"][0]["kind"], "ramr");
    EXPECT_EQ(d["entries"][0]["addr"], "0x00000150");
    EXPECT_EQ(d["entries"][1]["val"], "0x000000CD");
    EXPECT_EQ(d["entries"][1]["i"], 1);
    // Offset and a kind filter that matches nothing.
    EXPECT_EQ(first_line(run("{\"cmd\":\"record_frame_dump\",\"offset\":1}"))["entries"].size(), 1u);
    EXPECT_EQ(first_line(run("{\"cmd\":\"record_frame_dump\",\"kind\":0}"))["entries"].size(), 0u);
    // The reply ends in "]}\n" and then the reply's own line feed.
    const std::string raw = run("{\"cmd\":\"record_reads_dump\"}");
    EXPECT_EQ(raw.substr(raw.size() - 4), "]}\n\n");
    // The listing for reads stays empty although the frame log holds two entries, so "ramr"
    // entries do not appear in it.
    EXPECT_EQ(first_line(raw)["entries"].size(), 0u);
    // A negative frame disarms the log and is reported as -1. The read that follows is in the
    // window while the counter still stands at 5, yet the total stays 0.
    EXPECT_EQ(run("{\"cmd\":\"record_frame\",\"id\":2,\"frame\":-5}"),
              "{\"id\":2,\"ok\":true,\"armed_frame\":-1,\"cur_frame\":5}\n");
    debug_server_trace_ram_read_watch(0x150, 0xAB);
    EXPECT_EQ(first_line(run("{\"cmd\":\"record_frame_dump\"}"))["total"], 0);
}

// ---- parity and device trace commands -------------------------------------------

uint32_t zero_reader(void*, uint32_t) { return 0; }

// Starts from empty parity and device traces. Both are process-wide, so the fixture also disarms
// them afterwards; otherwise later tests would go on filling them.
class DebugTraceCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        parity_trace_config(0, 0, 0x88, 0, nullptr, 0);
        parity_trace_reset();
        device_trace_reset();
    }
    void TearDown() override
    {
        // Disarms before emptying, so nothing can be recorded between the two steps.
        parity_trace_arm(0);
        parity_trace_reset();
        device_trace_arm(0);
        device_trace_reset();
    }
};

// With "transitions" set, neighbouring records that are equal are folded into one entry with a
// repeat count. 1000 equal dispatches, one yield and one more dispatch make 1002 records but three
// entries.
TEST_F(DebugTraceCommands, ParityTransitionsCollapseEqualDispatches)
{
    // This reply ends in two line feeds: one belongs to the command's own text, the other is added
    // when the reply is closed.
    EXPECT_EQ(run("{\"cmd\":\"parity_ctl\",\"id\":1,\"arm\":1}"),
              "{\"id\":1,\"ok\":true,\"armed\":1,\"frozen\":0,\"total\":0}\n\n");
    for (int i = 0; i < 1000; ++i)
        parity_trace_record(PARITY_KIND_DISPATCH, 0x80010000u, 0, 0, 0x80010000u, zero_reader, nullptr);
    parity_trace_record(PARITY_KIND_YIELD, 0x80010000u, 0, 0, 0, zero_reader, nullptr);
    // Equal to the first thousand but separated from them by the yield, so it has to start an
    // entry of its own.
    parity_trace_record(PARITY_KIND_DISPATCH, 0x80010000u, 0, 0, 0x80010000u, zero_reader, nullptr);
    const Json t = first_line(run("{\"cmd\":\"parity_dump\",\"transitions\":1}"));
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["count"], 1002);
    ASSERT_EQ(t["entries"].size(), 3u);
    EXPECT_EQ(t["entries"][0]["reps"], 1000);
    // Numbers start at 0 and a folded entry shows the number of its last record, hence 999 for the
    // run of 1000.
    EXPECT_EQ(t["entries"][0]["seq"], 999);
    EXPECT_EQ(t["entries"][1]["reps"], 1);
    EXPECT_EQ(t["emitted"], 3);
    // Without folding, the listing gives single records, so the repeat count is 1 even for equal
    // neighbours.
    const Json all = first_line(run("{\"cmd\":\"parity_dump\",\"count\":5}"));
    ASSERT_EQ(all["entries"].size(), 5u);
    EXPECT_EQ(all["entries"][4]["reps"], 1);
    // "arm":2 changes nothing; reset empties.
    EXPECT_EQ(first_line(run("{\"cmd\":\"parity_ctl\",\"arm\":2,\"reset\":1}"))["armed"], 1);
    EXPECT_EQ(parity_trace_total(), 0u);
}

// Three events from two sources are recorded, then listed by source and by cycle window.
TEST_F(DebugTraceCommands, DeviceTraceFiltersBySourceAndCycle)
{
    EXPECT_EQ(first_line(run("{\"cmd\":\"devtrace_ctl\",\"arm\":1}"))["armed"], 1);
    device_trace_note(0, 0);
    device_trace_note(2, 5);
    device_trace_note(0, 0);
    const Json v = first_line(run("{\"cmd\":\"devtrace_dump\",\"src\":0}"));
    // "count" is the number of events examined, here 3, while "emitted" is the number that passed
    // the source filter, here 2.
    EXPECT_EQ(v["count"], 3);
    ASSERT_EQ(v["events"].size(), 2u);
    EXPECT_EQ(v["events"][0]["src"], "vblank");
    EXPECT_EQ(v["emitted"], 2);
    const uint64_t cyc = v["events"][0]["cycle"];
    // Lower and upper bound are the same cycle, one sent as a number and one as text. The window
    // then selects nothing, so it is not closed at both ends.
    const std::string eq = "{\"cmd\":\"devtrace_dump\",\"cyc_lo\":" + std::to_string(cyc) +
                           ",\"cyc_hi\":\"" + std::to_string(cyc) + "\"}";
    EXPECT_EQ(first_line(run(eq))["events"].size(), 0u);
    // A count of 0 is raised to 1, so at least one event is examined.
    EXPECT_EQ(first_line(run("{\"cmd\":\"devtrace_dump\",\"count\":0}"))["count"], 1);
}

// ---- function-entry trace commands -----------------------------------------------

class DebugFnTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The ring has to exist before put() writes into it, so a failed switch-on ends the test
        // here.
        ASSERT_TRUE(fntrace_switch_on());
        fntrace_arm_clear();
        fntrace_clear();
    }
    void TearDown() override
    {
        fntrace_arm_clear();
        fntrace_clear();
    }
    // Plays the part of the recorder: fills the slot for the current sequence number and advances
    // the number last. The frame field repeats the sequence number, which makes an entry easy to
    // recognise.
    static void put(uint32_t target)
    {
        // The sequence number grows without wrapping; the remainder picks the slot, so once the
        // ring is full the oldest entry is overwritten.
        FnTraceEntry& e = g_fntrace_ring[g_fntrace_seq % FNTRACE_RING_SIZE];
        e = FnTraceEntry{};
        e.target = target;
        e.frame = (uint32_t)g_fntrace_seq;
        ++g_fntrace_seq;
    }
};

// Follows the list of armed targets from the missing argument through a duplicate and a full table
// to clearing.
TEST_F(DebugFnTrace, ArmListAndClear)
{
    EXPECT_EQ(run("{\"cmd\":\"fntrace_arm\",\"id\":1}"), "{\"id\":1,\"ok\":false,\"error\":\"missing target\"}\n");
    EXPECT_EQ(run("{\"cmd\":\"fntrace_arm\",\"target\":\"80010000\"}"),
              "{\"id\":0,\"ok\":true,\"target\":\"0x80010000\",\"armed\":1}\n");
    // The same address with a prefix is recognised as already armed, so the count stays at 1.
    EXPECT_EQ(first_line(run("{\"cmd\":\"fntrace_arm\",\"target\":\"0x80010000\"}"))["armed"], 1);
    for (uint32_t i = 1; i < 40; ++i)
        run("{\"cmd\":\"fntrace_arm\",\"target\":\"" + std::to_string(0x80020000u + i * 4) + "\"}");
    // 39 further requests were sent, but the table ends at 32 entries. Requests beyond that do not
    // push out the first target, which is still at index 0.
    const Json armed = first_line(run("{\"cmd\":\"fntrace_armed\"}"));
    EXPECT_EQ(armed["count"], 32);
    EXPECT_EQ(armed["targets"][0], "0x80010000");
    // Target 0 is not an address here: it empties the list, and the reply is the short form
    // without a count.
    EXPECT_EQ(run("{\"cmd\":\"fntrace_arm\",\"id\":2,\"target\":0}"), "{\"id\":2,\"ok\":true}\n");
    EXPECT_EQ(fntrace_arm_count(), 0u);
}

// Ten entries with targets 0x80010000 to 0x80010090 are listed from the newest end, by sequence
// window and by target window.
TEST_F(DebugFnTrace, DumpNewestAndWindow)
{
    for (uint32_t i = 0; i < 10; ++i)
        put(0x80010000u + i * 0x10);
    // Newest first, count 0 lists one.
    const Json one = first_line(run("{\"cmd\":\"fntrace_dump\",\"count\":0}"));
    ASSERT_EQ(one["entries"].size(), 1u);
    EXPECT_EQ(one["entries"][0]["seq"], 9);
    // seq_lo alone lists upward to the newest; the target range filters.
    const Json w = first_line(run("{\"cmd\":\"fntrace_dump\",\"seq_lo\":\"7\"}"));
    ASSERT_EQ(w["entries"].size(), 3u);
    EXPECT_EQ(w["entries"][0]["seq"], 7);
    // The upper end is the number of entries written so far, one past the newest. From 7 to 10,
    // exclusive, leaves 7, 8 and 9.
    EXPECT_EQ(w["seq_hi"], 10);
    // Targets 0x80010020 and 0x80010030 match, 0x80010040 does not: the upper bound is exclusive.
    const Json f = first_line(run("{\"cmd\":\"fntrace_dump\",\"target_lo\":\"80010020\",\"target_hi\":\"80010040\"}"));
    EXPECT_EQ(f["emitted"], 2);
    EXPECT_EQ(run("{\"cmd\":\"fntrace_clear\"}"), "{\"id\":0,\"ok\":true}\n");
    EXPECT_EQ(first_line(run("{\"cmd\":\"fntrace_dump\"}"))["total"], 0);
}

// ---- frame history, snapshots, dirty break, cycle watch, probes --------------------

class DebugFrames : public DebugCommands {
protected:
    // Adds a CPU state and empty frame services to the base set-up. The base part runs first,
    // because it sets up the memory that frame snapshots copy from.
    void SetUp() override
    {
        DebugCommands::SetUp();
        // The state is a member and so outlives the test body; the base TearDown drops the pointer
        // before the fixture is destroyed.
        debug_server_set_cpu(&cpu_);
        s_frame_count = 0;
        debug_server_frame_services_init();
    }
    void TearDown() override
    {
        // Quiet mode stops frame recording. Left on after a failed test, it would empty the
        // history of the tests that follow.
        debug_server_set_fmv_quiet(0);
        DebugCommands::TearDown();
        debug_server_frame_services_init();
    }
    // Records n frames in a row. Register 2 gets the frame number before the call, so a stored
    // frame can be checked against its own number. debug_server_record_frame advances
    // s_frame_count itself, so the loop must not.
    void record(int n)
    {
        for (int i = 0; i < n; ++i) {
            cpu_.gpr[2] = (uint32_t)s_frame_count;
            debug_server_record_frame();
        }
    }
    CPUState cpu_{};
};

// Records three frames with a snapshot region set, then reads registers and memory back from the
// history and not from the live machine.
TEST_F(DebugFrames, HistoryRecordsAndSnapshots)
{
    psx_write_byte(0x80010000u, 0x11);
    EXPECT_EQ(first_line(run("{\"cmd\":\"set_snapshot\",\"slot\":0,\"addr\":\"80010000\"}"))["addr"], "0x80010000");
    record(3);
    EXPECT_EQ(s_frame_count, 3u);
    EXPECT_EQ(run("{\"cmd\":\"history\",\"id\":1}"), "{\"id\":1,\"ok\":true,\"count\":3,\"oldest\":0,\"newest\":2}\n");
    // Frames are numbered from 0, so three records give 0, 1 and 2, and frame 3 has not been
    // written yet. Register 2 holds the 2 that record() stored.
    const Json g = first_line(run("{\"cmd\":\"get_frame\",\"frame\":2}"));
    EXPECT_EQ(g["frame"], 2);
    EXPECT_EQ(g["verify_pass"], -1);
    EXPECT_EQ(g["last_func"], "(no tracking)");
    EXPECT_EQ(g["gpr"][2], "0x00000002");
    EXPECT_EQ(first_line(run("{\"cmd\":\"get_frame\",\"frame\":3}"))["error"], "frame not in buffer");
    EXPECT_EQ(first_line(run("{\"cmd\":\"get_frame\"}"))["error"], "missing frame");
    EXPECT_EQ(run("{\"cmd\":\"read_frame_ram\",\"frame\":1,\"addr\":\"80010000\",\"len\":2}"),
              "{\"id\":0,\"ok\":true,\"frame\":1,\"addr\":\"0x80010000\",\"len\":2,\"hex\":\"1100\"}\n");
    // A region is 128 bytes long. Offset 0x70 is 112, so 16 bytes end exactly at 128 and are
    // served, while 17 would cross the end and are refused as a whole.
    EXPECT_EQ(first_line(run("{\"cmd\":\"read_frame_ram\",\"frame\":1,\"addr\":\"80010070\",\"len\":16}"))["ok"], true);
    EXPECT_EQ(first_line(run("{\"cmd\":\"read_frame_ram\",\"frame\":1,\"addr\":\"80010070\",\"len\":17}"))["error"],
              "address not in any snapshot region for this frame");
    // Deactivated: later records hold zero bytes.
    run("{\"cmd\":\"set_snapshot\",\"slot\":0,\"addr\":\"0\"}");
    EXPECT_EQ(first_line(run("{\"cmd\":\"get_snapshots\"}"))["snapshots"][0]["active"], 0);
    // There are four slots, 0 to 3, and the next number is rejected.
    EXPECT_EQ(first_line(run("{\"cmd\":\"set_snapshot\",\"slot\":4,\"addr\":\"1\"}"))["error"], "invalid slot (0-3)");
    // With no failing frame on record the command still succeeds and gives -1 as the frame.
    const Json none = first_line(run("{\"cmd\":\"first_failure\"}"));
    EXPECT_EQ(none["frame"], -1);
}

// Fingerprints carry the counter value after the frame has advanced it, so four records are
// numbered 1 to 4, not 0 to 3 as in the history.
TEST_F(DebugFrames, FingerprintRing)
{
    record(4);
    const std::string raw = run("{\"cmd\":\"frame_fingerprint\",\"count\":0}");
    EXPECT_EQ(raw.substr(raw.size() - 4), "]}\n\n");
    const Json one = first_line(raw);
    EXPECT_EQ(one["total"], 4);
    // A count of 0 is raised to 1, and the listing starts at the oldest entry, so frame 1 appears
    // and not frame 4.
    ASSERT_EQ(one["entries"].size(), 1u);
    EXPECT_EQ(one["entries"][0]["frame"], 1);
    EXPECT_EQ(one["entries"][0]["wr"], "0x14650fb0739d0383");
    // Both frame bounds are inclusive here: 2 to 3 gives two entries, and an upper bound of 1 on
    // its own gives the one entry of frame 1.
    const Json w = first_line(run("{\"cmd\":\"frame_fingerprint\",\"frame_lo\":2,\"frame_hi\":3}"));
    ASSERT_EQ(w["entries"].size(), 2u);
    EXPECT_EQ(w["entries"][1]["frame"], 3);
    EXPECT_EQ(first_line(run("{\"cmd\":\"frame_fingerprint\",\"frame_hi\":1}"))["entries"].size(), 1u);
}

// Checks inclusive ends, frames that do not exist and the limit on the size of a request.
TEST_F(DebugFrames, FrameRangeLimits)
{
    record(5);
    const Json r = first_line(run("{\"cmd\":\"frame_range\",\"start\":3,\"end\":6}"));
    // Frames 0 to 4 exist and the request covers 3 to 6. Missing frames keep their place with
    // "available" false, so an index still maps to start plus index: index 2 is frame 5.
    ASSERT_EQ(r["frames"].size(), 4u);
    EXPECT_EQ(r["frames"][0]["frame"], 3);
    EXPECT_EQ(r["frames"][2]["available"], false);
    // Both ends count, so 10 to 209 is exactly 200 frames and 210 would be the 201st. The limit
    // applies even when none of the frames exist. A range that ends before it starts is empty and
    // not an error.
    EXPECT_EQ(first_line(run("{\"cmd\":\"frame_range\",\"start\":10,\"end\":209}"))["frames"].size(), 200u);
    EXPECT_EQ(first_line(run("{\"cmd\":\"frame_range\",\"start\":10,\"end\":210}"))["error"],
              "max 200 frames per request");
    EXPECT_EQ(first_line(run("{\"cmd\":\"frame_range\",\"start\":10,\"end\":9}"))["frames"].size(), 0u);
    const Json ts = first_line(run("{\"cmd\":\"frame_timeseries\",\"start\":4,\"end\":5}"));
    EXPECT_EQ(ts["ts"][0]["f"], 4);
    // In the time series a missing frame is a null, which keeps the positions lined up.
    EXPECT_TRUE(ts["ts"][1].is_null());
}

// While a movie plays, the counter must keep moving although no history is written.
TEST_F(DebugFrames, MovieQuietAdvancesWithoutRecording)
{
    // Frames whose history slots no other test writes.
    s_frame_count = 50000;
    debug_server_frame_services_init();
    record(1);
    ASSERT_EQ(debug_server_set_fmv_quiet(1), 1);
    // Both frames advance the counter, from 50001 to 50003, but leave their history slots alone.
    record(2);
    EXPECT_EQ(s_frame_count, 50003u);
    EXPECT_EQ(first_line(run("{\"cmd\":\"get_frame\",\"frame\":50000}"))["frame"], 50000);
    // The number lies in the recorded span, but the slot holds no record with this frame number.
    // That is a different error from a frame outside the buffer, and it is why the test needs
    // slots that nobody has filled.
    EXPECT_EQ(first_line(run("{\"cmd\":\"get_frame\",\"frame\":50001}"))["error"], "frame record mismatch");
    debug_server_set_fmv_quiet(0);
}

// Checks the cut to the largest stored size, the copy out of the 1024-pixel rows, and wrapping at
// the right edge.
TEST_F(DebugFrames, DisplayStoredAtMost640By256)
{
    // VRAM is 1024 by 512 pixels of 16 bits. Since 7 is odd, i * 7 takes 65536 different values
    // before it repeats, which is 64 full rows, so a copy from a nearby wrong row or column would
    // show.
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i)
        vram[i] = (uint16_t)(i * 7u);
    GpuDisplayInfo info{};
    info.vram_x = 16;
    info.vram_y = 8;
    info.width = 704;
    info.height = 480;
    // A display of 704 by 480 is stored as 640 by 256, taken from its top left corner and not
    // scaled.
    debug_server_store_display(5, &info, vram.data());
    uint32_t w = 0, h = 0;
    const uint16_t* px = nullptr;
    ASSERT_EQ(debug_server_display_ring_get(5, &w, &h, &px), 1);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 256u);
    EXPECT_EQ(px[0], vram[8 * 1024 + 16]);
    // The last stored pixel, row 255 and column 639, still has to come from the matching VRAM row.
    // Advancing by the display width instead of 1024 would fail here.
    EXPECT_EQ(px[255 * 640 + 639], vram[(8 + 255) * 1024 + 16 + 639]);
    // A rectangle that wraps at the right edge of VRAM.
    info.vram_x = 1000;
    info.width = 64;
    info.height = 2;
    debug_server_store_display(6, &info, vram.data());
    ASSERT_EQ(debug_server_display_ring_get(6, &w, &h, &px), 1);
    // From column 1000 there are 24 pixels to the edge. Pixel 24 continues at column 0 of the same
    // row, 8, and not of the next one.
    EXPECT_EQ(px[24], vram[8 * 1024 + 0]);
    // A switched-off display stores nothing, so asking for frame 7 finds no picture.
    info.display_disabled = 1;
    debug_server_store_display(7, &info, vram.data());
    EXPECT_EQ(debug_server_display_ring_get(7, &w, &h, &px), 0);
}

// Arms a break on an address range and calls the dispatch hook directly, first with no CPU context
// and then with one.
TEST_F(DebugFrames, DirtyBreakWithNullContext)
{
    EXPECT_EQ(first_line(run("{\"cmd\":\"dirty_break_range\",\"lo\":\"80020000\",\"hi\":\"80010000\"}"))["error"],
              "invalid range");
    EXPECT_EQ(run("{\"cmd\":\"dirty_break_range\",\"lo\":\"80010000\",\"hi\":\"80020000\"}"),
              "{\"id\":0,\"ok\":true,\"active\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"}\n");
    // The flag is raised just while something is armed, so that dispatch code can skip the hook
    // when it is not needed. A hit clears it again because the break fires once.
    EXPECT_EQ(g_debug_dispatch_check, 1);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80030000u, nullptr), 0);
    s_frame_count = 12;
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010040u, nullptr), 1);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010040u, nullptr), 0); // one-shot
    EXPECT_EQ(g_debug_dispatch_check, 0);
    const Json st = first_line(run("{\"cmd\":\"dirty_break_state\"}"));
    EXPECT_EQ(st["active"], false);
    EXPECT_EQ(st["hits"], 1);
    EXPECT_EQ(st["target"], "0x80010040");
    // Without a context there are no registers to read, so return address and stack pointer are
    // reported as 0; the hit itself still counts.
    EXPECT_EQ(st["ra"], "0x00000000");
    EXPECT_EQ(st["sp"], "0x00000000");
    EXPECT_EQ(st["frame"], 12);
    // Armed again: hits keep counting.
    run("{\"cmd\":\"dirty_break_range\",\"lo\":\"80010000\",\"hi\":\"80020000\"}");
    cpu_.gpr[31] = 0x8001FFF0u;
    // The lower bound belongs to the range, so a dispatch exactly at 0x80010000 fires. The return
    // address now comes from register 31 of the context.
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010000u, &cpu_), 1);
    const Json st2 = first_line(run("{\"cmd\":\"dirty_break_state\"}"));
    EXPECT_EQ(st2["hits"], 2);
    EXPECT_EQ(st2["ra"], "0x8001FFF0");
}

// Without an end address the watch is a point; with one it measures the cycles between two
// addresses. It is fed by the same dispatch hook as the dirty break.
TEST_F(DebugFrames, CycleWatchPointAndRegion)
{
    // An end of 0 means no end, so this stays a point watch. The hit limit is raised from 0 to 1,
    // and in the next request it is cut from 5000 to 1024.
    const Json a = first_line(run("{\"cmd\":\"cyc_watch\",\"pc\":\"80010000\",\"n\":0,\"end\":\"0\"}"));
    EXPECT_EQ(a["region"], 0);
    EXPECT_EQ(a["max_hits"], 1);
    EXPECT_EQ(first_line(run("{\"cmd\":\"cyc_watch\",\"pc\":\"80010000\",\"n\":5000}"))["max_hits"], 1024);
    EXPECT_EQ(first_line(run("{\"cmd\":\"cyc_watch\"}"))["error"], "cyc_watch requires pc");
    // Right after arming: no hits, armed.
    std::string dump = run("{\"cmd\":\"cyc_watch_dump\",\"id\":3}");
    EXPECT_EQ(dump.substr(dump.size() - 3), "]}\n");
    // This dump contains line feeds inside the JSON, so reading the first line would give a
    // fragment. Removing them leaves one object to parse.
    dump.erase(std::remove(dump.begin(), dump.end(), '\n'), dump.end());
    // The last argument turns exceptions off: text that does not parse gives a discarded value
    // instead of ending the test program.
    Json d = Json::parse(dump, nullptr, false);
    EXPECT_EQ(d["armed"], 1);
    EXPECT_EQ(d["hits"], 0);
    // Region mode: anchor then end gives one hit of the cycles between.
    run("{\"cmd\":\"cyc_watch\",\"pc\":\"80010000\",\"end\":\"80010100\",\"n\":1}");
    // The counter is set by hand: 1750 at the end minus 1000 at the anchor gives 750 cycles.
    psx_cycle_count = 1000;
    debug_server_dirty_break_maybe_pause(0x80010000u, nullptr);
    psx_cycle_count = 1750;
    // 0xA0010100 is the uncached view of 0x80010100. The watch compares addresses without their
    // segment bits, so it matches, and the entry shows 0x00010100.
    debug_server_dirty_break_maybe_pause(0xA0010100u, nullptr);
    dump = run("{\"cmd\":\"cyc_watch_dump\"}");
    dump.erase(std::remove(dump.begin(), dump.end(), '\n'), dump.end());
    d = Json::parse(dump, nullptr, false);
    ASSERT_EQ(d["entries"].size(), 1u);
    EXPECT_EQ(d["entries"][0]["cycles"], 750);
    EXPECT_EQ(d["entries"][0]["pc"], "0x00010100");
    // The request asked for one hit, so the watch has disarmed itself.
    EXPECT_EQ(d["armed"], 0);
    EXPECT_EQ(run("{\"cmd\":\"cyc_watch_clear\"}"), "{\"id\":0,\"ok\":true}\n");
}

// Checks where the probe's addresses may come from, the limits on addresses and samples, and that
// duplicates are dropped.
TEST_F(DebugFrames, PcProbeArming)
{
    // A qz_intro of 0 selects no set, and with no address list either there is nothing to arm.
    EXPECT_EQ(first_line(run("{\"cmd\":\"pc_probe_arm\",\"qz_intro\":0}"))["error"],
              "pc_probe_arm needs pcs=... and/or qz_intro=1..5");
    // This request fills 8 of the slots without naming any address itself, and the sample limit is
    // cut from 100 to 64.
    const Json two = first_line(run("{\"cmd\":\"pc_probe_arm\",\"qz_intro\":2,\"n\":100}"));
    EXPECT_EQ(two["n_pcs"], 8);
    EXPECT_EQ(two["sample_max"], 64);
    // Twenty different addresses are sent, the first of them a second time in hexadecimal with a
    // blank behind it, and the list ends in a comma. The parser has to accept both notations, the
    // blank and the empty tail.
    std::string pcs;
    for (int i = 0; i < 20; ++i)
        pcs += std::to_string(0x80010000 + 4 * i) + (i == 0 ? ",0x80010000 " : ",");
    const Json many = first_line(run("{\"cmd\":\"pc_probe_arm\",\"pcs\":\"" + pcs + "\"}"));
    // The table holds 16 addresses; the remaining ones are dropped without an error.
    EXPECT_EQ(many["n_pcs"], 16);
    std::string dump = run("{\"cmd\":\"pc_probe_dump\"}");
    dump.erase(std::remove(dump.begin(), dump.end(), '\n'), dump.end());
    const Json d = Json::parse(dump, nullptr, false);
    ASSERT_EQ(d["slots"].size(), 16u);
    EXPECT_EQ(d["slots"][0]["pc"], "0x00010000");
    // If the repeated first address had taken a slot, it would stand here. Slots hold addresses
    // without segment bits.
    EXPECT_EQ(d["slots"][1]["pc"], "0x00010004");
    EXPECT_EQ(run("{\"cmd\":\"pc_probe_clear\"}"), "{\"id\":0,\"ok\":true}\n");
}

// Fills the entry ring past its end by hand, bypassing the recorder, to check windows over data
// that has partly been overwritten.
TEST_F(DebugFrames, FunctionEntryAndExitRings)
{
    // The fill writes straight through this pointer, so the ring must have been allocated.
    ASSERT_NE(s_fn_entry, nullptr);
    // 300000 entries: the oldest 37856 are gone from the ring.
    for (uint64_t q = 0; q < 300000; ++q) {
        FnEntryRecord& e = s_fn_entry[q % FN_ENTRY_RING_SIZE];
        e.seq = q;
        e.func = 0x80010000u + (uint32_t)(q % 4) * 0x100u;
        e.depth = (uint32_t)(q % 7);
    }
    // Publishes the entries: the dump commands work out what is still in the ring from this
    // number.
    s_fn_entry_seq = 300000;
    s_fn_exit[0] = FnExitRecord{0, 5, 0x80010000u, 1, 2, 0, 0};
    s_fn_exit_seq = 1;
    const Json old = first_line(run("{\"cmd\":\"fn_entry_dump\",\"seq_lo\":0,\"seq_hi\":10}"));
    // The requested window 0 to 10 has been overwritten. The lower end is lifted to the oldest
    // entry still held, 300000 - 262144 = 37856, which lies above the upper end, so nothing is
    // listed.
    EXPECT_EQ(old["seq_lo"], 300000 - 262144);
    EXPECT_EQ(old["entries"].size(), 0u);
    const Json win = first_line(run("{\"cmd\":\"fn_entry_dump\",\"seq_lo\":\"299990\",\"addr_lo\":\"80010100\","
                                    "\"addr_hi\":\"80010200\"}"));
    // Of the entries 299990 to 299999, those with remainder 1 by 4 have this function: 299993 and
    // 299997. The function at 0x80010200 is left out because the upper address is exclusive.
    ASSERT_EQ(win["entries"].size(), 2u);
    EXPECT_EQ(win["entries"][0]["func"], "0x80010100");
    // The tail listing gives at most 256 entries, whatever count is asked for.
    EXPECT_EQ(first_line(run("{\"cmd\":\"fn_entry_tail\",\"count\":1000}"))["emitted"], 256);
    const Json ex = first_line(run("{\"cmd\":\"fn_exit_dump\"}"));
    ASSERT_EQ(ex["entries"].size(), 1u);
    // An exit record names the sequence number of the entry it belongs to, which lets a reader
    // pair the two rings.
    EXPECT_EQ(ex["entries"][0]["entry_seq"], 5);
    // A lower bound on its own leaves the upper one at the highest address and switches the filter
    // on.
    EXPECT_EQ(run("{\"cmd\":\"fn_filter\",\"lo\":\"80010000\"}"),
              "{\"id\":0,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0xFFFFFFFF\",\"active\":1}\n\n");
    // Sending the upper bound alone keeps the lower one from the request before.
    EXPECT_EQ(first_line(run("{\"cmd\":\"fn_filter\",\"hi\":\"80020000\"}"))["lo"], "0x80010000");
    EXPECT_EQ(run("{\"cmd\":\"fn_disable\"}"), "{\"id\":0,\"ok\":true,\"active\":0}\n\n");
    EXPECT_EQ(run("{\"cmd\":\"fn_clear\"}"), "{\"id\":0,\"ok\":true}\n");
    const Json st = first_line(run("{\"cmd\":\"fn_stats\"}"));
    EXPECT_EQ(st["entry_total"], 0);
    EXPECT_EQ(st["entry_capacity"], 262144);
    // Disabling and clearing leave the filter bounds in place; they reset the active flag and the
    // totals.
    EXPECT_EQ(st["filter_hi"], "0x80020000");
    EXPECT_EQ(st["active"], 0);
}

// Follows the order of the override sources: a counted one runs out, a held one stays, and a route
// replaces both the held word and the axes.
TEST_F(DebugFrames, InputOverridesAndRoutes)
{
    // -1 means that there is no override. 0 cannot serve for that, since it is a valid pad word,
    // as the route below shows.
    EXPECT_EQ(debug_server_get_input_override(), -1);
    // Counted: two pad samples, then the pad's own word again.
    debug_server_set_input_override(16, 2);
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    // Held until a route starts.
    debug_server_set_input_override(0xFFFE, 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(debug_server_get_input_override(), 0xFFFE);
    const uint8_t axes[4] = {1, 2, 3, 255};
    debug_server_set_axis_override(1, axes);
    uint8_t out[4] = {};
    EXPECT_EQ(debug_server_get_axis_override(out), 1);
    EXPECT_EQ(out[3], 255);
    ASSERT_EQ(debug_server_input_route_append(3, 0x0010), 1);
    ASSERT_EQ(debug_server_input_route_append(1, 0x0000), 1);
    // Starting the route also drops the axis override, so that old stick values do not mix into
    // the replay.
    debug_server_input_route_start();
    EXPECT_EQ(debug_server_get_axis_override(out), 0);
    // The first step lasts three samples and the second one, with word 0, a single sample. After
    // that the route is finished and the pad is free again.
    const int want[] = {0x0010, 0x0010, 0x0010, 0x0000, -1, -1};
    for (int w : want)
        EXPECT_EQ(debug_server_get_input_override(), w);
}

// Range text, the number of places offered, and the result: the number of ranges read, -1 for text
// or arguments that are not valid, -2 for more ranges than places.
struct RangeCase {
    const char* text;
    int32_t capacity;
    int32_t want;
};

void PrintTo(const RangeCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class TraceRanges : public ::testing::TestWithParam<RangeCase> {};

// The array has four places, so no row may offer a capacity above 4.
TEST_P(TraceRanges, Parse)
{
    DebugTraceRange r[4] = {};
    EXPECT_EQ(psx_debug_parse_trace_ranges(GetParam().text, r, GetParam().capacity), GetParam().want)
        << GetParam().text;
}

// Blanks around numbers and separators are allowed, and a blank text is zero ranges, not an error.
// A trailing semicolon, a missing upper bound, reversed bounds, a minus sign, a value of more than
// 32 bits and a negative capacity are all rejected.
INSTANTIATE_TEST_SUITE_P(Cases, TraceRanges,
                         ::testing::Values(RangeCase{"0x100,0x200; 0x300,0x400", 4, 2}, RangeCase{"0x200,0x100", 4, -1},
                                           RangeCase{"1,2;3,4;5,6", 2, -2}, RangeCase{"  ", 4, 0},
                                           RangeCase{"", 4, 0}, RangeCase{"1,2;", 4, -1}, RangeCase{"-1,2", 4, -1},
                                           RangeCase{"1 , 2 ; 010,0x10", 4, 2}, RangeCase{"1,2", -1, -1},
                                           RangeCase{"1;2", 4, -1}, RangeCase{"0x1FFFFFFFF,2", 4, -1}), kvtest::CaseName());

TEST(TraceRanges, ValuesAndNull)
{
    DebugTraceRange r[2] = {};
    EXPECT_EQ(psx_debug_parse_trace_ranges("0x80000100 , 0x80000200", r, 2), 1);
    // Segment bits are removed, so 0x80000100 is stored as the physical address 0x100.
    EXPECT_EQ(r[0].lo, 0x100u);
    EXPECT_EQ(r[0].hi, 0x200u);
    EXPECT_EQ(psx_debug_parse_trace_ranges(nullptr, r, 2), -1);
}

// A request, the number of entries recorded so far, and the window the parser should make of the
// two.
struct FnWindowCase {
    const char* req;
    uint64_t total;
    uint64_t seq_lo, seq_hi;
    uint32_t addr_lo, addr_hi;
    int32_t count;
};

void PrintTo(const FnWindowCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class FnDumpParse : public ::testing::TestWithParam<FnWindowCase> {};

// The variables start without a value on purpose: the parser has to set all five, also for an
// empty request. The count comes back both as the result and through the last pointer.
TEST_P(FnDumpParse, Window)
{
    const FnWindowCase& c = GetParam();
    uint64_t lo, hi;
    uint32_t alo, ahi;
    int32_t count;
    EXPECT_EQ(fn_dump_parse(c.req, c.total, &lo, &hi, &alo, &ahi, &count), c.count);
    EXPECT_EQ(lo, c.seq_lo);
    EXPECT_EQ(hi, c.seq_hi);
    EXPECT_EQ(alo, c.addr_lo);
    EXPECT_EQ(ahi, c.addr_hi);
    EXPECT_EQ(count, c.count);
}

// Without bounds the window reaches back at most 1048576 entries from the newest: 2000000 -
// 1048576 = 951424. Text "0x10" is 16, a count of 0 becomes 1, and 9999 is cut to 2048.
INSTANTIATE_TEST_SUITE_P(
    Cases, FnDumpParse,
    ::testing::Values(FnWindowCase{"{}", 10, 0, 10, 0, 0xFFFFFFFFu, 256},
                      FnWindowCase{"{}", 2000000, 2000000 - 1048576, 2000000, 0, 0xFFFFFFFFu, 256},
                      FnWindowCase{"{\"seq_lo\":\"0x10\",\"seq_hi\":40,\"count\":0}", 100, 16, 40, 0, 0xFFFFFFFFu, 1},
                      FnWindowCase{"{\"addr_lo\":\"80010000\",\"addr_hi\":\"0x80020000\",\"count\":9999}", 5, 0, 5,
                                   0x80010000u, 0x80020000u, 2048}), kvtest::CaseName());

// The halt does not return, so it runs in a forked child while the parent asks it for a reply over
// the socket.
TEST(DebugServerFatal, AChildHaltedFatallyKeepsAnswering)
{
    const int port = free_port();
    // The child makes this its working folder, so files it writes under relative names end up
    // where remove_tree deletes them.
    const std::string dir = kvtest::make_temp_dir("dbgfatal");
    // Text still in the stdio buffers would be copied into the child by the fork and could be
    // printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves the child without running the test program's exit handlers, which belong to
        // the parent.
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        s_frame_count = 77;
        // The server must be started after the fork, because threads of the parent do not exist in
        // the child.
        if (!debug_server_init(port))
            _exit(97);
        psx_fatal_halt("test halt");
    }
    ASSERT_GT(pid, 0);
    // The child listens once it has started, which a loaded machine may put
    // off for a while.
    std::string reply;
    // First tries a bare connection to see whether the child is listening yet, then sends the
    // request. An empty reply is tried once more and otherwise leaves the outer wait running.
    kvtest::wait_for_sign([&] {
        const int fd = connect_to(port);
        if (fd < 0)
            return false;
        close(fd);
        reply = exchange(port, "{\"cmd\":\"frame\",\"id\":3}\n");
        if (reply.empty())
            reply = exchange(port, "{\"cmd\":\"frame\",\"id\":3}\n");
        return !reply.empty();
    });
    // 77 was set in the child after the fork, so this number can only come from its memory, even
    // though its emulation has halted.
    EXPECT_EQ(reply, "{\"id\":3,\"ok\":true,\"frame\":77}\n");
    // The halted child goes on serving and would not end by itself. waitpid then collects it, so
    // that no zombie process is left.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    kvtest::remove_tree(dir);
}

// ---- phase sampler, watchpoints, BIOS-call ring ----------------------------------

TEST_F(DebugServer, PhaseSamplerRunsWhileListeningAndStopsOnShutdown)
{
    // The listener's start also starts the sampler; no command is needed.
    EXPECT_EQ(debug_server_sampler_running(), 1);
    DebugPhaseTotals t{};
    // Waits for three samples to arrive instead of sleeping for a fixed time, which could be too
    // short on a busy machine.
    kvtest::wait_for_sign([&] {
        debug_server_phase_get_totals(&t);
        return t.samples >= 3;
    });
    EXPECT_GE(t.samples, 3u);
    debug_server_shutdown();
    EXPECT_EQ(debug_server_sampler_running(), 0);
    debug_server_phase_get_totals(&t);
    const uint64_t after = t.samples;
    // If the sampler thread still ran, the total would move during this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    debug_server_phase_get_totals(&t);
    EXPECT_EQ(t.samples, after);
}

// Feeds the sampler by hand with chosen times and addresses, so that no thread and no clock take
// part.
TEST(PhaseSampler, BucketsPhasesAndHotTables)
{
    debug_server_phase_reset();
    // phase, native address, last function entry, in exception
    const struct { int32_t phase; uint32_t native, entry; int32_t exc; } samples[] = {
        {1, 0, 0, 0}, {1, 0, 0, 1}, {2, 0x80100000u, 0, 0}, {2, 0x80100000u, 0, 0}, {2, 0, 0, 0},
        {3, 0, 0x80020000u, 0}, {3, 0, 0, 1}, {4, 0, 0, 0}, {0, 0, 0, 0},
    };
    // 5999 milliseconds belong to second 5, since the fraction is cut off and not rounded up.
    for (const auto& c : samples)
        debug_server_phase_sample(5000 + 999, c.phase, c.native, c.entry, c.exc);
    DebugPhaseBucket b{};
    debug_server_phase_get_bucket(5, &b);
    EXPECT_EQ(b.second, 5u);
    // All nine samples count in the total, but the four phase counters add up to 2 + 3 + 2 + 1 =
    // 8, because phase 0 has no counter of its own.
    EXPECT_EQ(b.total, 9u);
    EXPECT_EQ(b.interp, 2u);
    EXPECT_EQ(b.native, 3u);
    EXPECT_EQ(b.static_code, 2u);
    EXPECT_EQ(b.gpu, 1u);
    // The exception count runs beside the phases: both samples taken in an exception are also
    // counted under their phase.
    EXPECT_EQ(b.exc, 2u);
    DebugPhaseTotals t{};
    debug_server_phase_get_totals(&t);
    EXPECT_EQ(t.samples, 9u);
    EXPECT_EQ(t.interp, 2u);
    EXPECT_EQ(t.native, 3u);
    EXPECT_EQ(t.static_code, 2u);

    // Address 0 is never a hot-table entry; the others count per address.
    uint64_t native_hits = 0, static_hits = 0;
    // There are two tables, selected by the first argument: 0 for native addresses and 1 for
    // static functions. The slot of an address is not fixed by this test, so the loop looks
    // through all 4096.
    int native_slots = 0, static_slots = 0;
    for (int s = 0; s < 4096; ++s) {
        uint32_t a = 0;
        uint64_t n = 0;
        if (debug_server_phase_hot_slot(0, s, &a, &n)) {
            EXPECT_EQ(a, 0x80100000u);
            native_hits += n;
            ++native_slots;
        }
        if (debug_server_phase_hot_slot(1, s, &a, &n)) {
            EXPECT_EQ(a, 0x80020000u);
            static_hits += n;
            ++static_slots;
        }
    }
    EXPECT_EQ(native_slots, 1);
    EXPECT_EQ(native_hits, 2u);
    EXPECT_EQ(static_slots, 1);
    EXPECT_EQ(static_hits, 1u);

    // The bucket of second 5 is reused by second 69 and starts from zero.
    debug_server_phase_sample(69000, 4, 0, 0, 0);
    debug_server_phase_get_bucket(5, &b);
    // 69 - 5 = 64, so both seconds share a bucket. Asking for bucket 5 now returns second 69, and
    // a reader has to check the stored second.
    EXPECT_EQ(b.second, 69u);
    EXPECT_EQ(b.total, 1u);
    EXPECT_EQ(b.interp, 0u);
    EXPECT_EQ(b.gpu, 1u);

    // Seventeen addresses on one home slot: sixteen probes, then a drop.
    for (uint32_t j = 0; j < 17; ++j)
        debug_server_phase_sample(69000, 2, 4u + j * 16384u, 0, 0);
    // The addresses are 16384 apart, which is 4096 slots times 4 bytes. With all sixteen probes
    // taken, the seventeenth address is counted as a drop and no older entry is pushed out.
    debug_server_phase_get_totals(&t);
    EXPECT_EQ(t.native_drops, 1u);
    EXPECT_EQ(t.static_drops, 0u);
    debug_server_phase_reset();
}

// Sets a watchpoint through the functions and not the commands, and checks that its remembered
// byte stays while nobody can be told of a change.
TEST_F(DebugCommands, WatchpointsHoldTheirByteWithoutAClient)
{
    psx_write_byte(0x80010000u, 0x11);
    // Slots run from 0 to 7, so 8 is refused with 0.
    EXPECT_EQ(debug_server_watchpoint_set(8, 0x80010000u, 1), 0);
    EXPECT_EQ(debug_server_watchpoint_set(0, 0x80010000u, 1), 1);
    uint32_t addr = 0;
    uint8_t last = 0;
    EXPECT_EQ(debug_server_watchpoint_get(0, &addr, &last), 1);
    EXPECT_EQ(addr, 0x80010000u);
    // Setting the watchpoint reads the byte at once, so the first comparison has a value to start
    // from.
    EXPECT_EQ(last, 0x11);
    // No connection stays open for events, so a change is not consumed.
    psx_write_byte(0x80010000u, 0x22);
    EXPECT_EQ(debug_server_check_watchpoints(), 0u);
    debug_server_watchpoint_get(0, &addr, &last);
    EXPECT_EQ(last, 0x11);
    // Starting the services again also clears the watchpoints.
    debug_server_init_services();
    EXPECT_EQ(debug_server_watchpoint_get(0, &addr, &last), 0);
}

// Checks two stores that a call feeds at once: a ring of single calls, and a table with one
// counted slot for each pair of table and index.
TEST_F(DebugCommands, BiosCallRingAndUniqueTable)
{
    g_debug_current_func_addr = 0x80012340u;
    // The counter is wider than 32 bits, while an entry keeps the lower half: 0x100000007 is
    // recorded as frame 7.
    s_frame_count = 0x100000007ull;
    DebugBiosCallSlot* a = psx_bioscall_record(0xA0, 0x3F, 0xBFC00000u, 1, 2, 3, 4, 0x80011110u);
    psx_bioscall_record(0xB0, 0x3F, 0xBFC00010u, 5, 6, 7, 8, 0x80011114u);
    DebugBiosCallSlot* c = psx_bioscall_record(0xA0, 0x3F, 0xBFC00000u, 9, 9, 9, 9, 0x80011118u);
    // The same table and index lead to the same slot, though the arguments differ. The call in
    // between has the same index under another table and therefore a slot of its own.
    EXPECT_EQ(a, c);
    EXPECT_EQ(c->count, 2u);
    EXPECT_EQ(debug_server_bioscall_seq(), 3u);
    EXPECT_EQ(debug_server_bioscall_unique_count(), 2u);
    DebugBiosCall e{};
    ASSERT_EQ(debug_server_bioscall_get(1, &e), 1);
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.table, 0xB0u);
    EXPECT_EQ(e.index, 0x3Fu);
    EXPECT_EQ(e.function, 0xBFC00010u);
    EXPECT_EQ(e.a0, 5u);
    EXPECT_EQ(e.a3, 8u);
    EXPECT_EQ(e.ra, 0x80011114u);
    EXPECT_EQ(e.current_func, 0x80012340u);
    EXPECT_EQ(e.frame, 7u);
    EXPECT_EQ(e.in_exception, 0);
    // The ring wraps at 65536 entries; the unique table fills at 2048.
    for (uint32_t i = 0; i < 65536; ++i)
        psx_bioscall_record(0xC0, i % 2046, 0, i, 0, 0, 0, 0);
    // 65539 calls have been made by now. Number 65537 lies in slot 1, where call 1 was found
    // above, so this shows that the slot was overwritten.
    ASSERT_EQ(debug_server_bioscall_get(65537, &e), 1);
    EXPECT_EQ(e.seq, 65537u);
    // The 2046 different indices of the loop and the two earlier pairs fill the table exactly.
    EXPECT_EQ(debug_server_bioscall_unique_count(), 2048u);
    // A new pair finds no place in the full table and gets a null pointer, so a caller has to
    // check the result. A pair already known still finds its slot.
    EXPECT_EQ(psx_bioscall_record(0xC0, 5000, 0, 0, 0, 0, 0, 0), nullptr);
    EXPECT_NE(psx_bioscall_record(0xC0, 5, 0, 0, 0, 0, 0, 0), nullptr);
    g_debug_current_func_addr = 0;
    s_frame_count = 0;
    debug_server_init_services();
    EXPECT_EQ(debug_server_bioscall_seq(), 0u);
    EXPECT_EQ(debug_server_bioscall_unique_count(), 0u);
}

// Spoils the counters first and then expects the start of the services to rebuild rings, counters
// and default ranges.
TEST_F(DebugCommands, WriteTraceRingsAndDefaultRangesAtStart)
{
    s_wtrace_seq = 5;
    // With the counts at 0, the ranges checked below must have been loaded by this start.
    s_wtrace_range_count = 0;
    s_mmio_rtrace_range_count = 0;
    debug_server_init_services();
    ASSERT_NE(s_wtrace, nullptr);
    ASSERT_NE(s_wtrace_all, nullptr);
    EXPECT_EQ(s_wtrace_seq, 0u);
    EXPECT_EQ(s_wtrace_head, 0u);
    EXPECT_EQ(s_wtrace_all_seq, 0u);
    // The first and the last default range are checked by value, the others just for a lower bound
    // below the upper one.
    ASSERT_EQ(s_wtrace_range_count, 22);
    EXPECT_EQ(s_wtrace_ranges[0].lo, 0x79EB0u);
    EXPECT_EQ(s_wtrace_ranges[0].hi, 0x79EC0u);
    EXPECT_EQ(s_wtrace_ranges[21].lo, 0x7260u);
    EXPECT_EQ(s_wtrace_ranges[21].hi, 0x7270u);
    for (int i = 0; i < s_wtrace_range_count; ++i)
        EXPECT_LT(s_wtrace_ranges[i].lo, s_wtrace_ranges[i].hi) << i;
    // The place after the last range is still blank, which shows that the start wrote no more than
    // 22.
    EXPECT_EQ(s_wtrace_ranges[22].hi, 0u);
    EXPECT_EQ(s_wtrace_boot_range_count, 1);
    EXPECT_EQ(s_wtrace_trans_range_count, 1);
    ASSERT_EQ(s_mmio_rtrace_range_count, 2);
    EXPECT_EQ(s_mmio_rtrace_ranges[0].lo, 0x1F801800u);
    EXPECT_EQ(s_mmio_rtrace_ranges[1].hi, 0x1F801078u);
}

// ---- watchpoints and write traces -------------------------------------------------

TEST_F(DebugCommands, WatchTakesTheFirstFreeSlotAndUnwatchTheLowest)
{
    EXPECT_EQ(run("{\"cmd\":\"watch\",\"id\":1,\"addr\":\"80010000\"}"),
              "{\"id\":1,\"ok\":true,\"slot\":0,\"addr\":\"0x80010000\"}\n");
    // The same address may be watched twice and takes a second slot.
    EXPECT_EQ(first_line(run("{\"cmd\":\"watch\",\"addr\":\"80010000\"}"))["slot"], 1);
    EXPECT_EQ(run("{\"cmd\":\"unwatch\",\"id\":2,\"addr\":\"0x80010000\"}"), "{\"id\":2,\"ok\":true}\n");
    uint32_t addr = 0;
    uint8_t last = 0;
    // One unwatch removes a single entry, the one in the lowest slot; the second watch on that
    // address stays active in slot 1.
    EXPECT_EQ(debug_server_watchpoint_get(0, &addr, &last), 0);
    EXPECT_EQ(debug_server_watchpoint_get(1, &addr, &last), 1);
    EXPECT_EQ(addr, 0x80010000u);
    // Slot 0 is free again; then six more fill the table.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(first_line(run("{\"cmd\":\"watch\",\"addr\":\"" + std::to_string(i) + "\"}"))["ok"], true);
    // Slot 1 and the seven watches just added, in slots 0 and 2 to 7, make eight.
    EXPECT_EQ(run("{\"cmd\":\"watch\",\"id\":3,\"addr\":\"9\"}"),
              "{\"id\":3,\"ok\":false,\"error\":\"all watchpoint slots full (max 8)\"}\n");
    EXPECT_EQ(run("{\"cmd\":\"unwatch\",\"id\":3,\"addr\":\"12345\"}"),
              "{\"id\":3,\"ok\":false,\"error\":\"watchpoint not found\"}\n");
}

// Fills the range table to its limit, removes entries and replaces the entire table, with the
// default ranges as the starting point.
TEST_F(DebugCommands, WriteTraceRangeTable)
{
    ASSERT_EQ(s_wtrace_range_count, 22);
    // The 22 defaults occupy slots 0 to 21, so the first free one is 22. Bounds are stored as
    // physical addresses, which turns 80001000 into 0x1000.
    EXPECT_EQ(run("{\"cmd\":\"wtrace_arm\",\"id\":1,\"lo\":\"80001000\",\"hi\":\"0x1010\"}"),
              "{\"id\":1,\"ok\":true,\"slot\":22,\"lo\":\"0x00001000\",\"hi\":\"0x00001010\"}\n");
    for (int i = 23; i < 64; ++i)
        EXPECT_EQ(first_line(run("{\"cmd\":\"wtrace_add\",\"lo\":\"" + std::to_string(i) + "\",\"hi\":\"1\"}"))["slot"],
                  i);
    // Full: reported before the missing bounds.
    EXPECT_EQ(run("{\"cmd\":\"wtrace_arm\",\"id\":2}"), "{\"id\":2,\"ok\":false,\"error\":\"max ranges reached\"}\n");
    const Json all = first_line(run("{\"cmd\":\"wtrace_ranges\"}"));
    ASSERT_EQ(all["count"], 64);
    ASSERT_EQ(all["ranges"].size(), 64u);
    // Slot 63 was sent the text "63", which is read as hexadecimal.
    EXPECT_EQ(all["ranges"][63]["lo"], "0x00000063");
    // Removing slot 0 moves the rest down in order.
    EXPECT_EQ(run("{\"cmd\":\"wtrace_disarm\",\"id\":3,\"slot\":0}"), "{\"id\":3,\"ok\":true}\n");
    const Json after = first_line(run("{\"cmd\":\"wtrace_ranges\"}"));
    ASSERT_EQ(after["count"], 63);
    // This was slot 1 before the removal. The range added first moved from 22 to 21, so slot
    // numbers a client has noted are out of date after a removal.
    EXPECT_EQ(after["ranges"][0]["lo"], "0x00079DF0");
    EXPECT_EQ(after["ranges"][21]["lo"], "0x00001000");
    EXPECT_EQ(after["ranges"][62]["lo"], "0x00000063");
    // With 63 entries left, 63 is one past the last slot. A request without a slot is treated the
    // same way and does not fall back to slot 0.
    EXPECT_EQ(run("{\"cmd\":\"wtrace_del\",\"id\":4,\"slot\":63}"), "{\"id\":4,\"ok\":false,\"error\":\"invalid slot\"}\n");
    EXPECT_EQ(run("{\"cmd\":\"wtrace_del\",\"id\":4}"), "{\"id\":4,\"ok\":false,\"error\":\"invalid slot\"}\n");
    // One range replaces the table; equal bounds disarm everything.
    EXPECT_EQ(run("{\"cmd\":\"wtrace_range\",\"id\":5,\"lo\":\"A0002000\",\"hi\":\"A0002004\"}"),
              "{\"id\":5,\"ok\":true,\"lo\":\"0x00002000\",\"hi\":\"0x00002004\"}\n");
    EXPECT_EQ(s_wtrace_range_count, 1);
    // The bounds differ as text but are the same once the segment bits are gone, and an empty
    // range leaves the table empty.
    EXPECT_EQ(run("{\"cmd\":\"wtrace_range\",\"id\":6,\"lo\":\"5\",\"hi\":\"80000005\"}"),
              "{\"id\":6,\"ok\":true,\"lo\":\"0x00000005\",\"hi\":\"0x00000005\"}\n");
    EXPECT_EQ(first_line(run("{\"cmd\":\"wtrace_ranges\"}"))["count"], 0);
    EXPECT_EQ(run("{\"cmd\":\"wtrace_range\",\"id\":7,\"lo\":\"5\"}"),
              "{\"id\":7,\"ok\":false,\"error\":\"missing hi\"}\n");
    EXPECT_EQ(run("{\"cmd\":\"wtrace_add\",\"id\":7,\"hi\":\"5\"}"), "{\"id\":7,\"ok\":false,\"error\":\"missing lo\"}\n");
    EXPECT_EQ(run("{\"cmd\":\"wtrace_disarm_all\",\"id\":8}"), "{\"id\":8,\"ok\":true}\n");
    EXPECT_EQ(s_wtrace_range_count, 0);
}

// Separates the two conditions for recording: the address must be in an armed range and the server
// must be listening.
TEST_F(DebugCommands, StoresIntoArmedRangesAreTracedOnlyWhileServing)
{
    CPUState cpu{};
    for (int r = 0; r < 32; ++r)
        cpu.gpr[r] = 0x100u + (uint32_t)r;
    cpu.pc = 0x80012340u;
    debug_server_set_cpu(&cpu);
    psx_write_word(0x80079EB0u, 1); // a default range, but the server is not listening
    EXPECT_EQ(s_wtrace_seq, 0u);
    ASSERT_EQ(debug_server_init(free_port()), 1);
    EXPECT_EQ(first_line(run("{\"cmd\":\"wtrace_range\",\"lo\":\"80010000\",\"hi\":\"80010010\"}"))["ok"], true);
    s_frame_count = 7;
    // The word at 0x10004 lies in the range. The byte at 0x10010 is at the exclusive end, and the
    // halfword reaches 0x1000E through the uncached view, so two stores are kept.
    psx_write_word(0x80010004u, 0xAABBCCDDu);
    psx_write_byte(0x80010010u, 1); // outside
    psx_write_half(0xA001000Eu, 0x1234);
    ASSERT_EQ(s_wtrace_seq, 2u);
    const Json d = first_line(run("{\"cmd\":\"wtrace_dump\",\"id\":3}"));
    ASSERT_EQ(d["entries"].size(), 2u);
    const Json& e = d["entries"][0];
    EXPECT_EQ(e["seq"], 0);
    // Entries hold the physical address, whichever view the store used.
    EXPECT_EQ(e["addr"], "0x00010004");
    EXPECT_EQ(e["old"], "0x00000000");
    EXPECT_EQ(e["new"], "0xAABBCCDD");
    // Return address, stack pointer and s5 are registers 31, 29 and 21 of the registered CPU:
    // 0x100 + 31 = 0x11F, and so on.
    EXPECT_EQ(e["ra"], "0x0000011F");
    EXPECT_EQ(e["sp"], "0x0000011D");
    EXPECT_EQ(e["s5"], "0x00000115");
    EXPECT_EQ(e["cpu_pc"], "0x80012340");
    EXPECT_EQ(e["frame"], 7);
    EXPECT_EQ(e["w"], 4);
    // -1 marks a store by the processor, not by a DMA channel.
    EXPECT_EQ(e["dma_ch"], -1);
    EXPECT_EQ(d["entries"][1]["w"], 2);
    // Disarmed, then stopped: the hook keeps nothing.
    run("{\"cmd\":\"wtrace_disarm_all\"}");
    psx_write_word(0x80010004u, 2);
    // Arms all of RAM again, so that for the next store the stopped server is the one reason to
    // keep nothing.
    run("{\"cmd\":\"wtrace_add\",\"lo\":\"0\",\"hi\":\"200000\"}");
    debug_server_shutdown();
    psx_write_word(0x80010004u, 3);
    EXPECT_EQ(s_wtrace_seq, 2u);
    EXPECT_EQ(run("{\"cmd\":\"wtrace_reset\",\"id\":4}"), "{\"id\":4,\"ok\":true}\n");
    // The reset empties the ring but leaves the armed range. In an empty ring oldest and newest
    // number are both 0, so the total has to be read to tell it from a ring with one entry.
    EXPECT_EQ(run("{\"cmd\":\"wtrace_stats\",\"id\":5}"),
              "{\"id\":5,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":1}\n");
    EXPECT_EQ(run("{\"cmd\":\"wtrace_dump\",\"id\":6}"),
              "{\"id\":6,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n");
}

// Writes one entry more than the ring holds, so that number 0 is lost, and then tries combinations
// of count, order and filters.
TEST_F(DebugCommands, WriteTraceDumpWrapsCountsAndFilters)
{
    ASSERT_EQ(debug_server_init(free_port()), 1);
    run("{\"cmd\":\"wtrace_range\",\"lo\":\"0\",\"hi\":\"200000\"}");
    for (uint32_t i = 0; i < WTRACE_RING_SIZE + 1; ++i) {
        // A thousand entries share a frame and the addresses repeat every 256 words, so the
        // expected filter results can be worked out from the entry number.
        s_frame_count = i / 1000;
        debug_server_trace_write_check((i & 0xFFu) * 4u, 0, i, 4);
    }
    debug_server_shutdown();
    EXPECT_EQ(run("{\"cmd\":\"wtrace_stats\",\"id\":1}"), "{\"id\":1,\"ok\":true,\"total\":262145,\"capacity\":262144,"
                                                           "\"oldest_seq\":1,\"newest_seq\":262144,\"ranges\":1}\n");
    // Address 0x10 belongs to entries whose low byte is 4, so the first is number 4. Frame 262
    // begins at 262000 and the last entry is 262144, which makes 145. The count defaults to 256,
    // is raised to 1 from below and stops at 2048.
    struct Case {
        const char* args;
        size_t n;
        uint64_t first_seq;
    } cases[] = {
        {"", 256, 1},
        {",\"newest\":true", 256, 1}, // only a number selects newest first
        {",\"newest\":1,\"count\":3", 3, 262144},
        {",\"count\":0", 1, 1},
        {",\"count\":-5", 1, 1},
        {",\"count\":999999", 2048, 1},
        {",\"addr_lo\":\"10\",\"addr_hi\":\"14\",\"count\":2", 2, 4},
        {",\"frame_lo\":262,\"frame_hi\":262", 145, 262000},
    };
    for (const Case& c : cases) {
        const Json d = first_line(run(std::string("{\"cmd\":\"wtrace_dump\"") + c.args + "}"));
        ASSERT_TRUE(d.is_object()) << c.args;
        EXPECT_EQ(d["total"], 262145) << c.args;
        // The total counts all writes ever made; the ring can still show 262144 of them.
        EXPECT_EQ(d["available"], 262144) << c.args;
        ASSERT_EQ(d["entries"].size(), c.n) << c.args;
        EXPECT_EQ(d["emitted"], c.n) << c.args;
        EXPECT_EQ(d["entries"][0]["seq"], c.first_seq) << c.args;
    }
}

// Fills the boot trace by hand and checks the summary it gives for each address, then the plain
// dump, the statistics and the reset.
TEST_F(DebugCommands, BootTraceDumpSummaryAndStats)
{
    const uint32_t values[] = {0, 5, 5, 0};
    uint32_t n = 0;
    for (uint32_t v : values) {
        s_wtrace_boot[n] = WriteTraceEntry{};
        s_wtrace_boot[n].seq = n;
        s_wtrace_boot[n].addr = 0x100;
        s_wtrace_boot[n].new_value = v;
        s_wtrace_boot[n].pc = 0x80001000u + n;
        s_wtrace_boot[n].w = 4;
        n++;
    }
    s_wtrace_boot[n] = WriteTraceEntry{};
    s_wtrace_boot[n].seq = n;
    s_wtrace_boot[n].addr = 0x200;
    s_wtrace_boot[n].new_value = 0xFF;
    n++;
    s_wtrace_boot_count = n;
    // The total runs on after storing has stopped, so it may exceed the stored count. The newest
    // number in the statistics comes from the total: 9 - 1 = 8.
    s_wtrace_boot_total = 9;
    const Json s = first_line(run("{\"cmd\":\"wtrace_boot_summary\",\"id\":1}"));
    ASSERT_EQ(s["distinct"], 2);
    EXPECT_EQ(s["overflow"], false);
    const Json& a = s["entries"][0];
    EXPECT_EQ(a["addr"], "0x00000100");
    EXPECT_EQ(a["writes"], 4);
    // A value is listed when it differs from the one before, and the first one too: 0, 5, 5, 0
    // gives 0, 5, 0. The writes still count as 4, two of them not zero.
    EXPECT_EQ(a["transitions"], Json::parse("[\"0x00000000\",\"0x00000005\",\"0x00000000\"]"));
    EXPECT_EQ(a["transition_count"], 3);
    EXPECT_EQ(a["nonzero_writes"], 2);
    EXPECT_EQ(a["first_nonzero_pc"], "0x80001001");
    EXPECT_EQ(a["min_new"], "0x00000000");
    EXPECT_EQ(a["max_new"], "0x00000005");
    EXPECT_EQ(a["last_pc"], "0x80001003");
    EXPECT_EQ(s["entries"][1]["has_ff"], true);
    const Json one = first_line(run("{\"cmd\":\"wtrace_boot_summary\",\"max_addrs\":1}"));
    EXPECT_EQ(one["distinct"], 1);
    // With room for one address the second cannot be summarised. The flag tells the client that
    // the list is not complete.
    EXPECT_EQ(one["overflow"], true);
    const Json d = first_line(run("{\"cmd\":\"wtrace_boot_dump\",\"newest\":1,\"count\":2}"));
    EXPECT_EQ(d["total"], 9);
    EXPECT_EQ(d["stored"], 5);
    ASSERT_EQ(d["entries"].size(), 2u);
    EXPECT_EQ(d["entries"][0]["addr"], "0x00000200");
    // Boot entries are shorter than those of the main trace and leave out the saved registers.
    EXPECT_FALSE(d["entries"][0].contains("s0"));
    EXPECT_EQ(run("{\"cmd\":\"wtrace_boot_stats\",\"id\":2}"),
              "{\"id\":2,\"ok\":true,\"total\":9,\"stored\":5,\"capacity\":262144,\"newest_seq\":8,\"ranges\":1,"
              "\"full\":false}\n");
    EXPECT_EQ(run("{\"cmd\":\"wtrace_boot_reset\",\"id\":3}"), "{\"id\":3,\"ok\":true}\n");
    EXPECT_EQ(run("{\"cmd\":\"wtrace_boot_summary\",\"id\":4}"),
              "{\"id\":4,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}\n");
}

// Fills the ring of all writes and the transition ring with ten entries each. In both, entry i has
// address 0x10 * i.
TEST_F(DebugCommands, AllWritesAndTransitionTraces)
{
    for (uint64_t i = 0; i < 10; ++i) {
        s_wtrace_all[i] = WriteAllEntry{i, (uint32_t)(0x10 * i), (uint32_t)i, 0, 0, 0, 1};
        s_wtrace_trans[i] = WriteTransEntry{};
        s_wtrace_trans[i].seq = i;
        s_wtrace_trans[i].addr = (uint32_t)(0x10 * i);
    }
    s_wtrace_all_seq = 10;
    s_wtrace_all_head = 10;
    s_wtrace_trans_seq = 10;
    const Json a = first_line(run("{\"cmd\":\"wtrace_all_dump\",\"addr_lo\":\"20\",\"addr_hi\":\"50\"}"));
    // Addresses 0x20, 0x30 and 0x40 match; 0x50 is the exclusive upper end.
    ASSERT_EQ(a["entries"].size(), 3u);
    EXPECT_EQ(a["entries"][0]["seq"], 2);
    EXPECT_EQ(run("{\"cmd\":\"wtrace_all_stats\",\"id\":1}"),
              "{\"id\":1,\"ok\":true,\"total\":10,\"capacity\":4194304,\"oldest_seq\":0,\"newest_seq\":9}\n");
    // The sequence bound is accepted as a number or as text, and one beyond the newest entry gives
    // an empty list. The last row shows that "newest" turns the order round and the listing then
    // begins at 9, although seq_lo is 3.
    struct Case {
        const char* args;
        size_t n;
        int first;
    } cases[] = {
        {"", 10, 0},
        {",\"seq_lo\":\"0\",\"count\":2", 2, 0},
        {",\"seq_lo\":7", 3, 7},
        {",\"seq_lo\":\"99\"", 0, -1},
        {",\"seq_lo\":\"3\",\"newest\":1,\"count\":2", 2, 9},
    };
    for (const Case& c : cases) {
        const Json d = first_line(run(std::string("{\"cmd\":\"wtrace_trans_dump\"") + c.args + "}"));
        EXPECT_EQ(d["available"], 10) << c.args;
        ASSERT_EQ(d["entries"].size(), c.n) << c.args;
        // One case lists nothing, and its empty array must not be indexed.
        if (c.n) {
            EXPECT_EQ(d["entries"][0]["seq"], c.first) << c.args;
        }
    }
    EXPECT_EQ(first_line(run("{\"cmd\":\"wtrace_trans_stats\"}"))["ranges"], 1);
    run("{\"cmd\":\"wtrace_all_reset\"}");
    run("{\"cmd\":\"wtrace_trans_reset\"}");
    EXPECT_EQ(s_wtrace_all_seq, 0u);
    EXPECT_EQ(s_wtrace_trans_seq, 0u);
    // The resets keep the old slots: nothing old is listed, before or after
    // new entries arrive, oldest or newest first.
    EXPECT_NE(s_wtrace_trans[3].addr, 0u);
    EXPECT_EQ(first_line(run("{\"cmd\":\"wtrace_trans_dump\"}"))["entries"].size(), 0u);
    EXPECT_EQ(first_line(run("{\"cmd\":\"wtrace_all_dump\"}"))["entries"].size(), 0u);
    for (uint64_t i = 0; i < 2; ++i)
        s_wtrace_all[i] = WriteAllEntry{i, 0x900u + (uint32_t)i, 7, 0, 0, 0, 4};
    s_wtrace_all_seq = 2;
    s_wtrace_all_head = 2;
    for (const char* args : {"", ",\"newest\":1"}) {
        // Asks for 50 although two are valid. Eight old entries still lie in the slots behind them
        // and must not be picked up.
        const Json d = first_line(run(std::string("{\"cmd\":\"wtrace_all_dump\",\"count\":50") + args + "}"));
        ASSERT_EQ(d["entries"].size(), 2u) << args;
        for (const Json& e : d["entries"])
            EXPECT_EQ(e["new"], "0x00000007") << args;
    }
}

// Takes the rings away to imitate a failed allocation: the dumps must give an error, while
// statistics and clearing still work.
TEST_F(DebugCommands, WriteTraceDumpsWithoutRings)
{
    // The four pointers are kept aside and put back at the end, as later tests use the same rings.
    // The checks in between are EXPECT, which carries on after a failure, so the restore is still
    // reached.
    WriteTraceEntry* const ring = s_wtrace;
    WriteTraceEntry* const boot = s_wtrace_boot;
    WriteAllEntry* const all = s_wtrace_all;
    WriteTransEntry* const trans = s_wtrace_trans;
    s_wtrace = s_wtrace_boot = nullptr;
    s_wtrace_all = nullptr;
    s_wtrace_trans = nullptr;
    const std::pair<const char*, const char*> cases[] = {
        {"wtrace_dump", "trace not initialized"},
        {"wtrace_boot_dump", "boot trace not initialized"},
        {"wtrace_boot_summary", "boot trace not initialized"},
        {"wtrace_all_dump", "wtrace_all not initialized"},
        {"wtrace_trans_dump", "wtrace_trans not initialized"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(std::string("{\"cmd\":\"") + c.first + "\",\"id\":9}"),
                  std::string("{\"id\":9,\"ok\":false,\"error\":\"") + c.second + "\"}\n");
    EXPECT_EQ(first_line(run("{\"cmd\":\"wtrace_all_stats\"}"))["total"], 0);
    EXPECT_EQ(run("{\"cmd\":\"wtrace_clear\",\"id\":1}"), "{\"id\":1,\"ok\":true}\n");
    s_wtrace = ring;
    s_wtrace_boot = boot;
    s_wtrace_all = all;
    s_wtrace_trans = trans;
}

// ---- call focus, freeze report and machine rings ----------------------------------

TEST_F(DebugCommands, FreezeCheckHistogramOfRecentFunctions)
{
    Json r = first_line(run("{\"cmd\":\"freeze_check\",\"id\":1}"));
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["recent_total"], 0);
    EXPECT_EQ(r["recent_func_min"], "0x00000000");
    EXPECT_EQ(r["hist"].size(), 0u);
    // A request through run counts as a connected client, although no socket is open.
    EXPECT_EQ(r["client_connected"], 1);
    EXPECT_EQ(r["window"], 256);
    // Seventeen distinct functions once each: the table is full at the
    // 17th, which replaces slot 0 (the lowest of the counts of 1).
    uint64_t seq = 0;
    // Writes just the function address. The mask finds the slot because the ring size is a power
    // of two, and the entries become visible when s_fn_entry_seq is set afterwards.
    auto enter = [&](uint32_t func) { s_fn_entry[seq++ & (FN_ENTRY_RING_SIZE - 1u)].func = func; };
    for (uint32_t f = 1; f <= 17; ++f)
        enter(0x80010000u + f * 4u);
    s_fn_entry_seq = seq;
    r = first_line(run("{\"cmd\":\"freeze_check\",\"window\":17}"));
    ASSERT_EQ(r["hist"].size(), 16u);
    EXPECT_EQ(r["hist"][0]["func"], "0x80010044"); // the 17th took slot 0
    EXPECT_EQ(r["hist"][1]["func"], "0x80010008");
    EXPECT_EQ(r["recent_total"], 17);
    // Lowest and highest address cover the full window of 17, so the function pushed out of the
    // table still shows up as the minimum.
    EXPECT_EQ(r["recent_func_min"], "0x80010004");
    EXPECT_EQ(r["recent_func_max"], "0x80010044");
    // Counts sort largest first, earlier slots first among equals.
    for (int i = 0; i < 3; ++i)
        enter(0x80020000u);
    enter(0x80010008u);
    s_fn_entry_seq = seq;
    // The last four entries are three calls of one function and one of another, so the older
    // seventeen must not appear.
    r = first_line(run("{\"cmd\":\"freeze_check\",\"window\":4}"));
    ASSERT_EQ(r["hist"].size(), 2u);
    EXPECT_EQ(r["hist"][0], Json::parse("{\"func\":\"0x80020000\",\"count\":3}"));
    EXPECT_EQ(first_line(run("{\"cmd\":\"freeze_check\",\"window\":0}"))["recent_total"], 1);
    for (uint32_t i = 0; i < 70000; ++i)
        enter(0x80030000u + (i & 1u) * 4u);
    s_fn_entry_seq = seq;
    // The window is cut to 65536. The 70000 entries alternate between two functions, so each gets
    // half of it, 32768.
    r = first_line(run("{\"cmd\":\"freeze_check\",\"window\":100000}"));
    EXPECT_EQ(r["window"], 65536);
    EXPECT_EQ(r["recent_total"], 65536);
    EXPECT_EQ(r["hist"][0]["count"], 32768);
}

// Lists rings that belong to the machine and not to the server, with entries written by hand.
TEST_F(DebugCommands, MachineRingListings)
{
    // The fixture does not reset these positions, so the test saves them and puts them back. The
    // slots it writes are not restored.
    const uint64_t saved_irq = g_irqctx_seq, saved_disp = g_disp_tail_seq, saved_d44 = g_d44_seq,
                   saved_sp = g_spdom_seq;
    for (uint32_t i = 0; i < 3; ++i)
        g_disp_tail[i] = FnTraceDispatch{100u + i, 0x80040000u + i, 0, 0};
    g_disp_tail_seq = 3;
    Json r = first_line(run("{\"cmd\":\"disp_ring\",\"id\":1}"));
    ASSERT_EQ(r["entries"].size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r["entries"][i]["seq"], i);
    EXPECT_EQ(r["entries"][2]["target"], "0x80040002");
    // Ten examined entries, frames 0..9: the filter keeps frames 5 and up.
    for (uint32_t i = 0; i < 10; ++i) {
        g_irqctx_ring[i] = PsxIrqCtxEntry{};
        g_irqctx_ring[i].seq = i;
        g_irqctx_ring[i].frame = i;
    }
    g_irqctx_seq = 10;
    r = first_line(run("{\"cmd\":\"irqctx_ring\",\"count\":10,\"frame_lo\":5}"));
    // Here the count limits the entries examined, not the ones listed: ten are looked at, and five
    // pass the frame filter.
    ASSERT_EQ(r["emitted"], 5);
    EXPECT_EQ(r["entries"][0]["frame"], 5);
    // Entries longer than 410 characters: the text budget ends the list.
    for (uint32_t i = 0; i < 10; ++i) {
        g_irqctx_ring[i].cycle = 0xFFFFFFFFFFFFull;
        // Ten-digit numbers make each entry close to its longest form, so ten of them do not fit
        // in the reply.
        g_irqctx_ring[i].escape_reason = g_irqctx_ring[i].pump_site = g_irqctx_ring[i].redispatches = 4000000000u;
    }
    r = first_line(run("{\"cmd\":\"irqctx_ring\",\"count\":10}"));
    // The exact number depends on the text budget, so the test asks for some entries but fewer
    // than all, in a reply that still parses.
    EXPECT_GT(r["emitted"].get<int>(), 0);
    EXPECT_LT(r["emitted"].get<int>(), 10);
    g_d44_seq = 40;
    // The ring has 32 places, so number 39 lies in slot 39 & 31 = 7. The listing runs from old to
    // new and therefore ends with it, at index 31.
    g_d44_ring[39 & 31] = D44RingEntry{39, 7, 6, 0x80001234u, 0, 2, 0, 0, 11};
    r = first_line(run("{\"cmd\":\"d44_ring\"}"));
    ASSERT_EQ(r["entries"].size(), 32u);
    EXPECT_EQ(r["entries"][31]["new"], "0x00000007");
    EXPECT_EQ(r["entries"][31]["dma_ch"], 2);
    g_spdom_seq = 0;
    EXPECT_EQ(run("{\"cmd\":\"sp_ring\",\"id\":2}"), "{\"id\":2,\"ok\":true,\"total\":0,\"entries\":[]}\n");
    g_irqctx_seq = saved_irq;
    g_disp_tail_seq = saved_disp;
    g_d44_seq = saved_d44;
    g_spdom_seq = saved_sp;
}

// Entries alternate between two functions, the odd numbers belonging to 0x80050010, and the frame
// equals the sequence number.
TEST_F(DebugCommands, CallFocusRing)
{
    for (uint64_t s = 0; s < 6; ++s) {
        CallFocusEntry& e = s_call_focus[s];
        e = CallFocusEntry{};
        e.seq = s;
        e.func = 0x80050000u + (uint32_t)(s % 2) * 0x10u;
        e.frame = (uint32_t)s;
    }
    s_call_focus_seq = 6;
    // An exact function overrides the function range. The range 0 to 1 would match nothing, yet
    // the three odd entries are listed.
    Json r = first_line(run("{\"cmd\":\"call_focus_dump\",\"func\":\"80050010\",\"func_lo\":\"0\",\"func_hi\":\"1\"}"));
    ASSERT_EQ(r["emitted"], 3);
    EXPECT_EQ(r["entries"][0]["seq"], 1);
    // A window that ends before it starts is reported back unchanged and lists nothing.
    r = first_line(run("{\"cmd\":\"call_focus_dump\",\"seq_lo\":\"5\",\"seq_hi\":\"2\"}"));
    EXPECT_EQ(r["emitted"], 0);
    EXPECT_EQ(r["seq_lo"], 5);
    EXPECT_EQ(r["seq_hi"], 2);
    r = first_line(run("{\"cmd\":\"call_focus_dump\",\"newest\":1,\"count\":2,\"frame_lo\":\"1\",\"frame_hi\":\"5\"}"));
    ASSERT_EQ(r["emitted"], 2);
    // Frame 5 is outside because the upper bound is exclusive, so going back from the newest
    // starts at entry 4.
    EXPECT_EQ(r["entries"][0]["seq"], 4);
    EXPECT_EQ(run("{\"cmd\":\"call_focus_stats\",\"id\":3}"),
              "{\"id\":3,\"ok\":true,\"total\":6,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":5}\n");
    EXPECT_EQ(run("{\"cmd\":\"call_focus_reset\",\"id\":4}"), "{\"id\":4,\"ok\":true}\n");
    EXPECT_EQ(first_line(run("{\"cmd\":\"call_focus_dump\"}"))["total"], 0);
}

// ---- I/O register traces ----------------------------------------------------------

TEST_F(DebugCommands, IoHooksFillTheTracesWhileServing)
{
    // Register 31 and the status register are set because each I/O entry records them with the
    // access.
    CPUState cpu{};
    cpu.gpr[31] = 0x80001230u;
    cpu.cop0[12] = 0x401u;
    debug_server_set_cpu(&cpu);
    psx_write_word(0x1F801814u, 0x03000001u); // not listening: nothing kept
    ASSERT_EQ(debug_server_init(free_port()), 1);
    s_frame_count = 3;
    psx_write_word(0x1F801814u, 0x03000000u); // GP1
    psx_write_half(0x1F801C00u, 0x1234);      // an SPU register
    (void)psx_read_word(0x1F801070u);         // in a default read range
    (void)psx_read_word(0x1F801100u);         // outside
    // Stopping the server ends the recording but keeps the rings, so the dumps below still find
    // the entries.
    debug_server_shutdown();
    Json r = first_line(run("{\"cmd\":\"mmio_dump\"}"));
    // This ring has the two writes and neither of the reads. The GP1 write is kept a second time
    // in a ring of its own, checked next.
    ASSERT_EQ(r["emitted"], 2);
    EXPECT_EQ(r["entries"][0]["addr"], "0x1F801814");
    EXPECT_EQ(r["entries"][0]["ra"], "0x80001230");
    EXPECT_EQ(r["entries"][0]["sr"], "0x00000401");
    EXPECT_EQ(r["entries"][0]["frame"], 3);
    EXPECT_EQ(r["entries"][1]["w"], 2);
    r = first_line(run("{\"cmd\":\"gp1_dump\"}"));
    ASSERT_EQ(r["emitted"], 1);
    EXPECT_EQ(r["entries"][0]["val"], "0x03000000");
    r = first_line(run("{\"cmd\":\"rtrace_dump\"}"));
    // Two reads were made; the one outside the default read ranges is not recorded.
    ASSERT_EQ(r["emitted"], 1);
    EXPECT_EQ(r["entries"][0]["addr"], "0x1F801070");
    EXPECT_EQ(run("{\"cmd\":\"rtrace_stats\",\"id\":1}"),
              "{\"id\":1,\"ok\":true,\"total\":1,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":2}\n");
    EXPECT_EQ(run("{\"cmd\":\"mmio_clear\",\"id\":2}"), "{\"id\":2,\"ok\":true}\n");
    EXPECT_EQ(first_line(run("{\"cmd\":\"mmio_dump\"}"))["total"], 0);
}

// Records entries directly, without a listening server. The first argument chooses the log: 0 for
// all I/O writes and 2 for GP1.
TEST_F(DebugCommands, MmioDumpFiltersAndReadRanges)
{
    debug_server_mmio_test_record(0, 0x1F801810u, 1, 4);
    debug_server_mmio_test_record(0, 0x1F811810u, 2, 4); // a mirror of the same register
    debug_server_mmio_test_record(0, 0x1F801810u, 3, 4);
    Json r = first_line(run("{\"cmd\":\"mmio_dump\",\"addr\":\"0x1F801810\"}"));
    // The filter compares the address as it was written, so the access through the mirror is not
    // included.
    ASSERT_EQ(r["emitted"], 2);
    EXPECT_EQ(r["entries"][1]["val"], "0x00000003");
    EXPECT_EQ(first_line(run("{\"cmd\":\"mmio_dump\",\"count\":0}"))["emitted"], 1);
    EXPECT_EQ(first_line(run("{\"cmd\":\"mmio_dump\",\"newest\":1,\"count\":1}"))["entries"][0]["seq"], 2);
    // Frames outside 0..0x7FFFFFFF are left out of the default GP1 listing.
    s_frame_count = 0x80000000u;
    debug_server_mmio_test_record(2, 0x1F801814u, 9, 4);
    s_frame_count = 4;
    debug_server_mmio_test_record(2, 0x1F801814u, 8, 4);
    r = first_line(run("{\"cmd\":\"gp1_dump\"}"));
    ASSERT_EQ(r["emitted"], 1);
    EXPECT_EQ(r["entries"][0]["val"], "0x00000008");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(first_line(run("{\"cmd\":\"rtrace_arm\",\"lo\":\"1F801C00\",\"hi\":\"1F801C10\"}"))["slot"], 2 + i);
    // Two defaults and the six added here fill all 8 slots. Equal ranges are not merged, and a
    // full table is reported before missing bounds are.
    EXPECT_EQ(run("{\"cmd\":\"rtrace_arm\",\"id\":5}"), "{\"id\":5,\"ok\":false,\"error\":\"max ranges reached\"}\n");
    // This reply is written in several pieces, each ending in a line feed, so the test compares
    // parts of the raw text and not a parsed first line.
    const std::string ranges = run("{\"cmd\":\"rtrace_ranges\",\"id\":6}");
    EXPECT_EQ(ranges.substr(0, ranges.find('\n')), "{\"id\":6,\"ok\":true,\"count\":8,\"ranges\":[");
    EXPECT_NE(ranges.find("\n,\n{\"slot\":1,\"lo\":\"0x1F801070\",\"hi\":\"0x1F801078\"}\n"), std::string::npos);
    EXPECT_EQ(ranges.substr(ranges.size() - 3), "]}\n");
}

// The rows build on each other, because the freeze frame stays set between requests. A missing or
// negative frame leaves it as it is, and 0 switches it off. "frozen" is 1 once the current frame
// has reached the freeze frame: 5 at 5 and 6 at 5, but not 4 at 5.
TEST_F(DebugCommands, CaptureFreezeCases)
{
    struct Case {
        const char* args;
        uint64_t cur;
        const char* reply;
    } cases[] = {
        {",\"frame\":0", 9, "\"freeze_frame\":0,\"cur_frame\":9,\"frozen\":0"},
        {",\"frame\":5", 5, "\"freeze_frame\":5,\"cur_frame\":5,\"frozen\":1"},
        {"", 4, "\"freeze_frame\":5,\"cur_frame\":4,\"frozen\":0"},
        {",\"frame\":-3", 6, "\"freeze_frame\":5,\"cur_frame\":6,\"frozen\":1"},
    };
    for (const Case& c : cases) {
        s_frame_count = c.cur;
        EXPECT_EQ(run(std::string("{\"cmd\":\"capture_freeze\",\"id\":1") + c.args + "}"),
                  std::string("{\"id\":1,\"ok\":true,") + c.reply + "}\n")
            << c.args;
    }
}

// Asks for complete rings, more text than a reply may hold, and expects a shortened but valid
// answer.
TEST_F(DebugCommands, FullIoRingsAnswerWithinTheReplyLimit)
{
    for (uint32_t i = 0; i < 262144; ++i)
        debug_server_mmio_test_record(0, 0x1F801810u, i, 4);
    for (uint32_t i = 0; i < 524288; ++i)
        debug_server_mmio_test_record(2, 0x1F801814u, i, 4);
    for (const char* line : {"{\"cmd\":\"mmio_dump\",\"count\":262144}", "{\"cmd\":\"gp1_dump\",\"count\":524288}"}) {
        const std::string reply = run(line);
        // The limit is for the line itself; the extra byte is its line feed.
        ASSERT_LE(reply.size(), debug_server_reply_line_max() + 1) << line;
        const Json r = first_line(reply);
        ASSERT_TRUE(r.is_object()) << line;
        EXPECT_EQ(r["ok"], true);
        EXPECT_GT(r["emitted"].get<uint32_t>(), 100000u) << line;
        // "emitted" must be the number of entries really written, also when the list was cut
        // short.
        EXPECT_EQ(r["entries"].size(), r["emitted"].get<size_t>()) << line;
    }
}

// ---- thread and restore traces ----------------------------------------------------

TEST_F(DebugCommands, RestoreTraceFromTheHook)
{
    debug_server_log_restore_event(1, 0x80001000u, 2); // not listening: nothing kept
    EXPECT_EQ(s_restore_trace_seq, 0u);
    ASSERT_EQ(debug_server_init(free_port()), 1);
    // One event more than the ring holds, so number 0 is overwritten. The kinds run from 1 to 4 in
    // turn.
    for (uint32_t i = 0; i < RESTORE_TRACE_RING_SIZE + 1; ++i)
        debug_server_log_restore_event(1 + (i & 3u), 0x80001000u + i, i & 7u);
    debug_server_shutdown();
    ASSERT_EQ(s_restore_trace_seq, 65537u);
    const Json r = first_line(run("{\"cmd\":\"restore_trace\",\"count\":65536}"));
    ASSERT_EQ(r["entries"].size(), 65536u);
    EXPECT_EQ(r["available"], 65536);
    EXPECT_EQ(r["entries"][0]["seq"], 1);
    // Entry 1 was logged with kind 1 + (1 & 3) = 2, which is shown under this name.
    EXPECT_EQ(r["entries"][0]["name"], "rfe_escape");
    EXPECT_EQ(r["entries"][0]["target"], "0x80001001");
    EXPECT_EQ(r["entries"][65535]["seq"], 65536);
    // Here a count of 0 lists nothing; the write trace and I/O dumps raise it to 1.
    EXPECT_EQ(first_line(run("{\"cmd\":\"restore_trace\",\"count\":0}"))["entries"].size(), 0u);
    EXPECT_EQ(run("{\"cmd\":\"restore_trace_clear\",\"id\":1}"), "{\"id\":1,\"ok\":true}\n");
    EXPECT_EQ(run("{\"cmd\":\"restore_trace\",\"id\":2}"),
              "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n");
}

// Looks for entries around a byte position. The byte sequence equals the entry number here, so the
// expected windows can be counted off.
TEST_F(DebugCommands, RestoreTraceWindowByByteSequence)
{
    for (uint32_t i = 0; i < 20; ++i) {
        s_restore_trace[i] = RestoreTraceEntry{};
        s_restore_trace[i].seq = i;
        s_restore_trace[i].byte_seq = i;
    }
    s_restore_trace_seq = 20;
    // By default the window goes 8 back and 16 forward, so 10 covers 2 to 26, of which 2 to 19
    // exist. 50 back from 3 stops at 0 and ends at 4. Negative distances count as 0 and leave the
    // one entry.
    struct Case {
        const char* args;
        int n;
        int first;
    } cases[] = {
        {",\"byte_seq\":10", 18, 2}, // 2..26: entries 2..19
        {",\"byte_seq\":3,\"before\":50,\"after\":1", 5, 0},      // starts at 0
        {",\"byte_seq\":5,\"before\":-4,\"after\":-1", 1, 5},
    };
    for (const Case& c : cases) {
        const Json r = first_line(run(std::string("{\"cmd\":\"restore_trace_window\"") + c.args + "}"));
        ASSERT_EQ(r["emitted"], c.n) << c.args;
        EXPECT_EQ(r["entries"][0]["byte_seq"], c.first) << c.args;
    }
    EXPECT_EQ(run("{\"cmd\":\"restore_trace_window\",\"id\":3}"),
              "{\"id\":3,\"ok\":false,\"error\":\"missing byte_seq\"}\n");
}

// Logs 3000 events through the hook, with kinds 1 and 2 in turn, and then checks the count limit,
// the direction of the scan and the filters.
TEST_F(DebugCommands, ThreadTraceFiltersAndCaps)
{
    CPUState cpu{};
    cpu.gpr[16] = 0x5150u;
    psx_write_word(0x80030000u, 0x4000u);             // the target TCB's status
    // A thread control block has its status at offset 0 and its registers from offset 8, four
    // bytes each, so register 29 is at 8 + 116 = 124. The hook reads both words from guest memory
    // when it logs the event.
    psx_write_word(0x80030000u + 8u + 4u * 29u, 0x801FFF00u); // its saved sp
    ASSERT_EQ(debug_server_init(free_port()), 1);
    for (uint32_t i = 0; i < 3000; ++i) {
        s_frame_count = i;
        debug_server_log_thread_event(i % 2 ? 2 : 1, &cpu, 0x80020000u, i % 2 ? 0x80030000u : 0u, 0x80040000u);
    }
    debug_server_shutdown();
    Json r = first_line(run("{\"cmd\":\"thread_trace\",\"count\":5000}"));
    ASSERT_EQ(r["emitted"], 2048);
    // The count is cut to 2048, and without filters the listing shows the newest ones: 3000 - 2048
    // = 952.
    EXPECT_EQ(r["entries"][0]["seq"], 3000 - 2048);
    EXPECT_EQ(r["oldest_seq"], 0);
    r = first_line(run("{\"cmd\":\"thread_trace\",\"count\":0}"));
    EXPECT_EQ(r["emitted"], 0);
    // frame_hi alone turns filtering on: the scan starts at the oldest.
    r = first_line(run("{\"cmd\":\"thread_trace\",\"count\":3,\"frame_hi\":\"10\"}"));
    ASSERT_EQ(r["emitted"], 3);
    EXPECT_EQ(r["entries"][0]["seq"], 0);
    r = first_line(run("{\"cmd\":\"thread_trace\",\"count\":1,\"newest\":1,\"tcb\":\"0x80030000\"}"));
    ASSERT_EQ(r["emitted"], 1);
    const Json& e = r["entries"][0];
    // Events with an odd number carry this control block, and 2999 is the last of them.
    EXPECT_EQ(e["seq"], 2999);
    EXPECT_EQ(e["name"], "restore");
    EXPECT_EQ(e["target_state"], "0x00004000");
    EXPECT_EQ(e["saved_sp"], "0x801FFF00");
    EXPECT_EQ(e["s0"], "0x00005150");
    EXPECT_EQ(e["target_pc"], "0x80040000");
    r = first_line(run("{\"cmd\":\"thread_trace\",\"kind\":1,\"seq_lo\":\"2990\",\"count\":100}"));
    // Kind 1 was given to even numbers, so 2990, 2992, 2994, 2996 and 2998 match.
    EXPECT_EQ(r["emitted"], 5);
    EXPECT_EQ(run("{\"cmd\":\"thread_trace_clear\",\"id\":1}"), "{\"id\":1,\"ok\":true}\n");
    EXPECT_EQ(first_line(run("{\"cmd\":\"thread_trace\"}"))["total"], 0);
    EXPECT_STREQ(thread_kind_name(33), "deferred_switch_stale");
    EXPECT_STREQ(thread_kind_name(14), "unknown");
}

// Sets the position by hand as if 300 events had been logged, of which the ring still holds 256.
// The position is put back afterwards because the ring belongs to the scheduler.
TEST_F(DebugCommands, ThreadContextRing)
{
    const uint64_t saved = g_thread_ctx_ring_seq;
    g_thread_ctx_ring_seq = 300;
    // The newest event is number 299, so it must be the last of the 256 listed, and its operation
    // 1 is shown as "restore".
    g_thread_ctx_ring[299 % PSX_SCHED_RING_SIZE] = PsxThreadCtxEvent{299, 7, 1, 0x80030000u, 0x80040000u, 0, 0, 0, 0};
    const Json r = first_line(run("{\"cmd\":\"thread_ctx_ring\",\"count\":999}"));
    EXPECT_EQ(r["available"], 256);
    ASSERT_EQ(r["entries"].size(), 256u);
    EXPECT_EQ(r["entries"][255]["op"], "restore");
    EXPECT_EQ(r["entries"][255]["tcb"], "0x80030000");
    g_thread_ctx_ring_seq = saved;
}

// Record 150 is the one that differs from the rest, with another function and s0 at 0; it is what
// the search finds when no function is given.
TEST_F(DebugCommands, SavedRegisterTrace)
{
    EXPECT_EQ(run("{\"cmd\":\"sreg_trace_find\",\"id\":1}"),
              "{\"id\":1,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}\n");
    for (uint32_t i = 0; i < 200; ++i) {
        SregTraceEntry e{};
        e.tcb = i % 2 ? 0x80030000u : 0x80030100u;
        e.func = i == 150 ? 0x800223E0u : 0x80010000u + i;
        e.s0 = i == 150 ? 0 : 1;
        e.frame = i;
        debug_server_sreg_test_record(&e);
    }
    Json r = first_line(run("{\"cmd\":\"sreg_trace_find\",\"window\":0}"));
    EXPECT_EQ(r["found"], true);
    EXPECT_EQ(r["match_seq"], 150);
    // A window of 0 leaves just the match, without neighbours on either side.
    ASSERT_EQ(r["entries"].size(), 1u);
    r = first_line(run("{\"cmd\":\"sreg_trace_find\",\"window\":500}"));
    // The window is cut from 500 to 80: 150 - 80 = 70 is the start, and 199 the end because
    // nothing newer exists, which makes 130.
    ASSERT_EQ(r["entries"].size(), 130u); // window 80: seq 70 up to the newest, 199
    EXPECT_EQ(r["entries"][0]["seq"], 70);
    // Record 150 has an even number and so belongs to the other control block. The filter applies
    // to the match itself, not just to the list around it.
    r = first_line(run("{\"cmd\":\"sreg_trace_find\",\"tcb\":\"80030000\"}"));
    EXPECT_EQ(r["found"], false);
    // func_hi is exclusive, frame_hi inclusive.
    r = first_line(run("{\"cmd\":\"sreg_trace_dump\",\"func_lo\":\"80010005\",\"func_hi\":\"80010007\"}"));
    ASSERT_EQ(r["emitted"], 2);
    EXPECT_EQ(r["entries"][1]["func"], "0x80010006");
    r = first_line(run("{\"cmd\":\"sreg_trace_dump\",\"frame_hi\":\"3\",\"tcb\":\"0x80030000\"}"));
    // Frames 0 to 3 pass the frame filter, and of these 1 and 3 have the odd control block.
    ASSERT_EQ(r["emitted"], 2);
    EXPECT_EQ(r["entries"][1]["frame"], 3);
    r = first_line(run("{\"cmd\":\"sreg_trace_dump\",\"count\":2,\"newest\":1}"));
    EXPECT_EQ(r["entries"][0]["seq"], 199);
    EXPECT_EQ(run("{\"cmd\":\"sreg_trace_stats\",\"id\":2}"),
              "{\"id\":2,\"ok\":true,\"total\":200,\"available\":200,\"capacity\":262144}\n");
    EXPECT_EQ(run("{\"cmd\":\"sreg_trace_clear\",\"id\":3}"), "{\"id\":3,\"ok\":true}\n");
    EXPECT_EQ(first_line(run("{\"cmd\":\"sreg_trace_dump\"}"))["total"], 0);
}

// Fixes the complete text of one dump entry: key order, digits and number formats, using values
// that fill all eight digits.
TEST_F(DebugCommands, WriteTraceDumpEntryText)
{
    ASSERT_EQ(debug_server_init(free_port()), 1);
    run("{\"cmd\":\"wtrace_range\",\"lo\":\"0\",\"hi\":\"200000\"}");
    CPUState cpu{};
    // Each step adds 0x01010101, so the registers differ from one another in all four bytes.
    for (int r = 0; r < 32; ++r)
        cpu.gpr[r] = 0xF0000000u + 0x01010101u * (uint32_t)r;
    cpu.pc = 0xBFC00000u;
    debug_server_set_cpu(&cpu);
    // The largest 32-bit number shows whether the frame is printed without a sign; a signed format
    // would give -1.
    s_frame_count = 4294967295u;
    debug_server_trace_write_check(0x1FFFFCu, 0xDEADBEEFu, 0x0u, 1);
    debug_server_shutdown();
    // The expected text is built from the stored record, so this comparison tests the formatting.
    // The last two checks then tie the record to the values that went in.
    const WriteTraceEntry& e = s_wtrace[0];
    char want[1024];
    std::snprintf(want, sizeof want,
                  "{\"id\":0,\"ok\":true,\"total\":1,\"available\":1,\"entries\":[{\"seq\":0,\"addr\":\"0x%08X\","
                  "\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                  "\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\","
                  "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\","
                  "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\","
                  "\"s5\":\"0x%08X\",\"frame\":%u,\"w\":%u,\"dma_ch\":%d}],\"emitted\":1}\n",
                  e.addr, e.old_value, e.new_value, e.ra, e.func, e.pc, e.cpu_pc, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2,
                  e.a3, e.t0, e.t1, e.s0, e.s1, e.s2, e.s3, e.s4, e.s5, e.frame, e.w, (int)e.dma_ch);
    EXPECT_EQ(run("{\"cmd\":\"wtrace_dump\"}"), want);
    // s5 is register 21, which holds 0xF0000000 + 21 * 0x01010101 = 0x05151515 in 32 bits.
    EXPECT_EQ(e.s5, 0xF0000000u + 0x01010101u * 21u);
    EXPECT_EQ(e.frame, 4294967295u);
}

} // namespace
