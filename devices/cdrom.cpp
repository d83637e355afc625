// CD-ROM controller: the guest ports, the command processor, the interrupt
// presentation against the guest clock, and the lid.
#include "devices/cdrom.h"

#include <cstring>
#include <string>
#include <vector>

#include "devices/cdrom_internal.h"
#include "disc/disc_identity.h"
#include "devices/spu.h"
#include "host/netplay.h"
#include "machine/event_ring.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"

/* Interrupt-overwrite statistics: a response code replaced before the
 * guest acknowledged the previous one. This drive model queues responses
 * instead, so nothing writes them. */
uint32_t g_cd_overwrite_count = 0;
uint8_t g_cd_overwrite_first_prev = 0, g_cd_overwrite_first_new = 0;
uint32_t g_cd_overwrite_first_frame = 0;
uint8_t g_cd_overwrite_last_prev = 0, g_cd_overwrite_last_new = 0;
uint32_t g_cd_overwrite_last_frame = 0;

namespace kvcd {

State g;
// Divides the drive's delays; a value below 1 makes scaled_delay use g_instant_rate instead.
int32_t g_speed_divisor = 1;
int32_t g_game_div = 1;
int32_t g_instant_rate = 32;

uint64_t now() { return psx_cycle_count; }

// Meant for 0 to 99, as 59 becomes 0x59; the range is not checked, so callers reduce seconds and
// frames first.
uint8_t to_bcd(int32_t n) { return (uint8_t)((n / 10) * 16 + n % 10); }
static int32_t from_bcd(uint8_t b) { return (b & 0x0F) + 10 * (b >> 4); }
// Disc time starts 150 sectors before logical sector 0, so 00:02:00 gives 0 and times before that
// come out negative.
int32_t msf_to_lba(int32_t mm, int32_t ss, int32_t ff) { return mm * 4500 + ss * 75 + ff - 150; }

// An open image does not count as a disc while the simulated lid is open; commands that test this
// fail until the lid closes.
int32_t has_disc() { return g.iso_handle != nullptr && !g.lid.close_pending; }
int32_t slot_has_data(const Slot& s) { return s.size > 0 && s.pos < s.size; }

int32_t real_sector_time() { return (g.mode_reg & 0x80) ? kSector2x : kSector1x; }

// The 500-cycle floor keeps a high divisor from collapsing the gap between a command's first and
// second response.
int32_t scaled_delay(int32_t base)
{
    int32_t d = g_speed_divisor >= 1 ? base / g_speed_divisor : kFrameCycles / g_instant_rate;
    return d < 500 ? 500 : d;
}

// Cycles left until due, 0 once it has passed. The subtraction is unsigned, so the early return
// prevents a past time from turning into a huge distance.
static uint32_t clamp_distance(uint64_t due)
{
    uint64_t t = now();
    if (due <= t)
        return 0;
    uint64_t d = due - t;
    return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : (uint32_t)d;
}

// Requests the interrupt once per response. The latch set here stops the two presenters below from
// raising it again until a new response is queued or the guest acknowledges this one.
static void raise_irq()
{
    psx_irq_raise(PSX_IRQ_CDROM, g.irq_flag);
    g.intc_request_latched = 1;
    g.intc_latched_generation = g.irq_generation;
    event_ring_record(3, 2);
    trace('F', 0, g.irq_flag, 0);
    if (g.irq_flag == 1)
        timing_on_int1_raised();
}

// Immediate attempt made after queueing a response or running a command. If the presentation delay
// is still running it leaves the request alone, and present_cdrom_irq raises it from a later
// cdrom_advance.
static void fire_cdrom_irq()
{
    if (g.irq_flag == 0)
        return;
    if ((g.irq_flag & g.irq_enable & 7) == 0) {
        trace('f', 0, g.irq_flag, 0);
        return;
    }
    if (g.irq_present_due != 0 && now() < g.irq_present_due)
        return;
    if (g.intc_request_latched)
        return;
    raise_irq();
}

static void present_cdrom_irq()
{
    if (now() < g.irq_present_due)
        return;
    if ((g.irq_flag & g.irq_enable & 7) == 0 || g.intc_request_latched)
        return;
    raise_irq();
}

// Replaces whatever is left in the response FIFO, so unread bytes of the previous response are
// lost. Clearing the latch and moving the generation on lets the new code raise its own request,
// no sooner than kPresentDelay cycles from now. Counts above 16 are cut to the FIFO's size.
void queue_response(const uint8_t* bytes, int32_t count, uint8_t code)
{
    if (count > 16)
        count = 16;
    std::memcpy(g.response_fifo, bytes, (size_t)count);
    g.response_count = count;
    g.response_read = 0;
    g.irq_generation += 1;
    g.irq_flag = code;
    g.intc_request_latched = 0;
    g.irq_present_due = now() + kPresentDelay;
    trace('I', 0, code, 0);
    event_ring_record_aux(10, 19, code);
    fire_cdrom_irq();
}

void queue_response1(uint8_t byte, uint8_t code) { queue_response(&byte, 1, code); }

void ring_clear()
{
    for (Slot& s : g.ring) {
        s.size = 0;
        s.pos = 0;
    }
    g.ring_read = g.ring_write = 0;
}

void drop_deferred_int1()
{
    g.pending_dataready = 0;
    g.pending_dataready_stat = 0;
    g.pending_present_due = 0;
    timing_forget_pended();
}

// Ends the sector stream and forgets a data-ready interrupt not yet presented. The sector ring is
// left as it is; a caller that must discard its contents calls ring_clear too.
void stop_data_reading()
{
    g.reading = 0;
    g.read_cmd = 0;
    g.read_delay = 0;
    g.timing_next_due = 0;
    drop_deferred_int1();
    g.read_error_pending = 0;
}

// Schedules the second response of a command. There is a single slot, so arming overwrites an
// earlier one; a negative probe skips the timing record.
static void arm_pending(uint8_t cmd, uint32_t delay, int probe)
{
    g.pending.cmd = cmd;
    g.pending.active = 1;
    g.pending.phase = 1;
    g.pending.due = now() + delay;
    if (probe >= 0)
        timing_probe(probe, (int32_t)delay);
}

static void queue_lid_open()
{
    static const uint8_t resp[2] = {0x11, 0x08};
    g.stat_reg = 0x11;
    queue_response(resp, 2, 5);
}

// Reports an opened lid once no interrupt is outstanding, then closes the lid at its due time.
// With a disc, status 0x11 becomes 0x12: motor on, with the shell bit 0x10 kept so the guest can
// still see that the lid was open.
static void process_lid_state()
{
    if (g.lid_irq_pending && g.irq_flag == 0) {
        queue_lid_open();
        g.lid_irq_pending = 0;
    }
    if (g.lid.close_pending && now() >= g.lid.close_due) {
        g.lid.close_pending = 0;
        g.lid.close_due = 0;
        if (g.iso_handle)
            g.stat_reg = (uint8_t)((g.stat_reg & 0x0C) | 0x12);
        else
            g.stat_reg = (uint8_t)((g.stat_reg & 0x0E) | 0x10);
        trace('w', 0, g.iso_handle != nullptr, 0);
    }
}

static void stop_everything_audio()
{
    stop_cd_audio();
    reset_xa();
    spu_cd_audio_reset();
}

static void getid_second_response();

// Delivers the second response. Callers first check that irq_flag is 0, since queueing would
// otherwise replace a response the guest has not acknowledged.
static void process_pending()
{
    g.pending.active = 0;
    g.pending.due = 0;
    g.response_read = 0;
    g.response_count = 0;
    switch (g.pending.cmd) {
    case 0x07: g.stat_reg |= 0x02; break;
    case 0x08: g.stat_reg &= 0x1D; break;
    case 0x09: g.stat_reg &= 0xDF; break;
    case 0x0A:
    case 0x1E: break;
    // GetID builds its own answer, so it returns past the plain status response at the end.
    case 0x1A: getid_second_response(); return;
    case 0x15:
    case 0x16:
        // The seek has arrived: the stored target is used up, and the status goes from seeking
        // (0x40) to reading (0x20).
        g.setloc_seek_far = 0;
        g.setloc_pending = 0;
        g.stat_reg = (uint8_t)((g.stat_reg & 0xBF) | 0x20);
        break;
    default: return;
    }
    queue_response1(g.stat_reg, 2);
}

static void error_response(const uint8_t* bytes, int32_t n) { queue_response(bytes, n, 5); }

// The error bit goes into the response only; stat_reg is unchanged, so the next command does not
// report it again.
static void error1(uint8_t extra)
{
    uint8_t b[2] = {(uint8_t)(g.stat_reg | 0x01), extra};
    error_response(b, 2);
}

/* GetID's second response comes this many cycles after the first (the
 * drive's own average, 0x4922 to 0x4C2B measured); the controller does not
 * seek for it, so the disc speed setting leaves it alone. */
constexpr uint32_t kGetIdDelay = 0x4A00;
/* Sectors from the start of the disc searched for the boot line that
 * names the disc's serial (SYSTEM.CNF lies well inside them). */
constexpr int32_t kGetIdScanSectors = 1024;

/* The region letter of "SCEx": from the serial of the disc's boot line,
 * 'A' when the disc names none the drive knows. */
static uint8_t getid_region_letter()
{
    int32_t count = iso_sector_count(g.iso_handle);
    if (count > kGetIdScanSectors)
        count = kGetIdScanSectors;
    std::vector<uint8_t> area;
    uint8_t sector[2048];
    std::string serial;
    // Stops at the first serial found and skips sectors that cannot be read. If the loop ends
    // without one, the empty serial goes on to the region lookup.
    for (int32_t lba = 0; lba < count && serial.empty(); ++lba) {
        if (!iso_read_sector(g.iso_handle, lba, sector))
            continue;
        /* Keep the tail of the previous sector: a boot line may straddle
         * two sectors. */
        if (area.size() > 64)
            area.erase(area.begin(), area.end() - 64);
        area.insert(area.end(), sector, sector + sizeof sector);
        serial = KestrovanV4::disc_boot_serial_in(area.data(), area.size());
    }
    const std::string region = KestrovanV4::disc_region_of_serial(serial);
    if (region == "PAL")
        return 'E';
    if (region == "NTSC-J")
        return 'I';
    return 'A';
}

/* GetID's second response: INT5 for no disc and for an audio disc, else
 * a licensed Mode 2 data disc with the region string. A lid opened since
 * the first response (a disc swap) answers as a GetID sent with the lid
 * open does: the disc it would describe is no longer in the drive. */
static void getid_second_response()
{
    if (g.lid.close_pending) {
        static const uint8_t lid_open[2] = {0x11, 0x80};
        error_response(lid_open, 2);
        return;
    }
    if (!g.iso_handle) {
        static const uint8_t none[8] = {0x08, 0x40, 0, 0, 0, 0, 0, 0};
        queue_response(none, 8, 5);
        return;
    }
    if (iso_track_is_audio(g.iso_handle, 1)) {
        const uint8_t audio[8] = {(uint8_t)(g.stat_reg | 0x08), 0x90, 0, 0, 0, 0, 0, 0};
        queue_response(audio, 8, 5);
        return;
    }
    const uint8_t data[8] = {g.stat_reg, 0x00, 0x20, 0x00, 'S', 'C', 'E', getid_region_letter()};
    queue_response(data, 8, 2);
}

// Must run before stop_data_reading, which clears the reading flag it depends on. An idle drive
// pauses in 5000 cycles; otherwise the time grows with the distance from the disc's start. Sector
// 4500 gives 42596 + 1124584 = 1167180 cycles at double speed and twice that at single speed.
static int32_t pause_delay(uint8_t stat_before)
{
    int64_t l;
    if (g.reading)
        l = msf_to_lba(g.read_min, g.read_sec, g.read_sect);
    else if (stat_before & 0xA0)
        l = g.last_sector_lba;
    else
        return 5000;
    if (l < 0)
        l = 0;
    // Computed in 64 bits because the product passes the 32-bit range from about sector 50000 on.
    int64_t d = l * 42596 / 4500 + 1124584;
    if (!(g.mode_reg & 0x80))
        d *= 2;
    int32_t d32 = (int32_t)d;
    return d32 < 0 ? 0 : d32;
}

static void cmd_play(const uint8_t* p, int32_t n)
{
    if (!has_disc()) {
        queue_response1(g.stat_reg | 0x01, 5);
        return;
    }
    // Track 0 or a missing parameter means playing from the position given by Setloc.
    int32_t track = n >= 1 ? from_bcd(p[0]) : 0;
    int32_t lba;
    if (track != 0) {
        if (track > iso_track_count(g.iso_handle) || !iso_track_is_audio(g.iso_handle, track)) {
            error1(0x10);
            return;
        }
        lba = iso_track_start_lba(g.iso_handle, track);
    } else {
        lba = g.setloc_lba;
        // -1 marks that no Setloc has been seen since the reset; the raw seek time is used then,
        // and a negative result is raised to 0.
        if (lba == -1)
            lba = msf_to_lba(g.seek_min, g.seek_sec, g.seek_sect);
        if (lba < 0)
            lba = 0;
        int32_t count = iso_track_count(g.iso_handle);
        track = 0;
        // Searching from the last track down finds the one whose pregap starts at or before the
        // position, so a position inside a pregap belongs to the track that follows it.
        for (int32_t t = count; t >= 1; --t)
            if (iso_track_pregap_lba(g.iso_handle, t) <= lba) {
                track = t;
                break;
            }
        // A position outside an audio track is still acknowledged with the play bit set, but no
        // audio stream is started.
        if (track == 0 || !iso_track_is_audio(g.iso_handle, track)) {
            stop_data_reading();
            g.cdda_data_end_pending = 0;
            g.stat_reg = (uint8_t)((g.stat_reg & 0x1D) | 0x82);
            queue_response1(g.stat_reg, 3);
            return;
        }
    }
    stop_data_reading();
    spu_cd_audio_reset();
    start_cdda(track, lba);
    g.stat_reg = (uint8_t)((g.stat_reg & 0x1D) | 0x82);
    queue_response1(g.stat_reg, 3);
}

// Reports the header of the last sector read as an absolute time: sector 16 is 166 sectors in, or
// 00:02:16. Before any sector has been read it falls back to the read position, which is already
// absolute and so gets no 150 added.
static void cmd_getlocl()
{
    int32_t abs;
    if (g.last_sector_lba >= 0)
        abs = g.last_sector_lba + 150;
    else
        abs = g.read_min * 4500 + g.read_sec * 75 + g.read_sect;
    if (abs < 0)
        abs = 0;
    uint8_t r[8] = {to_bcd(abs / 4500), to_bcd(abs / 75 % 60), to_bcd(abs % 75),
                    (uint8_t)(g.last_sector_raw_mode ? g.last_sector_raw_mode : 2),
                    g.last_sector_xa_file, g.last_sector_xa_channel, g.last_sector_xa_submode,
                    g.last_sector_xa_coding};
    queue_response(r, 8, 3);
}

// Reports track, index, track-relative and absolute time. Only CD audio playback looks up a track;
// in other cases the answer is track 1 with the relative time equal to the logical position. The
// relative time is held at 0 inside a pregap.
static void cmd_getlocp()
{
    int32_t track = 1, pos, rel;
    if (g.cdda_playing) {
        track = g.cdda_track;
        pos = g.cdda_lba;
        rel = pos - iso_track_start_lba(g.iso_handle, track);
    } else {
        if (g.reading)
            pos = msf_to_lba(g.read_min, g.read_sec, g.read_sect);
        else if (g.last_sector_lba >= 0)
            pos = g.last_sector_lba;
        else
            pos = msf_to_lba(g.seek_min, g.seek_sec, g.seek_sect);
        rel = pos;
    }
    int32_t abs = pos + 150;
    if (rel < 0)
        rel = 0;
    if (abs < 0)
        abs = 0;
    uint8_t r[8] = {to_bcd(track), 0x01, to_bcd(rel / 4500), to_bcd(rel / 75 % 60), to_bcd(rel % 75),
                    to_bcd(abs / 4500), to_bcd(abs / 75 % 60), to_bcd(abs % 75)};
    queue_response(r, 8, 3);
}

// Runs one command and queues its first response. A second response still pending from an earlier
// command is cancelled, so write_command and acknowledge must keep a new command back while a
// response is unacknowledged.
static void exec_command(uint8_t cmd)
{
    trace('C', 0, cmd, 0);
    event_ring_record_aux(9, 17, cmd);
    if (g.pending.active) {
        g.pending.active = 0;
        trace('X', 0, g.pending.cmd, 0);
    }
    uint8_t p[16];
    int32_t n = g.param_count < 0 ? 0 : (g.param_count > 16 ? 16 : g.param_count);
    std::memcpy(p, g.param_fifo, 16);
    g.response_read = 0;
    g.response_count = 0;

    switch (cmd) {
    case 0x01:
        if (g.iso_handle && g.lid.close_pending)
            g.stat_reg |= 0x10;
        else if (g.iso_handle)
            g.stat_reg |= 0x02;
        else
            g.stat_reg |= 0x10;
        queue_response1(g.stat_reg, 3);
        // Cleared after the response is queued: the first GetStat after the lid closes still shows
        // the shell bit, the next one does not.
        if (!g.lid.close_pending && g.lid.clear_shell_on_getstat) {
            g.lid.clear_shell_on_getstat = 0;
            g.stat_reg &= (uint8_t)~0x10;
        }
        break;
    case 0x02:
        if (n >= 3) {
            g.seek_min = (uint8_t)from_bcd(p[0]);
            g.seek_sec = (uint8_t)from_bcd(p[1]);
            g.seek_sect = (uint8_t)from_bcd(p[2]);
            int32_t target = msf_to_lba(g.seek_min, g.seek_sec, g.seek_sect);
            int32_t from = g.last_sector_lba >= 0 ? g.last_sector_lba : g.setloc_lba;
            int32_t dist = target - from;
            // More than 16 sectors in either direction counts as a long seek, which sets the delay
            // of the following seek command. The distance is taken before setloc_lba is
            // overwritten, as that is the fallback starting point.
            g.setloc_seek_far = (dist > 16 || dist < -16) ? 1 : 0;
            g.setloc_lba = target;
            g.setloc_pending = 1;
            warm_route_on_setloc(target);
        }
        queue_response1(g.stat_reg, 3);
        break;
    case 0x03: cmd_play(p, n); break;
    case 0x06:
    case 0x1B:
        if (!has_disc()) {
            queue_response1(g.stat_reg | 0x01, 5);
            break;
        }
        // A read repeated without a new target, or with one equal to the current read position,
        // keeps the running stream; restarting would cost the guest another seek.
        if (g.reading && (!g.setloc_pending || g.setloc_lba == msf_to_lba(g.read_min, g.read_sec, g.read_sect))) {
            g.setloc_pending = 0;
        } else {
            start_read_stream(cmd);
        }
        queue_response1(g.stat_reg, 3);
        break;
    case 0x07:
        // Starting a motor that already runs is an error, with code 0x20.
        if (g.stat_reg & 0x02) {
            error1(0x20);
            break;
        }
        queue_response1(g.stat_reg, 3);
        // While XA audio streams, the delay is not shortened by the disc speed setting.
        arm_pending(cmd, g.xa_stream_active ? 30000 : (uint32_t)scaled_delay(30000), PROBE_MOTOR);
        break;
    case 0x08:
        g.stat_reg &= 0x7F;
        stop_data_reading();
        stop_everything_audio();
        // The first response still shows the motor bit; process_pending clears it for the second
        // one.
        g.stat_reg &= 0x1F;
        queue_response1(g.stat_reg, 3);
        arm_pending(cmd, (uint32_t)scaled_delay(30000), PROBE_STOP);
        break;
    case 0x09: {
        // Taken first, because the lines below clear the state that the delay is computed from.
        int32_t d = pause_delay(g.stat_reg);
        stop_data_reading();
        stop_cd_audio();
        g.stat_reg &= 0x7F;
        reset_xa();
        spu_cd_audio_reset();
        g.stat_reg &= 0x5F;
        queue_response1(g.stat_reg, 3);
        arm_pending(cmd, (uint32_t)d, PROBE_PAUSE);
        break;
    }
    case 0x0A:
        g.stat_reg &= 0x7F;
        stop_data_reading();
        stop_everything_audio();
        g.stat_reg = has_disc() ? 0x02 : 0x10;
        queue_response1(g.stat_reg, 3);
        arm_pending(cmd, 131072, -1);
        break;
    case 0x0B:
        g.cd_muted = 1;
        queue_response1(g.stat_reg, 3);
        break;
    case 0x0C:
        g.cd_muted = 0;
        queue_response1(g.stat_reg, 3);
        break;
    case 0x0D:
        if (n >= 2) {
            g.filter_file = p[0];
            g.filter_channel = p[1];
            reset_xa();
        }
        queue_response1(g.stat_reg, 3);
        break;
    case 0x0E:
        if (n >= 1) {
            g.mode_reg = p[0];
            // With XA decoding switched off, audio already decoded must go too, or it would play
            // on.
            if (!(g.mode_reg & 0x40)) {
                reset_xa();
                spu_cd_audio_reset();
            }
        }
        queue_response1(g.stat_reg, 3);
        break;
    case 0x0F: {
        uint8_t r[5] = {g.stat_reg, g.mode_reg, 0x00, g.filter_file, g.filter_channel};
        queue_response(r, 5, 3);
        break;
    }
    case 0x10: cmd_getlocl(); break;
    case 0x11: cmd_getlocp(); break;
    case 0x13: {
        int32_t tc = g.iso_handle ? iso_track_count(g.iso_handle) : 1;
        uint8_t r[3] = {g.stat_reg, 0x01, to_bcd(tc < 1 ? 1 : tc)};
        queue_response(r, 3, 3);
        break;
    }
    case 0x14: {
        if (!has_disc()) {
            error1(0x80);
            break;
        }
        int32_t t = n >= 1 ? from_bcd(p[0]) : 0;
        // 0xAA is tested as a raw byte because it is not valid BCD. It, track 0 and a missing
        // parameter all ask for the end of the disc. Only minutes and seconds are returned, so a
        // track at sector 0 answers 00:02.
        int32_t lba = (n < 1 || p[0] == 0xAA || t == 0) ? iso_sector_count(g.iso_handle)
                                                         : iso_track_start_lba(g.iso_handle, t);
        int32_t a = lba + 150;
        if (a < 0)
            a = 0;
        uint8_t r[3] = {g.stat_reg, to_bcd(a / 4500), to_bcd(a / 75 % 60)};
        queue_response(r, 3, 3);
        break;
    }
    case 0x15:
    case 0x16:
        if (!has_disc()) {
            queue_response1(g.stat_reg | 0x05, 5);
            break;
        }
        reset_xa();
        spu_cd_audio_reset();
        stop_cd_audio();
        g.stat_reg = (uint8_t)((g.stat_reg & 0x7F) | 0x40);
        queue_response1(g.stat_reg, 3);
        // At a speed divisor of 4 a long seek takes 451584 cycles; a short one gives 512, just
        // above the 500-cycle floor.
        arm_pending(cmd, (uint32_t)scaled_delay(g.setloc_seek_far ? 1806336 : 2048), PROBE_SEEK);
        break;
    case 0x19:
        if (n >= 1 && p[0] == 0x20) {
            static const uint8_t r[4] = {0x94, 0x09, 0x19, 0xC0};
            queue_response(r, 4, 3);
        } else {
            queue_response1(g.stat_reg, 3);
        }
        break;
    case 0x1A:
        /* With the lid open the drive refuses at once, always with the
         * shell-open error status whatever the status held before. */
        if (g.lid.close_pending) {
            static const uint8_t lid_open[2] = {0x11, 0x80};
            error_response(lid_open, 2);
            break;
        }
        queue_response1(g.stat_reg, 3);
        arm_pending(cmd, kGetIdDelay, -1);
        break;
    case 0x1E:
        queue_response1(g.stat_reg, 3);
        // Not scaled by the disc speed setting; about 0.9 seconds of guest time.
        arm_pending(cmd, 30000000, -1);
        break;
    default: queue_response1(g.stat_reg | 0x01, 5); break;
    }

    // Parameters belong to one command only; left in place, they would be read as the start of the
    // next command's.
    g.param_count = 0;
    fire_cdrom_irq();
    history_command('C', cmd, p, n);
}

// Copies the parked parameters back to the FIFO, where exec_command reads them, and frees the slot
// before running the command.
static void run_queued()
{
    std::memcpy(g.param_fifo, g.queued_cmd.params, 16);
    g.param_count = g.queued_cmd.count;
    uint8_t cmd = g.queued_cmd.cmd;
    std::memset(&g.queued_cmd, 0, sizeof g.queued_cmd);
    exec_command(cmd);
}

// While a response is unacknowledged the command is parked with a copy of its parameters, and the
// status port shows busy. There is one slot, so a further write replaces the parked command.
// Emptying the FIFO lets the guest write parameters again at once.
static void write_command(uint8_t cmd)
{
    if (g.irq_flag == 0) {
        exec_command(cmd);
        return;
    }
    g.queued_cmd.cmd = cmd;
    std::memcpy(g.queued_cmd.params, g.param_fifo, 16);
    g.queued_cmd.count = g.param_count < 0 ? 0 : (g.param_count > 16 ? 16 : g.param_count);
    g.queued_cmd.valid = 1;
    g.param_count = 0;
    trace('Q', 0, cmd, 0);
    history_command('Q', cmd, g.queued_cmd.params, g.queued_cmd.count);
}

// Clears the given interrupt bits and starts whatever was waiting for that, in a fixed order: lid
// open, deferred data-ready, second response, parked command. Each can set irq_flag again, which
// holds back those after it until the next acknowledge.
static void acknowledge(uint8_t v)
{
    uint8_t before = g.irq_flag;
    g.irq_flag = (uint8_t)(g.irq_flag & ~(v & 0x1F));
    // The request is released only when the last flag bit goes; a partial acknowledge leaves it
    // latched.
    if ((before & 0x1F) && !(g.irq_flag & 0x1F)) {
        g.intc_request_latched = 0;
        if (g.lid_irq_pending && g.irq_flag == 0) {
            queue_lid_open();
            g.lid_irq_pending = 0;
        }
    }
    if (v & 0x40)
        g.param_count = 0;
    ack_deferred_int1();
    // A second response that is due goes before the parked command, because exec_command would
    // cancel it.
    if (g.pending.active && now() >= g.pending.due) {
        if (g.irq_flag != 0)
            return;
        process_pending();
    }
    if (g.queued_cmd.valid && g.irq_flag == 0)
        run_queued();
}

static void reset_state(const char* path)
{
    // The open image survives the reset; overwriting the state without saving the handle would
    // leak it.
    IsoHandle keep = g.iso_handle;
    g = State{};
    g.iso_handle = keep;
    g.irq_enable = 0x1F;
    g.setloc_lba = -1;
    g.last_sector_lba = -1;
    g.bad_range_last = -2;
    g.cd_pending_vol[0] = g.cd_pending_vol[3] = 128;
    g.cd_decode_vol[0] = g.cd_decode_vol[3] = 128;
}

} // namespace kvcd

