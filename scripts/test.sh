#!/usr/bin/env bash
# Sets up, checks the sources (formatting, banned calls), builds (Debug,
# AddressSanitizer and UndefinedBehaviorSanitizer; a compiler warning in the
# project's own code fails the build) and runs every test. CI runs exactly
# this.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check-source.sh

BUILD_DIR=${TESSARO_TEST_BUILD_DIR:-build/test}
JOBS=$(nproc)

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DTESSARO_SANITIZE=ON \
  -DTESSARO_BUILD_TESTS=ON \
  -DTESSARO_WERROR=ON
cmake --build "$BUILD_DIR" -j "$JOBS"

# intercept_tls_get_addr=0: the sanitizer runtime of this compiler guesses the
# extent of a thread's block of a loaded library's thread_local variables
# from the 16 bytes before it when its address is 16 past a page; with
# glibc's malloc'd blocks those bytes are the allocator's own header, so the
# exit leak check scans a made-up range and its tracer dies of SIGSEGV once
# in some hundred runs of a process that loaded the acceleration library.
# Off, it changes no leak report otherwise: the blocks it does not misread it
# records as empty.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --no-tests=error
