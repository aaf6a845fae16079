-- wrk script: keep-alive POSTs of the /settings form in SETTINGS_FORM; prints
-- one machine-readable line that bench/http-settings reads.
wrk.method = "POST"
wrk.body = os.getenv("SETTINGS_FORM")
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

done = function(summary, latency, requests)
    local errors = summary.errors
    io.write(string.format("RESULT %d %d %.1f %.1f %.1f %.1f %d\n",
        summary.requests, summary.duration,
        latency:percentile(50), latency:percentile(90), latency:percentile(99),
        latency.max,
        errors.connect + errors.read + errors.write + errors.status + errors.timeout))
end
