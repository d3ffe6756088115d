-- Shared by the path scripts: prints one line of exact figures that bench/load.py reads.
-- Percentiles are computed here from wrk's histogram (latency(i) gives the i-th distinct latency in
-- µs and its sample count, i = 1..#latency) rather than by latency:percentile(), which in wrk
-- 4.1 sometimes answers 0 for the upper percentiles of a pipelined run. wrk counts every answer
-- that is not 2xx/3xx as a "status" error; all answers here are 401 or 429, so that count is
-- left out.
local function percentiles(latency, wanted)
  local total = 0
  for i = 1, #latency do
    local _, count = latency(i)
    total = total + count
  end
  local found, seen, k = {}, 0, 1
  for i = 1, #latency do
    local value, count = latency(i)
    seen = seen + count
    while k <= #wanted and seen >= math.ceil(total * wanted[k] / 100) do
      found[k] = value
      k = k + 1
    end
    if k > #wanted then break end
  end
  return found, total
end

function done(summary, latency, requests)
  local p, samples = percentiles(latency, { 50, 99 })
  local e = summary.errors
  io.write(string.format(
    "qor-bench requests=%d duration_us=%d p50_us=%d p99_us=%d samples=%d " ..
    "errors_connect=%d errors_read=%d errors_write=%d errors_timeout=%d\n",
    summary.requests, summary.duration, p[1] or -1, p[2] or -1, samples,
    e.connect, e.read, e.write, e.timeout))
end
