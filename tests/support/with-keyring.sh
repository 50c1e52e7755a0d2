#!/usr/bin/env bash
# Runs a command on a private session bus whose Secret Service is a GNOME Keyring with an unlocked
# login keyring in a throwaway folder.
set -euo pipefail
if [ -z "${DZ_IN_KEYRING:-}" ]; then
  export DZ_IN_KEYRING=1
  exec dbus-run-session -- "$0" "$@"
fi
work=$(mktemp -d /tmp/dz-keyring.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data HOME=$work
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The daemon leaves with the bus when the command is done.
printf 'dz-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
for _ in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done
"$@"
