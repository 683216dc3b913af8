#!/bin/sh
# Registration and password reset in the real app and core under Xvfb, as a
# new user, against the fake panel:
# - with e-mail verification and a required invite, the register page sends
#   the code, registers with code and invite and
#   signs in by itself: the home shell shows and "kProxy" is stored;
# - without verification the page has no code field and registering signs
#   in the same way;
# - the reset page sends a code and sets a new password, with which the
#   login page then signs in.
#   register_gui_test.sh TESSARVIND GRAB FAKE_PANEL
set -eu
app=$1
grab=$2
fake=$3
shell_tests="$(dirname "$0")/../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin register_gui_test register Xvfb xdotool tesseract python3 openssl secret-tool sqlite3

key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
code=246810
printf 'proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\nrules:\n  - MATCH,DIRECT\n' >"$work/plan.yaml"
iv=$(openssl rand -hex 16)
vorta=$({ printf '%s' "$iv" | xxd -r -p; openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$work/plan.yaml"; } |
  base64 -w0 | tr '+/' '-_' | tr -d '=')

# panel NAME VERIFY INVITE: a fake panel of its own for one scenario (its
# port, and so the discovered host, differs from the one before).
panel() {
  fx="$work/$1"
  mkdir -p "$fx"
  echo "$key" >"$fx/key"
  echo "$code" >"$fx/email_code.txt"
  printf '{"appName": "Fake Panel", "isEmailVerify": %s, "isInviteForce": %s}\n' "$2" "$3" >"$fx/config.json"
  printf '{"vorta": "%s", "planName": "Basic"}\n' "$vorta" >"$fx/new_user.json"
  printf '[{"email": "old@reset.test", "password": "Old-Pass-1234", "user": {"vorta": "%s"}}]\n' "$vorta" >"$fx/accounts.json"
  echo '{"main": [""]}' >"$fx/manifests.json"
  echo '["{base}/manifest/main"]' >"$fx/sources.json"
  [ -z "${panel_pid:-}" ] || { kill "$panel_pid"; wait "$panel_pid" 2>/dev/null || true; }
  "$fake" --fixtures "$fx" --out "$fx/out" >"$fx/panel.out" 2>"$fx/panel.log" &
  panel_pid=$!
  pids="$pids $panel_pid"
  panel_log="$fx/panel.log"
  poll 20 grep -q '^ready ' "$fx/panel.out" || fail "the fake panel did not start ($(cat "$fx/panel.log"))"
  export TARVIX_PANEL_ENV="$fx/out/panel_env.json"
}
called() { grep -q "^call / $1 POST" "$panel_log"; }

start_xvfb
newuser user
db="$data/database.sqlite"
profile() { sqlite3 "$db" "select label from profiles" 2>/dev/null | grep -qx kProxy; }
login_page() { reads "$1" "" "Password" "Register" && ! has "$1" "Confirm"; }
# field NAME WORD: clicks the field whose hint holds the word.
field() { click_word "$1" "$2"; }
typed() { xdotool type --delay 20 -- "$1"; }
# A panel toast holds the keyboard until it has gone: it closes itself
# 2.8 s after it shows and fades out for 0.32 s. A tap on its barrier
# closes it sooner, but a loaded machine can show it after the tap or
# still be fading at the next click, and the typing is lost. A loaded
# machine can also show it a second or more after the panel's answer, so
# the test watches the toast itself: its white card across the top of the
# window, where the page shows its blue otherwise, comes and goes.
toast_card() {
  ask pixel "$win" 500 62 || return 1
  set -- $rd_answer
  [ "$1" -ge 245 ] && [ "$2" -ge 245 ] && [ "$3" -ge 245 ]
}
no_toast_card() { ! toast_card; }
toast_gone() {
  # It may have come and gone already.
  poll 10 toast_card || true
  poll 20 no_toast_card || fail "the toast did not go"
  sleep 0.6
}

# ---- Registration with a code and a required invite ----
panel verify 1 1
clear_panel_token
start
window
poll 60 login_page login || fail "no login page: $(words login)"
click_word login "Register"
# register EMAIL PASSWORD INVITE: fills the register page and submits it.
# The fields are found from "Confirm password" (the e-mail field's hint
# reads poorly over its frame): one field (72) up the password, the
# strength bar above it, the code row and the e-mail above those.
register() {
  set -- "$1" "$2" "$3" $(word_at register "Confirm")
  if [ "$verify" = 1 ]; then
    click_at 300 $(($5 - 236)); typed "$1"
    # "Send" asks for the code (its countdown is the units' case).
    click_at 517 $(($5 - 164))
    poll 20 called sendEmailVerify || fail "no code sent: $(cat "$panel_log")"
    # The toast "code sent" holds the keyboard until it has gone.
    toast_gone; click_at 300 $(($5 - 164)); typed "$code"
  else
    click_at 300 $(($5 - 164)); typed "$1"
  fi
  click_at 300 $(($5 - 92)); typed "$2"
  click_at 300 $5; typed "$2"
  click_at 300 $(($5 + 72)); typed "$3"
  # The button (white on the accent, which the reading misses) lies 164
  # under the confirm field.
  click_at 360 $(($5 + 164))
}
shows register "" "Confirm" "Invite" "code" || fail "no register page: $(words register)"
verify=1
register "first@register.test" "First-Pass-8642" "FRIEND1"
shows home "" "Dashboard" || fail "no home shell after registering: $(words home)"
for a in sendEmailVerify register login; do called $a || fail "no $a call: $(cat "$panel_log")"; done
poll 30 profile || fail "no kProxy profile after registering"
pass "with a code and an invite: the code is sent, registering signs in"
stop

# ---- Registration without a code ----
panel plain 0 0
clear_panel_token
start
window
poll 60 login_page login2 || fail "no login page: $(words login2)"
click_word login2 "Register"
shows register "" "Confirm" "Invite" || fail "no register page: $(words register)"
misses register "" "Email code" || fail "a code field without verification: $(words register)"
verify=0
register "second@register.test" "Second-Pass-8642" ""
shows home "" "Dashboard" || fail "no home shell after registering: $(words home)"
! called sendEmailVerify || fail "a code was sent without verification"
called register && called login || fail "no register and login: $(cat "$panel_log")"
pass "without verification: no code field, registering signs in"
stop

# ---- Reset ----
clear_panel_token
start
window
poll 60 login_page login3 || fail "no login page: $(words login3)"
# "忘记密码?" sits right below the password field, at its right end.
set -- $(word_at login3 "Password")
click_at 527 $(($2 + 70))
# The reset page: a confirmation field and no invite.
reset_page() { reads "$1" "" "Password" "Confirm" && ! has "$1" "Invite"; }
poll 60 reset_page reset || fail "no reset page: $(words reset)"
set -- $(word_at reset "Confirm")
click_at 300 $(($2 - 236)); typed "old@reset.test"
click_at 517 $(($2 - 164))
poll 20 called sendEmailVerify || fail "no code sent for the reset: $(cat "$panel_log")"
toast_gone; click_at 300 $(($2 - 164)); typed "$code"
click_at 300 $(($2 - 92)); typed "New-Pass-97531"
click_at 300 $2; typed "New-Pass-97531"
# The button, below the confirmation's strength bar.
click_at 360 $(($2 + 112))
poll 30 called forgetPassword || fail "no forgetPassword call: $(cat "$panel_log")"
poll 60 login_page relogin || fail "not back on the login page after the reset: $(words relogin)"
pass "reset: a code is sent and the new password is set"

# The new password signs in.
set -- $(word_at relogin "Password")
# The reset's toast holds the keyboard like the code's.
toast_gone; click_at 300 $2; typed "New-Pass-97531"
xdotool key shift+Tab
typed "old@reset.test"
xdotool key Tab Return
shows home3 "" "Dashboard" || fail "no home shell with the new password: $(words home3)"
pass "the new password signs in"
stop
