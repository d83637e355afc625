// A loopback client of the debug server for its tests, and the in-process
// runner of one request line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace dbgtest {

// A loopback TCP port that was free a moment ago.
int free_port();

// A connection to the server on the loopback port, or -1.
int connect_to(int port);

// One connection: sends the bytes, reads to end of file.
std::string exchange(int port, const std::string& bytes);

// Sends from a client thread while this thread polls as the emulation
// thread does; the whole reply.
std::string request(int port, const std::string& bytes);

// Runs one request line in this process; the reply's text.
std::string run(const std::string& line);

// The first reply line, parsed.
nlohmann::json first_line(const std::string& reply);

// The reply's lines joined: listings send a header, one line per entry and
// a closing line that together are one object.
nlohmann::json joined(const std::string& reply);

// Writes a BIOS image of zero bytes to a fresh file of the test folder;
// its path.
std::string write_zero_bios(const std::string& tag);

}  // namespace dbgtest
