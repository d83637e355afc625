// CD-ROM snapshot section (deadlines stored as distances from now) and the
// diagnostic records: trace ring, per-sector timing, debug snapshot.
#include <cstdio>
#include <cstring>

#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/interrupts.h"
#include "states/pst_stream.h"

namespace kvcd {

// Exact length of what write_section emits, 4931 bytes, of which 4680 are two sector buffers of
// kSlotBytes. cdrom_snapshot_write uses it as the end of the caller's buffer, so a field added to
// the section needs this raised by the same width, or the write runs out of room and returns 0.
constexpr uint32_t kSnapshotBytes = 4931;
// cdrom_debug_get_command_history hands out the raw array, so its readers depend on this layout; a
// field that changes the size stops the build here.
static_assert(sizeof(CdromCommandRecord) == 72, "command record layout");
static_assert(sizeof(CdromBurst) == 40, "burst record layout");

// Record n lives at index n % CDROM_TRACE_RECORDS. The counter keeps growing past the array size,
// so it gives both the next slot and the total written since the last clear.
static CdromTraceRecord s_trace[CDROM_TRACE_RECORDS];
static uint64_t s_trace_seq;

static CdromCommandRecord s_command_history[CDROM_HISTORY_RECORDS];
static uint64_t s_command_history_seq;
static CdromSectorRecord s_sector_history[CDROM_HISTORY_RECORDS];
static uint64_t s_sector_history_seq;

// Ring of per-sector timing records, addressed by sequence number through timing_get. The three
// signed sequence variables below point into it, with -1 for none; they hold numbers rather than
// pointers so that a record overwritten in the meantime is noticed.
static CdromTimingRecord s_cd_timing[CDROM_TIMING_RECORDS];
static uint64_t s_cd_timing_total;
static int64_t s_cd_timing_cur = -1;
// Record whose interrupt was armed last; timing_on_int1_raised stamps this one, which need not be
// the newest.
static int64_t s_cd_timing_irq_seq = -1;
// Record whose interrupt was put off, kept apart from the current one because further sectors may
// open records before it is armed.
static int64_t s_cd_timing_pending_seq = -1;
static uint64_t s_stream_starts;
// Indexed by the PROBE_ enum, so a new probe kind needs both arrays, the loop in
// cdrom_timing_stats_json and its format string extended.
static uint64_t s_probe_count[5], s_probe_cycles[5];
// Baseline for the statistics: cdrom_timing_reset moves these two forward instead of erasing
// records.
static uint64_t s_cd_timing_reset_seq, s_cd_timing_reset_cycle;

// Turns an absolute deadline into cycles from now, which stays meaningful when the clock differs
// after a restore. With now at 1000, a deadline of 1500 gives 500; one that has passed, or an
// unset 0, gives 0, and anything too far for an int32_t is held at 0x7FFFFFFF.
static int32_t distance_i32(uint64_t due)
{
    uint64_t t = now();
    if (due <= t)
        return 0;
    return due - t > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)(due - t);
}

// An inactive command may still hold an old due value, so the active flag is checked first and 0
// is reported.
static int32_t pending_due_in() { return g.pending.active ? distance_i32(g.pending.due) : 0; }

void trace(uint8_t kind, uint32_t addr, uint32_t val, uint8_t width)
{
    // The slot is picked before the counter is advanced below, so the stored seq and the array
    // index agree. Each field is assigned, since the slot may hold a record from an earlier lap.
    CdromTraceRecord& r = s_trace[s_trace_seq % CDROM_TRACE_RECORDS];
    const Slot& s = g.ring[g.ring_read];
    r.seq = s_trace_seq++;
    r.addr = addr;
    r.val = val;
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
    r.frame = (uint32_t)s_frame_count;
    r.i_stat = i_stat;
    r.kind = kind;
    r.width = width;
    r.index_reg = g.index_reg;
    r.stat_reg = g.stat_reg;
    r.irq_enable = g.irq_enable;
    r.irq_flag = g.irq_flag;
    r.param_count = (uint8_t)g.param_count;
    r.response_read = (uint8_t)g.response_read;
    r.response_count = (uint8_t)g.response_count;
    r.sector_available = (uint8_t)slot_has_data(s);
    r.request_reg = g.request_reg;
    r.mode_reg = g.mode_reg;
    r.pending_cmd = g.pending.cmd;
    r.pending_active = (uint8_t)g.pending.active;
    r.reading = (uint8_t)g.reading;
    r.read_cmd = g.read_cmd;
    r.slot_pos = s.pos;
    r.slot_size = s.size;
    r.pending_due_in = pending_due_in();
    r.read_delay = g.read_delay;
}

void history_command(uint8_t kind, uint8_t cmd, const uint8_t* params, int32_t count)
{
    CdromCommandRecord& r = s_command_history[s_command_history_seq % CDROM_HISTORY_RECORDS];
    // The slot is reused, and fewer than 16 parameters may be copied below; clearing it keeps the
    // old record's leftover parameters from showing up in the new one.
    std::memset(&r, 0, sizeof r);
    r.seq = s_command_history_seq++;
    r.cycle = now();
    r.frame = (uint32_t)s_frame_count;
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
    r.i_stat = i_stat;
    r.kind = kind;
    r.cmd = cmd;
    // Clamped to 0..16 so the copy on the next line stays inside the parameter array: a count of
    // 20 stores 16 and a negative one stores 0.
    r.param_count = (uint8_t)(count < 0 ? 0 : (count > 16 ? 16 : count));
    std::memcpy(r.params, params, r.param_count);
    r.stat_reg = g.stat_reg;
    r.request_reg = g.request_reg;
    r.irq_enable = g.irq_enable;
    r.irq_flag = g.irq_flag;
    r.mode_reg = g.mode_reg;
    r.seek_min = g.seek_min;
    r.seek_sec = g.seek_sec;
    r.seek_sect = g.seek_sect;
    r.read_min = (uint8_t)g.read_min;
    r.read_sec = (uint8_t)g.read_sec;
    r.read_sect = (uint8_t)g.read_sect;
    r.read_cmd = g.read_cmd;
    r.reading = g.reading ? 1 : 0;
    r.pending_cmd = g.pending.cmd;
    r.pending_active = g.pending.active ? 1 : 0;
    r.queued_cmd = g.queued_cmd.cmd;
    r.queued_valid = g.queued_cmd.valid ? 1 : 0;
}

