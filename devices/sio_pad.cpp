// The controller on port 1 as the game sees it through SIO0: a digital pad
// or an analog pad with configuration mode, rumble and a mode lock.
#include "devices/sio_internal.h"

#include <cstring>

// Answers the serial port one byte at a time, taking each byte the game sends through a three-step
// state machine: address, command, reply. The command byte builds the whole reply in pad_response,
// and later bytes fetch it one by one while also being read as parameters. Parameters change the
// mode, lock and rumble settings, so they shape later replies and not the one already built. The
// host side writes the same globals directly to set buttons, sticks and connection, and only port
// 0 has any effect there.
int32_t pad_state = 0;
int32_t pad_active_logical = 0;
uint8_t pad_current_cmd = 0;
uint8_t pad_response[34];
uint8_t pad_response_len = 0;
uint8_t pad_response_idx = 0;
uint8_t pad_connected = 0;
// A set bit means released, so 0xFFFF is a pad with nothing pressed.
uint16_t pad_buttons = 0xFFFF;
// Order is left x, left y, right x, right y, with 0x80 as the centre.
uint8_t pad_stick[4] = {0x80, 0x80, 0x80, 0x80};
uint8_t pad_analog = 0;
// -1 means no request; 0 or 1 is the host's wanted pad_analog value, held until an address byte
// may apply it.
int8_t pad_type_req = -1;
uint8_t pad_in_config = 0;
uint8_t analog_mode_locked = 0;
uint8_t pad_supports_config = 1;
// Entry n says what parameter byte n + 2 of a poll drives: 0 the small motor, 1 the large one,
// other values nothing.
uint8_t pad_rumble_map[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
uint8_t pad_rumble_small = 0;
uint8_t pad_rumble_large = 0;
int32_t g_pad_legacy_cfg = 0;
int32_t sio_multitap_analog_hack = 0;

enum { PAD_WAIT_ADDRESS = 0, PAD_WAIT_COMMAND = 1, PAD_REPLY = 2 };

static void pad_settings_defaults(void)
{
    pad_connected = 0;
    pad_buttons = 0xFFFF;
    std::memset(pad_stick, 0x80, sizeof pad_stick);
    pad_analog = 0;
    pad_type_req = -1;
    pad_in_config = 0;
    analog_mode_locked = 0;
    pad_supports_config = 1;
    std::memset(pad_rumble_map, 0xFF, sizeof pad_rumble_map);
    pad_rumble_small = 0;
    pad_rumble_large = 0;
}

// Leaves settings, config mode and the old bytes in pad_response alone. With the length at 0,
// those bytes can't be sent.
void sio_pad_end_exchange(void)
{
    pad_state = PAD_WAIT_ADDRESS;
    pad_response_len = 0;
    pad_response_idx = 0;
    pad_current_cmd = 0;
}

void sio_pad_init(void)
{
    sio_pad_end_exchange();
    pad_active_logical = 0;
    pad_settings_defaults();
}

// Config mode wins over the analog flag. The low digit counts 16-bit words after the 5A byte: 0x41
// has one (4 bytes in all), 0x73 and 0xF3 have three (8 bytes).
static uint8_t pad_identifier(void)
{
    if (pad_in_config)
        return 0xF3;
    return pad_analog ? 0x73 : 0x41;
}

// There is no bounds check: len must fit the 34 bytes of pad_response. Callers here pass 4 or 8.
static void reply_set(uint8_t len, const uint8_t* bytes)
{
    std::memcpy(pad_response, bytes, len);
    pad_response_len = len;
}

static void reply_config(uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7)
{
    const uint8_t r[8] = {0xF3, 0x5A, b2, b3, b4, b5, b6, b7};
    reply_set(8, r);
}

/* Identifier, 5A, buttons, and in the long form the sticks. */
static void reply_poll(uint8_t id, int long_form)
{
    // Buttons go out low byte first, so 0xFFFE is sent as FE FF. The right stick precedes the
    // left, unlike the order in pad_stick.
    const uint8_t r[8] = {
        id, 0x5A, (uint8_t)(pad_buttons & 0xFF), (uint8_t)(pad_buttons >> 8),
        pad_stick[2], pad_stick[3], pad_stick[0], pad_stick[1],
    };
    reply_set(long_form ? 8 : 4, r);
}

static int reply_fixed_config(uint8_t cmd)
{
    switch (cmd) {
    case 0x44:
    case 0x4F:
        reply_config(0, 0, 0, 0, 0, 0);
        return 1;
    case 0x45:
        reply_config(0x03, pad_analog ? 1 : 0, 0x01, 0x02, 0x01, 0x00);
        return 1;
    case 0x46:
        reply_config(0x00, 0x00, 0x01, 0x02, 0x00, 0x0A);
        return 1;
    case 0x47:
        reply_config(0x00, 0x00, 0x02, 0x00, 0x01, 0x00);
        return 1;
    case 0x4C:
        reply_config(0x00, 0x00, 0x00, 0x04, 0x00, 0x00);
        return 1;
    case 0x4D:
        // The map is copied now, before the parameters of this same command overwrite it, so the
        // game reads back the previous map.
        reply_config(pad_rumble_map[0], pad_rumble_map[1], pad_rumble_map[2], pad_rumble_map[3],
                     pad_rumble_map[4], pad_rumble_map[5]);
        return 1;
    default:
        return 0;
    }
}

/* Builds the reply to command byte cmd; 0 when the pad refuses it. */
static int pad_choose_reply(uint8_t cmd)
{
    if (cmd == 0x42) {
        reply_poll(pad_identifier(), pad_analog || pad_in_config);
        return 1;
    }
    if (!pad_supports_config)
        return 0;
    // In this mode the config commands are answered without entering config mode first, and
    // pad_in_config is not changed by 0x43.
    if (g_pad_legacy_cfg) {
        switch (cmd) {
        case 0x43:
        case 0x4D:
            reply_config(0, 0, 0, 0, 0, 0);
            return 1;
        case 0x45:
        case 0x46:
        case 0x47:
        case 0x4C:
            return reply_fixed_config(cmd);
        default:
            return 0;
        }
    }
    // Outside config mode this reply looks like a normal poll. Even the 4-byte digital form is
    // long enough to reach index 2, where the enter flag is read.
    if (cmd == 0x43) {
        if (pad_in_config)
            reply_config(0, 0, 0, 0, 0, 0);
        else
            reply_poll(pad_identifier(), pad_analog);
        return 1;
    }
    if (!pad_in_config)
        return 0;
    return reply_fixed_config(cmd);
}

// i is the reply index that goes out with b. Index 1 pairs with the 5A byte, so parameters start
// at index 2; a 4-byte reply takes only indices 2 and 3.
static void pad_apply_parameter(uint8_t i, uint8_t b)
{
    switch (pad_current_cmd) {
    case 0x42:
        if (i >= 2 && i <= 7) {
            // With a map of 00 01 FF FF FF FF, a poll carrying FF 80 at indices 2 and 3 sets small
            // to FF and large to 80.
            uint8_t motor = pad_rumble_map[i - 2];
            if (motor == 0)
                pad_rumble_small = b;
            else if (motor == 1)
                pad_rumble_large = b;
        }
        break;
    case 0x4D:
        if (i >= 2 && i <= 7)
            pad_rumble_map[i - 2] = b;
        break;
    case 0x43:
        // 1 enters config mode and any other value leaves it. The reply in progress keeps its
        // form; the next command sees the change.
        if (!g_pad_legacy_cfg && i == 2 && pad_active_logical == 0)
            pad_in_config = b == 1;
        break;
    case 0x44:
        if (g_pad_legacy_cfg || pad_active_logical != 0)
            break;
        if (i == 2) {
            pad_analog = b == 1;
            // Drops a waiting host request, which would otherwise undo the game's choice at a
            // later address byte.
            pad_type_req = -1;
        } else if (i == 3) {
            if (b == 3)
                analog_mode_locked = 1;
            else if (b == 2)
                analog_mode_locked = 0;
        }
        break;
    default:
        break;
    }
}

void pad_process_byte(uint8_t b)
{
    uint8_t answer = 0xFF;
    int ack = 0;
    switch (pad_state) {
    case PAD_WAIT_ADDRESS:
        // The type changes only between exchanges, so a reply never switches form midway. While
        // config mode or the lock is on, the request stays waiting.
        if (pad_type_req != -1 && !pad_in_config && !analog_mode_locked) {
            pad_analog = (uint8_t)pad_type_req;
            pad_type_req = -1;
        }
        // Testing the slot first also keeps the shift within range.
        if (b == 0x01 && selected_slot < 2 && (pad_connected >> selected_slot) & 1u) {
            pad_active_logical = (int32_t)selected_slot;
            pad_state = PAD_WAIT_COMMAND;
            ack = 1;
        }
        break;
    case PAD_WAIT_COMMAND:
        // Byte 0 of the reply leaves with the command byte itself, so the next byte to fetch is 1.
        pad_response_idx = 1;
        if (pad_active_logical == 0 && (pad_connected & 1u) && pad_choose_reply(b)) {
            pad_current_cmd = b;
            answer = pad_response[0];
            pad_state = PAD_REPLY;
            ack = 1;
        } else {
            sio_pad_end_exchange();
        }
        break;
    case PAD_REPLY: {
        uint8_t i = pad_response_idx;
        // Must run before the reply is finished, because ending the exchange clears
        // pad_current_cmd and the last byte may be a parameter.
        pad_apply_parameter(i, b);
        if (i < pad_response_len) {
            answer = pad_response[i];
            pad_response_idx = (uint8_t)(i + 1);
            // The last byte gets no acknowledge. For a 4-byte reply, indices 1 and 2 acknowledge
            // and index 3 ends the exchange.
            if (i + 1 < pad_response_len)
                ack = 1;
            else
                sio_pad_end_exchange();
        } else {
            sio_pad_end_exchange();
        }
        break;
    }
    default:
        sio_pad_end_exchange();
        break;
    }
    sio_rx_data = answer;
    sio_stat |= 7u;
    if (ack)
        sio_stat |= 0x0080u;
}

/* ---- host side ---- */

void sio_set_pad_state(uint16_t buttons) { pad_buttons = buttons; }

void sio_set_pad_state_slot(int32_t port, uint16_t buttons)
{
    if (port == 0)
        pad_buttons = buttons;
}

// Takes effect at once, regardless of the lock or config mode, and cancels a waiting type request.
void sio_set_pad_analog(int32_t port, int32_t analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    if (port != 0)
        return;
    pad_type_req = -1;
    pad_analog = analog != 0;
    sio_set_pad_sticks(port, lx, ly, rx, ry);
}

void sio_set_pad_sticks(int32_t port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    if (port != 0)
        return;
    pad_stick[0] = lx;
    pad_stick[1] = ly;
    pad_stick[2] = rx;
    pad_stick[3] = ry;
}

void sio_request_pad_type(int32_t port, int32_t analog)
{
    if (port != 0)
        return;
    int8_t want = analog != 0 ? 1 : 0;
    // Asking for the type already in use cancels any earlier request instead of queuing one.
    pad_type_req = want == (int8_t)pad_analog ? (int8_t)-1 : want;
}

void sio_set_pad_connected(int32_t port, int32_t connected)
{
    if (port != 0)
        return;
    if (connected) {
        pad_connected |= 1u;
    } else {
        pad_connected &= (uint8_t)~1u;
        // Stops both motor levels, but the rumble map survives unplugging.
        pad_rumble_small = 0;
        pad_rumble_large = 0;
    }
}

void sio_connect_pad(int32_t port)
{
    if (port == 0)
        pad_connected |= 1u;
}

void sio_set_pad_config_capable(int32_t port, int32_t capable)
{
    if (port != 0)
        return;
    pad_supports_config = capable != 0;
    if (!capable) {
        pad_in_config = 0;
        pad_rumble_small = 0;
        pad_rumble_large = 0;
    }
}

void sio_set_legacy_cfg(int32_t on)
{
    // Cleared on each call, even if the mode stays the same. Legacy handling of 0x43 can't clear
    // the flag, so one left set would keep polls answering with 0xF3.
    pad_in_config = 0;
    g_pad_legacy_cfg = on != 0;
}

int32_t sio_get_legacy_cfg(void) { return g_pad_legacy_cfg; }
uint16_t sio_get_pad_buttons(void) { return pad_buttons; }
uint16_t sio_get_pad_buttons_slot(int32_t port) { return port == 0 ? pad_buttons : 0xFFFF; }
int32_t sio_get_pad_connected(int32_t port) { return port == 0 ? (pad_connected & 1) : 0; }
int32_t sio_get_pad_analog(int32_t port) { return port == 0 ? pad_analog : 0; }

void sio_get_pad_sticks(int32_t port, uint8_t* out4)
{
    if (!out4)
        return;
    if (port == 0)
        std::memcpy(out4, pad_stick, 4);
    else
        std::memset(out4, 0x80, 4);
}

// Either output may be null. An unplugged pad or another port reads as both motors off.
void sio_get_pad_rumble(int32_t port, uint8_t* out_small, uint8_t* out_large)
{
    int live = port == 0 && (pad_connected & 1u);
    if (out_small)
        *out_small = live ? pad_rumble_small : 0;
    if (out_large)
        *out_large = live ? pad_rumble_large : 0;
}

void sio_netplay_canonicalize_session_pads(void)
{
    sio_pad_end_exchange();
    selected_slot = 0;
    pad_active_logical = 0;
    std::memset(pad_response, 0, sizeof pad_response);
    // Only a pad selection is released; a card that holds the bus keeps it.
    if (active_device == SIO_DEV_PAD)
        active_device = SIO_DEV_NONE;
    pad_settings_defaults();
    // Must follow the defaults, which unplug the pad.
    pad_connected = 1;
}

/* No multitap is ever plugged in. */
void sio_set_multitap(int32_t) {}
void sio_set_multitap_port(int32_t, int32_t) {}
int32_t sio_get_multitap(void) { return 0; }
int32_t sio_get_multitap_port(int32_t) { return 0; }
int32_t sio_pad_on_multitap(int32_t) { return 0; }
void sio_set_multitap_analog(int32_t on) { sio_multitap_analog_hack = on != 0; }
int32_t sio_get_multitap_analog(void) { return sio_multitap_analog_hack; }
