-- Keeps notes in notes.db: in the folder given as the first argument, or in
-- the default folder.  Run: luajit notes.lua [FOLDER]
local ffi = require("ffi")

-- ffi.cdef takes plain declarations, not quorvel.h itself (it has #include
-- and macros): declare the functions by hand, or pass it the header as
-- `cc -E -P` prints it.  bool is C's one-byte bool, the count int64_t.
ffi.cdef[[
bool SetDBPath(const char *name);
bool SetCustomPath(const char *folder);
const char *GetDBPath(void);
bool CreateTableinDB(const char *sql);
bool UpdateValueinDB(const char *sql);
int64_t CountRowsinDB(const char *sql);
const char *GetDateTimeOfDB(const char *sql);
const char *GetDATAfromDB(const char *sql);
bool QuorvelBindText(int index, const char *value);
bool QuorvelBindInteger(int index, int64_t value);
bool QuorvelBindReal(int index, double value);
bool QuorvelBindNull(int index);
void QuorvelClearBindings(void);
]]
local q = ffi.load(os.getenv("QUORVEL_LIBRARY") or "libquorvel.so.2")

-- A returned text is the library's until this thread's next call of the
-- same function: ffi.string copies it into a Lua string.
local function path() return ffi.string(q.GetDBPath()) end

-- CountRowsinDB gives an int64_t cdata: compare it as one, and print it
-- without tostring's "LL" suffix.
local function int64_text(n) return (tostring(n):gsub("LL$", "")) end

local function fail(message)
  io.stderr:write(message, "\n")
  os.exit(1)
end

-- Inserts TEXT as a value bound to the ?, never spliced into the SQL: the
-- value is this thread's, for its next data call only.
local function insert(text)
  return q.QuorvelBindText(1, text) and q.UpdateValueinDB("INSERT INTO notes VALUES (?);")
end

local function data(sql) return ffi.string(q.GetDATAfromDB(sql)) end

local note = "Grüße, 世界 ✓"
local quoted = "it's here"  -- a quote ends an SQL literal
local folder = arg[1]
if not (q.SetDBPath("notes.db") and (folder == nil or q.SetCustomPath(folder))
        and q.CreateTableinDB("CREATE TABLE IF NOT EXISTS notes(body TEXT);")) then
  fail("cannot set up " .. path())
end
local before = q.CountRowsinDB("SELECT count(*) FROM notes;")
if not (insert(quoted) and insert(note)) then
  fail("insert failed")
end
local count = q.CountRowsinDB("SELECT count(*) FROM notes;")
local previous = data("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;")
local last = data("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;")
if count ~= before + 2 or previous ~= quoted or last ~= note then
  fail("unexpected: " .. int64_text(count) .. " notes, last: " .. last)
end
print(path() .. ": " .. int64_text(count) .. " notes, last: " .. last)
