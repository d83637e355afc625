// The TOML library behind a wall: every document from outside is parsed in a
// process of its own (the small reader program every program carries, see
// config/reader_program/main.cpp), under a time limit,
// a memory limit and a small stack, and its values come back as a compact
// reply that is decoded strictly and rebuilt over our own copy of the text.
// Readers use config/toml_access.h; this is the road beneath it, open to the
// tests, the fuzz target and the benchmark.
#ifndef KESTROVAN_CONFIG_TOML_READER_H
#define KESTROVAN_CONFIG_TOML_READER_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <toml.hpp>

namespace KestrovanV4::toml_reader {

// What one reading may spend: the processor time the reader uses (what
// the document's size and shape cost, whatever the machine's speed or
// load), the clock from its start to its end (only the last guard against
// a reader that gets no time at all: a stalled machine), the memory it maps
// beyond the program itself, and the stack its parse runs on.
struct Limits {
    uint32_t cpu_ms;
    uint32_t clock_ms;
    uint32_t memory_mib;
    uint32_t stack_kib;
};

// The text the library reads: the document with a line feed added when it
// ends without one (the library's own rule), the positions every region
// counts in.
std::vector<char> library_text(std::string_view text);

// How the library's reading of a document ended, as the helper replies it.
enum class Ending : uint8_t {
    Values = 0,        // the whole document, read
    SyntaxError = 1,   // toml::syntax_error, with its text
    InternalError = 2, // toml::internal_error, with its text
    OtherError = 3,    // any other exception, with its text
    OutOfMemory = 4,   // an allocation past the memory limit failed
    MachineLimit = 5,  // an allocation failed under the machine's data limit, below the reading's allowance
    Fault = 6,         // the reader met a fault of its own (a crash, an abort) and dies by it: its signal's number
};

// The helper's reply for values: the tree as the library made it, each value
// with its type, its content and the range of the text it came from; and
// the most memory the helper held (KiB).
std::string encode_values(const toml::value& root, const std::vector<char>& source, uint64_t peak_kib = 0);
// The helper's reply for an ending without values.
std::string encode_ending(Ending ending, std::string_view message, uint64_t peak_kib = 0);

// A reply that breaks the form: what() says where and how.
struct MalformedReply : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The most levels of arrays and tables a reply may nest: the values are
// copied and freed by recursion, on any thread of the program. Dotted keys
// and headers nest without the library recursing, so its stack alone does
// not bound them.
constexpr uint32_t kMaxNesting = 256;
// A reply nested deeper than that.
struct NestedTooDeep : MalformedReply {
    using MalformedReply::MalformedReply;
};

// A decoded reply.
struct Reply {
    Ending ending = Ending::OtherError;
    toml::value values; // Values: the root table, its regions over the text
    std::string message; // the other endings: the library's or the helper's text
    uint64_t peak_kib = 0; // the most memory the helper held (resident)
};

// Decodes a reply for the document text, read under file_name (the name
// every region carries). Each length, count, type, range and level is
// checked against the bytes that remain, the text and kMaxNesting, and no
// more values are made than max_values; throws MalformedReply.
Reply decode_reply(std::string_view reply, std::string_view text, const std::string& file_name,
                   uint64_t max_values);

// A line of a document quoted in a message is cut to this many bytes (at a
// character's start) followed by "...".
constexpr size_t kQuotedLineBytes = 200;
// The message with every document line it quotes (and the underline below
// one) cut to kQuotedLineBytes.
std::string cut_quoted_lines(std::string_view message);

// One reading through the helper, and how it ended: a reply, or the reason
// no values came back ("the TOML reader crashed (signal 11)", ...).
struct Reading {
    bool replied = false;
    Reply reply;
    std::string refusal;
    // The refusal says why the reading could not be made, or ended past a
    // bound that is the machine's and the tools' as much as the
    // document's (the reader did not start, ended without a reply or with
    // one that does not decode, was ended by a signal it did not meet
    // itself, ran past its processor time or memory), not what the
    // document's bytes did.
    bool not_read = false;
    uint64_t elapsed_ns = 0; // the helper's run, from its start to its end
    uint64_t cpu_ns = 0;     // the processor time it used
};
// program: the program to start as the reader, one that links this file
// (null: the reader program this one carries, started from memory; where
// the system will not start it so, this very program, caught before main).
Reading read(std::string_view text, const std::string& file_name, const Limits& limits,
             const char* program = nullptr);

// A document to read and the name it is read under.
struct Document {
    std::string_view text;
    std::string file_name;
};
// Reads each document in turn, as many in one start of the reader as it
// reads whole: each reading has the limits of its own (its processor time
// and clock count from the end of the one before), and one that ends the
// reader (a crash, a run past a bound) is that document's reading alone: a
// new reader is started for the documents after it. Each reading's
// elapsed_ns and cpu_ns are those of the reader's whole run that made it.
std::vector<Reading> read_many(const std::vector<Document>& docs, const Limits& limits, const char* program = nullptr);

// For tests: the reader in memory is taken as refused by the system, so
// the readings that follow start this very program (and keep doing so).
void refuse_reader_in_memory_for_tests(bool refuse);

// The helper's processes started since the program began.
uint64_t readings_started();

} // namespace KestrovanV4::toml_reader

#endif
