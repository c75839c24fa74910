#!/bin/bash
# Draws every picture of the interface from the SVG sources below into
# images/. Run once by hand after changing a drawing, then commit both the SVG
# and the PNG files: the build only packs the committed PNGs.
# Needs rsvg-convert (Debian package librsvg2-bin, not among the build
# dependencies) and ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")/../images"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing: apt-get install librsvg2-bin" >&2; exit 1; }

RIM='#9E9E9E'

# svg NAME WIDTH HEIGHT VIEWBOX BODY: writes NAME.svg
svg() {
    cat >"$1.svg" <<SVG
<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="$2" height="$3" viewBox="$4">
$5
</svg>
SVG
}

# png NAME WIDTH HEIGHT: renders NAME.svg into a 32-bit NAME.png
png() {
    rsvg-convert -w "$2" -h "$3" -f png -o "$1.tmp.png" "$1.svg"
    convert "$1.tmp.png" -strip -define png:color-type=6 "PNG32:$1.png"
    rm -f "$1.tmp.png"
}

# --- The three state signs: popup icons and both indicators -----------------
svg cross 350 350 "0 0 350 350" "
  <circle cx='175' cy='175' r='163' fill='#E53935' stroke='$RIM' stroke-width='18'/>
  <path d='M112 112 L238 238 M238 112 L112 238' stroke='#FFFFFF' stroke-width='42' stroke-linecap='round'/>"
svg warning 350 350 "0 0 350 350" "
  <path d='M175 22 L336 318 L14 318 Z' fill='#FFC107' stroke='$RIM' stroke-width='18' stroke-linejoin='round'/>
  <path d='M175 118 L175 226' stroke='#212121' stroke-width='36' stroke-linecap='round'/>
  <circle cx='175' cy='274' r='20' fill='#212121'/>"
svg tick 350 350 "0 0 350 350" "
  <circle cx='175' cy='175' r='163' fill='#43A047' stroke='$RIM' stroke-width='18'/>
  <path d='M100 182 L152 236 L254 122' fill='none' stroke='#FFFFFF' stroke-width='42' stroke-linecap='round' stroke-linejoin='round'/>"

# --- The scoring server: an archer with a radio-wave sign --------------------
# archer COLOUR: the figure drawing a bow, in a 64 x 64 frame
archer() {
    echo "
  <g fill='none' stroke='$1' stroke-linecap='round' stroke-linejoin='round'>
    <circle cx='19' cy='15' r='5' fill='$1' stroke='none'/>
    <path d='M19 22 L18 40 L12 55 M18 40 L25 55' stroke-width='4.5'/>
    <path d='M19 26 L36 26 M19 26 L25 31 L29 26' stroke-width='3.5'/>
    <path d='M34 9 Q48 26 34 43' stroke-width='3'/>
    <path d='M34 9 L29 26 L34 43' stroke-width='1.2'/>
    <path d='M29 26 L50 26' stroke-width='2'/>
    <path d='M53 26 L47 22.5 L47 29.5 Z' fill='$1' stroke-width='1'/>
  </g>"
}
waves() {
    echo "
  <g fill='none' stroke='$1' stroke-width='2.6' stroke-linecap='round'>
    <circle cx='50' cy='13' r='2.4' fill='$1' stroke='none'/>
    <path d='M45.5 8.5 A6.4 6.4 0 0 0 45.5 17.5 M54.5 8.5 A6.4 6.4 0 0 1 54.5 17.5'/>
    <path d='M42.2 5.2 A11 11 0 0 0 42.2 20.8 M57.8 5.2 A11 11 0 0 1 57.8 20.8'/>
  </g>"
}
svg merlox 64 64 "0 0 64 64" "
  <rect x='1' y='1' width='62' height='62' rx='11' fill='#263238'/>
  $(archer '#ECEFF1')
  $(waves '#4DD0E1')"
svg merlox-disabled 64 64 "0 0 64 64" "
  <rect x='1' y='1' width='62' height='62' rx='11' fill='#9E9E9E'/>
  $(archer '#E0E0E0')
  $(waves '#CFCFCF')"

# --- The bridge: the archer with an orange cloud and an upload arrow ---------
svg merloxcloud 64 64 "0 0 64 64" "
  <rect x='1' y='1' width='62' height='62' rx='11' fill='#263238'/>
  <g transform='translate(-3 14) scale(0.8)'>$(archer '#ECEFF1')</g>
  <g transform='translate(7 0) scale(0.9)'>
    <path d='M37 31 h17 a7 7 0 0 0 0 -14 a9.5 9.5 0 0 0 -17.5 -4 a6.5 6.5 0 0 0 -10 5.5 a6.3 6.3 0 0 0 0.5 12.5 z'
          fill='#FB8C00' stroke='#263238' stroke-width='1.5'/>
    <path d='M41 28 L41 17 M36.5 21.5 L41 16.5 L45.5 21.5' fill='none' stroke='#FFFFFF' stroke-width='3.2'
          stroke-linecap='round' stroke-linejoin='round'/>
  </g>"

