/* Debug commands over the sound processor and the host audio path: global
 * registers, voices, SPU RAM, the voice event ring, the audio trace's taps
 * and events, and WAV dumps of a tap. Failures of this family carry their
 * text under "err". */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/audio_out.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"

namespace {

// The text goes into the JSON unescaped, so pass only literals without quotes or backslashes, as
// the callers here do.
void reply_err(int32_t id, const char* text)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"%s\"}", id, text);
}

/* Sends the block as one line, or the "alloc" error when it could not be
 * built; frees the block. */
void text_send(Text* t, int32_t id)
{
    // A null buffer counts as a failure too, so a block that never got any text still yields a
    // reply instead of a null line.
    if (t->failed || !t->buf)
        reply_err(id, "alloc");
    else
        debug_server_send_line(t->buf);
    // Both branches end here, and free accepts null. The pointer in t is left stale, so a caller
    // must not append to or send the same block again.
    std::free(t->buf);
}

const char* spu_kind_name(uint8_t k)
{
    // Indexed by the event's kind code, so the order is fixed: 3 gives "END_STOP". Code 0 and
    // codes above 5 give "?"; a new name also needs the bound below raised.
    static const char* const kNames[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
    return k <= 5 ? kNames[k] : "?";
}

const char* audio_kind_name(uint16_t k)
{
    // Same scheme with eleven entries: 7 gives "CD_PUSH", 11 or more gives "?". Table and bound
    // must grow together.
    static const char* const kNames[] = {"?",    "REG", "RENDER",  "SKIP",   "UNDERRUN", "MUTE",
                                         "UNMUTE", "CD_PUSH", "DMA", "XA_ZERO", "SINK_DROP"};
    return k <= 10 ? kNames[k] : "?";
}

}  // namespace

// Merges two snapshots: d supplies control, volumes and the frame and peak counters, g supplies
// the voice masks, reverb, noise and sweep state. Volumes are decimal here, whereas cmd_spu_voices
// prints the main volume registers in hex.
void cmd_spu_status(int32_t id, const char*)
{
    SpuDebugInfo d{};
    SpuGlobalState g{};
    spu_debug_info(&d);
    spu_get_global_state(&g);
    // The arguments must follow the format's order, with 64-bit counters cast for %llu. %06X sets
    // only a minimum width, so masking to 24 bits, one per voice, is what holds those fields to
    // six digits; 20-bit masks do the same for the five-digit addresses.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,\"cd_l\":%d,"
        "\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,\"last_peak\":%u,\"peak\":%u,"
        "\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,\"cd_underflow_frames\":%llu,"
        "\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\",\"irq_flag\":%u,"
        "\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\","
        "\"capture_pos\":\"0x%03X\",\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\","
        "\"sweep_main\":%u}",
        id, d.spucnt, d.active_mask & 0xFFFFFFu, d.main_vol_l, d.main_vol_r, d.cd_vol_l, d.cd_vol_r, d.key_on_count,
        (unsigned long long)d.render_frames, (unsigned long long)d.nonzero_frames, d.last_peak, d.peak,
        d.cd_frame_count, (unsigned long long)d.cd_push_frames, (unsigned long long)d.cd_overflow_frames,
        (unsigned long long)d.cd_underflow_frames, g.pmon & 0xFFFFFFu, g.non & 0xFFFFFFu, g.eon & 0xFFFFFFu,
        g.endx & 0xFFFFFFu, g.irq_flag, g.irq_addr & 0xFFFFFu, g.reverb_enable, g.reverb_base & 0xFFFFFu,
        g.rev_cur & 0xFFFFFu, g.capture_pos & 0xFFFu, g.noise_lfsr, g.vol_sweep_l & 0xFFFFFFu,
        g.vol_sweep_r & 0xFFFFFFu, g.main_sweep);
}