using namespace kvcd;

// Resets the controller and optionally changes the image. A null path keeps the disc already open.
// If a path cannot be opened the drive is left empty with status 0x10, and the result is still 0.
int32_t cdrom_init(const char* path)
{
    // The volumes outlive a controller reset; the rest starts afresh.
    static bool s_vols_set = false;
    uint8_t pend[4], dec[4];
    bool vols_set = s_vols_set;
    s_vols_set = true;
    std::memcpy(pend, g.cd_pending_vol, 4);
    std::memcpy(dec, g.cd_decode_vol, 4);
    reset_state(path);
    // The first call keeps the defaults from reset_state, since the values saved above are not yet
    // anything the guest has set.
    if (vols_set) {
        std::memcpy(g.cd_pending_vol, pend, 4);
        std::memcpy(g.cd_decode_vol, dec, 4);
    }
    reset_xa();
    spu_cd_audio_reset();
    accel_reset_for_init();
    g_speed_divisor = 1;
    if (path) {
        if (g.iso_handle)
            iso_close(g.iso_handle);
        g.iso_handle = iso_open(path);
    }
    g.stat_reg = g.iso_handle ? 0x02 : 0x10;
    cdrom_debug_clear_trace();
    cdrom_debug_clear_command_history();
    cdrom_debug_clear_sector_history();
    trace('N', 0, g.iso_handle != nullptr, 0);
    return 0;
}

