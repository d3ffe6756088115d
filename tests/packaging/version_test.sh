#!/usr/bin/env bash
# The version has one home, the newest entry of debian/changelog: a copy of the tree whose
# changelog has been bumped configures a daemon that reports the new upstream version and a
# package check that expects the new Debian version, with no other file touched.
#
# Usage: version_test.sh <source tree> <cmake>
# Exit status: 0 pass, anything else a failure (reason printed).
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

[[ $# -eq 2 ]] || { echo "usage: $0 <source tree> <cmake>" >&2; exit 2; }
source_dir="$(readlink -f -- "$1")"
cmake="$2"
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-version-test.XXXXXX")" || fail "cannot make a work directory"
trap 'rm -rf -- "${work_dir}"' EXIT

# Each row: label, the version on the changelog's first line, the version the daemon must report,
# the version the package check must expect.
cases=(
  "a bumped native version|9.9.9|9.9.9|9.9.9"
  "an epoch and a Debian revision|2:9.9.10~rc1-3|9.9.10~rc1|2:9.9.10~rc1-3"
)
for row in "${cases[@]}"; do
  IFS='|' read -r label changelog_version want_daemon want_package <<<"${row}"
  tree="${work_dir}/tree"
  build="${work_dir}/build"
  rm -rf -- "${tree}" "${build}"
  mkdir -p -- "${tree}" || fail "cannot make ${tree}"
  tar -C "${source_dir}" --exclude=./build -cf - . | tar -xf - -C "${tree}" ||
    fail "cannot copy ${source_dir}"
  sed -i -E "1s/^qor-imds \\([^)]*\\)/qor-imds (${changelog_version})/" "${tree}/debian/changelog" ||
    fail "cannot bump the changelog"
  grep -qF "qor-imds (${changelog_version})" "${tree}/debian/changelog" ||
    fail "${label}: the copied changelog does not start with ${changelog_version}"
  # A package directory registers the package check, whose expected version is read below.
  "${cmake}" -S "${tree}" -B "${build}" -DCMAKE_BUILD_TYPE=Release \
    -DQOR_PACKAGE_DIR="${work_dir}/package" >"${work_dir}/configure.log" 2>&1 ||
    fail "${label}: configure failed: $(tail -n 20 "${work_dir}/configure.log")"

  # What the compiler is told the daemon's version is (it prints it in its banner).
  got_daemon="$(grep -o 'QOR_IMDS_VERSION=[^ ]*' "${build}/compile_commands.json" | sort -u |
    sed -E 's/^QOR_IMDS_VERSION=(\\*")*//; s/(\\*")*$//')"
  [[ "${got_daemon}" == "${want_daemon}" ]] ||
    fail "${label}: the daemon is built as version '${got_daemon}', want ${want_daemon}"
  # What the package check expects of the .deb.
  got_package="$(grep -o 'package_test\.sh" "[^"]*" "[^"]*"' "${build}/tests/CTestTestfile.cmake" |
    sed -E 's/.*" "([^"]*)"$/\1/')"
  [[ "${got_package}" == "${want_package}" ]] ||
    fail "${label}: the package check expects version '${got_package}', want ${want_package}"
  echo "ok: ${label}: changelog ${changelog_version}, daemon ${got_daemon}, package ${got_package}"
done
echo "PASS: the version comes from debian/changelog alone"
