-- The programs read no request header, so none reaches them: lighttpd would hand each one on
-- as an HTTP_* variable (the Authorization header's login, cookies, forwarded addresses). This
-- runs once the login has been checked (mod_magnet's physical-path stage comes after mod_auth),
-- so the login still sees every header. Content-Type stays (lighttpd hands it on as CONTENT_TYPE).
-- lighttpd keeps three headers whatever mod_magnet does and hands them on as well, none of them
-- a secret: HTTP_HOST (the host it checked itself), HTTP_CONNECTION and HTTP_CONTENT_LENGTH.
local headers = lighty.r.req_header
local names = {}
for name in pairs(headers) do
    names[#names + 1] = name
end
for _, name in ipairs(names) do
    if name:lower() ~= "content-type" then
        headers[name] = nil
    end
end