void history_sector(int32_t lba, int32_t size, const uint8_t* bytes, uint8_t raw_mode, uint8_t file, uint8_t channel,
                    uint8_t submode, uint8_t coding, uint8_t have_raw, uint8_t data_delivered, uint8_t xa_delivered)
{
    CdromSectorRecord& r = s_sector_history[s_sector_history_seq % CDROM_HISTORY_RECORDS];
    r.seq = s_sector_history_seq++;
    r.lba = lba;
    r.size = size;
    r.frame = (uint32_t)s_frame_count;
    r.mode = g.mode_reg;
    r.have_raw = have_raw;
    r.raw_mode = raw_mode;
    r.file = file;
    r.channel = channel;
    r.submode = submode;
    r.coding = coding;
    r.data_delivered = data_delivered;
    r.xa_audio_delivered = xa_delivered;
    // 0 when the sector went out as data, 1 for every other outcome, including a sector delivered
    // as XA audio.
    r.skip_reason = data_delivered ? 0 : 1;
    // A fixed 128 bytes are copied whatever size says, so the caller must pass a buffer with at
    // least that many readable bytes.
    r.bytes_len = 128;
    std::memcpy(r.bytes, bytes, 128);
}

// Looks up a record by sequence number, or returns null when it was never opened or has been
// overwritten. With N slots and a total of N + 5, number 5 is the oldest still held (the
// difference is N), while number 4 gives N + 1 and is refused. The final seq comparison confirms
// that the slot really holds that record.
static CdromTimingRecord* timing_get(int64_t seq)
{
    if (seq < 0 || (uint64_t)seq >= s_cd_timing_total || s_cd_timing_total - (uint64_t)seq > CDROM_TIMING_RECORDS)
        return nullptr;
    CdromTimingRecord* r = &s_cd_timing[(uint64_t)seq % CDROM_TIMING_RECORDS];
    return r->seq == (uint64_t)seq ? r : nullptr;
}

// Starts the record for one sector and makes it current; timing_flag, timing_mark_armed and
// timing_mark_pended then work on it until the next call. The scheduled time comes from the caller
// and the actual time is taken here, so their difference is the schedule error.
void timing_open(uint64_t scheduled, int32_t lba)
{
    CdromTimingRecord& r = s_cd_timing[s_cd_timing_total % CDROM_TIMING_RECORDS];
    std::memset(&r, 0, sizeof r);
    r.seq = s_cd_timing_total;
    r.scheduled = scheduled;
    r.actual = now();
    r.frame = (uint32_t)s_frame_count;
    r.lba = lba;
    // The total is advanced after its old value is taken, so the current number is that of the
    // record just filled.
    s_cd_timing_cur = (int64_t)s_cd_timing_total++;
}

void timing_flag(uint8_t flags)
{
    if (CdromTimingRecord* r = timing_get(s_cd_timing_cur))
        r->flags |= flags;
}

// Stamps the arming time and makes the record the target of the next timing_on_int1_raised. If the
// record has already been overwritten nothing changes, and the earlier target stays in place.
static void arm_record(int64_t seq)
{
    if (CdromTimingRecord* r = timing_get(seq)) {
        r->flags |= CDROM_TIMING_ARMED;
        r->irq_armed = now();
        s_cd_timing_irq_seq = seq;
    }
}

void timing_mark_armed() { arm_record(s_cd_timing_cur); }

// Remembers the current record for later and sets no flag in it. A second call replaces the
// remembered number.
void timing_mark_pended() { s_cd_timing_pending_seq = s_cd_timing_cur; }

void timing_flag_pended(uint8_t flags)
{
    if (CdromTimingRecord* r = timing_get(s_cd_timing_pending_seq))
        r->flags |= flags;
}

// Arms the record that was put off rather than the current one, then forgets it so that later
// pended flags cannot land on it.
void timing_arm_pended()
{
    arm_record(s_cd_timing_pending_seq);
    s_cd_timing_pending_seq = -1;
}

void timing_forget_pended() { s_cd_timing_pending_seq = -1; }

void timing_on_int1_raised()
{
    CdromTimingRecord* r = timing_get(s_cd_timing_irq_seq);
    // The exposed flag doubles as a guard: a repeated call for the same record keeps the first
    // time, so the delay is measured to the first exposure.
    if (r && !(r->flags & CDROM_TIMING_EXPOSED)) {
        r->flags |= CDROM_TIMING_EXPOSED;
        r->intc_exposed = now();
    }
}

void timing_probe(int which, int32_t delay)
{
    // Read starts are also counted separately as streams; both counters are zeroed by
    // cdrom_timing_reset.
    if (which == PROBE_READ)
        s_stream_starts += 1;
    // The index is not checked, so which must be one of the five PROBE_ values.
    s_probe_count[which] += 1;
    // Going through uint32_t prevents sign extension: a delay of -1 adds 4294967295 instead of
    // making the 64-bit sum go down by one.
    s_probe_cycles[which] += (uint64_t)(uint32_t)delay;
}

