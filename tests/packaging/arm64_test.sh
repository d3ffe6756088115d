#!/usr/bin/env bash
# The arm64 package where no arm64 machine exists: its control fields and files are those of the
# native package, its binary is an arm64 program that needs only the libraries the package
# depends on, and under qemu-user that binary prints its usage, serves the token handshake on
# loopback and ends on SIGTERM. Prints the daemon's start-up time under emulation.
#
# Usage: arm64_test.sh <directory holding the arm64 .deb> <version> [<native package directory>]
# scripts/test-arm64 (`make test-arm64`) builds the package and runs this; where the native
# package of the same version is built (`make test` builds it first), the file lists must match.
# Exit status: 0 pass, 77 skipped (a tool missing), else a failure.
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

readonly arch=arm64
readonly qemu=qemu-aarch64-static
# At most this long from the start until the banner, even emulated.
readonly start_wait=30

[[ $# -eq 2 || $# -eq 3 ]] || { echo "usage: $0 <package directory> <version> [<native package directory>]" >&2; exit 2; }
package_dir="$1"
version="$2"
native_dir="${3:-}"
need_tools dpkg-deb "${qemu}" curl readelf
deb="${package_dir}/qor-imds_${version#*:}_${arch}.deb"
[[ -f "${deb}" ]] || fail "no package at ${deb} (scripts/test-arm64 builds it)"

work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-arm64-test.XXXXXX")" || fail "cannot make a work directory"
trap cleanup EXIT

# 1. The control fields: the same package for another architecture.
field() { dpkg-deb -f "${deb}" "$1"; }
[[ "$(field Package)" == qor-imds && "$(field Version)" == "${version}" ]] ||
  fail "package '$(field Package)' version '$(field Version)', want qor-imds ${version}"
[[ "$(field Architecture)" == "${arch}" ]] || fail "Architecture is '$(field Architecture)', want ${arch}"
depends="$(field Depends)"
for want in 'iproute2' 'libc6 \(>= [^)]+\)' 'libssl[0-9.]+ \(>= [^)]+\)' 'libstdc\+\+6 \(>= [^)]+\)' 'libcap2'; do
  grep -qE "(^|, )${want}( |,|$)" <<<"${depends}" || fail "Depends lacks ${want}: ${depends}"
done
echo "ok: qor-imds ${version} ${arch}, Depends: ${depends}"

# 2. The same files, owners and modes as the native package, where one is built; else at least
# the binary and the unit.
files() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }' | sort; }
native_deb="${native_dir:+${native_dir}/qor-imds_${version#*:}_$(dpkg --print-architecture).deb}"
if [[ -n "${native_deb}" && -f "${native_deb}" ]]; then
  diff <(files "${native_deb}") <(files "${deb}") >"${work_dir}/files.diff" ||
    fail "the ${arch} package's files differ from ${native_deb##*/}'s:"$'\n'"$(cat "${work_dir}/files.diff")"
  echo "ok: the ${arch} package holds the $(files "${deb}" | grep -vc '^d') files of ${native_deb##*/}, with their owners and modes"
else
  for want in '-rwxr-xr-x root/root ./usr/sbin/qor-imds' '-rw-r--r-- root/root ./lib/systemd/system/qor-imds.service'; do
    files "${deb}" | grep -qxF -- "${want}" || fail "the ${arch} package lacks ${want}"
  done
  echo "ok: the ${arch} package holds the binary and the unit (no native package to compare with)"
fi

# 3. An AArch64 program whose every library is one the package depends on.
root="${work_dir}/root"
dpkg-deb -x "${deb}" "${root}" || fail "cannot extract the package"
binary="${root}/usr/sbin/qor-imds"
machine="$(readelf -h "${binary}" | sed -n 's/^ *Machine: *//p')"
[[ "${machine}" == AArch64 ]] || fail "the binary is for '${machine}', want AArch64"
needed="$(readelf -d "${binary}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd' ' -)"
for library in ${needed}; do
  case "${library}" in
    libc.so.*|libm.so.*|ld-linux-aarch64.so.*) owner=libc6 ;;
    libssl.so.*|libcrypto.so.*) owner=libssl ;;
    libstdc++.so.*) owner=libstdc++6 ;;
    libgcc_s.so.*) owner=libgcc-s1 ;;
    libcap.so.*) owner=libcap2 ;;
    libsystemd.so.*) owner=libsystemd0 ;;
    *) fail "the binary needs ${library}, which no dependency of the package provides" ;;
  esac
  [[ ", ${depends}" == *", ${owner}"* ]] || fail "the binary needs ${library}, but Depends lacks ${owner}"
done
echo "ok: an AArch64 program needing ${needed}"

# 4. Under qemu: the usage text, then the handshake on loopback and a clean end on SIGTERM.
expect_usage "under ${qemu}" "${qemu}" "${binary}"
echo "ok: under ${qemu}, qor-imds -h prints its usage"

start_ns="$(date +%s%N)"
"${qemu}" "${binary}" -listen '127.0.0.1:0,[::1]:0' >"${work_dir}/daemon.out" 2>"${work_dir}/daemon.err" &
daemon_pid=$!
started_pids+=("${daemon_pid}")
# Polled every 10 ms for the figure, at most start_wait seconds.
for ((tries = 0; tries < start_wait * 100; tries++)); do
  [[ "$(grep -c 'listening on' -- "${work_dir}/daemon.out")" -ge 2 ]] && break
  kill -0 "${daemon_pid}" 2>/dev/null || fail "the ${arch} daemon under ${qemu} exited before it was serving"
  sleep 0.01
done
ready_ms=$((($(date +%s%N) - start_ns) / 1000000))
[[ "$(grep -c 'listening on' -- "${work_dir}/daemon.out")" -ge 2 ]] ||
  fail "the ${arch} daemon under ${qemu} did not show 2 banners within ${start_wait} s"
mapfile -t bases < <(sed -n 's|.*listening on \(http://[^ ]*\).*|\1|p' "${work_dir}/daemon.out")
[[ ${#bases[@]} -eq 2 ]] || fail "banners name ${#bases[@]} listeners, want 2: $(cat "${work_dir}/daemon.out")"
for base in "${bases[@]}"; do
  handshake "${base}"
  http -si -X PUT -H "${token_ttl_header}" "${base}/latest/api/token"
  grep -qi '^X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 60' <<<"${http_body//$'\r'/}" ||
    fail "the token answer of ${base} lacks its lifetime header: ${http_body}"
  echo "ok: the ${arch} daemon under ${qemu} answers the token handshake on ${base}"
done
kill -TERM "${daemon_pid}"
wait "${daemon_pid}"
status=$?
# SIGTERM acts by default, as it does natively: the shell reports 128 + 15.
[[ "${status}" -eq 143 ]] || fail "the ${arch} daemon ended with status ${status} on SIGTERM, want 143 (the signal)"
echo "ok: the ${arch} daemon ends by SIGTERM"
echo "the ${arch} daemon, emulated by ${qemu}, was serving ${ready_ms} ms after its start"
echo "PASS: the ${arch} package under qemu"
