#!/usr/bin/env bash
# Runs the shutdown end-to-end test program against a private podman service
# that this script starts and stops. DOVUVA overrides the daemon to run (a
# sanitizer build, say).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope shutdown
export QUORL_E2E_DIR=$dir
"$@"
