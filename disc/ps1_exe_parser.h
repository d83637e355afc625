// PS-X EXE program files: the 2048-byte header and the payload the console
// copies to RAM. Every operation reports through a caller's message string
// and a false or empty result; nothing here prints or throws.
#ifndef KESTROVAN_DISC_PS1_EXE_PARSER_H
#define KESTROVAN_DISC_PS1_EXE_PARSER_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kestrovan {

// The header exactly as stored in the file (little-endian words), apart from
// the KSEG0 correction of its address words.
struct PS1ExeHeader {
    char magic[8];
    uint8_t reserved_08[8];
    uint32_t initial_pc;
    uint32_t initial_gp;
    uint32_t load_address;
    uint32_t payload_size;
    uint32_t data_address;
    uint32_t data_size;
    uint32_t bss_address;
    uint32_t bss_size;
    uint32_t stack_base;
    uint32_t stack_offset;
    uint32_t extra_address;  // the loader's stack default comes from this word
    uint8_t rest[1988];
};
static_assert(sizeof(PS1ExeHeader) == 2048, "PS-X EXE header is one CD sector");
static_assert(offsetof(PS1ExeHeader, initial_pc) == 0x10);
static_assert(offsetof(PS1ExeHeader, load_address) == 0x18);
static_assert(offsetof(PS1ExeHeader, payload_size) == 0x1C);
static_assert(offsetof(PS1ExeHeader, bss_address) == 0x28);
static_assert(offsetof(PS1ExeHeader, stack_base) == 0x30);
static_assert(offsetof(PS1ExeHeader, extra_address) == 0x38);
static_assert(offsetof(PS1ExeHeader, rest) == 0x3C);

struct PS1Executable {
    PS1ExeHeader header;
    std::vector<uint8_t> payload;

    bool validate(std::string& message) const;
};

struct PS1ExeParser {
    static constexpr size_t kHeaderSize = 2048;
    static constexpr size_t kMinimumSize = 2052;

    static std::optional<PS1Executable> parse_file(const std::filesystem::path& path,
                                                   std::string& message);
    static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& bytes,
                                                     std::string& message);
    static bool validate_header(const PS1ExeHeader& header, std::string& message);
};

// Narrows a parsed program to the text size game.toml declares.
bool apply_static_analysis_bound(PS1Executable& program, uint32_t text_size, std::string& message);

} // namespace Kestrovan

#endif
