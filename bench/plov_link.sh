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
# control add to the threads); N is in the peak_in_flight column; and the
# transfer manager itself (`qox`): TessaroQox, offscreen, started with its
# URL against a second tessaro-peer (exchange, transfer and acceleration
# roles) that serves the same file as a delivery granted acceleration with
# multiplicity $QOX_MULTIPLICITY (default 16), each run bounded by
# $QOX_TIMEOUT seconds (default 600). Every transfer is checked
# byte for byte; the single curl stream is stopped after $CURL_CAP seconds
# (default 60, ok = "capped", rate from its bytes).
#
# Every row also holds the client's own CPU time (user + system) per GiB
# moved: of the tool's processes, from the shell's children times, and for
# plov_host its process over the transfer, as it measures it; and the
# one-minute load average when the transfer ended: the machine may be shared,
# and CPU seconds per GiB stay comparable where wall time does not.
#
# usage: plov_link.sh [LINKEMU] [--build DIR] [--mib N] [--rounds N]
#                     [--profiles "RTT:LOSS:CC ..."] [--rate RATE] [--out DIR] [--quick]
#                     [--tools "TOOL ..."]
#   LINKEMU   the emulator (else $LINKEMU)
#   --build   the build folder holding bin/tessaro-peer and bin/plov_host
#             (default build/release)
#   defaults: --mib 256 --rounds 3 --rate 200mbit
#             --profiles "20:0:cubic 100:0.5:cubic 100:0.5:bbr 200:0:cubic 200:0.5:cubic"
#   --quick:  --profiles 20:0:cubic --mib 64 --rounds 1
#   --tools:  which tools run (default all): library library-up library-grants
#             library-grants-up aria2c curl curl-range qox (curl-range also
#             runs curl-range-peak when the two counts differ)
# Writes DIR/link.csv (one row per transfer), DIR/medians.csv (per profile
# and tool the median MB/s, CPU seconds per GiB and load average) and
# DIR/link.png (the MB/s medians). Needs root; installs its own packages.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
PEER_PORT=8443
QOX_PORT=8444
HTTP_PORT=8080
CURL_CAP=${CURL_CAP:-60}
QOX_MULTIPLICITY=${QOX_MULTIPLICITY:-16}
QOX_TIMEOUT=${QOX_TIMEOUT:-600}
ALL_TOOLS="library library-up library-grants library-grants-up aria2c curl curl-range qox"
# The fixed ids of the transfer manager's delivery (Base64 characters only:
# they enter the application signature).
QOX_SESSION=ZGVtb3Nlc3Npb24wMDAx
QOX_RECEIVE=RCVLINK0001
QOX_MESSAGE=MSGLINK0001

die() { echo "plov_link: error: $*" >&2; exit 2; }
say() { echo "plov_link: $*" >&2; }