// ---- snapshot cursor ----

struct Cursor {
    // A null cur selects measuring: w_bytes then adds up size without storing anything. Writing
    // and reading need cur and end to bound a real buffer.
    PstStream st;
    // Once false it stays false, so a long run of writes or reads needs a single check at the end.
    bool ok;
};

// Stores n bytes or none: a field that does not fit is left out whole and fails the cursor, which
// turns later writes into no-ops. The size is counted the same way in both modes, so measuring
// gives the number a real write would produce.
static void w_bytes(Cursor& c, const void* p, uint32_t n)
{
    if (!c.ok)
        return;
    if (c.st.cur) {
        if ((uint64_t)(c.st.end - c.st.cur) < n) {
            c.ok = false;
            return;
        }
        std::memcpy(c.st.cur, p, n);
        c.st.cur += n;
    }
    c.st.size += n;
}
static void w_u8(Cursor& c, uint8_t v) { w_bytes(c, &v, 1); }
static void w_u32(Cursor& c, uint32_t v)
{
    // Lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12, which
    // r_u32 puts together again.
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    w_bytes(c, b, 4);
}
static void w_u64(Cursor& c, uint64_t v)
{
    w_u32(c, (uint32_t)v);
    w_u32(c, (uint32_t)(v >> 32));
}

