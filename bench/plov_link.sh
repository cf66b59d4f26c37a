#!/usr/bin/env bash
# plov_link.sh: the acceleration library across emulated long, lossy links,
# beside curl and aria2c on the same link in the same run.
#
# For every profile, one linkemu run serves the same file of random bytes
# twice in the server namespace (tessaro-peer's acceleration role on the
# link address, nginx for the HTTP tools) and, in the client namespace,
# interleaves per round: the library's download and upload with the tables'
# defaults (plov_host), the same with the grants a server gives a fast
# client (plov_host --grants), aria2c -x16 -s16 -k1M, one curl stream, and
# N parallel curl --range streams twice: `curl-range` with N = the threads
# the library's default download set up with, `curl-range-peak` with N = the
# most requests that download had in flight (the hand-on and the flow
# control add to the threads); N is in the peak_in_flight column. Every
# transfer is checked byte for byte; the single curl stream is stopped after
# $CURL_CAP seconds (default 60, ok = "capped", rate from its bytes). The
# machine should be quiet: the load average is printed beside every profile.
#
# usage: plov_link.sh [LINKEMU] [--build DIR] [--mib N] [--rounds N]
#                     [--profiles "RTT:LOSS:CC ..."] [--rate RATE] [--out DIR] [--quick]
#   LINKEMU   the emulator (else $LINKEMU)
#   --build   the build folder holding bin/tessaro-peer and bin/plov_host
#             (default build/release)
#   defaults: --mib 256 --rounds 3 --rate 200mbit
#             --profiles "20:0:cubic 100:0.5:cubic 100:0.5:bbr 200:0:cubic 200:0.5:cubic"
#   --quick:  --profiles 20:0:cubic --mib 64 --rounds 1
# Writes DIR/link.csv (one row per transfer), DIR/medians.csv (the median
# MB/s per profile and tool) and DIR/link.png (those medians). Needs root;
# installs its own packages.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
PEER_PORT=8443
HTTP_PORT=8080
CURL_CAP=${CURL_CAP:-60}

die() { echo "plov_link: error: $*" >&2; exit 2; }
say() { echo "plov_link: $*" >&2; }

