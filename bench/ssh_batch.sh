#!/usr/bin/env bash
# 50 concurrent runs of a short command on a loopback sshd: our SSH client against OpenSSH's
# `ssh`, same pinned host key and password login; prints both times and their ratio.
# Needs root (it starts sshd with the test account). Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_ssh_batch
"$build/bench/bench_ssh_batch" --count 50 --rounds 3 "$@"
