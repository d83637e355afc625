// Our DEFLATE decoder against zlib: streams zlib makes (stored, fixed and
// dynamic codes, long codes, long runs) must give zlib's bytes, and
// hand-made streams must be decoded or refused as RFC 1951 says.
#include "mods/mod_inflate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "deflate_streams.h"
#include "zip_builder.h"

using namespace KestrovanV4;
using namespace modtest;

namespace {

// Inflates into a buffer of exactly capacity bytes.
bool ours(const std::string& stream, size_t capacity, std::string& out, DeflateNotes* notes = nullptr)
{
    // Sized to capacity with no slack, so the decoder has to keep to the limit it is given. With
    // capacity 0 the pointer may be null.
    std::vector<uint8_t> buf(capacity);
    size_t produced = 0;
    const bool ok = inflate_raw(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), buf.data(), capacity,
                                &produced, notes);
    // The output is copied on failure too, so out then holds whatever was produced before the
    // stream was refused.
    out.assign(reinterpret_cast<const char*>(buf.data()), produced);
    return ok;
}

// ---------------------------------------------------------------- tables

TEST(BuildHuffman, RefusesWhatCannotBeACode)
{
    DeflateHuffman h;
    // DEFLATE codes are at most 15 bits long, so a length of 16 must be refused. Three codes of
    // length 1 are refused as well, since one bit has room for two.
    const uint8_t too_long[] = {16, 1};
    const uint8_t all_zero[] = {0, 0, 0};
    const uint8_t oversubscribed[] = {1, 1, 1};
    EXPECT_FALSE(build_huffman(too_long, 2, h));
    EXPECT_FALSE(build_huffman(all_zero, 3, h));
    EXPECT_FALSE(build_huffman(oversubscribed, 3, h));
    // One code of length 2 uses a quarter of the code space. That is accepted and only flagged,
    // because the unused codes do no harm until one turns up in the input.
    const uint8_t incomplete[] = {0, 2, 0};
    EXPECT_TRUE(build_huffman(incomplete, 3, h));
    EXPECT_TRUE(h.incomplete);
    EXPECT_EQ(h.symbol_count, 1u);
}

TEST(BuildHuffman, CanonicalOrderAndDecoding)
{
    // A=10, B=0, C=110, D=111.
    const uint8_t lengths[] = {2, 1, 3, 3};
    DeflateHuffman h;
    ASSERT_TRUE(build_huffman(lengths, 4, h));
    EXPECT_FALSE(h.incomplete);
    EXPECT_EQ(h.counts[1], 1);
    EXPECT_EQ(h.counts[2], 1);
    EXPECT_EQ(h.counts[3], 2);
    // Symbols are sorted by code length, and by symbol number within a length: B (1 bit), A (2),
    // then C and D (3).
    EXPECT_EQ(std::vector<uint16_t>(h.symbols, h.symbols + 4), (std::vector<uint16_t>{1, 0, 2, 3}));

    BitWriter w;
    for (uint32_t s : {3u, 0u, 1u, 2u, 1u})
        w.code(canonical_codes({2, 1, 3, 3})[s], lengths[s]);
    // D, A, B, C, B take 3 + 2 + 1 + 3 + 1 = 10 bits, so finish gives two bytes with six padding
    // bits. The reader below points into this string, which must stay alive while b is used.
    const std::string bytes = w.finish();
    DeflateBits b;
    b.next = reinterpret_cast<const uint8_t*>(bytes.data());
    b.end = b.next + bytes.size();
    std::vector<uint32_t> got;
    uint32_t sym;
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(decode_symbol(b, h, sym));
        got.push_back(sym);
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{3, 0, 1, 2, 1}));
    // The padding bits decode as B until the input ends.
    while (decode_symbol(b, h, sym))
        EXPECT_EQ(sym, 1u);
    // The loop ends because the input has run out, so no whole byte may be left unread.
    EXPECT_EQ(b.next, b.end);
}