// Copies n bytes out, or fails the cursor and fills the target with zeros. The integer readers
// rely on that fill, since they return their local variable without looking at ok.
static void r_bytes(Cursor& c, void* p, uint32_t n)
{
    if (!c.ok || (uint64_t)(c.st.end - c.st.cur) < n) {
        c.ok = false;
        std::memset(p, 0, n);
        return;
    }
    std::memcpy(p, c.st.cur, n);
    c.st.cur += n;
}
static uint8_t r_u8(Cursor& c)
{
    uint8_t v;
    r_bytes(c, &v, 1);
    return v;
}
static uint32_t r_u32(Cursor& c)
{
    uint8_t b[4];
    r_bytes(c, b, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
static int32_t r_i32(Cursor& c) { return (int32_t)r_u32(c); }
static uint64_t r_u64(Cursor& c)
{
    // The low word needs its own statement: inside one expression the compiler may evaluate the
    // two r_u32 calls in either order, which could swap the halves.
    uint64_t lo = r_u32(c);
    return lo | (uint64_t)r_u32(c) << 32;
}

// Emits the controller state as a flat run of fields with no tags or padding, so the order and
// widths here are the format. read_section must take the same fields in the same order. Each width
// is fixed, so the length does not depend on the state.
static void write_section(Cursor& c)
{
    static const uint8_t zeros[16] = {};
    // Of the whole ring, just the slot at the read position is saved; the other slots and the ring
    // positions are not in the section.
    const Slot& s = g.ring[g.ring_read];
    w_u8(c, g.index_reg);
    w_u8(c, g.stat_reg);
    w_u8(c, g.request_reg);
    w_u8(c, g.irq_enable);
    w_u8(c, g.irq_flag);
    w_u32(c, (uint32_t)g.intc_request_latched);
    w_u32(c, (uint32_t)g.irq_generation);
    w_u32(c, (uint32_t)g.intc_latched_generation);
    // Stored as a distance, as is the pending command's deadline further down; apply_snap adds its
    // own clock reading to get a deadline back.
    w_u32(c, (uint32_t)distance_i32(g.irq_present_due));
    w_bytes(c, g.param_fifo, 16);
    w_u32(c, (uint32_t)g.param_count);
    w_bytes(c, g.response_fifo, 16);
    w_u32(c, (uint32_t)g.response_read);
    w_u32(c, (uint32_t)g.response_count);
    w_bytes(c, s.data, kSlotBytes);
    w_u32(c, (uint32_t)s.pos);
    // Follows from the slot itself, so read_section steps over it.
    w_u32(c, (uint32_t)slot_has_data(s));
    w_u32(c, (uint32_t)s.size);
    w_bytes(c, g.last_sector_buffer, kSlotBytes);
    w_u32(c, (uint32_t)g.last_sector_lba);
    w_u32(c, (uint32_t)g.last_sector_size);
    // Twenty zero bytes that hold their places in the layout. The reader skips the first sixteen
    // and takes the last four as the last sector's frame number, so a section written here
    // restores that number as 0.
    w_bytes(c, zeros, 12);
    w_u32(c, 0);
    w_u32(c, 0);
    w_u8(c, g.last_sector_mode);
    w_u8(c, g.last_sector_have_raw);
    w_u8(c, g.last_sector_raw_mode);
    w_u8(c, g.last_sector_xa_file);
    w_u8(c, g.last_sector_xa_channel);
    w_u8(c, g.last_sector_xa_submode);
    w_u8(c, g.last_sector_xa_coding);
    w_u8(c, g.seek_min);
    w_u8(c, g.seek_sec);
    w_u8(c, g.seek_sect);
    w_u32(c, (uint32_t)g.setloc_lba);
    w_u32(c, (uint32_t)g.setloc_seek_far);
    w_u32(c, (uint32_t)g.reading);
    w_u32(c, (uint32_t)g.read_min);
    w_u32(c, (uint32_t)g.read_sec);
    w_u32(c, (uint32_t)g.read_sect);
    w_u8(c, g.mode_reg);
    w_u8(c, g.read_cmd);
    // Already a distance in cycles, so it goes out unchanged; the absolute timing_next_due is not
    // saved and is rebuilt from it.
    w_u32(c, (uint32_t)g.read_delay);
    w_u8(c, g.filter_file);
    w_u8(c, g.filter_channel);
    w_u8(c, g.cd_muted);
    w_u32(c, (uint32_t)g.cdda_playing);
    w_u32(c, (uint32_t)g.cdda_track);
    w_u32(c, (uint32_t)g.cdda_lba);
    w_u32(c, (uint32_t)g.cdda_delay);
    w_u32(c, (uint32_t)g.cdda_data_end_pending);
    w_u64(c, g.cdda_sectors_played);
    w_u32(c, (uint32_t)g.xa_hist_l[0]);
    w_u32(c, (uint32_t)g.xa_hist_l[1]);
    w_u32(c, (uint32_t)g.xa_hist_r[0]);
    w_u32(c, (uint32_t)g.xa_hist_r[1]);
    w_u8(c, g.xa_stream_file);
    w_u8(c, g.xa_stream_channel);
    w_u8(c, g.xa_stream_coding);
    w_u32(c, (uint32_t)g.xa_stream_active);
    // These three are globals outside g, yet they are saved and restored along with it.
    w_u32(c, (uint32_t)g_speed_divisor);
    w_u32(c, (uint32_t)g_game_div);
    w_u32(c, (uint32_t)g_instant_rate);
    w_u8(c, g.pending.cmd);
    w_u32(c, (uint32_t)g.pending.active);
    w_u32(c, (uint32_t)pending_due_in());
    w_u32(c, (uint32_t)g.pending.phase);
    w_u8(c, g.queued_cmd.cmd);
    w_bytes(c, g.queued_cmd.params, 16);
    w_u32(c, (uint32_t)g.queued_cmd.count);
    w_u32(c, (uint32_t)g.queued_cmd.valid);
    w_u8(c, g.pending_dataready);
    w_u8(c, g.pending_dataready_stat);
}

// Everything the section carries, read before any of it is applied.
struct Snap {
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag;
    // present_in is in cycles from the moment of saving, with 0 for no deadline ahead; pending_in
    // below works the same way.
    int32_t latched, generation, latched_generation, present_in;
    uint8_t param_fifo[16];
    int32_t param_count;
    uint8_t response_fifo[16];
    int32_t response_read, response_count;
    uint8_t slot[kSlotBytes];
    int32_t slot_pos, slot_size;
    uint8_t last_buf[kSlotBytes];
    int32_t last_lba, last_size;
    uint32_t last_frame;
    uint8_t last_mode, last_have_raw, last_raw_mode, xa_file, xa_channel, xa_submode, xa_coding;
    uint8_t seek_min, seek_sec, seek_sect;
    int32_t setloc_lba, seek_far, reading, read_min, read_sec, read_sect;
    uint8_t mode_reg, read_cmd;
    int32_t read_delay;
    uint8_t filter_file, filter_channel, cd_muted;
    int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_end;
    uint64_t cdda_played;
    int32_t hist_l[2], hist_r[2];
    uint8_t xa_sfile, xa_schannel, xa_scoding;
    int32_t xa_active, divisor, game_divisor, instant_rate;
    uint8_t pending_cmd;
    int32_t pending_active, pending_in, pending_phase;
    uint8_t queued_cmd, queued_params[16];
    int32_t queued_count, queued_valid;
    uint8_t dataready, dataready_stat;
};

// Mirrors write_section field by field. A short buffer does not stop it: the remaining fields come
// out as zero and c.ok turns false, so the caller must check that before trusting s.
static void read_section(Cursor& c, Snap& s)
{
    uint8_t skip[12];
    s.index_reg = r_u8(c);
    s.stat_reg = r_u8(c);
    s.request_reg = r_u8(c);
    s.irq_enable = r_u8(c);
    s.irq_flag = r_u8(c);
    s.latched = r_i32(c);
    s.generation = r_i32(c);
    s.latched_generation = r_i32(c);
    s.present_in = r_i32(c);
    r_bytes(c, s.param_fifo, 16);
    s.param_count = r_i32(c);
    r_bytes(c, s.response_fifo, 16);
    s.response_read = r_i32(c);
    s.response_count = r_i32(c);
    r_bytes(c, s.slot, kSlotBytes);
    s.slot_pos = r_i32(c);
    (void)r_u32(c);
    s.slot_size = r_i32(c);
    r_bytes(c, s.last_buf, kSlotBytes);
    s.last_lba = r_i32(c);
    s.last_size = r_i32(c);
    // Skips the reserved bytes; the cursor has no seek, so they are read into a scratch array.
    r_bytes(c, skip, 12);
    (void)r_u32(c);
    s.last_frame = r_u32(c);
    s.last_mode = r_u8(c);
    s.last_have_raw = r_u8(c);
    s.last_raw_mode = r_u8(c);
    s.xa_file = r_u8(c);
    s.xa_channel = r_u8(c);
    s.xa_submode = r_u8(c);
    s.xa_coding = r_u8(c);
    s.seek_min = r_u8(c);
    s.seek_sec = r_u8(c);
    s.seek_sect = r_u8(c);
    s.setloc_lba = r_i32(c);
    s.seek_far = r_i32(c);
    s.reading = r_i32(c);
    s.read_min = r_i32(c);
    s.read_sec = r_i32(c);
    s.read_sect = r_i32(c);
    s.mode_reg = r_u8(c);
    s.read_cmd = r_u8(c);
    s.read_delay = r_i32(c);
    s.filter_file = r_u8(c);
    s.filter_channel = r_u8(c);
    s.cd_muted = r_u8(c);
    s.cdda_playing = r_i32(c);
    s.cdda_track = r_i32(c);
    s.cdda_lba = r_i32(c);
    s.cdda_delay = r_i32(c);
    s.cdda_end = r_i32(c);
    s.cdda_played = r_u64(c);
    s.hist_l[0] = r_i32(c);
    s.hist_l[1] = r_i32(c);
    s.hist_r[0] = r_i32(c);
    s.hist_r[1] = r_i32(c);
    s.xa_sfile = r_u8(c);
    s.xa_schannel = r_u8(c);
    s.xa_scoding = r_u8(c);
    s.xa_active = r_i32(c);
    s.divisor = r_i32(c);
    s.game_divisor = r_i32(c);
    s.instant_rate = r_i32(c);
    s.pending_cmd = r_u8(c);
    s.pending_active = r_i32(c);
    s.pending_in = r_i32(c);
    s.pending_phase = r_i32(c);
    s.queued_cmd = r_u8(c);
    r_bytes(c, s.queued_params, 16);
    s.queued_count = r_i32(c);
    s.queued_valid = r_i32(c);
    s.dataready = r_u8(c);
    s.dataready_stat = r_u8(c);
}

static bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }
// Flags travel as 32-bit words or bytes, and anything but exactly 0 or 1 is refused, even though
// the controller would treat other nonzero values as true.
static bool is_flag(int32_t v) { return v == 0 || v == 1; }

// A section from a damaged or foreign file must not leave the controller
// with counts that index past its buffers or a rate that divides by zero.
static bool snap_valid(const Snap& s)
{
    // Read positions are limited by their own counts, not by the buffer size: with slot_size 2048
    // a slot_pos of 2048 passes, meaning fully consumed, and 2049 fails. The read position must be
    // a plain decimal minute, second and frame, up to 99:59:74.
    return s.index_reg <= 3 && in_range(s.param_count, 0, 16) && in_range(s.response_count, 0, 16) &&
           in_range(s.response_read, 0, s.response_count) && in_range(s.slot_size, 0, kSlotBytes) &&
           in_range(s.slot_pos, 0, s.slot_size) && in_range(s.last_size, 0, kSlotBytes) &&
           in_range(s.read_sec, 0, 59) && in_range(s.read_sect, 0, 74) && in_range(s.read_min, 0, 99) &&
           in_range(s.divisor, 0, 0x7FFFFFFF) && in_range(s.game_divisor, 0, 0x7FFFFFFF) &&
           in_range(s.instant_rate, 1, 4096) && in_range(s.queued_count, 0, 16) && is_flag(s.latched) &&
           is_flag(s.reading) && is_flag(s.cdda_playing) && is_flag(s.cdda_end) && is_flag(s.xa_active) &&
           is_flag(s.pending_active) && is_flag(s.queued_valid) && is_flag(s.dataready) &&
           is_flag(s.seek_far) && in_range(s.cdda_track, 0, 99) && s.seek_sec < 60 && s.seek_sect < 75;
}

// Copies a checked section into the live state. It does no checks of its own and cannot fail, so
// snap_valid has to pass first. Fields that the section lacks are reset or derived here, so that
// nothing from the session before the load lingers in them.
static void apply_snap(const Snap& s)
{
    g.index_reg = s.index_reg;
    g.stat_reg = s.stat_reg;
    g.request_reg = s.request_reg;
    g.irq_enable = s.irq_enable;
    g.irq_flag = s.irq_flag;
    g.intc_request_latched = s.latched;
    g.irq_generation = s.generation;
    g.intc_latched_generation = s.latched_generation;
    std::memcpy(g.param_fifo, s.param_fifo, 16);
    g.param_count = s.param_count;
    std::memcpy(g.response_fifo, s.response_fifo, 16);
    g.response_read = s.response_read;
    g.response_count = s.response_count;
    // The saved slot goes into ring[0] no matter which slot it came from, and
    // pending_dataready_slot is set to 0 further down to match.
    ring_clear();
    std::memcpy(g.ring[0].data, s.slot, kSlotBytes);
    g.ring[0].pos = s.slot_pos;
    g.ring[0].size = s.slot_size;
    std::memcpy(g.last_sector_buffer, s.last_buf, kSlotBytes);
    g.last_sector_lba = s.last_lba;
    g.last_sector_size = s.last_size;
    g.last_sector_frame = s.last_frame;
    g.last_sector_mode = s.last_mode;
    g.last_sector_have_raw = s.last_have_raw;
    g.last_sector_raw_mode = s.last_raw_mode;
    g.last_sector_xa_file = s.xa_file;
    g.last_sector_xa_channel = s.xa_channel;
    g.last_sector_xa_submode = s.xa_submode;
    g.last_sector_xa_coding = s.xa_coding;
    g.seek_min = s.seek_min;
    g.seek_sec = s.seek_sec;
    g.seek_sect = s.seek_sect;
    g.setloc_lba = s.setloc_lba;
    g.setloc_seek_far = s.seek_far;
    // Not carried by the section, so it is cleared; the same goes for pending_present_due and
    // read_error_pending below.
    g.setloc_pending = 0;
    g.reading = s.reading;
    g.read_min = s.read_min;
    g.read_sec = s.read_sec;
    g.read_sect = s.read_sect;
    g.mode_reg = s.mode_reg;
    g.read_cmd = s.read_cmd;
    g.read_delay = s.read_delay;
    g.filter_file = s.filter_file;
    g.filter_channel = s.filter_channel;
    g.cd_muted = s.cd_muted;
    g.cdda_playing = s.cdda_playing;
    g.cdda_track = s.cdda_track;
    g.cdda_lba = s.cdda_lba;
    g.cdda_delay = s.cdda_delay;
    g.cdda_data_end_pending = s.cdda_end;
    g.cdda_sectors_played = s.cdda_played;
    std::memcpy(g.xa_hist_l, s.hist_l, sizeof g.xa_hist_l);
    std::memcpy(g.xa_hist_r, s.hist_r, sizeof g.xa_hist_r);
    g.xa_stream_file = s.xa_sfile;
    g.xa_stream_channel = s.xa_schannel;
    g.xa_stream_coding = s.xa_scoding;
    g.xa_stream_active = s.xa_active;
    g_speed_divisor = s.divisor;
    g_game_div = s.game_divisor;
    g_instant_rate = s.instant_rate;
    g.pending.cmd = s.pending_cmd;
    g.pending.active = s.pending_active;
    g.pending.phase = s.pending_phase;
    g.queued_cmd.cmd = s.queued_cmd;
    std::memcpy(g.queued_cmd.params, s.queued_params, 16);
    g.queued_cmd.count = s.queued_count;
    g.queued_cmd.valid = s.queued_valid;
    g.pending_dataready = s.dataready;
    g.pending_dataready_stat = s.dataready_stat;
    g.pending_dataready_slot = 0;
    g.pending_present_due = 0;
    g.read_error_pending = 0;

    // One clock reading serves all the deadlines, so their spacing stays as it was saved. With t
    // at 10000 and present_in at 5000, the interrupt is due at 15000.
    uint64_t t = now();
    g.irq_present_due = s.present_in > 0 ? t + (uint64_t)s.present_in : 0;
    // An active command with no distance left becomes due at t itself, while an inactive one gets
    // 0.
    g.pending.due = g.pending.active ? t + (uint64_t)(s.pending_in > 0 ? s.pending_in : 0) : 0;
    // The stream deadline is rebuilt from read_delay, the cycles left until the next step.
    if (!g.reading)
        g.timing_next_due = 0;
    else if (g.read_delay > 0)
        g.timing_next_due = t + (uint64_t)g.read_delay;

    // The section has no lid fields, so they are derived from the restored status byte. With bits
    // 0x10 and 0x01 both set, a close is scheduled 67737600 cycles ahead, which is 120 times
    // kFrameCycles; with 0x10 alone, only the clear on the next status query is armed. Without an
    // open disc image the lid state stays empty.
    g.lid = Lid{};
    g.lid_irq_pending = 0;
    if (g.iso_handle) {
        if ((g.stat_reg & 0x11) == 0x11) {
            g.lid.close_pending = 1;
            g.lid.close_due = t + kLidCloseDelay;
            g.lid.clear_shell_on_getstat = 1;
        } else if (g.stat_reg & 0x10) {
            g.lid.clear_shell_on_getstat = 1;
        }
    }
}

} // namespace kvcd

