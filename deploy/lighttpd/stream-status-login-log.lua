-- stream-status-program-env.lua took the Authorization header away before the program ran;
-- the login log's condition looks for it when the request is done. A request that passed the
-- login (mod_auth set REMOTE_USER) gets a stand-in back at the start of its answer, so it is
-- still a line of the login log. The log's format does not print the header.
local r = lighty.r
if r.req_env["REMOTE_USER"] ~= nil and r.req_header["Authorization"] == nil then
    r.req_header["Authorization"] = "taken away before the program ran"
end