TEST(DecodeSymbol, UnusedCodesAndBrokenTablesFail)
{
    const uint8_t one[] = {1};  // only the code 0
    DeflateHuffman h;
    ASSERT_TRUE(build_huffman(one, 1, h));
    const uint8_t ones[] = {0xFF, 0xFF};
    DeflateBits b;
    b.next = ones;
    b.end = ones + 2;
    uint32_t sym;
    EXPECT_FALSE(decode_symbol(b, h, sym));
    // Two bytes hold 16 bits, and trying 15 of them leaves one.
    EXPECT_EQ(b.bit_count, 1u);  // fifteen bits tried, none matched

    // A table build_huffman would not make. The first bit, 1, selects the second code of length 1,
    // at index 1, while only index 0 holds a symbol; the decoder has to check the index against
    // symbol_count.
    DeflateHuffman broken;
    broken.counts[1] = 2;  // claims two codes, holds one symbol
    broken.symbol_count = 1;
    // The earlier failure used up the input, so the reader is rewound and its leftover bit
    // dropped. b.end is still right.
    b.next = ones;
    b.bit_buffer = 0;
    b.bit_count = 0;
    EXPECT_FALSE(decode_symbol(b, broken, sym));
}

// ---------------------------------------------------------------- zlib's streams

std::string text_data(size_t n)
{
    // The fixed seed gives the same text on each run, and repeated words give the compressor
    // matches to find. The modulus 14 below must equal the number of words here.
    static const char* const words[] = {"the ",   "cairn ", "of ",   "vale ",  "stands ", "above ", "a ",
                                        "river ", "where ", "mods ", "patch ", "\n",      "disc ",  "sector "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n)
        s += words[rng() % 14];
    s.resize(n);
    return s;
}

