-- wrk script for every target of run.sh. The request comes from the
-- environment: BENCH_METHOD, BENCH_BODY (JSON, sent with Content-Type
-- application/json, also on GET), and BENCH_UNIQUE_ID set to a run prefix
-- makes every request carry a fresh "id" (for POST /add-actions).
-- Each answer must be the success envelope; other answers are counted as bad.
local method = os.getenv("BENCH_METHOD") or "GET"
local body = os.getenv("BENCH_BODY")
local unique = os.getenv("BENCH_UNIQUE_ID")

local threads = {}
local tid = 0

function setup(thread)
  tid = tid + 1
  thread:set("tid", tid)
  table.insert(threads, thread)
end

local counter = 0
bad = 0

function init(args)
  wrk.method = method
  if body then
    wrk.headers["Content-Type"] = "application/json"
    wrk.body = body
  end
end

-- Only requests that change need a request function: without one wrk sends
-- the request it built once, and spends no Lua on it.
if unique then
  function request()
    counter = counter + 1
    local id = unique .. "-" .. tid .. "-" .. counter
    return wrk.format(nil, nil, nil, (body:gsub("__ID__", id)))
  end
end

function response(status, headers, text)
  if status ~= 200 or not string.find(text, '"success":true', 1, true) then
    bad = bad + 1
    if bad == 1 then
      io.stderr:write("first bad answer: " .. status .. " " .. string.sub(text, 1, 300) .. "\n")
    end
  end
end

function done(summary, latency, requests)
  local total_bad = 0
  for _, t in ipairs(threads) do
    total_bad = total_bad + t:get("bad")
  end
  local e = summary.errors
  io.write(string.format("BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d errors=%d bad=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout, total_bad))
end
