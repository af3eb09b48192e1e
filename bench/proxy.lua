-- wrk script: sends absolute-URI (proxy) requests for the URL in $TARGET to
-- the proxy named on the wrk command line. Extra headers given with -H are
-- kept.
local target = os.getenv("TARGET")
local origin = target:match("^http://([^/]+)")

init = function(args)
  wrk.headers["Host"] = origin
end

request = function()
  return wrk.format("GET", target)
end
