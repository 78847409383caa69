#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts Kavora PC on this desktop.
#
#   ./run.sh [ARGS...]        kavora-pc with ARGS (e.g. "settings"), on $DISPLAY/$WAYLAND_DISPLAY
#   ./run.sh --demo           the whole system on a virtual display (Xvfb), also the choice
#                             when there is no display: Kavora PC with a private home, the
#                             phone simulator pairing through the real dialog, moving the
#                             pointer and pressing a deck button, with a screenshot per step
#   ./run.sh --console-demo   the bridge library alone through its C interface (kavora-demo)
set -euo pipefail
cd "$(dirname "$0")"

mode=app
args=()
for a in "$@"; do
  case "$a" in
    --demo) mode=demo ;;
    --console-demo) mode=console ;;
    *) args+=("$a") ;;
  esac
done
if [ "$mode" = app ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the demonstration"
  mode=demo
fi

./scripts/install-deps --run

# Under sudo the packages need root, the build does not: it is the caller's, so that a
# later `cmake --install build-release --prefix ~/.local` as that user can write its
# manifest there. A build-release/ that an earlier root run left is handed back.
as_caller=()
if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  as_caller=(sudo -H -u "$SUDO_USER" --)
  if [ -d build-release ] && [ "$(stat -c %U build-release)" != "$SUDO_USER" ]; then
    chown -R "$SUDO_USER": build-release
  fi
fi

# -O2 as in test.sh (GCC 12 warns falsely about some inlined string copies at -O3).
"${as_caller[@]}" cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DPADWIRE_BENCH=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
# Only what the app and the demonstrations run: the app (with the library and the plugin
# packages it ships), the phone simulator and the two demonstrations. The tests,
# fuzzers and benchmarks are ./test.sh's.
"${as_caller[@]}" cmake --build build-release -j "$(nproc)" --target kavora-pc padwire phonesim kavora-pc-demo \
  kavora-demo

case "$mode" in
  app) exec build-release/app/runner/bin/kavora-pc "${args[@]}" ;;
  console) exec build-release/tools/phonesim/kavora-demo "${args[@]}" ;;
esac

# The demonstration never touches the user's own display: Xvfb on a free display number
# with a tray (with Avahi on loopback and PulseAudio with a null sink where they can run),
# stopped at the end whatever happens. The desktop sessions of the tests are not needed.
unset DISPLAY WAYLAND_DISPLAY
services=$(scripts/test-services start x tray avahi pulse)
eval "$services"
trap 'scripts/test-services stop' EXIT
if [ "${PADWIRE_SERVICE_X:-}" != 1 ]; then
  echo "run.sh: the virtual display (Xvfb) did not start" >&2
  exit 1
fi
# The service advertises itself through Avahi; only a private one, kept to loopback, is
# used here (scripts/test-services starts it, which needs root), never the system's.
if [ "${PADWIRE_SERVICE_AVAHI:-}" != 1 ]; then
  echo "run.sh: the demonstration needs its own Avahi daemon on loopback, which needs root:" \
    "run it with sudo" >&2
  exit 1
fi
out=demo-screenshots/$(date +%Y%m%d-%H%M%S)
"${as_caller[@]}" mkdir -p "$out"
status=0
build-release/app/runner/kavora-pc-demo --out "$out" "${args[@]}" || status=$?
# The screenshots are the caller's too.
if [ ${#as_caller[@]} -gt 0 ]; then chown -R "$SUDO_USER": "$out"; fi
exit "$status"
