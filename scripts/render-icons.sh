#!/usr/bin/env bash
# Renders the icon set from icons/icon.svg with gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin; the
# SVG loader is librsvg2-common, which GTK brings).
# The PNGs are committed; run this again only after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")/../icons"
gdk-pixbuf-thumbnailer -s 32 icon.svg 32x32.png
gdk-pixbuf-thumbnailer -s 128 icon.svg 128x128.png
gdk-pixbuf-thumbnailer -s 256 icon.svg 128x128@2x.png
