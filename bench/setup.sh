#!/usr/bin/env bash
# Installs the reference programs the benchmarks compare the engine with: nginx (a
# static HTTP server, for api/host and api/vms), wrk (a load client lighter than either
# server), websockify (a WebSocket-to-socket bridge, for the console stream), and what
# makes the boot benchmark's GRUB menu CD (grub-mkrescue: the EFI GRUB images, xorriso
# and mtools), TigerVNC's viewer (the console benchmark's direct viewer) and the X test
# extension's headers (the benchmarks that click and type into the real window).
# Bench-only: ./test.sh never runs this.
set -euo pipefail
exec "$(dirname "$0")/../scripts/setup.sh" nginx-light wrk websockify grub-common grub-efi-amd64-bin xorriso mtools tigervnc-viewer libxtst-dev
