#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev lld-19
  # libraries
  libxxhash-dev libssl-dev nlohmann-json3-dev libicu-dev libpcre2-dev
  libudev-dev libblkid-dev
  # the window: GTK 3, WebKitGTK 4.1, the page's assets compressed with Brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  # the chime's audio at run time
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # the window under a private X server in the tests, screenshots, the
  # desktop entry's check and the Debian package
  xvfb xauth x11-utils xdotool imagemagick desktop-file-utils dpkg-dev
  # clip check, and clips for the tests
  ffmpeg
  # real volumes and reference tools for the tests
  e2fsprogs exfatprogs exfat-fuse fuse3 libfuse3-dev util-linux mount btrfs-progs
  xxhash coreutils libxml2-utils tzdata procps
  # desktop services (GIO), and a private bus with stand-in services for their tests
  libglib2.0-dev dbus dbus-daemon python3-dbusmock
)
# the page's browser tests (Debian's Chromium, driven from Node) and the tools
# that remake the page's web fonts (desktop/ui/fonts/make-fonts.sh)
packages+=(chromium nodejs fonts-inter fonts-manrope fonttools woff2)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# NodeSource's nodejs carries npm; Debian's own nodejs has it apart.
command -v npm >/dev/null || $sudo apt-get install -y -q --no-install-recommends npm

# The page tests' npm packages, exactly as locked. No browser is downloaded:
# the tests drive Debian's Chromium.
page_tests="$(dirname "$0")/../desktop/page-tests"
(cd "$page_tests" && npm ci --no-audit --no-fund --loglevel=error)

# Playwright needs Node.js 20 or newer; Debian 12's own is 18. On such a
# machine the page tests get a Node.js of their own, locked in
# desktop/page-tests/node-runtime and taken from the npm registry
# (scripts/page-tests.sh picks it).
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  case "$(uname -m)" in
    x86_64) (cd "$page_tests/node-runtime" && npm ci --no-audit --no-fund --loglevel=error) ;;
    *) echo "setup: the page tests need Node.js 20 or newer on $(uname -m); this machine has $(node -v)" >&2 ;;
  esac
fi
