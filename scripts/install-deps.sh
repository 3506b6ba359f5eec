#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, and apt-get update runs
# only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost-dev nlohmann-json3-dev libyaml-cpp-dev libsodium-dev
  libgtest-dev libgmock-dev
  libvips-dev libvips-tools
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg
  clang clang-16 libclang-rt-16-dev
  chromium
  iproute2 python3 python3-pytest python3-zeroconf python3-pil curl
  avahi-daemon avahi-utils dbus-daemon
  libdeflate-dev unzip p7zip-full aria2 wget
  brotli gzip
  python3-tuspy
  faketime
  libxml2-dev litmus rclone cadaver
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The machines come with a current Node.js and npm; Debian's own are the fallback.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Without a policy, the avahi-daemon package starts a daemon that
  # multicasts on the machine's real network; the tests run their own inside
  # network namespaces. Forbid service starts for the length of the install.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    made_policy=1
  fi
  trap '[ "$made_policy" = 1 ] && $SUDO rm -f "$policy"' EXIT
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  # The tests run avahi-daemon themselves, inside network namespaces; the
  # system's own would start at the next boot and multicast on the real network.
  if [[ " ${missing[*]} " == *" avahi-daemon "* ]]; then
    if [ -d /run/systemd/system ]; then
      $SUDO systemctl disable avahi-daemon.service avahi-daemon.socket >/dev/null 2>&1 || true
    elif command -v update-rc.d >/dev/null 2>&1; then
      $SUDO update-rc.d avahi-daemon disable >/dev/null 2>&1 || true
    fi
  fi
fi
