#!/bin/sh
# The sign-in in the real app and core under Xvfb, as a new user, against
# the fake panel: signed out, the login page shows; the register page says
# "Passwords do not match" for two different passwords; back on the login
# page the fixture account signs in, the home shell shows, the token is in
# the keyring and the account's profile "kProxy" was checked by the core.
# Neither the token, the password nor the e-mail reaches the app's logs;
# https_proxy, all_proxy and a system proxy point at a microsocks the test
# starts, and no panel request reaches it.
#   signin_gui_test.sh TESSARVIND GRAB FAKE_PANEL
set -eu
app=$1
grab=$2
fake=$3
shell_tests="$(dirname "$0")/../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin signin_gui_test signin Xvfb xdotool tesseract python3 microsocks openssl secret-tool sqlite3
claim_ports
socks=$port_base

# ---- The fake panel with one account whose plan carries a profile ----
email="newcomer@signin.test"
password="Fixture-Pass-7391"
fx="$work/fixtures"
mkdir -p "$fx"
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
echo "$key" >"$fx/key"
# The plan's profile under the panel key: a random IV, then AES-256-CBC,
# URL-safe base64 without padding.
iv=$(openssl rand -hex 16)
printf 'proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\nrules:\n  - MATCH,DIRECT\n' >"$work/plan.yaml"
vorta=$({ printf '%s' "$iv" | xxd -r -p; openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$work/plan.yaml"; } |
  base64 -w0 | tr '+/' '-_' | tr -d '=')
printf '[{"email": "%s", "password": "%s", "user": {"vorta": "%s", "planName": "Basic"}}]\n' \
  "$email" "$password" "$vorta" >"$fx/accounts.json"
echo '{"main": [""]}' >"$fx/manifests.json"
echo '["{base}/manifest/main"]' >"$fx/sources.json"
"$fake" --fixtures "$fx" --out "$work/panel" >"$work/panel.out" 2>"$work/panel.log" &
pids="$pids $!"
ready() { grep -q '^ready ' "$work/panel.out"; }
poll 20 ready || fail "the fake panel did not start ($(cat "$work/panel.log"))"
microsocks -i 127.0.0.1 -p "$socks" >"$work/microsocks.log" 2>&1 &
pids="$pids $!"

start_xvfb
newuser user
clear_panel_token
export TARVIX_PANEL_ENV="$work/panel/panel_env.json"
export https_proxy="socks5://127.0.0.1:$socks" HTTPS_PROXY="socks5://127.0.0.1:$socks"
export all_proxy="socks5://127.0.0.1:$socks" ALL_PROXY="socks5://127.0.0.1:$socks"
mkdir -p "$HOME/.config"
printf '[Proxy Settings]\nProxyType=1\nhttpsProxy=socks5://127.0.0.1:%s\n' "$socks" >"$HOME/.config/kioslaverc"

# type_at NAME WORD TEXT [DY]: clicks DY below the word's middle (a field's
# hint), then types the text.
type_at() {
  set -- "$1" "$2" "$3" "${4:-0}" $(word_at "$1" "$2")
  click_at "$5" $(($6 + $4))
  xdotool type --delay 20 -- "$3"
}

# login_page NAME: the login page is read (the register page has
# "Confirm password" and "Register" too).
login_page() { reads "$1" "" "Password" "Register" && ! has "$1" "Confirm"; }

start
window
# Signed out: the login page (the filled "Log In" button's white text
# reads poorly; the flat "Register" below it reads well).
poll 60 login_page login || fail "no login page: $(words login)"
pass "signed out: the login page"

# ---- Registration: two different passwords ----
click_word login "Register"
shows register "" "Confirm" || fail "no register page: $(words register)"
# The password field sits one field, the strength bar and two gaps above
# the confirmation (its hint is not Latin text).
type_at register "Confirm" "Second-Pass-2" -92
type_at register "Confirm" "Other-Pass-3"
shows mismatch "" "do not match" || fail "no mismatch: $(words mismatch)"
pass "register: \"Passwords do not match\" for two different passwords"
# "Log in now" at the page's foot leads back to the login page.
click_word mismatch "now"
poll 30 login_page back || fail "not back on the login page: $(words back)"

# ---- Sign-in with the fixture account ----
# The e-mail field is the one before the password field.
type_at back "Password" "$password"
xdotool key shift+Tab
xdotool type --delay 20 -- "$email"
# Return in the password field signs in.
xdotool key Tab Return
shows home "" "Dashboard" || fail "no home shell after sign-in: $(words home)"
pass "sign-in: the home shell shows"

grep -q "^call / login POST" "$work/panel.log" || fail "no login call: $(cat "$work/panel.log")"
token=$(timeout 20 secret-tool lookup user auth_token server Tessarvind || true)
[ -n "$token" ] || fail "no token in the keyring"
pass "the token is in the keyring"

# The session writes the plan's profile only once the core accepted it.
db="$data/database.sqlite"
profile() { sqlite3 "$db" "select label from profiles" 2>/dev/null | grep -qx kProxy; }
poll 30 profile || fail "no kProxy profile: $(sqlite3 "$db" "select id, label from profiles" 2>&1)"
pass "the plan's profile \"kProxy\" was checked by the core and stored"
stop

# ---- Nothing secret in the logs; nothing through the proxy ----
for f in "$log" "$data/logs/startup.log" "$u/app.out"; do
  [ -f "$f" ] || continue
  for s in "$token" "$password" "$email" "Second-Pass-2" "Other-Pass-3"; do
    ! grep -qF -- "$s" "$f" || fail "$(basename "$f") holds a secret of the fixture"
  done
done
pass "no token, password or e-mail in the logs"
[ ! -s "$work/microsocks.log" ] || fail "a panel request went through the proxy: $(head -3 "$work/microsocks.log")"
pass "no panel request reached the proxy"