std::string random_data(size_t n)
{
    // Bytes without a pattern leave few matches, so these streams are mostly literals. The seed is
    // fixed so that a failure can be repeated.
    std::mt19937_64 rng(11);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

// Symbol frequencies that grow like Fibonacci numbers, shuffled: Huffman
// codes up to the 15-bit limit, longer than the lookup table holds.
std::string skewed_data()
{
    // The 24 symbols 'A' to 'X' occur 1, 1, 2, 3, 5 and so on up to 46368 times, 121392 bytes in
    // all. With such counts each merge in the Huffman tree adds one level, which makes the rare
    // symbols' codes long.
    std::string s;
    uint64_t a = 1, b = 1;
    for (int sym = 0; sym < 24; sym++) {
        s.append(size_t(a), char('A' + sym));
        const uint64_t c = a + b;
        a = b;
        b = c;
    }
    // Mixes the long runs so that they do not simply become copies. The standard does not fix the
    // order std::shuffle gives, so tests must compare with the returned string and not with a
    // stored result.
    std::shuffle(s.begin(), s.end(), std::mt19937(3));
    return s;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct ZlibCase {
    const char* name;
    std::string (*data)();  // made when the case runs, not when it is listed
    int level;
    kvtest::ZipCodes codes;
};

// googletest finds this overload by argument-dependent lookup; without it a failure would print
// the struct as raw bytes.
void PrintTo(const ZlibCase& c, std::ostream* os)
{
    *os << c.name;
}

// Three tests share this suite, so a case added to the table runs through the one-shot decoder,
// the small output pieces and the small input pieces.
class ZlibStreams : public ::testing::TestWithParam<ZlibCase> {};

TEST_P(ZlibStreams, InflateToZlibsBytes)
{
    const ZlibCase& c = GetParam();
    const std::string data = c.data();
    const std::string stream = kvtest::raw_deflate(data, c.level, c.codes);
    std::string zlib_out;
    // zlib has to restore the data first. This shows that the stream itself is good, so a later
    // mismatch points at our decoder.
    ASSERT_TRUE(kvtest::raw_inflate(stream, zlib_out, data.size() + 1));
    ASSERT_EQ(zlib_out, data);
    std::string out;
    DeflateNotes notes;
    EXPECT_TRUE(ours(stream, data.size(), out, &notes));
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes.
    // std::mismatch stays within data because out cannot be longer than the capacity, data.size().
    EXPECT_TRUE(out == data) << "first difference at "
                             << std::mismatch(out.begin(), out.end(), data.begin()).first - out.begin();
    EXPECT_FALSE(notes.counts_over_max || notes.empty_distance_code);
    // One byte less room than the stream makes is a failure; input after
    // the final block is ignored.
    if (!data.empty()) {
        EXPECT_FALSE(ours(stream, data.size() - 1, out));
    }
    EXPECT_TRUE(ours(stream + "trailing", data.size(), out));
}

// The streaming decoder, in pieces far smaller than its 32 KiB window, so
// that copies reach back across pieces already handed on.
bool streamed(const std::string& stream, uint64_t limit, size_t piece, std::string& out)
{
    // The sink is a plain function pointer, so put is static and finds its state through user.
    // too_big stays set once any call brings more than piece bytes.
    struct Collect {
        std::string* out;
        size_t piece;
        bool too_big = false;
        static bool put(void* user, const uint8_t* data, size_t size, size_t)
        {
            auto* self = static_cast<Collect*>(user);
            self->too_big = self->too_big || size > self->piece;
            self->out->append(reinterpret_cast<const char*>(data), size);
            return true;
        }
    } collect{&out, piece};
    out.clear();
    uint64_t produced = 0;
    const bool ok = inflate_raw_stream(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), limit,
                                       Collect::put, &collect, &produced, nullptr, nullptr, piece);
    // Checked on success and failure alike: no call exceeds the piece size, and produced equals
    // the bytes the sink really got.
    EXPECT_FALSE(collect.too_big);
    EXPECT_EQ(produced, out.size());
    return ok;
}

TEST_P(ZlibStreams, StreamToZlibsBytesInSmallPieces)
{
    const ZlibCase& c = GetParam();
    const std::string data = c.data();
    const std::string stream = kvtest::raw_deflate(data, c.level, c.codes);
    std::string out;
    // 258 is the longest copy DEFLATE can encode, 4099 does not divide the 32768-byte window
    // evenly, and 1 MiB is larger than any case in the table.
    for (const size_t piece : {size_t(258), size_t(4099), size_t(1) << 20}) {
        EXPECT_TRUE(streamed(stream, data.size(), piece, out)) << piece;
        EXPECT_TRUE(out == data) << "piece " << piece << ", first difference at "
                                 << std::mismatch(out.begin(), out.end(), data.begin()).first - out.begin();
        if (!data.empty()) {
            EXPECT_FALSE(streamed(stream, data.size() - 1, piece, out)) << piece;
            // With the limit one byte short the call fails, but pieces handed on earlier are not
            // taken back. A caller must be ready to discard them; what it got stays within the
            // limit.
            EXPECT_LE(out.size(), data.size() - 1);
        }
    }
}

// The decoder fed its input in pieces (as a file is read), of sizes that
// end inside codes, block headers and stored blocks' lengths.
bool fed(const std::string& stream, uint64_t limit, size_t input_piece, std::string& out)
{
    // Plays a file read in small steps. Each call copies the least of piece, cap and what is left,
    // and returning 0 means the end of the input.
    struct Feed {
        const std::string* stream;
        size_t piece;
        size_t at = 0;
        static size_t next(void* user, uint8_t* buf, size_t cap)
        {
            auto* self = static_cast<Feed*>(user);
            const size_t n = std::min({self->piece, cap, self->stream->size() - self->at});
            std::memcpy(buf, self->stream->data() + self->at, n);
            self->at += n;
            return n;
        }
    } feed{&stream, input_piece};
    auto put = [](void* user, const uint8_t* data, size_t size, size_t) {
        static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), size);
        return true;
    };
    out.clear();
    uint64_t produced = 0;
    // Output pieces stay at 4099 bytes here, so only the way the input is cut varies.
    const bool ok = inflate_source_stream(Feed::next, &feed, limit, put, &out, &produced, nullptr, nullptr, 4099);
    EXPECT_EQ(produced, out.size());
    return ok;
}

TEST_P(ZlibStreams, StreamToZlibsBytesFedInSmallPieces)
{
    const ZlibCase& c = GetParam();
    const std::string data = c.data();
    const std::string stream = kvtest::raw_deflate(data, c.level, c.codes);
    std::string out;
    // With one byte per call every code or header field that spans bytes has to survive a refill
    // in its middle. The odd sizes 3 and 7 move the cuts around, and the last size gives larger
    // streams in big reads.
    for (const size_t piece : {size_t(1), size_t(3), size_t(7), size_t(4096), size_t(1) << 20}) {
        EXPECT_TRUE(fed(stream, data.size(), piece, out)) << piece;
        EXPECT_TRUE(out == data) << "input piece " << piece << ", first difference at "
                                 << std::mismatch(out.begin(), out.end(), data.begin()).first - out.begin();
        if (!data.empty()) {
            EXPECT_FALSE(fed(stream, data.size() - 1, piece, out)) << piece;
        }
        // The limit is the full size, so this failure comes from the input ending before the final
        // block does, not from a lack of room.
        EXPECT_FALSE(fed(stream.substr(0, stream.size() / 2), data.size(), piece, out)) << piece;
    }
}