using namespace kvcd;

// Runs the writer with a null cursor, so the result follows the field list by itself and no bytes
// are stored.
uint32_t cdrom_snapshot_bytes(void)
{
    Cursor c{{nullptr, nullptr, 0}, true};
    write_section(c);
    return (uint32_t)c.st.size;
}

// The caller must provide at least kSnapshotBytes, as no length is passed in. Returns the bytes
// written, or 0 for a null buffer or a section that outgrew the constant.
int32_t cdrom_snapshot_write(uint8_t* buf)
{
    if (!buf)
        return 0;
    Cursor c{{buf, buf + kSnapshotBytes, 0}, true};
    write_section(c);
    return c.ok ? (int32_t)c.st.size : 0;
}

// Loads in three steps: read everything into s, check it, then apply it. A wrong length, a short
// read or a bad value returns 0 with the live state untouched.
int32_t cdrom_snapshot_read(const uint8_t* bytes, uint32_t length)
{
    if (!bytes || length != cdrom_snapshot_bytes())
        return 0;
    // Static because it holds two whole sector buffers, which would be large on the stack; the
    // function therefore must not run on two threads at once.
    static Snap s;
    // The cursor type is shared with the writer and has a non-const pointer; r_bytes merely copies
    // out of it.
    Cursor c{{const_cast<uint8_t*>(bytes), const_cast<uint8_t*>(bytes) + length, 0}, true};
    read_section(c, s);
    if (!c.ok || !snap_valid(s))
        return 0;
    apply_snap(s);
    return 1;
}

