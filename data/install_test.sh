#!/usr/bin/env bash
# Installs the build into a temporary prefix as a user would (`cmake --install --prefix`)
# and checks what lands there: the tree, the launcher entry and the metainfo against their
# validators, and that the installed app starts and loads the library beside it (offscreen,
# with a home of its own). With an X display, also the windows' icon.
#
#   install_test.sh <build dir>
set -uo pipefail

build=$1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
# The prefix holds a blank, as a home folder may.
prefix=$(realpath "$work")/"the prefix"

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install failed"
  exit 1
fi

# The tree.
for f in bin/kavora-pc lib/libpadwire.so lib/libpadwire_portal.so.2 \
  share/applications/com.kavora.pcApp.desktop \
  share/metainfo/com.kavora.pcApp.metainfo.xml \
  share/icons/hicolor/scalable/apps/com.kavora.pcApp.svg; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/kavora-pc" ] || fail "bin/kavora-pc is not executable"
# Each PNG size is the size its folder names (the PNG header's width and height).
for size in 16 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/com.kavora.pcApp.png"
  if [ ! -f "$png" ]; then
    fail "missing icon ${size}x${size}"
    continue
  fi
  read -r w0 w1 w2 w3 h0 h1 h2 h3 < <(od -An -tu1 -j16 -N8 "$png")
  width=$(((w0 << 24) | (w1 << 16) | (w2 << 8) | w3))
  height=$(((h0 << 24) | (h1 << 16) | (h2 << 8) | h3))
  if [ "$width" != "$size" ] || [ "$height" != "$size" ]; then
    fail "icon ${size}x${size} is ${width}x${height}"
  fi
done

# The launcher entry and the metainfo pass their validators; every Exec names the
# installed program (quoted: the prefix has a blank).
entry="$prefix/share/applications/com.kavora.pcApp.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate"
appstreamcli validate --no-net "$prefix/share/metainfo/com.kavora.pcApp.metainfo.xml" ||
  fail "appstreamcli validate"
expected_exec=(
  "Exec=\"$prefix/bin/kavora-pc\""
  "Exec=\"$prefix/bin/kavora-pc\" settings"
  "Exec=\"$prefix/bin/kavora-pc\" plugins"
)
mapfile -t execs < <(grep '^Exec=' "$entry")
[ "${execs[*]}" = "${expected_exec[*]}" ] || fail "Exec lines: ${execs[*]}"
grep -qx 'Actions=Settings;Plugins;' "$entry" || fail "no Settings and Plugins actions"
grep -qx 'Icon=com.kavora.pcApp' "$entry" || fail "no icon in the entry"

# The installed app in a home of its own, with nothing but its own files: it loads the
# library from <prefix>/lib, syncs the shipped plugins and writes a login item that starts
# the installed program. The service is not started (no port is needed).
home="$work/home"
mkdir -p "$home/.config/com.kavora.pcApp" "$work/run"
chmod 700 "$work/run"
printf '[General]\nhost_settings.start=false\n' >"$home/.config/com.kavora.pcApp/preferences.conf"
app_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work/run"
  XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share")
start_app() {  # start_app <platform> [extra env...] [-- arguments]
  local platform=$1 vars=() args=()
  shift
  while (($#)) && [ "$1" != -- ]; do
    vars+=("$1")
    shift
  done
  (($#)) && shift && args=("$@")
  # exec: app_pid is the app itself, whose memory map tells which library it loaded.
  (exec "${app_env[@]}" QT_QPA_PLATFORM="$platform" "${vars[@]}" "$prefix/bin/kavora-pc" \
    "${args[@]}" >>"$work/app.log" 2>&1) &
  app_pid=$!
}
# SIGTERM (a logout) ends the app through its own shutdown, with 128 + 15.
stop_app() {
  kill -TERM "$app_pid" 2>/dev/null
  local tries=150
  while kill -0 "$app_pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    kill -KILL "$app_pid"
    wait "$app_pid" 2>/dev/null
    app_pid=
    return 1
  fi
  wait "$app_pid"
  local rc=$?
  app_pid=
  [ "$rc" = 143 ]
}
wait_until() {  # wait_until <seconds> <command...>
  local tries=$(($1 * 10))
  shift
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
library_loaded() { grep -qF "$prefix/lib/libpadwire.so" "/proc/$app_pid/maps" 2>/dev/null; }
plugins_synced() {
  [ -e "$home/.local/share/com.kavora.pcApp/plugins/com.kavora.launch" ] &&
    [ -e "$home/.local/share/com.kavora.pcApp/plugins/com.kavora.hotkey" ]
}
autostart="$home/.config/autostart/com.lantory.kavora.desktop"

start_app offscreen
wait_until 30 library_loaded || fail "the installed app did not load $prefix/lib/libpadwire.so"
wait_until 30 plugins_synced || fail "the shipped plugins were not installed"
wait_until 10 test -f "$autostart" || fail "no login item"
grep -qxF "Exec=\"$prefix/bin/kavora-pc\" --startup" "$autostart" ||
  fail "login item: $(grep '^Exec=' "$autostart")"
stop_app || fail "the app did not end within 15 s of SIGTERM"

# On an X display: the main window carries the app icon (_NET_WM_ICON) in every size up
# to 128 (Qt leaves larger ones out of the property); "kavora-pc settings" opens the
# settings window with it, and "kavora-pc plugins" launched again opens the plugins window
# in the running app and ends.
if [ -n "${DISPLAY:-}" ] && command -v xprop >/dev/null && command -v xdotool >/dev/null; then
  start_app xcb DISPLAY="$DISPLAY" -- settings
  window_shown() { xdotool search --onlyvisible --pid "$app_pid" --name "^$1\$" >/dev/null 2>&1; }
  wait_until 30 window_shown "Kavora PC — Settings" || fail "kavora-pc settings: no settings window"
  if "${app_env[@]}" QT_QPA_PLATFORM=xcb DISPLAY="$DISPLAY" timeout 20 "$prefix/bin/kavora-pc" \
    plugins >>"$work/app.log" 2>&1; then
    wait_until 30 window_shown "Kavora PC — Plugins" ||
      fail "a second kavora-pc plugins: no plugins window in the running app"
  else
    fail "a second kavora-pc plugins did not hand over to the running app"
  fi
  if wait_until 30 window_shown "Kavora PC"; then
    id=$(xdotool search --onlyvisible --pid "$app_pid" --name '^Kavora PC$' | head -1)
    icons=$(xprop -id "$id" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | tr '\n' ' ')
    for size in 16 24 32 48 64 128; do
      [[ "$icons" == *"Icon ($size x $size)"* ]] || fail "_NET_WM_ICON lacks $size: $icons"
    done
  else
    fail "no main window on $DISPLAY"
  fi
  stop_app || fail "the app did not end within 15 s of SIGTERM (X)"
  # A login launch on a desktop without a tray (a bare X server has none) still shows the
  # main window: nothing else would lead back to the app.
  start_app xcb DISPLAY="$DISPLAY" -- --startup
  wait_until 30 window_shown "Kavora PC" || fail "--startup without a tray: no main window"
  stop_app || fail "the app did not end within 15 s of SIGTERM (--startup)"
elif [ "${CI:-}" = true ]; then
  fail "no X display (or xprop, xdotool): scripts/test-services starts one"
else
  echo "install_test: SKIPPED the X checks: no X display (or xprop, xdotool)" >&2
fi

if ((failures)); then
  echo "--- app output" >&2
  cat "$work/app.log" >&2
  exit 1
fi
echo "install_test: passed"
