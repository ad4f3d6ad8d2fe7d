#!/usr/bin/env bash
# Deleting stacks of a running daemon on a private podman service. The stacks
# are written into the stacks directory by hand; the API is reached over the
# daemon's Unix socket, which needs no sign-in.
set -euo pipefail
dovuva=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope delete

root=$dir/quorl
apps=$dir/apps
mkdir -p "$root/stacks/notes" "$root/stacks/broken" "$apps/notes/config"
# The service stops at once on SIGTERM, so a stop takes no time-out.
cat >"$root/stacks/notes/compose.yaml" <<YAML
services:
  app:
    image: localhost/busybox:test
    command: ["sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"]
    volumes:
      - $apps/notes/config:/config
      - notesdata:/data
      - /etc/localtime:/etc/localtime:ro
volumes:
  notesdata:
YAML
cat >"$root/stacks/broken/compose.yaml" <<'YAML'
services:
  app:
    image: localhost/busybox:test
    command: ["sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"]
YAML
head -c 3000 /dev/zero >"$apps/notes/config/a.db"
head -c 72 /dev/zero >"$apps/notes/config/b.conf"
# The install's secrets file of that data folder.
secrets=$root/secrets/$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="-_.~$&+:=@"))' "$apps/notes").env
mkdir -p "$root/secrets"
echo 'DB_PASSWORD=x' >"$secrets"

podman_e2e_daemon QUORL_STORAGE_BASE="$apps"

api() { curl -s --unix-socket "$sock" "$@"; }
containers() { podman ps -a --filter "label=io.podman.compose.project=$1" --format '{{.Names}}'; }

for s in notes broken; do
  up=$(api -X POST -w '\n%{http_code}' "http://localhost/api/stacks/$s/up")
  [ "$(tail -n1 <<<"$up")" = 200 ] || fail "up $s: $up"
  grep -q '^\[error\]' <<<"$up" && fail "up $s failed: $up"
done
[ -n "$(containers notes)" ] || fail "notes has no containers"

# The preview: the containers, the app-data folder with its size, and what stays.
preview=$(api http://localhost/api/stacks/notes/delete-preview)
[ "$(json 'd["containers"]' <<<"$preview")" = "['notes_app_1']" ] || fail "containers: $preview"
[ "$(json 'd["stackDir"]' <<<"$preview")" = "$root/stacks/notes" ] || fail "stackDir: $preview"
[ "$(json 'd["appData"]' <<<"$preview")" = "[{'path': '$apps/notes', 'bytes': 3072}]" ] \
  || fail "appData: $preview"
want="[{'path': '/etc/localtime', 'why': \"not this stack's own folder\"}, {'path': 'notesdata', 'why': 'named volume -- remove it on the Volumes page'}]"
[ "$(json 'd["keeps"]' <<<"$preview")" = "$want" ] || fail "keeps: $preview"
[ -d "$root/stacks/notes" ] || fail "the preview removed something"

# The delete with its data stops the stack, removes its folder and its
# secrets file, then the stack; the named volume stays.
volume=$(podman volume ls --format '{{.Name}}' | grep notesdata) || fail "no volume of notes"
deleted=$(api -X DELETE -w '\n%{http_code}' 'http://localhost/api/stacks/notes?data=1')
[ "$deleted" = $'{"status":"deleted"}\n200' ] || fail "delete: $deleted"
[ -e "$apps/notes" ] && fail "the app data is still there"
[ -e "$secrets" ] && fail "the secrets file is still there"
[ -e "$root/stacks/notes" ] && fail "the stack directory is still there"
[ -z "$(containers notes)" ] || fail "containers left: $(containers notes)"
podman volume exists "$volume" || fail "the named volume $volume was removed"
[ "$(api http://localhost/api/stacks | json '[s["name"] for s in d]')" = "['broken']" ] \
  || fail "list after the delete: $(api http://localhost/api/stacks)"

# A stack whose files no longer load still has its containers removed first.
rm "$root/stacks/broken/compose.yaml"
[ -n "$(containers broken)" ] || fail "broken has no containers"
deleted=$(api -X DELETE -w '\n%{http_code}' http://localhost/api/stacks/broken)
[ "$deleted" = $'{"status":"deleted"}\n200' ] || fail "delete of broken: $deleted"
[ -z "$(containers broken)" ] || fail "containers of broken left: $(containers broken)"
[ -e "$root/stacks/broken" ] && fail "broken's directory is still there"

echo "delete e2e: ok"