void cmd_spu_voices(int32_t id, const char*)
{
    SpuGlobalState g{};
    spu_get_global_state(&g);
    Text t;
    // Has to hold the header and 24 voice objects of roughly 300 bytes each; check it again when
    // adding fields.
    t.limit = 16384;
    text_add(&t,
             "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
             "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
             "\"active_mask\":\"0x%06X\",\"voices\":[",
             id, g.spucnt, g.main_vol_l_reg, g.main_vol_r_reg, g.kon & 0xFFFFFFu, g.koff & 0xFFFFFFu,
             g.pmon & 0xFFFFFFu, g.non & 0xFFFFFFu, g.eon & 0xFFFFFFu, g.endx & 0xFFFFFFu, g.active_mask & 0xFFFFFFu);
    for (uint32_t v = 0; v < 24; ++v) {
        SpuVoiceState s{};
        spu_get_voice_state(v, &s);
        // Registers 3 and 6 hold addresses in 8-byte units and are scaled to bytes, so 0x0200
        // prints as 0x01000; cur_addr and repeat_addr are printed unscaled. Register 6 is printed
        // ahead of 4 and 5, so the arguments are not in index order.
        text_add(&t,
                 "%s{\"v\":%u,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
                 "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
                 "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%u,"
                 "\"phase\":\"0x%04X\",\"env\":\"0x%04X\",\"env_phase\":%u,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
                 v ? "," : "", v, s.on, s.regs[0], s.regs[1], s.regs[2], (s.regs[3] * 8u) & 0xFFFFFu, (s.regs[6] * 8u) & 0xFFFFFu,
                 s.regs[4], s.regs[5], s.cur_addr & 0xFFFFFu, s.repeat_addr & 0xFFFFFu, s.block_flags, s.pos, s.counter,
                 s.env_level, s.env_phase, s.cur_vol_l, s.cur_vol_r);
    }
    text_add(&t, "]}");
    text_send(&t, id);
}

// An address outside SPU RAM is not an error: the reply is ok with len 0 and an empty hex string.
// A negative addr turns into a huge unsigned value and ends the same way.
void cmd_spu_ram(int32_t id, const char* req)
{
    const uint32_t addr = (uint32_t)json_get_int(req, "addr", 0);
    // The upper bound equals the size of the stack buffer below, so the two must change together.
    const int32_t len = clamp_i32(json_get_int(req, "len", 16), 1, 4096);
    uint8_t bytes[4096];
    uint32_t n = 0;
    if (addr < SPU_RAM_BYTES) {
        // Cuts the read at the end of SPU RAM: 4 bytes before the end, a len of 16 becomes 4. The
        // subtraction cannot wrap because of the test above, while addr + len is never formed.
        n = SPU_RAM_BYTES - addr < (uint32_t)len ? SPU_RAM_BYTES - addr : (uint32_t)len;
        // The count actually copied replaces the request, so len and hex in the reply agree.
        n = spu_ram_peek(addr, bytes, n);
    }
    // Two hex digits per byte, plus 128 bytes that cover the opening fields, the closing quote and
    // brace, and the terminator.
    char* out = static_cast<char*>(std::malloc((size_t)n * 2 + 128));
    if (!out) {
        reply_err(id, "alloc");
        return;
    }
    // The longest possible opening is under 70 characters, so it is never cut and the return value
    // is the true write position.
    size_t pos = (size_t)std::snprintf(out, 128, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", id,
                                       addr, n);
    static const char kHex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; ++i) {
        // High nibble first, so byte 0x3F becomes "3F".
        out[pos++] = kHex[bytes[i] >> 4];
        out[pos++] = kHex[bytes[i] & 15];
    }
    // Copies three bytes: quote, brace and the terminating zero that send_line needs.
    std::memcpy(out + pos, "\"}", 3);
    debug_server_send_line(out);
    std::free(out);
}

void cmd_spu_events(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 256), 1, 4096);
    SpuEvent* ev = static_cast<SpuEvent*>(std::malloc(sizeof(SpuEvent) * (size_t)count));
    if (!ev) {
        reply_err(id, "alloc");
        return;
    }
    // May be fewer than requested; the reply's count is this number, while total comes from the
    // ring's own counter.
    const uint32_t shown = spu_event_get(ev, (uint32_t)count);
    Text t;
    // Allows 256 bytes per event, plus one more share for the header and tail, so an empty ring
    // still has room for its reply.
    t.limit = ((size_t)shown + 1) * 256;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
             (unsigned long long)spu_event_total(), shown);
    for (uint32_t i = 0; i < shown; ++i) {
        const SpuEvent& e = ev[i];
        // One 32-bit word carries both envelope registers: 0x1234ABCD prints as adsr_lo 0xABCD and
        // adsr_hi 0x1234.
        text_add(&t,
                 "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%u,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
                 "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
                 i ? "," : "", (unsigned long long)e.seq, e.frame, spu_kind_name(e.kind), e.voice, e.pitch,
                 e.value & 0xFFFFFu, e.adsr & 0xFFFFu, e.adsr >> 16, e.vol_l, e.vol_r);
    }
    text_add(&t, "]}");
    std::free(ev);
    text_send(&t, id);
}