// Recomputes the stream deadline against the present clock, for when the clock has moved since the
// state was applied. It also clears the lid state, including what apply_snap derived from the
// status byte, and leaves the interrupt and pending command deadlines alone. The result is 0 in
// every case.
int32_t cdrom_resync_deadlines_after_restore(void)
{
    if (!g.reading)
        g.timing_next_due = 0;
    else if (g.read_delay > 0)
        g.timing_next_due = now() + (uint64_t)g.read_delay;
    g.lid = Lid{};
    g.lid_irq_pending = 0;
    return 0;
}

CdromDebugSnapshot* cdrom_debug_snapshot(CdromDebugSnapshot* out)
{
    if (!out)
        return out;
    // Cleared first so that padding and any field not assigned below read as zero.
    std::memset(out, 0, sizeof *out);
    const Slot& s = g.ring[g.ring_read];
    // The number the next trace record will get, which lets a reader line this snapshot up with
    // the trace.
    out->seq = s_trace_seq;
    out->index_reg = g.index_reg;
    out->stat_reg = g.stat_reg;
    out->request_reg = g.request_reg;
    out->irq_enable = g.irq_enable;
    out->irq_flag = g.irq_flag;
    out->mode_reg = g.mode_reg;
    out->seek_min = g.seek_min;
    out->seek_sec = g.seek_sec;
    out->seek_sect = g.seek_sect;
    out->pending_cmd = g.pending.cmd;
    out->queued_cmd = g.queued_cmd.cmd;
    out->queued_valid = (uint8_t)g.queued_cmd.valid;
    out->queued_count = (uint8_t)g.queued_cmd.count;
    out->has_disc = has_disc();
    out->param_count = g.param_count;
    out->response_read = g.response_read;
    out->response_count = g.response_count;
    out->slot_pos = s.pos;
    out->sector_available = slot_has_data(s);
    out->slot_size = s.size;
    out->reading = g.reading;
    out->read_min = g.read_min;
    out->read_sec = g.read_sec;
    out->read_sect = g.read_sect;
    out->read_cmd = g.read_cmd;
    out->filter_file = g.filter_file;
    out->filter_channel = g.filter_channel;
    out->cd_muted = g.cd_muted;
    out->read_delay = g.read_delay;
    out->irq_present_in = distance_i32(g.irq_present_due);
    out->pending_active = g.pending.active;
    out->pending_due_in = pending_due_in();
    out->pending_phase = g.pending.phase;
    out->disc_speed_divisor = g_speed_divisor;
    out->i_stat = i_stat;
    out->last_sector_lba = g.last_sector_lba;
    out->last_sector_size = g.last_sector_size;
    out->last_sector_frame = g.last_sector_frame;
    out->last_sector_mode = g.last_sector_mode;
    out->last_sector_have_raw = g.last_sector_have_raw;
    out->int1_pended = g.int1_pended;
    out->int1_lost = g.int1_lost;
    out->ring_starved = g.ring_starved;
    out->ring_dropped = g.ring_dropped;
    out->accel_consumer_waits = g.accel_consumer_waits;
    out->accel_consumer_wait_cycles = g.accel_consumer_wait_cycles;
    out->pending_dataready = g.pending_dataready;
    return out;
}

