#!/usr/bin/env bash
# Installs what the browser tests need: Debian's chromium and the pinned npm
# packages of package-lock.json (playwright-core, firebase, firebase-tools).
# Idempotent: a second run that finds everything in place only checks.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
required_node_major=20

fail() {
  echo "tests/browser/setup.sh: $*" >&2
  exit 1
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    fail "need root (or sudo) to run: $*"
  fi
}

# Node.js: the pinned playwright-core and firebase-tools need Node 20 or later.
# Debian 12's own nodejs package is Node 18, which is too old.
command -v node >/dev/null 2>&1 ||
  fail "Node.js ${required_node_major} or later is required, and no 'node' is on PATH"
command -v npm >/dev/null 2>&1 ||
  fail "npm is required (it comes with Node.js ${required_node_major} or later), and no 'npm' is on PATH"
node_version="$(node --version)"
node_major="${node_version#v}"
node_major="${node_major%%.*}"
if [ "${node_major}" -lt "${required_node_major}" ]; then
  fail "Node.js ${required_node_major} or later is required by the pinned playwright-core and firebase-tools; found ${node_version} ($(command -v node)). Install Node.js ${required_node_major}+ (Debian 12's apt nodejs is 18, too old)."
fi

# Chromium from Debian: npm cannot download browsers here.
if ! command -v chromium >/dev/null 2>&1; then
  echo "tests/browser/setup.sh: installing Debian's chromium"
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium fonts-liberation
fi
command -v chromium >/dev/null 2>&1 || fail "chromium is still not on PATH after installing it"

# npm packages: reinstall when node_modules is missing or older than the lockfile.
# --omit=optional leaves out re2 (an optional native module of firebase-tools'
# static file server that the auth emulator does not use), which would
# otherwise be compiled with node-gyp for minutes.
stamp="${here}/node_modules/.package-lock.json"
if [ ! -f "${stamp}" ] || [ "${here}/package-lock.json" -nt "${stamp}" ] ||
   [ ! -d "${here}/node_modules/playwright-core" ] || [ ! -d "${here}/node_modules/firebase" ] ||
   [ ! -d "${here}/node_modules/firebase-tools" ]; then
  echo "tests/browser/setup.sh: npm ci in ${here}"
  (cd "${here}" && npm ci --omit=optional --no-audit --no-fund --loglevel=error)
  touch "${stamp}"
fi