void cmd_spu_events_reset(int32_t id, const char*)
{
    spu_event_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void cmd_audio_stats(int32_t id, const char*)
{
    AudioTraceStats s{};
    audio_trace_get_stats(&s);
    // The order matches the tap index used by the statistics arrays and by the "tap" argument of
    // cmd_audio_wav: 0 is spu_out, 1 cd_in, 2 host.
    static const char* const kTaps[3] = {"spu_out", "cd_in", "host"};
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"taps\":[", id);
    for (int i = 0; i < 3; ++i)
        text_add(&t, "%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%d}",
                 i ? "," : "", kTaps[i], (unsigned long long)s.written[i], (unsigned long long)s.nonzero[i],
                 (unsigned long long)s.loud[i], s.peak[i], audio_trace_tap_rate((uint32_t)i));
    // Zeroed first so that the "out" object has defined values for whatever the call leaves
    // untouched.
    double fill = 0, target = 0, adjust = 0;
    uint64_t under = 0, over = 0;
    int32_t legacy = 0, host_rate = 0;
    const int32_t active = psx_audio_out_stats(&fill, &target, &under, &over, &adjust, &legacy, &host_rate);
    // Starts by closing the taps array. "underruns" appears twice from different sources: the
    // outer one from the audio trace, the one inside "out" from the output path.
    text_add(&t,
             "],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,\"queue_hiwater\":%u,\"queue_lowater\":%u,"
             "\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,\"out\":{\"active\":%d,\"mode\":\"%s\","
             "\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,\"underruns\":%llu,\"overflow_drops\":%llu,"
             "\"correction\":%.5f}}",
             (unsigned long long)s.pump_calls, (unsigned long long)s.pump_skips, (unsigned long long)s.underruns,
             s.queue_hiwater, s.queue_lowater, (unsigned long long)s.mutes, (unsigned long long)s.unmutes,
             (unsigned long long)s.events_total, active ? 1 : 0, legacy ? "legacy-push" : "bridge-pull", host_rate,
             fill, target, (unsigned long long)under, (unsigned long long)over, adjust);
    text_send(&t, id);
}

void cmd_audio_events(int32_t id, const char* req)
{
    const int32_t count = clamp_i32(json_get_int(req, "count", 256), 1, 8192);
    AudioTraceEvent* ev = static_cast<AudioTraceEvent*>(std::malloc(sizeof(AudioTraceEvent) * (size_t)count));
    if (!ev) {
        reply_err(id, "alloc");
        return;
    }
    const uint32_t shown = audio_trace_events_get(ev, (uint32_t)count);
    Text t;
    // 192 bytes per event plus 256 for header and tail; the full 8192 events allow about 1.5 MB.
    t.limit = (size_t)shown * 192 + 256;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
             (unsigned long long)audio_trace_events_total(), shown);
    for (uint32_t i = 0; i < shown; ++i)
        text_add(&t, "%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}",
                 i ? "," : "", (unsigned long long)ev[i].seq, (unsigned long long)ev[i].smp, ev[i].frame,
                 audio_kind_name(ev[i].kind), ev[i].a, ev[i].b);
    text_add(&t, "]}");
    std::free(ev);
    text_send(&t, id);
}

void cmd_audio_wav(int32_t id, const char* req)
{
    char name[512];
    if (!json_get_str(req, "path", name, (int32_t)sizeof name)) {
        reply_err(id, "missing path");
        return;
    }
    const int32_t tap = json_get_int(req, "tap", 0);
    char num[64];
    // Read as text because json_get_int clamps to int and these are 64-bit. json_get_str turns a
    // bare 48000 into "0xBB80", which base 0 parses back to 48000. Without the keys, start is -1
    // and count 0.
    const int64_t start = json_get_str(req, "start", num, (int32_t)sizeof num) ? std::strtoll(num, nullptr, 0) : -1;
    const uint64_t count = json_get_str(req, "count", num, (int32_t)sizeof num) ? std::strtoull(num, nullptr, 0) : 0;
    /* Only a bare name in the diagnostics folder is written. */
    std::string path;
    // The order of the tests matters: a negative tap is refused before the cast could make it a
    // huge index, and path is filled before the dump reads it. Both refusals share the dump's own
    // negative result, hence the single error text below.
    const int64_t frames = (tap >= 0 && debug_server_request_path(name, path))
                               ? audio_trace_dump_wav((uint32_t)tap, path.c_str(), start, count)
                               : -1;
    if (frames < 0) {
        reply_err(id, "dump failed (bad tap/path or empty ring)");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%d,\"tap_total\":%llu}", id, tap,
                          (long long)frames, audio_trace_tap_rate((uint32_t)tap),
                          (unsigned long long)audio_trace_tap_total((uint32_t)tap));
}