// Hands out the live ring, not a copy, and returns the number of records written since the last
// clear. Once that count n exceeds CDROM_TRACE_RECORDS, the oldest record is at index n %
// CDROM_TRACE_RECORDS; before that, only the first n entries are filled. The command and sector
// history getters follow the same scheme.
uint64_t cdrom_debug_get_trace(const CdromTraceRecord** out)
{
    if (out)
        *out = s_trace;
    return s_trace_seq;
}

// Numbering restarts at 0, so sequence numbers noted before the clear no longer identify records.
void cdrom_debug_clear_trace(void)
{
    if (s_trace_seq != 0) // an unused ring is still zero: leave its pages untouched
        std::memset(s_trace, 0, sizeof s_trace);
    s_trace_seq = 0;
}

uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out)
{
    if (out)
        *out = s_command_history;
    return s_command_history_seq;
}

void cdrom_debug_clear_command_history(void)
{
    if (s_command_history_seq != 0) // an unused ring is still zero: leave its pages untouched
        std::memset(s_command_history, 0, sizeof s_command_history);
    s_command_history_seq = 0;
}

uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out)
{
    if (out)
        *out = s_sector_history;
    return s_sector_history_seq;
}

void cdrom_debug_clear_sector_history(void)
{
    if (s_sector_history_seq != 0) // an unused ring is still zero: leave its pages untouched
        std::memset(s_sector_history, 0, sizeof s_sector_history);
    s_sector_history_seq = 0;
}

// Copies part of the last delivered sector and returns the byte count. The request is cut at the
// sector's end: with 2048 bytes held, offset 2000 and length 100 give 48.
int32_t cdrom_debug_copy_last_sector(int32_t offset, int32_t length, uint8_t* dst, CdromLastSectorInfo* info)
{
    // Filled in before the range check, so a caller can pass a null dst to fetch the description
    // alone and ignore the 0 returned.
    if (info) {
        const Slot& s = g.ring[g.ring_read];
        info->sector_available = (uint32_t)slot_has_data(s);
        info->pos = s.pos;
        info->size = s.size;
        info->last_sector_lba = g.last_sector_lba;
        info->last_sector_size = g.last_sector_size;
        info->last_sector_frame = g.last_sector_frame;
        info->last_sector_mode = g.last_sector_mode;
        info->last_sector_have_raw = g.last_sector_have_raw;
    }
    if (!dst || offset < 0 || length <= 0 || g.last_sector_size <= 0 || offset >= g.last_sector_size)
        return 0;
    int32_t n = g.last_sector_size - offset;
    if (n > length)
        n = length;
    std::memcpy(dst, g.last_sector_buffer + offset, (size_t)n);
    return n;
}

uint64_t cdrom_timing_total(void) { return s_cd_timing_total; }

int32_t cdrom_timing_record(uint64_t seq, CdromTimingRecord* out)
{
    // timing_get takes a signed number, so values above the int64_t maximum are refused here
    // rather than turned negative by the cast.
    const CdromTimingRecord* r = seq > 0x7FFFFFFFFFFFFFFFull ? nullptr : timing_get((int64_t)seq);
    if (!r || !out)
        return 0;
    *out = *r;
    return 1;
}

// Starts a new statistics window. Records and their numbering stay, so cdrom_timing_record still
// finds older sectors and the current, armed and pended numbers remain valid.
void cdrom_timing_reset(void)
{
    s_stream_starts = 0;
    std::memset(s_probe_count, 0, sizeof s_probe_count);
    std::memset(s_probe_cycles, 0, sizeof s_probe_cycles);
    s_cd_timing_reset_seq = s_cd_timing_total;
    s_cd_timing_reset_cycle = now();
}

