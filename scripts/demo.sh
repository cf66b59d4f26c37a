#!/usr/bin/env bash
# The demo: a delivery served by the test peer on 127.0.0.1 is downloaded by
# TessaroQox, started with its URL as the web application would start it,
# and a small registered tree is uploaded into another delivery.
#
#   bash scripts/demo.sh [--bin FOLDER] [--work FOLDER] [--timeout SECONDS]
#
# --bin: the folder holding TessaroQox, its libraries, tessaro-peer and
# tessaro-demo (default dist/bin); --work: the demo's own folder, wiped and
# made afresh (default dist/demo); --timeout: how long each run of the
# program may take (default 180 s).
#
# Steps:
#   1. makes a sample delivery (nested folders, an empty file, non-ASCII
#      names, a few MiB) and a small tree to upload;
#   2. writes the settings (TessaroQox.ini: QUITAFTERCOMPLETE=1; tessaro.ini:
#      [Pex] SignatureSecret, the development value) under the demo's own
#      XDG_CONFIG_HOME, and a UI script that answers the question for the
#      download folder;
#   3. starts tessaro-peer (exchange, transfer and acceleration roles)
#      serving the delivery on 127.0.0.1; it reads the same signature secret;
#      the download is granted acceleration (multiplicity 4);
#   4. runs TessaroQox with the download URL (on the display when DISPLAY or
#      WAYLAND_DISPLAY is set, else offscreen) and waits for it to end;
#   5. compares the downloaded tree with the delivery and checks in the
#      peer's request log that the start command, the transfer session, the
#      data through the acceleration library (none over the line protocol)
#      and one end command really happened;
#      then stops that peer, which must end cleanly;
#   6. registers the upload tree for a delivery (with the store's own code,
#      as the attachment panel does), starts a peer that grants the upload
#      acceleration (multiplicity 4), runs TessaroQox with the upload URL,
#      compares what the peer stored, checks in its request log that the
#      data went through the acceleration library (none over the line
#      protocol, no block refused), and stops it.
# Any failure ends the demo with a non-zero exit status, naming the step.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bin=$repo/dist/bin
work=$repo/dist/demo
limit=180

while [ $# -gt 0 ]; do
  case $1 in
  --bin) bin=$2; shift 2 ;;
  --work) work=$2; shift 2 ;;
  --timeout) limit=$2; shift 2 ;;
  *) echo "usage: demo.sh [--bin FOLDER] [--work FOLDER] [--timeout SECONDS]" >&2; exit 2 ;;
  esac
done
bin=$(cd "$bin" 2>/dev/null && pwd) || { echo "demo: no folder $bin" >&2; exit 1; }

step="0 (preparation)"
fail() {
  echo "demo: step $step failed: $*" >&2
  exit 1
}

# The fixed ids of the demo: Base64 characters only (they enter the
# application signature), and the session cookie as the web application
# hands it over.
readonly session_value=ZGVtb3Nlc3Npb24wMDAx
readonly session=sid=$session_value
readonly receive_id=RCVDEMO0001
readonly message_id=MSGDEMO0001
readonly delivery_id=DLVDEMO0001

# Every byte of a URL query value but the unreserved ones as %XX.
escape() {
  local LC_ALL=C text=$1 out="" c hex i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
    [A-Za-z0-9._~-]) out+=$c ;;
    *) printf -v hex '%%%02X' "'$c"; out+=$hex ;;
    esac
  done
  printf '%s' "$out"
}

