#!/usr/bin/env bash
# peer-store-ab.sh: how much of the loopback upload the test peer's storing
# takes. Alternates, per round, plov_host's upload and download of 1 GiB
# against the stock peer and against a trial build of the peer that, with
# PEER_DISCARD=1 in its environment, checks each WRITE's length and CRC and
# answers it without writing it to the file (trial patch: the pwrite of a
# WRITE in testing/peer/role_acceleration.cpp runs only when PEER_DISCARD is
# unset). With the trial peer nothing is stored, so its downloads are not
# run.
#
#   peer-store-ab.sh BUILD TRIAL-PEER ROUNDS CPUS [PLOV-HOST-ARGS...] > out.csv
# BUILD is a Release build folder (bin/tessaro-peer, bin/plov_host);
# TRIAL-PEER the trial binary (with its libtessaro_platform.so beside it);
# CPUS the cores to pin everything to (taskset -c).
set -euo pipefail
build=$1 trial=$2 rounds=$3 cpus=$4
shift 4  # the rest goes to plov_host (e.g. --grants)
extra=("$@")
store=$(mktemp -d /dev/shm/peer-store-ab.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$store"' EXIT
mkdir -p "$store/root"
echo "{\"acceleration\": {\"root\": \"$store/root\"}}" >"$store/scenario.json"
port=18600
run() {  # run PEER-LABEL PEER-BINARY ENV ARGS...
  local label=$1 bin=$2 env=$3; shift 3
  port=$((port + 1))
  env ${env:+"$env"} taskset -c "$cpus" "$bin" --port $port --scenario "$store/scenario.json" \
    >/dev/null 2>&1 &
  local pid=$!
  sleep 1
  taskset -c "$cpus" "$build/bin/plov_host" "plov://127.0.0.1:$port/src" --mib 1024 --csv "${extra[@]}" "$@" \
    2>/dev/null | grep -E '^file,' | while IFS=, read -r _ d _ _ mbs cpu _ _ ok _; do
    echo "$label,$round,$d,$mbs,$cpu,$ok"
  done
  kill $pid; wait $pid 2>/dev/null || true
  rm -rf "$store/root"/*
}
echo "peer,round,direction,mb_s,cpu_s_per_gib,ok"
for (( round = 1; round <= rounds; round++ )); do
  run stock "$build/bin/tessaro-peer" ""
  run discard "$trial" PEER_DISCARD=1 --up-only
done