// A sink that refuses stops the inflate and is reported as such.
TEST(StreamingInflate, ARefusingSinkStopsIt)
{
    // 3 MiB, so that the output fills more than one piece of the default size and the sink is
    // called a second time.
    const std::string data = text_data(3u << 20);
    const std::string stream = kvtest::raw_deflate(data, 6, kvtest::ZipCodes::dynamic);
    int calls = 0;
    // Counts its calls through user: the first gives 1 < 2 and accepts, the second gives 2 < 2 and
    // refuses.
    auto refuse_second = [](void* user, const uint8_t*, size_t, size_t) { return ++*static_cast<int*>(user) < 2; };
    uint64_t produced = 0;
    bool sink_failed = false;
    EXPECT_FALSE(inflate_raw_stream(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), data.size(),
                                    refuse_second, &calls, &produced, &sink_failed));
    // Tells a sink that gave up from a stream that is bad; the return value is false for both.
    EXPECT_TRUE(sink_failed);
    // After the refusal the sink must not be called again.
    EXPECT_EQ(calls, 2);
    EXPECT_GT(produced, 0u);
    // Two pieces were offered, yet produced stays within the size of one, so the refused piece is
    // not added to the count.
    EXPECT_LE(produced, uint64_t(kInflatePieceBytes));
}

using kvtest::ZipCodes;

