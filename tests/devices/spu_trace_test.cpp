// Audio traces: PCM taps, audio events, stats and WAV dumps.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "devices/spu.h"
#include "spu_test_util.h"
#include "test_files.h"

using namespace spu_test;

namespace {

AudioTraceStats stats()
{
    AudioTraceStats s;
    audio_trace_get_stats(&s);
    return s;
}

// Goes through uint8_t because char may be signed: a byte of 0x80 or more would otherwise
// sign-extend and set the bits above it.
uint32_t le32(const std::string& b, size_t off)
{
    return (uint32_t)(uint8_t)b[off] | (uint32_t)(uint8_t)b[off + 1] << 8 |
           (uint32_t)(uint8_t)b[off + 2] << 16 | (uint32_t)(uint8_t)b[off + 3] << 24;
}
uint16_t le16(const std::string& b, size_t off)
{
    return (uint16_t)((uint8_t)b[off] | (uint8_t)b[off + 1] << 8);
}

// Fields are grouped by width, not in file order; parse_wav reads each one at its own offset.
struct WavHeader {
    uint32_t riff_size, fmt_size, rate, byte_rate, data_size;
    uint16_t format, channels, block_align, bits;
};

// Parses a canonical 44-byte PCM WAV header, failing the test on anything
// a player would reject.
WavHeader parse_wav(const std::string& b)
{
    // Zeroed, so a file that is too short yields a defined header. The size check uses EXPECT
    // because ASSERT cannot be used in a function that returns a value, hence the explicit return
    // before the reads.
    WavHeader h{};
    EXPECT_GE(b.size(), 44u);
    if (b.size() < 44)
        return h;
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 4), "WAVE");
    EXPECT_EQ(b.substr(12, 4), "fmt ");
    EXPECT_EQ(b.substr(36, 4), "data");
    h.riff_size = le32(b, 4);
    h.fmt_size = le32(b, 16);
    h.format = le16(b, 20);
    h.channels = le16(b, 22);
    h.rate = le32(b, 24);
    h.byte_rate = le32(b, 28);
    h.block_align = le16(b, 32);
    h.bits = le16(b, 34);
    h.data_size = le32(b, 40);
    // The RIFF size leaves out its own 8 leading bytes and the data size the 44-byte header: 1000
    // stereo frames give a file of 4044 bytes, with sizes 4036 and 4000.
    EXPECT_EQ(h.riff_size, b.size() - 8);
    EXPECT_EQ(h.data_size, b.size() - 44);
    EXPECT_EQ(h.fmt_size, 16u);
    EXPECT_EQ(h.format, 1);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.block_align, 4);
    EXPECT_EQ(h.bits, 16);
    EXPECT_EQ(h.byte_rate, h.rate * 4);
    return h;
}

// The right channel is the negated left, so swapped channels or an offset slip of one sample show
// up in the value checks.
std::vector<int16_t> ramp(int frames, int start)
{
    std::vector<int16_t> v(2 * (size_t)frames);
    for (int i = 0; i < frames; i++) {
        v[2 * (size_t)i] = (int16_t)(start + i);
        v[2 * (size_t)i + 1] = (int16_t)-(start + i);
    }
    return v;
}

}  // namespace

TEST(AudioTrace, TapCountsNonzeroLoudAndPeak)
{
    ASSERT_TRUE(spu_traces_switch_on());
    // The trace state is global and outlives a test, so the exact totals below need a reset first.
    audio_trace_init();
    const int16_t frames[] = {0, 0, -32768, 0, 100, -256, 0, 257, 1, 0};
    audio_trace_pcm(1, frames, 5);
    AudioTraceStats s = stats();
    EXPECT_EQ(s.written[1], 5u);
    // Counted per frame, not per sample: only (0, 0) is left out.
    EXPECT_EQ(s.nonzero[1], 4u);
    // A frame is loud when either side exceeds 256 in magnitude, so (100, -256) just misses.
    EXPECT_EQ(s.loud[1], 2u);  // (-32768, 0) and (0, 257)
    // The magnitude of -32768 does not fit in int16_t, so the peak has to be held in a wider type.
    EXPECT_EQ(s.peak[1], 32768);
    EXPECT_EQ(s.written[0], 0u);

    // A tap number past the last, a null buffer and a zero count are each ignored without touching
    // any total.
    audio_trace_pcm(4, frames, 5);
    audio_trace_pcm(1, nullptr, 5);
    audio_trace_pcm(1, frames, 0);
    EXPECT_EQ(audio_trace_tap_total(1), 5u);
    EXPECT_EQ(audio_trace_tap_total(4), 0u);
}

