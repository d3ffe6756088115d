# shellcheck shell=bash
# The CPUs a benchmark script may run on, for the scripts that do not pin a server and a load
# apart (bench/load.py and bench/syscalls.sh choose two CPUs themselves). Sourced, not run.
#
# bench_cpus NAME [LIST] prints LIST (taskset's form, 0-3,8), or every CPU this process may use
# when LIST is empty, says on standard error which it chose, and fails when LIST names a CPU
# this process may not use: cpus=$(bench_cpus NAME "$list") || exit 2. Run the daemon with
# `taskset -c "$cpus"`: it then serves on one thread per CPU of that list, at most four.

# Prints the CPUs of a taskset list, one a line.
bench_expand_cpus() {
  local part IFS=,
  for part in $1; do
    if [[ "$part" =~ ^([0-9]+)-([0-9]+)$ ]]; then
      seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif [[ "$part" =~ ^[0-9]+$ ]]; then
      echo "$part"
    else
      return 1
    fi
  done
}

bench_cpus() {
  local name=$1 list=${2:-} allowed cpu
  allowed=$(taskset -pc $$ | sed 's/.*: //')
  if [[ -z "$list" ]]; then
    list=$allowed
  else
    local expanded
    if ! expanded=$(bench_expand_cpus "$list"); then
      echo "$name: '$list' is not a list of CPUs (such as 2 or 0-3,8)" >&2
      return 1
    fi
    for cpu in $expanded; do
      if ! bench_expand_cpus "$allowed" | grep -qx "$cpu"; then
        echo "$name: CPU $cpu is not available (have $allowed)" >&2
        return 1
      fi
    done
  fi
  echo "$name: CPUs allowed: $allowed; the daemon on $list" >&2
  echo "$list"
}
