-- A flood of logins for the benchmark account, wrong and right passwords in turn, counted by
-- status so that the run shows how many were answered, refused or shed.
local password = os.getenv("BENCH_PASSWORD")
local threads = {}
local n = 0

function setup(thread)
    table.insert(threads, thread)
end

function init()
    counts = {}
end

function request()
    n = n + 1
    local pw = (n % 2 == 0) and password or "not-the-password"
    local body = string.format('{"username":"%s","password":"%s"}', os.getenv("BENCH_USER"), pw)
    return wrk.format("POST", "/api/auth/login", {["Content-Type"] = "application/json"}, body)
end

function response(status)
    counts[status] = (counts[status] or 0) + 1
end

function done(summary)
    local total = {}
    for _, t in ipairs(threads) do
        for status, c in pairs(t:get("counts")) do total[status] = (total[status] or 0) + c end
    end
    local parts = {}
    for status, c in pairs(total) do table.insert(parts, string.format('"%d":%d', status, c)) end
    io.write(string.format('{"rps":%.2f,"statuses":{%s}}\n',
                           summary.requests / (summary.duration / 1e6), table.concat(parts, ",")))
end
