#!/usr/bin/env bash
# Downloads of two builds of plov_host (BEFORE, AFTER: build folders) across
# emulated link profiles, interleaved per round, for an A/B of one change.
# usage: overlap-ab.sh OUTCSV MIB ROUNDS "RTT:LOSS:CC ..."  (root; MODES=plain
# leaves out the grants)
set -uo pipefail
LINKEMU=$(realpath -m "${LINKEMU:-../shared/tools/linkemu/linkemu}")
A=$(realpath -m "${BEFORE:?name the build folder before the change in BEFORE}")/bin/plov_host
B=$(realpath -m "${AFTER:-build/rel}")/bin/plov_host
PEER=$(realpath -m "${AFTER:-build/rel}")/bin/tessaro-peer
OUT=$(realpath -m "$1") MIB=$2 ROUNDS=$3 PROFILES=$4
if [[ ${5:-} == __client ]]; then
  profile=$6 data=$7
  for (( r = 1; r <= ROUNDS; r++ )); do
    for mode in ${MODES:-plain grants}; do
      g=""; [[ $mode == grants ]] && g=--grants
      for v in before after; do
        h=$A; [[ $v == after ]] && h=$B
        "$h" "plov://$LINKEMU_SERVER_IP:8443/src" --down-only --file "$data" --csv $g | grep -E '^file,' |
          sed "s|^|$profile,$r,$v${g:+-grants},|" >> "$OUT"
      done
    done
  done
  exit 0
fi
WORK=$(mktemp -d /tmp/plov-ab.XXXXXX); chmod 0777 "$WORK"
mkdir -p "$WORK/peer/src"
head -c $(( MIB << 20 )) /dev/urandom > "$WORK/peer/src/host-file.bin"
echo "{\"acceleration\": {\"root\": \"$WORK/peer\"}}" > "$WORK/scenario.json"
for p in $PROFILES; do
  IFS=: read -r rtt loss cc <<<"$p"
  echo "profile $p ($(uptime | sed 's/.*load/load/')) $(date -u +%T)" >&2
  "$LINKEMU" run -q --rtt "$rtt" --loss "$loss" --rate 200mbit --cc "$cc" --seed 1 --timeout 1500 --port 8443 \
    --server "exec $PEER --roles acceleration --bind \$LINKEMU_SERVER_IP --port 8443 --scenario $WORK/scenario.json --log $WORK/peer-$rtt-$loss-$cc.jsonl" \
    --client "BEFORE=$(dirname $(dirname $A)) AFTER=$(dirname $(dirname $B)) bash $(realpath $0) $OUT $MIB $ROUNDS x __client ${rtt}ms/${loss}%/$cc $WORK/peer/src/host-file.bin" || echo "run $p ended $?" >&2
done
echo "work in $WORK" >&2
