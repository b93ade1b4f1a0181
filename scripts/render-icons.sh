#!/usr/bin/env bash
# Renders the application icon's PNG sizes from its SVG (data/icons). The PNGs are committed, so
# building needs no SVG renderer; run this after changing the SVG. Needs rsvg-convert
# (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
for size in 16 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" org.bmpdpi.bmpdpi.svg \
        --output "org.bmpdpi.bmpdpi-$size.png"
done
