#!/usr/bin/env bash
# Makes the CHD fixtures in tests/data/chd with chdman (Debian mame-tools)
# from the bin/cue sources that test_disc writes. Run from a configured
# build: tests/tools/make_chd_fixtures.sh <build-dir>. CI only reads the
# committed results.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
OUT=tests/data/chd
SRC="$(mktemp -d)"
trap 'rm -rf "$SRC"' EXIT

cmake --build "$BUILD" --target test_disc >/dev/null
KV_CHD_FIXTURE_OUT="$SRC" "$BUILD/tests/test_disc" --gtest_also_run_disabled_tests \
    --gtest_filter=ChdFixtureSources.DISABLED_Write >/dev/null

mkdir -p "$OUT"
rm -f "$OUT"/*.chd "$OUT"/raw_crc.txt
make() { # name source codec
  # Four frames a hunk: with the default eight, chdman 0.251 writes hunk
  # maps of these short images that it cannot read back itself.
  chdman createcd -f -hs 9792 -i "$SRC/$2.cue" -o "$OUT/$1.chd" -c "$3" >/dev/null
}
make data_none data none
make data_cdzl data cdzl
make data_cdlz data cdlz
make mixed_cdzl mixed cdzl
make mixed_cdlz mixed cdlz
make mixed_cdfl mixed cdfl,cdzl
make gap_cdfl gap cdfl,cdzl
make cooked_cdzl cooked cdzl

# chdman must read back what it was given, and the CRC-32 of its raw
# (hunk-level) extraction is what the tests hold our hunks to.
for chd in "$OUT"/*.chd; do
  name="$(basename "$chd" .chd)"
  src="${name%_*}"
  chdman extractcd -f -i "$chd" -o "$SRC/x.cue" -ob "$SRC/x.bin" >/dev/null
  cmp "$SRC/x.bin" "$SRC/$src.bin"
  chdman extractraw -f -i "$chd" -o "$SRC/x.raw" >/dev/null
  python3 -c 'import sys,zlib; d=open(sys.argv[1],"rb").read(); print(sys.argv[2], len(d), "%08x" % zlib.crc32(d))' \
      "$SRC/x.raw" "$name" >> "$OUT/raw_crc.txt"
done
chdman info -i "$OUT/mixed_cdzl.chd" -v | grep -i track || true
chdman info -i "$OUT/gap_cdzl.chd" -v | grep -i track || true
ls -l "$OUT"
