#!/usr/bin/env bash
# Runs the podman operations test program against a private podman service
# and a private registry (Debian's docker-registry on 127.0.0.1, marked
# insecure in the test's own registries.conf), both started and stopped here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
if ! command -v docker-registry >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq install \
    --no-install-recommends docker-registry >/dev/null
fi
podman_e2e_scope podman-ops

port=$(e2e_free_port)
mkdir -p "$dir/registry"
cat >"$dir/registry.yml" <<CONF
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $dir/registry
http:
  addr: 127.0.0.1:$port
CONF
docker-registry serve "$dir/registry.yml" >"$dir/registry.log" 2>&1 &
e2e_pids="$e2e_pids $!"
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$port/v2/" >/dev/null 2>&1 && break
  sleep 0.1
done
cat >"$dir/registries.conf" <<CONF
unqualified-search-registries = []
[[registry]]
location = "127.0.0.1:$port"
insecure = true
CONF
export CONTAINERS_REGISTRIES_CONF=$dir/registries.conf
export QUORL_E2E_DIR=$dir QUORL_E2E_REGISTRY=127.0.0.1:$port
export PATH=$here/bin:$PATH
"$@"
