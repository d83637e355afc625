// A whole machine for the save-state tests: the headless fake game on the
// fake kernel, with the SPU, CD-ROM drive, MDEC and SIO started as well, and
// every state digest of it taken at once.
#ifndef KESTROVAN_TESTS_STATES_STATES_FIXTURE_H
#define KESTROVAN_TESTS_STATES_STATES_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/cpu_state.h"
#include "states/state_digest.h"

namespace sst {

constexpr uint32_t kEntryPc = 0x80010000u;

// Every digest of the machine, compared as one.
struct Digests {
    NetplayCoreDigestParts core;
    SioDigestParts sio_parts;
    uint32_t cdrom, av, spu_regs, spu, mdec, aux, spad, dma, sio, baseline, master;

    bool operator==(const Digests& o) const;
    // Names of the digests that differ from o, comma-joined.
    std::string differing(const Digests& o) const;
};

Digests take_digests(const CPUState& cpu);

// The machine with three frames of the fake game drawn, every module at
// its start state and nothing staged.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    uint32_t checksum() const;
    // Changes something in every part of the machine a snapshot holds.
    void disturb();
    CPUState cpu_;
    std::string dir_;
};

using Bytes = std::vector<uint8_t>;

// While it lives, writes past `bytes` of a file fail (EFBIG), as on a full
// disk: a save that cannot be written.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

private:
    struct rlimit old_;
    void (*prev_)(int);
};

// A snapshot of the machine (compressed unless raw).
Bytes snapshot(const CPUState& cpu, uint32_t checksum, bool raw);

// Where each section of a snapshot lies: header offset, id, flag, length.
struct SectionAt {
    size_t offset;
    uint32_t id;
    uint32_t compressed;
    uint64_t length;
};
std::vector<SectionAt> sections_of(const Bytes& snap);
const SectionAt* find_section(const std::vector<SectionAt>& s, uint32_t id);

void put_u32(Bytes& b, size_t off, uint32_t v);
void put_u64(Bytes& b, size_t off, uint64_t v);
uint32_t get_u32(const Bytes& b, size_t off);

} // namespace sst

#endif
