#!/bin/sh
# Runs a test command against a private, unlocked Secret Service: its own
# session bus, a temporary HOME and a gnome-keyring-daemon that creates the
# "login" collection and unlocks it with a throw-away password read from
# standard input (an empty password would ask a prompter, which a headless
# run has not got). Without gnome-keyring-daemon the command runs with
# TARVIX_KEYRING=absent and its keyring tests skip.
set -eu

if ! command -v gnome-keyring-daemon >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "run_with_keyring: gnome-keyring-daemon or dbus-run-session not installed" >&2
  TARVIX_KEYRING=absent exec "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-keyring.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -p "$dir/run" "$dir/data"
chmod 700 "$dir/run"

HOME="$dir" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
  dbus-run-session -- sh -c '
    printf "%s" tarvix-test | timeout 20 gnome-keyring-daemon --unlock --components=secrets >/dev/null || {
      echo "run_with_keyring: gnome-keyring-daemon did not start" >&2
    }
    TARVIX_KEYRING=ready "$@"
  ' run_with_keyring "$@"
