#!/usr/bin/env bash
# The whole day in the real window: the program under Xvfb, cards and drives
# on loop-mounted exFAT and ext4 images, the page driven by its own test
# script (VEXA_QOR_UI_TEST). The outcome is read off the disks: roll folders,
# copies identical to the card, ASC MHL files valid against the schemas, the
# ledger and the day report. A second run fills one drive up mid-copy and
# expects the failure, never "safe to format". A third fails a check of a
# copy and plugs the card in again: it is never shown safe to format.
#
#   day_test.sh PROGRAM SCHEMA_DIR ARTEFACT_DIR
#
# Needs root (mounts, in a private mount namespace of its own) and Xvfb;
# without either it says why and counts as skipped (exit 77).
set -euo pipefail
app=$1 schemas=$2 out=$3

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to mount volumes"; exit 77; }
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is missing"; exit 77; }
if [ -z "${VQ_DAY_TEST_IN_NS:-}" ]; then
  VQ_DAY_TEST_IN_NS=1 exec unshare -m --propagation private "$0" "$@"
fi
# One private X server of the window's size for both runs and the screenshots.
if [ -z "${VQ_DAY_TEST_X:-}" ]; then
  VQ_DAY_TEST_X=1 exec "$(dirname "$0")/../tests/under_xvfb.sh" -s 1180x780x24 "$0" "$@"
fi
[ -z "${VQ_XVFB_UNAVAILABLE:-}" ] || { echo "SKIP: $VQ_XVFB_UNAVAILABLE"; exit 77; }

. "$(dirname "$0")/kit.sh"

# ---------------------------------------------------------------- run 1
# Two cards offloaded one after the other to two drives, then the first drive
# checked, then the day report.
exfat A_CAM 64; exfat B_CAM 64
ext4 SSD1 256; ext4 SSD2 256
clip "$T/mnt/A_CAM/A001R1AB/A001C001_230101_R1AB.mov" 1
clip "$T/mnt/A_CAM/A001R1AB/A001C002_230101_R1AB.mov" 2
clip "$T/mnt/B_CAM/B002R2CD/B002C001_230101_R2CD.mov" 3

start day "$(cat <<'S'
# offload the first card, then the second
until #cards article:nth-child(2) .go:not([disabled])
until #cards article:nth-child(1) .go:not([disabled])
click #cards article:nth-child(1) .go
until #cards article:nth-child(1).safe
click #cards article:nth-child(1).safe [data-act="report"]
until #cards article:nth-child(2) .go:not([disabled])
click #cards article:nth-child(2) .go
until #cards article:nth-child(2).safe
click #cards article:nth-child(2).safe [data-act="report"]
wait 5000
# check the first drive's roll folders
tab check
click #checkDrives [data-check$="/SSD1"]
until #ck-check-1 .result.ok
wait 5000
tab history
wait 1000
click #dayReport
S
)" SSD1 SSD2

wait_for '[ "$(ledger_lines)" = 2 ]' 240 || fail "two offloads did not reach the ledger: $(tail -20 "$R/out.txt")"
wait_for '[ "$(grep -c . "$R/opened.txt" 2>/dev/null)" = 2 ]' 30 || fail "the page never showed both cards safe to format"
sleep 1.5; shot day-cards.png

day=$(ls "$T/mnt/SSD1/DAY")
for d in SSD1 SSD2; do
  for r in A001:A_CAM:A001R1AB B002:B_CAM:B002R2CD; do
    IFS=: read -r roll card dir <<<"$r"
    base="$T/mnt/$d/DAY/$day/$roll"
    [ -d "$base" ] || fail "no roll folder $base"
    diff -r "$T/mnt/$card/$dir" "$base/$dir" || fail "the copy in $base differs from the card"
    for f in "${roll}_report.txt" "${roll}_files.csv" "${roll}_varezed.json" ascmhl/ascmhl_chain.xml; do
      [ -s "$base/$f" ] || fail "missing $base/$f"
    done
  done
done
grep -q '"result":"PASS"' "$R/logs/ledger.jsonl" || fail "the ledger holds no PASS"
[ "$(grep -c '"result":"PASS"' "$R/logs/ledger.jsonl")" = 2 ] || fail "both offloads should pass: $(cat "$R/logs/ledger.jsonl")"
grep -q "A001" "$R/opened.txt" && grep -q "B002" "$R/opened.txt" || fail "the report buttons opened: $(cat "$R/opened.txt")"

# The check writes a verify generation into each roll it checks.
wait_for '[ -n "$(ls "$T/mnt/SSD1/DAY/$day/A001/ascmhl/" | grep ^0002_)" ] && [ -n "$(ls "$T/mnt/SSD1/DAY/$day/B002/ascmhl/" | grep ^0002_)" ]' 60 \
  || fail "the check wrote no verify generation"
sleep 2; shot day-check.png

wait_for '[ -f "$R/logs/day-reports/vexa-qor_$day.html" ] && [ -f "$R/logs/day-reports/vexa-qor_$day.csv" ]' 30 \
  || fail "no day report: $(ls -R "$R/logs")"
grep -q A001 "$R/logs/day-reports/vexa-qor_$day.csv" && grep -q B002 "$R/logs/day-reports/vexa-qor_$day.csv" \
  || fail "the day report lacks a roll"
# The opener is started apart from the reply: wait for it.
wait_for 'grep -q "vexa-qor_$day.html" "$R/opened.txt"' 30 || fail "the day report was not opened"
sleep 1; shot day-history.png

