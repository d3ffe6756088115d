#!/usr/bin/env bash
# The Debian package holds exactly what it should, depends on what the binary and the service
# need, wires the unit through dh_installsystemd, and its binary runs.
#
# Usage: package_test.sh <directory holding the .deb> <expected version>
# The version is the Debian one, as the newest entry of debian/changelog gives it.
# `make package` (which `make test` runs first) builds the package into build/package; the test
# exists only where CMake's QOR_PACKAGE_DIR names that directory, so a package missing there fails.
# Exit status: 0 pass, 77 skipped (dpkg-deb missing), else a failure.
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

[[ $# -eq 2 ]] || { echo "usage: $0 <package directory> <version>" >&2; exit 2; }
package_dir="$1"
version="$2"
need_tools dpkg-deb
arch="$(dpkg --print-architecture)"
# File names leave out the epoch.
deb="${package_dir}/qor-imds_${version#*:}_${arch}.deb"
[[ -f "${deb}" ]] || fail "no package at ${deb} (make package builds it)"

# 1. The control fields.
field() { dpkg-deb -f "${deb}" "$1"; }
[[ "$(field Package)" == qor-imds ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "${version}" ]] || fail "Version is '$(field Version)', want ${version}"
[[ "$(field Architecture)" == "${arch}" ]] || fail "Architecture is '$(field Architecture)'"
depends="$(field Depends)"
for want in 'iproute2' 'libc6 \(>= [^)]+\)' 'libssl[0-9.]+ \(>= [^)]+\)' 'libstdc\+\+6 \(>= [^)]+\)'; do
  grep -qE "(^|, )${want}(,|$)" <<<"${depends}" || fail "Depends lacks ${want}: ${depends}"
done
[[ "$(field Recommends)" == nftables ]] || fail "Recommends is '$(field Recommends)', want nftables (the guard's nft)"
echo "ok: qor-imds ${version} ${arch}, Depends: ${depends}, Recommends: nftables"

# 2. Exactly these files, with these owners and modes, and nothing else but directories.
want_files="$(sort <<'LIST'
-rwxr-xr-x root/root ./usr/sbin/qor-imds
-rwxr-xr-x root/root ./usr/bin/qor-imds-check
-rw-r--r-- root/root ./usr/share/man/man1/qor-imds-check.1.gz
-rw-r--r-- root/root ./lib/systemd/system/nftables.service.d/qor-imds-guard.conf
-rw-r--r-- root/root ./lib/systemd/system/qor-imds.service
-rw-r--r-- root/root ./lib/systemd/system/qor-imds-guard@.service
-rwxr-xr-x root/root ./usr/libexec/qor-imds/qor-imds-guard
-rw-r--r-- root/root ./usr/lib/modules-load.d/qor-imds.conf
-rw-r--r-- root/root ./usr/share/man/man8/qor-imds.8.gz
-rw-r--r-- root/root ./usr/share/doc/qor-imds/copyright
-rw-r--r-- root/root ./usr/share/doc/qor-imds/changelog.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/qor-imds
LIST
)"
got_files="$(dpkg-deb -c "${deb}" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)"
[[ "${got_files}" == "${want_files}" ]] ||
  fail "the package's files differ from the expected list:"$'\n'"$(diff <(echo "${want_files}") <(echo "${got_files}"))"
echo "ok: the package holds the binary, the check and its page, the unit, the guard's unit, script and nftables.service drop-in, the modules-load.d entry, the page, copyright, changelog and the lintian override of the guard's WantedBy"

# 3. The dummy module loaded at install, before the start (the unit may not load it), and
# dh_installsystemd's wiring: enabled and started on install, stopped on removal (which runs
# the unit's ExecStopPost, removing the link), forgotten on purge.
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-package-test.XXXXXX")" || fail "cannot make a work directory"
trap 'rm -rf -- "${work_dir}"' EXIT
dpkg-deb -e "${deb}" "${work_dir}/control" || fail "cannot extract the control area"
scripts=(
  "postinst|modprobe dummy"
  "postinst|deb-systemd-helper enable 'qor-imds.service'"
  "postinst|_dh_action=start"
  "postinst|deb-systemd-invoke \$_dh_action 'qor-imds.service'"
  "prerm|deb-systemd-invoke stop 'qor-imds.service'"
  "postrm|deb-systemd-helper purge 'qor-imds.service'"
  "prerm|deb-systemd-invoke stop 'qor-imds-guard@*.service'"
  "postrm|ip route del unreachable 169.254.169.254/32"
  "postrm|ip -6 route del unreachable fd00:ec2::254/128"
  "postrm|rm -f /etc/systemd/system/*.wants/qor-imds-guard@*.service"
)
for row in "${scripts[@]}"; do
  IFS='|' read -r script text <<<"${row}"
  grep -qF -- "${text}" "${work_dir}/control/${script}" 2>/dev/null || fail "${script} lacks ${text}"
done
[[ "$(grep -n 'modprobe dummy' "${work_dir}/control/postinst" | head -n 1 | cut -d: -f1)" -lt \
   "$(grep -n '_dh_action=start' "${work_dir}/control/postinst" | cut -d: -f1)" ]] ||
  fail "postinst starts the service before it loads the dummy module"
echo "ok: the maintainer scripts load dummy, then enable, start, stop and purge qor-imds.service; removal stops the guards and takes the unreachable routes away"

# 4. The files themselves: the unit runs the packaged binary, the entry loads dummy, the
# binary runs and prints the usage text.
root="${work_dir}/root"
dpkg-deb -x "${deb}" "${root}" || fail "cannot extract the package"
unit="${root}/lib/systemd/system/qor-imds.service"
grep -qx 'ExecStart=/usr/sbin/qor-imds -init' "${unit}" || fail "the unit does not start /usr/sbin/qor-imds -init"
grep -qx 'ExecStopPost=/usr/sbin/qor-imds -deinit' "${unit}" || fail "the unit does not stop with /usr/sbin/qor-imds -deinit"
guard_unit="${root}/lib/systemd/system/qor-imds-guard@.service"
# The instance name as written (%i): %I would make br-lan "br/lan".
for verb in start stop; do
  grep -qE "^Exec${verb^}=/usr/libexec/qor-imds/qor-imds-guard ${verb} %i$" "${guard_unit}" ||
    fail "the guard's unit does not ${verb} with the packaged script and the instance as written"
done
grep -qx 'WantedBy=multi-user.target nftables.service' "${guard_unit}" ||
  fail "the guard's unit is not wanted by nftables.service, which would leave it stopped after a stop and start of nftables"
# systemd accepts the guard's unit as it is, and rates an instance's exposure at most 2.0, as it
# does the service's (unit_test.sh). The script is named where the package was unpacked.
mkdir -p "${work_dir}/guard/man/man8" && zcat "${root}/usr/share/man/man8/qor-imds.8.gz" \
  >"${work_dir}/guard/man/man8/qor-imds.8" || fail "cannot unpack the page for the guard's unit"
sed "s#=/usr/libexec/#=${root}/usr/libexec/#" "${guard_unit}" >"${work_dir}/guard/qor-imds-guard@.service" ||
  fail "cannot copy the guard's unit"
verify_out="$(cd "${work_dir}/guard" && MANPATH="${work_dir}/guard/man" \
  systemd-analyze verify qor-imds-guard@eth0.service 2>&1)" && [[ -z "${verify_out}" ]] ||
  fail "systemd-analyze verify of the guard's unit: ${verify_out}"
guard_exposure="$(cd "${work_dir}/guard" && systemd-analyze security --offline=yes qor-imds-guard@eth0.service 2>&1 |
  sed -nE 's/.*Overall exposure level for qor-imds-guard@eth0\.service: ([0-9]+\.[0-9]+).*/\1/p')"