// Summarises the window since the last reset as JSON members without enclosing braces, which the
// caller has to add. Returns what snprintf returns: the full length wanted, so a result of size or
// more means the text was cut off.
int32_t cdrom_timing_stats_json(char* buf, int32_t size)
{
    typedef unsigned long long ull;
    uint64_t first = s_cd_timing_reset_seq;
    // Starts at the reset point or at the oldest record still held, whichever is later. The first
    // comparison keeps the unsigned subtraction from wrapping while the ring is not yet full.
    if (s_cd_timing_total > CDROM_TIMING_RECORDS && first < s_cd_timing_total - CDROM_TIMING_RECORDS)
        first = s_cd_timing_total - CDROM_TIMING_RECORDS;
    // Counts every record opened since the reset, overwritten ones too; the excess over the ring
    // size is printed as dropped.
    uint64_t records = s_cd_timing_total - s_cd_timing_reset_seq;
    uint64_t counted = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
    uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, over = 0;
    uint64_t pended = 0, lost = 0, refills = 0, lo = UINT64_MAX, hi = 0;
    for (uint64_t q = first; q < s_cd_timing_total; ++q) {
        const CdromTimingRecord* r = timing_get((int64_t)q);
        // Sectors never flagged as delivered are left out of all the figures below, though they
        // still count in records.
        if (!r || !(r->flags & CDROM_TIMING_DELIVERED))
            continue;
        counted += 1;
        // For an early sector this unsigned difference wraps to a huge number, which is why d is
        // used solely in the branch where actual is not below scheduled.
        uint64_t d = r->actual - r->scheduled;
        if (r->actual < r->scheduled) {
            early += 1;
        } else {
            if (r->actual > r->scheduled)
                late += 1;
            else
                exact += 1;
            // Exact sectors add 0 here, and the printed average divides by late alone, so it is
            // the mean over late sectors rather than over all of them.
            late_sum += d;
            if (d > late_max)
                late_max = d;
            // Upper edges are inclusive: 64 cycles late falls in bin 1, 65 in bin 2, 5000 in bin 3
            // and 5001 in bin 4. Early sectors are in no bin.
            if (d == 0)
                bins[0] += 1;
            else if (d <= 64)
                bins[1] += 1;
            else if (d <= 1024)
                bins[2] += 1;
            else if (d <= 5000)
                bins[3] += 1;
            else
                bins[4] += 1;
        }
        // Both this delay and the exposure delay below run from the sector's actual time, not from
        // its scheduled one.
        if (r->flags & CDROM_TIMING_ARMED) {
            uint64_t a = r->irq_armed - r->actual;
            armed += 1;
            arm_sum += a;
            arm_max = a > arm_max ? a : arm_max;
        }
        if (r->flags & CDROM_TIMING_EXPOSED) {
            uint64_t e = r->intc_exposed - r->actual;
            exposed += 1;
            exp_sum += e;
            exp_max = e > exp_max ? e : exp_max;
            // Same value as kSector1x; a delay of exactly one such sector time is not counted.
            if (e > 451584)
                over += 1;
        }
        pended += (r->flags & CDROM_TIMING_PENDED) != 0;
        lost += (r->flags & CDROM_TIMING_LOST) != 0;
        refills += (r->flags & CDROM_TIMING_DMA_REFILL) != 0;
        // The earliest and latest delivery give the data span. lo starts at the maximum so the
        // first record replaces it, and the span is printed as 0 when nothing was counted, as hi -
        // lo would wrap.
        lo = r->actual < lo ? r->actual : lo;
        hi = r->actual > hi ? r->actual : hi;
    }
    uint64_t latency = 0;
    for (int i = 0; i < 5; ++i)
        latency += s_probe_cycles[i];
    if (!buf || size <= 0)
        return 0;
    // The arguments must stay in the order of the format string. Each is cast because uint64_t is
    // a different type from unsigned long long on some platforms, and %llu requires the latter.
    return std::snprintf(
        buf, (size_t)size,
        "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
        "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
        "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
        "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
        "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
        "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
        "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,"
        "\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
        (ull)s_stream_starts, (ull)records, (ull)(records > CDROM_TIMING_RECORDS ? records - CDROM_TIMING_RECORDS : 0),
        (ull)counted, (ull)exact, (ull)early, (ull)late, (ull)(late ? late_sum / late : 0), (ull)late_max,
        (ull)bins[0], (ull)bins[1], (ull)bins[2], (ull)bins[3], (ull)bins[4], (ull)armed,
        (ull)(armed ? arm_sum / armed : 0), (ull)arm_max, (ull)exposed, (ull)(exposed ? exp_sum / exposed : 0),
        (ull)exp_max, (ull)over, (ull)pended, (ull)lost, (ull)refills, (ull)(counted ? hi - lo : 0),
        (ull)(now() - s_cd_timing_reset_cycle), (ull)s_probe_count[PROBE_READ], (ull)s_probe_cycles[PROBE_READ],
        (ull)s_probe_count[PROBE_PAUSE], (ull)s_probe_cycles[PROBE_PAUSE], (ull)s_probe_count[PROBE_SEEK],
        (ull)s_probe_cycles[PROBE_SEEK], (ull)s_probe_count[PROBE_MOTOR], (ull)s_probe_cycles[PROBE_MOTOR],
        (ull)s_probe_count[PROBE_STOP], (ull)s_probe_cycles[PROBE_STOP], (ull)latency);
}

uint64_t cdrom_get_dataready_fires(void) { return g.dataready_fires; }
