// CD hunk codecs of CHD v5. A CD hunk holds whole 2448-byte frames; the
// codecs compress the 2352-byte sectors and the 96-byte subcodes of all
// frames as two separate streams. cdzl, cdlz and cdzs start with a bitmap
// of frames whose sync and Mode 1 parity were dropped (they are rebuilt
// here) and the length of the sector stream; cdfl is FLAC audio followed
// directly by the deflated subcode.
#include "disc/chd_codecs.h"
#include "disc/chd_reader.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

namespace {

// Written back over the first 12 bytes of each frame whose bit is set in the hunk's bitmap.
const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// FLAC input: a made-up stream header followed by the hunk's frames.
struct FlacInput {
    // Filled anew by flac_decode for each hunk: the compressed data starts directly with audio
    // frames, and libFLAC wants a stream header ahead of them.
    uint8_t header[42];
    const uint8_t* data = nullptr;
    uint32_t data_len = 0;
    uint64_t pos = 0;  // within header + data
    uint8_t* out = nullptr;
    uint32_t out_samples = 0;  // stereo sample pairs wanted
    uint32_t got_samples = 0;
    // Set by flac_write and flac_error. flac_decode tests it after each decoding step and then
    // refuses the hunk.
    bool bad = false;
};

} // namespace

// The contexts are reused from hunk to hunk, and each decoder resets its own before use. buffer
// and flac_in are overwritten by each hunk, so one ChdCodecs can serve one decompression at a
// time.
struct ChdCodecs {
    z_stream zs;
    // True once inflateInit2 has succeeded. It chooses between init and reset in inflate_raw, and
    // tells chd_codecs_destroy whether there is a state to end.
    bool zs_ready = false;
    lzma_stream lz = LZMA_STREAM_INIT;
    ZSTD_DCtx* zstd = nullptr;
    FLAC__StreamDecoder* flac = nullptr;
    std::vector<uint8_t> buffer;  // sectors then subcodes of one hunk
    FlacInput flac_in;
};

namespace {

// ---- CRC-16 and ECC -------------------------------------------------------

uint16_t s_crc16_table[256];
// Multiplication by 2 in the ECC's field. s_ecc_b below is the division by 3 that ecc_compute
// needs to solve for the first parity byte.
uint8_t s_ecc_f[256];
uint8_t s_ecc_b[256];

// The constructor of s_tables fills all three tables during static initialization, so the
// functions that read them need no setup call.
struct TableInit {
    TableInit()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            // The byte enters at the top of a 16-bit register and is shifted out bit by bit. For i
            // = 1, seven shifts give 0x8000 and the eighth folds in the polynomial, so the entry
            // is 0x1021. Bits above the 16th pile up in c but are cut off by the cast.
            uint32_t c = i << 8;
            for (int b = 0; b < 8; ++b)
                c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
            s_crc16_table[i] = (uint16_t)c;
            // GF(2^8) with the CD's polynomial x^8 + x^4 + x^3 + x^2 + 1.
            const uint32_t f = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            s_ecc_f[i] = (uint8_t)f;
            // i ^ f is i times 3, so this stores the inverse. For i = 0x80, f is 0x1D, and entry
            // 0x9D becomes 0x80. Multiplying by 3 maps the 256 values one to one, so each entry
            // gets filled.
            s_ecc_b[i ^ f] = (uint8_t)i;
        }
    }
};
const TableInit s_tables;

// One parity set of ECMA-130: major_count columns of minor_count bytes taken
// from the sector after its sync, written as two parity bytes per column.
void ecc_compute(const uint8_t* sector, uint32_t major_count, uint32_t minor_count, uint32_t major_mult,
                 uint32_t minor_inc, uint8_t* dest)
{
    const uint8_t* src = sector + 12;
    const uint32_t size = major_count * minor_count;
    for (uint32_t major = 0; major < major_count; ++major) {
        // For P (multiplier 2) this is just major, and steps of 86 walk straight down a column.
        // For Q (multiplier 86, step 88) it walks a diagonal: major 51 starts at 25 * 86 + 1 =
        // 2151, and the next index, 2239, wraps at 2236 to 3.
        uint32_t index = (major >> 1) * major_mult + (major & 1);
        uint8_t a = 0;
        uint8_t b = 0;
        for (uint32_t minor = 0; minor < minor_count; ++minor) {
            const uint8_t t = src[index];
            index += minor_inc;
            // One subtraction is enough, since index was below size and the step is smaller than
            // size.
            if (index >= size)
                index -= size;
            a ^= t;
            b ^= t;
            // Doubling after each byte weights earlier bytes by higher powers of 2, while b stays
            // the plain XOR of the column.
            a = s_ecc_f[a];
        }
        // The parity bytes p0 and p1 must make both sums of the column zero: p0 ^ p1 = b, and 2*p0
        // ^ p1 = 2*a. Adding the two gives 3*p0 = 2*a ^ b, which the two tables solve; p1 is then
        // p0 ^ b.
        a = s_ecc_b[s_ecc_f[a] ^ b];
        dest[major] = a;
        dest[major + major_count] = (uint8_t)(a ^ b);
    }
}

