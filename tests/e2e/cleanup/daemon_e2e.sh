#!/usr/bin/env bash
# The clean-up routes of a running daemon on a private podman service, over
# the daemon's Unix socket (no sign-in): disk use, a prune, and the left-over
# app data listed and removed, refused once a container mounts the folder.
set -euo pipefail
dovuva=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope cleanup-daemon

root=$dir/quorl
apps=$dir/apps
mkdir -p "$root/stacks" "$apps/gone/db" "$apps/late" "$apps/plain"
head -c 500 /dev/zero >"$apps/gone/db/data"

podman_e2e_daemon QUORL_STORAGE_BASE="$apps"
api() { curl -s --unix-socket "$sock" -H "Content-Type: application/json" "$@"; }

podman run -d --name plain -v "$apps/plain:/data" localhost/busybox:test sleep 3600 >/dev/null
podman run --name finished localhost/busybox:test true >/dev/null
podman volume create spare >/dev/null

df=$(api http://localhost/api/maintenance/df)
[ "$(json 'd["engine"]' <<<"$df")" = podman ] || fail "df engine: $df"
[ "$(json '[r["reclaimable"] for r in d["rows"]][1:]' <<<"$df")" = "['1 stopped', '1 unused']" ] \
  || fail "df rows: $df"

# Listed: the folder nothing mounts, with its size; not the one the plain
# container mounts.
left=$(api http://localhost/api/maintenance/leftovers)
[ "$(json '[(f["path"], f["bytes"]) for f in d["folders"]]' <<<"$left")" = \
  "[('$apps/gone', 500), ('$apps/late', 0)]" ] || fail "leftovers: $left"
code=$(api -o /dev/null -w '%{http_code}' -X POST -d "{\"path\":\"$apps/gone/\"}" \
  http://localhost/api/maintenance/leftovers)
[ "$code" = 204 ] || fail "remove gone: $code"
[ -e "$apps/gone" ] && fail "gone is still there"
podman create --name late -v "$apps/late:/data" localhost/busybox:test true >/dev/null
code=$(api -o /dev/null -w '%{http_code}' -X POST -d "{\"path\":\"$apps/late\"}" \
  http://localhost/api/maintenance/leftovers)
[ "$code" = 409 ] || fail "remove late while mounted: $code"
[ -d "$apps/late" ] || fail "late was removed"
podman rm -f late >/dev/null

pruned=$(api -X POST -d '{"containers":true,"volumes":true,"build":true}' \
  http://localhost/api/maintenance/prune)
out=$(json 'd["output"]' <<<"$pruned")
grep -q '^\$ podman container prune -f$' <<<"$out" || fail "prune output: $out"
grep -q '^\[warn\] ' <<<"$out" || fail "no warning for --build: $out"
grep -q '^\$ podman volume prune -f$' <<<"$out" || fail "volume prune did not run: $out"
[ "$(podman inspect -f '{{.State.Running}}' plain)" = true ] || fail "plain stopped by the prune"
podman container exists finished && fail "the stopped container is still there"
podman volume exists spare && fail "the unused volume is still there"
code=$(api -o /dev/null -w '%{http_code}' http://localhost/api/maintenance/prune)
[ "$code" = 405 ] || fail "GET prune: $code"
podman rm -f plain >/dev/null
echo "clean-up daemon e2e: ok"
