-- Shared by the scenarios: one line of JSON with the rate, the 99th percentile and the failures,
-- so that the run script need not parse wrk's text summary.
function report(summary, latency)
    local seconds = summary.duration / 1e6
    local e = summary.errors
    io.write(string.format(
        '{"rps":%.2f,"p99_ms":%.3f,"requests":%d,"non2xx":%d,"socket_errors":%d}\n',
        summary.requests / seconds, latency:percentile(99.0) / 1000, summary.requests,
        e.status, e.connect + e.read + e.write + e.timeout))
end
