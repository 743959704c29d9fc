#!/usr/bin/env bash
# 50 concurrent runs of a short bash script through the Runner's SSH executor on a loopback
# sshd, against 50 concurrent OpenSSH `ssh` processes doing the same remote work; prints both
# times and their ratio. Needs root (it starts sshd with the test account). Extra arguments go
# to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_runner_ssh_batch
"$build/bench/bench_runner_ssh_batch" --count 50 --rounds 3 "$@"