# ------------------------------------------------------------ client part
# Runs in the client namespace:
#   plov_link.sh __client PROFILE ROUNDS DATA HOST CSV TOOLS QOX SECRET
client_part() {
    local profile=$1 rounds=$2 data=$3 host=$4 csv=$5 tools=$6 qox=$7 secret=$8
    local base="plov://$LINKEMU_SERVER_IP:$PEER_PORT"
    local url="http://$LINKEMU_SERVER_IP:$HTTP_PORT/${data##*/}"
    local size round line n peak t0 t1 dir rc i part pids ok cpu0 cpu REAPED
    size=$(stat -c %s "$data")
    now() { date +%s.%N; }
    wanted() { [[ " $tools " == *" $1 "* ]]; }
    # REAPED = the CPU seconds (user + system) of every child this shell
    # has reaped so far. Called as a plain command: `times` must run in this
    # shell, since a subshell starts with none reaped.
    reaped_cpu() {
        times >"$TMPDIR/times"
        REAPED=$(awk 'NR == 2 { s = 0; for (i = 1; i <= NF; i++) { split($i, p, "m");
                     sub("s", "", p[2]); s += p[1] * 60 + p[2] }; printf "%.3f", s }' "$TMPDIR/times")
    }
    # since_cpu T0: the CPU seconds reaped since T0 (a REAPED value)
    since_cpu() { reaped_cpu; cpu=$(echo "$REAPED - $1" | bc); }
    # row ROUND TOOL DIRECTION BYTES SECONDS OK CPU_SECONDS [PEAK] [BYTES_PER_REQUEST] [THREADS]
    row() {
        local load
        read -r load _ </proc/loadavg
        awk -v p="$profile" -v r="$1" -v tool="$2" -v d="$3" -v b="$4" -v s="$5" -v ok="$6" \
            -v cpu="$7" -v peak="${8:-}" -v bpr="${9:-}" -v th="${10:-}" -v load="$load" 'BEGIN {
            printf "%s,%s,%s,%s,%d,%.3f,%.2f,%s,%s,%s,%s,%.2f,%s\n", p, r, tool, d, b, s,
                (s > 0 ? b / s / 1e6 : 0), ok, peak, bpr, th,
                (b > 0 ? cpu / (b / 1073741824) : 0), load }' >>"$csv"
    }
    # plov_host ROUND TOOL ARGS...: its CSV lines as rows. The CPU time is
    # the one plov_host measures for its process over the transfer: the
    # whole process also reads the file afterwards to check what arrived,
    # which is the harness's work, not the library's.
    library() {
        local r=$1 tool=$2; shift 2
        wanted "$tool" || return 0
        # The library's first log lines share standard output.
        "$host" "$@" --csv >"$TMPDIR/host.out"
        grep -E '^(file|tree),' "$TMPDIR/host.out" |
        while IFS=, read -r kind d bytes secs mbs per_gib peak bpr good threads; do
            cpu=$(awk -v g="$per_gib" -v b="$bytes" 'BEGIN { printf "%.3f", g * b / 1073741824 }')
            row "$r" "${tool%-up}" "$d" "$bytes" "$secs" "$good" "$cpu" "$peak" "$bpr" "$threads"
            [[ $tool == library && $d == down ]] && echo "$peak $threads" >"$TMPDIR/streams"
        done
    }
    # ranges TOOL N: the file in N parallel curl --range streams
    ranges() {
        local tool=$1 n=$2
        dir=$(mktemp -d)
        pids=()
        reaped_cpu; cpu0=$REAPED
        t0=$(now)
        for (( i = 0; i < n; i++ )); do
            local a=$(( size * i / n )) b=$(( size * (i + 1) / n - 1 ))
            curl -s --range "$a-$b" -o "$dir/part.$i" "$url" & pids+=($!)
        done
        rc=0
        for part in "${pids[@]}"; do wait "$part" || rc=1; done
        t1=$(now)
        since_cpu "$cpu0"
        for (( i = 0; i < n; i++ )); do cat "$dir/part.$i"; done >"$dir/out.bin"
        ok=0; (( rc == 0 )) && cmp -s "$dir/out.bin" "$data" && ok=1
        row "$round" "$tool" down "$size" "$(echo "$t1 - $t0" | bc)" "$ok" "$cpu" "$n"
        rm -rf "$dir"
    }
    # transfer_manager ROUND: TessaroQox downloads the delivery, offscreen,
    # in folders of its own, and quits after completion.
    transfer_manager() {
        local r=$1 home q server start status=0
        home=$(mktemp -d)
        for q in home tmp config state run received; do mkdir -p "$home/$q"; chmod 700 "$home/$q"; done
        mkdir -p "$home/config/Tessaro"
        chmod 700 "$home/config/Tessaro"
        printf '[Pex]\nSignatureSecret=%s\n' "$secret" >"$home/config/Tessaro/tessaro.ini"
        printf '[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n' >"$home/config/Tessaro/TessaroQox.ini"
        chmod 600 "$home/config/Tessaro/"*.ini
        printf '[{"folder": "%s"}]\n' "$home/received" >"$home/ui-script.json"
        server="http%3A%2F%2F$LINKEMU_SERVER_IP%3A$QOX_PORT%2Fpex%2F"
        start="tessaro-qox://start/?serverurl=$server&sessionid=sid%3D$QOX_SESSION&receiveid=$QOX_RECEIVE&lang=en"
        # The second peer may still be starting.
        for (( i = 0; i < 50; i++ )); do
            curl -s -o /dev/null "http://$LINKEMU_SERVER_IP:$QOX_PORT/" && break
            sleep 0.2
        done
        reaped_cpu; cpu0=$REAPED
        t0=$(now)
        env HOME="$home/home" TMPDIR="$home/tmp" XDG_RUNTIME_DIR="$home/run" \
            XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" QT_QPA_PLATFORM=offscreen \
            TESSARO_UI_SCRIPT="$home/ui-script.json" TESSARO_UI_TRANSCRIPT="$home/transcript.jsonl" \
            timeout -k 10 "$QOX_TIMEOUT" "$qox" "$start" >/dev/null 2>&1 || status=$?
        t1=$(now)
        since_cpu "$cpu0"
        ok=0
        (( status == 0 )) && cmp -s "$home/received/$QOX_MESSAGE/${data##*/}" "$data" && ok=1
        row "$r" qox down "$size" "$(echo "$t1 - $t0" | bc)" "$ok" "$cpu"
        (( ok == 1 )) || cp "$home/tmp/_Tessaro/TessaroQOX.log" "$csv.qox-$r.log" 2>/dev/null
        rm -rf "$home"
    }
    export TMPDIR=${TMPDIR:-/tmp}
    for (( round = 1; round <= rounds; round++ )); do
        library "$round" library "$base/src" --down-only --file "$data"
        library "$round" library-up "$base/up-$round" --up-only --file "$data"
        library "$round" library-grants "$base/src" --down-only --file "$data" --grants
        library "$round" library-grants-up "$base/up-g$round" --up-only --file "$data" --grants
        wanted qox && transfer_manager "$round"
        peak=16 n=0
        [[ -s $TMPDIR/streams ]] && read -r peak n <"$TMPDIR/streams"
        (( peak >= 1 )) || peak=16
        (( n >= 1 )) || n=$peak

        if wanted aria2c; then
            dir=$(mktemp -d)
            reaped_cpu; cpu0=$REAPED
            t0=$(now)
            aria2c -q -x16 -s16 -k1M --file-allocation=none --allow-overwrite=true \
                --auto-file-renaming=false --summary-interval=0 -d "$dir" -o out.bin "$url" \
                >/dev/null 2>&1
            rc=$?; t1=$(now)
            since_cpu "$cpu0"
            ok=0; (( rc == 0 )) && cmp -s "$dir/out.bin" "$data" && ok=1
            row "$round" aria2c down "$size" "$(echo "$t1 - $t0" | bc)" "$ok" "$cpu"
            rm -rf "$dir"
        fi

        # One stream collapses under loss: it is stopped after CURL_CAP
        # seconds and its rate taken from the bytes it had by then.
        if wanted curl; then
            dir=$(mktemp -d)
            reaped_cpu; cpu0=$REAPED
            t0=$(now)
            curl -s --max-time "$CURL_CAP" -w '%{size_download}' -o "$dir/out.bin" "$url" \
                >"$TMPDIR/curl.out"
            rc=$?
            t1=$(now)
            since_cpu "$cpu0"
            line=$(cat "$TMPDIR/curl.out")
            ok=0; (( rc == 0 )) && cmp -s "$dir/out.bin" "$data" && ok=1
            (( rc == 28 )) && ok=capped
            row "$round" curl down "${line:-0}" "$(echo "$t1 - $t0" | bc)" "$ok" "$cpu"
            rm -rf "$dir"
        fi

        if wanted curl-range; then
            ranges curl-range "$n"
            (( peak != n )) && ranges curl-range-peak "$peak"
        fi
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
TOOLS=$ALL_TOOLS
while (( $# )); do
    case $1 in
        --build) BUILD=$2; shift 2 ;;
        --mib) MIB=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --rate) RATE=$2; shift 2 ;;
        --profiles) PROFILES=$2; shift 2 ;;
        --out) OUT=$2; shift 2 ;;
        --tools) TOOLS=$2; shift 2 ;;
        --quick) PROFILES="20:0:cubic"; MIB=64; ROUNDS=1; shift ;;
        -h|--help) sed -n '2,38p' "$0"; exit 0 ;;
        -*) die "unknown option $1" ;;
        *) LINKEMU_PATH=$1; shift ;;
    esac
