-- stream-status-program-env.lua took the Authorization header away before the program ran;
-- the login log's condition looks for it when the request is done. A request that passed the
-- login (mod_auth set REMOTE_USER) gets a stand-in back at the start of its answer, so it is
-- still a line of the login log. The log's format does not print the header. A REMOTE_USER
-- that mod_openssl set from a client certificate (AUTH_TYPE SSL_CLIENT_VERIFY, the scraper's
-- on the HTTPS port) is no login: such a request without a login is not a refused guess.
local r = lighty.r
if r.req_env["REMOTE_USER"] ~= nil and r.req_env["AUTH_TYPE"] ~= "SSL_CLIENT_VERIFY"
    and r.req_header["Authorization"] == nil then
    r.req_header["Authorization"] = "taken away before the program ran"
end