int32_t cdrom_has_disc(void) { return has_disc(); }

// Port reads have side effects: the response and data ports each consume a byte. An exhausted FIFO
// and an unknown address read as 0.
uint32_t cdrom_read(uint32_t address)
{
    uint32_t v = 0;
    switch (address) {
    case 0x1F801800: {
        const Slot& s = g.ring[g.ring_read];
        v = g.index_reg & 3;
        if (g.param_count == 0)
            v |= 0x08;
        if (g.param_count < 16)
            v |= 0x10;
        if (g.response_read < g.response_count)
            v |= 0x20;
        // Data is offered only while the guest's request bit is set. An empty current slot with
        // the ring indices apart counts as starvation.
        if (g.request_reg & 0x80) {
            if (slot_has_data(s))
                v |= 0x40;
            else if (g.ring_read != g.ring_write)
                g.ring_starved += 1;
        }
        if (g.queued_cmd.valid)
            v |= 0x80;
        break;
    }
    case 0x1F801801:
        if (g.response_read < g.response_count)
            v = g.response_fifo[g.response_read++];
        break;
    case 0x1F801802: {
        Slot& s = g.ring[g.ring_read];
        if (g.request_reg & 0x80) {
            if (slot_has_data(s))
                v = s.data[s.pos++];
            else if (g.ring_read != g.ring_write)
                g.ring_starved += 1;
        }
        break;
    }
    case 0x1F801803:
        // The upper three bits of the flag register read as ones, so a pending code 3 is seen as
        // 0xE3.
        v = (g.index_reg & 1) ? (uint32_t)(g.irq_flag | 0xE0) : g.irq_enable;
        break;
    default: break;
    }
    trace('R', address, v, 1);
    return v;
}

