// SIO0 snapshot section: registers, pad and card state machines with the
// cards' saved progress, the pacing engine, the interrupt context and the
// rumble state. The card images live in their files, not here.
#include "devices/sio_internal.h"
#include "states/pst_stream.h"

#include <cstring>

/* ---- readers that fold failure into one flag, so a field list reads
 * straight through and is judged once at the end ---- */

static uint8_t r_u8(PstStream* s, int* ok)
{
    // Starts at zero so a read that stores nothing yields 0. The result is folded in with a
    // bitwise and, so ok stays 1 only while each read returns a value with bit 0 set.
    uint8_t v = 0;
    *ok &= pst_read_u8(s, &v);
    return v;
}

static uint16_t r_u16(PstStream* s, int* ok)
{
    uint16_t v = 0;
    *ok &= pst_read_u16(s, &v);
    return v;
}

static uint32_t r_u32(PstStream* s, int* ok)
{
    uint32_t v = 0;
    *ok &= pst_read_u32(s, &v);
    return v;
}

/* ---- emitters ---- */

static int sio_snap_emit_regs(PstStream* s)
{
    return pst_write_u8(s, sio_tx_data) && pst_write_u8(s, sio_rx_data) && pst_write_u16(s, sio_stat) && pst_write_u16(s, sio_mode) &
           pst_write_u16(s, sio_ctrl) && pst_write_u16(s, sio_baud);
}

static int sio_snap_emit_pads(PstStream* s)
{
    // Only the first 8 of the 34 response bytes are saved, which covers the longest reply the pad
    // code builds. The type request is widened with its sign, so -1 is stored as FFFF.
    return pst_write_u8(s, pad_analog) && pst_write_u8(s, pad_connected) && pst_write_u32(s, (uint32_t)pad_state) &
           pst_write_u32(s, selected_slot) && pst_write_bytes(s, pad_response, 8) && pst_write_u8(s, pad_response_len) &
           pst_write_u8(s, pad_response_idx) && pst_write_u8(s, pad_current_cmd) && pst_write_u8(s, pad_in_config) &
           pst_write_u16(s, (uint16_t)(int16_t)pad_type_req);
}

// One slot takes 143 bytes, the distance between the two slot offsets used by the reader's check.
// Changing a field here means changing sio_r_mcslot and those offsets too.
static int sio_w_mcslot(PstStream* s, const McSlotProgress* m)
{
    return pst_write_u32(s, (uint32_t)m->state) && pst_write_u8(s, m->cmd) && pst_write_u16(s, m->sector) && pst_write_u8(s, m->sector_msb) &
           pst_write_u8(s, m->sector_lsb) && pst_write_bytes(s, m->data, 128) && pst_write_u32(s, (uint32_t)m->data_idx) &
           pst_write_u8(s, m->checksum) && pst_write_u8(s, m->flag);
}

static int sio_snap_emit_mc(PstStream* s)
{
    return pst_write_u32(s, (uint32_t)mc_state) && pst_write_u32(s, mc_slot) && pst_write_u8(s, mc_cmd) && pst_write_u16(s, mc_sector) &
           pst_write_u8(s, mc_sector_msb) && pst_write_u8(s, mc_sector_lsb) && pst_write_bytes(s, mc_data, 128) &
           pst_write_u32(s, (uint32_t)mc_data_idx) && pst_write_u8(s, mc_checksum) && pst_write_u8(s, mc_flag) &
           sio_w_mcslot(s, &mc_slots[0]) && sio_w_mcslot(s, &mc_slots[1]) && pst_write_u32(s, active_device);
}

// Holds the bytes in flight: the one being shifted, the one buffered behind it, and the countdowns
// for acknowledge and interrupt. Times are stored as remaining counts.
static int sio_snap_emit_fsm_pace(PstStream* s)
{
    return pst_write_u32(s, (uint32_t)g_sio_timing_active) && pst_write_u32(s, (uint32_t)sio_shift_active) &
           pst_write_u8(s, sio_shift_byte) && pst_write_u32(s, (uint32_t)sio_shift_remaining) &
           pst_write_u32(s, (uint32_t)sio_tx_buffered) && pst_write_u8(s, sio_tx_buffer) &
           pst_write_u32(s, (uint32_t)sio_shift_ack_irq_en) && pst_write_u32(s, (uint32_t)sio_tx_buffer_ack_irq_en) &
           pst_write_u32(s, (uint32_t)sio_pending_ack) && pst_write_u32(s, (uint32_t)sio_ack_remaining) &
           pst_write_u32(s, (uint32_t)sio_pending_ack_irq_en) && pst_write_u32(s, sio_bus_owner) && pst_write_u32(s, sio_bus_byte_index) &
           pst_write_u32(s, (uint32_t)sio_irq_pending) && pst_write_u32(s, (uint32_t)sio_irq_countdown) &
           pst_write_u32(s, (uint32_t)sio_ack_visible_reads);
}

