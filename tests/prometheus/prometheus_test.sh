#!/usr/bin/env bash
# The metrics as Prometheus itself takes them (make test-prometheus):
# 1. the alert rules: `promtool check rules`, `promtool test rules` with rules_test.yml beside
#    this script, and every metric name they use one that the daemon writes; the example
#    configuration, `promtool check config`;
# 2. Debian's Prometheus server, started here with a configuration and a data directory of this
#    test's own in a temporary directory, listening on 127.0.0.1 at a port the kernel picks (never
#    the system's service, never its data directory), loading the rules; it scrapes a target on
#    loopback, and what its HTTP API then gives back is what the target sent: every series with
#    its value, and every scrape, in turn;
# 3. the daemon part: the daemon itself with QOR_IMDS_METRICS on loopback, scraped the same way
#    after a known mix of requests, its counters stored as counted (daemon_part, below).
# The stand-in target of part 2 is metrics_target (tests/testing/tools), which writes the
# daemon's families with the metrics module itself. Everything this starts is ended by its PID,
# and the temporary directory removed; the system's Prometheus data is left as it was.
#
# Usage: prometheus_test.sh <metrics_target> <qor-imds> <work directory>
# Exit status: 0 pass, 77 skipped (promtool, prometheus, curl or jq missing, or Prometheus
# cannot run here), anything else a failure (the check named, with the logs).
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
readonly here
readonly root="${here}/../.."
readonly rules="${root}/deploy/prometheus/qor-imds-rules.yml"
readonly example_config="${root}/deploy/prometheus/prometheus.yml"
readonly system_data=/var/lib/prometheus
# How long any one wait of this test may take, in seconds; and how long the stand-in serves.
readonly wait_limit=30
readonly target_seconds=300

