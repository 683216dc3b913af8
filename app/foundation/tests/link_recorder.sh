#!/bin/sh
# The link recorder: a default browser, inside DIR, that appends every URL
# it is asked to open to DIR/links.txt, one a line. It is the default
# x-scheme-handler/https, http and tg handler in DIR's own XDG folders
# (set with xdg-mime default), so `xdg-open https://...` run with the
# printed environment lands in that file and nowhere else.
#
#   eval "$(sh app/foundation/tests/link_recorder.sh DIR)"
#   xdg-open https://example.com; cat DIR/links.txt
#
# --no-handler makes the same folders without the handler's entry: xdg-open
# then fails (BROWSER is "false", so no fallback browser is tried).
# The C++ side is LinkRecorder in link_recorder.hpp.
set -eu
handler=yes
if [ "${1:-}" = "--no-handler" ]; then
  handler=no
  shift
fi
dir=${1:?usage: link_recorder.sh [--no-handler] DIR}
case $dir in
  /*) ;;
  *) echo "link_recorder.sh: DIR must be absolute" >&2; exit 2 ;;
esac
case $dir in
  *[!A-Za-z0-9/._-]*) echo "link_recorder.sh: DIR may hold only letters, digits and / . _ -" >&2; exit 2 ;;
esac
mkdir -p "$dir/data/applications" "$dir/config"
: > "$dir/links.txt"
cat > "$dir/record-link" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >> $dir/links.txt
SCRIPT
chmod +x "$dir/record-link"
# xdg-mime also takes any entry that lists the type, so without a handler
# there is no entry at all.
[ $handler = yes ] && cat > "$dir/data/applications/tarvix-link-recorder.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Tarvix link recorder
Exec=$dir/record-link %u
MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/tg;
NoDisplay=true
ENTRY
# The generic desktop reads the handlers from these folders alone; a
# display name is needed only for xdg-open to look at handlers at all.
env_lines="XDG_DATA_HOME=$dir/data
XDG_CONFIG_HOME=$dir/config
XDG_DATA_DIRS=$dir/data
XDG_CONFIG_DIRS=$dir/config
XDG_CURRENT_DESKTOP=X-Generic
BROWSER=false
DISPLAY=${DISPLAY:-:tarvix-link-recorder}"
if [ $handler = yes ]; then
  for scheme in https http tg; do
    env $env_lines xdg-mime default tarvix-link-recorder.desktop "x-scheme-handler/$scheme"
  done
  got=$(env $env_lines xdg-mime query default x-scheme-handler/https)
  if [ "$got" != tarvix-link-recorder.desktop ]; then
    echo "link_recorder.sh: xdg-mime did not take the handler (got '$got')" >&2
    exit 1
  fi
fi
printf '%s\n' "$env_lines" | sed 's/^/export /'
