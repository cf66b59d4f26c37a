#!/usr/bin/env bash
# Checks every ELF file in the given folder (an installed bin folder) for the
# hardening of a Release build: a read-only relocation table (GNU_RELRO),
# symbols bound at load time (BIND_NOW) and stack protection (built with
# -fstack-protector-strong, as the recorded compiler switches show, or
# calling the stack-check failure routine). Lists what is missing and fails
# when anything is.
set -euo pipefail

dir=${1:?usage: check-hardening.sh BIN-FOLDER}
failed=0
checked=0
for f in "$dir"/*; do
  [ -f "$f" ] || continue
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
done
if [ "$checked" -eq 0 ]; then
  echo "hardening: no ELF files in $dir" >&2
  exit 1
fi
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "hardening: $checked files in $dir have GNU_RELRO, BIND_NOW and stack protection"
