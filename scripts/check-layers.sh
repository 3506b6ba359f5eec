#!/usr/bin/env bash
# Fails when a module under src/ includes a header of a module it may not use.
# The layers run one way: server -> http -> net -> common, and fileops uses
# common only; the table below is the whole rule, one line per module.
# Usage: scripts/check-layers.sh [source folder, default src]
set -uo pipefail
cd "$(dirname "$0")/.."
src=${1:-src}

# module: the modules its files may include (its own is always allowed).
# app and server sit on top and may include anything.
declare -A allowed=(
  [common]=""
  [i18n]="common"
  [config]="common"
  [net]="common"
  [http]="common net"
  [fileops]="common"
  [archive]="common net fileops"
  [thumbs]="common media"
  [media]="common"
  [capabilities]="common config"
  [mdns]="common"
  [dav]="common net http"
)

status=0
for dir in "$src"/*/; do
  mod=$(basename "$dir")
  [[ -v "allowed[$mod]" ]] || continue
  ok=" $mod ${allowed[$mod]} "
  # Quoted includes of the form "module/file.h", with file and line.
  while IFS=: read -r file line used; do
    if [[ "$ok" != *" $used "* ]]; then
      echo "$file:$line: $mod may not include $used/ (allowed: ${allowed[$mod]:-nothing else})"
      status=1
    fi
  done < <(grep -HnoE '^\s*#\s*include\s+"[a-z_0-9]+/' "$dir"* 2>/dev/null |
           sed -E 's/^([^:]+):([0-9]+):.*"([a-z_0-9]+)\/$/\1:\2:\3/')
done

# A module not in the table (a new folder) must be placed in it.
for dir in "$src"/*/; do
  mod=$(basename "$dir")
  case $mod in app|server) continue ;; esac
  if [[ ! -v "allowed[$mod]" ]]; then
    echo "$dir: module $mod has no line in scripts/check-layers.sh"
    status=1
  fi
done

[ $status -eq 0 ] && echo "layers: ok"
exit $status
