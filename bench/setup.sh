#!/usr/bin/env bash
# Installs the reference programs the benchmarks compare the engine with: nginx (a
# static HTTP server, for api/host and api/vms) and websockify (a WebSocket-to-socket
# bridge, for the console stream). Bench-only: ./test.sh never runs this.
set -euo pipefail
exec "$(dirname "$0")/../scripts/setup.sh" nginx-light websockify
