#!/usr/bin/env bash
# Sets up, builds (Release) and installs every deliverable into one folder,
# then runs the demo (scripts/demo.sh) on what was installed. Exits 0 only
# when the demo passed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR=${TESSARO_BUILD_DIR:-build/release}
DIST_DIR=${TESSARO_DIST_DIR:-$PWD/dist}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_TESTS=OFF \
  -DTESSARO_TEST_SEAMS=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"
cmake --install "$BUILD_DIR" --prefix "$DIST_DIR"
bash scripts/check-hardening.sh "$DIST_DIR/bin" "$PWD" "$(realpath -m "$BUILD_DIR")"

echo
echo "Tessaro deliverables installed in $DIST_DIR/bin:"
ls -1 "$DIST_DIR/bin"

echo
bash scripts/demo.sh --bin "$DIST_DIR/bin" --work "$DIST_DIR/demo"
