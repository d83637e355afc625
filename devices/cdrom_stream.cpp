// CD-ROM read stream: sector timing, the sector ring behind the data FIFO
// and DMA channel 3, the deferred data-ready interrupt, the speed controls.
#include <cstdio>
#include <cstring>

#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "devices/spu.h"
#include "host/host_frame.h"
#include "machine/dma.h"
#include "machine/event_ring.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "platform/env.h"

namespace kvcd {

static int32_t s_bisect_log = -1;
// First LBA of the current run of unreadable sectors. With g.bad_range_last it lets
// report_unreadable print one line for a run instead of one per sector.
static int32_t s_bad_range_first = -2;

static int32_t dma_cdrom_transfer_active() { return g_dma_cur_ch == 3; }

// A pended data-ready interrupt blocks even during DMA. An unacknowledged interrupt alone does not
// block while channel 3 is the running channel, because the guest is then still taking data.
int32_t guest_ready()
{
    if (g.pending_dataready)
        return 0;
    if (g.irq_flag != 0 && !dma_cdrom_transfer_active())
        return 0;
    return 1;
}

// The base is two sector times. It stays at real speed when XA audio is streaming or either 0x48
// mode bit is set; otherwise the warm route or the speed scaling replaces it.
static int32_t first_sector_delay()
{
    int32_t d = 2 * real_sector_time();
    if (!g.xa_stream_active && !(g.mode_reg & 0x48))
        d = warm_route_active() ? warm_route_delay() : scaled_delay(d);
    return d;
}

// Drops what an earlier stream left behind, then latches the seek position and arms the countdown.
// Setting g.reading is what lets read_stream_advance act.
void start_read_stream(uint8_t cmd)
{
    g.request_reg &= 0x7F;
    stop_cd_audio();
    ring_clear();
    drop_deferred_int1();
    g.read_error_pending = 0;
    g.stat_reg &= 0x7F;
    // The decoder history and the SPU's CD input are reset together, so the first XA sector of
    // this read does not continue from old samples.
    if (g.mode_reg & 0x40) {
        reset_xa();
        spu_cd_audio_reset();
    }
    g.read_cmd = cmd;
    g.setloc_pending = 0;
    g.read_min = g.seek_min;
    g.read_sec = g.seek_sec;
    g.read_sect = g.seek_sect;
    int32_t d = first_sector_delay();
    g.read_delay = d;
    g.stat_reg |= 0x20;
    // read_delay is the countdown that triggers the sector; this absolute stamp only tells the
    // timing record when the sector was due.
    g.timing_next_due = now() + (uint64_t)d;
    g.reading = 1;
    timing_probe(PROBE_READ, d);
    event_ring_record_aux(9, 18, (uint32_t)d);
    if (platform_env_cached(&s_bisect_log, "PSX_RB_CD_BISECT", platform_env_flag)) {
        // A due time already past is shown as 0, since the unsigned subtraction would wrap.
        uint32_t present = g.irq_present_due > now() ? (uint32_t)(g.irq_present_due - now()) : 0;
        std::fprintf(stderr,
                     "kestrovan: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                     "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                     (unsigned long long)now(), interrupts_get_cycles_since_vblank(), d, g.mode_reg,
                     g_speed_divisor, cmd, msf_to_lba(g.read_min, g.read_sec, g.read_sect), g.read_min,
                     g.read_sec, g.read_sect, g.irq_flag, (int)present);
        std::fflush(stderr);
    }
}

// The position is held in binary, not BCD, with 75 sectors to a second: 00:59:74 is followed by
// 01:00:00.
static void advance_read_position()
{
    if (++g.read_sect >= 75) {
        g.read_sect = 0;
        if (++g.read_sec >= 60) {
            g.read_sec = 0;
            g.read_min += 1;
        }
    }
}

static void store_last_sector_meta(int32_t size, uint8_t raw_mode, uint8_t file, uint8_t channel, uint8_t submode,
                                   uint8_t coding, uint8_t have_raw)
{
    g.last_sector_size = size;
    g.last_sector_raw_mode = raw_mode;
    g.last_sector_xa_file = file;
    g.last_sector_xa_channel = channel;
    g.last_sector_xa_submode = submode;
    g.last_sector_xa_coding = coding;
    g.last_sector_frame = (uint32_t)s_frame_count;
    g.last_sector_mode = g.mode_reg;
    g.last_sector_have_raw = have_raw;
}

// Reads and files one sector: 1 when it went to the ring, 0 when it was
// audio, -1 when the image could not give it.
static int32_t read_sector_at(int32_t mm, int32_t ss, int32_t ff)
{
    int32_t lba = msf_to_lba(mm, ss, ff);
    static uint8_t raw[2352];
    // User data starts after 12 sync, 4 header and 8 subheader bytes. The cooked read below fills
    // the same place, so later code uses one pointer for both.
    uint8_t* user = raw + 24;
    uint8_t hmode = 0, file = 0, channel = 0, submode = 0, coding = 0, have_raw = 0;
    if (g.iso_handle) {
        if (iso_read_raw_sector(g.iso_handle, lba, raw, 2352)) {
            hmode = raw[15];
            if (hmode == 2) {
                file = raw[16];
                channel = raw[17];
                submode = raw[18];
                coding = raw[19];
            }
            have_raw = 1;
        } else {
            // The buffer is static, so the previous sector's header must be wiped. hmode stays 0
            // on this path, which also keeps the sector from being taken as XA audio.
            std::memset(raw, 0, sizeof raw);
            if (!iso_read_sector(g.iso_handle, lba, user))
                return -1;
        }
    } else {
        // With no image mounted the sector is all zeros and is still delivered as data, not as a
        // read error.
        std::memset(raw, 0, sizeof raw);
    }
    trace('S', 0, (uint32_t)lba, 0);

    int32_t xa_taken = maybe_deliver_xa_audio(raw, lba, hmode, file, channel, submode, coding);
    int32_t audio = xa_taken;
    // With mode bit 0x08 set, a mode 2 sector whose submode has both 0x44 bits is kept from the
    // guest even when it was not played, for example one the file/channel filter rejected.
    if (!audio && (g.mode_reg & 0x08) && hmode == 2 && (submode & 0x44) == 0x44)
        audio = 1;
    if (audio) {
        std::memcpy(g.last_sector_buffer, user, 2048);
        std::memset(g.last_sector_buffer + 2048, 0, kSlotBytes - 2048);
        g.last_sector_lba = lba;
        store_last_sector_meta(2048, hmode, file, channel, submode, coding, have_raw);
        history_sector(lba, 2048, user, hmode, file, channel, submode, coding, have_raw, 0, (uint8_t)xa_taken);
        trace('s', 0, (uint32_t)file << 24 | (uint32_t)channel << 16 | (uint32_t)submode << 8 | coding, 0);
        return 0;
    }

    // The new sector goes in the slot after the last written one, whether or not the guest has
    // emptied it; unread data lost this way is counted.
    int32_t idx = (g.ring_write + 1) % kRingSlots;
    Slot& s = g.ring[idx];
    if (slot_has_data(s))
        g.ring_dropped += 1;
    std::memset(s.data, 0, kSlotBytes);
    if (!(g.mode_reg & 0x20)) {
        std::memcpy(s.data, user, 2048);
        s.size = 2048;
    } else if (have_raw) {
        // Everything after the 12 sync bytes: 2352 - 12 = 2340.
        std::memcpy(s.data, raw + 12, 2340);
        s.size = 2340;
    } else {
        // Without raw data the header is rebuilt from the position and the 8 subheader bytes stay
        // zero, giving 4 + 8 + 2048 = 2060 bytes.
        s.data[0] = to_bcd(mm);
        s.data[1] = to_bcd(ss);
        s.data[2] = to_bcd(ff);
        s.data[3] = 2;
        std::memcpy(s.data + 12, user, 2048);
        s.size = 2060;
    }
    s.pos = 0;
    g.ring_write = idx;
    std::memcpy(g.last_sector_buffer, s.data, (size_t)s.size);
    burst_note_sector();
    if (warm_route_active())
        warm_route_count_sector();
    g.last_sector_lba = lba;
    store_last_sector_meta(s.size, hmode, file, channel, submode, coding, have_raw);
    history_sector(lba, s.size, s.data, hmode, file, channel, submode, coding, have_raw, 1, 0);
    return 1;
}

// The drive cannot read the sector: the guest gets the drive's read error
// (INT5, seek-error status) instead of zeros dressed up as good data, and
// the stream stops as a real drive's does.
static void report_unreadable(int32_t lba)
{
    // The + 1 lets the next sector in sequence extend the run: failures at 1000, 1001 and 1002
    // print only for 1000.
    if (!(lba >= s_bad_range_first && lba <= g.bad_range_last + 1)) {
        std::fprintf(stderr, "kestrovan: cdrom: unreadable sector at LBA %d; answering a read error\n", lba);
        s_bad_range_first = lba;
    }
    g.bad_range_last = lba;
    g.reading = 0;
    g.read_cmd = 0;
    g.read_delay = 0;
    g.timing_next_due = 0;
    g.stat_reg &= (uint8_t)~0x20;
    // If an interrupt is still unacknowledged the error waits, and deliver_deferred_int1 sends it
    // once the flag is clear.
    if (g.irq_flag == 0)
        queue_response1((uint8_t)(g.stat_reg | 0x05), 5);
    else
        g.read_error_pending = 1;
}

static void next_delay()
{
    int32_t w;
    if (g.xa_stream_active || (g.mode_reg & 0x48)) {
        w = real_sector_time();
    } else if (warm_route_active()) {
        w = warm_route_delay();
    } else {
        w = g_speed_divisor >= 1 ? real_sector_time() / g_speed_divisor : kFrameCycles / g_instant_rate;
        if (w < 500)
            w = 500;
    }
    // Adding keeps the overshoot of the last countdown, so the average rate holds: -300 plus 10000
    // gives 9700. A debt larger than a whole interval is forgotten.
    g.read_delay += w;
    if (g.read_delay <= 0)
        g.read_delay = w;
}

// Delivers at most one sector per call, however large n is. While the consumer wait holds, the
// countdown stands still.
void read_stream_advance(uint32_t n)
{
    if (!g.reading)
        return;
    if (consumer_wait_holds(n))
        return;
    if (n > 0)
        g.read_delay -= (int32_t)n;
    if (g.read_delay > 0)
        return;

    int32_t lba = msf_to_lba(g.read_min, g.read_sec, g.read_sect);
    timing_open(g.timing_next_due ? g.timing_next_due : now(), lba);
    // Sampled before the sector is read, so the choice between firing and pending rests on the
    // state at arrival.
    bool owed = g.irq_flag != 0;
    if (!owed && slot_has_data(g.ring[g.ring_read]))
        trace('O', 0, (uint32_t)g.ring[g.ring_read].pos, 0);
    int32_t r = read_sector_at(g.read_min, g.read_sec, g.read_sect);
    if (r < 0) {
        report_unreadable(lba);
        return;
    }
    // Audio sectors move the position too, but a failed read returns above and leaves it on the
    // bad sector.
    advance_read_position();
    if (r == 1) {
        g.ring_read = g.ring_write;
        if (!owed) {
            queue_response1(g.stat_reg, 1);
            g.dataready_fires += 1;
            timing_flag(CDROM_TIMING_DELIVERED);
            timing_mark_armed();
        } else if (dma_cdrom_transfer_active()) {
            // The guest is still transferring, so the new slot simply continues its data and no
            // further interrupt is raised or pended.
            timing_flag(CDROM_TIMING_DELIVERED | CDROM_TIMING_DMA_REFILL);
        } else {
            timing_flag(CDROM_TIMING_DELIVERED | CDROM_TIMING_PENDED);
            // Only one interrupt can be pended; a newer sector takes its place and the older
            // notice is counted as lost.
            if (g.pending_dataready) {
                g.int1_lost += 1;
                trace('P', 0, (uint32_t)g.last_sector_lba, 0);
                timing_flag_pended(CDROM_TIMING_LOST);
            }
            g.pending_dataready = 1;
            g.pending_dataready_stat = g.stat_reg;
            g.pending_dataready_slot = g.ring_write;
            g.int1_pended += 1;
            timing_mark_pended();
        }
    }
    g.accel_block_accum = 0;
    next_delay();
    g.timing_next_due = now() + (uint64_t)g.read_delay;
}

// Presents the pended interrupt 500 cycles after the acknowledge. A due time already set is kept,
// so repeated acknowledges do not push it back.
void ack_deferred_int1()
{
    if (g.pending_dataready && g.pending_present_due == 0)
        g.pending_present_due = now() + 500;
}

void deliver_deferred_int1()
{
    if (g.read_error_pending && g.irq_flag == 0) {
        g.read_error_pending = 0;
        queue_response1((uint8_t)(g.stat_reg | 0x05), 5);
    }
    if (g.pending_present_due == 0 || now() < g.pending_present_due)
        return;
    // Cleared even if the flag is set again; the interrupt then stays pended until another
    // acknowledge schedules it.
    g.pending_present_due = 0;
    if (g.pending_dataready && g.irq_flag == 0) {
        // Later sectors may have moved ring_read, so it goes back to the sector this interrupt
        // announces.
        g.ring_read = g.pending_dataready_slot;
        g.pending_dataready = 0;
        queue_response1(g.pending_dataready_stat, 1);
        g.dataready_fires += 1;
        timing_arm_pended();
    }
}

} // namespace kvcd

