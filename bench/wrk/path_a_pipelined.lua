-- Path A pipelined: each write carries 8 of path A's requests, and the next batch goes only
-- when all 8 answers are in, so a server that answers a batch in one write is rewarded.
local token = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"
local depth = 8
local batch

function init(args)
  local one = wrk.format("GET", "/latest/meta-data", { ["X-aws-ec2-metadata-token"] = token })
  batch = string.rep(one, depth)
end

function request()
  return batch
end

pcall(require, "report")
