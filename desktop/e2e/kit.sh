# The real window's test kit, sourced by the window's end-to-end tests after
# they have entered a private mount namespace and a private X server of their
# own: a folder of the test's own, a private session bus, volumes on RAM
# disks, real clips, waits on conditions, screenshots, and the program
# started with test volumes and a seeded settings file. Needs $app (the
# program) and $out (where screenshots go).
mkdir -p "$out"
T=$(mktemp -d)
devs=()
cleanup() {
  set +e
  [ -n "${xpid:-}" ] && kill -- "-$xpid" 2>/dev/null
  [ -n "${buspid:-}" ] && kill "$buspid" 2>/dev/null
  for m in $(findmnt -rn -o TARGET | grep "^$T/" | sort -r); do umount -l "$m"; done
  for d in "${devs[@]}"; do losetup -d "$d"; done
  umount -l "$T/img" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; import -window root "$out/$(basename "$0" .sh)-failure.png" 2>/dev/null; exit 1; }

mkdir -p "$T/img"
mount -t tmpfs -o size=1200m tmpfs "$T/img"

# A session bus of the test's own, ended with it, that starts no service on
# demand: left to itself the window's toolkit would start one (and the
# accessibility bus) that outlives the test.
bus="unix:path=$T/bus"
buspid=$(dbus-daemon --config-file="$(dirname "$0")/../../core/tests/data/private-bus.conf" \
  --address="$bus" --fork --print-pid=1)

# Each image on a RAM disk of its own: images on one RAM disk share that one
# medium, and the drives must count as separate.
ramdisk() {  # ramdisk LABEL MB
  mkdir -p "$T/img/$1"; mount -t tmpfs -o "size=$(($2 + 1))m" tmpfs "$T/img/$1"
}
exfat() {  # exfat LABEL MB: a camera card
  ramdisk "$1" "$2"
  truncate -s "$2M" "$T/img/$1/$1.img"
  mkfs.exfat -L "$1" "$T/img/$1/$1.img" >/dev/null
  # a serial of its own: mkfs.exfat's comes from the clock, and two cards made
  # within a second can share it
  tune.exfat -I "0x$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')" "$T/img/$1/$1.img" >/dev/null
  local dev; dev=$(losetup -f --show "$T/img/$1/$1.img"); devs+=("$dev")
  mkdir -p "$T/mnt/$1"; mount.exfat-fuse "$dev" "$T/mnt/$1"
}
ext4() {  # ext4 LABEL MB: a drive
  ramdisk "$1" "$2"
  truncate -s "$2M" "$T/img/$1/$1.img"
  mkfs.ext4 -q -L "$1" "$T/img/$1/$1.img"
  local dev; dev=$(losetup -f --show "$T/img/$1/$1.img"); devs+=("$dev")
  mkdir -p "$T/mnt/$1"; mount "$dev" "$T/mnt/$1"
}
clip() {  # clip PATH SECONDS: a real clip the clip check can open
  mkdir -p "$(dirname "$1")"
  ffmpeg -loglevel error -f lavfi -i "testsrc=duration=$2:size=320x240:rate=25" -c:v mpeg4 -y "$1"
}
# Waits until a shell condition holds, up to $2 seconds.
wait_for() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do eval "$1" && return 0; sleep 0.2; done
  return 1
}
shot() { import -window root "$out/$1"; echo "screenshot: $out/$1"; }

# Starts the program on a private X server with its settings seeded so that
# only the given drives are ticked; every other volume of the machine stays
# unticked (a drive the page meets later is never ticked by itself).
start() {  # start RUN SCRIPT DRIVE...
  local run=$1 script=$2; shift 2
  R=$T/$run
  mkdir -p "$R"/{home,logs,bin,run}
  chmod 700 "$R/run"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened.txt"\n' "$R" > "$R/bin/xdg-open"
  chmod 755 "$R/bin/xdg-open"
  local ticks="" d
  for d in "$@"; do ticks+="${ticks:+,}\"$d ($T/mnt/$d)\":true"; done
  printf '{"project":"DAY","operator":"ann","minCopies":2,"hash":"xxh64","drives":{%s}}\n' "$ticks" > "$R/logs/app-settings.json"
  printf '%s\n' "$script" > "$R/ui_test.txt"
  # Tests only: as root in a container WebKit's sandbox cannot make its
  # namespaces and Xvfb has no GPU; the program never switches them off.
  setsid env HOME="$R/home" VEXA_QOR_LOGS="$R/logs" VEXA_QOR_UI_TEST="$R/ui_test.txt" \
    PATH="$R/bin:$PATH" XDG_RUNTIME_DIR="$R/run" NO_AT_BRIDGE=1 \
    DBUS_SESSION_BUS_ADDRESS="$bus" DBUS_SYSTEM_BUS_ADDRESS="$bus" \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    ${VQ_EXTRA_ENV:-} \
    "$app" >"$R/out.txt" 2>&1 &
  xpid=$!
}
stop() {
  kill -- "-$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
  xpid=
}
ledger_lines() { [ -f "$R/logs/ledger.jsonl" ] && grep -c . "$R/logs/ledger.jsonl" || echo 0; }
