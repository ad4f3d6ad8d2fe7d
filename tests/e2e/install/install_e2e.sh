#!/usr/bin/env bash
# An app installed from a catalog as a new user would: a loopback catalog
# serves its record, manifest and icon; the install is posted over the
# daemon's Unix socket and its stream read to the end.
set -euo pipefail
dovuva=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope install

web_port=$(e2e_free_port)
cat_dir=$dir/catalog
mkdir -p "$cat_dir/manifests" "$cat_dir/icons"
printf '\x89PNG\r\n\x1a\nicon' >"$cat_dir/icons/demo.png"
cat >"$cat_dir/catalog.json" <<JSON
{"apps":[{"id":"demo","name":"Demo","icon":"icons/demo.png","image":"localhost/busybox"}]}
JSON
cat >"$cat_dir/manifests/demo.yaml" <<YAML
services:
  web:
    image: localhost/busybox:test
    command: ["httpd", "-f", "-p", "8080", "-h", "/www"]
    ports:
      - "127.0.0.1:\${WEB_PORT}:8080"
    volumes:
      - \${SITE}:/www
  worker:
    image: localhost/busybox:test
    command: ["sleep", "3600"]
    init: true
    depends_on: [web]
    environment:
      - ADMIN_PASSWORD=\${ADMIN_PASSWORD}
      - API_TOKEN=\${API_TOKEN}
x-quorl:
  info:
    web_port: \${WEB_PORT}
  variables:
    - {name: WEB_PORT, type: port, default: $web_port}
    - {name: SITE, type: path}
    - {name: ADMIN_PASSWORD, type: secret}
    - {name: API_TOKEN, type: secret}
  login:
    user: admin
    password: \${ADMIN_PASSWORD}
    note: Change it after the first sign-in.
YAML
cat_port=$(e2e_free_port)
python3 -m http.server "$cat_port" --bind 127.0.0.1 --directory "$cat_dir" >"$dir/catalog.log" 2>&1 &
e2e_pids="$e2e_pids $!"
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$cat_port/catalog.json" >/dev/null && break
  sleep 0.1
done

root=$dir/quorl
apps=$dir/apps
mkdir -p "$root/stacks"
podman_e2e_daemon QUORL_CATALOG_URL="http://127.0.0.1:$cat_port" QUORL_STORAGE_BASE="$apps"
api() { curl -s --unix-socket "$sock" "$@"; }

# The catalog's record and icon are fetched at start-up.
for _ in $(seq 1 100); do
  [ -n "$(find "$root" -path '*icons*' -name 'demo.png' 2>/dev/null)" ] && break
  sleep 0.1
done

manifest=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$cat_dir/manifests/demo.yaml")
# The wizard sends the path variable's folder as the user left it.
body="{\"name\":\"Demo\",\"app_id\":\"demo\",\"manifest\":$manifest,\"values\":{\"SITE\":\"{{appdata}}/{{stack}}/site\"}}"
install() {
  api -D "$dir/headers" -X POST -H 'Content-Type: application/json' -d "$body" \
    http://localhost/api/apps/install
}

out=$(install)
grep -qi '^X-Quorl-Stack-Id: demo' "$dir/headers" || fail "stack id header: $(cat "$dir/headers") $out"
first=$(head -n1 <<<"$out")
[ "$first" = "[quorl] Made up ADMIN_PASSWORD, API_TOKEN (see the stack's .env)." ] ||
  fail "first line: $out"
grep -q '^\[quorl\] checking ' <<<"$out" || fail "no watch in: $out"
grep -q '^\[error\]' <<<"$out" && fail "install failed: $out"

# The web port answers; the stack runs with its icon.
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web_port/")
[ "$code" != 000 ] || fail "the web port does not answer"
stacks() { api http://localhost/api/stacks | json "$1"; }
listed=$(stacks '[(s["name"], s["status"]["state"], s.get("icon","")) for s in d]')
[ "$listed" = "[('demo', 'running', 'icon.png')]" ] || fail "not running: $listed"
[ -n "$(ls "$root/stacks/demo/" | grep '^icon\.')" ] || fail "no icon in the stack folder"

# The files.
stackdir=$root/stacks/demo
tail -n 5 "$stackdir/compose.yaml" | grep -q '^x-quorl:$' || fail "compose end: $(tail -5 "$stackdir/compose.yaml")"
grep -q "^  web_port: \"\${WEB_PORT}\"$" "$stackdir/compose.yaml" || fail "web_port line"
grep -Eq '^ADMIN_PASSWORD=[a-km-zA-HJ-NP-Z2-9]{20}$' "$stackdir/.env" || fail ".env password: $(cat "$stackdir/.env")"
grep -Eq '^API_TOKEN=[0-9a-f]{64}$' "$stackdir/.env" || fail ".env token"
state=$(json 'd["origin"]["type"], d["origin"]["app_id"], d["engine"], d["desired_state"], sorted(d["secret_sums"])' <"$stackdir/state.json")
[ "$state" = "catalog demo podman running ['ADMIN_PASSWORD', 'API_TOKEN']" ] || fail "state: $state"
[ "$(stat -c %u:%g "$apps/demo/site")" = 1000:1000 ] || fail "owner of the app folder"
login=$(api http://localhost/api/stacks/demo/login)
grep -q '"admin"' <<<"$login" || fail "login hint: $login"
password=$(sed -n 's/^ADMIN_PASSWORD=//p' "$stackdir/.env")

# Deleted without its data and installed again: the secrets come back.
gone=$(api -X DELETE -w '\n%{http_code}' http://localhost/api/stacks/demo)
[ "$(tail -n1 <<<"$gone")" = 200 ] || fail "delete: $gone"
[ -d "$apps/demo/site" ] || fail "the data went with the stack"
out=$(install)
first=$(head -n1 <<<"$out")
[ "$first" = "[quorl] Existing data in $apps/demo: kept the passwords it was set up with (ADMIN_PASSWORD, API_TOKEN)." ] ||
  fail "second install: $out"
[ "$(sed -n 's/^ADMIN_PASSWORD=//p' "$stackdir/.env")" = "$password" ] || fail "password not reused"

# A client that leaves midway: the install still ends and is recorded.
api -X POST http://localhost/api/stacks/demo/down >/dev/null
api -X DELETE http://localhost/api/stacks/demo >/dev/null
api --max-time 1 -X POST -H 'Content-Type: application/json' -d "$body" \
  http://localhost/api/apps/install >/dev/null || true
for _ in $(seq 1 600); do
  busy=$(stacks '[s.get("busy","") for s in d if s["name"]=="demo"]')
  out=$(api http://localhost/api/stacks/demo/output | json 'd["done"], d["text"]' || true)
  [ "$busy" = "['']" ] && grep -q '^True ' <<<"$out" && break
  sleep 0.2
done
[ "$busy" = "['']" ] || fail "still busy after the client left: $busy"
grep -q '^\[quorl\] checking ' <<<"$out" || fail "output after the client left: $out"
grep -q '^\[error\]' <<<"$out" && fail "the install failed after the client left: $out"
up=$(api -X POST -w '\n%{http_code}' http://localhost/api/stacks/demo/down)
[ "$(tail -n1 <<<"$up")" = 200 ] || fail "the lock was not released: $up"

echo "install e2e: ok"
