#!/usr/bin/env bash
# The container image under podman, in a network namespace this test makes and joins as the
# container's host network: started with every capability dropped but CAP_NET_ADMIN and
# CAP_NET_BIND_SERVICE and a read-only root, it makes the link qor-imds0 with both addresses and
# serves the token handshake on both, its serving process holding no capability; bare
# connections do not count against the rate limit; the image's qor-imds-check, which the
# DaemonSet's probes run, passes against its daemon; a stop (SIGTERM) deletes
# the link, so does the daemon's own end; a start over a link left behind by a killed container
# takes it over. The image's files are root's, none writable by anyone else, none setuid.
# Prints the time from `podman run` to serving and the image's size.
#
# Usage: image_test.sh <image> (`make test-image` builds localhost/qor-imds:<version> and runs this)
# Exit status: 0 pass, 77 skipped (not root, a tool missing, podman cannot run a container
# here), else a failure.
#
# Nothing here touches this machine's own network namespace: the links and addresses are made
# by the daemon inside the test's namespace, which `ip netns add` names qor-img-<pid>. The kernel
# may lack the dummy link type; the test then runs a derived image of its own, the image plus
# tests/e2e/ip_dummy_wrapper.sh as /usr/local/sbin/ip (and bash, which the wrapper needs).
set -u
set -o pipefail
here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
readonly here
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

readonly name="qor-img-$$"
readonly netns_path="/run/netns/${name}"
readonly v4_base="http://${v4_host}"
readonly v6_base="http://[${v6_host}]"
# CAP_NET_BIND_SERVICE (10) and CAP_NET_ADMIN (12): the container's bounding set, which a
# daemon without CAP_SETPCAP cannot shrink.
readonly container_caps="0000000000001400"
# Bounds of every wait, in seconds of the stage's own clock.
readonly start_wait=30
readonly stop_wait=20

