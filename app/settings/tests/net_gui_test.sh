#!/bin/sh
# The Resources, Network, Application and developer pages in the real app
# under Xvfb with the real core, as a new user with one subscription:
# Resources shows GEOSITE, its Sync has the core fetch the file from nginx
# (geox-url pointed there) and the row's size and age follow; a 404 shows
# the core's text in the "tip" dialog; an edit without a scheme gives
# "Invalid url" titled GEOSITE, the stored location typed again stores
# nothing. The system proxy (GSettings' keyfile backend) is 127.0.0.1 with
# the effective port and the bypass list while started, an empty list
# stays empty. The Network and Application pages read by OCR; TUN refused
# without the helper. A script saved without a name asks for one. Auto
# launch's entry; Logcat shows and hides Logs on the home navigation.
# The developer page: "Prune cache" keeps sub-folders; "Crash test" ends
# the core, the recovery brings up a new one that serves the mixed port
# again.
#   net_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
here=$(dirname "$0")
shell_tests=$here/../../shell/tests
. "$shell_tests/gui_testing.sh"
gui_begin net_gui_test net Xvfb xdotool tesseract python3 openbox nginx curl gsettings
claim_ports
mixed=$port_base
ng=$((port_base + 1))
start_xvfb
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
GSETTINGS_BACKEND=keyfile
XDG_CURRENT_DESKTOP=GNOME
export GSETTINGS_BACKEND XDG_CURRENT_DESKTOP
newuser user

# ---- nginx: the subscription and a GEOSITE database larger than the
# one the app starts with ----
start_nginx "$ng" <<'EOF'
EOF
www=$work/nginx/www
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' >"$www/sub.yaml"
python3 - "$www/geosite.dat" <<'PY'
import sys
def field(n, b): return bytes([n << 3 | 2, len(b)]) + b
def entry(code, domain): return field(1, field(1, code.encode()) + field(2, b"\x08\x02" + field(2, domain.encode())))
data = b"".join(entry(c, d) for c, d in [("ZZ", "example.com"), ("CN", "example.net"), ("GFW", "example.org"),
                                        ("TEST", "one.example"), ("TEST2", "two.example"), ("TEST3", "three.example")])
open(sys.argv[1], "wb").write(data)
PY
nginx_up() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$ng/sub.yaml"; }
poll 20 nginx_up || fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"

prefs="$data/shared_preferences.json"
stored() { [ -s "$prefs" ]; }
start
window
poll 30 stored || fail "no settings written"
stop
setconfig "c['patchVortaConfig']['mixed-port'] = $mixed
c['patchVortaConfig']['geox-url']['geosite'] = 'http://127.0.0.1:$ng/geosite.dat'
c['networkProps']['systemProxy'] = True
c['networkProps']['bypassDomain'] = ['localhost', '*.lan']
c['appSettingProps']['autoRun'] = True
c['appSettingProps']['developerMode'] = True"

link="vorta://install-config?url=http%3A%2F%2F127.0.0.1%3A$ng%2Fsub.yaml"
start "$link"
window
shows prompt "40 120 640 480" "Add" "Profile" "OK" || fail "no install-config prompt: $(words prompt)"
click_word prompt "OK"
added() { grep -qF "added and selected" "$log" 2>/dev/null; }
poll 60 added || fail "the subscription was not taken"
stop

listening() { curl -s -o /dev/null --max-time 2 -x "http://127.0.0.1:$mixed" "http://127.0.0.1:$ng/sub.yaml"; }
gset() { gsettings get "$1" "$2"; }
proxy_set() { [ "$(gset org.gnome.system.proxy mode)" = "'manual'" ]; }

# ---- Resources ----
# GEOSITE.dat three days old: its row's age, which a Sync makes "Just now".
touch -d "3 days ago" "$data/GEOSITE.dat"
TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Pages/Resources/ResourcesPage.qml start
window
poll 60 listening || fail "the core does not listen on $mixed ($(tail -5 "$log"))"
shows res "0 0 720 720" "GEOSITE" "Sync" "days" || fail "no GEOSITE row three days old: $(words res)"
pass "tesseract reads \"GEOSITE\" on the Resources page, its file 3 days old"

