#!/usr/bin/env python3
# A small overlay compile command for the tests: reads the capture store the
# runtime names in PSX_OVERLAY_CAPTURES, writes every captured function
# (each dispatch entry, up to its "jr ra" and delay slot) as a native module
# from tests/overlays/modules/test_module.c, compiles it with tcc -shared
# (or gcc), writes the .ranges manifest with the guest CRC beside it, and
# reports through the result lines.
#
#   overlay_compile.py <source root> <game id> <config hash hex> <tcc|gcc>
import base64
import json
import os
import subprocess
import sys
import zlib

JR_RA = 0x03E00008


def main():
    src, game, chash, compiler = sys.argv[1:5]
    captures = os.environ["PSX_OVERLAY_CAPTURES"]
    cache = os.environ["PSX_OVERLAY_CACHE_DIR"]
    tier = os.path.join(cache, game, compiler, "linux-x64", "cg10_a4319b6f_gc%08x_f0" % int(chash, 16))
    os.makedirs(tier, mode=0o755, exist_ok=True)
    with open(captures, "rb") as f:
        windows = json.load(f)
    ok = failed = 0
    for w in windows:
        base = int(w["load_addr"], 16)
        data = base64.b64decode(w["bytes_b64"])
        assert len(data) == w["size"]
        for pc_text in w["dispatch_entry_pcs"]:
            entry = int(pc_text, 16)
            off = entry - base
            end = off
            while end + 8 <= len(data) and int.from_bytes(data[end:end + 4], "little") != JR_RA:
                end += 4
            if end + 8 > len(data):
                failed += 1
                continue
            length = end + 8 - off
            crc = zlib.crc32(data[off:off + length]) & 0xFFFFFFFF
            name = "%08X_00000000" % (entry & 0x1FFFFFFF)
            module = os.path.join(tier, name + ".so")
            tmp = module + ".tmp"
            if compiler == "gcc":
                cmd = ["gcc", "-std=c11", "-O1", "-shared", "-fPIC", "-fvisibility=hidden"]
            else:
                cmd = ["tcc", "-shared"]
            cmd += ["-I" + src, "-DKV_FUNCS=KV_DEFINE(%08X)" % entry, "-o", tmp,
                    os.path.join(src, "tests", "overlays", "modules", "test_module.c")]
            if subprocess.call(cmd) != 0:
                failed += 1
                continue
            os.chmod(tmp, 0o644)
            with open(os.path.join(tier, name + ".ranges"), "w") as m:
                m.write("F %08x %08x\nR %08x %x\n" % (entry, crc, entry, length))
            os.rename(tmp, module)
            print("PSX_SHARD_PUBLISHED " + module, flush=True)
            ok += 1
    print("PSX_SHARD_RESULT ok=%d failed=%d skipped=0 elapsed_ms=0" % (ok, failed), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
