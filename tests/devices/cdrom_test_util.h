// A small CD-ROM driver for tests: writes the ports the way a game's
// driver does and advances the guest clock in steps no longer than the
// controller's own next-event distance, as the device service does.
#ifndef KESTROVAN_TESTS_DEVICES_CDROM_TEST_UTIL_H
#define KESTROVAN_TESTS_DEVICES_CDROM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "devices/cdrom.h"
#include "disc_builder.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "test_files.h"

namespace cdt {

constexpr uint32_t kPort0 = 0x1F801800u;
constexpr uint32_t kPort1 = 0x1F801801u;
constexpr uint32_t kPort2 = 0x1F801802u;
constexpr uint32_t kPort3 = 0x1F801803u;

inline void index(uint8_t i) { cdrom_write(kPort0, i); }

// Parameters then the command, at index 0.
inline void command(uint8_t cmd, std::initializer_list<uint8_t> params = {})
{
    index(0);
    for (uint8_t p : params)
        cdrom_write(kPort2, p);
    cdrom_write(kPort1, cmd);
}

inline uint8_t irq_flag()
{
    index(1);
    return (uint8_t)(cdrom_read(kPort3) & 0x1F);
}

// Acknowledge every flag and forget the raised line.
inline void ack(uint8_t v = 0x1F)
{
    index(1);
    cdrom_write(kPort3, v);
    i_stat &= ~4u;
}

inline std::vector<uint8_t> response()
{
    std::vector<uint8_t> r;
    while (cdrom_read(kPort0) & 0x20)
        r.push_back((uint8_t)cdrom_read(kPort1));
    return r;
}

inline bool line_raised() { return (i_stat & 4u) != 0; }

// The device service never looks further ahead than this; the CD-DA timer
// relies on it, as it is not part of the controller's event answer.
constexpr uint64_t kHorizon = 16384;

inline uint64_t next_step()
{
    uint32_t d = cdrom_cycles_to_irq(0xFF);
    uint64_t k = d == 0 ? 1 : d;
    return k > kHorizon ? kHorizon : k;
}

// Advance the clock by n cycles, never further in one step than the
// controller's next event.
inline void step(uint64_t n)
{
    while (n > 0) {
        uint64_t k = next_step();
        if (k > n)
            k = n;
        psx_cycle_count += k;
        cdrom_advance((uint32_t)k);
        n -= k;
    }
}

// Advance until the interrupt line rises; the cycle it rose at, or 0.
inline uint64_t run_until_irq(uint64_t limit = 200000000ull)
{
    uint64_t end = psx_cycle_count + limit;
    while (!line_raised() && psx_cycle_count < end) {
        uint64_t k = next_step();
        if (psx_cycle_count + k > end)
            k = end - psx_cycle_count;
        psx_cycle_count += k;
        cdrom_advance((uint32_t)k);
    }
    return line_raised() ? psx_cycle_count : 0;
}

// Command, wait for its first interrupt, read and acknowledge it.
inline std::vector<uint8_t> exchange(uint8_t cmd, std::initializer_list<uint8_t> params = {}, uint8_t* code = nullptr)
{
    command(cmd, params);
    run_until_irq();
    uint8_t f = irq_flag();
    if (code)
        *code = f;
    std::vector<uint8_t> r = response();
    ack();
    return r;
}

inline uint8_t bcd(int n) { return (uint8_t)((n / 10) * 16 + n % 10); }

inline void setloc(int lba)
{
    int a = lba + 150;
    exchange(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
}

class CdromTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kvtest::make_temp_dir("cdrom");
        psx_cycle_count = 1000;
        i_stat = 0;
        i_mask = 0xFFFFFFFFu;
    }
    void TearDown() override { kvtest::remove_tree(dir_); }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    // A raw image of count Mode 2 Form 1 pattern sectors, mounted.
    void mount_raw(uint32_t count)
    {
        kvtest::write_bytes(at("disc.bin"), kvtest::raw_pattern_image(count));
        cdrom_init(at("disc.bin").c_str());
    }
    // A 2048-byte-sector image of pattern sectors, mounted.
    void mount_iso(uint32_t count)
    {
        kvtest::Bytes img;
        for (uint32_t i = 0; i < count; ++i) {
            kvtest::Bytes d = kvtest::pattern_user_data(i);
            img.insert(img.end(), d.begin(), d.end());
        }
        kvtest::write_bytes(at("disc.iso"), img);
        cdrom_init(at("disc.iso").c_str());
    }
    std::string dir_;
};

} // namespace cdt

#endif
