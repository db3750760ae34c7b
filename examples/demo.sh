#!/usr/bin/env bash
# The demo: what the example host can do today, on files made here.
set -euo pipefail
build=${1:-build}
host="$build/dalkhost"
echo "== classes"; "$host" classes
echo "== register"; "$host" register
echo "== unregister"; "$host" unregister
