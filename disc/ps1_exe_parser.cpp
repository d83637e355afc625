/*
 * Turns the bytes of a PS-X EXE into a checked header and payload, and can afterwards cut that
 * payload down to a configured text size. Buffer and file input take the same route: the first
 * 2048 bytes become the header, its addresses are corrected, its fields checked, its declared size
 * matched against the real length, and then the payload is copied and the pair validated.
 * Correction has to come first because the range checks compare KSEG0 addresses.
 */
#include "disc/ps1_exe_parser.h"
#include "platform/fs.h"

#include <bit>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace Kestrovan {

// parse_header copies the file's bytes straight into the struct and swaps nothing, so a big-endian
// host would read each word reversed.
static_assert(std::endian::native == std::endian::little,
              "the header record mirrors the file's little-endian words");

namespace {

// Exclusive end of the 2 MiB of RAM as seen through KSEG0; a region may end exactly here.
constexpr uint32_t kRamEnd = 0x80200000u;
constexpr uint32_t kMaxPayload = 0x200000u;

bool in_kseg0(uint32_t addr)
{
    return addr >= 0x80000000u && addr <= 0x9FFFFFFFu;
}

// Executables often store bare RAM offsets; the console treats them as KSEG0.
void correct_address(uint32_t& word)
{
    // Zero stays zero, and a word that already carries segment bits is left alone, so a second
    // pass changes nothing. 0x00010000 becomes 0x80010000.
    if (word >= 1 && word <= 0x1FFFFF)
        word |= 0x80000000u;
}

void correct_header(PS1ExeHeader& h)
{
    correct_address(h.initial_pc);
    correct_address(h.initial_gp);
    correct_address(h.load_address);
    correct_address(h.bss_address);
    correct_address(h.stack_base);
    correct_address(h.stack_offset);
    correct_address(h.extra_address);
}

// The header checks shared by the parser and PS1Executable::validate.
bool check_header(const PS1ExeHeader& h, std::string& message)
{
    if (std::memcmp(h.magic, "PS-X EXE", 8) != 0) {
        // The magic field has no room for a terminator when all eight bytes are used, so the scan
        // is bounded by the array.
        std::string_view shown(h.magic, strnlen(h.magic, sizeof h.magic));
        message = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'", shown);
        return false;
    }
    if (!in_kseg0(h.load_address)) {
        message = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)",
                              h.load_address);
        return false;
    }
    if (h.payload_size == 0) {
        message = "Invalid file size: 0 bytes";
        return false;
    }
    if (h.payload_size > kMaxPayload) {
        message = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", h.payload_size);
        return false;
    }
    // The checks above keep this 32-bit sum from wrapping: at most 0x9FFFFFFF + 0x200000. A load
    // at 0x80010000 with 0x1F0000 bytes ends at 0x80200000 and passes.
    const uint32_t end = h.load_address + h.payload_size;
    if (end > kRamEnd) {
        message = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)",
                              h.load_address, end);
        return false;
    }
    if (!in_kseg0(h.initial_pc)) {
        message = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", h.initial_pc);
        return false;
    }
    // This case only warns and still returns true, so a non-empty message does not by itself mean
    // failure.
    if (h.initial_pc < h.load_address || h.initial_pc >= end) {
        message = fmt::format("Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). "
                              "This may indicate overlay-based loading.",
                              h.initial_pc, h.load_address, end);
    }
    return true;
}

// Steps shared by parse_buffer and parse_file: correct and validate the
// header, then match the declared size against the total length.
bool parse_header(const uint8_t* first_2048, uint64_t total_length, PS1ExeHeader& h, std::string& message)
{
    std::memcpy(&h, first_2048, sizeof h);
    correct_header(h);
    if (!PS1ExeParser::validate_header(h, message))
        return false;
    // The match is exact, so trailing bytes are refused as well as missing ones: a payload of
    // 0x1000 needs a total of 6144 bytes.
    const uint64_t expected = PS1ExeParser::kHeaderSize + uint64_t(h.payload_size);
    if (expected != total_length) {
        message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                              expected, h.payload_size, total_length);
        return false;
    }
    return true;
}

// The caller must already know that payload_size bytes can be read at payload; the size match in
// parse_header establishes that.
std::optional<PS1Executable> build_program(const PS1ExeHeader& h, const uint8_t* payload, std::string& message)
{
    PS1Executable program;
    program.header = h;
    program.payload.assign(payload, payload + h.payload_size);
    if (!program.validate(message))
        return std::nullopt;
    return program;
}

} // namespace

bool PS1ExeParser::validate_header(const PS1ExeHeader& header, std::string& message)
{
    return check_header(header, message);
}

