#!/usr/bin/env bash
# Installs the web client's npm packages from web/package-lock.json.
# Idempotent: npm ci runs only when web/node_modules is missing or older
# than the lock file.
set -euo pipefail

web="$(cd "$(dirname "$0")/../web" && pwd)"
stamp="$web/node_modules/.package-lock.json"

if [ -d "$web/node_modules" ] && [ -f "$stamp" ] && [ ! "$web/package-lock.json" -nt "$stamp" ]; then
  echo "web/node_modules is up to date"
  exit 0
fi

cd "$web"
npm ci --no-audit --no-fund
