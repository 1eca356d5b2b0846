-- Every answer over HTTPS, lighttpd's own too (its 400, 413, 501, redirects and 401s, which
-- come before or without mod_setenv's headers), tells the browser to use nothing but HTTPS for
-- this name for a year (HSTS: the certificate must be one the browsers trust, docs/deploy.md)
-- and not to guess types. mod_magnet runs it as each answer starts (lighttpd.conf).
local r = lighty.r
if r.req_attr["uri.scheme"] == "https" then
    r.resp_header["Strict-Transport-Security"] = "max-age=31536000"
    r.resp_header["X-Content-Type-Options"] = "nosniff"
end
