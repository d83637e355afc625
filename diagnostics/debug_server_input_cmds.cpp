/* Debug commands over the movie decoder, the pads and the input overrides
 * with their scripted routes, save-state requests, the turbo flag, the
 * retired run-control commands, and quit. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_server_internal.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/netplay.h"
#include "machine/exceptions.h"
#include "states/savestate.h"

namespace {

// Event kinds are numbered from 1, so the table is read at kind - 1: kind 6 gives kNames[5],
// "dma_in_start". Kind 0 and anything above 11 come back as "unknown" instead of indexing outside
// the array. A new kind needs its name at the matching position and the upper bound raised with
// it.
const char* mdec_kind_name(uint32_t kind)
{
    static const char* const kNames[] = {"reset",         "ctrl_write",  "cmd_begin",     "cmd_done",
                                         "decode_done",   "dma_in_start", "dma_in_end",   "dma_out_start",
                                         "dma_out_end",   "output_drained", "read_underflow"};
    return kind >= 1 && kind <= 11 ? kNames[kind - 1] : "unknown";
}

/* The axis keys of set_input and press: the override is on when any axis
 * is given; axes not given rest at the centre. */
void apply_axes(const char* req)
{
    // The order of the keys fixes the order of the bytes handed to the override: left x, left y,
    // right x, right y. cmd_pad_status prints override_axes by the same indexes.
    static const char* const kKeys[4] = {"lx", "ly", "rx", "ry"};
    uint8_t axes[4];
    int32_t any = 0;
    for (int i = 0; i < 4; ++i) {
        // -1 stands for an absent key, so a negative value in the request is treated as not given.
        // Values above 255 are capped before the cast, which would otherwise wrap them: 300
        // becomes 255, not 44.
        const int32_t v = json_get_int(req, kKeys[i], -1);
        if (v >= 0) {
            any = 1;
            axes[i] = (uint8_t)(v > 255 ? 255 : v);
        } else {
            axes[i] = 0x80;
        }
    }
    // This is called even when no axis was given, with the flag at 0 and four centred bytes. A
    // buttons-only request therefore also turns off an axis override left by an earlier one.
    debug_server_set_axis_override(any, axes);
}

// Appends one pad slot as a named JSON object. The text starts with a comma, so the caller must
// already have written a field of the enclosing object.
void append_slot(Text* t, const char* name, int32_t slot)
{
    uint8_t st[4];
    sio_get_pad_sticks(slot, st);
    text_add(t, ",\"%s\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"sticks\":[%u,%u,%u,%u]}", name,
             (unsigned)sio_get_pad_buttons_slot(slot), sio_get_pad_connected(slot) ? "true" : "false",
             sio_get_pad_analog(slot) ? "true" : "false", st[0], st[1], st[2], st[3]);
}

}  // namespace

// Takes a snapshot of the decoder and adds the event total as trace_total, which a client can use
// to pick a seq_lo and seq_hi for cmd_mdec_trace. The arguments match the format string by
// position only, so a new field has to go into both at the same place.
void cmd_mdec_state(int32_t id, const char*)
{
    MdecDebugState s;
    mdec_debug_get_state(&s);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,\"output_size\":%u,"
        "\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,\"busy\":%u,\"input_full\":%u,"
        "\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\",\"decode_macroblocks\":%u,"
        "\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,\"decode_input_end\":%u,"
        "\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,\"trace_total\":%llu}",
        id, s.command, s.expected_halfwords, s.input_count, s.output_size, s.output_pos, s.output_depth,
        s.output_signed, s.output_bit15, s.busy, s.input_full, s.enable_dma_in, s.enable_dma_out, s.last_status,
        s.decode_macroblocks, s.decode_blocks, s.decode_stop_reason, s.decode_input_pos, s.decode_input_end,
        s.dma_in_words, s.dma_out_words, s.dma_read_underflows, (unsigned long long)mdec_debug_get_event_total());
}