done

(( $(id -u) == 0 )) || die "needs root (network namespaces, qdiscs, iptables)"
[[ -n $LINKEMU_PATH && -x $LINKEMU_PATH ]] || die "give the emulator's path as an argument or in LINKEMU"
PEER=$BUILD/bin/tessaro-peer
HOST=$BUILD/bin/plov_host
QOX=$BUILD/bin/TessaroQox
[[ -x $PEER && -x $HOST ]] || die "no $PEER or $HOST: build with -DTESSARO_BUILD_BENCH=ON first"
for t in $TOOLS; do
    [[ " $ALL_TOOLS " == *" $t "* ]] || die "unknown tool $t (known: $ALL_TOOLS)"
done
[[ " $TOOLS " != *" qox "* || -x $QOX ]] || die "no $QOX: build TessaroQox first"
SECRET=$(sed -n 's/^SignatureSecret=//p' "$TOP/testing/development.ini" | tr -d '\r')
[[ -n $SECRET ]] || die "no development signature secret in testing/development.ini"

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
# The transfer manager's servers: the file as a delivery of one item, its
# download granted acceleration, the data served by the acceleration role
# from the transfer role's folder. The link address (@SERVER@) is known
# inside the run only.
cat >"$WORK/qox.json" <<EOF
{
  "exchange": {
    "prefix": "/pex/",
    "signatureSecret": "$SECRET",
    "checkSignature": true,
    "sessionCookie": "sid",
    "serverUrl": "http://@SERVER@:$QOX_PORT/transfer/",
    "message": {"messageId": "$QOX_MESSAGE", "from": "sender@example.com",
                "subject": "Link benchmark", "decryptionMethod": 0, "decryptionPassword": "",
                "dataPaths": [{"path": "${DATA##*/}", "fileCount": 1, "size": $(( MIB << 20 ))}]},
    "replies": {
      "StartDownload": [{"element": {"connectTimeOutSec": 10, "sendTimeOutSec": 60,
                                     "recvTimeOutSec": 60, "transferRetryCount": 3,
                                     "transferRetryIntervalSec": 1, "recvDivSize": 1048576,
                                     "localWorkKSize": 1024,
                                     "transportAccMultiplicity": $QOX_MULTIPLICITY}}]
    }
  },
  "transfer": {"path": "/transfer/", "downloadDir": "$WORK/http",
               "transferAvailable": 1048576, "cookie": "sid", "acceleration": true},
  "acceleration": {}
}
EOF
CSV=$OUT/link.csv
echo "profile,round,tool,direction,bytes,seconds,MBps,ok,peak_in_flight,bytes_per_request,threads,cpu_s_per_gib,load1" >"$CSV"
chmod 0777 "$WORK"