TEST(AudioTrace, EventsAndCounters)
{
    ASSERT_TRUE(spu_traces_switch_on());
    audio_trace_init();
    EXPECT_EQ(stats().queue_lowater, 0u);  // no render event yet
    audio_trace_note_frame(77);
    const int16_t f[4] = {1, 1, 2, 2};
    // Two frames on tap 0 move the sample position that later events are stamped with, checked as
    // smp below.
    audio_trace_pcm(0, f, 2);
    // The second argument of a render event is the queue depth; 40 and then 12 set the high and
    // low water marks.
    audio_trace_event(AUDIO_EV_RENDER, 735, 40);
    audio_trace_event(AUDIO_EV_RENDER, 735, 12);
    audio_trace_event(AUDIO_EV_SKIP, 9, 0);
    audio_trace_event(AUDIO_EV_UNDERRUN, 3, 1);
    audio_trace_event(AUDIO_EV_MUTE, 1764, 0);
    audio_trace_event(AUDIO_EV_UNMUTE, 1764, 2);
    // Kind 0 has no counter of its own but still enters the log and the total.
    audio_trace_event(0, 1, 2);
    AudioTraceStats s = stats();
    EXPECT_EQ(s.pump_calls, 2u);
    EXPECT_EQ(s.queue_hiwater, 40u);
    EXPECT_EQ(s.queue_lowater, 12u);
    EXPECT_EQ(s.pump_skips, 1u);
    EXPECT_EQ(s.underruns, 1u);
    EXPECT_EQ(s.mutes, 1u);
    EXPECT_EQ(s.unmutes, 1u);
    EXPECT_EQ(s.events_total, 7u);

    AudioTraceEvent ev[3];
    // With less room than events, the newest ones are returned, oldest first. Seven events are
    // numbered 0 to 6, so three slots hold 4, 5 and 6, starting with the mute.
    ASSERT_EQ(audio_trace_events_get(ev, 3), 3u);
    EXPECT_EQ(ev[0].seq, 4u);
    EXPECT_EQ(ev[0].kind, AUDIO_EV_MUTE);
    EXPECT_EQ(ev[0].a, 1764u);
    EXPECT_EQ(ev[0].smp, 2u);
    EXPECT_EQ(ev[0].frame, 77u);
    EXPECT_EQ(ev[2].kind, 0);
    EXPECT_EQ(audio_trace_events_get(nullptr, 3), 0u);
    EXPECT_EQ(audio_trace_events_get(ev, 0), 0u);
}

TEST(AudioTrace, SpuRecordsRegistersCdPushesAndOutput)
{
    ASSERT_TRUE(spu_traces_switch_on());
    audio_trace_init();
    spu_init();
    reg_w(kSpucnt, kEnable);
    int16_t cd[6] = {5, 5, 6, 6, 7, 7};
    spu_cd_audio_push(cd, 3);
    render(4000);
    // Asks for the newest two only, so whatever was logged earlier does not matter. The CD push
    // being last also shows that rendering adds no event.
    AudioTraceEvent ev[2];
    ASSERT_EQ(audio_trace_events_get(ev, 2), 2u);
    EXPECT_EQ(ev[0].kind, AUDIO_EV_REG);
    // The full bus address, 0x1F801C00 + 0x1AA, not the offset.
    EXPECT_EQ(ev[0].a, 0x1F801DAAu);
    EXPECT_EQ(ev[0].b, kEnable);
    EXPECT_EQ(ev[1].kind, AUDIO_EV_CD_PUSH);
    EXPECT_EQ(ev[1].b, 3u);
    AudioTraceStats s = stats();
    EXPECT_EQ(s.written[AUDIO_TAP_SPU_OUT], 4000u);
    EXPECT_EQ(s.written[AUDIO_TAP_CD_IN], 3u);
    EXPECT_EQ(s.written[AUDIO_TAP_VOICE_MIX], 4000u);
}

TEST(AudioTrace, WavDumpOfEverythingHeld)
{
    ASSERT_TRUE(spu_traces_switch_on());
    audio_trace_init();
    std::vector<int16_t> a = ramp(1000, 0);
    audio_trace_pcm(2, a.data(), 1000);
    audio_trace_set_tap_rate(2, 48000);
    audio_trace_set_tap_rate(2, 0);  // ignored
    EXPECT_EQ(audio_trace_tap_rate(2), 48000);
    // A tap number out of range reports the default rate.
    EXPECT_EQ(audio_trace_tap_rate(9), 44100);

    std::string dir = kvtest::make_temp_dir("spu_wav");
    std::string path = dir + "/all.wav";
    // A start of -1 means the oldest frame held, and a maximum of 0 means no limit.
    ASSERT_EQ(audio_trace_dump_wav(2, path.c_str(), -1, 0), 1000);
    std::string b = kvtest::read_file(path);
    WavHeader h = parse_wav(b);
    EXPECT_EQ(h.rate, 48000u);
    EXPECT_EQ(h.data_size, 4000u);
    EXPECT_EQ((int16_t)le16(b, 44 + 4 * 999), 999);
    EXPECT_EQ((int16_t)le16(b, 44 + 4 * 999 + 2), -999);

    // Start, limit, frames expected and first left sample. From 500 only 500 frames remain, so a
    // limit of 600 is cut to 500.
    struct {
        int64_t start;
        uint64_t max;
        int64_t count;
        int16_t first;
    } cases[] = {{-1, 10, 10, 0}, {990, 0, 10, 990}, {500, 20, 20, 500}, {500, 600, 500, 500},
                 {999, 1, 1, 999}};
    for (auto c : cases) {
        // The same path is reused, so going from 500 frames to 1 also checks that an old file is
        // truncated: parse_wav compares the sizes with the file's length.
        std::string p = dir + "/part.wav";
        ASSERT_EQ(audio_trace_dump_wav(2, p.c_str(), c.start, c.max), c.count) << c.start;
        std::string pb = kvtest::read_file(p);
        EXPECT_EQ(parse_wav(pb).data_size, (uint32_t)c.count * 4);
        EXPECT_EQ((int16_t)le16(pb, 44), c.first);
    }
    kvtest::remove_tree(dir);
}