# The system proxy while started: 127.0.0.1, the effective port, the list.
poll 20 proxy_set || fail "system proxy not set: $(tail -5 "$log")"
[ "$(gset org.gnome.system.proxy.http host)" = "'127.0.0.1'" ] || fail "host $(gset org.gnome.system.proxy.http host)"
[ "$(gset org.gnome.system.proxy.http port)" = "$mixed" ] || fail "port $(gset org.gnome.system.proxy.http port)"
[ "$(gset org.gnome.system.proxy ignore-hosts)" = "['localhost', '*.lan']" ] ||
  fail "bypass $(gset org.gnome.system.proxy ignore-hosts)"
pass "system proxy on while started: 127.0.0.1:$mixed with the bypass list"

# The Sync button of the GEOSITE row: the first "Sync" below its title.
geosite_y=$(grep -m1 -- " GEOSITE\$" "$u/res.txt" | cut -d' ' -f2)
sync_below() {
  awk -v y="$1" 'tolower($5) == "sync" && $2 > y { print $1 + int($3 / 2), $2 + int($4 / 2); exit }' "$u/$2.txt"
}
set -- $(sync_below "$geosite_y" res)
[ $# -eq 2 ] || fail "no Sync under GEOSITE: $(words res)"
sync_x=$1 sync_y=$2
size_before=$(stat -c %s "$data/GEOSITE.dat")
served=$(stat -c %s "$www/geosite.dat")
[ "$size_before" != "$served" ] || fail "the served file has the size of the one in home"
click_at "$sync_x" "$sync_y"
fetched() { cmp -s "$data/GEOSITE.dat" "$www/geosite.dat"; }
poll 60 fetched || fail "the core did not fetch GEOSITE.dat ($(tail -5 "$log"); $(cat "$work/nginx/access.log"))"
grep -q "GET /geosite.dat" "$work/nginx/access.log" || fail "nginx saw no request"
pass "Sync: KravCore fetched GEOSITE.dat from nginx ($served bytes)"
# The row's information line follows: the new size.
shows res2 "0 0 720 720" "${served}B" "Just" || fail "the row does not show ${served}B, just now: $(words res2)"
! has res2 "days" || fail "a row still three days old: $(words res2)"
pass "the GEOSITE row shows the new size ${served}B and its age, just now"

# A 404: the core's text in the "tip" dialog.
rm "$www/geosite.dat"
click_at "$sync_x" "$sync_y"
shows tip "0 0 720 720" " tip$" " 404$" "Not Found" || fail "no tip dialog with 404: $(words tip)"
pass "a 404 shows the core's text in the \"tip\" dialog"
xdotool key --window "$win" Escape
lacks tip2 "0 0 720 720" " 404$" || fail "the tip dialog stays: $(words tip2)"

# Edit: a text without a scheme gives "Invalid url" titled GEOSITE.
ocr res3 0 0 720 720
edit_below() {
  awk -v y="$1" 'tolower($5) == "edit" && $2 > y { print $1 + int($3 / 2), $2 + int($4 / 2); exit }' "$u/$2.txt"
}
set -- $(edit_below "$geosite_y" res3)
[ $# -eq 2 ] || fail "no Edit under GEOSITE: $(words res3)"
click_at "$1" "$2"
shows urldialog "0 0 720 720" "Submit" || fail "no location dialog: $(words urldialog)"
set -- $(grep -i -m1 -- " Submit\$" "$u/urldialog.txt")
xdotool mousemove --window "$win" 360 $(($2 - 67)) click 1
xdotool key --window "$win" ctrl+a
xdotool type --window "$win" "geo.example/geosite.dat"
click_word urldialog "Submit"
shows invalid "0 0 720 720" "Invalid" "GEOSITE" || fail "no Invalid url dialog: $(words invalid)"
pass "a location without a scheme gives \"Invalid url\" titled GEOSITE"
stored_geosite() {
  python3 - "$prefs" <<'PY'
import json, sys
print(json.loads(json.load(open(sys.argv[1]))["config"])["patchVortaConfig"]["geox-url"]["geosite"])
PY
}
[ "$(stored_geosite)" = "http://127.0.0.1:$ng/geosite.dat" ] || fail "the location changed: $(stored_geosite)"
# The stored location typed again: nothing stored, no dialog.
xdotool key --window "$win" Escape
lacks invalid2 "0 0 720 720" "Invalid" || fail "the Invalid url dialog stays: $(words invalid2)"
has invalid2 "Submit" && xdotool key --window "$win" Escape
lacks res4 "0 0 720 720" "Submit" || fail "the location dialog stays: $(words res4)"
prefs_sum=$(sha256sum < "$prefs")
set -- $(edit_below "$geosite_y" res4)
[ $# -eq 2 ] || fail "no Edit under GEOSITE: $(words res4)"
click_at "$1" "$2"
shows urldialog2 "0 0 720 720" "Submit" || fail "no location dialog: $(words urldialog2)"
set -- $(grep -i -m1 -- " Submit\$" "$u/urldialog2.txt")
xdotool mousemove --window "$win" 360 $(($2 - 67)) click 1
xdotool key --window "$win" ctrl+a
xdotool type --window "$win" "http://127.0.0.1:$ng/geosite.dat"
click_word urldialog2 "Submit"
lacks res5 "0 0 720 720" "Submit" || fail "the location dialog stays: $(words res5)"
sleep 3
! has res5 "Invalid" || fail "the same location is refused: $(words res5)"
[ "$(sha256sum < "$prefs")" = "$prefs_sum" ] || fail "the same location was stored again"
pass "the same location typed again stores nothing"
stop
[ "$(gset org.gnome.system.proxy mode)" = "'none'" ] || fail "system proxy left set"

# ---- An empty bypass list stays empty ----
setconfig "c['networkProps']['bypassDomain'] = []"
TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Pages/Tools/ToolsPage.qml start
window
poll 60 listening || fail "the core does not listen on $mixed"
poll 20 proxy_set || fail "system proxy not set"
[ "$(gset org.gnome.system.proxy ignore-hosts)" = "@as []" ] || fail "bypass $(gset org.gnome.system.proxy ignore-hosts)"
pass "an empty bypass list is set empty, not the built-in one"

# ---- Tools: eight entries with developer mode; Network and Application ----
shows tools "0 0 720 720" "Basic" "configuration" || fail "no tools page: $(words tools)"
cp "$u/tools.txt" "$u/tools_top.txt"
scrolled_to() {
  ocr "$1" 0 0 720 720
  grep -q -- " $2\$" "$u/$1.txt" && return 0
  xdotool mousemove --window "$win" 360 400 click --repeat 3 5
  return 1
}
# settled NAME WORD: the word found after a scroll, read again once the
# list has stopped moving (a flick's tail would move it under the click).
settled() { sleep 1; poll 10 scrolled_to "$1" "$2"; }
poll 30 scrolled_to tools "Advanced" || fail "no Advanced configuration: $(words tools)"
settled tools "Advanced" || fail "no Advanced configuration: $(words tools)"
click_word tools "Advanced"
shows advanced "0 0 720 720" "Network" "DNS" || fail "no Network entry: $(words advanced)"
click_word advanced "Network"
shows network "0 0 720 720" "System" "Bypass" "TUN" "Stack" || fail "the Network page: $(words network)"
pass "tesseract reads the Network page: System proxy, Bypass domain, TUN, Stack mode"
# TUN without the helper: the one elevation (no pkexec on this machine,
# so it is refused) turns the switch back off; the mixed port still serves.
stored_tun() {
  python3 - "$prefs" <<'PY'
import json, sys
print(json.loads(json.load(open(sys.argv[1]))["config"])["patchVortaConfig"]["tun"]["enable"])
PY
}
prompts() { grep -c "\[TUN\] enable requested" "$log" 2>/dev/null || true; }
prompts_before=$(prompts)
click_word network "TUN"
one_prompt() { [ "$(prompts)" -eq $((prompts_before + 1)) ]; }
poll 30 one_prompt || fail "no elevation asked for TUN ($(tail -5 "$log"))"
tun_off() { [ "$(stored_tun)" = "False" ]; }
poll 30 tun_off || fail "TUN stayed on after the refused elevation"
# The log line has been seen to reach the file after the stored switch.
refused() { grep -qF "[TUN] authorize denied/failed" "$log"; }
poll 10 refused || fail "no refusal logged"
listening || fail "the mixed port does not serve after the refused TUN"
[ "$(prompts)" -eq $((prompts_before + 1)) ] || fail "more than one elevation"
pass "TUN with the helper absent: one refused elevation, the switch back off, curl through $mixed works"
xdotool mousemove --window "$win" 45 78 click 1
shows advanced2 "0 0 720 720" "DNS" || fail "not back on Advanced: $(words advanced2)"

# ---- Script: a script saved without a name asks for one ----
click_word advanced2 "Script"
shows scripts "0 0 720 720" "ADD" || fail "no scripts page: $(words scripts)"
click_word scripts "ADD"
shows editor "0 0 720 720" "main" "config" || fail "no editor with the default script: $(words editor)"
click_at 360 300
xdotool key --window "$win" ctrl+End
xdotool type --window "$win" " // mine"
click_at 643 67
shows askname "0 0 720 720" "Save" "SUBMIT" || fail "no name question: $(words askname)"
pass "a script saved without a name asks for one (the Save dialog with its name field)"
click_at 360 345
xdotool type --window "$win" "first"
click_word askname "SUBMIT"
script_stored() {
  python3 - "$data/database.sqlite" <<'PY'
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("SELECT label FROM scripts").fetchall()
sys.exit(0 if rows == [("first",)] else 1)
PY
}
poll 30 script_stored || fail "the script was not stored"
[ -n "$(ls "$data/scripts" 2>/dev/null)" ] || fail "no script file"
pass "the named script is stored with its file"
shows scripts2 "0 0 720 720" "first" || fail "the new script is not listed: $(words scripts2)"
# The scripts page's app bar has no back arrow; Escape is its back.
xdotool key --window "$win" Escape
shows advanced3 "0 0 720 720" "DNS" || fail "not back on Advanced: $(words advanced3)"
xdotool mousemove --window "$win" 45 78 click 1
poll 30 scrolled_to tools2 "Application" || fail "no Application entry: $(words tools2)"
has tools2 "Developer" || poll 30 scrolled_to tools2 "Developer" || fail "no Developer mode entry: $(words tools2)"
# Eight entries with developer mode: the seven settings and Developer mode,
# read on the top and the bottom of the page.
for entry in Theme Backup Hotkey Loopback Basic Advanced Application Developer; do
  has tools_top "$entry" || has tools "$entry" || has tools2 "$entry" ||
    fail "no $entry entry: $(words tools_top) / $(words tools2)"
done
has tools_top "Resources" || fail "no Resources card on the tools page: $(words tools_top)"
pass "the tools page shows its eight entries with Developer mode, and the Resources card"
settled tools2 "Application" || fail "no Application entry: $(words tools2)"
click_word tools2 "Application"
shows application "0 0 720 720" "Auto" "SilentLaunch" "Logcat" || fail "the Application page: $(words application)"
pass "tesseract reads the Application page"
# Auto launch on, off and on within the debounce: one entry, with the last
# value; then off removes it.
entry="$XDG_CONFIG_HOME/autostart/Tessarvind.desktop"
[ ! -e "$entry" ] || fail "an autostart entry before the switch"
set -- $(word_at application "Auto")
click_at "$@"; click_at "$@"; click_at "$@"
poll 20 test -s "$entry" || fail "no autostart entry ($(tail -5 "$log"))"
grep -q "^Exec=" "$entry" || fail "the entry has no Exec line: $(cat "$entry")"
click_at "$@"
entry_gone() { [ ! -e "$entry" ]; }
poll 20 entry_gone || fail "the autostart entry stays after Auto launch off"
pass "Auto launch on/off/on within the debounce writes the entry; off removes it"
# Logcat: on puts Logs on the home navigation (the window is wide enough
# for the desktop rail), off takes it away again.
logcat() {
  python3 - "$prefs" <<'PY'
import json, sys
print(json.loads(json.load(open(sys.argv[1]))["config"])["appSettingProps"]["openLogs"])
PY
}
[ "$(logcat)" = "False" ] || fail "Logcat on at the start"
click_word application "Logcat"
logcat_is() { [ "$(logcat)" = "$1" ]; }
poll 20 logcat_is True || fail "Logcat on not stored"
stop
start
window
poll 60 listening || fail "the core does not listen on $mixed"
shows home "0 0 720 720" " Logs$" || fail "no Logs on the navigation with Logcat on: $(words home)"
pass "Logcat on: Logs on the home navigation"
stop
# (The home navigation's More is a placeholder in this build: the tools
# page is opened as the test page again.)
TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Pages/Tools/ToolsPage.qml start
window
shows tools6 "0 0 720 720" " Requests$" || fail "no tools page: $(words tools6)"
poll 30 scrolled_to tools6 "Application" || fail "no Application entry: $(words tools6)"
settled tools6 "Application" || fail "no Application entry: $(words tools6)"
click_word tools6 "Application"
shows application2 "0 0 720 720" "Logcat" || fail "the Application page: $(words application2)"
click_word application2 "Logcat"
poll 20 logcat_is False || fail "Logcat off not stored"
stop
start
window
shows home3 "0 0 720 720" " Home$" " More$" || fail "no navigation: $(words home3)"
lacks home3 "0 0 720 720" " Logs$" || fail "Logs stays on the navigation with Logcat off: $(words home3)"
pass "Logcat off: Logs gone from the navigation"
stop
stop

# ---- Developer: the crash test and the recovery ----
TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Pages/Developer/DeveloperPage.qml start
window
poll 60 listening || fail "the core does not listen on $mixed"
shows dev "0 0 720 720" "Logs" "Crash" "Prune" || fail "the developer page: $(words dev)"
pass "tesseract reads the developer page's tools"
# Prune cache: an orphaned file goes, a sub-folder and its file stay, and
# so does the profile's own file.
own=$(ls "$data/profiles" | grep -E '^[0-9]+\.yaml$' | head -n 1)
[ -n "$own" ] || fail "no profile file in $(ls "$data/profiles")"
printf 'x' >"$data/profiles/junk.yaml"
mkdir -p "$data/profiles/keep"
printf 'x' >"$data/profiles/keep/inner.yaml"
click_word dev "Prune"
junk_gone() { [ ! -e "$data/profiles/junk.yaml" ]; }
poll 30 junk_gone || fail "Prune cache left the orphaned file ($(tail -5 "$log"))"
[ -f "$data/profiles/keep/inner.yaml" ] || fail "Prune cache entered a sub-folder"
[ -f "$data/profiles/$own" ] || fail "Prune cache deleted the profile's own file"
pass "Prune cache: the orphaned file deleted by the core, the sub-folder and the profile's file kept"
corepid=$(pgrep -P "$running" KravCore || true)
[ -n "$corepid" ] || fail "no core child"
click_word dev "Crash"
shows crashask "0 0 720 720" "crash" "core" || fail "no crash question: $(words crashask)"
click_word crashask "Confirm"
crashed() { ! kill -0 "$corepid" 2>/dev/null; }
poll 30 crashed || fail "the core did not crash"
recovered() {
  newpid=$(pgrep -P "$running" KravCore || true)
  [ -n "$newpid" ] && [ "$newpid" != "$corepid" ] && listening
}
poll 90 recovered || fail "no new core after the crash ($(tail -10 "$log"))"
pass "Crash test: the core ended and the recovery brought up a new one on $mixed"
stop
