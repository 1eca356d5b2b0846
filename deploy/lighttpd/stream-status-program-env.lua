-- The programs read no request header, so none reaches them: lighttpd would hand each one on
-- as an HTTP_* variable (the Authorization header's login, cookies, forwarded addresses). This
-- runs once the login has been checked (mod_magnet's physical-path stage comes after mod_auth),
-- so the login still sees every header. Content-Type and Content-Length stay: lighttpd hands
-- them on as CONTENT_TYPE and CONTENT_LENGTH. lighttpd keeps the Host header (it writes
-- HTTP_HOST from the host it checked itself), so HTTP_HOST is the one left.
local headers = lighty.r.req_header
local names = {}
for name in pairs(headers) do
    names[#names + 1] = name
end
for _, name in ipairs(names) do
    local lower = name:lower()
    if lower ~= "content-type" and lower ~= "content-length" then
        headers[name] = nil
    end
end