void cdrom_write(uint32_t address, uint32_t value)
{
    uint8_t v = (uint8_t)value;
    trace('W', address, v, 1);
    switch (address) {
    case 0x1F801800: g.index_reg = v & 3; break;
    case 0x1F801801:
        if (g.index_reg == 0)
            write_command(v);
        else if (g.index_reg == 3)
            g.cd_pending_vol[3] = v;
        break;
    case 0x1F801802:
        switch (g.index_reg) {
        case 0:
            if (g.param_count < 16)
                g.param_fifo[g.param_count++] = v;
            break;
        case 1: g.irq_enable = v & 0x1F; break;
        case 2: g.cd_pending_vol[0] = v; break;
        default: g.cd_pending_vol[2] = v; break;
        }
        break;
    case 0x1F801803:
        switch (g.index_reg) {
        case 0:
            g.request_reg = v;
            // Dropping the request rewinds the current slot, so the next request reads that sector
            // from its first byte.
            if (!(v & 0x80))
                g.ring[g.ring_read].pos = 0;
            break;
        case 1: acknowledge(v); break;
        case 2: g.cd_pending_vol[1] = v; break;
        default:
            // The four volumes are staged as they are written and take effect together here, so
            // the decoder does not mix with a half-updated set.
            if (v & 0x20)
                std::memcpy(g.cd_decode_vol, g.cd_pending_vol, 4);
            break;
        }
        break;
    default: break;
    }
}

