#!/usr/bin/env bash
# Fetches the C decoder of the LZMA SDK's current line from Debian's source
# package 7zip (C/LzmaDec.c and the headers it needs) into DEST/C, through a
# private apt state: the machine's own apt configuration is left alone.
#
#   fetch_sdk26.sh DEST
# Environment: SDK_MIRROR (default http://deb.debian.org/debian), SDK_SUITE
# (default: this system's codename).
set -euo pipefail
export LC_ALL=C
dest=$1
[ -f "$dest/C/LzmaDec.c" ] && exit 0
mirror=${SDK_MIRROR:-http://deb.debian.org/debian}
suite=${SDK_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")}
apt_dir="$dest/apt"
rm -rf "$apt_dir" "$dest/C"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/src"
echo "deb-src $mirror $suite main" >"$apt_dir/sources.list"
opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$apt_dir/lists" -q)
[ "$(id -u)" -eq 0 ] && opts+=(-o APT::Sandbox::User=root)  # files in a folder _apt cannot read
apt-get "${opts[@]}" update >"$apt_dir/update.log" 2>&1 ||
  { echo "fetch_sdk26: apt-get update of $mirror $suite (sources) failed; see $apt_dir/update.log" >&2; exit 1; }
(cd "$apt_dir/src" && apt-get "${opts[@]}" source --download-only 7zip) >"$apt_dir/source.log" 2>&1 ||
  { echo "fetch_sdk26: apt-get source 7zip failed; see $apt_dir/source.log" >&2; exit 1; }
orig=$(ls "$apt_dir"/src/7zip_*.orig.tar.* | head -n1)
files=(LzmaDec.c LzmaDec.h 7zTypes.h Precomp.h Compiler.h 7zWindows.h 7zVersion.h)
mkdir -p "$apt_dir/x"
tar -xf "$orig" -C "$apt_dir/x" --wildcards $(printf '*/C/%s ' "${files[@]}")
mkdir -p "$dest/C"
for f in "${files[@]}"; do cp "$(find "$apt_dir/x" -path "*/C/$f" | head -n1)" "$dest/C/$f"; done
basename "$orig" >"$dest/C/SOURCE"
rm -rf "$apt_dir/x" "$apt_dir/src"
