#!/usr/bin/env bash
# The Kubernetes manifest, checked offline: the packages of tests/kubernetes/package-lock.json
# installed into a directory of their own (npm ci), then check_manifest.mjs runs there.
# Usage: manifest_test.sh <manifest> <work directory>   (`make test-kubernetes`)
# Exit status: 0 pass, 77 skipped (node or npm missing, or npm cannot install the packages),
# else a failure.
set -u
set -o pipefail
here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
readonly here
[[ $# -eq 2 ]] || { echo "usage: $0 <manifest> <work directory>" >&2; exit 2; }
manifest="$(readlink -f -- "$1")"
work="$2"
skip() {
  echo "SKIP: $*"
  exit 77
}
for tool in node npm; do
  command -v "${tool}" >/dev/null 2>&1 || skip "'${tool}' is not installed (scripts/install-deps kubernetes)"
done
[[ -f "${manifest}" ]] || { echo "FAIL: no manifest at $1" >&2; exit 1; }
mkdir -p -- "${work}" || exit 1
# npm ci starts from nothing each time; the lock file is unchanged, so a copy that matches it
# is kept instead.
if ! cmp -s -- "${here}/package-lock.json" "${work}/package-lock.json" || [[ ! -d "${work}/node_modules" ]]; then
  cp -- "${here}/package.json" "${here}/package-lock.json" "${work}/" || exit 1
  (cd -- "${work}" && npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1) ||
    skip "npm ci could not install the packages: $(tail -n 3 "${work}/npm.log" | tr '\n' ' ')"
fi
cp -- "${here}/check_manifest.mjs" "${work}/" || exit 1
node "${work}/check_manifest.mjs" "${manifest}" || exit 1
echo "PASS: the Kubernetes manifest"