static int sio_snap_emit_fsm_meta(PstStream* s)
{
    return pst_write_u8(s, sio_irq_pending_source) && pst_write_u8(s, sio_irq_pending_slot) && pst_write_u8(s, sio_irq_pending_delay) &
           pst_write_u8(s, sio_irq_pending_mc_state) && pst_write_u32(s, sio_irq_pending_byte_seq);
}

static int sio_snap_emit_rumble(PstStream* s)
{
    return pst_write_bytes(s, pad_rumble_map, 6) && pst_write_u8(s, pad_rumble_small) && pst_write_u8(s, pad_rumble_large);
}

/* Runs every emitter; ends (when given) receives the size after each part. */
static int sio_snap_emit_all(PstStream* s, uint32_t* ends)
{
    // Parts are joined with a bitwise and, so a failed part does not stop the ones after it from
    // running.
    int ok = sio_snap_emit_regs(s);
    if (ends)
        ends[0] = (uint32_t)s->size;
    ok &= sio_snap_emit_pads(s);
    if (ends)
        ends[1] = (uint32_t)s->size;
    ok &= sio_snap_emit_mc(s);
    if (ends)
        ends[2] = (uint32_t)s->size;
    ok &= sio_snap_emit_fsm_pace(s);
    if (ends)
        ends[3] = (uint32_t)s->size;
    ok &= sio_snap_emit_fsm_meta(s);
    ok &= sio_snap_emit_rumble(s);
    // Six emitters give five ends, as the interrupt context and rumble share the last. By field
    // widths the ends are 10, 34, 471, 529 and 545.
    if (ends)
        ends[4] = (uint32_t)s->size;
    return ok;
}

// Measures by running the emitters on a stream with no buffer and reading the size it has counted,
// so the size follows the field lists by itself. Each write must report success here too, or the
// rest of its chain is skipped and the size comes out short.
uint32_t sio_snapshot_bytes(void)
{
    PstStream s = {nullptr, nullptr, 0};
    sio_snap_emit_all(&s, nullptr);
    return (uint32_t)s.size;
}

void sio_snapshot_section_ends(uint32_t out_ends[5])
{
    PstStream s = {nullptr, nullptr, 0};
    sio_snap_emit_all(&s, out_ends);
}

// The caller must supply at least sio_snapshot_bytes() bytes, since no length is passed in.
// Returns the bytes written, or 0 for a null buffer or a failed write.
int32_t sio_snapshot_write(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    PstStream s = {buffer, buffer + sio_snapshot_bytes(), 0};
    return sio_snap_emit_all(&s, nullptr) ? (int32_t)s.size : 0;
}

/* ---- reader ---- */

#define SNAP_OFF_MC_DATA_IDX 175u
// Offsets are fixed sums of the fields before them. The registers take 10 bytes, the pad 24 and
// the card fields up to its index 141, giving 175; the index, checksum and flag add 6, giving 181;
// one slot of 143 more gives 324.
#define SNAP_OFF_SLOT1 181u
#define SNAP_OFF_SLOT2 324u
// Within a slot: state 4, cmd 1, sector 2, its two halves 2, data 128.
#define SNAP_SLOT_DATA_IDX 137u

// Builds the value bytewise, so p needs no alignment and the host's byte order doesn't matter: 80
// 00 00 00 gives 128. The casts come before the shifts so a high top byte does not overflow a
// signed int.
static int32_t le_i32_at(const uint8_t* p)
{
    return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
}

/* The card code indexes its 128-byte sector buffer with these; a section
 * carrying anything outside 0..128 is not one this port wrote. */
static int data_indices_valid(const uint8_t* bytes)
{
    const uint32_t offs[3] = {SNAP_OFF_MC_DATA_IDX, SNAP_OFF_SLOT1 + SNAP_SLOT_DATA_IDX,
                              SNAP_OFF_SLOT2 + SNAP_SLOT_DATA_IDX};
    for (uint32_t off : offs) {
        int32_t v = le_i32_at(bytes + off);
        // 128 is allowed as the position just past the last byte. FF FF FF FF reads as -1 and is
        // refused.
        if (v < 0 || v > 128)
            return 0;
    }
    return 1;
}

static void sio_r_mcslot(PstStream* s, McSlotProgress* m, int* ok)
{
    m->state = (int32_t)r_u32(s, ok);
    m->cmd = r_u8(s, ok);
    m->sector = r_u16(s, ok);
    m->sector_msb = r_u8(s, ok);
    m->sector_lsb = r_u8(s, ok);
    *ok &= pst_read_bytes(s, m->data, 128);
    m->data_idx = (int32_t)r_u32(s, ok);
    m->checksum = r_u8(s, ok);
    m->flag = r_u8(s, ok);
}