// Levels and code kinds steer zlib towards different block types. TextStored needs at least three
// blocks, as a stored block holds up to 65535 bytes and the data is 150000. Zeros gives long
// copies that overlap their own output. Empty is the case that skips the checks with one byte less
// room.
INSTANTIATE_TEST_SUITE_P(
    Table, ZlibStreams,
    ::testing::Values(ZlibCase{"Empty", [] { return std::string(); }, 6, ZipCodes::dynamic},
                      ZlibCase{"OneByte", [] { return std::string("a"); }, 6, ZipCodes::dynamic},
                      ZlibCase{"TextDynamic", [] { return text_data(300000); }, 6, ZipCodes::dynamic},
                      ZlibCase{"TextBest", [] { return text_data(100000); }, 9, ZipCodes::dynamic},
                      ZlibCase{"TextFast", [] { return text_data(100000); }, 1, ZipCodes::dynamic},
                      ZlibCase{"TextFixed", [] { return text_data(100000); }, 6, ZipCodes::fixed},
                      ZlibCase{"TextStored", [] { return text_data(150000); }, 0, ZipCodes::dynamic},
                      ZlibCase{"RandomDynamic", [] { return random_data(200000); }, 6, ZipCodes::dynamic},
                      ZlibCase{"RandomFixed", [] { return random_data(20000); }, 6, ZipCodes::fixed},
                      ZlibCase{"Zeros", [] { return std::string(500000, '\0'); }, 9, ZipCodes::dynamic},
                      ZlibCase{"ShortPeriods",
                               [] { return std::string(1000, 'x') + text_data(7) + std::string(3, 'y'); }, 6,
                               ZipCodes::dynamic},
                      ZlibCase{"LongCodes", skewed_data, 6, ZipCodes::dynamic}),
    [](const ::testing::TestParamInfo<ZlibCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- hand-made streams

TEST(HandMadeStreams, OneDistanceCodeOfLengthOne)
{
    const std::string stream = one_distance_code_stream();
    std::string out;
    DeflateNotes notes;
    ASSERT_TRUE(ours(stream, 5, out, &notes));
    EXPECT_EQ(out, "abbbb");
    // A lone distance code of one bit leaves the other one-bit code unused. The set is therefore
    // incomplete, but it is valid, and zlib gives the same five bytes.
    EXPECT_TRUE(notes.incomplete_code);
    std::string zlib_out;
    ASSERT_TRUE(kvtest::raw_inflate(stream, zlib_out, 100));
    EXPECT_EQ(zlib_out, "abbbb");
}

TEST(HandMadeStreams, EmptyStoredBlockBeforeTheData)
{
    const std::string data = text_data(5000);
    // A stored block's lengths start on a byte boundary, so the decoder must drop the rest of the
    // header byte and then pick up the next block's bits correctly.
    const std::string stream = after_empty_stored_block(kvtest::raw_deflate(data, 6, ZipCodes::fixed));
    std::string out;
    ASSERT_TRUE(ours(stream, data.size(), out));
    EXPECT_EQ(out, data);
    // A stored block as the only, final one.
    ASSERT_TRUE(ours(std::string("\x01\x03\x00\xFC\xFF"
                                 "abc",
                                 8),
                     3, out));
    // In those eight bytes 01 opens a final stored block, 03 00 is the length and FC FF its
    // complement. The length is passed because of the zero byte, and the literal is split because
    // "abc" would otherwise be read as more hex digits of \xFF.
    EXPECT_EQ(out, "abc");
}

TEST(HandMadeStreams, LenientOnWhatRfc1951Allows)
{
    // Incomplete literal code (two codes of length 2) and no use of them.
    std::vector<uint8_t> lit(257, 0);
    // 'z' comes before 256, so it gets 00 and the end of block gets 01. The codes 10 and 11 stay
    // unused, and the stream does not contain them.
    lit['z'] = 2;
    lit[256] = 2;
    BitWriter w;
    plain_dynamic_header(w, true, lit, {0, 1});
    w.code(canonical_codes(lit)['z'], 2);
    w.code(canonical_codes(lit)[256], 2);
    std::string out;
    DeflateNotes notes;
    EXPECT_TRUE(ours(w.finish(), 1, out, &notes));
    EXPECT_EQ(out, "z");
    EXPECT_TRUE(notes.incomplete_code);

    // HLIT and HDIST at their largest: legal as long as 286, 287, 30 and 31
    // are not decoded.
    std::vector<uint8_t> big(288, 0);
    // 288 literal lengths and 32 distance lengths are what the five-bit counts can reach: 257 + 31
    // and 1 + 31. 'q' gets the code 0 and the end of block gets 1, so the literal code is
    // complete.
    big['q'] = 1;
    big[256] = 1;
    std::vector<uint8_t> dist(32, 0);
    // The only distance code stands for symbol 31, which is harmless here because the block holds
    // no copy.
    dist[31] = 1;
    BitWriter w2;
    plain_dynamic_header(w2, true, big, dist);
    w2.code(canonical_codes(big)['q'], 1);
    w2.code(canonical_codes(big)[256], 1);
    // Clears the flags of the first stream, so the check below sees only what this one sets.
    notes = {};
    EXPECT_TRUE(ours(w2.finish(), 1, out, &notes));
    EXPECT_EQ(out, "q");
    EXPECT_TRUE(notes.counts_over_max);
}

// The capacity is part of each case because some streams are sound and fail only for lack of room,
// such as StoredPastCapacity with five bytes into four.
struct BadStream {
    const char* name;
    std::string stream;
    size_t capacity;
};

void PrintTo(const BadStream& c, std::ostream* os)
{
    *os << c.name;
}

// Writes a final block, bit 1, of the fixed-code type, 1, and then the given pairs of code and bit
// length. No end of block is added, so a case that wants one passes {0, 7} itself.
std::string fixed_block(const std::vector<std::pair<uint32_t, uint32_t>>& codes)
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (const auto& [code, len] : codes)
        w.code(code, len);
    return w.finish();
}

// Gives the length symbols 1, 16, 17 and 18 two bits each, a complete code, so the fault lies in
// the items. With both counts 0 the header expects 257 + 1 = 258 lengths. Two {18, 127} items
// stand for 2 * 138 = 276 zeros, which is too many, and {16, 0} as the first item has no length to
// repeat.
std::string bad_header(std::initializer_list<LengthItem> items, uint32_t hlit = 0, uint32_t hdist = 0)
{
    std::array<uint8_t, 19> cl{};
    cl[16] = 2;
    cl[17] = 2;
    cl[18] = 2;
    cl[1] = 2;
    BitWriter w;
    dynamic_header(w, true, hlit, hdist, cl, items);
    return w.finish();
}

// Writes the header, then 'a' and the end of block. lit must reach index 256. The lengths may be
// invalid on purpose; a decoder that refuses the header does not get to the two codes.
std::string with_lengths(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist)
{
    BitWriter w;
    plain_dynamic_header(w, true, lit, dist);
    const std::vector<uint32_t> lc = canonical_codes(lit);
    w.code(lc['a'], lit['a']);
    w.code(lc[256], lit[256]);
    return w.finish();
}

// Both codes are one bit long, which makes a complete literal code. A stream built on it can then
// be refused only for its distance lengths.
std::vector<uint8_t> two_literals()
{
    std::vector<uint8_t> lit(257, 0);
    lit['a'] = 1;
    lit[256] = 1;
    return lit;
}

// cut must not exceed the length, or the subtraction wraps and resize throws.
std::string truncated(std::string s, size_t cut)
{
    s.resize(s.size() - cut);
    return s;
}

class BadStreams : public ::testing::TestWithParam<BadStream> {};

// Only the return value counts, since some output may come before the fault. DistanceTooFar writes
// one literal and then asks for distance 2 with one byte behind it. CopyPastCapacity needs 1 + 3 =
// 4 bytes and has room for 3.
TEST_P(BadStreams, AreRefused)
{
    std::string out;
    EXPECT_FALSE(ours(GetParam().stream, GetParam().capacity, out));
}

// Fixed codes: literal 0x61 is 0x91 (8 bits), length symbol 257 is 0000001
// (7 bits), 286 is 0xC6 (8 bits), distance codes are their 5-bit numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, BadStreams,
    ::testing::Values(BadStream{"Empty", "", 10}, BadStream{"BlockType3", std::string("\x07", 1), 10},
                      BadStream{"StoredLengthsDisagree",
                                std::string("\x01\x05\x00\x00\x00"
                                            "abcde",
                                            10),
                                10},
                      BadStream{"StoredTooShort",
                                std::string("\x01\x05\x00\xFA\xFF"
                                            "abc",
                                            8),
                                10},
                      BadStream{"StoredPastCapacity",
                                std::string("\x01\x05\x00\xFA\xFF"
                                            "abcde",
                                            10),
                                4},
                      BadStream{"NoFinalBlock", std::string("\x00\x00\x00\xFF\xFF", 5), 10},
                      BadStream{"Truncated", truncated(kvtest::raw_deflate(text_data(400)), 3), 400},
                      BadStream{"Length286", fixed_block({{0xC6, 8}}), 10},
                      BadStream{"Distance30", fixed_block({{0x91, 8}, {1, 7}, {30, 5}}), 10},
                      BadStream{"DistanceTooFar", fixed_block({{0x91, 8}, {1, 7}, {1, 5}, {0, 7}}), 10},
                      BadStream{"CopyPastCapacity", fixed_block({{0x91, 8}, {1, 7}, {0, 5}, {0, 7}}), 3},
                      BadStream{"RepeatWithoutPrevious", bad_header({{16, 0}}), 10},
                      BadStream{"RepeatPastTheEnd", bad_header({{18, 127}, {18, 127}}), 10},
                      BadStream{"AllDistanceLengthsZero", with_lengths(two_literals(), {0}), 10},
                      BadStream{"OversubscribedLiterals", with_lengths(std::vector<uint8_t>(257, 1), {1}), 10},
                      BadStream{"LengthsCutShort", bad_header({{1, 0}}, 31, 31), 10}),
    [](const ::testing::TestParamInfo<BadStream>& info) { return std::string(info.param.name); });

TEST(HandMadeStreams, ZlibAcceptsAnEmptyDistanceCodeThatWeRefuse)
{
    // The same stream as AllDistanceLengthsZero in the table. Here zlib's answer is pinned as
    // well, so a change on either side shows up.
    const std::string stream = with_lengths(two_literals(), {0});
    std::string zlib_out;
    ASSERT_TRUE(kvtest::raw_inflate(stream, zlib_out, 10));
    EXPECT_EQ(zlib_out, "a");
    std::string out;
    DeflateNotes notes;
    // One byte is exactly what the stream makes, so the refusal is not for lack of room. The note
    // lets a caller tell this case from an ordinary bad stream.
    EXPECT_FALSE(ours(stream, 1, out, &notes));
    EXPECT_TRUE(notes.empty_distance_code);
}

}  // namespace
