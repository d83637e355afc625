// Helpers shared by the SPU tests: register access, ADPCM blocks in sound
// RAM, and patching voice fields through the snapshot section.
#ifndef KESTROVAN_TESTS_DEVICES_SPU_TEST_UTIL_H
#define KESTROVAN_TESTS_DEVICES_SPU_TEST_UTIL_H

#include <cstring>
#include <vector>

#include "devices/spu.h"

namespace spu_test {

inline void reg_w(uint32_t off, uint16_t v) { spu_write(0x1F801C00u + off, v); }
inline uint16_t reg_r(uint32_t off) { return (uint16_t)spu_read(0x1F801C00u + off); }
inline void voice_w(uint32_t v, uint32_t slot_off, uint16_t val) { reg_w(v * 16 + slot_off, val); }

constexpr uint32_t kSpucnt = 0x1AA;
constexpr uint16_t kEnable = 0x8000;

// One 16-byte ADPCM block at byte address a: header, flags and 28 nibbles.
inline void put_block(uint32_t a, uint8_t header, uint8_t flags, const int8_t nib[28])
{
    uint8_t* ram = spu_get_ram_ptr();
    ram[a] = header;
    ram[a + 1] = flags;
    for (int k = 0; k < 14; k++)
        ram[a + 2 + k] = (uint8_t)((nib[2 * k] & 0xF) | ((nib[2 * k + 1] & 0xF) << 4));
}

inline void put_block_fill(uint32_t a, uint8_t header, uint8_t flags, int8_t nibble)
{
    int8_t n[28];
    for (int8_t& x : n)
        x = nibble;
    put_block(a, header, flags, n);
}

inline std::vector<uint8_t> snapshot()
{
    std::vector<uint8_t> s(SPU_SNAPSHOT_BYTES);
    spu_snapshot_write(s.data());
    return s;
}

inline uint32_t get_le(const std::vector<uint8_t>& s, size_t off, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint32_t)s[off + i] << (8 * i);
    return v;
}

inline void put_le(std::vector<uint8_t>& s, size_t off, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s[off + i] = (uint8_t)(v >> (8 * i));
}

// Offsets of voice fields inside the section.
inline size_t voice_off(uint32_t v, size_t field) { return 512 + v * 106 + field; }
constexpr size_t kVoiceSamples = 12, kVoicePos = 74, kVoiceCounter = 78, kVoiceEnvLevel = 87,
                 kVoiceEnvCounter = 89, kVoicePhase = 93;

inline int16_t voice_sample(const std::vector<uint8_t>& s, uint32_t v, int k)
{
    return (int16_t)get_le(s, voice_off(v, kVoiceSamples + 2 * k), 2);
}

// Puts voice v's envelope at a level and phase, as a state load would.
inline void set_voice_env(uint32_t v, int16_t level, uint8_t phase)
{
    std::vector<uint8_t> s = snapshot();
    put_le(s, voice_off(v, kVoiceEnvLevel), (uint16_t)level, 2);
    put_le(s, voice_off(v, kVoiceEnvCounter), 0, 4);
    s[voice_off(v, kVoicePhase)] = phase;
    spu_snapshot_read(s.data(), (int32_t)s.size());
}

inline std::vector<int16_t> render(int frames)
{
    std::vector<int16_t> out((size_t)frames * 2);
    spu_render(out.data(), frames);
    return out;
}

}  // namespace spu_test

#endif
