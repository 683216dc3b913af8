# Sourced by the GUI test scripts, which then call gui_begin.

# gui_begin NAME FOLDER TOOL...: the frame every GUI test starts with: the
# tools it needs, its temporary folder in work (tarvix-FOLDER-...), and on
# exit the app (running, killed), the other processes (pids, xvfb,
# hostpid) and the folder (kept with KEEP_GUI_WORK) go. fail and pass print
# under NAME; fail shows the end of the app's log when there is one.
gui_begin() {
  gui_name=$1
  gui_folder=$2
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$gui_name: $tool is not installed" >&2; exit 1; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-$gui_folder-$$.XXXXXX")
  # The system's Python: the scripts need only its standard library, and a
  # version manager's shim first in PATH (pyenv's) starts a shell and a few
  # programs for every call, a sixth of a GUI test's CPU on 2 cores. A link
  # first in PATH rather than a shell function: a server started with & is
  # then itself the $! the clean-up ends, not a subshell that leaves it.
  if [ -x /usr/bin/python3 ]; then
    mkdir -p "$work/bin"
    ln -s /usr/bin/python3 "$work/bin/python3"
    PATH="$work/bin:$PATH"
  fi
  pids=""
  running=""
  xvfb=""
  hostpid=""
  trap gui_cleanup EXIT INT TERM
}
gui_cleanup() {
  [ -n "$running" ] && kill -9 "$running" 2>/dev/null || true
  for p in $pids $xvfb $hostpid; do kill "$p" 2>/dev/null || true; done
  [ -n "${KEEP_GUI_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
fail() {
  echo "$gui_name: FAIL: $*" >&2
  [ -n "${log:-}" ] && [ -f "$log" ] && tail -20 "$log" >&2
  exit 1
}
pass() { echo "$gui_name: ok: $*"; }


# tesseract's OpenMP threads spin against each other on a loaded machine:
# one reading took 40 s instead of 2.
OMP_THREAD_LIMIT=1
export OMP_THREAD_LIMIT

# The app's frames under Xvfb: Qt Quick draws through Mesa's software
# rasterizer, which starts a thread per online CPU (15 here, whatever the
# test's CPU set) for every frame; a page with a running animation (a
# spinner) is drawn again and again, and an idle dashboard took 1.6
# cores. Rasterized in the drawing thread it takes about half of that,
# with the same pictures. (Qt's basic render loop, a frame at most every
# 50 ms, took a third, but the register page then lost typed keys.)
LP_NUM_THREADS=0
export LP_NUM_THREADS

# claim_ports: port_base is the first of 64 ports on 127.0.0.1 that are
# this test's alone, the block the C++ tests' port_block hands out: the
# same lock files in ${TMPDIR:-/tmp}/krav-test-ports, held on fd 8 until
# the script and its children end. A port picked by binding port 0 and
# closing it can be taken by another test's outgoing connection before
# the peer binds it; the blocks lie below the ephemeral range.
claim_ports() {
  cp_dir=${TMPDIR:-/tmp}/krav-test-ports
  mkdir -p "$cp_dir"
  cp_blocks=$(( (20000 - 10000) / 64 ))
  cp_i=0
  while [ "$cp_i" -lt "$cp_blocks" ]; do
    cp_b=$(( ($$ + cp_i) % cp_blocks ))
    exec 8>>"$cp_dir/block-$cp_b"
    if flock -n 8; then port_base=$((10000 + cp_b * 64)); return 0; fi
    exec 8>&-
    cp_i=$((cp_i + 1))
  done
  fail "every port block is held"
}
# poll SECONDS COMMAND...: runs the command every 0.1 s until it succeeds;
# false after SECONDS of wall time, however slow each try is on a loaded
# machine. Not nested (one end time).
poll() {
  poll_end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$poll_end" ] || return 1
    sleep 0.1
  done
}

# start_xvfb: a display of our own (Xvfb picks a free number), exported as
# DISPLAY; its pid in xvfb.
# -noreset: by default the server resets when its last client goes (an app
# killed between two cases), and a client connecting during the reset is
# refused ("could not connect to display").
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  poll 20 test -s "$work/display" || fail "Xvfb did not start"
  DISPLAY=:$(cat "$work/display")
  export DISPLAY
  reader_start
  ip_service_start
}

# ip_service_start: the app's public-IP check answered on loopback, through
# TARVIX_TEST_IP_SERVICES: the tests reach no public service, and the
# dashboard's detection card shows an address, as it does for a user who is
# online, rather than loading for the whole test.
ip_service_start() {
  cat >"$work/ip_service.py" <<'PY'
import http.server, os, sys
BODY = b'{"ip": "192.0.2.10", "country_code": "NL"}'
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
  python3 "$work/ip_service.py" "$work/ip-service.port" 2>"$work/ip-service.log" &
  pids="$pids $!"
  poll 20 test -s "$work/ip-service.port" || fail "the IP service did not start: $(tail -5 "$work/ip-service.log")"
  TARVIX_TEST_IP_SERVICES="http://127.0.0.1:$(cat "$work/ip-service.port")/json"
  export TARVIX_TEST_IP_SERVICES
}

# reader_start: the grab program ($grab, grab.cpp) serving this test's
# screenshots and readings on two fifos (fds 6 and 7): one Qt program and
# tesseract loaded once, where a program per screenshot, a Python per
# greying and a tesseract per reading cost more than the readings.
# start_xvfb starts it once the display is up (scripts without $grab have
# none).
reader_start() {
  [ -n "${grab:-}" ] || return 0
  [ -x "$grab" ] || fail "no grab program at $grab"
  mkfifo "$work/reader.in" "$work/reader.out"
  "$grab" --serve "$work/reader.in" "$work/reader.out" "$work/reader.ready" 2>"$work/reader.log" &
  reader=$!
  pids="$pids $reader"
  poll 30 test -e "$work/reader.ready" || fail "the screen reader did not start: $(tail -5 "$work/reader.log")"
  exec 6>"$work/reader.in" 7<"$work/reader.out"
}
# ask REQUEST...: one request to the reader (grab.cpp lists them); what
# follows "ok" in its answer goes to rd_answer. False on a failed request,
# with the reason in rd_answer.
ask() {
  # A write to a fifo without its reader would end the script unexplained.
  kill -0 "$reader" 2>/dev/null || fail "the screen reader ended: $(tail -5 "$work/reader.log")"
  printf '%s\n' "$*" >&6
  IFS= read -r rd_answer <&7 || fail "the screen reader ended: $(tail -5 "$work/reader.log")"
  case $rd_answer in
    ok*) rd_answer=${rd_answer#ok}; rd_answer=${rd_answer# }; return 0 ;;
  esac
  return 1
}
# screenshot OUT [WINDOW]: the window ($win) saved as OUT (.ppm, .png).
screenshot() { ask shot "$1" "${2:-${win:-0}}"; }

# newuser NAME: fresh home and XDG folders in $u; data is the app's data
# folder, log its log.
newuser() {
  u="$work/$1"
  mkdir -p "$u/home" "$u/run"
  chmod 700 "$u/run"
  HOME="$u/home" XDG_RUNTIME_DIR="$u/run" XDG_DATA_HOME="$u/home/.local/share" XDG_CONFIG_HOME="$u/home/.config"
  export HOME XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME
  data="$XDG_DATA_HOME/Tarvix/Tessarvind"
  log="$data/logs/Tessarvind.log"
  seed_panel_token
}

# seed_panel_token [TOKEN]: stores a panel token in the test keyring under
# the app's service, as a signed-in user has it, so the app opens on the
# home shell and not on the login page. The keyring of run_with_keyring.sh
# is shared by every user of the script: clear_panel_token takes it out.
# Without a ready keyring (TARVIX_KEYRING unset or absent) nothing is
# stored.
seed_panel_token() {
  [ "${TARVIX_KEYRING:-}" = ready ] || return 0
  command -v secret-tool >/dev/null 2>&1 || fail "secret-tool is not installed (libsecret-tools)"
  printf '%s' "${1:-gui-test-token}" |
    timeout 20 secret-tool store --label="Tessarvind/auth_token" user auth_token server Tessarvind type plaintext ||
    fail "the panel token could not be stored in the test keyring"
}
clear_panel_token() {
  [ "${TARVIX_KEYRING:-}" = ready ] || return 0
  timeout 20 secret-tool clear user auth_token server Tessarvind || true
}

# ocr NAME [X Y W H [invert]]: the window $win read by tesseract into
# $u/NAME.txt, a word a line: x y w h word, in window coordinates (of that
# box of it, inverted for light text on dark, when one is given). Grey at
# twice the size, the lowest channel; a light picture is read twice, on
# plain paper and as it is, and the words of both readings are kept: each
# reading misses words the other gets (grab.cpp's "read"). The picture is
# left in $u/NAME.ppm; a picture read before (a poll while the app waits)
# is not read again.
ocr() {
  name=$1; shift
  ocr_flags=-
  [ $# -gt 4 ] && ocr_flags=invert
  ask read "$u/$name" "${win:-0}" "${1:-0}" "${2:-0}" "${3:-0}" "${4:-0}" "$ocr_flags" || fail "screenshot: $rd_answer"
}

# mapped: $win becomes the visible window of the app process $running.
mapped() {
  win=$(timeout 5 xdotool search --onlyvisible --pid "$running" 2>/dev/null | head -n 1 || true)
  [ -n "$win" ]
}

# ---- Driving the app under test ($app; its output in $u/app.out) ----
# A script may define any of these again after sourcing this file.
start() { "$app" "$@" >"$u/app.out" 2>&1 & running=$!; }
window() { poll 60 mapped || fail "no window ($(cat "$u/app.out"))"; }
ended() { ! kill -0 "$running" 2>/dev/null; }
stop() {
  kill "$running" 2>/dev/null || true
  poll 20 ended || { kill -9 "$running" 2>/dev/null; poll 10 ended; } || fail "the app did not end"
  running=""
}
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
waitlog() { poll "${2:-30}" logged "$1" || fail "\"$1\" not logged"; }
# words NAME: the reading's words on one line. has NAME PATTERN: a line of
# the reading matches (" OK$": a word that is OK) or the words joined by
# one blank do (several words).
words() { cut -d' ' -f5 "$u/$1.txt" | tr '\n' ' '; }
has() { grep -qi -- "$2" "$u/$1.txt" || words "$1" | grep -qi -- "$2"; }
# reads NAME BOX WORD...: the box (as ocr takes it) holds every word.
reads() {
  r_name=$1 r_box=$2
  shift 2
  ocr "$r_name" $r_box
  for r_word in "$@"; do has "$r_name" "$r_word" || return 1; done
}
misses() { ocr "$1" $2; ! has "$1" "$3"; }
shows() { poll 60 reads "$@"; }
lacks() { poll 30 misses "$@"; }
# word_at NAME WORD: "x y" of the middle of the first word that matches.
word_at() {
  wa_name=$1 wa_word=$2
  set -- $(grep -i -m1 -- " $2\$" "$u/$1.txt" || true)
  [ $# -ge 5 ] || fail "no \"$wa_word\" on $wa_name ($(words "$wa_name"))"
  echo "$(($1 + $3 / 2)) $(($2 + $4 / 2))"
}
# places NAME PATTERN: how many places of the reading hold a word that
# matches the (awk, lower-case) pattern whole (a light picture is read
# twice: a word's two lines, rows less than 6 apart, are one place).
places() {
  awk -v w="^($2)\$" 'tolower($5) ~ w {print $2}' "$u/$1.txt" | sort -n |
    awk 'NR == 1 || $1 - last > 6 {n++} {last = $1} END {print n + 0}'
}
# still NAME BOX WORD: two readings in a row put the word at the same
# place (a sliding sheet has come to rest; a click on a place read during
# the slide lands beside it). Set still_at="" before polling it.
still() {
  ocr "$1" $2
  st_now=$(grep -i -m1 -- " $3\$" "$u/$1.txt" | cut -d' ' -f1-2 || true)
  [ -n "$st_now" ] && [ "$st_now" = "${still_at:-}" ] && return 0
  still_at=$st_now
  return 1
}
# settled X Y: the window's point (an empty spot of a light page) shows
# no dim: the loading barrier over a page takes the clicks meant for it.
settled() {
  ask pixel "${win:-0}" "$1" "$2" || return 1
  set -- $rd_answer
  [ "$1" -ge 245 ] || [ "$2" -ge 245 ] || [ "$3" -ge 245 ]
}
# setconfig CODE: the app's stored settings ($prefs) edited by a few lines
# of Python on c, the decoded "config" record (the app not running).
setconfig() {
  python3 - "$prefs" "$1" <<'PY' || fail "settings edit"
import json, sys
path, code = sys.argv[1], sys.argv[2]
d = json.load(open(path))
c = json.loads(d["config"])
exec(code)
d["config"] = json.dumps(c)
json.dump(d, open(path, "w"))
PY
}
click_at() { xdotool mousemove --window "$win" "$1" "$2" click 1; }
click_word() { click_at $(word_at "$1" "$2"); }

# start_nginx PORT: nginx on 127.0.0.1:PORT serving $work/nginx/www, the
# lines of its server block (locations) read from standard input; logs in
# $work/nginx; its pid joins pids.
start_nginx() {
  mkdir -p "$work/nginx/www" "$work/nginx/tmp"
  sn_server=$(cat)
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp; uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$1;
    root $work/nginx/www;
$sn_server
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids="$pids $!"
}
