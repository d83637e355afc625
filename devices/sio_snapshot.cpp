// SIO0 snapshot section: registers, pad and card state machines with the
// cards' saved progress, the pacing engine, the interrupt context and the
// rumble state. The card images live in their files, not here.
#include "devices/sio_internal.h"
#include "states/pst_stream.h"

#include <cstring>

/* ---- cursor helpers (a null cur only counts) ---- */

static int w_bytes(PstStream* s, const void* p, uint32_t n)
{
    if (s->cur) {
        if ((uint64_t)(s->end - s->cur) < n)
            return 0;
        std::memcpy(s->cur, p, n);
        s->cur += n;
    }
    s->size += n;
    return 1;
}

static int w_u8(PstStream* s, uint8_t v) { return w_bytes(s, &v, 1); }

static int w_u16(PstStream* s, uint16_t v)
{
    const uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    return w_bytes(s, b, 2);
}

static int w_u32(PstStream* s, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return w_bytes(s, b, 4);
}

static int r_bytes(PstStream* s, void* p, uint32_t n)
{
    if (!s->cur || (uint64_t)(s->end - s->cur) < n)
        return 0;
    std::memcpy(p, s->cur, n);
    s->cur += n;
    s->size += n;
    return 1;
}

static uint8_t r_u8(PstStream* s, int* ok)
{
    uint8_t v = 0;
    *ok &= r_bytes(s, &v, 1);
    return v;
}

static uint16_t r_u16(PstStream* s, int* ok)
{
    uint8_t b[2] = {0, 0};
    *ok &= r_bytes(s, b, 2);
    return (uint16_t)(b[0] | (b[1] << 8));
}

static uint32_t r_u32(PstStream* s, int* ok)
{
    uint8_t b[4] = {0, 0, 0, 0};
    *ok &= r_bytes(s, b, 4);
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

/* ---- emitters ---- */

static int sio_snap_emit_regs(PstStream* s)
{
    return w_u8(s, sio_tx_data) && w_u8(s, sio_rx_data) && w_u16(s, sio_stat) && w_u16(s, sio_mode) &
           w_u16(s, sio_ctrl) && w_u16(s, sio_baud);
}

static int sio_snap_emit_pads(PstStream* s)
{
    return w_u8(s, pad_analog) && w_u8(s, pad_connected) && w_u32(s, (uint32_t)pad_state) &
           w_u32(s, selected_slot) && w_bytes(s, pad_response, 8) && w_u8(s, pad_response_len) &
           w_u8(s, pad_response_idx) && w_u8(s, pad_current_cmd) && w_u8(s, pad_in_config) &
           w_u16(s, (uint16_t)(int16_t)pad_type_req);
}

static int sio_w_mcslot(PstStream* s, const McSlotProgress* m)
{
    return w_u32(s, (uint32_t)m->state) && w_u8(s, m->cmd) && w_u16(s, m->sector) && w_u8(s, m->sector_msb) &
           w_u8(s, m->sector_lsb) && w_bytes(s, m->data, 128) && w_u32(s, (uint32_t)m->data_idx) &
           w_u8(s, m->checksum) && w_u8(s, m->flag);
}

static int sio_snap_emit_mc(PstStream* s)
{
    return w_u32(s, (uint32_t)mc_state) && w_u32(s, mc_slot) && w_u8(s, mc_cmd) && w_u16(s, mc_sector) &
           w_u8(s, mc_sector_msb) && w_u8(s, mc_sector_lsb) && w_bytes(s, mc_data, 128) &
           w_u32(s, (uint32_t)mc_data_idx) && w_u8(s, mc_checksum) && w_u8(s, mc_flag) &
           sio_w_mcslot(s, &mc_slots[0]) && sio_w_mcslot(s, &mc_slots[1]) && w_u32(s, active_device);
}

static int sio_snap_emit_fsm_pace(PstStream* s)
{
    return w_u32(s, (uint32_t)g_sio_timing_active) && w_u32(s, (uint32_t)sio_shift_active) &
           w_u8(s, sio_shift_byte) && w_u32(s, (uint32_t)sio_shift_remaining) &
           w_u32(s, (uint32_t)sio_tx_buffered) && w_u8(s, sio_tx_buffer) &
           w_u32(s, (uint32_t)sio_shift_ack_irq_en) && w_u32(s, (uint32_t)sio_tx_buffer_ack_irq_en) &
           w_u32(s, (uint32_t)sio_pending_ack) && w_u32(s, (uint32_t)sio_ack_remaining) &
           w_u32(s, (uint32_t)sio_pending_ack_irq_en) && w_u32(s, sio_bus_owner) && w_u32(s, sio_bus_byte_index) &
           w_u32(s, (uint32_t)sio_irq_pending) && w_u32(s, (uint32_t)sio_irq_countdown) &
           w_u32(s, (uint32_t)sio_ack_visible_reads);
}

static int sio_snap_emit_fsm_meta(PstStream* s)
{
    return w_u8(s, sio_irq_pending_source) && w_u8(s, sio_irq_pending_slot) && w_u8(s, sio_irq_pending_delay) &
           w_u8(s, sio_irq_pending_mc_state) && w_u32(s, sio_irq_pending_byte_seq);
}

static int sio_snap_emit_rumble(PstStream* s)
{
    return w_bytes(s, pad_rumble_map, 6) && w_u8(s, pad_rumble_small) && w_u8(s, pad_rumble_large);
}

/* Runs every emitter; ends (when given) receives the size after each part. */
static int sio_snap_emit_all(PstStream* s, uint32_t* ends)
{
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
    if (ends)
        ends[4] = (uint32_t)s->size;
    return ok;
}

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

void sio_snapshot_write(uint8_t* buffer)
{
    if (!buffer)
        return;
    PstStream s = {buffer, buffer + sio_snapshot_bytes(), 0};
    sio_snap_emit_all(&s, nullptr);
}

/* ---- reader ---- */

#define SNAP_OFF_MC_DATA_IDX 175u
#define SNAP_OFF_SLOT1 181u
#define SNAP_OFF_SLOT2 324u
#define SNAP_SLOT_DATA_IDX 137u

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
    *ok &= r_bytes(s, m->data, 128);
    m->data_idx = (int32_t)r_u32(s, ok);
    m->checksum = r_u8(s, ok);
    m->flag = r_u8(s, ok);
}

