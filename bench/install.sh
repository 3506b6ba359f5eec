#!/usr/bin/env bash
# Installs what the benchmarks need: the peers (nginx, whose Debian build has
# the WebDAV and JSON autoindex modules compiled in, Python's http.server,
# node for the busboy receiver, rclone whose "serve webdav" answers PROPFIND
# beside Pelmor's /dav/) and the clients (curl, wrk, strace), and Debian's
# vipsthumbnail to compare thumbnails with.
# Idempotent: packages already present are skipped, and apt-get update runs
# only when something is missing. No service is started by the install.
set -euo pipefail

packages=(nginx wrk curl python3 util-linux iproute2 strace zip libvips-tools rclone)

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
  # Without a policy, the nginx package starts a server on every address at
  # port 80. Forbid service starts for the length of the install.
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
fi

if ! nginx -V 2>&1 | grep -q -- '--with-http_dav_module'; then
  echo "bench/install.sh: this nginx has no WebDAV module" >&2
  exit 1
fi