[[ $# -eq 3 ]] || { echo "usage: $0 <metrics_target> <qor-imds> <work directory>" >&2; exit 2; }
target_binary="$(readlink -f -- "$1")"
readonly target_binary
daemon_binary="$(readlink -f -- "$2")"
readonly daemon_binary
work_parent="$3"

work=""
prometheus_pid=""
target_pid=""
daemon_pid=""

skip() {
  echo "SKIP: $*"
  exit 77
}

dump_logs() {
  local log
  [[ -n "${work}" ]] || return 0
  for log in "${work}"/*.log; do
    [[ -s "${log}" ]] || continue
    echo "----- ${log##*/} -----" >&2
    tail -n 40 -- "${log}" >&2
  done
}

fail() {
  echo "FAIL: $*" >&2
  dump_logs
  exit 1
}

# Ends a process this test started, by its PID: SIGTERM, then SIGKILL if it is still there after
# the wait limit.
end_process() {
  local pid="$1" i
  [[ -n "${pid}" ]] || return 0
  kill -TERM "${pid}" 2>/dev/null || return 0
  for ((i = 0; i < wait_limit * 10; i++)); do
    kill -0 "${pid}" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "${pid}" 2>/dev/null
  wait "${pid}" 2>/dev/null
  return 0
}

cleanup() {
  end_process "${prometheus_pid}"
  end_process "${target_pid}"
  end_process "${daemon_pid}"
  [[ -n "${work}" ]] && rm -rf -- "${work}"
}
trap cleanup EXIT

for tool in promtool prometheus curl jq; do
  command -v "${tool}" >/dev/null 2>&1 || skip "'${tool}' is not installed (scripts/install-deps prometheus)"
done
[[ -x "${target_binary}" ]] || fail "no stand-in target at $1"
[[ -x "${daemon_binary}" ]] || fail "no daemon at $2"
mkdir -p -- "${work_parent}" || fail "cannot make ${work_parent}"
work="$(mktemp -d "$(readlink -f -- "${work_parent}")/prometheus.XXXXXX")" || fail "cannot make a work directory"

# ---- 1. The rules, offline.

promtool check rules "${rules}" >"${work}/check-rules.log" 2>&1 ||
  fail "promtool check rules ${rules}: $(cat "${work}/check-rules.log")"
echo "ok: promtool check rules: $(grep -o '[0-9]* rules found' "${work}/check-rules.log")"
promtool test rules "${here}/rules_test.yml" >"${work}/test-rules.log" 2>&1 ||
  fail "promtool test rules: $(cat "${work}/test-rules.log")"
echo "ok: promtool test rules: every alert fires where it must and nowhere else"
promtool check config "${example_config}" >"${work}/check-config.log" 2>&1 ||
  fail "promtool check config ${example_config}: $(cat "${work}/check-config.log")"
echo "ok: promtool check config: the example configuration"

# Every qor_imds_ and process_ name of the rules (in their expressions and in their texts) is a
# family the daemon writes, or a histogram's series of one.
"${target_binary}" print >"${work}/sent" 2>"${work}/print.log" || fail "metrics_target print failed"
families="$(awk '$1 == "#" && $2 == "TYPE" { print $3 }' "${work}/sent")"
while IFS= read -r name; do
  base="${name%_bucket}"
  base="${base%_sum}"
  base="${base%_count}"
  grep -qxF -e "${name}" -e "${base}" <<<"${families}" ||
    fail "the rules name ${name}, which the daemon does not write"
done < <(grep -oE '\b(qor_imds|process)_[a-z_]+' "${rules}" | sort -u)
echo "ok: every metric the rules name is one the daemon writes"

# ---- 2. A Prometheus server of this test's own.

# The listing of the system's Prometheus data, to be found unchanged at the end; only where no
# other Prometheus runs, which would be writing it.
system_listing() {
  find "${system_data}" -printf '%P %s %T@\n' 2>/dev/null | LC_ALL=C sort
}
others_running() {
  local pid
  for pid in $(pgrep -x prometheus); do
    [[ "${pid}" == "${prometheus_pid}" ]] || return 0
  done
  return 1
}
system_before=""
others_running || system_before="$(system_listing)"

# The scrape configuration: the jobs added so far, one a line ("JOB ADDRESS").
jobs_file="${work}/jobs"
: >"${jobs_file}"
write_config() {
  local job address
  {
    echo "global:"
    echo "  scrape_interval: 1s"
    echo "  scrape_timeout: 1s"
    echo "  evaluation_interval: 1s"
    echo "rule_files:"
    echo "  - '$(readlink -f -- "${rules}")'"
    echo "scrape_configs:"
    while read -r job address; do
      echo "  - job_name: '${job}'"
      echo "    static_configs:"
      echo "      - targets: ['${address}']"
    done <"${jobs_file}"
  } >"${work}/prometheus.yml"
}

# The answer of Prometheus's HTTP API to a GET of PATH with the query parameters given, checked
# to have succeeded.
api=""
api_get() {
  local path="$1" answer
  shift
  local args=()
  for parameter in "$@"; do args+=(--data-urlencode "${parameter}"); done
  answer="$(curl -sS --max-time 5 -G "${args[@]}" "http://${api}${path}")" || return 1
  jq -e '.status == "success"' >/dev/null <<<"${answer}" || return 1
  printf '%s\n' "${answer}"
}

# The series of an instant query, one a line as the text format writes them, less the job and
# instance labels: NAME{LABEL="VALUE",...} VALUE, labels in name order.
query() {
  api_get /api/v1/query "query=$1" | jq -r '.data.result[] |
    .metric.__name__ +
    ([.metric | to_entries[] | select(.key != "__name__" and .key != "job" and .key != "instance")]
      | sort_by(.key)
      | if length == 0 then "" else "{" + (map(.key + "=" + (.value | tojson)) | join(",")) + "}" end)
    + " " + .value[1]'
}

# Waits until the instant query EXPR gives at least one series, for at most the wait limit.
wait_for() {
  local expr="$1" what="$2" i
  for ((i = 0; i < wait_limit * 4; i++)); do
    [[ -n "$(query "${expr}" 2>/dev/null)" ]] && return 0
    kill -0 "${prometheus_pid}" 2>/dev/null || fail "Prometheus ended while waiting for ${what}"
    sleep 0.25
  done
  fail "no ${what} within ${wait_limit} s (${expr})"
}

# Adds the scrape job JOB of the target at ADDRESS, has Prometheus read its configuration again
# (SIGHUP) and waits until the target is up.
add_target() {
  local job="$1" address="$2"
  echo "${job} ${address}" >>"${jobs_file}"
  write_config
  kill -HUP "${prometheus_pid}" || fail "cannot signal Prometheus (PID ${prometheus_pid})"
  wait_for "up{job=\"${job}\"} == 1" "scrape of the job ${job} at ${address}"
  echo "ok: ${job} at ${address} is up"
}

write_config
prometheus --config.file="${work}/prometheus.yml" --storage.tsdb.path="${work}/data" \
  --storage.tsdb.retention.time=1h --web.listen-address=127.0.0.1:0 \
  --web.console.templates="${work}/none" --web.console.libraries="${work}/none" \
  >"${work}/prometheus.log" 2>&1 &
prometheus_pid=$!
for ((i = 0; i < wait_limit * 10; i++)); do
  api="$(sed -n 's/.*msg="Listening on" address=\([0-9.]*:[0-9]*\).*/\1/p' "${work}/prometheus.log" | head -n 1)"
  [[ -n "${api}" ]] && break
  kill -0 "${prometheus_pid}" 2>/dev/null ||
    skip "Prometheus cannot run here: $(tail -n 3 "${work}/prometheus.log" | tr '\n' ' ')"
  sleep 0.1
done
[[ -n "${api}" ]] || fail "Prometheus listens nowhere after ${wait_limit} s"
[[ "${api}" == 127.0.0.1:* && "${api}" != 127.0.0.1:9090 ]] ||
  fail "Prometheus listens on ${api}, not on a port of its own on loopback"
for ((i = 0; i < wait_limit * 10; i++)); do
  curl -sf --max-time 2 "http://${api}/-/ready" >/dev/null && break
  sleep 0.1
done
curl -sf --max-time 2 "http://${api}/-/ready" >/dev/null || fail "Prometheus on ${api} is not ready"
echo "ok: Prometheus (PID ${prometheus_pid}) serves its API on ${api}, its data in a directory of its own"

# The rules as Prometheus itself loads them, each evaluated (once a second) without an error.
rule_count="$(grep -o '[0-9]* rules found' "${work}/check-rules.log" | cut -d' ' -f1)"
for ((i = 0; i < wait_limit * 4; i++)); do
  rules_state="$(api_get /api/v1/rules | jq -r '[.data.groups[].rules[]] |
    "\(length) rules, \([.[] | select(.health == "ok")] | length) evaluated, \([.[] | select(.health == "err")] | length) failing"')"
  [[ "${rules_state}" == "${rule_count} rules, ${rule_count} evaluated, 0 failing" ]] && break
  [[ "${rules_state}" == *", 0 failing" ]] || break
  sleep 0.25
done
[[ "${rules_state}" == "${rule_count} rules, ${rule_count} evaluated, 0 failing" ]] ||
  fail "Prometheus holds the rules as: ${rules_state:-nothing} ($(api_get /api/v1/rules | jq -c '[.data.groups[].rules[] | {name, health, lastError}]'))"
echo "ok: Prometheus loads the ${rule_count} rules and evaluates each without an error"

# The stand-in target.
"${target_binary}" serve "${target_seconds}" >"${work}/target.log" 2>&1 &
target_pid=$!
for ((i = 0; i < wait_limit * 10; i++)); do
  target_address="$(sed -n 's/^listening on //p' "${work}/target.log")"
  [[ -n "${target_address}" ]] && break
  kill -0 "${target_pid}" 2>/dev/null || fail "metrics_target serve ended"
  sleep 0.1
done
[[ -n "${target_address}" ]] || fail "metrics_target listens nowhere"
add_target stand-in "${target_address}"
wait_for 'count_over_time(qor_imds_requests_total{job="stand-in",code="200"}[10m]) >= 3' "three scrapes stored"

# Every series sent is stored with the value sent, and nothing else is, but the scrape's own
# series (up, scrape_*). The count of scrapes and the process's figures change from scrape to
# scrape and are checked below. A scrape that failed (a machine too busy to answer within the
# scrape's second) marks the series stale until the next one, so a missing series is looked
# for again, within the wait limit; a wrong value is wrong at once.
changing='^(process_|qor_imds_requests_total\{code="200"\} )'
grep -v '^#' "${work}/sent" | grep -Ev "${changing}" | LC_ALL=C sort >"${work}/sent.series"
compare_stored() {
  query '{job="stand-in"}' | grep -Ev "${changing}|^(up|scrape_[a-z_]*) " |
    LC_ALL=C sort >"${work}/stored.series" || return 2
  LC_ALL=C join "${work}/sent.series" "${work}/stored.series" | awk '
    $2 + 0 != $3 + 0 { print "  " $1 ": sent " $2 ", stored " $3; bad = 1 }
    END { exit bad }' >"${work}/mismatch" || return 1
  diff <(cut -d' ' -f1 "${work}/sent.series") <(cut -d' ' -f1 "${work}/stored.series") \
    >"${work}/missing" || return 2
}
for ((i = 0; i < wait_limit * 2; i++)); do
  compare_stored
  status=$?
  ((status == 2)) || break
  sleep 0.5
done
((status != 1)) || fail "values stored differ from those sent: $(cat "${work}/mismatch")"
((status != 2)) || fail "the series stored are not those sent: $(cat "${work}/missing")"
echo "ok: all $(wc -l <"${work}/sent.series") series sent are stored, each with the value sent"

# The count of scrapes: each scrape stored in turn, 1, 2, 3, ..., none twice, and none missing
# but those that Prometheus itself reports as failed (up 0).
stored="$(api_get /api/v1/query 'query=qor_imds_requests_total{job="stand-in",code="200"}[10m]' |
  jq -r '.data.result[0].values[][1]' | paste -sd' ' -)"
