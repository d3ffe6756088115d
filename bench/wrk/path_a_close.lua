-- Path A, one request per connection: every request says "Connection: close", so the server
-- answers and closes, and wrk connects afresh for the next. This prices accepting, answering and
-- closing a connection, the way most metadata clients (one curl per value) use the daemon.
wrk.method = "GET"
wrk.path = "/latest/meta-data"
wrk.headers["X-aws-ec2-metadata-token"] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"
wrk.headers["Connection"] = "close"
pcall(require, "report")