using namespace kvcd;

// Ready needs request bit 0x80 and a full word left in the slot. An empty slot while newer ones
// exist is counted as starvation.
int32_t cdrom_dma_ready(void)
{
    const Slot& s = g.ring[g.ring_read];
    if ((g.request_reg & 0x80) && s.size > 0 && s.size - s.pos >= 4)
        return 1;
    if (!slot_has_data(s) && g.ring_read != g.ring_write)
        g.ring_starved += 1;
    return 0;
}

// Takes four bytes, low byte first. With fewer than four left it returns 0 and does not move the
// position.
uint32_t cdrom_dma_read(void)
{
    Slot& s = g.ring[g.ring_read];
    if (s.size - s.pos < 4 || s.size <= 0)
        return 0;
    const uint8_t* p = s.data + s.pos;
    uint32_t w = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    s.pos += 4;
    static int32_t s_dma_trace = -1;
    if (platform_env_cached(&s_dma_trace, "PSX_CD_DMA_TRACE", platform_env_flag))
        trace('D', 0, w, 4);
    return w;
}

int32_t cdrom_dma_sector_word_count(void)
{
    const Slot& s = g.ring[g.ring_read];
    // Rounded up to whole words: 2048 bytes give 512, 2060 give 515 and 2340 give 585. An empty
    // slot answers from the mode's sector size.
    if (s.size > 0)
        return (s.size + 3) / 4;
    return (g.mode_reg & 0x20) ? 585 : 512;
}

int32_t cdrom_get_setloc_lba(void) { return g.setloc_lba; }
int32_t cdrom_get_delivered_lba(void) { return g.last_sector_lba; }
void cdrom_set_speed(int32_t divisor) { g_speed_divisor = divisor; }
// Only stored here; it takes effect when cdrom_notify_game_started copies it to g_speed_divisor.
void cdrom_set_game_speed(int32_t divisor) { g_game_div = divisor; }

int32_t cdrom_notify_game_started(void)
{
    g_speed_divisor = g_game_div;
    return g_speed_divisor;
}

// Kept within 1 to 4096 because next_delay divides by it.
void cdrom_set_instant_rate(int32_t rate) { g_instant_rate = rate <= 0 ? 1 : (rate > 4096 ? 4096 : rate); }
int32_t cdrom_get_instant_rate(void) { return g_instant_rate; }