[[ $# -eq 1 ]] || { echo "usage: $0 <image>" >&2; exit 2; }
image="$1"
[[ "$(id -u)" -eq 0 ]] || skip "needs root to make a network namespace and run podman (uid $(id -u))"
need_tools podman ip curl tar
podman image exists "${image}" || fail "no image ${image} (make image builds it)"

test_image=""
netns_made=""
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-image-test.XXXXXX")" || fail "cannot make a work directory"
# shellcheck disable=SC2317  # reached through the EXIT trap
cleanup() {
  podman rm --force --time 0 "${name}" >/dev/null 2>&1
  [[ -n "${test_image}" ]] && podman image rm --force "${test_image}" >/dev/null 2>&1
  [[ -n "${netns_made}" ]] && ip netns delete "${name}" 2>/dev/null
  rm -rf -- "${work_dir}"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# podman's default limits ask for more open files and processes than a container engine without
# CAP_SYS_RESOURCE may grant; the open files are the unit's LimitNOFILE= (or as many as this
# machine allows), the processes a few thousand, plenty for a daemon of at most five threads and
# one `ip` child.
nofile="$(ulimit -Hn)"
[[ "${nofile}" == unlimited || "${nofile}" -gt 524800 ]] && nofile=524800
limits=(--ulimit "nofile=${nofile}:${nofile}" --ulimit nproc=32768:32768)
# The runtime: podman's default, else runc (crun refuses a cgroup v1 and v2 hybrid).
runtime=()
probe_log="${work_dir}/probe.log"
for candidate in default runc; do
  [[ "${candidate}" == default ]] && try=() || try=(--runtime "${candidate}")
  if podman "${try[@]}" run --rm --network none "${limits[@]}" --entrypoint /usr/sbin/qor-imds \
       "${image}" -h >"${probe_log}" 2>&1; then
    runtime=("${try[@]}")
    break
  fi
  runtime=(none)
done
[[ "${runtime[*]:-}" == none ]] &&
  skip "podman cannot run a container here: $(tail -n 1 "${probe_log}")"
echo "podman runs containers here${runtime[*]:+ with ${runtime[*]}}"

# --- the image itself ---------------------------------------------------------------------------

config="$(podman image inspect --format '{{json .Config.Entrypoint}} {{json .Config.Cmd}} {{.Config.StopSignal}} {{.Config.User}}' "${image}")"
[[ "${config}" == '["/usr/lib/qor-imds/entrypoint"] null '@(SIGTERM|15)' ' ]] ||
  fail "the image's entry point, command, stop signal and user: ${config}"
podman image inspect --format '{{range .Config.Env}}{{println .}}{{end}}' "${image}" |
  grep -qx 'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' ||
  fail "the image sets no PATH"
echo "ok: the image runs /usr/lib/qor-imds/entrypoint as root, stops with SIGTERM, sets PATH"

podman create --name "${name}" "${runtime[@]}" "${image}" >/dev/null || fail "cannot create a container of ${image}"
podman export "${name}" | tar -tvf - >"${work_dir}/files" || fail "cannot export the image's files"
podman rm --force "${name}" >/dev/null
# Owner, group and mode of every entry: directories 0755, programs (and the loader) 0755, the
# rest 0644, links; all root's; nothing else (no setuid, no file writable but by root).
bad="$(awk '$2 != "root/root" && $2 != "0/0" { print "owner " $2 ": " $6; next }
  $1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--|lrwxrwxrwx)$/ { print "mode " $1 ": " $6 }' "${work_dir}/files")"
[[ -z "${bad}" ]] || fail "files of the image that are not root's and read-only to others:"$'\n'"${bad}"
for want in usr/sbin/qor-imds usr/bin/qor-imds-check usr/bin/ip usr/bin/dash usr/lib/qor-imds/entrypoint \
            usr/share/doc/qor-imds/copyright usr/share/doc/libc6/copyright; do
  grep -qE "^-[^ ]+ [^ ]+ +[0-9]+ [^ ]+ [^ ]+ \\./${want}\$|^-.* ${want}\$" "${work_dir}/files" || fail "the image lacks ${want}"
done
echo "ok: $(grep -c '^-' "${work_dir}/files") files, all root's, read-only to all but root, none setuid; $(podman image inspect --format '{{.Size}}' "${image}") bytes"

# --- the namespace and the image the test runs --------------------------------------------------

outer_netns="$(readlink /proc/self/ns/net)" || fail "cannot read /proc/self/ns/net"
ip netns add "${name}" || skip "'ip netns add' is not permitted here"
netns_made=1
[[ "$(ip netns exec "${name}" readlink /proc/self/ns/net)" != "${outer_netns}" ]] ||
  fail "the namespace ${name} is this machine's own"
in_ns() { ip netns exec "${name}" "$@"; }
in_ns ip link set lo up || fail "cannot bring lo up in ${name}"
# No neighbour exists here to probe for, and a tentative IPv6 address could not be bound.
for knob in all default; do
  in_ns sh -c "echo 0 >/proc/sys/net/ipv6/conf/${knob}/accept_dad" ||
    fail "cannot turn off duplicate-address detection in ${name}"
done
curl_prefix=(ip netns exec "${name}")

run_image="${image}"
run_env=()
if in_ns ip link add qor-probe0 type dummy 2>/dev/null; then
  in_ns ip link del qor-probe0
  echo "the kernel has the dummy link type: the image runs as it is"
else
  context="${work_dir}/context"
  install -D -m 0755 -- "${here}/../e2e/ip_dummy_wrapper.sh" "${context}/rootfs/usr/local/sbin/ip" ||
    fail "cannot copy the wrapper"
  # bash and the two programs the wrapper calls, with the libraries they load, from this machine.
  for program in bash env readlink; do
    file="$(readlink -f -- "$(command -v "${program}")")"
    install -D -m 0755 -- "${file}" "${context}/rootfs/usr/bin/${program}" || fail "cannot copy ${file}"
    while read -r library; do
      install -D -m 0644 -- "${library}" "${context}/rootfs/usr${library#/usr}" ||
        fail "cannot copy ${library}"
    done < <(ldd "${file}" | awk '$3 ~ /^\// { print $3 }')
  done
  printf 'FROM %s\nCOPY rootfs/ /\n' "${image}" >"${context}/Containerfile"
  test_image="localhost/qor-imds-test-$$:latest"
  podman build --quiet --pull=never --tag "${test_image}" "${context}" >"${work_dir}/build.log" 2>&1 ||
    { cat "${work_dir}/build.log" >&2; fail "cannot build the derived image"; }
  run_image="${test_image}"
  run_env=(--env QOR_REAL_IP=/usr/bin/ip --env "QOR_NETNS_OUTER=${outer_netns}")
  echo "the kernel has no dummy link type: the test runs ${test_image}, the image with ip_dummy_wrapper.sh as /usr/local/sbin/ip"
fi

# --- the checks ---------------------------------------------------------------------------------

container_pid() { podman inspect --format '{{.State.Pid}}' "${name}" 2>/dev/null; }
# The daemon: the entry point's child.
daemon_pid() {
  local pid
  pid="$(container_pid)"
  [[ "${pid}" =~ ^[1-9][0-9]*$ ]] && cat "/proc/${pid}/task/${pid}/children" 2>/dev/null | awk '{ print $1 }'
}
link_addresses() {
  in_ns ip -o addr show dev "${link_name}" 2>/dev/null | awk '$4 !~ /^fe80:/ { print $4 }' | sort | paste -sd' ' -
}
has_link() { in_ns ip link show dev "${link_name}" >/dev/null 2>&1; }

# Waits until both addresses accept a connection (which counts as no request), at most
# start_wait seconds; fails at once if the container ends first.
wait_serving() {
  local deadline=$((SECONDS + start_wait)) state
  while ((SECONDS < deadline)); do
    if in_ns bash -c "exec 3<>/dev/tcp/${v4_host}/80 && exec 4<>/dev/tcp/${v6_host}/80" 2>/dev/null; then
      return 0
    fi
    state="$(podman inspect --format '{{.State.Status}}' "${name}" 2>/dev/null)"
    [[ "${state}" == running || "${state}" == created || "${state}" == configured ]] ||
      { podman logs "${name}" >&2; fail "the container is ${state:-gone} before it served"; }
    sleep 0.01
  done
  podman logs "${name}" >&2
  fail "the container was not serving on both addresses within ${start_wait} s"
}

# Waits until the container has exited, at most stop_wait seconds, and prints its status.
wait_exited() {
  local deadline=$((SECONDS + stop_wait))
  while ((SECONDS < deadline)); do
    [[ "$(podman inspect --format '{{.State.Status}}' "${name}")" == exited ]] && {
      podman inspect --format '{{.State.ExitCode}}' "${name}"
      return 0
    }
    sleep 0.05
  done
  fail "the container did not exit within ${stop_wait} s"
}

# serving_checks LABEL BASE...: the link, the handshake on each base, the daemon's capabilities.
serving_checks() {
  local label="$1" got daemon base
  shift
  got="$(link_addresses)"
  [[ "${got}" == "169.254.169.254/32 fd00:ec2::254/128" ]] ||
    fail "${label}: addresses on ${link_name}: '${got}', want 169.254.169.254/32 and fd00:ec2::254/128"
  [[ "$(in_ns ip -o link show dev "${link_name}")" =~ [\<,]UP[,\>] ]] || fail "${label}: ${link_name} is not up"
  for base in "$@"; do handshake "${base}"; done
  daemon="$(daemon_pid)"
  [[ "${daemon}" =~ ^[1-9][0-9]*$ ]] || fail "${label}: no daemon process under the entry point"
  [[ "$(cat "/proc/${daemon}/comm")" == qor-imds ]] || fail "${label}: the entry point's child is $(cat "/proc/${daemon}/comm")"
  expect_no_capabilities "${daemon}" "${container_caps}" "${label}: the serving daemon (uid 0)"
  # The entry point keeps the container's two capabilities for -deinit, and nothing more.
  got="$(sed -n 's/^CapEff:[[:space:]]*//p' "/proc/$(container_pid)/status")"
  [[ "${got}" == "${container_caps}" ]] || fail "${label}: the entry point has CapEff ${got}, want ${container_caps}"
  grep -q ' / / ro[, ]' "/proc/${daemon}/mountinfo" || fail "${label}: the container's root is not read-only"
  echo "ok: ${label}: ${link_name} with both addresses, the handshake on $*, the daemon without capabilities, a read-only root"
}

run=(podman "${runtime[@]}" run --detach --name "${name}" --network "ns:${netns_path}"
  --cap-drop=all --cap-add=NET_ADMIN --cap-add=NET_BIND_SERVICE --read-only "${limits[@]}" "${run_env[@]}"
  "${run_image}")

# 1. Start: from `podman run` to serving.
started_ns="$(date +%s%N)"
"${run[@]}" >/dev/null || fail "podman run failed"
wait_serving
ready_ms=$((($(date +%s%N) - started_ns) / 1000000))
echo "the container was serving ${ready_ms} ms after podman run"

# 2. Bare connections count against no allowance: many of them,
# then five requests from the same address (the host's own), none of which may be refused. (Had
# the connections counted, the requests in their second would be answered 429.)
for ((i = 0; i < 20; i++)); do
  in_ns bash -c "exec 3<>/dev/tcp/${v4_host}/80" || fail "bare connection ${i} refused"
done
for ((i = 0; i < 5; i++)); do
  http "${v4_base}/"
  expect_http "GET / ${i} after 20 bare connections" 200 ""
done
echo "ok: 20 bare connections and then 5 requests from one address: none refused"

# The check in the image, as the DaemonSet's probes run it: it passes on both addresses, though
# the host's IPv4 address has just used up its second, since it connects from loopback
# addresses of its own.
for address in "${v4_host}:80" "[${v6_host}]:80"; do
  out="$(podman exec "${name}" /usr/bin/qor-imds-check -address "${address}" 2>&1)" ||
    fail "qor-imds-check -address ${address} in the image failed: ${out}"
  [[ "${out}" == "ok: qor-imds answers on ${address} ("* && "${out}" == *"a loopback address of the check's own"* ]] ||
    fail "qor-imds-check -address ${address} in the image: ${out}"
done
echo "ok: qor-imds-check in the image passes on both addresses: $(head -n 1 <<<"${out}")"

# Those five requests were the second's whole allowance of the IPv4 address, so this start's
# handshake is on the IPv6 address only; the start over the link below speaks both.
serving_checks "first start" "${v6_base}"

# 3. A stop sends SIGTERM to the entry point, which passes it on and then runs -deinit.
stop_started=${SECONDS}
podman stop --time "${stop_wait}" "${name}" >/dev/null || fail "podman stop failed"
status="$(wait_exited)"
[[ "${status}" == 143 ]] || fail "after stop: exit status ${status}, want 143 (the daemon's SIGTERM)"
((SECONDS - stop_started < stop_wait)) || fail "the stop took the whole grace period"
has_link && fail "${link_name} is still there after podman stop"
echo "ok: podman stop: the daemon ended by SIGTERM, status 143, ${link_name} gone"

# 4. The daemon's own end (SIGKILL to it alone): the entry point still deletes the link.
podman start "${name}" >/dev/null || fail "podman start failed"
wait_serving
daemon="$(daemon_pid)"
kill -s KILL "${daemon}" || fail "cannot kill the daemon ${daemon}"
status="$(wait_exited)"
[[ "${status}" == 137 ]] || fail "after the daemon's SIGKILL: exit status ${status}, want 137"
has_link && fail "${link_name} is still there after the daemon was killed"
echo "ok: the daemon killed: the container ends with its status 137, ${link_name} gone"

# 5. The whole container killed: no -deinit runs and the link stays; the next start takes it over.
podman start "${name}" >/dev/null || fail "podman start failed"
wait_serving
podman kill --signal KILL "${name}" >/dev/null || fail "podman kill failed"
wait_exited >/dev/null
has_link || fail "${link_name} is gone after a SIGKILL of the whole container; nothing should have deleted it"
[[ "$(link_addresses)" == "169.254.169.254/32 fd00:ec2::254/128" ]] || fail "the link left behind lacks its addresses"
podman start "${name}" >/dev/null || fail "podman start over the existing link failed"
wait_serving
serving_checks "start over the link left behind" "${v4_base}" "${v6_base}"
podman stop --time "${stop_wait}" "${name}" >/dev/null || fail "podman stop failed"
wait_exited >/dev/null
has_link && fail "${link_name} is still there after the last stop"
echo "ok: a start over the link a killed container left behind serves, and its stop deletes it"
grep -F -- '-deinit failed' < <(podman logs "${name}" 2>&1) && fail "the entry point reported a failed -deinit"

echo "PASS: the container image under podman"