// Loads straight into the live globals in the order the section is laid out, so each line depends
// on all reads before it. The size and index checks come first and leave the state untouched when
// they refuse; a read that fails later returns 0 with some fields already replaced.
int32_t sio_snapshot_read(const uint8_t* bytes, uint32_t size)
{
    uint32_t full = sio_snapshot_bytes();
    // Two lengths are accepted: the full section, and the shorter one without the rumble block.
    // This must precede the index check, which reads at fixed offsets up to byte 464.
    if (!bytes || (size != full && size != SIO_SNAPSHOT_BYTES_NO_RUMBLE))
        return 0;
    if (!data_indices_valid(bytes))
        return 0;
    // The const is cast away only to fit the stream type; the stream is used for reads alone.
    PstStream s = {(uint8_t*)bytes, (uint8_t*)bytes + size, 0};
    int ok = 1;

    sio_tx_data = r_u8(&s, &ok);
    sio_rx_data = r_u8(&s, &ok);
    sio_stat = r_u16(&s, &ok);
    sio_mode = r_u16(&s, &ok);
    sio_ctrl = r_u16(&s, &ok);
    sio_baud = r_u16(&s, &ok);

    pad_analog = r_u8(&s, &ok);
    pad_connected = r_u8(&s, &ok);
    pad_state = (int32_t)r_u32(&s, &ok);
    selected_slot = r_u32(&s, &ok);
    // Not stored in the section, so it is rebuilt from the slot. An out-of-range slot gives -1,
    // which the pad code refuses at the command byte.
    pad_active_logical = selected_slot < 2 ? (int32_t)selected_slot : -1;
    ok &= pst_read_bytes(&s, pad_response, 8);
    pad_response_len = r_u8(&s, &ok);
    pad_response_idx = r_u8(&s, &ok);
    pad_current_cmd = r_u8(&s, &ok);
    pad_in_config = r_u8(&s, &ok);
    // Keeps the low byte of the widened value, so FFFF becomes -1 again.
    pad_type_req = (int8_t)(uint8_t)r_u16(&s, &ok);
    // Only 8 response bytes were restored, so a longer length would send stale ones. The exchange
    // is dropped and the pad waits for a new address; the rest of the section still loads.
    if (pad_response_len > 8)
        sio_pad_end_exchange();

    mc_state = (int32_t)r_u32(&s, &ok);
    mc_slot = r_u32(&s, &ok);
    mc_cmd = r_u8(&s, &ok);
    mc_sector = r_u16(&s, &ok);
    mc_sector_msb = r_u8(&s, &ok);
    mc_sector_lsb = r_u8(&s, &ok);
    ok &= pst_read_bytes(&s, mc_data, 128);
    mc_data_idx = (int32_t)r_u32(&s, &ok);
    mc_checksum = r_u8(&s, &ok);
    mc_flag = r_u8(&s, &ok);
    sio_r_mcslot(&s, &mc_slots[0], &ok);
    sio_r_mcslot(&s, &mc_slots[1], &ok);
    active_device = r_u32(&s, &ok);

    g_sio_timing_active = (int32_t)r_u32(&s, &ok);
    sio_shift_active = (int32_t)r_u32(&s, &ok);
    sio_shift_byte = r_u8(&s, &ok);
    sio_shift_remaining = (int32_t)r_u32(&s, &ok);
    sio_tx_buffered = (int32_t)r_u32(&s, &ok);
    sio_tx_buffer = r_u8(&s, &ok);
    sio_shift_ack_irq_en = (int32_t)r_u32(&s, &ok);
    sio_tx_buffer_ack_irq_en = (int32_t)r_u32(&s, &ok);
    sio_pending_ack = (int32_t)r_u32(&s, &ok);
    sio_ack_remaining = (int32_t)r_u32(&s, &ok);
    sio_pending_ack_irq_en = (int32_t)r_u32(&s, &ok);
    sio_bus_owner = r_u32(&s, &ok);
    sio_bus_byte_index = r_u32(&s, &ok);
    sio_irq_pending = (int32_t)r_u32(&s, &ok);
    sio_irq_countdown = (int32_t)r_u32(&s, &ok);
    sio_ack_visible_reads = (int32_t)r_u32(&s, &ok);

    sio_irq_pending_source = r_u8(&s, &ok);
    sio_irq_pending_slot = r_u8(&s, &ok);
    sio_irq_pending_delay = r_u8(&s, &ok);
    sio_irq_pending_mc_state = r_u8(&s, &ok);
    sio_irq_pending_byte_seq = r_u32(&s, &ok);
    // The trace counter has no field of its own and resumes from the sequence number of the last
    // completed byte.
    sio_trace_seq = sio_irq_pending_byte_seq;

    if (size == SIO_SNAPSHOT_BYTES_NO_RUMBLE) {
        // With no saved map, the first poll parameter drives the small motor and the second the
        // large one. This differs from the power-on map, which is all FF and drives neither.
        static const uint8_t default_map[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(pad_rumble_map, default_map, 6);
        pad_rumble_small = 0;
        pad_rumble_large = 0;
        return ok;
    }
    ok &= pst_read_bytes(&s, pad_rumble_map, 6);
    pad_rumble_small = r_u8(&s, &ok);
    pad_rumble_large = r_u8(&s, &ok);
    // Success also requires that the reads used up the whole section, which catches a field list
    // here that has drifted from the emitters.
    return ok && s.cur == s.end;
}
