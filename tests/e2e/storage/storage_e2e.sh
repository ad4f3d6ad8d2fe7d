#!/usr/bin/env bash
# The storage routes of a running daemon on a private podman service, reached
# over the daemon's Unix socket (no sign-in). The SMB volume here is a guest
# one: it needs no stored password, so the host's nsmb.conf is never touched.
set -euo pipefail
dovuva=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope storage

root=$dir/quorl
mkdir -p "$root/stacks/media"
cat >"$root/stacks/media/compose.yaml" <<'YAML'
services:
  app:
    image: localhost/busybox:test
    command: ["sleep", "3600"]
    init: true
    volumes:
      - data:/data
volumes:
  data:
YAML

podman_e2e_daemon

api() { curl -s --unix-socket "$sock" "$@"; }
post() { api -X POST -H 'Content-Type: application/json' -d "$2" -w '\n%{http_code}' "http://localhost$1"; }
inspect() { podman volume inspect "$1" | json "$2"; }
# expect WHAT REPLY CODE BODY: the reply (body, then the status on a line of
# its own) has that status and that first line of body.
expect() {
  [ "$(tail -n1 <<<"$2")" = "$3" ] && [ "$(head -n1 <<<"$2")" = "$4" ] || fail "$1: $2"
}

# A local volume named as the compose file names it, and one under the name
# compose gives it inside the project (the one the container will mount).
for name in data media_data; do
  made=$(post /api/volumes "{\"name\":\"$name\"}")
  [ "$(tail -n1 <<<"$made")" = 200 ] || fail "create $name: $made"
done
list=$(api http://localhost/api/volumes)
used=$(json '" ".join(v["name"]+"="+",".join(v.get("usedBy",[])) for v in d)' <<<"$list")
grep -qx 'data=media' <<<"$(tr ' ' '\n' <<<"$used")" || fail "usedBy of data: $list"
grep -qx 'media_data=media' <<<"$(tr ' ' '\n' <<<"$used")" || fail "usedBy of media_data: $list"

# While a container of the stack runs, the volume is refused; force removes it.
up=$(api -X POST -w '\n%{http_code}' http://localhost/api/stacks/media/up)
[ "$(tail -n1 <<<"$up")" = 200 ] || fail "up: $up"
grep -q '^\[error\]' <<<"$up" && fail "up failed: $up"
busy=$(api -X DELETE -w '\n%{http_code}' http://localhost/api/volumes/media_data)
[ "$(tail -n1 <<<"$busy")" = 409 ] || fail "delete while mounted: $busy"
grep -q 'is mounted by a running container' <<<"$busy" || fail "in-use text: $busy"
gone=$(api -X DELETE -w '\n%{http_code}' 'http://localhost/api/volumes/media_data?force=true')
expect "forced delete" "$gone" 200 '{"status":"deleted"}'
podman volume exists media_data && fail "media_data is still there"

# NFS and guest SMB volumes carry their mount options (nothing mounts them here).
made=$(post /api/volumes '{"name":"e2e-nfs","kind":"nfs","server":"10.0.0.5","path":"export","readOnly":true}')
[ "$(tail -n1 <<<"$made")" = 200 ] || fail "create nfs: $made"
opts=$(inspect e2e-nfs 'd[0]["Options"]["type"], d[0]["Options"]["device"], d[0]["Options"]["o"]')
[ "$opts" = "nfs 10.0.0.5:/export ro" ] || fail "nfs options: $opts"
made=$(post /api/volumes '{"name":"e2e-smb","kind":"smb","server":"nas","path":"/media/"}')
[ "$(tail -n1 <<<"$made")" = 200 ] || fail "create smb: $made"
user=$(getent passwd 1000 | cut -d: -f1 || true)
group=$(getent group 1000 | cut -d: -f1 || true)
if [ -n "$user" ]; then
  want="-N,-I=nas,-u=$user,-f=0664,-d=0775${group:+,-g=$group},rw"
else
  want="-N,-I=nas,-f=0666,-d=0777,rw"
fi
opts=$(inspect e2e-smb 'd[0]["Options"]["type"], d[0]["Options"]["device"], d[0]["Options"]["o"]')
[ "$opts" = "smbfs //guest@nas/media $want" ] || fail "smb options: $opts (want $want)"
kinds=$(api http://localhost/api/volumes | json '" ".join(sorted(v["name"]+":"+v["kind"] for v in d if v["name"].startswith("e2e-")))')
[ "$kinds" = "e2e-nfs:nfs e2e-smb:smb" ] || fail "kinds: $kinds"

# Remote folders: the guest share gets its volume once; another user's share
# of the same name would get its own, but needs a stored password first.
for src in smb://nas/media smb://nas:445/media/; do
  got=$(post /api/volumes/ensure "{\"source\":\"$src\"}")
  expect "ensure $src" "$got" 200 '{"name":"quorl-smb-nas-media"}'
done
bob=$(post /api/volumes/ensure '{"source":"smb://bob@nas/media"}')
expect "ensure for bob" "$bob" 502 \
  "create volume for smb://nas/media: smb: no stored password for bob@nas -- enter one"
got=$(post /api/volumes/ensure '{"source":"nfs://10.0.0.5:3049/export"}')
expect "ensure nfs" "$got" 200 '{"name":"quorl-nfs-10-0-0-5-export"}'
[ "$(inspect quorl-nfs-10-0-0-5-export 'd[0]["Options"]["o"]')" = "rw,port=3049" ] || fail "nfs port"

# The folder browser creates folders only under an app-data location.
saved=$(post /api/settings/storage "{\"locations\":[\"$dir/apps/\"]}")
expect "locations" "$saved" 200 "{\"locations\":[\"$dir/apps\"]}"
made=$(post /api/browse "{\"path\":\"$dir/apps\",\"name\":\"web/config\"}")
[ "$(tail -n1 <<<"$made")" = 200 ] || fail "mkdir: $made"
[ "$(stat -c %u:%g "$dir/apps/web/config")" = 1000:1000 ] || fail "owner of the new folder"
refused=$(post /api/browse "{\"path\":\"$dir\",\"name\":\"elsewhere\"}")
[ "$(tail -n1 <<<"$refused")" = 403 ] || fail "mkdir outside: $refused"
[ -e "$dir/elsewhere" ] && fail "a folder outside the locations was made"
listed=$(api "http://localhost/api/browse?path=$dir/apps/web/config/missing" | json 'd["path"], [e["name"] for e in d["entries"]]')
[ "$listed" = "$dir/apps/web/config []" ] || fail "listing: $listed"

api -X POST http://localhost/api/stacks/media/down >/dev/null
echo "storage e2e: ok"