awk -v got="${guard_exposure:-99}" 'BEGIN { exit !(got <= 2.0) }' ||
  fail "the guard's unit rates ${guard_exposure:-no} exposure, above 2.0"
echo "ok: systemd-analyze verifies the guard's unit and rates an instance ${guard_exposure}"
[[ "$(grep -v '^#' "${root}/usr/lib/modules-load.d/qor-imds.conf")" == dummy ]] ||
  fail "the modules-load.d entry does not load exactly dummy"
expect_usage "the packaged binary" "${root}/usr/sbin/qor-imds"
# The drop-in restarts every active guard once nftables.service has started (and flushed them).
grep -qx 'ExecStartPost=-/bin/systemctl --no-block try-restart qor-imds-guard@\*.service' \
  "${root}/lib/systemd/system/nftables.service.d/qor-imds-guard.conf" ||
  fail "the nftables.service drop-in does not restart the guards"
check_usage="$("${root}/usr/bin/qor-imds-check" -h 2>&1 >/dev/null)" ||
  fail "the packaged qor-imds-check -h exited with status $?"
for option in '-address string' '-timeout duration'; do
  grep -qx -- "  ${option}" <<<"${check_usage}" || fail "the check's usage text lacks '  ${option}': ${check_usage}"
done
echo "ok: the packaged unit, entry and drop-in are right, and the packaged qor-imds -h and qor-imds-check -h print their usage"

# 5. The unit and system-call checks once more on what the package ships: the optimised binary
# that the unit really runs may make other calls than the sanitizer build the suite tests.
zcat "${root}/usr/share/man/man8/qor-imds.8.gz" >"${work_dir}/qor-imds.8" || fail "cannot unpack the page"
for check in "unit_test.sh ${unit} ${root}/usr/sbin/qor-imds ${work_dir}/qor-imds.8" \
             "syscall_test.sh ${root}/usr/sbin/qor-imds ${unit}"; do
  # shellcheck disable=SC2086  # the words of the check
  "${here}"/${check} >"${work_dir}/check.log" 2>&1
  status=$?
  case "${status}" in
    0) grep '^ok:' "${work_dir}/check.log" | sed 's/^ok:/ok: packaged:/' ;;
    77) echo "skipped on the packaged files: $(tail -n 1 "${work_dir}/check.log")" ;;
    *) cat "${work_dir}/check.log" >&2; fail "${check%% *} failed on the packaged files" ;;
  esac
done
echo "PASS: the Debian package"
