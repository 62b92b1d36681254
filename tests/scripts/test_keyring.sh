#!/usr/bin/env bash
# The test run's keyring (scripts/with-test-keyring), started by an unlucky
# caller whose HOME already holds a login keyring of another password with
# an item in it. The run must get a working keyring of its own at once (no
# unlock prompt to wait for), see none of the caller's items, leave the
# caller's keyring files exactly as they were and leave no folder behind.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
# A keyring daemon that D-Bus activation started for the caller's session
# outlives that session; it must not keep this script's output open.
stop_caller_daemons() {
  for pid in $(pgrep -x gnome-keyring-d || true); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "HOME=$caller"; then kill "$pid" 2>/dev/null || true; fi
  done
}
trap 'stop_caller_daemons; rm -rf "$work"' EXIT
caller=$work/home
tmp=$work/tmp
mkdir -p "$caller" "$tmp"
# The caller's environment: only HOME says where their keyrings are.
as_caller=(env -u XDG_DATA_HOME -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME -u XDG_CACHE_HOME
           -u GNOME_KEYRING_CONTROL -u DBUS_SESSION_BUS_ADDRESS HOME="$caller" TMPDIR="$tmp")
fail() { echo "FAIL: $*" >&2; exit 1; }

# The caller's own keyring: another password, one item. This is the
# fixture, not what is tested: on a fresh, loaded machine the first daemon
# can still be starting when secret-tool asks it, so it gets three tries.
keyrings=$caller/.local/share/keyrings
for attempt in 1 2 3; do
  setup_out=$("${as_caller[@]}" timeout 120 dbus-run-session -- bash -c '
    printf %s caller-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    printf %s caller-secret | secret-tool store --label=caller orv-test-owner caller' </dev/null 2>&1) && break
  stop_caller_daemons
  rm -rf "$caller/.local" "$caller/.cache"
  [ "$attempt" = 3 ] && fail "the caller's keyring could not be made: $setup_out"
  sleep 1
done
ls "$keyrings"/*.keyring >/dev/null 2>&1 || fail "no caller keyring was made in $keyrings"
snapshot() { (cd "$keyrings" && find . -type f -exec sha256sum {} + | sort); }
before=$(snapshot)

out=$("${as_caller[@]}" timeout 120 "$SRC/scripts/with-test-keyring" bash -c '
  printf %s run-secret | secret-tool store --label=run orv-test-owner run
  echo "run=$(secret-tool lookup orv-test-owner run)"
  echo "caller=$(secret-tool lookup orv-test-owner caller)"
') || fail "the run's keyring did not work (exit $?): $out"

grep -qx "run=run-secret" <<<"$out" || fail "the run could not store and read its own item: $out"
grep -qx "caller=" <<<"$out" || fail "the run saw the caller's item: $out"
[ "$(snapshot)" = "$before" ] || fail "the caller's keyring files changed"
leftover=$(find "$tmp" -mindepth 1 -maxdepth 1)
[ -z "$leftover" ] || fail "the run left its keyring folder behind: $leftover"
echo "ok: the run had a keyring of its own and left the caller's alone"