# ------------------------------------------------------------ client part
# Runs in the client namespace:
#   plov_link.sh __client PROFILE ROUNDS DATA HOST CSV
client_part() {
    local profile=$1 rounds=$2 data=$3 host=$4 csv=$5
    local base="plov://$LINKEMU_SERVER_IP:$PEER_PORT"
    local url="http://$LINKEMU_SERVER_IP:$HTTP_PORT/${data##*/}"
    local size round line n peak t0 t1 dir rc i part pids ok
    size=$(stat -c %s "$data")
    now() { date +%s.%N; }
    # row ROUND TOOL DIRECTION BYTES SECONDS OK [PEAK] [BYTES_PER_REQUEST] [THREADS]
    row() {
        awk -v p="$profile" -v r="$1" -v tool="$2" -v d="$3" -v b="$4" -v s="$5" -v ok="$6" \
            -v peak="${7:-}" -v bpr="${8:-}" -v th="${9:-}" 'BEGIN {
            printf "%s,%s,%s,%s,%d,%.3f,%.2f,%s,%s,%s,%s\n", p, r, tool, d, b, s,
                (s > 0 ? b / s / 1e6 : 0), ok, peak, bpr, th }' >>"$csv"
    }
    # plov_host ROUND TOOL ARGS...: its CSV lines as rows
    library() {
        local r=$1 tool=$2; shift 2
        # The library's first log lines share standard output.
        "$host" "$@" --csv | grep -E '^(file|tree),' |
        while IFS=, read -r kind d bytes secs mbs cpu peak bpr good threads; do
            row "$r" "$tool" "$d" "$bytes" "$secs" "$good" "$peak" "$bpr" "$threads"
            [[ $tool == library && $d == down ]] && echo "$peak $threads" >"$TMPDIR/streams"
        done
    }
    # ranges TOOL N: the file in N parallel curl --range streams
    ranges() {
        local tool=$1 n=$2
        dir=$(mktemp -d)
        pids=()
        t0=$(now)
        for (( i = 0; i < n; i++ )); do
            local a=$(( size * i / n )) b=$(( size * (i + 1) / n - 1 ))
            curl -s --range "$a-$b" -o "$dir/part.$i" "$url" & pids+=($!)
        done
        rc=0
        for part in "${pids[@]}"; do wait "$part" || rc=1; done
        t1=$(now)
        for (( i = 0; i < n; i++ )); do cat "$dir/part.$i"; done >"$dir/out.bin"
        ok=0; (( rc == 0 )) && cmp -s "$dir/out.bin" "$data" && ok=1
        row "$round" "$tool" down "$size" "$(echo "$t1 - $t0" | bc)" "$ok" "$n"
        rm -rf "$dir"
    }
    export TMPDIR=${TMPDIR:-/tmp}
    for (( round = 1; round <= rounds; round++ )); do
        library "$round" library "$base/src" --down-only --file "$data"
        library "$round" library "$base/up-$round" --up-only --file "$data"
        library "$round" library-grants "$base/src" --down-only --file "$data" --grants
        library "$round" library-grants "$base/up-g$round" --up-only --file "$data" --grants
        peak=16 n=0
        [[ -s $TMPDIR/streams ]] && read -r peak n <"$TMPDIR/streams"
        (( peak >= 1 )) || peak=16
        (( n >= 1 )) || n=$peak

        dir=$(mktemp -d)
        t0=$(now)
        aria2c -q -x16 -s16 -k1M --file-allocation=none --allow-overwrite=true \
            --auto-file-renaming=false --summary-interval=0 -d "$dir" -o out.bin "$url" \
            >/dev/null 2>&1
        rc=$?; t1=$(now)
        ok=0; (( rc == 0 )) && cmp -s "$dir/out.bin" "$data" && ok=1
        row "$round" aria2c down "$size" "$(echo "$t1 - $t0" | bc)" "$ok"
        rm -rf "$dir"

        # One stream collapses under loss: it is stopped after CURL_CAP
        # seconds and its rate taken from the bytes it had by then.
        dir=$(mktemp -d)
        t0=$(now)
        line=$(curl -s --max-time "$CURL_CAP" -w '%{size_download}' -o "$dir/out.bin" "$url")
        rc=$?
        t1=$(now)
        ok=0; (( rc == 0 )) && cmp -s "$dir/out.bin" "$data" && ok=1
        (( rc == 28 )) && ok=capped
        row "$round" curl down "${line:-0}" "$(echo "$t1 - $t0" | bc)" "$ok"
        rm -rf "$dir"

        ranges curl-range "$n"
        (( peak != n )) && ranges curl-range-peak "$peak"
    done
}

if [[ ${1:-} == __client ]]; then
    shift
    client_part "$@"
    exit $?
fi

# ------------------------------------------------------------ main part
LINKEMU_PATH=${LINKEMU:-}
BUILD="$TOP/build/release"
MIB=256
ROUNDS=3
RATE=200mbit
PROFILES="20:0:cubic 100:0.5:cubic 100:0.5:bbr 200:0:cubic 200:0.5:cubic"
OUT="$TOP/build/plov-link"
while (( $# )); do
    case $1 in
        --build) BUILD=$2; shift 2 ;;
        --mib) MIB=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --rate) RATE=$2; shift 2 ;;
        --profiles) PROFILES=$2; shift 2 ;;
        --out) OUT=$2; shift 2 ;;
        --quick) PROFILES="20:0:cubic"; MIB=64; ROUNDS=1; shift ;;
        -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
        -*) die "unknown option $1" ;;
        *) LINKEMU_PATH=$1; shift ;;
    esac
done

(( $(id -u) == 0 )) || die "needs root (network namespaces, qdiscs, iptables)"
[[ -n $LINKEMU_PATH && -x $LINKEMU_PATH ]] || die "give the emulator's path as an argument or in LINKEMU"
PEER=$BUILD/bin/tessaro-peer
HOST=$BUILD/bin/plov_host
[[ -x $PEER && -x $HOST ]] || die "no $PEER or $HOST: build with -DTESSARO_BUILD_BENCH=ON first"