int32_t sio_snapshot_read(const uint8_t* bytes, uint32_t size)
{
    uint32_t full = sio_snapshot_bytes();
    if (!bytes || (size != full && size != SIO_SNAPSHOT_BYTES_NO_RUMBLE))
        return 0;
    if (!data_indices_valid(bytes))
        return 0;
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
    pad_active_logical = selected_slot < 2 ? (int32_t)selected_slot : -1;
    ok &= r_bytes(&s, pad_response, 8);
    pad_response_len = r_u8(&s, &ok);
    pad_response_idx = r_u8(&s, &ok);
    pad_current_cmd = r_u8(&s, &ok);
    pad_in_config = r_u8(&s, &ok);
    pad_type_req = (int8_t)(uint8_t)r_u16(&s, &ok);
    if (pad_response_len > 8)
        sio_pad_end_exchange();

    mc_state = (int32_t)r_u32(&s, &ok);
    mc_slot = r_u32(&s, &ok);
    mc_cmd = r_u8(&s, &ok);
    mc_sector = r_u16(&s, &ok);
    mc_sector_msb = r_u8(&s, &ok);
    mc_sector_lsb = r_u8(&s, &ok);
    ok &= r_bytes(&s, mc_data, 128);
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
    sio_trace_seq = sio_irq_pending_byte_seq;

    if (size == SIO_SNAPSHOT_BYTES_NO_RUMBLE) {
        static const uint8_t default_map[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(pad_rumble_map, default_map, 6);
        pad_rumble_small = 0;
        pad_rumble_large = 0;
        return ok;
    }
    ok &= r_bytes(&s, pad_rumble_map, 6);
    pad_rumble_small = r_u8(&s, &ok);
    pad_rumble_large = r_u8(&s, &ok);
    return ok && s.cur == s.end;
}