failed="$(api_get /api/v1/query 'query=up{job="stand-in"}[10m]' |
  jq -r '[.data.result[0].values[][1] | select(. == "0")] | length')"
served="$(grep -c '^served scrape' "${work}/target.log")"
awk -v failed="${failed:-0}" -v served="${served}" '{
    for (i = 1; i <= NF; i++) {
      if ($i != int($i) || $i < 1 || (i > 1 && $i <= $(i - 1))) exit 1
    }
    if (NF < 3 || $NF > served || $NF - NF > failed) exit 1
  }' <<<"${stored}" || fail "scrapes stored as '${stored}' of ${served} served, ${failed} failed"
echo "ok: every scrape stored in turn ($(wc -w <<<"${stored}") of ${served} served, ${failed} failed)"

now="$(date +%s)"
query '{job="stand-in",__name__=~"process_.*"}' >"${work}/process.series"
awk -v now="${now}" '
  { value[$1] = $2 + 0 }
  END {
    if (!(value["process_resident_memory_bytes"] > 0)) { print "no resident memory"; exit 1 }
    if (!(value["process_virtual_memory_bytes"] >= value["process_resident_memory_bytes"])) { print "virtual below resident"; exit 1 }
    if (!(value["process_open_fds"] > 2 && value["process_open_fds"] <= value["process_max_fds"])) { print "descriptors"; exit 1 }
    if (!(value["process_start_time_seconds"] > now - 3600 && value["process_start_time_seconds"] <= now)) { print "start time"; exit 1 }
    if (!("process_cpu_seconds_total" in value)) { print "no CPU time"; exit 1 }
  }' "${work}/process.series" >"${work}/process.check" ||
  fail "the process's figures are not plausible ($(cat "${work}/process.check")): $(cat "${work}/process.series")"
