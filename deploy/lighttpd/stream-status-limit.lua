-- Password guesses from one client (an IPv4 address, an IPv6 /64) at the pace nginx's limit_req
-- allows: each request to a login's URLs takes a token from its client's bucket before the login is
-- checked, and with none left it is answered 429 without a look at the password. A bucket holds 20
-- and refills at 5 a second, so 300 guesses take a minute; the status page (6 requests when it
-- opens, then one every 2 s) never runs one dry. Right logins count as well, as in nginx.
-- mod_magnet runs it for the URLs of stream-status-login.conf and stream-metrics-login.conf.
local rate, burst = 5, 20
-- Clients with a full bucket are forgotten every so often, so the table holds only the
-- clients of the last minute or so.
local sweep_every, sweep_over = 60, 10000
-- The buckets count time on the boot clock (/proc/uptime, in hundredths of a second), which
-- only goes forward: on the wall clock a step back of an hour would refuse every address it
-- knows for that hour, and a step forward would refill every bucket at once. mod_magnet offers
-- the wall clock alone. Without /proc (a chroot) the wall clock is used, never backward.
local uptime_file, wall_clock = "/proc/uptime", os.time

-- mod_magnet runs the script in a fresh environment each time; the buckets live in the
-- script's own Lua state (lighttpd serves from one process), under _G.
local state = _G.stream_status_buckets
if state == nil then
    state = { buckets = {}, count = 0, last = 0 }
    _G.stream_status_buckets = state
end

-- Hundredths of a second, never less than the last time read.
local function clock()
    local now
    local file = io.open(uptime_file)
    if file ~= nil then
        local seconds, hundredths = file:read("l"):match("^(%d+)%.(%d%d)")
        file:close()
        now = tonumber(seconds) * 100 + tonumber(hundredths)
    else
        now = wall_clock() * 100
    end
    if now < state.last then
        now = state.last
    end
    state.last = now
    return now
end

-- Tokens are counted in hundredths, so that a client at exactly the rate gets a whole token
-- each time and no rounding refuses it.
local function refilled(bucket, now)
    return math.min(burst * 100, bucket.credit + (now - bucket.at) * rate)
end

local function sweep(now)
    for client, bucket in pairs(state.buckets) do
        if refilled(bucket, now) >= burst * 100 then
            state.buckets[client] = nil
            state.count = state.count - 1
        end
    end
    state.swept = now
end

-- The groups of a text form of an IPv6 address, in order.
local function groups_of(text)
    local groups = {}
    for group in text:gmatch("[^:]+") do
        groups[#groups + 1] = group
    end
    return groups
end

-- The key of an address's bucket: an IPv4 address itself (and so one mapped into IPv6), an
-- IPv6 address its /64, as "a:b:c:d::/64". A host picks any address of its /64 at will: a
-- bucket per address would give it 2^64 of them (a new address for each guess checked 14,635
-- passwords a minute). Any spelling is taken: "::" anywhere, leading zeros, capitals, a
-- trailing IPv4 part, a zone. Text that is no address stays its own key.
local function client_of(address)
    if not address:find(":", 1, true) then
        return address
    end
    address = address:match("^[^%%]*"):lower()
    local mapped = address:match("^::ffff:(%d+%.%d+%.%d+%.%d+)$")
    if mapped ~= nil then
        return mapped
    end
    -- A trailing IPv4 part holds the last two groups.
    address = address:gsub("(%d+)%.(%d+)%.(%d+)%.(%d+)$", function(a, b, c, d)
        return string.format("%x:%x", a * 256 + b, c * 256 + d)
    end)
    local head, tail = address:match("^(.-)::(.*)$")
    local groups = groups_of(head or address)
    if head ~= nil then
        local after = groups_of(tail)
        for _ = 1, 8 - #groups - #after do
            groups[#groups + 1] = "0"
        end
        table.move(after, 1, #after, #groups + 1, groups)
    end
    local network = {}
    for index = 1, 4 do
        local value = groups[index] and groups[index]:match("^%x%x?%x?%x?$") and
            tonumber(groups[index], 16)
        if not value then
            return address
        end
        network[index] = string.format("%x", value)
    end
    return table.concat(network, ":") .. "::/64"
end

local now = clock()
state.swept = state.swept or now
if now - state.swept >= sweep_every * 100 or state.count > sweep_over then
    sweep(now)
end

local client = client_of(lighty.r.req_attr["request.remote-addr"])
-- The login log writes the key where fail2ban reads the client, so that it counts and bans an
-- IPv6 guesser by its /64 too. It reaches the programs' environment as well: the client's
-- address is there already (REMOTE_ADDR), and they read neither.
lighty.r.req_env["STREAM_STATUS_CLIENT"] = client
local bucket = state.buckets[client]
if bucket == nil then
    bucket = { credit = burst * 100, at = now }
    state.buckets[client] = bucket
    state.count = state.count + 1
end
bucket.credit = refilled(bucket, now)
bucket.at = now
if bucket.credit < 100 then
    return 429
end
bucket.credit = bucket.credit - 100
