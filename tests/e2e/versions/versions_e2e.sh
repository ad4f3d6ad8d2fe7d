#!/usr/bin/env bash
# Image versions end to end: a private podman, Debian's docker-registry on
# loopback serving TLS with a certificate of a test CA (test-registry), and
# the daemon as a process. The daemon trusts the CA through SSL_CERT_FILE,
# podman through a certs.d folder under the HOME of the private instance's
# state.
set -euo pipefail
dovuva=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope versions

# The registry (tests/e2e/versions/test-registry); podman trusts its CA
# through the certs.d folder of this instance's HOME.
export HOME=$dir/state/home
registry=$("$here/test-registry" --dir "$dir/registry" --home "$HOME") || fail "no registry"
eval "$registry"
e2e_pids="$e2e_pids $REGISTRY_PID"
port=${REGISTRY##*:}
ca=$REGISTRY_CA

# A relay that counts the connections the daemon opens to the registry.
python3 "$here/count_proxy.py" "$port" "$dir/proxy.port" "$dir/proxy.count" &
e2e_pids="$e2e_pids $!"
for _ in $(seq 50); do [ -s "$dir/proxy.port" ] && break; sleep 0.1; done
proxy=$(cat "$dir/proxy.port")

# Images app:1.0 and app:1.1, each with its version label, made from the
# busybox root; pushed, then removed locally so that the stack pulls what it
# runs. 1.0 is built for this machine only; 1.1 is an index with a build for
# the daemon's own platform (freebsd/amd64) beside the one this machine runs.
repo=127.0.0.1:$port/app
ctr=$(podman create localhost/busybox:test)
podman export "$ctr" >"$dir/rootfs.tar"
podman rm "$ctr" >/dev/null
import() {  # import <os> <version> <build id> <local name>
  podman import --os "$1" --arch amd64 --change 'CMD ["/bin/sh"]' --change 'ENV PATH=/bin' \
    --change "ENV BUILD=$3" --change "LABEL org.opencontainers.image.version=$2" \
    "$dir/rootfs.tar" "$4" >/dev/null
}
build() {  # build <tag> <version> <build id>
  import linux "$2" "$3" "$repo:$1"
  podman push -q "$repo:$1" >/dev/null
  podman rmi -f "$repo:$1" >/dev/null
}
build_index() {  # build_index <tag> <version> <build id>
  import linux "$2" "$3" "localhost/app-linux:$1"
  import freebsd "$2" "$3" "localhost/app-freebsd:$1"
  podman manifest create "localhost/app-list:$1" >/dev/null
  podman manifest add "localhost/app-list:$1" "containers-storage:localhost/app-freebsd:$1" >/dev/null
  podman manifest add "localhost/app-list:$1" "containers-storage:localhost/app-linux:$1" >/dev/null
  podman manifest push -q --all "localhost/app-list:$1" "docker://$repo:$1" >/dev/null
  podman manifest rm "localhost/app-list:$1" >/dev/null
  podman rmi -f "localhost/app-linux:$1" "localhost/app-freebsd:$1" >/dev/null
}
digest() {  # digest <tag>: the registry's manifest digest
  curl -fsSI --cacert "$ca" \
    -H 'Accept: application/vnd.oci.image.index.v1+json,application/vnd.docker.distribution.manifest.list.v2+json,application/vnd.oci.image.manifest.v1+json,application/vnd.docker.distribution.manifest.v2+json' \
    "https://127.0.0.1:$port/v2/app/manifests/$1" | tr -d '\r' |
    awk 'tolower($1)=="docker-content-digest:" {print $2}'
}
build 1.0 1.0 a
build_index 1.1 1.1 a
build latest 1.1 a
d10=$(digest 1.0)
d11=$(digest 1.1)
[ -n "$d10" ] && [ -n "$d11" ] || fail "pushed images have no digests"

root=$dir/quorl
mkdir -p "$root/stacks/demo"
cat >"$root/stacks/demo/compose.yaml" <<YAML
services:
  web:
    image: $repo:1.0
    command: ["sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"]
YAML

podman_e2e_daemon SSL_CERT_FILE="$ca"

api() { curl -s --unix-socket "$sock" "$@"; }
post() { api -X POST -H 'Content-Type: application/json' -d "$2" -w '\n%{http_code}' "http://localhost/api/stacks/demo/$1"; }
composeImage() {
  python3 -c 'import sys,re; print(re.search(r"image: (\S+)", open(sys.argv[1]).read()).group(1))' \
    "$root/stacks/demo/compose.yaml"
}
runningImageID() {
  podman inspect --format '{{.Image}}' $(podman ps -q --filter label=io.podman.compose.project=demo)
}
imageIDOf() { podman image inspect --format '{{.Id}}' "$1" 2>/dev/null; }

up=$(post up '')
[ "$(tail -n1 <<<"$up")" = 200 ] || fail "up: $up"
grep -q '^\[error\]' <<<"$up" && fail "up failed: $up"
[ "$(runningImageID)" = "$(imageIDOf "$repo@$d10")" ] || fail "web does not run 1.0: $(podman ps -a)"

check=$(api http://localhost/api/stacks/demo/update-check)
[ "$(json 'd["services"][0]["state"]' <<<"$check")" = current ] || fail "update-check at start: $check"

# A rebuild pushed under 1.0 is offered, and the change is a rebuild of 1.0.
build 1.0 1.0 b
d10b=$(digest 1.0)
[ "$d10b" != "$d10" ] || fail "the rebuild has the old digest"
check=$(api http://localhost/api/stacks/demo/update-check)
[ "$(json 'd["services"][0]["state"], d["services"][0]["latest"]' <<<"$check")" = "available $d10b" ] ||
  fail "update-check after the rebuild: $check"
changes=$(api 'http://localhost/api/stacks/demo/changes?service=web')
[ "$(json 'd["versionFrom"], d["versionTo"], d["class"]' <<<"$changes")" = "1.0 1.0 rebuild" ] ||
  fail "changes: $changes"

# The pinned tag change with an update: the busy record shows "update" until
# the detached update ends (idle only while the engine watches the result).
answer=$(post set-tag '{"tag":"1.1","pin":true,"update":true}')
[ "$answer" = $'{"status":"ok","updating":true}\n200' ] || fail "set-tag: $answer"
busy=$(api http://localhost/api/stacks/demo | json 'd.get("busy","")')
[ "$busy" = update ] || fail "busy right after set-tag: $busy"
done=False
for _ in $(seq 1 600); do
  out=$(api http://localhost/api/stacks/demo/output)
  done=$(json 'd["done"]' <<<"$out")
  [ "$done" = True ] && break
  busy=$(api http://localhost/api/stacks/demo | json 'd.get("busy","")')
  [ "$busy" = update ] || [ -z "$busy" ] || fail "busy during the update: $busy"
  sleep 0.2
done
[ "$done" = True ] || fail "the update did not end: $out"
[ "$(json 'd["action"]' <<<"$out")" = update ] || fail "output: $out"
grep -q '\[error\]' <<<"$(json 'd["text"]' <<<"$out")" && fail "update failed: $out"
[ -z "$(api http://localhost/api/stacks/demo | json 'd.get("busy","")')" ] || fail "still busy"
[ "$(composeImage)" = "$repo:1.1@$d11" ] || fail "compose image after set-tag: $(composeImage)"
[ "$(runningImageID)" = "$(imageIDOf "$repo@$d11")" ] || fail "web does not run 1.1: $(runningImageID) $(podman images --digests)"
target=$(json 'd["rollback"]["web"]["ref"], d["rollback"]["web"]["digest"]' <"$root/stacks/demo/state.json")
[ "$target" = "$repo:1.0 $d10" ] || fail "rollback target: $target"

# Rollback brings the recorded 1.0 back; unpin restores the plain text.
rb=$(post rollback '{"services":["web"]}')
[ "$(tail -n1 <<<"$rb")" = 200 ] || fail "rollback: $rb"
grep -q '^\[error\]' <<<"$rb" && fail "rollback failed: $rb"
[ "$(composeImage)" = "$repo:1.0@$d10" ] || fail "compose image after rollback: $(composeImage)"
[ "$(runningImageID)" = "$(imageIDOf "$repo@$d10")" ] || fail "web does not run the recorded 1.0"
un=$(post unpin '{"service":"web"}')
[ "$(tail -n1 <<<"$un")" = 204 ] || fail "unpin: $un"
[ "$(composeImage)" = "$repo:1.0" ] || fail "compose image after unpin: $(composeImage)"

# The registry look-ups, through the counting relay.
plat=$(api "http://localhost/api/registry/platforms?image=127.0.0.1:$proxy/app&tag=1.1")
[ "$(json 'd["runsHere"], d["host"]' <<<"$plat")" = "True freebsd/amd64" ] || fail "platforms: $plat"
v1=$(api "http://localhost/api/registry/versions?image=127.0.0.1:$proxy/app")
seen=$(cat "$dir/proxy.count")
v2=$(api "http://localhost/api/registry/versions?image=127.0.0.1:$proxy/app")
[ "$(cat "$dir/proxy.count")" = "$seen" ] || fail "the second versions look-up asked the registry"
[ "$v1" = "$v2" ] || fail "versions differ: $v1 / $v2"
[ "$(json '[v["tag"] for v in d["latest"]]' <<<"$v1")" = "['1.1', '1.0']" ] || fail "versions: $v1"

echo "versions e2e: ok"
