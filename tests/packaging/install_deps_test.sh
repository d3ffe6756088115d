#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg-query, apt-get, id, systemctl and service: a
# package whose triggers are still pending is installed, not missing; every apt-get call waits for
# the dpkg lock rather than failing while another package manager holds it; the Prometheus server
# that an install started is stopped, one that was there before is left alone.
#
# Usage: install_deps_test.sh <scripts/install-deps>
# Exit status: 0 pass, anything else a failure (reason printed).
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

[[ $# -eq 1 ]] || { echo "usage: $0 <scripts/install-deps>" >&2; exit 2; }
script="$(readlink -f -- "$1")"
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-install-deps-test.XXXXXX")" || fail "cannot make a work directory"
trap 'rm -rf -- "${work_dir}"' EXIT
stubs="${work_dir}/bin"
mkdir -p -- "${stubs}" || fail "cannot make ${stubs}"

# Every package has the status in FAKE_STATUS for the machine's architecture and, when
# FAKE_FOREIGN_STATUS is set, that one for a foreign architecture too, listed first; apt-get
# logs its arguments, one call a line, and its first install fails when
# FAKE_FIRST_INSTALL_FAILS=1 (no package lists yet); id says root.
cat >"${stubs}/dpkg-query" <<'STUB'
#!/usr/bin/env bash
[[ -n "${FAKE_FOREIGN_STATUS}" ]] && printf 'foreign-arch %s\n' "${FAKE_FOREIGN_STATUS}"
[[ -n "${FAKE_STATUS}" ]] && printf '%s %s\n' "$(dpkg --print-architecture)" "${FAKE_STATUS}"
exit 0
STUB
# dpkg: this machine is of the architecture native-arch, knows the foreign ones in
# FAKE_FOREIGN_ARCHES, and logs an --add-architecture to the apt-get log.
cat >"${stubs}/dpkg" <<'STUB'
#!/usr/bin/env bash
case "$1" in
  --print-architecture) echo native-arch ;;
  --print-foreign-architectures) [[ -n "${FAKE_FOREIGN_ARCHES:-}" ]] && echo "${FAKE_FOREIGN_ARCHES}" ;;
  --add-architecture) echo "dpkg --add-architecture $2" >>"${FAKE_APT_LOG}" ;;
  *) exit 2 ;;
esac
exit 0
STUB
cat >"${stubs}/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"${FAKE_APT_LOG}"
if [[ " $* " == *" install "* && "${FAKE_FIRST_INSTALL_FAILS}" == 1 && ! -e "${FAKE_APT_LOG}.failed" ]]; then
  touch "${FAKE_APT_LOG}.failed"
  exit 100
fi
exit 0
STUB
printf '#!/usr/bin/env bash\necho 0\n' >"${stubs}/id"
# systemctl and service log their arguments to FAKE_SERVICE_LOG, one call a line.
for tool in systemctl service; do
  printf '#!/usr/bin/env bash\necho "%s $*" >>"${FAKE_SERVICE_LOG}"\n' "${tool}" >"${stubs}/${tool}"
done
chmod +x -- "${stubs}"/* || fail "cannot make the stand-ins executable"

lock='-o DPkg::Lock::Timeout=600'
# Each row: label, status of every package, its status for a foreign architecture (empty: not
# known there), whether the first install fails, and the apt-get calls expected (verbs in
# order, "none" for no call); every call must wait for the lock.
cases=(
  "installed|install ok installed||0|none"
  "triggers pending|install ok triggers-pending||0|none"
  "triggers awaited|install ok triggers-awaited||0|none"
  "not installed|deinstall ok config-files||0|install"
  "unknown to dpkg|||0|install"
  "no package lists yet|not-installed||1|install update install"
  "installed here and for a foreign architecture|install ok installed|install ok installed|0|none"
  "installed only for a foreign architecture||install ok installed|0|install"
)
# run_row STAGE FOREIGN_ARCHES ROW: install-deps STAGE with the row's statuses, dpkg knowing the
# foreign architectures FOREIGN_ARCHES (CROSS_ARCH is foreign-arch); its apt-get calls, and an
# added architecture, are the row's.
run_row() {
  local stage="$1" arches="$2" label status foreign first_fails want_verbs log got_verbs call rc
  IFS='|' read -r label status foreign first_fails want_verbs <<<"$3"
  log="${work_dir}/apt.log"
  rm -f -- "${log}" "${log}.failed" "${work_dir}/service.log"
  FAKE_STATUS="${status}" FAKE_FOREIGN_STATUS="${foreign}" FAKE_APT_LOG="${log}" \
    FAKE_SERVICE_LOG="${work_dir}/service.log" \
    FAKE_FIRST_INSTALL_FAILS="${first_fails}" FAKE_FOREIGN_ARCHES="${arches}" CROSS_ARCH=foreign-arch \
    PATH="${stubs}:${PATH}" "${script}" "${stage}" >"${work_dir}/out" 2>&1
  rc=$?
  [[ "${rc}" -eq 0 ]] || fail "${label}: install-deps exited with status ${rc}: $(cat "${work_dir}/out")"
  got_verbs="none"
  if [[ -s "${log}" ]]; then
    got_verbs="$(grep -oE '(^| )(install|update|--add-architecture)( |$)' "${log}" | tr -d ' ' |
      sed 's/^--//' | paste -sd' ' -)"
    while IFS= read -r call; do
      [[ "${call}" == "dpkg "* || " ${call} " == *" ${lock} "* ]] ||
        fail "${label}: 'apt-get ${call}' does not wait for the dpkg lock"
    done <"${log}"
  fi
  [[ "${got_verbs}" == "${want_verbs}" ]] ||
    fail "${label}: apt-get calls '${got_verbs}', want '${want_verbs}'"
  echo "ok: ${label}: ${got_verbs}"
}
for row in "${cases[@]}"; do
  run_row build "" "${row}"
done

# The cross stage asks for foreign-arch packages by name (pkg:foreign-arch): their status is that
# architecture's; and it adds the architecture to dpkg's, then refreshes the lists, before it
# installs, where dpkg does not know it yet. Each row as above.
cross_cases=(
  "cross: all there|install ok installed|install ok installed|0|none"
  "cross: the foreign libraries missing|install ok installed||0|install"
)
for row in "${cross_cases[@]}"; do
  run_row cross foreign-arch "${row}"
done
run_row cross "" "cross: the architecture not yet known|install ok installed||0|add-architecture update install"

# Debian starts the Prometheus server it installs; the tests run their own, so install-deps stops
# the one it has just installed (through systemd where systemd runs, else through service) and
# never one that was installed before. Each row: the row as above, and whether a stop is wanted.
prometheus_cases=(
  "prometheus: installed now, its service stopped|not-installed||0|install|stopped"
  "prometheus: there before, its service left alone|install ok installed||0|none|untouched"
)
for row in "${prometheus_cases[@]}"; do
  want_service="${row##*|}"
  run_row prometheus "" "${row%|*}"
  label="${row%%|*}"
  calls="$(cat -- "${work_dir}/service.log" 2>/dev/null)"
  case "${want_service}" in
    stopped)
      [[ "${calls}" == "systemctl disable --now prometheus.service" ||
        "${calls}" == "service prometheus stop" ]] ||
        fail "${label}: service calls '${calls}', want the packaged Prometheus stopped"
      ;;
    untouched) [[ -z "${calls}" ]] || fail "${label}: service calls '${calls}', want none" ;;
  esac
  echo "ok: ${label}: the packaged service ${want_service}"
done
echo "PASS: install-deps"
