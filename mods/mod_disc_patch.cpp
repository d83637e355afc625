/*
 * Patches one disc sector in place, in the caller's buffer, from the active mod plan in the shared
 * RuntimeMods state. The entry point checks the state's flags and picks one or two addressings; a
 * pass for each looks the sector up in indexes that hold positions in the plan's write and overlay
 * lists. Within a pass the guards are compared before any byte changes, then the writes go in,
 * then the overlays, so an overlay wins where both touch a byte.
 */
#include "mods/mod_disc_patch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mods/mod_runtime_start.h"

using namespace KestrovanV4;

namespace {

const std::vector<uint64_t>* positions_of(const ModSectorIndex& index, uint32_t sector)
{
    if (index.empty())
        return nullptr;
    const auto it = index.find(sector);
    return it == index.end() ? nullptr : &it->second;
}

// One pass over the sector in one addressing. Returns whether it wrote.
bool patch_pass(RuntimeMods& s, uint32_t lba, bool raw, uint8_t* data, uint64_t length)
{
    const ModPatchTarget target = raw ? ModPatchTarget::disc_raw : ModPatchTarget::disc_user;
    // Plan offsets count bytes in the pass's own addressing: LBA 10 starts at 23520 with 2352-byte
    // sectors and at 20480 with 2048-byte ones.
    const uint64_t base = uint64_t(lba) * length;
    const uint64_t end = base + length;
    const std::vector<uint64_t>* writes = positions_of(raw ? s.raw_write_index : s.user_write_index, lba);
    const std::vector<uint64_t>* overlays = positions_of(raw ? s.raw_overlay_index : s.user_overlay_index, lba);
    if (!writes && !overlays)
        return false;
    const ModResolution& plan = s.active;
    // The whole guard must lie in this sector. The first two tests keep both unsigned subtractions
    // in the last one from wrapping.
    auto inside = [&](const ModResolution::Write& w) {
        return w.target == target && w.offset >= base && w.expected.size() <= length &&
               w.offset - base <= length - w.expected.size();
    };
    bool wrote = false;
    if (writes) {
        // Compares only, so a mismatch leaves before this pass has changed anything; bytes from an
        // earlier raw pass over the sector stay.
        for (uint64_t i : *writes) {
            const ModResolution::Write& w = plan.writes[i];
            if (!inside(w))
                continue;
            const uint8_t* at = data + (w.offset - base);
            for (size_t k = 0; k < w.expected.size(); ++k) {
                if (at[k] == w.expected[k])
                    continue;
                std::fprintf(stderr,
                             "kestrovan: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc "
                             "overlay disabled)\n",
                             plan.fingerprint.c_str(), lba, size_t(w.offset - base));
                s.disc_rejected = true;
                return wrote;
            }
        }
        for (uint64_t i : *writes) {
            const ModResolution::Write& w = plan.writes[i];
            if (!inside(w))
                continue;
            const uint64_t at = w.offset - base;
            if (w.fields.empty()) {
                // The replacement is as long as its guard, which fits.
                const size_t n = std::min<uint64_t>(w.bytes.size(), length - at);
                if (n != 0)
                    std::memcpy(data + at, w.bytes.data(), n);
                wrote = wrote || n != 0;
                continue;
            }
            for (const ModResolution::Write::Field& f : w.fields) {
                // Resolution keeps every field inside its write's guard;
                // a field that is not is left out rather than written
                // past the sector.
                if (f.offset > length - at || f.bytes.size() > length - at - f.offset)
                    continue;
                if (!f.bytes.empty())
                    std::memcpy(data + at + f.offset, f.bytes.data(), f.bytes.size());
                wrote = wrote || !f.bytes.empty();
            }
        }
    }
    if (overlays) {
        for (uint64_t j : *overlays) {
            const ModResolution::Overlay& o = plan.overlays[j];
            if (o.target != target)
                continue;
            // An overlay may span sectors, so only its overlap is copied: at raw LBA 10, 1000
            // bytes at offset 23000 give from 23520 and to 24000, which copies 480 bytes starting
            // at payload byte 520.
            const uint64_t from = o.offset > base ? o.offset : base;
            const uint64_t o_end = o.offset + o.payload.size();
            const uint64_t to = o_end < end ? o_end : end;
            if (from >= to)
                continue;
            std::memcpy(data + (from - base), o.payload.data() + (from - o.offset), size_t(to - from));
            wrote = true;
        }
    }
    return wrote;
}

// Bound once: a read without a plan then costs two flag tests.
RuntimeMods& s_mods = mod_runtime_state();

} // namespace

int32_t mod_runtime_patch_disc_sector(uint32_t lba, int32_t kind, uint8_t* data, int32_t length)
{
    RuntimeMods& s = s_mods;
    if (!s.initialized || !s.disc_patches_enabled || s.disc_rejected || !data || length <= 0)
        return 0;
    const bool raw = kind == MOD_DISC_SECTOR_RAW;
    // A raw Mode 2 sector that is not Form 2 carries user data at 24.
    const bool user_pass = raw && length > 2071 && data[15] == 2 && (data[18] & 0x20) == 0;
    bool wrote = patch_pass(s, lba, raw, data, uint64_t(length));
    // The user pass compares its guards with bytes the raw pass may already have changed. It
    // stands left of the || so that it runs even when the raw pass wrote.
    if (user_pass && !s.disc_rejected)
        wrote = patch_pass(s, lba, false, data + 24, 2048) || wrote;
    return wrote ? 1 : 0;
}