// Returns the recorded decoder events of a sequence window, the last 256 by default. With a total
// of 5000, oldest is 904 and the default window runs from 4744 to 5000. Bounds from the request
// are pulled into the range from oldest to total, and the reply carries the adjusted values so
// that the client sees which window was used.
void cmd_mdec_trace(int32_t id, const char* req)
{
    const uint64_t total = mdec_debug_get_event_total();
    const uint64_t oldest = total > 4096 ? total - 4096 : 0;
    uint64_t seq_lo = total > 256 ? total - 256 : 0, seq_hi = total;
    // The bounds travel as strings because sequence numbers are 64-bit and json_get_int yields
    // only 32 bits. Base 0 lets strtoull take both decimal and 0x-prefixed text.
    char buf[32];
    if (json_get_str(req, "seq_lo", buf, sizeof buf))
        seq_lo = std::strtoull(buf, nullptr, 0);
    if (json_get_str(req, "seq_hi", buf, sizeof buf))
        seq_hi = std::strtoull(buf, nullptr, 0);
    if (seq_lo < oldest)
        seq_lo = oldest;
    if (seq_hi > total)
        seq_hi = total;
    int32_t count = json_get_int(req, "count", 256);
    // The lower limit keeps the allocation from being empty or, for a negative count, enormous.
    // The upper limit equals the widest window the clamps above allow, so one request can ask for
    // all of it.
    count = count < 1 ? 1 : count > 4096 ? 4096 : count;
    MdecTraceEvent* ev = static_cast<MdecTraceEvent*>(std::calloc((size_t)count, sizeof(MdecTraceEvent)));
    if (!ev) {
        reply_error(id, "oom");
        return;
    }
    // The clamps don't put the bounds in order. With a total of 5000, a seq_lo of 6000 stays at
    // 6000 while seq_hi is at most 5000, so nothing is copied and the reply has an empty entries
    // list.
    const uint32_t copied = seq_lo < seq_hi ? mdec_debug_copy_events(seq_lo, seq_hi, ev, (uint32_t)count) : 0;
    Text t;
    const size_t budget = (size_t)copied * 384 - 128;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[",
             id, (unsigned long long)total, (unsigned long long)oldest, (unsigned long long)seq_lo,
             (unsigned long long)seq_hi);
    /* The decoder keeps the kind and value of each event; the state words
     * of the moment are not recorded and read 0. */
    for (uint32_t i = 0; i < copied && t.len < budget; ++i)
        text_add(&t,
                 "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\","
                 "\"input_count\":%u,\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,\"macroblocks\":%u,"
                 "\"blocks\":%u,\"stop_reason\":%u,\"underruns\":%u}",
                 i ? "," : "", (unsigned long long)ev[i].seq, 0u, mdec_kind_name(ev[i].kind), ev[i].value, 0u, 0u, 0u,
                 0u, 0u, 0u, 0u, 0u, 0u);
    text_add(&t, "],\"emitted\":%u}", copied);
    std::free(ev);
    text_finish(&t, id, "oom");
}

void cmd_fmv_state(int32_t id, const char*)
{
    int32_t auto_skip = -1, no_xa_hold = 0;
    uint32_t table = 0, movie = 0;
    const char* path = "(null)";
    // When the lookup fails, the numeric settings are put back to their defaults, so the reply
    // doesn't depend on what the failed call left in them.
    if (!debug_get_fmv_config(&auto_skip, &no_xa_hold, &table, &movie, &path)) {
        auto_skip = -1;
        no_xa_hold = 0;
        table = movie = 0;
    }
    char esc[1024];
    json_escape_string(esc, path);
    MdecDebugState s;
    mdec_debug_get_state(&s);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
        "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
        "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,\"cd_dataready_fires\":%llu,"
        "\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
        id, esc, auto_skip, no_xa_hold, table, movie, mdec_get_decode_count(), s.decode_macroblocks, s.dma_out_words,
        (int)cdrom_xa_stream_active(), (unsigned long long)cdrom_get_dataready_fires(),
        (unsigned long long)g_cdrom_deliver_count, (unsigned)sio_get_pad_buttons());
}

