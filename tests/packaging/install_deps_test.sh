#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg-query, apt-get and id: a package whose triggers
# are still pending is installed, not missing; every apt-get call waits for the dpkg lock rather
# than failing while another package manager holds it.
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

# Every package has the status in FAKE_STATUS (backslash escapes read, so that one package of
# two architectures has two lines), and FAKE_NATIVE_STATUS when asked for with this machine's
# architecture; apt-get logs its arguments, one call a line, and its first install fails when
# FAKE_FIRST_INSTALL_FAILS=1 (no package lists yet); id says root.
cat >"${stubs}/dpkg-query" <<'STUB'
#!/usr/bin/env bash
if [[ "${*: -1}" == *:"$(dpkg --print-architecture)" ]]; then
  printf '%b' "${FAKE_NATIVE_STATUS}"
else
  printf '%b' "${FAKE_STATUS}"
fi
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
chmod +x -- "${stubs}"/* || fail "cannot make the stand-ins executable"

lock='-o DPkg::Lock::Timeout=600'
# Each row: label, status of every package, its status asked for with this machine's
# architecture, whether the first install fails, the apt-get calls expected (verbs in order,
# "none" for no call); every call must wait for the lock.
cases=(
  "installed|install ok installed||0|none"
  "triggers pending|install ok triggers-pending||0|none"
  "triggers awaited|install ok triggers-awaited||0|none"
  "not installed|deinstall ok config-files||0|install"
  "unknown to dpkg|||0|install"
  "no package lists yet|not-installed||1|install update install"
  "installed for this and another architecture|install ok installed\\ninstall ok installed|install ok installed|0|none"
  "installed for another architecture only|install ok installed\\nnot-installed|not-installed|0|install"
)
for row in "${cases[@]}"; do
  IFS='|' read -r label status native_status first_fails want_verbs <<<"${row}"
  log="${work_dir}/apt.log"
  rm -f -- "${log}" "${log}.failed"
  FAKE_STATUS="${status}" FAKE_NATIVE_STATUS="${native_status}" FAKE_APT_LOG="${log}" \
    FAKE_FIRST_INSTALL_FAILS="${first_fails}" \
    PATH="${stubs}:${PATH}" "${script}" build >"${work_dir}/out" 2>&1
  rc=$?
  [[ "${rc}" -eq 0 ]] || fail "${label}: install-deps exited with status ${rc}: $(cat "${work_dir}/out")"
  got_verbs="none"
  if [[ -s "${log}" ]]; then
    got_verbs="$(grep -oE '(^| )(install|update)( |$)' "${log}" | tr -d ' ' | paste -sd' ' -)"
    while IFS= read -r call; do
      [[ " ${call} " == *" ${lock} "* ]] || fail "${label}: 'apt-get ${call}' does not wait for the dpkg lock"
    done <"${log}"
  fi
  [[ "${got_verbs}" == "${want_verbs}" ]] ||
    fail "${label}: apt-get calls '${got_verbs}', want '${want_verbs}'"
  echo "ok: ${label}: apt-get ${got_verbs}"
done
echo "PASS: install-deps"
