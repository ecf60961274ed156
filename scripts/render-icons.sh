#!/usr/bin/env bash
# Renders the icon set from icons/icon.svg: the PNGs with gdk-pixbuf-thumbnailer
# (libgdk-pixbuf2.0-bin; the SVG loader is librsvg2-common, which GTK brings), icon.ico with
# ImageMagick (imagemagick) and icon.icns with png2icns (icnsutils).
# Every file is committed, so neither the build nor the tests need these tools; run this again
# only after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")/../icons"
gdk-pixbuf-thumbnailer -s 32 icon.svg 32x32.png
gdk-pixbuf-thumbnailer -s 128 icon.svg 128x128.png
gdk-pixbuf-thumbnailer -s 256 icon.svg 128x128@2x.png

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 32 48 128 256 512; do
  gdk-pixbuf-thumbnailer -s "$size" icon.svg "$work/$size.png"
done
# ImageMagick's own convert, whatever else is first on the search path under that name.
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert-im6.q16)
"$magick" "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png" icon.ico
png2icns icon.icns "$work/16.png" "$work/32.png" "$work/128.png" "$work/256.png" "$work/512.png" >/dev/null
