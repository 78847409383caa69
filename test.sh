#!/usr/bin/env bash
# Installs what is missing, builds (normal and sanitizer builds), starts the test
# services, runs every test and exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc)

./scripts/install-deps || { echo "test.sh: dependency install failed" >&2; exit 1; }

# One compiler cache for every build of this tree (and for other checkouts of it).
export CCACHE_BASEDIR=$ROOT
export CCACHE_NOHASHDIR=1

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

build() {  # build <dir> <target> <cmake args...>
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DPADWIRE_WERROR=$werror "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" --target "$target" -j "$JOBS"
}

mkdir -p build build-asan build-tsan
# Every build compiles each folder's sources as a few combined (unity) files: the shared
# headers (JSON, GoogleTest, Qt) are parsed once per batch instead of once per file.
# -O2 without debug information (and with assertions) for the plain run, which builds
# everything. The sanitizer builds build only the test programs (and what they start),
# keeping line tables for their reports. ASan+UBSan covers the bridge library, the current
# plugins, the phone simulator and the app's logic; ThreadSanitizer (at -O1, which it is
# made for) covers the bridge library, its plugins and the phone simulator, the threads
# being there. Both run the portal tests on the headless desktops (their input probe is a
# Qt window built without the sanitizers). The earlier plugin forms and the app's windows
# run in the plain build only.
build build all -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DCMAKE_UNITY_BUILD=ON || exit 1
build build-asan test_programs -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DPADWIRE_SANITIZE=ON -DPADWIRE_BENCH=OFF -DPADWIRE_EARLIER_PLUGINS=OFF \
  -DKAVORA_APP_UI=OFF -DCMAKE_UNITY_BUILD=ON || exit 1
build build-tsan test_programs -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DPADWIRE_TSAN=ON -DPADWIRE_BENCH=OFF -DPADWIRE_EARLIER_PLUGINS=OFF \
  -DKAVORA_APP=OFF -DCMAKE_UNITY_BUILD=ON || exit 1

# The services and the tests take nothing from the calling session: one UTF-8 locale
# whatever the caller's (or none), and ctest gives each test its own HOME, XDG folders
# and TMPDIR in the build tree (cmake/Padwire.cmake).
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset LANGUAGE

status=0
if [ -x scripts/test-services ]; then
  # The status of `start` is taken before its output is evaluated: `eval "$(...)"` would
  # report the status of the last export instead. What did start is stopped either way.
  services_status=0
  services_env=$(scripts/test-services start) || services_status=$?
  # shellcheck disable=SC1090
  eval "$services_env"
  trap 'scripts/test-services stop >/dev/null 2>&1' EXIT
  if [ $services_status -ne 0 ] && [ "${CI:-}" = "true" ]; then
    echo "test.sh: a test service failed to start (status $services_status)" >&2
    exit 1
  fi
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== tests (Release -O2)"
ctest --test-dir build -j "$JOBS" --output-on-failure || status=1
echo "== tests (ASan+UBSan)"
ctest --test-dir build-asan -j "$JOBS" --output-on-failure || status=1
# TSAN_OPTIONS (with tests/tsan-suppressions.txt) come from each test's environment. The
# kill test is left out: it kills single-threaded writer processes, which the other two
# builds already cover, and TSan only slows its hundreds of process starts.
echo "== tests (TSan)"
ctest --test-dir build-tsan -j "$JOBS" --output-on-failure -E '^faults_kill_test$' || status=1

if [ -x scripts/run-fuzzers ]; then
  echo "== fuzzers"
  scripts/run-fuzzers || status=1
fi

if [ $status -eq 0 ]; then echo "test.sh: all tests passed"; else echo "test.sh: FAILED" >&2; fi
exit $status
