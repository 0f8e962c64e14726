#!/usr/bin/env bash
# Renders assets/zelto-logo.svg into assets/zelto-logo.png: 624 pixels wide,
# four times the 156 CSS pixels at which the sign-in page shows it, RGBA on a
# transparent background, then squeezed losslessly.
#
# A developer tool, run by hand after editing the SVG; the build embeds the
# PNG as it is committed. Needs rsvg-convert (Debian: librsvg2-bin) and
# zopflipng (zopfli) or optipng.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

WIDTH=624
SOURCE=assets/zelto-logo.svg
TARGET=assets/zelto-logo.png

command -v rsvg-convert >/dev/null || { echo "render-logo: rsvg-convert not found (apt-get install librsvg2-bin)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

rsvg-convert --format png --width "$WIDTH" --keep-aspect-ratio \
  --output "$work/rendered.png" "$SOURCE"

if command -v zopflipng >/dev/null; then
  # Lossless; drops the ancillary chunks.
  zopflipng -y "$work/rendered.png" "$work/squeezed.png" >/dev/null
elif command -v optipng >/dev/null; then
  optipng -quiet -o7 -strip all -out "$work/squeezed.png" "$work/rendered.png"
else
  echo "render-logo: neither zopflipng nor optipng found; writing the PNG unsqueezed" >&2
  cp "$work/rendered.png" "$work/squeezed.png"
fi

cp "$work/squeezed.png" "$TARGET"
echo "render-logo: wrote $TARGET ($(wc -c <"$TARGET") bytes)"
