-- POST /api/auth/login with the benchmark account's name and password.
dofile(os.getenv("BENCH_DIR") .. "/report.lua")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format('{"username":"%s","password":"%s"}',
                         os.getenv("BENCH_USER"), os.getenv("BENCH_PASSWORD"))
done = report
