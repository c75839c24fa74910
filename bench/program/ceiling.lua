-- The burst's ceiling: wrk, one thread and one connection, posts the
-- burst's bodies to the site stand-in one after the other, in order, each as
-- soon as the previous one is answered, then stops.
--
--   wrk -t1 -c1 -d SECONDS -s ceiling.lua URL/ -- ACCOUNT BODIES COUNT
--
-- ACCOUNT is the form's account part, already encoded
-- ("username=...&password=..."); each line of BODIES is
-- "dataType TAB form-encoded compact JSON" (expect.js --bodies); COUNT is
-- how many lines are posted. Once they are, the thread stops; should wrk ask
-- for a request after that, it gets a GET the site does not count.

local pages = { ranking = "updateranking.php", position = "updatepositions.php", matches = "updatematches.php" }
local account, file, count
local answered = 0
-- wrk asks for a request once more at the thread's start than it writes:
-- the request for the next body is kept until that body has been answered.
local next_index, next_request = 0, nil
local headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }

function init(args)
   account = args[1]
   file = assert(io.open(args[2], "rb"))
   count = tonumber(args[3])
end

function request()
   if answered >= count then
      return wrk.format("GET", wrk.path .. "done", {})
   end
   if next_index ~= answered + 1 then
      local line = file:read("*l")
      if not line then
         count = answered
         return wrk.format("GET", wrk.path .. "done", {})
      end
      local tab = line:find("\t", 1, true)
      local page = pages[line:sub(1, tab - 1)]
      next_index = answered + 1
      next_request = wrk.format("POST", wrk.path .. page, headers, account .. "&data=" .. line:sub(tab + 1))
   end
   return next_request
end

function response(status, headers, body)
   answered = answered + 1
   if answered >= count then
      wrk.thread:stop()
   end
end