// Tells how far guest time can run before this controller needs attention: 0 means now, 0xFFFFFFFF
// means nothing is scheduled or the CD line is not in the mask. It should cover the same events
// that cdrom_advance handles.
uint32_t cdrom_cycles_to_irq(uint32_t line_mask)
{
    if (!(line_mask & 0x04))
        return 0xFFFFFFFFu;
    uint32_t r;
    // Once raised, the interrupt waits for the guest's acknowledge: that is
    // no event of ours, so the answer is the next thing that really happens.
    if ((g.irq_flag & g.irq_enable & 7) && !g.intc_request_latched) {
        r = clamp_distance(g.irq_present_due);
        if (g.pending.active && now() < g.pending.due) {
            uint32_t d = clamp_distance(g.pending.due);
            if (d < r)
                r = d;
        }
    } else {
        r = 0xFFFFFFFFu;
        if (g.pending.active) {
            // A second response that is due but blocked by an unacknowledged interrupt adds no
            // event; the guest's acknowledge will release it.
            if (now() < g.pending.due)
                r = clamp_distance(g.pending.due);
            else if (g.irq_flag == 0)
                r = 0;
        }
    }
    if (g.pending_present_due != 0) {
        uint32_t d = clamp_distance(g.pending_present_due);
        if (d < r)
            r = d;
    }
    if (g.queued_cmd.valid && g.irq_flag == 0)
        r = 0;
    if (g.reading) {
        // A hold on the consumer side takes the place of the sector timer; read_delay counts only
        // when no hold is reported.
        uint32_t hold = consumer_wait_remaining();
        if (hold != 0xFFFFFFFFu) {
            if (hold < r)
                r = hold;
        } else if (g.read_delay > 0 && (uint32_t)g.read_delay < r) {
            r = (uint32_t)g.read_delay;
        } else if (g.read_delay <= 0 && r != 0) {
            // An overdue sector answers 1 rather than 0, so time still moves forward before the
            // next check.
            r = 1;
        }
    }
    return r;
}