// 12 sync bytes plus the 86 * 24 = 2064 bytes that P covers give 2076. P takes 2 * 86 = 172 bytes,
// so Q starts at 2248 and its 2 * 52 = 104 bytes end the sector at 2352.
constexpr uint32_t kEccP = 0x81C;
constexpr uint32_t kEccQ = 0x8C8;

// ---- stream codecs ----------------------------------------------------------

bool inflate_raw(ChdCodecs* c, const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t dst_len)
{
    if (!c->zs_ready) {
        std::memset(&c->zs, 0, sizeof(c->zs));
        // Negative window bits select raw deflate, with no zlib header or checksum around the
        // data.
        if (inflateInit2(&c->zs, -MAX_WBITS) != Z_OK)
            return false;
        c->zs_ready = true;
    } else if (inflateReset(&c->zs) != Z_OK) {
        return false;
    }
    c->zs.next_in = const_cast<Bytef*>(src);
    c->zs.avail_in = len;
    c->zs.next_out = dst;
    c->zs.avail_out = dst_len;
    // Z_FINISH reports Z_BUF_ERROR when the output fills before the stream's end is seen, so that
    // code is accepted below. Damaged data gives Z_DATA_ERROR, and a short stream leaves avail_out
    // above zero; both fail.
    const int r = inflate(&c->zs, Z_FINISH);
    // chdman may end the stream without its final block marker once the
    // output is complete, so a full output is what counts.
    return (r == Z_STREAM_END || r == Z_OK || r == Z_BUF_ERROR) && c->zs.avail_out == 0;
}

// Succeeds as soon as dst is full, whether or not the zstd frame has been read to its end.
bool zstd_decode(ChdCodecs* c, const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t dst_len)
{
    if (!c->zstd && !(c->zstd = ZSTD_createDCtx()))
        return false;
    // Drops what is left of the previous stream, which may have been abandoned in mid-frame when
    // its output was full, but keeps the context's memory.
    ZSTD_DCtx_reset(c->zstd, ZSTD_reset_session_only);
    ZSTD_inBuffer in = {src, len, 0};
    ZSTD_outBuffer out = {dst, dst_len, 0};
    while (out.pos < out.size) {
        const std::size_t in_before = in.pos;
        const std::size_t out_before = out.pos;
        if (ZSTD_isError(ZSTD_decompressStream(c->zstd, &out, &in)))
            return false;
        // Without this test, input that runs out early would keep the loop spinning.
        if (in.pos == in_before && out.pos == out_before)
            return false;  // the stream ended short of a full output
    }
    return true;
}

// The LZMA properties chdman's encoder settles on: level 9 with the
// dictionary cut down to the smallest 2^n or 3*2^n that covers a hunk.
uint32_t lzma_dict_size(uint32_t hunk_bytes)
{
    uint32_t dict = 1u << 26;
    if (dict > hunk_bytes) {
        // Tries 4096, 6144, 8192, 12288 and so on upwards. A hunk of 8 frames has 19584 bytes:
        // 16384 is too small, so the result is 24576. Hunks of 64 MiB or more skip the search and
        // keep 64 MiB.
        for (int i = 11; i <= 30; ++i) {
            if (hunk_bytes <= (2u << i)) {
                dict = 2u << i;
                break;
            }
            if (hunk_bytes <= (3u << i)) {
                dict = 3u << i;
                break;
            }
        }
    }
    return dict < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dict;
}

