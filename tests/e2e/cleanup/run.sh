#!/usr/bin/env bash
# Runs the clean-up test program against a private podman service that this
# script starts and stops.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../podman/podman-env.sh"
podman_e2e_scope cleanup
export QUORL_E2E_DIR=$dir
"$@"
