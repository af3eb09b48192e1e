-- wrk script: sends absolute-URI (proxy) requests for the path and port of
-- the URL in $TARGET, each to the next of $HOSTS host names
-- www.d<i>.example (i from 0), in turn, with a Host line to match. Each
-- wrk thread starts at a host of its own. Extra headers given with -H are
-- kept.
local target = os.getenv("TARGET")
local port, path = target:match("^http://[^/:]+:(%d+)(/.*)$")
local hosts = tonumber(os.getenv("HOSTS") or "1000")
local counter = 0

setup = function(thread)
  thread:set("first", math.random(0, hosts - 1))
end

init = function(args)
  counter = first or 0
end

request = function()
  local authority = "www.d" .. (counter % hosts) .. ".example:" .. port
  counter = counter + 1
  wrk.headers["Host"] = authority
  return wrk.format("GET", "http://" .. authority .. path)
end
