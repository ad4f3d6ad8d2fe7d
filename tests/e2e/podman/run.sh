#!/usr/bin/env bash
# Runs the podman end-to-end test program against a private podman service
# that this script starts and stops.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/podman-env.sh"
podman_e2e_scope podman
export QUORL_E2E_DIR=$dir
"$@"