TEST(AudioTrace, WavDumpRefusals)
{
    ASSERT_TRUE(spu_traces_switch_on());
    audio_trace_init();
    std::string dir = kvtest::make_temp_dir("spu_wav");
    std::string path = dir + "/x.wav";
    EXPECT_EQ(audio_trace_dump_wav(0, path.c_str(), -1, 0), -1);  // empty tap
    std::vector<int16_t> a = ramp(10, 0);
    audio_trace_pcm(0, a.data(), 10);
    // Ten frames are numbered 0 to 9, so a start of 10 is already outside.
    EXPECT_EQ(audio_trace_dump_wav(0, path.c_str(), 10, 0), -1);  // beyond what was written
    EXPECT_EQ(audio_trace_dump_wav(4, path.c_str(), -1, 0), -1);
    EXPECT_EQ(audio_trace_dump_wav(0, "", -1, 0), -1);
    EXPECT_EQ(audio_trace_dump_wav(0, nullptr, -1, 0), -1);
    struct stat st;
    // The refused dumps must not leave even an empty file behind.
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(audio_trace_dump_wav(0, (dir + "/no/such/dir.wav").c_str(), -1, 0), -1);
    kvtest::remove_tree(dir);
}

TEST(AudioTrace, WavDumpAfterTheRingWrapped)
{
    ASSERT_TRUE(spu_traces_switch_on());
    audio_trace_init();
    const int chunk = 1 << 20;
    std::vector<int16_t> a(2 * (size_t)chunk);
    // Chunk 4 overwrites chunk 0, which leaves chunks 1 to 4 in the ring. The c * 7 term tells the
    // chunks apart at equal positions.
    for (int c = 0; c < 5; c++) {  // 5 Mi frames into a 4 Mi ring
        for (int i = 0; i < chunk; i++)
            a[2 * (size_t)i] = a[2 * (size_t)i + 1] = (int16_t)(c * 7 + (i & 0xFF));
        audio_trace_pcm(3, a.data(), chunk);
    }
    std::string dir = kvtest::make_temp_dir("spu_wav");
    std::string path = dir + "/wrap.wav";
    // start 0 is older than anything held: the oldest held frame is first.
    ASSERT_EQ(audio_trace_dump_wav(3, path.c_str(), 0, 0), (int64_t)AUDIO_TRACE_TAP_FRAMES);
    std::string b = kvtest::read_file(path);
    EXPECT_EQ(parse_wav(b).data_size, AUDIO_TRACE_TAP_FRAMES * 4);
    EXPECT_EQ((int16_t)le16(b, 44), 7);  // chunk 1, frame 0
    // The last frame is in chunk 4 with i & 0xFF at 255, so 28 + 255 = 283.
    EXPECT_EQ((int16_t)le16(b, b.size() - 2), 4 * 7 + 0xFF);
    kvtest::remove_tree(dir);
}

// The host tap is written on the audio thread while the main thread reads
// the stats; the counters are atomics, so a reader sees them grow in step.
TEST(AudioTrace, HostTapWrittenFromAnotherThread)
{
    ASSERT_TRUE(spu_traces_switch_on());
    audio_trace_init();
    std::atomic<bool> done{false};
    const int rounds = 2000;
    std::thread writer([&] {
        int16_t buf[2 * 256];
        // Values 1 to 512 contain no zero, so the nonzero count must equal the frame count at the
        // end.
        for (int i = 0; i < 512; i++)
            buf[i] = (int16_t)(i + 1);
        for (int r = 0; r < rounds; r++)
            audio_trace_pcm(AUDIO_TAP_HOST, buf, 256);
        // Set after the last write, so the reading loop overlaps the writer for as long as it
        // runs.
        done = true;
    });
    uint64_t last = 0;
    while (!done) {
        uint64_t w = audio_trace_tap_total(AUDIO_TAP_HOST);
        ASSERT_GE(w, last);
        // Holds only if a call adds its 256 frames to the total in one step; a counter raised
        // frame by frame could be seen in between.
        ASSERT_EQ(w % 256, 0u);
        last = w;
        // Logs events from this thread while the other one writes samples, so both paths run at
        // once.
        audio_trace_event(AUDIO_EV_RENDER, 1, 1);
    }
    // The join makes all of the writer's updates visible before the final totals are compared:
    // 2000 * 256 = 512000.
    writer.join();
    AudioTraceStats s = stats();
    EXPECT_EQ(s.written[AUDIO_TAP_HOST], (uint64_t)rounds * 256);
    EXPECT_EQ(s.nonzero[AUDIO_TAP_HOST], (uint64_t)rounds * 256);
}
