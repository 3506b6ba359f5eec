#!/usr/bin/env bash
# Builds the web client into web/dist when its sources changed since the last build.
set -euo pipefail
cd "$(dirname "$0")/../web"
[ -f package.json ] || exit 0
stamp=dist/index.html
if [ -f "$stamp" ] && [ -z "$(find src content public index.html package-lock.json vite.config.* -newer "$stamp" 2>/dev/null | head -n 1)" ]; then
  exit 0
fi
echo "Building the web client"
npm run --silent build
