#include "machine/guest_tty.h"

#include <cstdio>
#include <cstring>

#define GUEST_TTY_RING_SIZE 65536u
#define GUEST_TTY_LINE_MAX 256u

static uint8_t s_guest_tty_ring[GUEST_TTY_RING_SIZE];
static uint64_t s_guest_tty_total = 0;
static char s_guest_tty_line[GUEST_TTY_LINE_MAX + 1];
static uint32_t s_guest_tty_line_len = 0;

/* Text from the disc reaches the terminal: control bytes other than tab
 * are shown escaped (\x1b) so that no sequence in it can drive the
 * terminal, and so are the two-byte UTF-8 forms of the C1 controls
 * (0xC2 0x80-0x9F, e.g. CSI and OSC). Other bytes pass as they are, so
 * Shift-JIS text, whose lead and trail bytes reach 0x80-0x9F, stays
 * readable. Each byte takes at most four characters. */
static void guest_tty_flush_line(void)
{
    static const char hex[] = "0123456789abcdef";
    char shown[GUEST_TTY_LINE_MAX * 4 + 1];
    uint32_t n = 0;
    bool c1_pending = false;
    for (uint32_t i = 0; i < s_guest_tty_line_len; ++i) {
        const uint8_t c = (uint8_t)s_guest_tty_line[i];
        const uint8_t next = i + 1 < s_guest_tty_line_len ? (uint8_t)s_guest_tty_line[i + 1] : 0;
        const bool c1 = c1_pending || (c == 0xC2 && next >= 0x80 && next <= 0x9F);
        c1_pending = c == 0xC2 && c1 && !c1_pending;
        if ((c < 0x20 && c != '\t') || c == 0x7F || c1) {
            shown[n++] = '\\';
            shown[n++] = 'x';
            shown[n++] = hex[c >> 4];
            shown[n++] = hex[c & 0xF];
        } else {
            shown[n++] = (char)c;
        }
    }
    shown[n] = '\0';
    std::fprintf(stderr, "tty: %s\n", shown);
    s_guest_tty_line_len = 0;
}

void psx_guest_tty_putchar(uint32_t ch)
{
    uint8_t c = (uint8_t)ch;
    s_guest_tty_ring[s_guest_tty_total & (GUEST_TTY_RING_SIZE - 1)] = c;
    s_guest_tty_total += 1;

    if (c == '\n') {
        guest_tty_flush_line();
        return;
    }
    if (s_guest_tty_line_len < GUEST_TTY_LINE_MAX) {
        if (c != '\r')
            s_guest_tty_line[s_guest_tty_line_len++] = (char)c;
        return;
    }
    // A full line is printed as it stands so that a guest that never sends
    // a line feed still shows its output.
    guest_tty_flush_line();
    if (c != '\r')
        s_guest_tty_line[s_guest_tty_line_len++] = (char)c;
}

uint64_t psx_guest_tty_snapshot(uint8_t* buffer, uint64_t capacity, uint64_t* out_total)
{
    uint64_t total = s_guest_tty_total;
    uint64_t n = capacity;
    if (n > GUEST_TTY_RING_SIZE)
        n = GUEST_TTY_RING_SIZE;
    if (n > total)
        n = total;
    if (buffer && n > 0) {
        uint32_t start = (uint32_t)((total - n) & (GUEST_TTY_RING_SIZE - 1));
        uint64_t first = GUEST_TTY_RING_SIZE - start;
        if (first > n)
            first = n;
        std::memcpy(buffer, s_guest_tty_ring + start, (size_t)first);
        if (n > first)
            std::memcpy(buffer + first, s_guest_tty_ring, (size_t)(n - first));
    }
    if (out_total)
        *out_total = total;
    return n;
}

void psx_guest_tty_reset(void)
{
    s_guest_tty_total = 0;
    s_guest_tty_line_len = 0;
    s_guest_tty_line[0] = '\0';
}