echo "ok: the stand-in's process_* figures are stored and plausible"

# ---- 3. The daemon's own listener.

# The daemon with QOR_IMDS_METRICS, scraped as the stand-in was: started on loopback, added
# with add_target as the job the rules watch, sent a known mix of requests (each client a
# loopback address of its own, so that the rate limit counts them apart), and its counters
# stored as counted. The daemon's window of its rate limit follows a clock this test cannot
# see, so the 429s are those the burst got, whatever their number.
daemon_part() {
  local i metadata="" metrics="" base code
  QOR_IMDS_METRICS=127.0.0.1:0 "${daemon_binary}" -listen 127.0.0.1:0 \
    >"${work}/daemon.out" 2>"${work}/daemon.log" &
  daemon_pid=$!
  for ((i = 0; i < wait_limit * 10; i++)); do
    metadata="$(sed -n 's|.*listening on http://\(127\.0\.0\.1:[0-9]*\).*|\1|p' "${work}/daemon.out")"
    metrics="$(sed -n 's|.*metrics at http://\(127\.0\.0\.1:[0-9]*\).*|\1|p' "${work}/daemon.out")"
    [[ -n "${metadata}" && -n "${metrics}" ]] && break
    kill -0 "${daemon_pid}" 2>/dev/null || fail "the daemon ended: $(cat "${work}/daemon.log")"
    sleep 0.1
  done
  [[ -n "${metadata}" && -n "${metrics}" ]] || fail "the daemon's banners name no listeners"
  add_target qor-imds "${metrics}"

  base="http://${metadata}"
  declare -A answered=()
  # ask SOURCE CURL-ARGUMENTS...: one request from the loopback address SOURCE; its status noted.
  ask() {
    local source="$1"
    shift
    code="$(curl -sS --max-time 5 --interface "${source}" -o "${work}/answer" -w '%{http_code}' "$@")" ||
      fail "curl $* failed"
    answered[${code}]=$((${answered[${code}]:-0} + 1))
  }
  ask 127.0.5.1 -X PUT -H 'X-Token-Ttl-Seconds: 60' "${base}/latest/api/token"
  [[ "${code}" == 200 ]] || fail "no token: ${code}"
  local token
  token="$(cat "${work}/answer")"
  ask 127.0.5.1 -X PUT -H 'X-Token-Ttl-Seconds: 60' "${base}/latest/api/token"
  ask 127.0.5.1 -H "X-Token: ${token}" "${base}/latest/meta-data"
  for i in 1 2 3; do ask "127.0.5.$((i + 1))" "${base}/latest/meta-data"; done
  for i in 1 2; do
    ask 127.0.5.5 -X PUT -H 'X-Token-Ttl-Seconds: 60' -H 'X-Forwarded-For: 192.0.2.1' \
      "${base}/latest/api/token"
  done
  for i in 1 2 3 4 5 6 7; do ask 127.0.5.9 "${base}/"; done
  [[ "${answered[400]:-0}" == 3 && "${answered[403]:-0}" == 2 && "${answered[404]:-0}" == 1 ]] ||
    fail "the daemon answered otherwise than the mix asks: $(declare -p answered)"

  # Once a scrape after the last request is stored, every counter holds what the daemon
  # answered; the durations of the last answers may come a scrape later.
  local total=0
  for code in "${!answered[@]}"; do total=$((total + answered[${code}])); done
  wait_for "qor_imds_request_duration_seconds_count{job=\"qor-imds\"} == ${total}" \
    "the daemon's ${total} answers stored"
  {
    for code in "${!answered[@]}"; do
      echo "qor_imds_requests_total{code=\"${code}\"} ${answered[${code}]}"
    done
    echo "qor_imds_requests_without_token_total 3"
    echo "qor_imds_forwarded_refused_total 2"
    echo "qor_imds_rate_limited_total ${answered[429]:-0}"
    echo "qor_imds_tokens_issued_total 2"
    echo "qor_imds_tokens_live 2"
    echo "qor_imds_tokens_let_go_total 0"
    echo "qor_imds_connections_accepted_total ${total}"
    echo "qor_imds_connections_refused_total{reason=\"address\"} 0"
    echo "qor_imds_connections_refused_total{reason=\"cap\"} 0"
    echo "qor_imds_request_duration_seconds_count ${total}"
  } | LC_ALL=C sort >"${work}/daemon.expected"
  query '{job="qor-imds"}' | LC_ALL=C sort >"${work}/daemon.stored"
  LC_ALL=C join -a 1 -e '(none)' -o 0,1.2,2.2 "${work}/daemon.expected" "${work}/daemon.stored" |
    awk '$2 + 0 != $3 + 0 || $3 == "(none)" { print "  " $1 ": counted " $2 ", stored " $3; bad = 1 }
      END { exit bad }' >"${work}/daemon.mismatch" ||
    fail "the daemon's counters as stored are not what it answered: $(cat "${work}/daemon.mismatch")"
  echo "ok: the daemon's counters are stored as it counted them ($(declare -p answered | sed 's/^declare -A answered=//'))"
  end_process "${daemon_pid}"
  daemon_pid=""
}
daemon_part

# ---- The data went to this test's directory alone.

[[ -n "$(find "${work}/data/wal" -type f -size +0 2>/dev/null)" ]] ||
  fail "Prometheus wrote no write-ahead log into ${work}/data"
for fd in "/proc/${prometheus_pid}"/fd/*; do
  [[ "$(readlink -- "${fd}")" != "${system_data}"* ]] || fail "Prometheus holds ${system_data} open"
done
end_process "${prometheus_pid}"
prometheus_pid=""
end_process "${target_pid}"
target_pid=""
if [[ -n "${system_before}" ]] && ! others_running; then
  [[ "$(system_listing)" == "${system_before}" ]] || fail "${system_data} changed during the test"
  echo "ok: ${system_data} is as it was"
fi
echo "PASS: Prometheus"
