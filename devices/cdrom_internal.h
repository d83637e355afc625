// State shared by the CD-ROM controller's source files. Not part of the
// public interface: everything here belongs to devices/cdrom*.cpp.
#ifndef KESTROVAN_DEVICES_CDROM_INTERNAL_H
#define KESTROVAN_DEVICES_CDROM_INTERNAL_H

#include <cstdint>

#include "devices/cdrom.h"
#include "disc/disc_reader.h"

namespace kvcd {

constexpr int kSlotBytes = 2340;
constexpr int kRingSlots = 8;
constexpr uint32_t kPresentDelay = 5000;
constexpr uint32_t kLidCloseDelay = 67737600;
constexpr int32_t kFrameCycles = 564480;
constexpr int32_t kSector1x = 451584;
constexpr int32_t kSector2x = 225792;

struct Slot {
    uint8_t data[kSlotBytes];
    int32_t size;
    int32_t pos;
};

struct Pending {
    uint8_t cmd;
    int32_t active;
    int32_t phase;
    uint64_t due;
};

struct Queued {
    uint8_t cmd;
    uint8_t params[16];
    int32_t count;
    int32_t valid;
};

struct Lid {
    uint64_t close_due;
    uint8_t close_pending;
    uint8_t clear_shell_on_getstat;
};

// Everything the controller keeps. One instance for the process.
struct State {
    IsoHandle iso_handle;
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t param_fifo[16];
    int32_t param_count;
    uint8_t response_fifo[16];
    int32_t response_count, response_read;
    uint64_t irq_present_due;
    int32_t intc_request_latched, irq_generation, intc_latched_generation;
    Pending pending;
    Queued queued_cmd;
    Lid lid;
    int32_t lid_irq_pending;
    uint8_t seek_min, seek_sec, seek_sect;
    int32_t setloc_lba = -1;
    int32_t setloc_pending, setloc_seek_far;
    uint8_t filter_file, filter_channel, cd_muted;
    uint8_t cd_pending_vol[4], cd_decode_vol[4];

    // read stream
    int32_t reading;
    uint8_t read_cmd;
    int32_t read_min, read_sec, read_sect;
    int32_t read_delay;
    uint64_t timing_next_due;
    Slot ring[kRingSlots];
    int32_t ring_write, ring_read;
    uint64_t ring_dropped, ring_starved;
    uint8_t pending_dataready, pending_dataready_stat;
    int32_t pending_dataready_slot;
    uint64_t pending_present_due;
    uint64_t int1_pended, int1_lost, dataready_fires;
    // last delivered sector
    int32_t last_sector_lba = -1;
    int32_t last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode, last_sector_have_raw, last_sector_raw_mode;
    uint8_t last_sector_xa_file, last_sector_xa_channel, last_sector_xa_submode, last_sector_xa_coding;
    uint8_t last_sector_buffer[kSlotBytes];
    // unreadable sectors
    int32_t read_error_pending;
    int32_t bad_range_last;

    // XA and CD-DA
    int32_t xa_stream_active;
    uint8_t xa_stream_file, xa_stream_channel, xa_stream_coding;
    int32_t xa_hist_l[2], xa_hist_r[2];
    int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending;
    uint64_t cdda_sectors_played;

    // load acceleration
    int32_t accel_block_accum;
    uint64_t accel_consumer_waits, accel_consumer_wait_cycles;
};

extern State g;
extern int32_t g_speed_divisor;
extern int32_t g_game_div;
extern int32_t g_instant_rate;

// controller
uint64_t now();
void queue_response(const uint8_t* bytes, int32_t count, uint8_t code);
void queue_response1(uint8_t byte, uint8_t code);
void trace(uint8_t kind, uint32_t addr, uint32_t val, uint8_t width);
int32_t scaled_delay(int32_t base);
int32_t real_sector_time();
int32_t msf_to_lba(int32_t mm, int32_t ss, int32_t ff);
uint8_t to_bcd(int32_t n);
int32_t has_disc();
void stop_data_reading();
void ring_clear();
void drop_deferred_int1();
int32_t slot_has_data(const Slot& s);

// read stream
void start_read_stream(uint8_t cmd);
void read_stream_advance(uint32_t n);
void deliver_deferred_int1();
void ack_deferred_int1();
int32_t guest_ready();

// XA and CD-DA
int32_t maybe_deliver_xa_audio(const uint8_t* raw, int32_t lba, uint8_t mode, uint8_t file, uint8_t channel,
                               uint8_t submode, uint8_t coding);
void process_cdda_stream(uint32_t n);
void reset_xa();
void stop_cd_audio();
void start_cdda(int32_t track, int32_t lba);
// Applies the guest's CD volume matrix to interleaved stereo frames.
void apply_volume(int16_t* frames, int32_t count);
// Decodes one XA sector into interleaved stereo 44100 Hz frames; returns
// the number of output frames (0 for an unsupported coding).
int32_t xa_decode_sector(const uint8_t* raw, uint8_t coding, int16_t* out);

// load acceleration
void accel_reset_routes();
/* Machine start: the routes as above, no boost, no bursts, the probe
 * switch read again. */
void accel_reset_for_init();
void warm_route_on_setloc(int32_t lba);
int32_t warm_route_active();
int32_t warm_route_delay();
void warm_route_count_sector();
// 1 when the consumer waits hold the stream for this step.
int32_t consumer_wait_holds(uint32_t n);
// Distance to the end of a running consumer wait, or 0xFFFFFFFF.
uint32_t consumer_wait_remaining();
void burst_note_sector();

// diagnostics
void timing_open(uint64_t scheduled, int32_t lba);
void timing_flag(uint8_t flags);
void timing_mark_armed();
void timing_mark_pended();
void timing_flag_pended(uint8_t flags);
void timing_arm_pended();
void timing_forget_pended();
void timing_on_int1_raised();
void timing_probe(int which, int32_t delay);
void history_command(uint8_t kind, uint8_t cmd, const uint8_t* params, int32_t count);
void history_sector(int32_t lba, int32_t size, const uint8_t* bytes, uint8_t raw_mode, uint8_t file, uint8_t channel,
                    uint8_t submode, uint8_t coding, uint8_t have_raw, uint8_t data_delivered, uint8_t xa_delivered);
enum { PROBE_READ = 0, PROBE_PAUSE, PROBE_SEEK, PROBE_MOTOR, PROBE_STOP };

} // namespace kvcd

#endif