# --- The web site: a pale blue cloud in front of a database stack -----------
svg cloud 128 109 "0 0 128 109" "
  <g stroke='#455A64' stroke-width='2.5' fill='#90A4AE'>
    <path d='M30 22 v54 a34 10 0 0 0 68 0 v-54'/>
    <ellipse cx='64' cy='22' rx='34' ry='10' fill='#B0BEC5'/>
    <path d='M30 40 a34 10 0 0 0 68 0 M30 58 a34 10 0 0 0 68 0' fill='none'/>
  </g>
  <path d='M24 102 h80 a17 17 0 0 0 2 -34 a24 24 0 0 0 -45 -10 a16 16 0 0 0 -26 12 a16 16 0 0 0 -11 32 z'
        fill='#E3F2FD' stroke='#64B5F6' stroke-width='3' stroke-linejoin='round'/>"

# --- Pictures kept in the bundle for later use -------------------------------
svg pdf 64 64 "0 0 64 64" "
  <path d='M14 4 h26 l12 12 v44 h-38 z' fill='#FAFAFA' stroke='#757575' stroke-width='2' stroke-linejoin='round'/>
  <path d='M40 4 v12 h12' fill='#E0E0E0' stroke='#757575' stroke-width='2' stroke-linejoin='round'/>
  <rect x='6' y='30' width='40' height='18' rx='3' fill='#D32F2F'/>
  <text x='26' y='44' font-family='DejaVu Sans' font-weight='bold' font-size='14' fill='#FFFFFF' text-anchor='middle'>PDF</text>"
# plugs GAP COLOUR: two plug halves, GAP apart
plugs() {
    local l=$((26 - $1)) r=$((38 + $1))
    echo "
  <g fill='$2' stroke='none'>
    <rect x='$((l - 14))' y='22' width='14' height='20' rx='3'/>
    <rect x='$l' y='26' width='6' height='3'/><rect x='$l' y='35' width='6' height='3'/>
    <rect x='$r' y='22' width='14' height='20' rx='3'/>
    <rect x='$((r - 3))' y='24' width='3' height='16'/>
  </g>
  <path d='M4 32 H$((l - 14)) M$((r + 14)) 32 H60' stroke='$2' stroke-width='4' stroke-linecap='round'/>"
}
svg connected-128 64 64 "0 0 64 64" "$(plugs 0 '#43A047')"
svg connected-disabled-128 64 64 "0 0 64 64" "$(plugs 0 '#BDBDBD')"
svg disconnected-128 64 64 "0 0 64 64" "$(plugs 6 '#E53935')"
svg disconnected-disabled-128 64 64 "0 0 64 64" "$(plugs 6 '#BDBDBD')"
svg question 64 64 "0 0 64 64" "
  <circle cx='32' cy='32' r='29' fill='#1E88E5' stroke='$RIM' stroke-width='3'/>
  <path d='M23 24 a9 9 0 1 1 13 8 c-3 2 -4 4 -4 8' fill='none' stroke='#FFFFFF' stroke-width='6' stroke-linecap='round'/>
  <circle cx='32' cy='49' r='3.5' fill='#FFFFFF'/>"
svg information 64 64 "0 0 64 64" "
  <circle cx='32' cy='32' r='29' fill='#1E88E5' stroke='$RIM' stroke-width='3'/>
  <circle cx='32' cy='18' r='4' fill='#FFFFFF'/>
  <path d='M32 28 V48' stroke='#FFFFFF' stroke-width='7' stroke-linecap='round'/>"

for p in cross warning tick; do png "$p" 350 350; done
for p in merlox merlox-disabled merloxcloud pdf connected-128 connected-disabled-128 disconnected-128 \
    disconnected-disabled-128; do
    png "$p" 64 64
done
png cloud 128 109

# The application icon: the bridge's picture, 32 bits per pixel, at every size
# the desktops' icon theme asks for (merloxcloud-SIZE.png; merloxcloud.svg is
# the scalable one), and at 128 x 128 as an .ico for the Windows resource.
for size in 16 32 48 64 128 256; do
    rsvg-convert -w $size -h $size -f png -o app-icon.tmp.png merloxcloud.svg
    convert app-icon.tmp.png -strip -define png:color-type=6 "PNG32:merloxcloud-$size.png"
done
convert merloxcloud-128.png -define icon:auto-resize=128 merloxcloud.ico
rm -f app-icon.tmp.png
# The two SVGs that are not rendered are shipped as they are.
rm -f question.png information.png
