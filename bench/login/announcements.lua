-- GET /api/announcements: the request that a login flood must not crowd out.
dofile(os.getenv("BENCH_DIR") .. "/report.lua")
done = report
