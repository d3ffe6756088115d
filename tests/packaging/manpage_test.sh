#!/usr/bin/env bash
# A manual page is clean mdoc, describes the options in the words of its program's usage text, and
# lists -h under the exit status it gives.
#
# Usage: manpage_test.sh <manual page> <binary>   (qor-imds.8 and qor-imds, qor-imds-check.1 and
# qor-imds-check)
# Exit status: 0 pass, 77 skipped (mandoc missing), anything else a failure (reason printed).
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

[[ $# -eq 2 ]] || { echo "usage: $0 <manual page> <binary>" >&2; exit 2; }
page="$1"
binary="$2"
need_tools mandoc

# mandoc also checks cross-references against the machine's manual index and reports pages
# missing from it; that describes the machine, not this page, so only those lines are dropped,
# and those that name the package's other page, which the machine need not have installed.
lint="$(mandoc -Tlint "${page}" 2>&1)"
status=$?
lint="$(grep -v -e 'mandoc\.db lacks .* entry' \
  -e 'STYLE: referenced manual not found: Xr qor-imds\(-check\)\? [18]\( (.*)\)\?$' <<<"${lint}")"
# Only those lines: anything else mandoc says is about the page.
if [[ -z "${lint}" ]]; then status=0; fi
[[ "${status}" -eq 0 && -z "${lint}" ]] || fail "mandoc -Tlint: status ${status}: ${lint}"
echo "ok: mandoc -Tlint reports nothing"

# Every line of the usage text but its first, blanks squeezed, stands in the rendered page.
squeeze() { tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//'; }
rendered="$(mandoc -Tascii "${page}" | col -b | squeeze)"
usage="$("${binary}" -h 2>&1 >/dev/null)"
[[ -n "${usage}" ]] || fail "the binary printed no usage text"
while IFS= read -r line; do
  want="$(squeeze <<<"${line}")"
  [[ "${rendered}" == *"${want}"* ]] || fail "the page lacks the usage line '${want}'"
done < <(tail -n +2 <<<"${usage}")
echo "ok: the page gives every option in the words of the usage text"

# The status that -h exits with is listed under EXIT STATUS, and says -h: the entry of that
# status, up to the next entry or the end of the list, names it.
"${binary}" -h >/dev/null 2>&1
help_status=$?
help_entry="$(mandoc -Tascii "${page}" | col -b | expand |
  awk -v want="${help_status}" '
    /^EXIT STATUS/ { section = 1; next }
    section && /^[A-Z]/ { exit }
    section && /^     [0-9]+ / { entry = ($1 == want) }
    section && /^$/ { entry = 0 }
    entry { print }')"
[[ -n "${help_entry}" ]] || fail "EXIT STATUS lists no ${help_status}, the status of -h"
[[ "$(squeeze <<<"${help_entry}")" == *"-h "* ]] ||
  fail "EXIT STATUS does not name -h under ${help_status}, its status: ${help_entry}"
echo "ok: EXIT STATUS names -h under ${help_status}"
echo "PASS: the manual page"
