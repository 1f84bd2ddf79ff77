#!/usr/bin/env bash
# A tired operator's hands on the real window under Xvfb: real keys through
# XTEST. The roll is typed into the card's field and Enter is pressed, and
# pressed again while the card copies: one offload, never two, and the card
# ends safe to format.
#
#   hands_test.sh PROGRAM ARTEFACT_DIR
#
# Needs root (mounts, in a private mount namespace of its own), Xvfb and
# xdotool; without them it says why and counts as skipped (exit 77).
set -euo pipefail
app=$1 out=$2

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to mount volumes"; exit 77; }
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is missing"; exit 77; }
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
if [ -z "${VQ_HANDS_TEST_IN_NS:-}" ]; then
  VQ_HANDS_TEST_IN_NS=1 exec unshare -m --propagation private "$0" "$@"
fi
if [ -z "${VQ_HANDS_TEST_X:-}" ]; then
  VQ_HANDS_TEST_X=1 exec "$(dirname "$0")/../tests/under_xvfb.sh" -s 1180x780x24 "$0" "$@"
fi
[ -z "${VQ_XVFB_UNAVAILABLE:-}" ] || { echo "SKIP: $VQ_XVFB_UNAVAILABLE"; exit 77; }

. "$(dirname "$0")/kit.sh"

exfat A_CAM 64
ext4 SSD1 256; ext4 SSD2 256
clip "$T/mnt/A_CAM/A001R1AB/A001C001_230101_R1AB.mov" 1
head -c 12000000 /dev/urandom > "$T/mnt/A_CAM/A001R1AB/A001C002_230101_R1AB.ari"

# The page's own script only puts the focus in the roll field, with the
# roll in it, as a click there would; every key after that is a real one.
# The copy is slowed (the engine's test throttle) so keys land while it runs.
VQ_EXTRA_ENV="VEXA_QOR_TEST_MBPS=2" start hands "$(cat <<'S'
until #cards article:nth-child(1) .go:not([disabled])
# (a selector of one word: the script takes the rest of the line as the text)
type .rollin K001
# the verdict shown, told through the opener
until #cards article:nth-child(1).safe
click #cards article:nth-child(1).safe [data-act="report"]
S
)" SSD1 SSD2

window() {  # the id of the program's mapped window
  local w
  for w in $(xdotool search --name '^Vexa Qor$' 2>/dev/null); do
    xwininfo -id "$w" | grep -q IsViewable && { echo "$w"; return 0; }
  done
  return 1
}
wait_for 'window >/dev/null' 60 || fail "no window: $(tail -20 "$R/out.txt")"
win=$(window)
xdotool windowfocus --sync "$win"
started() { [ -n "$(find "$T/mnt/SSD1" -name '*.varezed-partial' 2>/dev/null)" ] || [ -d "$T/mnt/SSD1/DAY" ]; }

# Enter before the page has put the focus in the field starts nothing; the
# first Enter after it starts the card.
for ((i = 0; i < 120; i++)); do
  xdotool key Return
  wait_for started 2 && break
done
started || fail "Enter in the roll field never started the card: $(tail -20 "$R/out.txt")"
# Enter again, twice, while the card copies: the field has gone, the focus
# with it, and Enter starts nothing more.
xdotool key Return; xdotool key Return
shot hands-copying.png
wait_for '[ "$(ledger_lines)" -ge 1 ]' 240 || fail "the offload reached no verdict: $(tail -20 "$R/out.txt")"
grep -q '"roll":"K001"' "$R/logs/ledger.jsonl" || fail "the typed roll was not used: $(cat "$R/logs/ledger.jsonl")"
grep -q '"safe":true' "$R/logs/ledger.jsonl" || fail "the card should be safe: $(cat "$R/logs/ledger.jsonl")"
[ -d "$T/mnt/SSD1/DAY/$(ls "$T/mnt/SSD1/DAY")/K001" ] || fail "no roll folder K001 on SSD1"

wait_for '[ -s "$R/opened.txt" ]' 60 || fail "the page never showed the card safe to format"
day=$(ls "$T/mnt/SSD1/DAY")
for d in SSD1 SSD2; do
  [ "$(ls "$T/mnt/$d/DAY/$day")" = K001 ] || fail "one roll folder expected on $d: $(ls "$T/mnt/$d/DAY/$day")"
done
[ "$(ledger_lines)" = 1 ] || fail "one card, one offload: $(cat "$R/logs/ledger.jsonl")"
shot hands-safe.png
stop
echo "the hands test passed"
