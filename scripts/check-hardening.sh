#!/usr/bin/env bash
# Checks every ELF file in the given folder (an installed bin folder) for the
# hardening of a Release build: a read-only relocation table (GNU_RELRO),
# symbols bound at load time (BIND_NOW) and stack protection (built with
# -fstack-protector-strong, as the recorded compiler switches show, or
# calling the stack-check failure routine), and that none holds a test seam
# (the names of the variables and exports only a build with
# TESSARO_TEST_SEAMS has). Every file of the folder, ELF or not, must not
# name a folder given after it (the source and build folders: an installed
# file names its sources relative to them). Lists what is missing or found
# and fails when anything is.
#
#   check-hardening.sh BIN-FOLDER [BUILT-IN-FOLDER...]
set -euo pipefail

dir=${1:?usage: check-hardening.sh BIN-FOLDER [BUILT-IN-FOLDER...]}
shift
# The folders the files were built in, as given and with links resolved.
built=()
for folder in "$@"; do
  folder=${folder%/}
  [ -n "$folder" ] || continue
  built+=("$folder")
  real=$(realpath -m -- "$folder")
  [ "$real" = "$folder" ] || built+=("$real")
done
# Names that only the test build's files hold.
seams=(
  TESSARO_TEST_QUIT_CHECK_MS
  TESSARO_TEST_HANDOVER_BOUND_MS
  TESSARO_TEST_ARGUMENTS_AT_QT
  TESSARO_PLOV_TEST_RTT_MS
  PLOVPinRoundTripForTesting
)
failed=0
checked=0
for f in "$dir"/*; do
  [ -f "$f" ] || continue
  for folder in "${built[@]}"; do
    if grep -qaF -- "$folder" "$f"; then
      echo "hardening: $(basename "$f") names the folder it was built in, $folder" >&2
      failed=1
    fi
  done
  # Only ELF files: executables and shared libraries.
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
  checked=$((checked + 1))
  missing=()
  if ! readelf -lW "$f" | grep -q 'GNU_RELRO'; then
    missing+=("GNU_RELRO")
  fi
  if ! readelf -dW "$f" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW'; then
    missing+=("BIND_NOW")
  fi
  if ! readelf -p .GCC.command.line "$f" 2>/dev/null | grep -q -- '-fstack-protector-strong' &&
    ! readelf --dyn-syms -W "$f" | grep -q '__stack_chk_fail'; then
    missing+=("stack protection")
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "hardening: $(basename "$f") lacks: ${missing[*]}" >&2
    failed=1
  fi
  for seam in "${seams[@]}"; do
    if grep -qaF -- "$seam" "$f"; then
      echo "hardening: $(basename "$f") holds the test seam $seam" >&2
      failed=1
    fi
  done
done
if [ "$checked" -eq 0 ]; then
  echo "hardening: no ELF files in $dir" >&2
  exit 1
fi
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "hardening: $checked files in $dir have GNU_RELRO, BIND_NOW and stack protection, and no test seam${built:+ or build folder}"
