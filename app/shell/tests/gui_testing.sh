# Sourced by the GUI test scripts, after they set work (their temporary
# folder) and define fail.

# start_xvfb: a display of our own (Xvfb picks a free number), exported as
# DISPLAY; its pid in xvfb.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  i=0
  while [ ! -s "$work/display" ]; do
    i=$((i + 1)); [ $i -gt 100 ] && fail "Xvfb did not start"; sleep 0.1
  done
  DISPLAY=:$(cat "$work/display")
  export DISPLAY
}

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
}