// Moves the drive on to the current guest time. Responses due by the clock come first, then a
// parked command, then the data and audio streams, which consume the given cycles. The order keeps
// a due second response from being cancelled by the parked command.
void cdrom_advance(uint32_t cycles)
{
    process_lid_state();
    present_cdrom_irq();
    bool pending_blocked = false;
    if (g.pending.active && now() >= g.pending.due) {
        if (g.irq_flag != 0)
            pending_blocked = true;
        else
            process_pending();
    }
    if (!pending_blocked && g.queued_cmd.valid && g.irq_flag == 0)
        run_queued();
    deliver_deferred_int1();
    read_stream_advance(cycles);
    process_cdda_stream(cycles);
    // Repeated because the steps above may have queued a response; one already due would otherwise
    // wait for the next call.
    process_lid_state();
    present_cdrom_irq();
}

// One tick is about a millisecond at the console's 33.8688 MHz clock.
void cdrom_tick(void) { cdrom_advance(33868); }

// Simulates opening the lid and closing it kLidCloseDelay cycles later with the image still
// attached. The lid interrupt is sent at once if none is outstanding; otherwise it waits for the
// acknowledge or the next advance, so the guest does not lose the earlier response.
void debug_force_cd_reinsert(void)
{
    g.stat_reg &= 0x7F;
    stop_data_reading();
    stop_everything_audio();
    g.stat_reg = 0x11;
    g.lid.close_pending = 1;
    g.lid.clear_shell_on_getstat = 1;
    g.lid.close_due = now() + kLidCloseDelay;
    if (g.irq_flag == 0)
        queue_lid_open();
    else
        g.lid_irq_pending = 1;
    trace('O', 0, kLidCloseDelay, 0);
}

// Swaps the image and lets the guest see it as a lid opening. Returns 0 with the current disc
// untouched when the path is empty, netplay is active or the new image cannot be opened.
int32_t cdrom_replace_disc(const char* path)
{
    if (!path || !*path || psx_netplay_active())
        return 0;
    IsoHandle h = iso_open(path);
    if (!h)
        return 0;
    g.stat_reg &= 0x7F;
    stop_data_reading();
    stop_everything_audio();
    // Withdraws the data request and empties the ring, so the guest cannot go on reading sectors
    // of the old disc.
    g.request_reg &= 0x7F;
    ring_clear();
    drop_deferred_int1();
    IsoHandle old = g.iso_handle;
    g.iso_handle = h;
    debug_force_cd_reinsert();
    // Closed last, once the streams have stopped and the state points at the new image.
    if (old)
        iso_close(old);
    trace('W', 0, (uint32_t)iso_sector_count(h), (uint8_t)iso_track_count(h));
    return 1;
}
