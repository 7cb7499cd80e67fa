#!/usr/bin/env bash
# Secret Service token protection against a real gnome-keyring-daemon in a private D-Bus session with a
# throwaway HOME; then the same binary with the keyring locked, with no bus, and with a bus that never answers.
set -euo pipefail
cd "$CORVANE_ROOT"
cmake --preset dev >/dev/null
cmake --build --preset dev --target linux_store_keyring_tests
bin="$CORVANE_ROOT/build/dev/tests/unit/linux_store/linux_store_keyring_tests"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

export KEYRING_BIN="$bin"
dbus-run-session -- bash -euo pipefail -c '
  # --unlock reads the new login keyring password from stdin; that keyring becomes the default collection.
  printf "throwaway-password" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  for _ in $(seq 600); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  "$KEYRING_BIN" --gtest_filter="KeyringUnlocked.*:RealRun.SaveForNextRun"
  # A second process: nothing cached, the key comes back from the keyring.
  "$KEYRING_BIN" --gtest_filter="RealRun.RestoreFromLastRun"
  "$KEYRING_BIN" --gtest_filter="KeyringLocked.*"
'
DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-such-bus" "$bin" --gtest_filter="NoService.*"
"$bin" --gtest_filter="NoAnswer.*"
