#!/usr/bin/env bash
# Draws the plugin's icon with ImageMagick: a friendly bot head on an indigo tile.
# Writes brindle.ico (16 to 256 pixels, for the Windows executable) and icon-24.png (the
# category image Touch Portal shows). The results are committed, so a build needs no ImageMagick;
# run this again only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The master drawing, 256 x 256 with a transparent corner area.
convert -size 256x256 xc:none \
  -fill '#3b2d8f' -draw 'roundrectangle 8,8 247,247 48,48' \
  -fill '#5b47c7' -draw 'roundrectangle 8,8 247,200 48,48' \
  -stroke '#ffffff' -strokewidth 10 -draw 'line 128,40 128,72' -stroke none \
  -fill '#ffd34d' -draw 'circle 128,36 128,20' \
  -fill '#ffffff' -draw 'roundrectangle 48,72 207,196 30,30' \
  -fill '#ffffff' -draw 'roundrectangle 30,112 52,160 8,8' \
  -fill '#ffffff' -draw 'roundrectangle 203,112 225,160 8,8' \
  -fill '#3b2d8f' -draw 'circle 96,126 96,104' \
  -fill '#3b2d8f' -draw 'circle 160,126 160,104' \
  -fill '#ffffff' -draw 'circle 103,119 103,112' \
  -fill '#ffffff' -draw 'circle 167,119 167,112' \
  -fill '#3b2d8f' -draw 'roundrectangle 92,160 164,174 7,7' \
  "$tmp/master.png"

sizes=(16 24 32 48 64 128 256)
frames=()
for s in "${sizes[@]}"; do
  convert "$tmp/master.png" -filter Lanczos -resize "${s}x${s}" -strip "PNG32:$tmp/icon-$s.png"
  frames+=("$tmp/icon-$s.png")
done

convert "${frames[@]}" brindle.ico
cp "$tmp/icon-24.png" icon-24.png
echo "wrote $(pwd)/brindle.ico and $(pwd)/icon-24.png"
