-- Password guesses from one client address at the pace nginx's limit_req allows: each request
-- to a login's URLs takes a token from its address's bucket before the login is checked, and
-- with none left it is answered 429 without a look at the password. A bucket holds 20 and
-- refills at 5 a second, so 300 guesses take a minute; the status page (6 requests when it
-- opens, then one every 2 s) never runs one dry. Right logins count as well, as in nginx.
-- mod_magnet runs it for the URLs of stream-status-login.conf and stream-metrics-login.conf.
local rate, burst = 5, 20
-- Addresses with a full bucket are forgotten every so often, so the table holds only the
-- addresses of the last minute or so.
local sweep_every, sweep_over = 60, 10000

-- mod_magnet runs the script in a fresh environment each time; the buckets live in the
-- script's own Lua state (lighttpd serves from one process), under _G.
local state = _G.stream_status_buckets
if state == nil then
    state = { buckets = {}, count = 0, swept = os.time() }
    _G.stream_status_buckets = state
end

local function sweep(now)
    for address, bucket in pairs(state.buckets) do
        if bucket.tokens + (now - bucket.at) * rate >= burst then
            state.buckets[address] = nil
            state.count = state.count - 1
        end
    end
    state.swept = now
end

local now = os.time()
if now - state.swept >= sweep_every or state.count > sweep_over then
    sweep(now)
end

local address = lighty.r.req_attr["request.remote-addr"]
local bucket = state.buckets[address]
if bucket == nil then
    bucket = { tokens = burst, at = now }
    state.buckets[address] = bucket
    state.count = state.count + 1
end
bucket.tokens = math.min(burst, bucket.tokens + (now - bucket.at) * rate)
bucket.at = now
if bucket.tokens < 1 then
    return 429
end
bucket.tokens = bucket.tokens - 1
