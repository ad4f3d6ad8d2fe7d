#!/usr/bin/env bash
# Starts a private podman service and the daemon (no sign-in, loopback only)
# with two running stacks, one of them on an image without a shell, then
# drives the Shell tab in Chromium (shell.e2e.mjs).
set -euo pipefail
dovuva=$1
web=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope shell

# An image whose only program is sleep: no /bin/sh to exec.
if ! podman image exists localhost/noshell:test; then
  img=$dir/noshell-root
  mkdir -p "$img/bin" "$img/etc"
  cp /bin/busybox "$img/bin/sleep"
  echo 'root:x:0:0:root:/root:/bin/sleep' >"$img/etc/passwd"
  echo 'root:x:0:' >"$img/etc/group"
  tar -C "$img" -c . | podman import --change 'CMD ["/bin/sleep", "3600"]' \
    - localhost/noshell:test >/dev/null
  rm -rf "$img"
fi

root=$dir/quorl
mkdir -p "$root/stacks/demo" "$root/stacks/bare"
cat >"$root/stacks/demo/compose.yaml" <<'YAML'
services:
  app:
    image: localhost/busybox:test
    command: ["sleep", "3600"]
YAML
cat >"$root/stacks/bare/compose.yaml" <<'YAML'
services:
  app:
    image: localhost/noshell:test
    command: ["/bin/sleep", "3600"]
YAML

# First-run setup counts as done: the page opens on the stack, not the wizard.
printf '{\n  "setupDone": true\n}\n' >"$root/settings.json"
chmod 600 "$root/settings.json"

podman_e2e_daemon QUORL_AUTH=none
for s in demo bare; do
  out=$(curl -s --unix-socket "$sock" -X POST "http://localhost/api/stacks/$s/up")
  grep -q '^\[error\]' <<<"$out" && fail "up $s: $out"
done

node "$here/shell.e2e.mjs" --base "http://127.0.0.1:$daemon_port" --web "$web" || fail "browser test"
echo "shell e2e: ok"
