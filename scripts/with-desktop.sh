#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own XDG_RUNTIME_DIR and HOME-like XDG
# folders, an Xvfb display, a D-Bus session bus, a PulseAudio server and a Secret Service. Everything started here
# is stopped when the command ends.
set -euo pipefail
if [ -z "${DZ_IN_SESSION:-}" ]; then
  export DZ_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

# The private cache folder below must not hide the compiler cache from builds run inside the
# session (the updater's test builds the tree again): keep ccache on the one the build used.
if [ -z "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null 2>&1; then
  CCACHE_DIR=$(ccache -k cache_dir) CCACHE_MAXSIZE=$(ccache -k max_size)
  export CCACHE_DIR CCACHE_MAXSIZE
fi
work=$(mktemp -d /tmp/dz-session.XXXXXX)
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
       XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"

pids=()
cleanup() {
  pulseaudio --kill >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb takes the first free display itself and says which: a number picked here could be taken
# by another session starting at the same moment.
exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
n=
for _ in $(seq 200); do
  n=$(tr -dc 0-9 <"$work/display")
  [ -n "$n" ] && [ -e "/tmp/.X11-unix/X$n" ] && break
  sleep 0.05
done
exec 3>&-
if [ -z "$n" ]; then
  echo "with-desktop: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$n"
# An X11 session, whatever session the caller runs in: typing and the shortcuts go by these.
unset WAYLAND_DISPLAY
export XDG_SESSION_TYPE=x11

pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
  --load="module-native-protocol-unix" --load="module-null-sink sink_name=dz_speakers" \
  --load="module-remap-source source_name=dz_mic master=dz_speakers.monitor" \
  >"$work/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done

# A Secret Service with an unlocked login keyring, as a desktop session has; it leaves with the bus.
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  printf 'dz-session' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || true
fi

"$@"
