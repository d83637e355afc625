// Gamepad state to the PS1 pad: button words through a controller map and
// sticks through the DualShock conversion.
#include <cmath>

#include "input/pad_sample.h"
#include "platform/sdl_input.h"

// Samples an SDL gamepad through a controller map and yields an active-low 16-bit button word and
// four stick bytes centred on 0x80. The button word and the digital sticks both test their sources
// with source_active against a threshold in raw axis units. pad_sticks_for looks up the player's
// map and threshold, and stick_from_entries then either sends a real stick through
// psx_stick_to_dualshock or builds a digital one from buttons. Nothing is remembered between
// calls.
void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t* out_x,
                            uint8_t* out_y)
{
    *out_x = *out_y = 0x80;
    if (deadzone >= 32767)
        return;
    const double dz = deadzone < 0 ? 0.0 : (double)deadzone;
    const double fx = (double)x, fy = (double)y;
    const double m = std::sqrt(fx * fx + fy * fy);
    if (!(m > dz))
        return;
    const double a = anti_deadzone < 0 ? 0.0 : (anti_deadzone > 32767 ? 32767.0 : (double)anti_deadzone);
    // Rescales the distance past the deadzone to 0..1, so output does not jump at the edge. With
    // deadzone 8000, anti-deadzone 0 and x = 20000, y = 0, t is 12000/24767 = 0.4845, the scaled x
    // is 15876 and the byte is (15876 + 32768) >> 8 = 190.
    double t = ((m < 32767.0 ? m : 32767.0) - dz) / (32767.0 - dz);
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    // Dividing by m gives one factor for both axes, which keeps the stick's direction. The m > dz
    // test above has already ruled out m = 0.
    const double scale = (a + (32767.0 - a) * t) / m;
    const auto to_byte = [](double v) {
        double r = std::round(v);  // halves away from zero
        r = r < -32768.0 ? -32768.0 : (r > 32767.0 ? 32767.0 : r);
        return (uint8_t)(((int32_t)r + 32768) >> 8);
    };
    *out_x = to_byte(fx * scale);
    *out_y = to_byte(fy * scale);
}

int32_t player_threshold(const PlayerInput& player)
{
    return player.deadzone >= 1 ? player.deadzone : controller_deadzone;
}

static bool source_active(SDL_Gamepad* pad, const PsxButtonSource& s, int32_t t)
{
    if (s.kind == PSX_BUTTON_SOURCE_BUTTON)
        return SDL_GetGamepadButton(pad, s.index);
    const int32_t v = SDL_GetGamepadAxis(pad, s.index);
    return s.kind == PSX_BUTTON_SOURCE_AXIS_POS ? v > t : v < -t;
}

uint16_t controller_pad_buttons(const PsxControllerMap& map, SDL_Gamepad* gamepad, bool analog, int32_t threshold)
{
    // No gamepad reads as nothing pressed, since a pressed button is a cleared bit.
    if (!gamepad)
        return 0xFFFFu;
    const int32_t t = threshold > 0 ? threshold : controller_deadzone;
    uint16_t word = 0xFFFFu;
    for (const PsxButtonMap& e : map) {
        for (const PsxButtonSource& s : e.sources) {
            // In analog mode the sticks are sticks: only triggers act as buttons.
            if (analog && s.kind != PSX_BUTTON_SOURCE_BUTTON && s.index < 4)
                continue;
            if (source_active(gamepad, s, t)) {
                word &= (uint16_t)~e.mask;
                if (!analog)
                    word &= (uint16_t)~e.dpad_mask;
                // One active source is enough to press the entry, so the rest are not polled.
                break;
            }
        }
    }
    return word;
}

static bool entry_is_axis(const PsxButtonMap& e, int32_t kind, int32_t axis)
{
    return e.sources.size() == 1 && e.sources[0].kind == kind && e.sources[0].index == axis;
}

static bool entry_active(SDL_Gamepad* pad, const PsxButtonMap& e, int32_t t)
{
    for (const PsxButtonSource& s : e.sources)
        if (source_active(pad, s, t))
            return true;
    return false;
}

// One stick from its four entries: the real stick when they are exactly
// its four half-axes, else a digital stick driven by whatever they name.
static void stick_from_entries(SDL_Gamepad* pad, const PsxControllerMap& map, int up, int axis_x, int32_t t,
                               uint8_t* x, uint8_t* y)
{
    const PsxButtonMap& e_up = map[up];
    const PsxButtonMap& e_down = map[up + 1];
    const PsxButtonMap& e_left = map[up + 2];
    const PsxButtonMap& e_right = map[up + 3];
    const int axis_y = axis_x + 1;
    // A remapped, extra or missing source on any of the four directions sends the whole stick down
    // the digital path.
    if (entry_is_axis(e_up, PSX_BUTTON_SOURCE_AXIS_NEG, axis_y) &&
        entry_is_axis(e_down, PSX_BUTTON_SOURCE_AXIS_POS, axis_y) &&
        entry_is_axis(e_left, PSX_BUTTON_SOURCE_AXIS_NEG, axis_x) &&
        entry_is_axis(e_right, PSX_BUTTON_SOURCE_AXIS_POS, axis_x)) {
        psx_stick_to_dualshock(SDL_GetGamepadAxis(pad, axis_x), SDL_GetGamepadAxis(pad, axis_y), t,
                               controller_anti_deadzone, x, y);
        return;
    }
    *x = *y = 0x80;
    // Right is tested after left and down after up, so when opposites are held together, right and
    // down win.
    if (entry_active(pad, e_left, t))
        *x = 0x00;
    if (entry_active(pad, e_right, t))
        *x = 0xFF;
    if (entry_active(pad, e_up, t))
        *y = 0x00;
    if (entry_active(pad, e_down, t))
        *y = 0xFF;
}

void pad_sticks_for(const PlayerInput& player, uint8_t out[4])
{
    out[0] = out[1] = out[2] = out[3] = 0x80;
    if (!player.gamepad)
        return;
    const PsxControllerMap& map = controller_map_for(player);
    const int32_t t = player_threshold(player);
    // Bytes 0 and 1 are x and y from axes 0 and 1; bytes 2 and 3 come from axes 2 and 3.
    stick_from_entries(player.gamepad, map, PSX_INPUT_LS_UP, 0, t, &out[0], &out[1]);
    stick_from_entries(player.gamepad, map, PSX_INPUT_RS_UP, 2, t, &out[2], &out[3]);
}