void cmd_mdec_trace_clear(int32_t id, const char*)
{
    mdec_debug_clear();
    reply_ok(id);
}

// Here buttons is a string read as hexadecimal with or without the 0x prefix, unlike cmd_press,
// which takes a JSON integer. Only the low 16 bits are kept, so "1FFFF" becomes 0xFFFF, and text
// with no hex digits becomes 0.
void cmd_set_input(int32_t id, const char* req)
{
    char buf[32];
    if (!json_get_str(req, "buttons", buf, sizeof buf)) {
        reply_error(id, "missing buttons");
        return;
    }
    const char* p = buf;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    debug_server_set_input_override((int32_t)(std::strtoul(p, nullptr, 16) & 0xFFFFu), 0);
    apply_axes(req);
    reply_ok(id);
}

// Sets the same override as cmd_set_input but with a frame count from the request, 2 if none is
// given. A negative buttons value counts as missing; larger ones are cut to 16 bits, so 65536
// becomes 0.
void cmd_press(int32_t id, const char* req)
{
    const int32_t buttons = json_get_int(req, "buttons", -1);
    if (buttons < 0) {
        reply_error(id, "missing buttons");
        return;
    }
    debug_server_set_input_override(buttons & 0xFFFF, json_get_int(req, "frames", 2));
    apply_axes(req);
    reply_ok(id);
}

// Shows the pads as the serial port code reports them next to the override settings, so the two
// can be compared in one reply. The "pad" field repeats the buttons of slot 0.
void cmd_pad_status(int32_t id, const char*)
{
    DebugInputState st;
    debug_server_input_get_state(&st);
    Text t;
    text_add(&t, "{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\"", id, (unsigned)sio_get_pad_buttons_slot(0));
    append_slot(&t, "slot0", 0);
    append_slot(&t, "slot1", 1);
    text_add(&t, ",\"override\":%d,\"override_frames\":%d,\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s}\n",
             st.override_buttons, st.override_frames, st.axes[0], st.axes[1], st.axes[2], st.axes[3],
             st.axes_valid ? "true" : "false");
    text_finish(&t, id, "oom");
}

void cmd_clear_input(int32_t id, const char*)
{
    debug_server_input_clear();
    reply_ok(id);
}

void cmd_input_route_clear(int32_t id, const char*)
{
    debug_server_input_route_clear();
    reply_ok(id);
}

// Adds one step, a pad word held for a number of frames, to the route. Steps are refused while a
// route is running, so it can't grow during playback. Unlike cmd_press, a buttons value outside 0
// to 65535 is rejected, not masked.
void cmd_input_route_append(int32_t id, const char* req)
{
    const int32_t frames = json_get_int(req, "frames", -1);
    const int32_t buttons = json_get_int(req, "buttons", -1);
    DebugInputState st;
    debug_server_input_get_state(&st);
    if (st.route_active) {
        reply_error(id, "input route is active");
        return;
    }
    if (frames <= 0) {
        reply_error(id, "frames must be positive");
        return;
    }
    if (buttons < 0 || buttons > 65535) {
        reply_error(id, "buttons must be a 16-bit pad word");
        return;
    }
    if (!debug_server_input_route_append((uint32_t)frames, (uint16_t)buttons)) {
        reply_error(id, "input route is full");
        return;
    }
    // The state was read before the append, so the new step is added by hand: a route that had 3
    // steps replies 4.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u}\n", id, st.route_steps + 1);
}

