/*
 * Builds a patched copy of a ROM image in memory from an IPS, IPS32 or BPS patch. The public
 * functions settle the output ceiling and hand over to one of two readers, each of which checks
 * the magic again for itself. The IPS reader edits a growing copy of the source, while the BPS
 * reader allocates the declared target size and fills it front to back, with CRC-32 checks on
 * patch, source and result. Both publish the block through out only on success, and free it on
 * every later refusal.
 */
#include "launcher/ips_patch.h"

#include <cstdlib>
#include <cstring>

#include "launcher/ostrelui_hash.h"

namespace {

bool starts_with(const uint8_t* p, uint64_t len, const char* magic)
{
    const size_t n = std::strlen(magic);
    return len >= n && std::memcmp(p, magic, n) == 0;
}

uint64_t read_be(const uint8_t* p, uint64_t width)
{
    uint64_t v = 0;
    // Most significant byte first: 00 01 02 with width 3 gives 0x000102, or 258.
    for (uint64_t i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

uint32_t read_le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* One BPS number read from [*pos, limit): at most ten bytes, no 64-bit
 * overflow, never past limit. */
bool read_number(const uint8_t* p, uint64_t* pos, uint64_t limit, uint64_t* out)
{
    // Seven bits per byte, lowest group first, and the high bit marks the last byte. Adding step
    // after each continued byte gives longer forms their own range: FF is 127, while 00 80 is 0 +
    // 128 + 0 = 128.
    uint64_t value = 0;
    uint64_t step = 1;
    for (int i = 0; i < 10; ++i) {
        if (*pos >= limit)
            return false;
        const uint8_t b = p[(*pos)++];
        uint64_t part = 0;
        if (__builtin_mul_overflow((uint64_t)(b & 0x7F), step, &part) ||
            __builtin_add_overflow(value, part, &value))
            return false;
        if (b & 0x80) {
            *out = value;
            return true;
        }
        // At the tenth byte step is already 2^63, and another shift by 7 would turn it into 0.
        if (i == 9)
            break;
        step <<= 7;
        if (__builtin_add_overflow(value, step, &value))
            return false;
    }
    return false;
}

} // namespace

int32_t ips_detect_format(const uint8_t* patch, uint64_t patch_len)
{
    if (!patch || patch_len < 4)
        return ROM_PATCH_UNKNOWN;
    if (patch_len > 4 && starts_with(patch, patch_len, "PATCH"))
        return ROM_PATCH_IPS;
    if (patch_len > 4 && starts_with(patch, patch_len, "IPS32"))
        return ROM_PATCH_IPS32;
    return starts_with(patch, patch_len, "BPS1") ? ROM_PATCH_BPS : ROM_PATCH_UNKNOWN;
}

static int32_t ips_apply_capped(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len,
                                uint8_t** out, uint64_t* out_size, uint64_t cap)
{
    if (!out || !out_size || (!src && src_len != 0) || !patch || patch_len <= 4)
        return 0;
    const bool ips32 = starts_with(patch, patch_len, "IPS32");
    if (!ips32 && !starts_with(patch, patch_len, "PATCH"))
        return 0;
    const uint64_t width = ips32 ? 4 : 3;
    const char* marker = ips32 ? "EEOF" : "EOF";
    // The header plus one offset's width must be present, because the loop compares against the
    // marker before it checks any length.
    if (patch_len < 5 + width || src_len > cap)
        return 0;

    // Never 0, since the doubling below could not grow from it.
    uint64_t room = src_len > 0 ? src_len : 4096;
    uint8_t* img = (uint8_t*)std::malloc(room);
    if (!img)
        return 0;
    if (src_len > 0)
        std::memcpy(img, src, src_len);
    uint64_t length = src_len;

    uint64_t pos = 5;
    for (;;) {
        /* Here at least one offset's width of bytes is left. */
        if (std::memcmp(patch + pos, marker, width) == 0)
            break;
        // A record whose offset bytes spell the marker cannot be told from the end, so the marker
        // test comes first. For IPS that is offset 0x454F46.
        const uint64_t offset = read_be(patch + pos, width);
        pos += width;
        if (patch_len - pos < 2)
            goto refuse;
        const uint64_t size = read_be(patch + pos, 2);
        uint64_t count = size;
        uint8_t value = 0;
        if (size != 0) {
            if (patch_len - pos - 2 < size)
                goto refuse;
            pos += 2;
        } else {
            // Size 0 announces a run: two bytes of zero size, two of count and one fill value,
            // five in all.
            if (patch_len - pos < 5)
                goto refuse;
            count = read_be(patch + pos + 2, 2);
            value = patch[pos + 4];
            pos += 5;
        }
        const uint64_t end = offset + count;
        // Checked before growing, so the doubling starts below a bounded end and cannot overflow,
        // and cutting it back to cap still leaves room for end.
        if (end > cap)
            goto refuse;
        if (end > room) {
            uint64_t grown = room;
            while (grown < end)
                grown *= 2;
            if (grown > cap)
                grown = cap;
            uint8_t* bigger = (uint8_t*)std::realloc(img, grown);
            // A failed realloc leaves img valid, and refuse still frees it.
            if (!bigger)
                goto refuse;
            img = bigger;
            room = grown;
        }
        // Clears from the old length to the new end, so a gap left by a record beyond the image
        // reads as zeros rather than heap contents.
        if (end > length) {
            std::memset(img + length, 0, end - length);
            length = end;
        }
        if (size != 0) {
            std::memcpy(img + offset, patch + pos, size);
            pos += size;
        } else if (count != 0) {
            std::memset(img + offset, value, count);
        }
        // Too few bytes for another offset or marker also ends the patch, so a missing marker is
        // accepted.
        if (patch_len - pos < width)
            break;
    }
    *out = img;
    *out_size = length;
    return 1;

refuse:
    std::free(img);
    return 0;
}

static int32_t bps_apply_capped(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len,
                                uint8_t** out, uint64_t* out_size, uint64_t cap)
{
    // The smallest patch is 19 bytes: 4 of magic, three one-byte numbers and a 12-byte footer.
    if (!out || !out_size || (!src && src_len != 0) || !patch || patch_len <= 18 ||
        !starts_with(patch, patch_len, "BPS1"))
        return 0;
    // The footer holds three little-endian CRCs: source, target, then the patch itself without its
    // last 4 bytes.
    const uint64_t footer = patch_len - 12;
    if (ostrelui_crc32_compute(patch, patch_len - 4) != read_le32(patch + patch_len - 4))
        return 0;
    if (ostrelui_crc32_compute(src, src_len) != read_le32(patch + footer))
        return 0;
    const uint32_t target_crc = read_le32(patch + footer + 4);

    uint64_t pos = 4;
    uint64_t source_size = 0, target_size = 0, meta_size = 0;
    if (!read_number(patch, &pos, footer, &source_size) || !read_number(patch, &pos, footer, &target_size) ||
        !read_number(patch, &pos, footer, &meta_size))
        return 0;
    // pos cannot exceed footer here because read_number stops there, so the subtraction does not
    // wrap.
    if (source_size != src_len || meta_size > footer - pos)
        return 0;
    if (target_size > cap)
        return 0;
    pos += meta_size;

    // malloc(0) may return null, which would look like a failure; one byte gives the caller a
    // block to free.
    uint8_t* dst = (uint8_t*)std::malloc(target_size > 0 ? target_size : 1);
    if (!dst)
        return 0;
    if (target_size == 0) {
        // An empty target allows no actions, and the CRC-32 of no bytes is 0.
        if (pos != footer || target_crc != 0) {
            std::free(dst);
            return 0;
        }
        *out = dst;
        *out_size = 0;
        return 1;
    }

    uint64_t written = 0;
    uint64_t source_off = 0, target_off = 0;
    while (pos < footer) {
        uint64_t action = 0;
        if (!read_number(patch, &pos, footer, &action))
            goto refuse;
        // The low two bits are the command and the rest is length minus one: action 13 gives 13 >>
        // 2 = 3, so length 4, with command 1.
        const uint64_t length = (action >> 2) + 1;
        const unsigned command = (unsigned)(action & 3);
        if (length > target_size - written)
            goto refuse;
        switch (command) {
        case 0: /* SourceRead */
            // SourceRead uses the output position as its source position, so written is compared
            // with src_len before the subtraction.
            if (written > src_len || src_len - written < length)
                goto refuse;
            std::memcpy(dst + written, src + written, length);
            break;
        case 1: /* TargetRead */
            if (footer - pos < length)
                goto refuse;
            std::memcpy(dst + written, patch + pos, length);
            pos += length;
            break;
        default: { /* SourceCopy, TargetCopy */
            uint64_t d = 0;
            if (pos >= footer || !read_number(patch, &pos, footer, &d))
                goto refuse;
            // Each copy command keeps its own running offset, which the signed move adjusts and
            // the copied length then advances.
            uint64_t& off = command == 2 ? source_off : target_off;
            // Bit 0 is the sign and the rest the distance: 7 moves back 3, 6 moves forward 3.
            const uint64_t move = d >> 1;
            if (d & 1) {
                if (move > off)
                    goto refuse;
                off -= move;
            } else if (__builtin_add_overflow(off, move, &off)) {
                goto refuse;
            }
            if (command == 2) {
                if (off > src_len || src_len - off < length)
                    goto refuse;
                std::memcpy(dst + written, src + off, length);
            } else {
                /* Each byte read must already be written; a copy that
                 * overlaps its own output repeats the pattern, so it goes
                 * one byte at a time. */
                if (off >= written)
                    goto refuse;
                for (uint64_t i = 0; i < length; ++i)
                    dst[written + i] = dst[off + i];
            }
            off += length;
            break;
        }
        }
        written += length;
        // Success requires the target to fill exactly when the actions run out and its CRC to
        // match. Leaving the loop with the target short falls through to refuse.
        if (written == target_size) {
            if (pos != footer || ostrelui_crc32_compute(dst, target_size) != target_crc)
                goto refuse;
            *out = dst;
            *out_size = target_size;
            return 1;
        }
    }

refuse:
    std::free(dst);
    return 0;
}

int32_t ips_apply(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len, uint8_t** out,
                  uint64_t* out_size)
{
    return ips_apply_capped(src, src_len, patch, patch_len, out, out_size, ROM_PATCH_MAX_OUTPUT);
}

int32_t bps_apply(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len, uint8_t** out,
                  uint64_t* out_size)
{
    return bps_apply_capped(src, src_len, patch, patch_len, out, out_size, ROM_PATCH_MAX_OUTPUT);
}

int32_t rom_patch_apply_capped(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len,
                               uint8_t** out, uint64_t* out_size, uint64_t max_output)
{
    // A caller can lower the ceiling but not raise it.
    if (max_output > ROM_PATCH_MAX_OUTPUT)
        max_output = ROM_PATCH_MAX_OUTPUT;
    /* Anything that is not BPS goes to the IPS reader, which refuses what it
     * does not know. */
    if (ips_detect_format(patch, patch_len) == ROM_PATCH_BPS)
        return bps_apply_capped(src, src_len, patch, patch_len, out, out_size, max_output);
    return ips_apply_capped(src, src_len, patch, patch_len, out, out_size, max_output);
}

int32_t rom_patch_apply(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len,
                        uint8_t** out, uint64_t* out_size)
{
    return rom_patch_apply_capped(src, src_len, patch, patch_len, out, out_size, ROM_PATCH_MAX_OUTPUT);
}
