-- Path A: a token-guarded path with a well-formed token that was never issued (43 base64url
-- characters), so the daemon checks the header pair, hashes the token, misses the store and
-- answers 401. Run with LUA_PATH="bench/wrk/?.lua;;" so that report.lua is found.
wrk.method = "GET"
wrk.path = "/latest/meta-data"
wrk.headers["X-aws-ec2-metadata-token"] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"
pcall(require, "report")
