#!/usr/bin/env bash
# Renders web/logo.svg into windows/tessaline.ico: seven images, 16 to 256 pixels square,
# 32 bits per pixel (RGBA), each stored PNG-compressed. The .ico is committed; run this again
# after the logo changes. Needs librsvg2-bin (rsvg-convert) and icoutils (icotool).
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pngs=()
for size in 16 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --format png web/logo.svg -o "$tmp/$size.png"
  pngs+=("--raw=$tmp/$size.png")
done
icotool --create --output windows/tessaline.ico "${pngs[@]}"
icotool --list windows/tessaline.ico
