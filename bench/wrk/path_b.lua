-- Path B: the root listing from one client address, so past the first few a second every
-- answer is the rate limiter's 429.
wrk.method = "GET"
wrk.path = "/"
pcall(require, "report")