// hunk_bytes is the size of the whole hunk with its subcode, not dst_len, because the dictionary
// size is derived from the former. The raw stream carries no properties of its own, so they must
// be supplied here exactly.
bool lzma_decode(ChdCodecs* c, uint32_t hunk_bytes, const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t dst_len)
{
    lzma_options_lzma opt;
    std::memset(&opt, 0, sizeof(opt));
    opt.dict_size = lzma_dict_size(hunk_bytes);
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    // The decoder works from dict_size, lc, lp and pb; mode, nice_len and mf are settings of the
    // encoder.
    opt.mode = LZMA_MODE_NORMAL;
    opt.nice_len = 64;
    opt.mf = LZMA_MF_BT4;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Initializing the same lzma_stream again replaces the decoder of the previous hunk, so no
    // lzma_end is needed between hunks.
    if (lzma_raw_decoder(&c->lz, filters) != LZMA_OK)
        return false;
    c->lz.next_in = src;
    c->lz.avail_in = len;
    c->lz.next_out = dst;
    c->lz.avail_out = dst_len;
    // The stream has no end marker: it ends when the output is full.
    lzma_ret r = LZMA_OK;
    while (c->lz.avail_out > 0 && r == LZMA_OK) {
        const size_t before_in = c->lz.avail_in;
        const size_t before_out = c->lz.avail_out;
        r = lzma_code(&c->lz, LZMA_RUN);
        // No progress with output still wanted means the input ran out; the test after the loop
        // then fails.
        if (r == LZMA_OK && before_in == c->lz.avail_in && before_out == c->lz.avail_out)
            break;
    }
    return c->lz.avail_out == 0 && (r == LZMA_OK || r == LZMA_STREAM_END);
}