// Both members are public and can change after parsing, so the header checks run again before
// header and payload are compared.
bool PS1Executable::validate(std::string& message) const
{
    if (!check_header(header, message))
        return false;
    if (payload.size() != header.payload_size) {
        message = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", header.payload_size,
                              payload.size());
        return false;
    }
    const uint32_t load = header.load_address;
    const uint32_t end = load + header.payload_size;
    const uint32_t bss = header.bss_address;
    // BSS starting at or past the end of the payload cannot overlap it and passes. With load
    // 0x80010000, size 0x2000 and BSS at 0x80011800, payload bytes 0x1800 to 0x1FFF must be zero.
    if (header.bss_size != 0 && bss < end) {
        const uint32_t bss_end = bss + header.bss_size;
        if (bss < load) {
            message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", bss,
                                  bss_end, load, end);
            return false;
        }
        // The whole tail is tested, not just bss_size bytes: a loader that
        // zeroes BSS would wipe anything that follows it in the payload.
        for (size_t i = bss - load; i < payload.size(); i++) {
            if (payload[i] != 0) {
                message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data "
                                      "[0x{:08X}, 0x{:08X})",
                                      bss, bss_end, load, end);
                return false;
            }
        }
    }
    return true;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& bytes, std::string& message)
{
    // The minimum is the header plus one 4-byte word, which also guarantees the 2048 bytes that
    // parse_header copies.
    if (bytes.size() < kMinimumSize) {
        message = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", bytes.size());
        return std::nullopt;
    }
    PS1ExeHeader h;
    if (!parse_header(bytes.data(), bytes.size(), h, message))
        return std::nullopt;
    return build_program(h, bytes.data() + kHeaderSize, message);
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path& path, std::string& message)
{
    // A FIFO or a device is refused at the open, never waited on.
    uint64_t size = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(platform_fopen_regular_file(path.c_str(), 0, &size),
                                                        &std::fclose);
    if (!in) {
        message = fmt::format("Failed to open file: {}", path.string());
        return std::nullopt;
    }
    if (size < kMinimumSize) {
        message = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
        return std::nullopt;
    }
    // The header is read first so that a file far larger than RAM is refused
    // by its size check without being loaded whole.
    std::vector<uint8_t> bytes(kHeaderSize);
    if (std::fread(bytes.data(), 1, kHeaderSize, in.get()) != kHeaderSize) {
        message = "Failed to read file";
        return std::nullopt;
    }
    PS1ExeHeader h;
    if (!parse_header(bytes.data(), size, h, message))
        return std::nullopt;
    // The size match has now limited size to 2048 + 0x200000 bytes. Resizing keeps the header in
    // place, and the next read continues from where the first stopped.
    bytes.resize(size);
    if (std::fread(bytes.data() + kHeaderSize, 1, size - kHeaderSize, in.get()) != size - kHeaderSize) {
        message = "Failed to read file";
        return std::nullopt;
    }
    return build_program(h, bytes.data() + kHeaderSize, message);
}

// A text_size equal to the payload size, or to that size rounded up to 4 KiB, succeeds and changes
// nothing; a smaller page multiple truncates. Every check comes before the first write, so a
// refusal leaves the program as it was.
bool apply_static_analysis_bound(PS1Executable& program, uint32_t text_size, std::string& message)
{
    const uint32_t load = program.header.load_address;
    const uint32_t size = program.header.payload_size;
    const uint32_t pc = program.header.initial_pc;

    if (text_size == 0) {
        message = "game.text_size must be nonzero";
        return false;
    }
    if (text_size % 4 != 0) {
        message = fmt::format("game.text_size 0x{:X} is not instruction-aligned", text_size);
        return false;
    }
    // The sum is 64-bit because text_size is still unbounded: 0x80010000 + 0x90000000 would wrap
    // to 0x10010000 and pass.
    if (uint64_t(load) + text_size > kRamEnd) {
        message = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", text_size);
        return false;
    }
    // Only bytes really present count, so an entry point in the rounded-up tail is refused.
    const uint64_t covered_end = uint64_t(load) + (text_size < size ? text_size : size);
    if (pc < load || pc >= covered_end) {
        message = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", text_size, pc);
        return false;
    }
    if (text_size > size) {
        // A size of 0x1800 rounds to 0x2000; an already aligned size rounds to itself, so nothing
        // larger is accepted.
        const uint64_t page_rounded = (uint64_t(size) + 0xFFF) & ~uint64_t(0xFFF);
        if (text_size == page_rounded)
            return true;
        message = fmt::format("game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical "
                              "page-rounded reservation",
                              text_size, size);
        return false;
    }
    if (text_size == size)
        return true;
    if (text_size % 4096 != 0) {
        message = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", text_size);
        return false;
    }
    // Without this, resizing a shorter payload could pad it with zeros instead of cutting it.
    if (program.payload.size() != size) {
        message = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}",
                              program.payload.size(), size);
        return false;
    }
    // Size field and payload shrink together, as validate requires them to agree.
    program.header.payload_size = text_size;
    program.payload.resize(text_size);
    return true;
}

} // namespace Kestrovan
