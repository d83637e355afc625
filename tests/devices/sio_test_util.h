// Byte-script helpers for driving SIO0 the way a game's driver does.
#ifndef KESTROVAN_TESTS_DEVICES_SIO_TEST_UTIL_H
#define KESTROVAN_TESTS_DEVICES_SIO_TEST_UTIL_H

#include <cstdint>
#include <vector>

#include "devices/sio.h"
#include "machine/interrupts.h"

namespace siotest {

constexpr uint32_t kData = 0x1F801040u;
constexpr uint32_t kStat = 0x1F801044u;
constexpr uint32_t kMode = 0x1F801048u;
constexpr uint32_t kCtrl = 0x1F80104Au;
constexpr uint32_t kBaud = 0x1F80104Eu;

constexpr uint16_t kTxEnable = 0x0001u;
constexpr uint16_t kSelect = 0x0002u;
constexpr uint16_t kAckBit = 0x0010u;
constexpr uint16_t kReset = 0x0040u;
constexpr uint16_t kAckIrqEnable = 0x1000u;
constexpr uint16_t kPort2 = 0x2000u;

inline uint16_t select_ctrl(uint32_t port) { return (uint16_t)(kTxEnable | kSelect | kAckIrqEnable | (port ? kPort2 : 0)); }

inline void select(uint32_t port) { sio_write(kCtrl, select_ctrl(port)); }
inline void deselect() { sio_write(kCtrl, 0); }

struct Xfer {
    uint8_t rx;
    bool ack;
};

// One byte as the game's interrupt-driven driver sees it: the byte shifts,
// the acknowledge (if any) fires 170 cycles later, the driver clears the
// port's and the controller's interrupt and reads the answer.
inline Xfer xfer(uint8_t b)
{
    uint16_t ctrl = (uint16_t)sio_read(kCtrl);
    sio_write(kData, b);
    sio_advance(1088);
    sio_advance(170);
    bool ack = (sio_peek_stat() & 0x0080u) != 0;
    sio_write(kCtrl, (uint16_t)(ctrl | kAckBit));
    i_stat &= ~0x80u;
    return Xfer{(uint8_t)sio_read(kData), ack};
}

struct Script {
    std::vector<uint8_t> rx;
    std::vector<bool> ack;
};

inline Script run(const std::vector<uint8_t>& tx)
{
    Script s;
    for (uint8_t b : tx) {
        Xfer x = xfer(b);
        s.rx.push_back(x.rx);
        s.ack.push_back(x.ack);
    }
    return s;
}

// A whole exchange in its own selection.
inline Script exchange(uint32_t port, const std::vector<uint8_t>& tx)
{
    select(port);
    Script s = run(tx);
    deselect();
    return s;
}

} // namespace siotest

#endif
