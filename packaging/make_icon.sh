#!/usr/bin/env bash
# Draws the plugin's icons with ImageMagick.
#  - icon-24.png: the image Touch Portal shows next to the plugin's category and sub-categories,
#    24 x 24 pixels, a white bot head on a transparent background as Touch Portal asks of plugin
#    icons (eyes and mouth are cut out, so the button or list colour shows through).
#  - brindle.ico: the Windows program's icon (16 to 256 pixels), the same bot head on an indigo tile,
#    which stays visible on Explorer's light and dark backgrounds.
# The results are committed, so a build needs no ImageMagick; run this again only to change the
# artwork.
set -euo pipefail
cd "$(dirname "$0")"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The glyph as a mask, 256 x 256: white is the drawing, black is transparent.
convert -size 256x256 xc:black -fill white -stroke none \
  -draw 'roundrectangle 120,30 136,80 6,6' \
  -draw 'circle 128,32 128,12' \
  -draw 'roundrectangle 40,72 215,206 36,36' \
  -draw 'roundrectangle 16,110 52,168 12,12' \
  -draw 'roundrectangle 203,110 239,168 12,12' \
  -fill black \
  -draw 'circle 94,128 94,104' \
  -draw 'circle 162,128 162,104' \
  -draw 'roundrectangle 88,164 168,182 9,9' \
  "$tmp/mask.png"

# Touch Portal: white, with the mask as its transparency.
convert "$tmp/mask.png" -filter Lanczos -resize 24x24 -alpha copy -fill white -colorize 100 -strip \
  PNG32:icon-24.png

# Windows: the glyph in white over an indigo tile with rounded corners.
convert -size 256x256 xc:none -fill '#4b3aa8' -draw 'roundrectangle 0,0 255,255 48,48' "$tmp/tile.png"
convert "$tmp/mask.png" -alpha copy -fill white -colorize 100 "$tmp/glyph.png"
convert "$tmp/glyph.png" -resize 208x208 "$tmp/glyph-208.png"
convert "$tmp/tile.png" "$tmp/glyph-208.png" -gravity center -composite "$tmp/master.png"

sizes=(16 24 32 48 64 128 256)
frames=()
for s in "${sizes[@]}"; do
  convert "$tmp/master.png" -filter Lanczos -resize "${s}x${s}" -strip "PNG32:$tmp/icon-$s.png"
  frames+=("$tmp/icon-$s.png")
done
convert "${frames[@]}" brindle.ico

echo "wrote $(pwd)/icon-24.png and $(pwd)/brindle.ico"
