-- GET /api/users as the administrator: Auth (one Redis GET), AdminOnly, one MySQL read.
dofile(os.getenv("BENCH_DIR") .. "/report.lua")
wrk.method = "GET"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
done = report