for profile in $PROFILES; do
    IFS=: read -r rtt loss cc <<<"$profile"
    say "profile $rtt ms, $loss % loss, $cc, $RATE ($(uptime | sed 's/.*load/load/'))"
    "$LINKEMU_PATH" run --rtt "$rtt" --loss "$loss" --rate "$RATE" --cc "$cc" --seed 1 \
        --timeout $(( 600 * ROUNDS + 600 )) --port "$PEER_PORT" \
        --server "$LINKEMU_PATH serve $WORK/http $HTTP_PORT & \
sed s/@SERVER@/\$LINKEMU_SERVER_IP/ $WORK/qox.json >$WORK/qox-run.json && \
$PEER --roles exchange,transfer,acceleration \
--bind \$LINKEMU_SERVER_IP --port $QOX_PORT --scenario $WORK/qox-run.json --log $WORK/qox-peer.jsonl & \
exec $PEER --roles acceleration \
--bind \$LINKEMU_SERVER_IP --port $PEER_PORT --scenario $WORK/scenario.json" \
        --client "sleep 1; bash $0 __client ${rtt}ms/${loss}%/$cc $ROUNDS $DATA $HOST $CSV '$TOOLS' $QOX $SECRET" \
        || say "the run of $profile ended with status $?"
    for f in "$WORK"/peer/up-*/host-file.bin; do
        [[ -f $f ]] || continue
        cmp -s "$f" "$DATA" || say "an upload of $profile arrived different: $f"
        rm -f "$f"
    done
done

# Per profile and tool (uploads as their own tools) the medians of MB/s, of
# the CPU seconds per GiB and of the load average; each column on its own.
median_of() {
    awk -F, -v c="$1" 'NR > 1 && ($8 == 1 || $8 == "capped") {
            print $1 "," $3 ($4 == "up" ? "-up" : "") "," $c }' "$CSV" |
        sort -t, -k1,2 -k3,3n |
        awk -F, '{ k = $1 "," $2; if (k != last && last != "") flush(); last = k; v[++n] = $3 }
            function flush() { m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2;
                               print last "," m; n = 0 }
            END { if (n) flush() }'
}
median_of 7 >"$WORK/m.mbps"
median_of 12 >"$WORK/m.cpu"
median_of 13 >"$WORK/m.load"
{
    echo "profile,tool,MBps,cpu_s_per_gib,load1"
    awk -F, 'FILENAME == ARGV[1] { cpu[$1 "," $2] = $3; next }
             FILENAME == ARGV[2] { load[$1 "," $2] = $3; next }
             { k = $1 "," $2; print k "," $3 "," cpu[k] "," load[k] }' \
        "$WORK/m.cpu" "$WORK/m.load" "$WORK/m.mbps"
} >"$OUT/medians.csv"
if command -v gnuplot >/dev/null; then
    # One row per profile, one column per tool.
    awk -F, 'NR > 1 { t[$2] = 1; p[$1] = 1; v[$1 "," $2] = $3 }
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
