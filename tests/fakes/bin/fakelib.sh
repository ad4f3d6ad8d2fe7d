# Shared by the fake host tools: state folder, call log, refusal.
# shellcheck shell=bash
set -u
fake_tool=$(basename "$0")
if [ -z "${QUORL_FAKE_STATE:-}" ]; then
  echo "fake $fake_tool: QUORL_FAKE_STATE is not set" >&2
  exit 97
fi
state=$QUORL_FAKE_STATE
mkdir -p "$state"
printf '%s %s\n' "$fake_tool" "$*" >>"$state/calls"

refuse() {
  echo "fake $fake_tool: unsupported command: $*" >&2
  printf '%s %s\n' "$fake_tool" "$*" >>"$state/refused"
  exit 97
}

# The jail directory of a jail given by name or numeric id, or nothing.
jail_dir() {
  local key=$1 d
  if [ -d "$state/jails/$key" ] && [ -f "$state/jails/$key/jid" ]; then
    echo "$state/jails/$key"
    return 0
  fi
  for d in "$state"/jails/*/; do
    [ -f "$d/jid" ] || continue
    if [ "$(tr -d ' \n' <"$d/jid")" = "$key" ]; then
      echo "${d%/}"
      return 0
    fi
  done
  return 1
}
