# Sourced by end-to-end tests that need a real podman: starts a private,
# rootful podman API service with its own storage, network folder and subnet
# inside a folder, imports localhost/busybox:test (busybox-static with sh,
# sleep, httpd and friends) and exports the environment the daemon and the
# podman command line need. podman_e2e_stop ends the service and removes what
# it made.
#
#   . tests/e2e/podman/podman-env.sh
#   podman_e2e_start "$dir"      # exports QUORL_PODMAN_SOCKET, QUORL_BOOT_MARKER,
#                                # CONTAINERS_*, PATH
#   ...
#   podman_e2e_stop "$dir"
#
# Test scripts use the frame instead: podman_e2e_scope NAME, then
# podman_e2e_daemon to run the daemon on that service, with fail, json and
# e2e_free_port at hand.
# shellcheck shell=bash

podman_e2e_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)

podman_e2e_install() {
  local missing=() p
  for p in podman podman-compose runc netavark aardvark-dns catatonit \
           containernetworking-plugins golang-github-containernetworking-plugin-dnsname \
           busybox-static curl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "podman-env: installing ${missing[*]}" >&2
    local sudo=
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 -y -qq update >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 -y -qq install \
      --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

podman_e2e_start() {
  local dir=$1
  podman_e2e_install
  mkdir -p "$dir"
  # A subnet of its own, so two instances on one machine never clash.
  local subnet="10.$((200 + RANDOM % 50)).$((RANDOM % 250)).0/24"
  local envtext
  envtext=$("$podman_e2e_root/scripts/podman-service" --state "$dir/state" \
    --socket "$dir/podman.sock" --isolated --subnet "$subnet" --print-env) || return 1
  eval "$envtext"
  # The daemon's start-on-boot marker stays in the test's folder too.
  export QUORL_BOOT_MARKER=$dir/dovuva.booted
  if ! podman image exists localhost/busybox:test; then
    local img=$dir/busybox-root
    mkdir -p "$img/bin" "$img/etc" "$img/tmp"
    cp /bin/busybox "$img/bin/busybox"
    local l
    for l in sh sleep httpd echo cat ls env test true false wget nc; do
      ln -sf busybox "$img/bin/$l"
    done
    echo 'root:x:0:0:root:/root:/bin/sh' >"$img/etc/passwd"
    echo 'root:x:0:' >"$img/etc/group"
    tar -C "$img" -c . | podman import --change 'CMD ["/bin/sh"]' --change 'ENV PATH=/bin' \
      - localhost/busybox:test >/dev/null
    rm -rf "$img"
  fi
}

podman_e2e_stop() {
  local dir=$1 ours=0
  # Only ever the private instance's own storage.
  [ "${CONTAINERS_STORAGE_CONF:-}" = "$dir/state/storage.conf" ] && ours=1
  if [ "$ours" = 1 ]; then
    podman rm -af -t 0 >/dev/null 2>&1 || true
    podman volume prune -f >/dev/null 2>&1 || true
  fi
  # The service's stop removes its networks' bridges, so it comes before the
  # reset forgets which networks there were.
  "$podman_e2e_root/scripts/podman-service" --stop --state "$dir/state" || true
  [ "$ours" = 1 ] && { podman system reset -f >/dev/null 2>&1 || true; }
  rm -rf "$dir"
}

# A free TCP port on loopback, for a daemon or a test server to listen on.
e2e_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The usual frame of a test script: $dir, a temporary folder named after the
# test, with a private podman service started in it; at exit every process
# listed in $e2e_pids (a daemon, a registry) is stopped, then the service.
podman_e2e_scope() {
  dir=$(mktemp -d "/tmp/dovuva-$1-e2e-XXXXXX")
  e2e_pids=
  trap podman_e2e_scope_end EXIT
  podman_e2e_start "$dir"
}

podman_e2e_scope_end() {
  local pid
  for pid in $e2e_pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  podman_e2e_stop "$dir"
}

# Helpers of the test scripts.
# fail TEXT: ends the test with TEXT and the tail of the daemon's log.
fail() { echo "FAIL: $*" >&2; [ -f "$dir/daemon.log" ] && tail -40 "$dir/daemon.log" >&2; exit 1; }
# json EXPR: prints the Python expression EXPR of d, the JSON read from stdin.
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

# podman_e2e_daemon [NAME=value...]: starts the daemon $dovuva on the private
# service with its stacks under $root/stacks (so its Unix socket is
# $root/dovuva.sock) and a catalog address where nothing answers, listening
# on a free loopback port; each NAME=value is added to its environment, or
# overrides one of those. Its output goes to $dir/daemon.log and its pid
# joins e2e_pids. Waits until it answers on its socket, then sets
# daemon_port and sock; fails the test when it does not start.
podman_e2e_daemon() {
  daemon_port=$(e2e_free_port)
  env QUORL_STACKS_DIR="$root/stacks" QUORL_CATALOG_URL=http://127.0.0.1:9 "$@" \
    "$dovuva" -listen "127.0.0.1:$daemon_port" >"$dir/daemon.log" 2>&1 &
  e2e_pids="$e2e_pids $!"
  sock=$root/dovuva.sock
  local _
  for _ in $(seq 1 200); do
    [ -S "$sock" ] && curl -sf --unix-socket "$sock" http://localhost/healthz >/dev/null 2>&1 && break
    sleep 0.1
  done
  [ -S "$sock" ] || fail "the daemon did not start"
}
