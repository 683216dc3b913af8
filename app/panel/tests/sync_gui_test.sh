#!/bin/sh
# The start-up sync in the real app and core under Xvfb, as a new user
# signed in, against the fake panel whose account's plan has expired: one
# "sync" call 3 s after start-up, the account's profile "kProxy" written
# (checked by the core), and one status dialog that reads "Plan Expired";
# "Close" takes it away. The token reaches no log. Then the same user
# started under another brand: the panel's caches, both tokens in the
# keyring, the profile rows and files go, and the login page shows.
#   sync_gui_test.sh TESSARVIND GRAB FAKE_PANEL
set -eu
app=$1
grab=$2
fake=$3
shell_tests="$(dirname "$0")/../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin sync_gui_test sync Xvfb xdotool tesseract python3 openssl secret-tool sqlite3

# ---- The fake panel: one account with a fixed token and an expired plan ----
email="expired@sync.test"
token="gui-sync-token-5521"
fx="$work/fixtures"
mkdir -p "$fx"
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
echo "$key" >"$fx/key"
printf '[{"email": "%s", "password": "Fixture-Pass-1", "user": {"planName": "Basic"}}]\n' "$email" >"$fx/accounts.json"
python3 - "$fx/sync.json" "$email" "$token" <<'PY'
import json, sys
doc = ("proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
       "proxy-groups:\n  - {name: Proxies, type: select, proxies: [a, DIRECT]}\nrules:\n  - MATCH,DIRECT\n")
json.dump({sys.argv[2]: {"token": sys.argv[3], "mode": "expired", "nodes": "node-list-1", "vorta": doc}},
          open(sys.argv[1], "w"))
PY
echo '{"main": [""]}' >"$fx/manifests.json"
echo '["{base}/manifest/main"]' >"$fx/sources.json"
"$fake" --fixtures "$fx" --out "$work/panel" >"$work/panel.out" 2>"$work/panel.log" &
pids="$pids $!"
ready() { grep -q '^ready ' "$work/panel.out"; }
poll 20 ready || fail "the fake panel did not start ($(cat "$work/panel.log"))"

start_xvfb
newuser user
export TARVIX_PANEL_ENV="$work/panel/panel_env.json"
# Signed in earlier: the account's cached user info, its token in the keyring.
mkdir -p "$data"
python3 - "$data/shared_preferences.json" "$email" <<'PY'
import json, sys
json.dump({"api:user_info": json.dumps({"status": 1, "email": sys.argv[2], "planName": "Basic"})},
          open(sys.argv[1], "w"))
PY
if [ "${TARVIX_KEYRING:-}" = ready ]; then
  printf '%s' "$token" | timeout 20 secret-tool store --label="Tessarvind/api:user_info:token" \
    user "api:user_info:token" server Tessarvind type plaintext || fail "the token could not be stored"
fi

synced() { [ "$(grep -c '^call / sync POST' "$work/panel.log")" -ge 1 ]; }
start
window
poll 60 synced || fail "no sync call: $(cat "$work/panel.log")"
pass "the start-up sync reached the panel"

# The title, over the page behind the dialog's barrier.
shows expired "" "Plan" "Expired" || fail "no status dialog: $(words expired)"
has expired "Visit" || fail "no store button: $(words expired)"
pass "one status dialog: \"Plan Expired\""
cp "$u/expired.ppm" "${TARVIX_GUI_SHOTS:-$work}/sync-expired.ppm" 2>/dev/null || true

db="$data/database.sqlite"
profile() { sqlite3 "$db" "select label from profiles" 2>/dev/null | grep -qx kProxy; }
poll 30 profile || fail "no kProxy profile: $(sqlite3 "$db" "select id, label from profiles" 2>&1)"
pass "the account's profile \"kProxy\" was checked by the core and written"

click_word expired "Close"
lacks closed "" "Expired" || fail "the dialog stayed: $(words closed)"
pass "Close takes the dialog away"
[ "$(grep -c '^call / sync POST' "$work/panel.log")" -eq 1 ] || fail "more than one sync: $(grep -c '^call / sync' "$work/panel.log")"
pass "one sync"
stop

for f in "$log" "$data/logs/startup.log" "$u/app.out"; do
  [ -f "$f" ] || continue
  ! grep -qF -- "$token" "$f" || fail "$(basename "$f") holds the token"
done
pass "the token reaches no log"

# ---- A changed brand: everything of the old brand's account goes ----
[ "${TARVIX_KEYRING:-}" = ready ] || { pass "no keyring: the brand change is not tried"; exit 0; }
prefs="$data/shared_preferences.json"
python3 - "$prefs" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
assert len(d["brand_fingerprint"]) == 64, d.get("brand_fingerprint")
assert "api:user_info" in d
d["brand_fingerprint"] = "0" * 64
json.dump(d, open(sys.argv[1], "w"))
PY
[ -n "$(ls "$data/profiles" 2>/dev/null)" ] || fail "no profile file before the brand change"
start
window
login() { reads "$1" "" "Password" "Register"; }
poll 60 login rebranded || fail "no login page after the brand change: $(words rebranded)"
pass "a changed brand signs out: the login page"
python3 - "$prefs" <<'PY' || fail "the brand change left the old caches: $(cat "$prefs")"
import json, sys
d = json.load(open(sys.argv[1]))
assert "api:user_info" not in d, d
assert d["brand_fingerprint"] != "0" * 64, d["brand_fingerprint"]
PY
[ -z "$(timeout 20 secret-tool lookup user auth_token server Tessarvind || true)" ] || fail "the token stayed"
[ -z "$(timeout 20 secret-tool lookup user api:user_info:token server Tessarvind || true)" ] ||
  fail "the user info's token stayed"
[ "$(sqlite3 "$db" "select count(*) from profiles")" = 0 ] || fail "profile rows stayed"
[ ! -e "$data/profiles" ] || [ -z "$(ls "$data/profiles")" ] || fail "profile files stayed: $(ls "$data/profiles")"
pass "the caches, both tokens, the profile rows and files went; the new fingerprint is stored"
stop
