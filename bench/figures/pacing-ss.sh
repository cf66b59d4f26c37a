#!/usr/bin/env bash
# One download with the tables' defaults across an emulated link, with the
# server's TCP state (ss -tin: congestion control, bandwidth estimate,
# pacing gain, the client's receive window) sampled every 1.5 s, then one
# summary line per sample.
# usage: pacing-ss.sh RTT LOSS CC MIB [plov_host options...]   (root;
# BUILD=build folder, default build/release; LINKEMU=the emulator)
set -uo pipefail
LINKEMU=$(realpath -m "${LINKEMU:-../shared/tools/linkemu/linkemu}")
BUILD=$(realpath -m "${BUILD:-build/release}")
RTT=$1 LOSS=$2 CC=$3 MIB=$4
shift 4
if [[ ${1:-} == __client ]]; then
  shift
  work=$1
  shift
  ( while sleep 1.5; do
      echo "==="
      ip netns exec "$LINKEMU_NS_SERVER" ss -tin sport = :8443
    done ) >"$work/ss.txt" 2>&1 &
  sampler=$!
  "$BUILD/bin/plov_host" "plov://$LINKEMU_SERVER_IP:8443/src" --down-only \
    --file "$work/peer/src/host-file.bin" --csv "$@" | grep -E '^file,'
  kill "$sampler"
  exit 0
fi
WORK=$(mktemp -d /tmp/pacing-ss.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/peer/src"
head -c $(( MIB << 20 )) /dev/urandom >"$WORK/peer/src/host-file.bin"
echo "{\"acceleration\": {\"root\": \"$WORK/peer\"}}" >"$WORK/scenario.json"
chmod -R 0777 "$WORK"
"$LINKEMU" run -q --rtt "$RTT" --loss "$LOSS" --rate 200mbit --cc "$CC" --seed 1 --timeout 900 \
  --port 8443 --server "exec $BUILD/bin/tessaro-peer --roles acceleration \
--bind \$LINKEMU_SERVER_IP --port 8443 --scenario $WORK/scenario.json" \
  --client "bash $(realpath "$0") $RTT $LOSS $CC $MIB __client $WORK $*"
# Per sample: the connections, their bandwidth estimates (Mbit/s), how many
# are still in start-up (pacing gain above 2), the smallest receive window.
awk '/^===/ { n++; next }
  /bw:[0-9]+bps/ {
    match($0, /bw:[0-9]+/); bw = substr($0, RSTART + 3, RLENGTH - 3) / 1e6
    match($0, /pacing_gain:[0-9.]+/); g = substr($0, RSTART + 12, RLENGTH - 12)
    match($0, /snd_wnd:[0-9]+/); w = substr($0, RSTART + 8, RLENGTH - 8)
    c[n]++; s[n] += bw; if (!(n in lo) || bw < lo[n]) lo[n] = bw; if (bw > hi[n]) hi[n] = bw
    if (g > 2) st[n]++; if (!(n in wn) || w < wn[n]) wn[n] = w }
  END { for (k = 1; k <= n; k++) if (c[k])
    printf "sample %d: %d connections, bandwidth estimate %.2f-%.2f Mbit/s (mean %.2f), %d in start-up, smallest receive window %d\n",
      k, c[k], lo[k], hi[k], s[k] / c[k], st[k], wn[k] }' "$WORK/ss.txt"
