#!/usr/bin/env bash
# Reference payloads of the benchmark, made from installed packages:
#   machine-code.bin  11 MiB: the cross tool-chain's target libraries (big-endian
#                     MIPS code and data), regular files in sorted order, cut
#                     (or zero-padded) to the size
#   small.bin         64 KiB: the first 64 KiB of machine-code.bin
#
#   make_payloads.sh OUTDIR [LIBDIR]
set -euo pipefail
export LC_ALL=C
out=$1
lib=${2:-/usr/mips-linux-gnu/lib}
size=$((11 << 20))
[ -d "$lib" ] || { echo "make_payloads: $lib not found (package libc6-dev-mips-cross, see scripts/setup)" >&2; exit 1; }
mkdir -p "$out"
tmp="$out/.machine-code.bin.tmp"
find "$lib" -type f | sort | while read -r f; do cat -- "$f"; done | head -c "$size" >"$tmp" || true
have=$(stat -c %s "$tmp")
if [ "$have" -lt $((10 << 20)) ]; then
  echo "make_payloads: only $have bytes of code under $lib (need at least 10 MiB)" >&2
  rm -f "$tmp"
  exit 1
fi
truncate -s "$size" "$tmp"
mv -f "$tmp" "$out/machine-code.bin"
head -c 65536 "$out/machine-code.bin" >"$out/small.bin"
