#!/usr/bin/env bash
# Makes the page's three web fonts and their licence text from Debian's font
# packages: Inter regular and bold (text face) and Manrope medium (title face),
# cut to Latin and Latin Extended and packed as WOFF2. The outputs are
# committed; run this again only to change them.
# Needs: fonts-inter fonts-manrope fonttools woff2 (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")"

inter=/usr/share/fonts/opentype/inter
manrope=/usr/share/fonts/truetype/manrope
for f in "$inter/Inter-Regular.otf" "$inter/Inter-Bold.otf" "$manrope/Manrope-Medium.ttf"; do
  [ -f "$f" ] || { echo "missing $f: install fonts-inter and fonts-manrope" >&2; exit 1; }
done
command -v woff2_compress >/dev/null || { echo "missing woff2_compress: install woff2" >&2; exit 1; }
# Debian's own Python, which the fonttools package installs into.
subset=(/usr/bin/python3 -m fontTools.subset)

# Basic Latin, Latin-1, Latin Extended A and B, IPA's schwa, Latin Extended
# Additional, punctuation, super/subscripts, currency, letterlike symbols,
# arrows, the minus sign and the replacement character.
unicodes="U+0000-024F,U+0259,U+1E00-1EFF,U+2000-206F,U+2070-209F,U+20A0-20CF,U+2100-214F,U+2190-2199,U+2212,U+FEFF,U+FFFD"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make() { # source, output name
  local src=$1 out=$2 ext=${1##*.}
  "${subset[@]}" "$src" --unicodes="$unicodes" --layout-features+=tnum,case \
    --name-IDs='*' --name-legacy --name-languages='*' --no-hinting \
    --output-file="$work/$out.$ext"
  woff2_compress "$work/$out.$ext" >/dev/null 2>&1
  mv "$work/$out.woff2" "$out.woff2"
}

make "$inter/Inter-Regular.otf" Inter-Regular
make "$inter/Inter-Bold.otf" Inter-Bold
make "$manrope/Manrope-Medium.ttf" Manrope-Medium

# The licence travels with the fonts: both copyright lines, then the OFL text
# as Debian's copyright file of Manrope carries it.
{
  echo "Inter-Regular.woff2, Inter-Bold.woff2: Copyright 2016-2022 The Inter Project Authors (https://github.com/rsms/inter)"
  echo "Manrope-Medium.woff2: Copyright 2018-2020 Mikhail Sharanda, 2018 The Manrope Project Authors (https://github.com/sharanda/manrope)"
  echo
  echo "These files are subsets of the original fonts, converted to WOFF2."
  echo "They are licensed under the SIL Open Font License, Version 1.1:"
  echo
  awk '/^License: OFL-1.1/{on=1; next} on && /^[^ ]/{exit} on{sub(/^ /,""); if ($0==".") $0=""; print}' \
    /usr/share/doc/fonts-manrope/copyright
} > OFL.txt
ls -l *.woff2 OFL.txt