PACKAGES="aria2 nginx-light iproute2 iptables libnetfilter-queue-dev gnuplot-nox curl bc"
missing=()
for p in $PACKAGES; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if (( ${#missing[@]} )); then
    say "installing ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" \
        >/dev/null || die "could not install ${missing[*]}"
fi

mkdir -p "$OUT"
# In memory when there is room: the first transfers of a run otherwise share
# the machine with the disk's writeback of the data and of the uploads. The
# room it takes, in KiB: the data and one profile's uploads (two a round).
NEED_KIB=$(( (MIB << 10) * (2 * ROUNDS + 1) ))
WORK_BASE=/tmp
if [[ -d /dev/shm && -w /dev/shm ]] &&
    (( $(df -k --output=avail /dev/shm | tail -1) >= NEED_KIB )); then
    WORK_BASE=/dev/shm
fi
WORK=$(mktemp -d "$WORK_BASE/plov-link.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/http" "$WORK/peer/src"
DATA=$WORK/http/data.bin
head -c $(( MIB << 20 )) /dev/urandom >"$DATA"
ln "$DATA" "$WORK/peer/src/host-file.bin"
echo "{\"acceleration\": {\"root\": \"$WORK/peer\"}}" >"$WORK/scenario.json"
CSV=$OUT/link.csv
echo "profile,round,tool,direction,bytes,seconds,MBps,ok,peak_in_flight,bytes_per_request,threads" >"$CSV"
chmod 0777 "$WORK"

for profile in $PROFILES; do
    IFS=: read -r rtt loss cc <<<"$profile"
    say "profile $rtt ms, $loss % loss, $cc, $RATE ($(uptime | sed 's/.*load/load/'))"
    "$LINKEMU_PATH" run --rtt "$rtt" --loss "$loss" --rate "$RATE" --cc "$cc" --seed 1 \
        --timeout $(( 600 * ROUNDS + 600 )) --port "$PEER_PORT" \
        --server "$LINKEMU_PATH serve $WORK/http $HTTP_PORT & exec $PEER --roles acceleration \
--bind \$LINKEMU_SERVER_IP --port $PEER_PORT --scenario $WORK/scenario.json" \
        --client "sleep 1; bash $0 __client ${rtt}ms/${loss}%/$cc $ROUNDS $DATA $HOST $CSV" \
        || say "the run of $profile ended with status $?"
    for f in "$WORK"/peer/up-*/host-file.bin; do
        [[ -f $f ]] || continue
        cmp -s "$f" "$DATA" || say "an upload of $profile arrived different: $f"
        rm -f "$f"
    done
done

# The median MB/s per profile and tool (uploads as their own tools).
awk -F, 'NR > 1 && ($8 == 1 || $8 == "capped") { print $1 "," $3 ($4 == "up" ? "-up" : "") "," $7 }' "$CSV" |
    sort -t, -k1,2 -k3,3n |
    awk -F, '{ k = $1 "," $2; if (k != last && last != "") flush(); last = k; v[++n] = $3 }
        function flush() { m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2;
                           print last "," m; n = 0 }
        END { if (n) flush() }' >"$OUT/medians.csv"
if command -v gnuplot >/dev/null; then
    # One row per profile, one column per tool.
    awk -F, '{ t[$2] = 1; p[$1] = 1; v[$1 "," $2] = $3 }
        END { printf "profile"; n = 0; for (k in t) { tools[++n] = k; printf " %s", k }; print "";
              for (q in p) { printf "%s", q; for (i = 1; i <= n; i++) {
                  x = v[q "," tools[i]]; printf " %s", (x == "" ? "0" : x) }; print "" } }' \
        "$OUT/medians.csv" >"$OUT/medians.dat"
    cols=$(head -1 "$OUT/medians.dat" | wc -w)
    gnuplot <<EOF
set terminal png size 1200,600
set output "$OUT/link.png"
set title "kvDll.plov across emulated links ($RATE, ${MIB} MiB, median of $ROUNDS)"
set ylabel "MB/s"
set yrange [0:*]
set style data histograms
set style histogram clustered gap 1
set style fill solid border -1
set key outside right
set xtics rotate by -20
plot for [i=2:$cols] "$OUT/medians.dat" using i:xtic(1) title columnheader(i)
EOF
fi
say "rows in $CSV, medians in $OUT/medians.csv, plot in $OUT/link.png"