void cmd_input_route_start(int32_t id, const char*)
{
    DebugInputState st;
    debug_server_input_get_state(&st);
    if (st.route_steps == 0) {
        reply_error(id, "input route is empty");
        return;
    }
    debug_server_input_route_start();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%llu}\n", id, st.route_steps,
                          (unsigned long long)s_frame_count);
}

void cmd_input_route_stop(int32_t id, const char*)
{
    debug_server_input_route_stop();
    reply_ok(id);
}

void cmd_input_route_status(int32_t id, const char*)
{
    DebugInputState st;
    debug_server_input_get_state(&st);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}\n", id,
                          st.route_active ? "true" : "false", st.route_steps, st.route_index, st.route_remaining);
}

// Asks for a save or a load and replies whether the request was accepted, not whether it has
// finished; cmd_savestate_status reports on that side. Only a negative slot is rejected here, and
// any other number is left to the request functions to judge.
void cmd_savestate(int32_t id, const char* req)
{
    const int32_t slot = json_get_int(req, "slot", -1);
    if (slot < 0) {
        reply_error(id, "missing slot");
        return;
    }
    char op[16];
    if (!json_get_str(req, "op", op, sizeof op)) {
        reply_error(id, "missing op");
        return;
    }
    const bool save = std::strcmp(op, "save") == 0;
    if (!save && std::strcmp(op, "load") != 0) {
        reply_error(id, "op must be save|load");
        return;
    }
    int32_t accepted;
    // In a netplay session the request must go through the netplay layer, and only from the host.
    // A guest is turned away before any request is made.
    if (psx_netplay_active()) {
        if (!psx_netplay_is_host()) {
            reply_error(id, "savestate refused (netplay guest; host-only)");
            return;
        }
        accepted = save ? psx_netplay_request_save(slot) : psx_netplay_request_load(slot);
    } else {
        accepted = save ? savestate_request_save(slot) : savestate_request_load(slot);
    }
    if (!accepted) {
        reply_error(id, "savestate request refused (LLE run cannot load states; check slot / configuration / netplay "
                        "host)");
        return;
    }
    // op can be echoed without escaping because it is known by now to be exactly "save" or "load".
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, slot);
}

void cmd_savestate_status(int32_t id, const char*)
{
    char buf[256];
    buf[0] = '\0';
    savestate_status_json(buf, sizeof buf);
    // Together with the terminator set before the call, this keeps buf a valid string whether the
    // callee writes nothing or fills all 256 bytes. Its text is placed straight inside the reply
    // object, so it has to be bare key and value pairs without outer braces.
    buf[sizeof buf - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
}

// "on" is accepted as a second name and is read only if "enabled" is absent or negative. Zero
// turns turbo off and any positive number turns it on; the reply reads the flag back instead of
// echoing the request.
void cmd_turbo(int32_t id, const char* req)
{
    int32_t v = json_get_int(req, "enabled", -1);
    if (v < 0)
        v = json_get_int(req, "on", -1);
    if (v < 0) {
        reply_error(id, "missing enabled");
        return;
    }
    debug_server_set_turbo(v != 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, debug_server_turbo_enabled());
}

void cmd_turbo_state(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, debug_server_turbo_enabled());
}

// Pause, continue, step and run_to_frame change no state. They stay as handlers so that a client
// still sending them gets an error, in most cases naming what to use instead.
void cmd_pause(int32_t id, const char*)
{
    reply_error(id, "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead "
                    "of synthesizing a snapshot");
}

void cmd_continue(int32_t id, const char*)
{
    reply_error(id, "continue is removed (pause is removed; nothing to resume)");
}

void cmd_step(int32_t id, const char*)
{
    reply_error(id, "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
                    "synchronously");
}

void cmd_run_to_frame(int32_t id, const char*)
{
    reply_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer "
                    "instead");
}

void cmd_quit(int32_t id, const char*)
{
    /* Exiting here would end the process before the I/O thread has the
     * reply; the poll exits once it has been sent. */
    reply_ok(id);
    debug_server_request_quit();
}