for f in $(find "$T/mnt/SSD1" "$T/mnt/SSD2" -path '*/ascmhl/*'); do
  case "$f" in
    *ascmhl_chain.xml) xsd="$schemas/ASCMHLDirectory__combined.xsd" ;;
    *.mhl) xsd="$schemas/ASCMHL.xsd" ;;
    *) continue ;;
  esac
  xmllint --nonet --noout --schema "$xsd" "$f" 2>"$T/xmllint.txt" || fail "$f does not validate: $(cat "$T/xmllint.txt")"
  checked=$((${checked:-0} + 1))
done
# two drives x two rolls: a chain and a generation each, and the check's
# generation in both rolls of the first drive
[ "$checked" = 10 ] || fail "validated $checked hash-list files, expected 10"
stop
for v in A_CAM B_CAM SSD1 SSD2; do umount "$T/mnt/$v"; done

# ---------------------------------------------------------------- run 2
# One drive fills up while the card is copied: the page shows the failure.
exfat C_CAM 96
ext4 SSD3 256; ext4 TINY 128
clip "$T/mnt/C_CAM/C003R3EF/C003C001_230101_R3EF.mov" 1
head -c 40000000 /dev/urandom > "$T/mnt/C_CAM/C003R3EF/C003C001_230101_R3EF.ari"

# The copy is slowed down (the engine's test throttle) so the drive can be
# filled while it runs.
VQ_EXTRA_ENV="VEXA_QOR_TEST_MBPS=4" start full "$(cat <<'S'
until #cards article:nth-child(1) .go:not([disabled])
click #cards article:nth-child(1) .go
# the report is opened only from a tile that says "don't format"
until #cards article:nth-child(1):is(.safe, .notyet, .bad)
click #cards article:nth-child(1).bad [data-act="report"]
S
)" SSD3 TINY

wait_for '[ -n "$(find "$T/mnt/TINY" -name "*.varezed-partial" 2>/dev/null)" ]' 120 || fail "the copy never began: $(tail -20 "$R/out.txt")"
dd if=/dev/zero of="$T/mnt/TINY/filler" bs=1M 2>/dev/null || true   # until the drive is full
wait_for '[ "$(ledger_lines)" = 1 ]' 240 || fail "the offload reached no verdict: $(tail -20 "$R/out.txt")"
wait_for '[ -s "$R/opened.txt" ]' 30 || fail "the page never showed the finished card"
sleep 1.5; shot full-failed.png
grep -q '"result":"FAIL"' "$R/logs/ledger.jsonl" || fail "a full drive must fail the offload: $(cat "$R/logs/ledger.jsonl")"
grep -q '"safe":true' "$R/logs/ledger.jsonl" && fail "a failed offload was called safe"
[ "$(grep -c . "$R/opened.txt")" = 1 ] || fail "the page showed the card safe to format"
stop

# ---------------------------------------------------------------- run 3
# A card safe on two drives; then one copy is damaged and its drive checked.
# The check fails, the card is pulled and plugged in again: its tile must no
# longer say "safe to format", whatever brought it back.
for v in C_CAM SSD3 TINY; do umount "$T/mnt/$v"; done
exfat D_CAM 64
ext4 SSD5 256; ext4 SSD6 256
clip "$T/mnt/D_CAM/D004R4GH/D004C001_230101_R4GH.mov" 2

start replug "$(cat <<'S'
until #cards article:nth-child(1) .go:not([disabled])
click #cards article:nth-child(1) .go
until #cards article:nth-child(1).safe
click #cards article:nth-child(1).safe [data-act="report"]
# the test damages the copy on SSD5, then plugs in a second card as a sign
until #cards article:nth-child(2)
tab check
click #checkDrives [data-check$="/SSD5"]
until #ck-check-1 .result:not(.run)
tab offload
# the test pulls the first card and plugs it in again, then a third card
until #cards article:nth-child(3)
wait 3000
click #cards article.notyet [data-act="report"]
S
)" SSD5 SSD6

wait_for '[ "$(ledger_lines)" = 1 ]' 240 || fail "the offload reached no verdict: $(tail -20 "$R/out.txt")"
grep -q '"safe":true' "$R/logs/ledger.jsonl" || fail "two copies should be safe: $(cat "$R/logs/ledger.jsonl")"
wait_for '[ "$(grep -c . "$R/opened.txt" 2>/dev/null)" = 1 ]' 30 || fail "the page never showed the card safe to format"
copy=$(find "$T/mnt/SSD5" -name D004C001_230101_R4GH.mov)
[ -n "$copy" ] || fail "no copy of the clip on SSD5"
printf 'X' | dd of="$copy" bs=1 seek=2000 conv=notrunc 2>/dev/null
exfat SIGN1 16; clip "$T/mnt/SIGN1/DCIM/100MEDIA/SIGN0001.mp4" 1
wait_for '[ -f "$R/logs/checks.jsonl" ] && grep -q "\"ok\":false" "$R/logs/checks.jsonl"' 120 \
  || fail "the check of the damaged copy did not fail: $(cat "$R/logs/checks.jsonl" 2>/dev/null)"
sleep 1; shot replug-check-failed.png
umount "$T/mnt/D_CAM"
sleep 3   # the page's poll sees the card gone
mount.exfat-fuse "$(losetup -j "$T/img/D_CAM/D_CAM.img" | cut -d: -f1)" "$T/mnt/D_CAM"
exfat SIGN2 16; clip "$T/mnt/SIGN2/DCIM/100MEDIA/SIGN0002.mp4" 1
wait_for '[ "$(grep -c . "$R/opened.txt")" = 2 ]' 60 \
  || fail "the card plugged in again after a failed check was not shown as not safe to format"
sleep 1; shot replug-not-safe.png
stop
echo "the whole day passed"