// ---- FLAC -------------------------------------------------------------------

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* ud)
{
    // Presents header and data as one continuous stream: pos counts through the 42 header bytes
    // first, then through data. One request may be served from both parts.
    FlacInput* in = static_cast<FlacInput*>(ud);
    const uint64_t total = sizeof(in->header) + (uint64_t)in->data_len;
    size_t n = 0;
    while (n < *bytes && in->pos < total) {
        if (in->pos < sizeof(in->header)) {
            buffer[n++] = in->header[in->pos++];
        } else {
            const uint64_t off = in->pos - sizeof(in->header);
            size_t take = (size_t)(total - in->pos);
            if (take > *bytes - n)
                take = *bytes - n;
            std::memcpy(buffer + n, in->data + off, take);
            n += take;
            in->pos += take;
        }
    }
    *bytes = n;
    // libFLAC takes zero bytes as the end only along with this status.
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// Needed by FLAC__stream_decoder_get_decode_position. libFLAC reads ahead, so pos by itself lies
// past the last decoded frame; the library subtracts what it has not used yet.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* ud)
{
    *offset = static_cast<FlacInput*>(ud)->pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__bool flac_eof(const FLAC__StreamDecoder*, void* ud)
{
    const FlacInput* in = static_cast<const FlacInput*>(ud);
    return in->pos >= sizeof(in->header) + (uint64_t)in->data_len;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buf[], void* ud)
{
    FlacInput* in = static_cast<FlacInput*>(ud);
    const uint32_t n = frame->header.blocksize;
    // got_samples never exceeds out_samples, so the subtraction cannot wrap. The test must precede
    // the writes, as it is what keeps them inside out.
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
        n > in->out_samples - in->got_samples) {
        in->bad = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // CD audio is kept big-endian inside the CHD.
    uint8_t* o = in->out + (size_t)in->got_samples * 4;
    // Channel 0 is left, channel 1 right. A left sample of -2 is 0xFFFE and is written as FF FE.
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t l = (uint16_t)buf[0][i];
        const uint16_t r = (uint16_t)buf[1][i];
        o[0] = (uint8_t)(l >> 8);
        o[1] = (uint8_t)l;
        o[2] = (uint8_t)(r >> 8);
        o[3] = (uint8_t)r;
        o += 4;
    }
    in->got_samples += n;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Left alone, libFLAC would look for the next frame and go on. Here one error is enough to refuse
// the hunk.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* ud)
{
    static_cast<FlacInput*>(ud)->bad = true;
}

// FLAC block size chdman uses for a hunk's sector bytes: a quarter of them
// in samples, halved until it is at most one sector's worth.
uint32_t flac_block_size(uint32_t bytes)
{
    // For 8 frames, 18816 bytes give 4704 samples, halved once to 2352.
    uint32_t size = bytes / 4;
    while (size > CHD_SECTOR_BYTES)
        size /= 2;
    return size;
}

// Decodes samples into out; *used receives the FLAC bytes consumed.
bool flac_decode(ChdCodecs* c, const uint8_t* src, uint32_t len, uint8_t* out, uint32_t out_bytes, uint32_t* used)
{
    if (!c->flac && !(c->flac = FLAC__stream_decoder_new()))
        return false;
    FlacInput& in = c->flac_in;
    // "fLaC", then the one (last) metadata block: STREAMINFO of 34 bytes
    // for 44100 Hz, 2 channels, 16 bits, unknown length and no MD5.
    const uint32_t block = flac_block_size(out_bytes);
    // The block size stands in the header twice, as minimum and maximum. The bytes 0A C4 42 F0
    // pack 20 bits of sample rate (0x0AC44 = 44100), 3 bits of channels less one (1) and 5 bits of
    // sample size less one (15).
    const uint8_t header[42] = {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22,
                                (uint8_t)(block >> 8), (uint8_t)block, (uint8_t)(block >> 8), (uint8_t)block,
                                0, 0, 0, 0, 0, 0,
                                0x0A, 0xC4, 0x42, 0xF0, 0, 0, 0, 0};
    std::memcpy(in.header, header, sizeof(header));
    in.data = src;
    in.data_len = len;
    in.pos = 0;
    in.out = out;
    in.out_samples = out_bytes / 4;
    in.got_samples = 0;
    in.bad = false;
    if (FLAC__stream_decoder_init_stream(c->flac, flac_read, nullptr, flac_tell, nullptr, flac_eof, flac_write,
                                         nullptr, flac_error, &in) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    // Consumes the made-up header, so that each later step decodes one audio frame.
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(c->flac) && !in.bad;
    // Stops at the wanted sample count rather than at the end of the input, because the deflated
    // subcode follows directly and is not FLAC.
    while (ok && in.got_samples < in.out_samples) {
        if (!FLAC__stream_decoder_process_single(c->flac) || in.bad)
            ok = false;
        else if (FLAC__stream_decoder_get_state(c->flac) == FLAC__STREAM_DECODER_END_OF_STREAM)
            break;
    }
    ok = ok && in.got_samples == in.out_samples;
    FLAC__uint64 position = 0;
    // Must be asked before the finish call, which resets the decoder. The position counts the
    // made-up header too, so its 42 bytes come off to give the length within src.
    if (ok && (!FLAC__stream_decoder_get_decode_position(c->flac, &position) || position < sizeof(in.header) ||
               position - sizeof(in.header) > len))
        ok = false;
    // Returns the decoder to its uninitialized state, which the next hunk's init call requires.
    FLAC__stream_decoder_finish(c->flac);
    *used = ok ? (uint32_t)(position - sizeof(in.header)) : 0;
    return ok;
}

// ---- CD hunk layout -----------------------------------------------------------

bool cd_decompress(ChdCodecs* c, uint32_t tag, const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len)
{
    const uint32_t frames = dst_len / CHD_FRAME_BYTES;
    if (frames == 0 || frames * CHD_FRAME_BYTES != dst_len)
        return false;
    const uint32_t sector_bytes = frames * CHD_SECTOR_BYTES;
    const uint32_t subcode_bytes = frames * CHD_SUBCODE_BYTES;
    // Both streams are decoded here first, since their bytes have to be interleaved frame by frame
    // in dst. dst is not touched until both have succeeded.
    c->buffer.resize(dst_len);
    uint8_t* sectors = c->buffer.data();
    uint8_t* subcodes = sectors + sector_bytes;

    // Stays null for FLAC, which has no bitmap, and so turns off the rebuilding of sync and parity
    // below.
    const uint8_t* ecc_bits = nullptr;
    uint32_t base_off = 0;
    uint32_t base_len = 0;
    if (tag == CHD_CODEC_CD_FLAC) {
        uint32_t used = 0;
        if (!flac_decode(c, src, src_len, sectors, sector_bytes, &used))
            return false;
        base_len = used;
    } else {
        const uint32_t ecc_bytes = (frames + 7) / 8;
        // The length field has 2 bytes while the hunk is under 64 KiB. A hunk of 8 frames (19584
        // bytes) has 1 bitmap byte and 2 length bytes, so its sector stream starts at src[3].
        const uint32_t len_bytes = dst_len < 65536 ? 2 : 3;
        const uint32_t head = ecc_bytes + len_bytes;
        if (src_len < head)
            return false;
        ecc_bits = src;
        base_len = (uint32_t)src[ecc_bytes] << 8 | src[ecc_bytes + 1];
        if (len_bytes > 2)
            base_len = base_len << 8 | src[ecc_bytes + 2];
        base_off = head;
        // Comparing against the remainder avoids an overflowing sum, and src_len is at least head
        // by now.
        if (base_len > src_len - head)
            return false;
        const uint8_t* base = src + head;
        bool ok = false;
        if (tag == CHD_CODEC_CD_ZLIB)
            ok = inflate_raw(c, base, base_len, sectors, sector_bytes);
        else if (tag == CHD_CODEC_CD_LZMA)
            ok = lzma_decode(c, dst_len, base, base_len, sectors, sector_bytes);
        else if (tag == CHD_CODEC_CD_ZSTD)
            ok = zstd_decode(c, base, base_len, sectors, sector_bytes);
        if (!ok)
            return false;
    }

    const uint32_t sub_off = base_off + base_len;
    const uint8_t* sub = src + sub_off;
    // Cannot wrap: base_len was checked against the remaining input above, or by flac_decode for
    // FLAC.
    const uint32_t sub_len = src_len - sub_off;
    // cdlz keeps its subcode deflated, as cdzl and cdfl do; cdzs alone uses its own codec for both
    // streams.
    const bool sub_ok = tag == CHD_CODEC_CD_ZSTD ? zstd_decode(c, sub, sub_len, subcodes, subcode_bytes)
                                                 : inflate_raw(c, sub, sub_len, subcodes, subcode_bytes);
    if (!sub_ok)
        return false;

    for (uint32_t f = 0; f < frames; ++f) {
        uint8_t* frame = dst + (size_t)f * CHD_FRAME_BYTES;
        std::memcpy(frame, sectors + (size_t)f * CHD_SECTOR_BYTES, CHD_SECTOR_BYTES);
        std::memcpy(frame + CHD_SECTOR_BYTES, subcodes + (size_t)f * CHD_SUBCODE_BYTES, CHD_SUBCODE_BYTES);
        // Bits run from the lowest up: frame 10 is bit 2 of byte 1.
        if (ecc_bits && (ecc_bits[f / 8] & (1u << (f % 8)))) {
            std::memcpy(frame, kSync, sizeof(kSync));
            chd_ecc_generate(frame);
        }
    }
    return true;
}

} // namespace

// Works a byte at a time from the table: the register's top byte XOR the next data byte picks the
// entry. Empty input returns the start value 0xFFFF.
uint16_t chd_crc16(const uint8_t* data, std::size_t size)
{
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i)
        crc = (uint16_t)((crc << 8) ^ s_crc16_table[(crc >> 8) ^ data[i]]);
    return crc;
}

void chd_ecc_generate(uint8_t* sector)
{
    // P must be written first, because Q's 52 * 43 = 2236 bytes include the 172 bytes of P.
    ecc_compute(sector, 86, 24, 2, 86, sector + kEccP);
    ecc_compute(sector, 52, 43, 86, 88, sector + kEccQ);
}

bool chd_ecc_verify(const uint8_t* sector)
{
    uint8_t copy[CHD_SECTOR_BYTES];
    // Parity is generated in place, so it is done on a copy and the caller's sector stays
    // unchanged. The last 276 bytes, P and Q, are then compared.
    std::memcpy(copy, sector, sizeof(copy));
    chd_ecc_generate(copy);
    return std::memcmp(copy + kEccP, sector + kEccP, CHD_SECTOR_BYTES - kEccP) == 0;
}

ChdCodecs* chd_codecs_create() { return new ChdCodecs(); }

// Accepts null. The zlib, zstd and FLAC contexts are made on first use, so each is released only
// if it exists; lzma_end also accepts a stream that was initialized but not used.
void chd_codecs_destroy(ChdCodecs* c)
{
    if (!c)
        return;
    if (c->zs_ready)
        inflateEnd(&c->zs);
    lzma_end(&c->lz);
    if (c->zstd)
        ZSTD_freeDCtx(c->zstd);
    if (c->flac)
        FLAC__stream_decoder_delete(c->flac);
    delete c;
}

bool chd_codec_known(uint32_t tag)
{
    return tag == CHD_CODEC_CD_ZLIB || tag == CHD_CODEC_CD_LZMA || tag == CHD_CODEC_CD_FLAC ||
           tag == CHD_CODEC_CD_ZSTD;
}

// Turns away a null context and unknown tags before any decoding.
bool chd_codec_decompress(ChdCodecs* c, uint32_t tag, const uint8_t* src, uint32_t src_len, uint8_t* dst,
                          uint32_t dst_len)
{
    if (!c || !chd_codec_known(tag))
        return false;
    return cd_decompress(c, tag, src, src_len, dst, dst_len);
}
