#!/usr/bin/env bash
# The arm64 container image where no arm64 machine exists: its configuration is the amd64
# image's, every program and library in it is AArch64, and its own daemon, loader and libraries
# (nothing of this machine's multiarch copies) serve the token handshake on loopback under
# qemu-user, as do its ip and sh. The container itself is not run: its entry point starts further
# arm64 programs, which only a binfmt handler could run.
#
# Usage: arm64_image_test.sh <image>   (`make test-image-arm64` builds localhost/qor-imds:<version>-arm64)
# Exit status: 0 pass, 77 skipped (not root, a tool missing), else a failure.
set -u
set -o pipefail
here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
readonly here
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

readonly qemu=qemu-aarch64-static
readonly start_wait=30
[[ $# -eq 1 ]] || { echo "usage: $0 <image>" >&2; exit 2; }
image="$1"
[[ "$(id -u)" -eq 0 ]] || skip "needs root for podman's storage (uid $(id -u))"
need_tools podman "${qemu}" readelf curl tar
podman image exists "${image}" || fail "no image ${image} (make image ARCH=arm64 builds it)"

name="qor-img-arm64-$$"
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-arm64-image-test.XXXXXX")" || fail "cannot make a work directory"
# shellcheck disable=SC2317  # reached through the EXIT trap
finish() {
  podman rm --force "${name}" >/dev/null 2>&1
  cleanup
}
trap finish EXIT

arch="$(podman image inspect --format '{{.Architecture}} {{.Os}} {{json .Config.Entrypoint}}' "${image}")"
[[ "${arch}" == 'arm64 linux ["/usr/lib/qor-imds/entrypoint"]' ]] || fail "the image is '${arch}'"
echo "ok: an arm64 linux image whose entry point is /usr/lib/qor-imds/entrypoint"

root="${work_dir}/root"
mkdir -p -- "${root}" || fail "cannot make ${root}"
# podman warns that the image is not for this machine, which is the point.
podman create --name "${name}" "${image}" >/dev/null 2>"${work_dir}/create.log" ||
  { cat -- "${work_dir}/create.log" >&2; fail "cannot create a container of ${image}"; }
podman export "${name}" | tar -xf - -C "${root}" || fail "cannot export the image's files"
elves=0
while IFS= read -r -d '' file; do
  [[ "$(head -c 4 -- "${file}" | od -An -c | tr -d ' ')" == 177ELF ]] || continue
  machine="$(readelf -h "${file}" | sed -n 's/^ *Machine: *//p')"
  [[ "${machine}" == AArch64 ]] || fail "${file#"${root}"} is for ${machine}"
  elves=$((elves + 1))
done < <(find "${root}" -type f -print0)
((elves > 3)) || fail "only ${elves} ELF files in the image"
echo "ok: all ${elves} programs and libraries of the image are AArch64"

# qemu's -L makes the image the programs' root for every file they open, the loader's libraries
# included; a library the image lacked would come from this machine instead, which the maps of
# the running daemon below would show.
run_emulated() { "${qemu}" -L "${root}" "${root}$1" "${@:2}"; }
run_emulated /usr/bin/ip -V >/dev/null || fail "the image's ip does not run"
[[ "$(run_emulated /usr/bin/sh -c 'echo sh runs')" == "sh runs" ]] || fail "the image's sh does not run"
echo "ok: the image's ip and sh run under ${qemu}"

# Started directly, not through run_emulated, so that the background job is qemu itself.
"${qemu}" -L "${root}" "${root}/usr/sbin/qor-imds" -listen '127.0.0.1:0,[::1]:0' \
  >"${work_dir}/daemon.out" 2>"${work_dir}/daemon.err" &
daemon_pid=$!
started_pids+=("${daemon_pid}")
wait_for_banners "${daemon_pid}" "${work_dir}/daemon.out" 2 "the image's daemon under ${qemu}" "${start_wait}"
foreign="$(awk '$6 ~ /\.so/ { print $6 }' "/proc/${daemon_pid}/maps" | sort -u | grep -v -- "^${root}/")"
[[ -z "${foreign}" ]] || fail "the image's daemon loaded libraries from outside the image: ${foreign//$'\n'/ }"
mapfile -t bases < <(sed -n 's|.*listening on \(http://[^ ]*\).*|\1|p' "${work_dir}/daemon.out")
for base in "${bases[@]}"; do handshake "${base}"; done
echo "ok: the image's daemon, with only the image's loader and libraries, answers the handshake on ${bases[*]}"
# The image's health check, which the DaemonSet's probes run, against that daemon.
for base in "${bases[@]}"; do
  out="$(run_emulated /usr/bin/qor-imds-check -address "${base#http://}" -timeout 10s 2>&1)" ||
    fail "the image's qor-imds-check -address ${base#http://} under ${qemu}: ${out}"
done
echo "ok: the image's qor-imds-check passes against it under ${qemu}: $(head -n 1 <<<"${out}")"
echo "PASS: the arm64 image"
