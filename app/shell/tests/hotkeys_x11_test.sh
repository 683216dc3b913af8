#!/bin/sh
# Global hotkeys on a display of our own (Xvfb, openbox as the window
# manager), pressed with xdotool: the action table, NumLock and CapsLock on,
# a re-registration on edit, bindings without key or modifier, a
# combination sxhkd holds, and the offscreen platform's clear error.
#   hotkeys_x11_test.sh HOTKEY_PROBE
set -eu
probe=$1
. "$(dirname "$0")/gui_testing.sh"
gui_begin hotkeys_x11_test hotkeys Xvfb xdotool openbox sxhkd
# The probe's input (fd 4) closes first, so it ends on its own.
hotkeys_cleanup() {
  exec 4>&- 2>/dev/null || true
  gui_cleanup
}
trap hotkeys_cleanup EXIT INT TERM
fail() { echo "hotkeys_x11_test: FAIL: $*" >&2; echo "--- probe output:" >&2; cat "$work/out" >&2 || true; cat "$work"/logs/*.log >&2 2>/dev/null || true; exit 1; }
start_xvfb
pids="$pids $xvfb"
HOME="$work/home"; mkdir -p "$HOME"; export HOME
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"

mkdir -p "$work/logs"
mkfifo "$work/in"
QT_QPA_PLATFORM=xcb "$probe" "$work/logs" <"$work/in" >"$work/out" 2>"$work/err" &
pids="$pids $!"
exec 4>"$work/in"

# waitfor TEXT [COUNT]: the probe's output holds TEXT at least COUNT times.
count() { grep -c -x -- "$1" "$work/out" 2>/dev/null || true; }
at_least() { [ "$(count "$1")" -ge "$2" ]; }
waitfor() { poll 20 at_least "$1" "${2:-1}" || fail "no \"$1\" (x${2:-1})"; }
bind() { echo "$1" >&4; passes=$((passes + 1)); waitfor "registered $passes"; }
press() { xdotool key "$1"; sleep 0.2; }

passes=1  # the empty list at start is the first pass
waitfor ready
K=0x7000E V=0x70019 M=0x70010 P=0x70013 T=0x70017 N=0x70011 A=0x70004 X=0x7001B
bind "start $K control,shift;view $V control,alt;mode $M control,alt;proxy $P control,alt;tun $T control,alt;start $A -;view - control"

press ctrl+shift+k; waitfor "start=true"
press ctrl+shift+k; waitfor "start=false"
pass "start toggles, each press reading the run state"
press ctrl+alt+v; waitfor view
pass "view"
press ctrl+alt+m; waitfor "mode=global tun=false"
press ctrl+alt+m; waitfor "mode=direct tun=false"
press ctrl+alt+m; waitfor "mode=rule tun=false"
pass "mode: rule, global, direct, rule"
press ctrl+alt+p; waitfor "systemProxy=false"
press ctrl+alt+p; waitfor "systemProxy=true"
pass "proxy toggles the system proxy"
press ctrl+alt+t; waitfor "mode=rule tun=true"
pass "tun"
before=$(count "start=true")
press a; press ctrl+a
[ "$(count "start=true")" = "$before" ] || fail "a binding without modifier was registered"
pass "no grab without a modifier or a key"

xdotool key Num_Lock; sleep 0.2
press ctrl+alt+m; waitfor "mode=global tun=true"
xdotool key Num_Lock; xdotool key Caps_Lock; sleep 0.2
press ctrl+alt+m; waitfor "mode=direct tun=true"
xdotool key Caps_Lock; sleep 0.2
pass "NumLock and CapsLock on"

bind "mode $N control,alt;proxy $P control,alt"
press ctrl+alt+m
[ "$(count "mode=rule tun=true")" = 1 ] || fail "the old combination still works after the edit"
press ctrl+alt+n; waitfor "mode=rule tun=true" 2
press ctrl+shift+k
[ "$(count "start=true")" = 1 ] || fail "a binding of the old list stayed registered"
pass "an edit re-registers all"

# sxhkd holds ctrl+alt+x; a press that runs its command shows the grab is
# in place (a fixed sleep was too short on a loaded machine).
mkdir -p "$work/sxhkd"
printf 'ctrl + alt + x\n    touch %s/sxhkd/held\n' "$work" >"$work/sxhkd/sxhkdrc"
# sxhkd refuses to start without SHELL, which CI's environment lacks.
SHELL=/bin/sh sxhkd -c "$work/sxhkd/sxhkdrc" >"$work/sxhkd.log" 2>&1 &
pids="$pids $!"
i=0
while [ ! -e "$work/sxhkd/held" ]; do
  i=$((i + 1)); [ $i -gt 100 ] && { cat "$work/sxhkd.log" >&2; fail "sxhkd did not grab ctrl+alt+x"; }
  xdotool key ctrl+alt+x; sleep 0.1
done
bind "mode $X control,alt;proxy $P control,alt"
grep -q "\[hotkey\] update hotkeys failed" "$work"/logs/*.log || fail "no failure line for a held combination"
grep -q "already taken by another program" "$work"/logs/*.log || fail "the failure does not say why"
press ctrl+alt+p; waitfor "systemProxy=false"
pass "a held combination fails with the log line, the others work"

# Offscreen: no grabs, a clear error, the host goes on.
mkfifo "$work/in2"
mkdir -p "$work/logs2"
QT_QPA_PLATFORM=offscreen "$probe" "$work/logs2" <"$work/in2" >"$work/out2" 2>"$work/err2" &
pids="$pids $!"
exec 5>"$work/in2"
echo "mode $M control,alt" >&5
poll 20 grep -q "registered 2" "$work/out2" || fail "offscreen probe did not answer"
grep -q "global hotkeys need an X11 display" "$work"/logs2/*.log || fail "no clear offscreen error"
echo "mode $M control,alt;view $V control" >&5
poll 20 grep -q "registered 3" "$work/out2" || fail "offscreen probe stopped"
exec 5>&-
pass "offscreen: the clear error, and the host goes on"
echo "hotkeys_x11_test: all passed"
