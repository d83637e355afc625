#!/usr/bin/env python3
"""Independent reference model of the console's geometry coprocessor for a
few commands (RTPS, RTPT, MVMVA, NCDS, NCCT, AVSZ3, AVSZ4, NCLIP), written
from the public hardware description with Python's exact integers. It writes
tests/data/gte_vectors.txt, which the C++ tests replay.

Each line: name, command word, the 32 data and 32 control words before the
command, "=>", the 64 words after it (all hexadecimal, canonical form).

Usage: gte_ref.py [output path]   (default: ../data/gte_vectors.txt)
"""
import os
import random
import sys


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def s32(v):
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v & 0x80000000 else v


def u32(v):
    return v & 0xFFFFFFFF


def lo16(w):
    return s16(w)


def hi16(w):
    return s16(w >> 16)


# The division table as the hardware description gives it.
UNR = [max(0, (0x40000 // (i + 0x100) + 1) // 2 - 0x101) for i in range(0x101)]


def unr_divide(h, sz3):
    z = 16 - sz3.bit_length()  # leading zeroes of a 16-bit value
    n = h << z
    d = sz3 << z
    u = UNR[(d - 0x7FC0) >> 7] + 0x101
    d = (0x2000080 - d * u) >> 8
    d = (0x0000080 + d * u) >> 8
    return min(0x1FFFF, (n * d + 0x8000) >> 16)


def pack_colour(ir1, ir2, ir3):
    out = 0
    for k, ir in enumerate((ir1, ir2, ir3)):
        c = 0 if ir < 0 else min(31, ir // 0x80)
        out |= c << (5 * k)
    return out


def leading_bits(v):
    v &= 0xFFFFFFFF
    if v & 0x80000000:
        v ^= 0xFFFFFFFF
    return 32 - v.bit_length() if v else 32


class Gte:
    """Register file as named integers."""

    def __init__(self, data, ctrl):
        d, c = data, ctrl
        self.v = [(lo16(d[0]), hi16(d[0]), s16(d[1])),
                  (lo16(d[2]), hi16(d[2]), s16(d[3])),
                  (lo16(d[4]), hi16(d[4]), s16(d[5]))]
        self.rgbc = d[6]
        self.otz = d[7] & 0xFFFF
        self.ir = [s16(d[8]), s16(d[9]), s16(d[10]), s16(d[11])]
        self.sxy = [d[12], d[13], d[14]]
        self.sz = [d[16] & 0xFFFF, d[17] & 0xFFFF, d[18] & 0xFFFF, d[19] & 0xFFFF]
        self.rgb = [d[20], d[21], d[22]]
        self.res1 = d[23]
        self.mac = [s32(d[24]), s32(d[25]), s32(d[26]), s32(d[27])]
        self.lzcs = d[30]

        def matrix(base):
            m = []
            for k in range(4):
                m += [lo16(c[base + k]), hi16(c[base + k])]
            m.append(lo16(c[base + 4]))
            return [m[0:3], m[3:6], m[6:9]]

        self.rt = matrix(0)
        self.tr = [s32(c[5]), s32(c[6]), s32(c[7])]
        self.llm = matrix(8)
        self.bk = [s32(c[13]), s32(c[14]), s32(c[15])]
        self.lcm = matrix(16)
        self.fc = [s32(c[21]), s32(c[22]), s32(c[23])]
        self.ofx, self.ofy = s32(c[24]), s32(c[25])
        self.h = c[26] & 0xFFFF
        self.dqa, self.dqb = s16(c[27]), s32(c[28])
        self.zsf3, self.zsf4 = s16(c[29]), s16(c[30])
        self.flag = 0

    # -- output ----------------------------------------------------------
    def words(self):
        d = [0] * 32
        for k in range(3):
            x, y, z = self.v[k]
            d[2 * k] = (x & 0xFFFF) | ((y & 0xFFFF) << 16)
            d[2 * k + 1] = u32(z)
        d[6] = self.rgbc
        d[7] = self.otz
        for k in range(4):
            d[8 + k] = u32(self.ir[k])
        d[12], d[13], d[14] = self.sxy
        d[15] = self.sxy[2]
        for k in range(4):
            d[16 + k] = self.sz[k]
        d[20], d[21], d[22] = self.rgb
        d[23] = self.res1
        for k in range(4):
            d[24 + k] = u32(self.mac[k])
        d[28] = d[29] = pack_colour(self.ir[1], self.ir[2], self.ir[3])
        d[30] = self.lzcs
        d[31] = leading_bits(self.lzcs)

        c = [0] * 32

        def put_matrix(base, m):
            flat = m[0] + m[1] + m[2]
            for k in range(4):
                c[base + k] = (flat[2 * k] & 0xFFFF) | ((flat[2 * k + 1] & 0xFFFF) << 16)
            c[base + 4] = u32(flat[8])

        put_matrix(0, self.rt)
        c[5:8] = [u32(t) for t in self.tr]
        put_matrix(8, self.llm)
        c[13:16] = [u32(t) for t in self.bk]
        put_matrix(16, self.lcm)
        c[21:24] = [u32(t) for t in self.fc]
        c[24], c[25] = u32(self.ofx), u32(self.ofy)
        c[26] = u32(s16(self.h))
        c[27], c[28] = u32(self.dqa), u32(self.dqb)
        c[29], c[30] = u32(self.zsf3), u32(self.zsf4)
        f = self.flag
        if f & 0x7F87E000:
            f |= 0x80000000
        c[31] = f
        return d, c

    # -- building blocks -------------------------------------------------
    def check44(self, i, value):
        """Overflow flags of MACi (i = 1..3) for one partial sum; the
        accumulator keeps 44 bits."""
        if value >= 1 << 43:
            self.flag |= 1 << (31 - i)
        elif value < -(1 << 43):
            self.flag |= 1 << (28 - i)
        value &= (1 << 44) - 1
        return value - (1 << 44) if value & (1 << 43) else value

    def accumulate(self, i, start, terms):
        acc = start
        for a, b in terms:
            acc = self.check44(i, acc + a * b)
        return acc

    def sat_ir(self, i, value, lm):
        lo = 0 if lm else -0x8000
        if value < lo or value > 0x7FFF:
            self.flag |= 1 << (25 - i)
            return max(lo, min(0x7FFF, value))
        return value

    def set_mac_ir(self, i, total, sf, lm):
        self.mac[i] = s32(total >> (12 * sf))
        self.ir[i] = self.sat_ir(i, self.mac[i], lm)

    def push_colour(self):
        out = self.rgbc & 0xFF000000
        for k, bit in ((1, 21), (2, 20), (3, 19)):
            c = self.mac[k] >> 4
            if c < 0 or c > 0xFF:
                self.flag |= 1 << bit
                c = max(0, min(0xFF, c))
            out |= c << (8 * (k - 1))
        self.rgb = [self.rgb[1], self.rgb[2], out]

    def interpolate_far(self, values, sf, lm):
        """MAC + (FC - MAC) * IR0 on the pre-shift values, then the shift.
        The difference passes through the 32-bit MAC register before it is
        saturated, as the console's recorded results show."""
        for i in (1, 2, 3):
            diff = self.check44(i, (self.fc[i - 1] << 12) - values[i - 1])
            t = self.sat_ir(i, s32(diff >> (12 * sf)), False)
            total = values[i - 1] + t * self.ir[0]
            total &= (1 << 44) - 1
            if total & (1 << 43):
                total -= 1 << 44
            self.set_mac_ir(i, total, sf, lm)

    def rgb_bytes(self):
        return [(self.rgbc >> (8 * k)) & 0xFF for k in range(3)]

    # -- commands --------------------------------------------------------
    def rtp(self, vec, last, sf, lm):
        x, y, z = vec
        totals = []
        for i in (1, 2, 3):
            row = self.rt[i - 1]
            totals.append(self.accumulate(i, self.tr[i - 1] << 12,
                                          [(row[0], x), (row[1], y), (row[2], z)]))
            self.mac[i] = s32(totals[-1] >> (12 * sf))
        self.ir[1] = self.sat_ir(1, self.mac[1], lm)
        self.ir[2] = self.sat_ir(2, self.mac[2], lm)
        z12 = totals[2] >> 12
        if z12 < -0x8000 or z12 > 0x7FFF:
            self.flag |= 1 << 22
        self.ir[3] = max(0 if lm else -0x8000, min(0x7FFF, self.mac[3]))
        sz3 = z12
        if sz3 < 0 or sz3 > 0xFFFF:
            self.flag |= 1 << 18
            sz3 = max(0, min(0xFFFF, sz3))
        self.sz = self.sz[1:] + [sz3]
        if self.h < sz3 * 2:
            n = unr_divide(self.h, sz3)
        else:
            n = 0x1FFFF
            self.flag |= 1 << 17
        sx = n * self.ir[1] + self.ofx
        sy = n * self.ir[2] + self.ofy
        for m in (sx, sy):
            if m > 0x7FFFFFFF:
                self.flag |= 1 << 16
            elif m < -0x80000000:
                self.flag |= 1 << 15
        out = 0
        for val, bit, shift in ((sx >> 16, 14, 0), (sy >> 16, 13, 16)):
            if val < -0x400 or val > 0x3FF:
                self.flag |= 1 << bit
                val = max(-0x400, min(0x3FF, val))
            out |= (val & 0xFFFF) << shift
        self.sxy = [self.sxy[1], self.sxy[2], out]
        if last:
            m0 = n * self.dqa + self.dqb
            if m0 > 0x7FFFFFFF:
                self.flag |= 1 << 16
            elif m0 < -0x80000000:
                self.flag |= 1 << 15
            self.mac[0] = s32(m0)
            ir0 = m0 >> 12
            if ir0 < 0 or ir0 > 0x1000:
                self.flag |= 1 << 12
                ir0 = max(0, min(0x1000, ir0))
            self.ir[0] = ir0

    def rtps(self, sf, lm, cmd):
        self.rtp(self.v[0], True, sf, lm)

    def rtpt(self, sf, lm, cmd):
        for k in range(3):
            self.rtp(self.v[k], k == 2, sf, lm)

    def nclip(self, sf, lm, cmd):
        x = [lo16(w) for w in self.sxy]
        y = [hi16(w) for w in self.sxy]
        m0 = (x[0] * y[1] + x[1] * y[2] + x[2] * y[0]
              - x[0] * y[2] - x[1] * y[0] - x[2] * y[1])
        if m0 > 0x7FFFFFFF:
            self.flag |= 1 << 16
        elif m0 < -0x80000000:
            self.flag |= 1 << 15
        self.mac[0] = s32(m0)

    def avsz(self, scale, depths):
        m0 = scale * sum(depths)
        if m0 > 0x7FFFFFFF:
            self.flag |= 1 << 16
        elif m0 < -0x80000000:
            self.flag |= 1 << 15
        self.mac[0] = s32(m0)
        otz = m0 >> 12
        if otz < 0 or otz > 0xFFFF:
            self.flag |= 1 << 18
            otz = max(0, min(0xFFFF, otz))
        self.otz = otz

    def avsz3(self, sf, lm, cmd):
        self.avsz(self.zsf3, self.sz[1:4])

    def avsz4(self, sf, lm, cmd):
        self.avsz(self.zsf4, self.sz)

    def mvmva(self, sf, lm, cmd):
        mx, vsel, cv = (cmd >> 17) & 3, (cmd >> 15) & 3, (cmd >> 13) & 3
        if mx == 3:
            r = (self.rgbc & 0xFF) << 4
            m = [[-r, r, self.ir[0]], [self.rt[0][2]] * 3, [self.rt[1][1]] * 3]
        else:
            m = [self.rt, self.llm, self.lcm][mx]
        vec = self.v[vsel] if vsel < 3 else (self.ir[1], self.ir[2], self.ir[3])
        t = [self.tr, self.bk, self.fc, [0, 0, 0]][cv]
        for i in (1, 2, 3):
            row = m[i - 1]
            if cv == 2:
                # The far colour is mis-added: only the flags see the first column.
                first = self.accumulate(i, t[i - 1] << 12, [(row[0], vec[0])])
                self.sat_ir(i, first >> (12 * sf), False)
                total = self.accumulate(i, 0, [(row[1], vec[1]), (row[2], vec[2])])
            else:
                total = self.accumulate(i, t[i - 1] << 12,
                                        [(row[0], vec[0]), (row[1], vec[1]), (row[2], vec[2])])
            self.set_mac_ir(i, total, sf, lm)

    def light(self, vec, sf, lm):
        for i in (1, 2, 3):
            row = self.llm[i - 1]
            total = row[0] * vec[0] + row[1] * vec[1] + row[2] * vec[2]
            self.set_mac_ir(i, total, sf, lm)
        irs = list(self.ir[1:4])
        for i in (1, 2, 3):
            row = self.lcm[i - 1]
            total = self.accumulate(i, self.bk[i - 1] << 12,
                                    [(row[0], irs[0]), (row[1], irs[1]), (row[2], irs[2])])
            self.set_mac_ir(i, total, sf, lm)

    def ncds_one(self, vec, sf, lm):
        self.light(vec, sf, lm)
        rgb = self.rgb_bytes()
        self.interpolate_far([(rgb[k] * self.ir[k + 1]) << 4 for k in range(3)], sf, lm)
        self.push_colour()

    def ncds(self, sf, lm, cmd):
        self.ncds_one(self.v[0], sf, lm)

    def ncct(self, sf, lm, cmd):
        for k in range(3):
            self.light(self.v[k], sf, lm)
            rgb = self.rgb_bytes()
            for i in (1, 2, 3):
                self.set_mac_ir(i, (rgb[i - 1] * self.ir[i]) << 4, sf, lm)
            self.push_colour()


COMMANDS = {
    'RTPS': (0x01, Gte.rtps), 'RTPT': (0x30, Gte.rtpt), 'NCLIP': (0x06, Gte.nclip),
    'MVMVA': (0x12, Gte.mvmva), 'NCDS': (0x13, Gte.ncds), 'NCCT': (0x3F, Gte.ncct),
    'AVSZ3': (0x2D, Gte.avsz3), 'AVSZ4': (0x2E, Gte.avsz4),
}


def run(name, cmd, data, ctrl):
    g = Gte(data, ctrl)
    sf = (cmd >> 19) & 1
    lm = (cmd >> 10) & 1
    COMMANDS[name][1](g, sf, lm, cmd)
    return g.words()


def canonical(data, ctrl):
    """The register words as reads return them."""
    g = Gte(data, ctrl)
    d, c = g.words()
    c[31] = ctrl[31] & 0x7FFFF000
    if c[31] & 0x7F87E000:
        c[31] |= 0x80000000
    return d, c


def rnd_word(r):
    return r.getrandbits(32)


def halves(r, lo, hi):
    return (r.randint(lo, hi) & 0xFFFF) | ((r.randint(lo, hi) & 0xFFFF) << 16)


def typical_state(r):
    """Register values a game would plausibly hold."""
    d = [rnd_word(r) for _ in range(32)]
    c = [0] * 32
    for k in (0, 2, 4):
        d[k] = halves(r, -0x800, 0x800)
        d[k + 1] = r.randint(-0x800, 0x800) & 0xFFFFFFFF
    d[6] = rnd_word(r)
    for k in range(8, 12):
        d[k] = r.randint(-0x1000, 0x1000) & 0xFFFFFFFF
    d[8] = r.randint(0, 0x1000)
    for k in range(12, 15):
        d[k] = halves(r, -0x200, 0x200)
    for k in range(16, 20):
        d[k] = r.randint(0, 0x8000)
    for base in (0, 8, 16):
        for k in range(4):
            c[base + k] = halves(r, -0x1000, 0x1000)
        c[base + 4] = r.randint(-0x1000, 0x1000) & 0xFFFFFFFF
    for k in (5, 6):
        c[k] = r.randint(-0x400, 0x400) & 0xFFFFFFFF
    c[7] = r.randint(0, 0x4000)
    for k in range(13, 16):
        c[k] = r.randint(0, 0x100000)
    for k in range(21, 24):
        c[k] = r.randint(0, 0x1000)
    c[24] = r.randint(0, 640) << 16
    c[25] = r.randint(0, 480) << 16
    c[26] = r.randint(0x80, 0x400)
    c[27] = r.randint(-0x200, 0)
    c[28] = r.randint(0, 0x1800000)
    c[29] = r.randint(0, 0x200)
    c[30] = r.randint(0, 0x200)
    c[31] = 0
    return d, c


def wild_state(r):
    """Any bits at all: saturation, overflow and division edges."""
    return [rnd_word(r) for _ in range(32)], [rnd_word(r) for _ in range(32)]


def command_words(r, name):
    op = COMMANDS[name][0]
    sf = r.randint(0, 1) << 19
    lm = r.randint(0, 1) << 10
    if name == 'MVMVA':
        return op | sf | lm | (r.randint(0, 3) << 17) | (r.randint(0, 3) << 15) | (r.randint(0, 3) << 13)
    return op | sf | lm


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'data', 'gte_vectors.txt')
    r = random.Random(0x6E7E)
    lines = []
    for name in COMMANDS:
        for k in range(48):
            d, c = (typical_state if k < 32 else wild_state)(r)
            d, c = canonical(d, c)
            cmd = command_words(r, name)
            od, oc = run(name, cmd, d, c)
            words = ' '.join('%08X' % w for w in d + c)
            out = ' '.join('%08X' % w for w in od + oc)
            lines.append('%s %07X %s => %s' % (name, cmd, words, out))
    with open(out_path, 'w') as f:
        f.write('# generated by tests/tools/gte_ref.py; do not edit\n')
        f.write('\n'.join(lines) + '\n')
    print('%d vectors written to %s' % (len(lines), out_path))


if __name__ == '__main__':
    main()