# A text inside a JSON string: "\" and '"' escaped (the paths below the
# demo's folder).
json_text() {
  local text=${1//\\/\\\\}
  printf '%s' "${text//\"/\\\"}"
}

# The size in bytes and the number of files below a path.
bytes_of() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
files_of() { find "$1" -type f | wc -l; }

for program in TessaroQox tessaro-peer tessaro-demo kvRes.en.so kvDll.plov.so; do
  [ -e "$bin/$program" ] || fail "$bin/$program is missing (bash scripts/run.sh builds and installs it)"
done
secret=$(sed -n 's/^SignatureSecret=//p' "$repo/testing/development.ini" | tr -d '\r')
[ -n "$secret" ] || fail "no development signature secret in testing/development.ini"

# The demo's own folder, wiped only when an earlier demo made it.
if [ -e "$work" ]; then
  [ -f "$work/.tessaro-demo" ] || fail "$work exists and was not made by the demo; remove it or choose another --work"
  rm -rf "$work"
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
touch "$work/.tessaro-demo"
for d in home tmp config state; do
  mkdir -p "$work/$d"
  chmod 700 "$work/$d"
done
# Local sockets live in the runtime folder; their paths must stay short.
runtime=$work/run
if [ ${#runtime} -gt 60 ]; then
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-demo-run.XXXXXX")
else
  mkdir -p "$runtime"
fi
chmod 700 "$runtime"

peer_pid=""
cleanup() {
  if [ -n "$peer_pid" ]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  if [ "$runtime" != "$work/run" ]; then rm -rf "$runtime"; fi
}
trap cleanup EXIT

step="1 (sample delivery)"
delivery=$work/delivery
mkdir -p "$delivery/報告書/2026/第4四半期" "$delivery/photos/raw" "$delivery/data/empty-folder"
printf 'Quarterly summary of the demo delivery.\n' >"$delivery/報告書/2026/summary.txt"
printf 'region,amount\nnorth,120\nsouth,80\n' >"$delivery/報告書/2026/第4四半期/売上.csv"
printf 'Überblick über die Lieferung.\n' >"$delivery/Übersicht – März.txt"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$delivery/data/measurements.bin"
head -c 1500000 /dev/urandom >"$delivery/photos/raw/IMG_0001.raw"
: >"$delivery/data/empty.log"
# What the download request names: the delivery's top-level items.
data_paths=""
while IFS= read -r -d '' item; do
  name=${item#"$delivery/"}
  entry="{\"path\":\"$name\",\"fileCount\":$(files_of "$item"),\"size\":$(bytes_of "$item")}"
  data_paths+=${data_paths:+,}$entry
done < <(find "$delivery" -mindepth 1 -maxdepth 1 -print0 | sort -z)
delivery_bytes=$(bytes_of "$delivery")
delivery_files=$(files_of "$delivery")

# The tree to upload: one file and one folder, both registered in step 6.
outbox=$work/outbox
mkdir -p "$outbox/契約書/付属資料"
printf 'Proposal for the next quarter.\n' >"$outbox/提案書.txt"
printf 'Contract text.\n' >"$outbox/契約書/本文.txt"
head -c $((1024 * 1024)) /dev/urandom >"$outbox/契約書/付属資料/図面.bin"
: >"$outbox/契約書/空.txt"
upload_file=$outbox/提案書.txt
upload_folder=$outbox/契約書
upload_bytes=$(bytes_of "$outbox")
upload_files="[{\"path\":\"$(json_text "$upload_file")\",\"name\":\"提案書.txt\",\"size\":$(bytes_of "$upload_file"),\"numFiles\":1,\"extension\":\"txt\",\"type\":\"f\"},{\"path\":\"$(json_text "$upload_folder")\",\"name\":\"契約書\",\"size\":$(bytes_of "$upload_folder"),\"numFiles\":$(files_of "$upload_folder"),\"extension\":\"\",\"type\":\"d\"}]"

step="2 (settings)"
# Written before the peer starts: the peer reads the signature secret from
# the same settings file as the programs.
mkdir -p "$work/config/Tessaro"
chmod 700 "$work/config/Tessaro"
printf '[Pex]\nSignatureSecret=%s\n' "$secret" >"$work/config/Tessaro/tessaro.ini"
printf '[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n' >"$work/config/Tessaro/TessaroQox.ini"
chmod 600 "$work/config/Tessaro/tessaro.ini" "$work/config/Tessaro/TessaroQox.ini"
received=$work/received
mkdir -p "$received"
printf '[{"folder": "%s"}]\n' "$(json_text "$received")" >"$work/ui-script.json"

# The environment the peer and the program run in: the demo's own folders.
demo_env=(HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$runtime"
  XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  demo_env+=(QT_QPA_PLATFORM=offscreen)
fi

# What every start reply sets: time-outs and retries.
settings='"connectTimeOutSec": 10, "sendTimeOutSec": 60, "recvTimeOutSec": 60,
           "transferRetryCount": 3, "transferRetryIntervalSec": 1'

# Starts tessaro-peer with the roles ($2) and the scenario in
# $work/peer/$1.json, logging to $work/peer/$1.jsonl; sets peer_pid,
# peer_log and server_url (its exchange server).
start_peer() {
  local name=$1 roles=$2 port=""
  peer_log=$work/peer/$name.jsonl
  env "${demo_env[@]}" "$bin/tessaro-peer" --roles "$roles" --port 0 \
    --scenario "$work/peer/$name.json" --log "$peer_log" --max-seconds 1800 \
    >"$work/peer/$name.stdout" 2>"$work/peer/$name.stderr" &
  peer_pid=$!
  for _ in $(seq 1 200); do
    port=$(head -n 1 "$work/peer/$name.stdout" 2>/dev/null || true)
    [ -n "$port" ] && break
    kill -0 "$peer_pid" 2>/dev/null || fail "tessaro-peer ended: $(cat "$work/peer/$name.stderr")"
    sleep 0.1
  done
  [ -n "$port" ] || fail "tessaro-peer printed no port within 20 s"
  server_url=http://127.0.0.1:$port/pex/
  echo "demo: tessaro-peer ($roles) listens on 127.0.0.1:$port"
}

# Stops the peer started last ($1 its name), which must end cleanly.
stop_peer() {
  local status=0
  kill -TERM "$peer_pid"
  wait "$peer_pid" || status=$?
  peer_pid=""
  [ "$status" -eq 0 ] || fail "tessaro-peer exited with status $status: $(cat "$work/peer/$1.stderr")"
}

step="3 (test peer)"
# The download's servers: the transfer server grants acceleration, and the
# acceleration server serves beside it below the transfer path.
mkdir -p "$work/peer/upload"
cat >"$work/peer/download.json" <<EOF
{
  "exchange": {
    "prefix": "/pex/",
    "checkSignature": true,
    "sessionCookie": "sid",
    "serverUrl": "{base}/transfer/",
    "message": {"messageId": "$message_id", "from": "sender@example.com",
                "subject": "Demo delivery", "decryptionMethod": 0,
                "decryptionPassword": "", "dataPaths": [$data_paths]},
    "replies": {
      "StartDownload": [{"element": {$settings, "recvDivSize": 1048576, "localWorkKSize": 1024,
                                     "transportAccMultiplicity": 4}}]
    }
  },
  "transfer": {"path": "/transfer/", "downloadDir": "$(json_text "$delivery")",
               "transferAvailable": 1048576, "cookie": "sid", "acceleration": true},
  "acceleration": {}
}
EOF
start_peer download exchange,transfer,acceleration

# Runs TessaroQox with a start URL within the time limit; the transcript of
# what it showed goes to $2.
run_qox() {
  local url=$1 transcript=$2 status=0
  env "${demo_env[@]}" TESSARO_UI_SCRIPT="$work/ui-script.json" \
    TESSARO_UI_TRANSCRIPT="$transcript" \
    timeout -k 10 "$limit" "$bin/TessaroQox" "$url" || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "TessaroQox did not end within $limit s (the log: $work/tmp/_Tessaro/TessaroQOX.log)"
  fi
  [ "$status" -eq 0 ] || fail "TessaroQox exited with status $status"
  if grep -q '"unscripted":true' "$transcript" 2>/dev/null; then
    fail "TessaroQox asked a question the demo did not expect: $(grep '"unscripted":true' "$transcript" | head -n 1)"
  fi
}

step="4 (download)"
start_url="tessaro-qox://start/?serverurl=$(escape "$server_url")&sessionid=$(escape "$session")&receiveid=$receive_id&lang=en"
echo "demo: TessaroQox downloads the delivery ($delivery_files files, $delivery_bytes bytes), granted acceleration"
started=$(date +%s.%N)
run_qox "$start_url" "$work/transcript-download.jsonl"
ended=$(date +%s.%N)

step="5 (download check)"
target=$received/$message_id
[ -d "$target" ] || fail "no folder $target"
diff -r "$delivery" "$target" >&2 || fail "the downloaded tree differs from the delivery"
speed=$("$bin/tessaro-demo" check-download "$peer_log" "$session" "$receive_id" "$message_id" \
  "$delivery_bytes" --accelerated) || fail "the peer's log does not show the download: see above"
if grep -rqF "$session_value" "$work/tmp/_Tessaro" 2>/dev/null; then
  fail "a log file holds the session id in the clear"
fi
echo "demo: downloaded $delivery_files files ($delivery_bytes bytes) into $target"
awk -v a="$started" -v b="$ended" 'BEGIN { printf "demo: TessaroQox ran %.1f s from start to exit; ", b - a }'
echo "$speed"
stop_peer download

step="6 (upload)"
# The upload's servers: the transfer server grants acceleration, and the
# acceleration server stores the data beside it below the transfer path.
cat >"$work/peer/upload.json" <<EOF
{
  "exchange": {
    "prefix": "/pex/",
    "checkSignature": true,
    "sessionCookie": "sid",
    "serverUrl": "{base}/transfer/",
    "files": $upload_files,
    "replies": {"StartUpload": [{"element": {$settings, "sendDivSize": 1048576,
                                             "transportAccMultiplicity": 4}}]}
  },
  "transfer": {"path": "/transfer/", "uploadDir": "$(json_text "$work/peer/upload")",
               "transferAvailable": 1048576, "cookie": "sid", "acceleration": true},
  "acceleration": {}
}
EOF
start_peer upload exchange,transfer,acceleration
env "${demo_env[@]}" "$bin/tessaro-demo" register "$delivery_id" "$upload_file" \
  "$upload_folder" >/dev/null || fail "the upload tree could not be registered"
[ -f "$work/state/Tessaro/registered-uploads.json" ] ||
  fail "the registration did not go into the demo's own state folder"
upload_url="tessaro-qox://start/?serverurl=$(escape "$server_url")&sessionid=$(escape "$session")&deliveryid=$delivery_id&lang=en"
echo "demo: TessaroQox uploads $upload_file and $upload_folder into delivery $delivery_id, granted acceleration"
run_qox "$upload_url" "$work/transcript-upload.jsonl"
stored=$work/peer/upload
cmp "$upload_file" "$stored/提案書.txt" >&2 || fail "the peer did not store $upload_file as it is"
diff -r "$upload_folder" "$stored/契約書" >&2 || fail "the peer did not store $upload_folder as it is"
speed=$("$bin/tessaro-demo" check-upload "$peer_log" "$session" "$delivery_id" "$upload_bytes" \
  --accelerated) || fail "the peer's log does not show the upload: see above"
echo "demo: uploaded $upload_bytes bytes into $stored; $speed"

stop_peer upload
echo "demo: passed (everything the demo made is in $work)"
