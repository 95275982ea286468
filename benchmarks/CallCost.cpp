// What one call costs.  Each of the five data functions through the library
// against a baseline that makes the same SQLite calls directly (the floor of
// an open-per-call design), and against a connection kept open with its
// statement prepared; how the cost grows with the schema and the table; and
// two measurements outside Google Benchmark's timing:
//
//   quorvel_bench --rss N1,N2,...      resident size after each number of calls
//   quorvel_bench --loop WHAT FUNC N   N calls only, for counting instructions
//                                      under callgrind (WHAT: library|baseline)
//   quorvel_bench --keep-loop WHO OP TABLES N
//                                      the same for keep-open mode (WHO:
//                                      library|direct, or library-open|
//                                      direct-open for the default mode and
//                                      an open a call, or direct-threads:
//                                      the kept connection in a process with
//                                      a second thread, as the library's
//                                      timer makes it; OP: a kKeepCalls name)
//   quorvel_bench --keep-rss N1,N2,... resident size after each number of
//                                      calls with keep-open on
//
// Keep-open mode: the library with QuorvelSetKeepOpen on against one kept
// connection with each statement prepared once (reset, bind, step), the
// same SQL with the same bound value, in a file of 1 or 1,000 tables.
//
// Anything else goes to Google Benchmark.
#include "Measure.h"
#include "Workspace.h"
#include "quorvel.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- The files the benchmarks run on ----------------------------------------

// The benchmarks' folder, with each database made once per name.
class Workspace : public bench::Workspace {
public:
    Workspace() : bench::Workspace("quorvel-bench") {}

    // A database made once per name with `setup`, then reused.
    std::string Database(const std::string& name, const std::string& setup)
    {
        const std::string path = Path(name);
        if (!fs::exists(path)) {
            Exec(path, setup);
        }
        return path;
    }

private:
    static void Exec(const std::string& path, const std::string& sql)
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error != nullptr ? error : "?";
            sqlite3_free(error);
            sqlite3_close(db);
            throw std::runtime_error("setup failed: " + message);
        }
        sqlite3_close(db);
        sqlite3_shutdown();
    }
};

Workspace& Files()
{
    static Workspace workspace;
    return workspace;
}

std::string RowsSetup(long rows)
{
    return "PRAGMA journal_mode = DELETE; CREATE TABLE t(x INTEGER, at TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(rows) + ") INSERT INTO t SELECT i, datetime(1766400000 + i, 'unixepoch') FROM n;";
}

std::string TablesSetup(int tables)
{
    std::string sql = "BEGIN;";
    for (int i = 0; i < tables; ++i) {
        const std::string n = std::to_string(i);
        sql += "CREATE TABLE t" + n + "(id INTEGER PRIMARY KEY, name TEXT NOT NULL, at TEXT, v REAL);";
        sql += "CREATE INDEX t" + n + "_name ON t" + n + "(name);";
    }
    return sql + "INSERT INTO t0(name) VALUES ('a'), ('b'), ('c'); COMMIT;";
}

// ---- The five calls: their SQL and the way each reads its result -----------

enum class Function { Create, Update, Count, DateTime, Data };

struct CallShape {
    const char* name;
    Function function;
    const char* sql;
};

const CallShape kCalls[] = {
    {"CreateTableinDB", Function::Create, "CREATE TABLE IF NOT EXISTS t(x INTEGER, at TEXT);"},
    {"UpdateValueinDB", Function::Update, "UPDATE t SET at = datetime('now') WHERE rowid = 1;"},
    {"CountRowsinDB", Function::Count, "SELECT count(*) FROM t;"},
    {"GetDateTimeOfDB", Function::DateTime, "SELECT max(at) FROM t;"},
    {"GetDATAfromDB", Function::Data, "SELECT at FROM t WHERE x = 50;"},
};

const CallShape& Shape(Function function)
{
    return kCalls[static_cast<int>(function)];
}

std::int64_t CallLibrary(Function function, const char* sql)
{
    switch (function) {
    case Function::Create:
        return CreateTableinDB(sql);
    case Function::Update:
        return UpdateValueinDB(sql);
    case Function::Count:
        return CountRowsinDB(sql);
    case Function::DateTime:
        return static_cast<std::int64_t>(std::strlen(GetDateTimeOfDB(sql)));
    case Function::Data:
        return static_cast<std::int64_t>(std::strlen(GetDATAfromDB(sql)));
    }
    return 0;
}

// The SQLite calls the library makes for one call, made directly: open with
// the same flags, the foreign-key statement, prepare, steps reading every
// column as text, finalize, close (the library never shuts SQLite down).
std::string lastText;

std::int64_t StepAll(sqlite3_stmt* statement, Function function)
{
    std::int64_t value = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(statement);
        for (int column = 0; column < columns; ++column) {
            const unsigned char* text = sqlite3_column_text(statement, column);
            const char* chars = text != nullptr ? reinterpret_cast<const char*>(text) : "";
            if (function == Function::Count) {
                value = std::atoll(chars);
            } else {
                lastText.assign(chars);
                value = static_cast<std::int64_t>(lastText.size());
            }
        }
    }
    return value;
}

std::int64_t CallBaseline(Function function, const char* sql, const std::string& path)
{
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (function == Function::Create ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    std::int64_t value = 0;
    const char* next = sql;
    while (next != nullptr && *next != '\0') {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, next, -1, &statement, &tail) != SQLITE_OK || statement == nullptr) {
            break;
        }
        if (function == Function::Create || function == Function::Update) {
            value = sqlite3_step(statement) == SQLITE_DONE ? 1 : 0;
        } else {
            value = StepAll(statement, function);
        }
        sqlite3_finalize(statement);
        // A script goes on with its next statement; the others run one.
        next = function == Function::Create ? tail : nullptr;
    }
    sqlite3_close(db);
    return value;
}

// ---- Benchmarks ---------------------------------------------------------------

const std::string& SmallDatabase()
{
    static const std::string path = Files().Database("small.db", RowsSetup(100));
    return path;
}

void BM_Library(benchmark::State& state, Function function)
{
    SmallDatabase();
    Files().Use("small.db");
    const char* sql = Shape(function).sql;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CallLibrary(function, sql));
    }
}

void BM_Baseline(benchmark::State& state, Function function)
{
    const std::string& path = SmallDatabase();
    const char* sql = Shape(function).sql;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CallBaseline(function, sql, path));
    }
}

// What the open-per-call design costs: one connection, one prepared
// statement, reset and stepped again.
void BM_KeptOpen(benchmark::State& state, Function function)
{
    const std::string& path = SmallDatabase();
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, Shape(function).sql, -1, &statement, nullptr);
    for (auto _ : state) {
        if (function == Function::Create || function == Function::Update) {
            benchmark::DoNotOptimize(sqlite3_step(statement));
        } else {
            benchmark::DoNotOptimize(StepAll(statement, function));
        }
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    sqlite3_shutdown();
}

// Every open reads the schema again.
void BM_SchemaSize(benchmark::State& state, bool library)
{
    const int tables = static_cast<int>(state.range(0));
    const std::string name = "schema" + std::to_string(tables) + ".db";
    const std::string path = Files().Database(name, TablesSetup(tables));
    Files().Use(name);
    const char* sql = "SELECT count(*) FROM t0;";
    for (auto _ : state) {
        benchmark::DoNotOptimize(library ? CountRowsinDB(sql) : CallBaseline(Function::Count, sql, path));
    }
    state.counters["tables"] = tables;
}

void BM_TableRows(benchmark::State& state, bool library)
{
    const long rows = static_cast<long>(state.range(0));
    const std::string name = "rows" + std::to_string(rows) + ".db";
    const std::string path = Files().Database(name, RowsSetup(rows));
    Files().Use(name);
    const char* sql = "SELECT count(*) FROM t;";
    for (auto _ : state) {
        const std::int64_t counted = library ? CountRowsinDB(sql) : CallBaseline(Function::Count, sql, path);
        if (counted != rows) {
            state.SkipWithError("wrong count");
            break;
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// ---- Keep-open mode: the library against one kept connection ------------------

// The project's three calls, each with one bound value (the insert goes to
// a table of its own so that the count and the read see the same rows
// throughout); then the cheap calls, whose cost is mostly the call's own:
// a count, a lookup by key, an insert with two values; then the large
// results: the last row of 10,000 (a text and an integer) and a 10 MB text.
enum class KeepOp { Count, Data, Insert, Total, Lookup, InsertTwo, LastText, LastInteger, BigText };

struct KeepShape {
    const char* name;
    KeepOp op;
    const char* sql;
    bool largeSchema;  // also run in the file of 1,000 tables
};

const KeepShape kKeepCalls[] = {
    {"Count", KeepOp::Count, "SELECT count(*) FROM t WHERE x > ?;", true},
    {"Data", KeepOp::Data, "SELECT at FROM t WHERE x = ?;", true},
    {"Insert", KeepOp::Insert, "INSERT INTO w(v) VALUES (?);", true},
    {"Total", KeepOp::Total, "SELECT count(*) FROM t;", true},
    {"Lookup", KeepOp::Lookup, "SELECT at FROM t WHERE rowid = ?;", true},
    {"InsertTwo", KeepOp::InsertTwo, "INSERT INTO w(v, u) VALUES (?, ?);", true},
    {"LastText", KeepOp::LastText, "SELECT id, name, at FROM m;", false},
    {"LastInteger", KeepOp::LastInteger, "SELECT id, name, v FROM m;", false},
    {"BigText", KeepOp::BigText, "SELECT v FROM big;", false},
};

// Long enough that no kept connection is closed for idleness meanwhile.
constexpr std::int64_t kKeepIdleMs = 600000;

// The large text's length.
constexpr long kBigTextBytes = 10000000;

// 100 rows in t, an empty w, TABLES - 2 more tables with an index each (the
// schema every open has to read); in the file of one table, also 10,000
// rows in m and one 10 MB text in big (the large results run there only).
std::string KeepSetup(int tables)
{
    std::string sql = RowsSetup(100) + "CREATE TABLE w(id INTEGER PRIMARY KEY, v INTEGER, u INTEGER);";
    if (tables == 1) {
        sql += "CREATE TABLE m(id INTEGER PRIMARY KEY, name TEXT, at TEXT, v INTEGER);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
               "INSERT INTO m SELECT i, 'name ' || i, datetime(1766400000 + i, 'unixepoch'), i * 7 FROM n;"
               "CREATE TABLE big(v TEXT); INSERT INTO big VALUES (hex(zeroblob(" +
               std::to_string(kBigTextBytes / 2) + ")));";
    }
    sql += "BEGIN;";
    for (int i = 2; i < tables; ++i) {
        const std::string n = std::to_string(i);
        sql += "CREATE TABLE s" + n + "(id INTEGER PRIMARY KEY, name TEXT NOT NULL, at TEXT, v REAL);";
        sql += "CREATE INDEX s" + n + "_name ON s" + n + "(name);";
    }
    return sql + "COMMIT;";
}

std::string KeepDatabase(int tables)
{
    const std::string name = "keep" + std::to_string(tables) + ".db";
    Files().Database(name, KeepSetup(tables));
    return name;
}

// The value each call binds: 50 for the count and the read (50 rows, one
// text), the call's number for the inserts, a key of t's for the lookup;
// the others bind none.
std::int64_t KeepValue(const KeepShape& call, long n)
{
    switch (call.op) {
    case KeepOp::Insert:
    case KeepOp::InsertTwo:
        return n;
    case KeepOp::Lookup:
        return 1 + n % 100;
    default:
        return 50;
    }
}

int KeepValueCount(const KeepShape& call)
{
    switch (call.op) {
    case KeepOp::Count:
    case KeepOp::Data:
    case KeepOp::Insert:
    case KeepOp::Lookup:
        return 1;
    case KeepOp::InsertTwo:
        return 2;
    default:
        return 0;
    }
}

bool IsInsert(const KeepShape& call)
{
    return call.op == KeepOp::Insert || call.op == KeepOp::InsertTwo;
}

bool GivesText(const KeepShape& call)
{
    return call.op == KeepOp::Data || call.op == KeepOp::Lookup || call.op == KeepOp::LastText ||
           call.op == KeepOp::BigText;
}

std::int64_t KeepLibrary(const KeepShape& call, std::int64_t value)
{
    for (int index = 1; index <= KeepValueCount(call); ++index) {
        QuorvelBindInteger(index, value);
    }
    if (IsInsert(call)) {
        return UpdateValueinDB(call.sql) ? 1 : 0;
    }
    if (GivesText(call)) {
        return static_cast<std::int64_t>(std::strlen(GetDATAfromDB(call.sql)));
    }
    return CountRowsinDB(call.sql);
}

// The answer as a direct caller reads it: the last column of each row (the
// last row's is the answer), as an integer or a text.
std::int64_t StepLast(sqlite3_stmt* statement, bool asText)
{
    std::int64_t value = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const int column = sqlite3_column_count(statement) - 1;
        if (asText) {
            const unsigned char* text = sqlite3_column_text(statement, column);
            lastText.assign(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            value = static_cast<std::int64_t>(lastText.size());
        } else {
            value = sqlite3_column_int64(statement, column);
        }
    }
    return value;
}

// Reset, bind and step CALL's prepared STATEMENT, as the direct side does.
std::int64_t DirectCall(sqlite3_stmt* statement, const KeepShape& call, std::int64_t value)
{
    sqlite3_reset(statement);
    for (int index = 1; index <= KeepValueCount(call); ++index) {
        sqlite3_bind_int64(statement, index, value);
    }
    if (IsInsert(call)) {
        return sqlite3_step(statement) == SQLITE_DONE ? 1 : 0;
    }
    if (call.op == KeepOp::Count || call.op == KeepOp::Data) {
        // The project's first rows: every column read as text, as before.
        return StepAll(statement, call.op == KeepOp::Count ? Function::Count : Function::Data);
    }
    return StepLast(statement, GivesText(call));
}

// One connection, the statement prepared once; each call resets, binds,
// steps to the end.
class KeptStatement {
public:
    KeptStatement(const std::string& path, const KeepShape& call) : call_(call)
    {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_exec(db_, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
        if (sqlite3_prepare_v2(db_, call.sql, -1, &statement_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("cannot prepare ") + call.sql);
        }
    }
    ~KeptStatement()
    {
        sqlite3_finalize(statement_);
        sqlite3_close(db_);
    }
    KeptStatement(const KeptStatement&) = delete;
    KeptStatement& operator=(const KeptStatement&) = delete;

    std::int64_t Call(std::int64_t value) { return DirectCall(statement_, call_, value); }

private:
    const KeepShape& call_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

// The open-per-call floor: open, prepare, bind, step, finalize, close.
std::int64_t OpenedCall(const std::string& path, const KeepShape& call, std::int64_t value)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    std::int64_t result = -1;
    if (sqlite3_prepare_v2(db, call.sql, -1, &statement, nullptr) == SQLITE_OK) {
        result = DirectCall(statement, call, value);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

void BM_KeepLibrary(benchmark::State& state, const KeepShape* call)
{
    const int tables = static_cast<int>(state.range(0));
    Files().Use(KeepDatabase(tables));
    QuorvelSetKeepOpen(kKeepIdleMs);
    // The open and the statement's compiling, outside the timing as for the
    // kept connection.
    long n = 0;
    KeepLibrary(*call, KeepValue(*call, n++));
    for (auto _ : state) {
        benchmark::DoNotOptimize(KeepLibrary(*call, KeepValue(*call, n++)));
    }
    QuorvelSetKeepOpen(0);
    state.counters["tables"] = tables;
}

void BM_KeepDirect(benchmark::State& state, const KeepShape* call)
{
    const int tables = static_cast<int>(state.range(0));
    KeptStatement kept(Files().Path(KeepDatabase(tables)), *call);
    long n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kept.Call(KeepValue(*call, n++)));
    }
    state.counters["tables"] = tables;
}

// The same calls in the default mode (a connection a call) against the
// direct open, prepare and close of each call.
void BM_OpenLibrary(benchmark::State& state, const KeepShape* call)
{
    const int tables = static_cast<int>(state.range(0));
    Files().Use(KeepDatabase(tables));
    long n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(KeepLibrary(*call, KeepValue(*call, n++)));
    }
    state.counters["tables"] = tables;
}

void BM_OpenDirect(benchmark::State& state, const KeepShape* call)
{
    const int tables = static_cast<int>(state.range(0));
    const std::string path = Files().Path(KeepDatabase(tables));
    long n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OpenedCall(path, *call, KeepValue(*call, n++)));
    }
    state.counters["tables"] = tables;
}

void RegisterAll()
{
    for (const CallShape& call : kCalls) {
        benchmark::RegisterBenchmark((std::string("Library/") + call.name).c_str(), BM_Library, call.function);
        benchmark::RegisterBenchmark((std::string("Baseline/") + call.name).c_str(), BM_Baseline, call.function);
        benchmark::RegisterBenchmark((std::string("KeptOpen/") + call.name).c_str(), BM_KeptOpen, call.function);
    }
    for (bool library : {true, false}) {
        const std::string who = library ? "Library" : "Baseline";
        benchmark::RegisterBenchmark(("SchemaSize/" + who).c_str(), BM_SchemaSize, library)
            ->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
        benchmark::RegisterBenchmark(("TableRows/" + who).c_str(), BM_TableRows, library)
            ->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);
    }
    for (const KeepShape& call : kKeepCalls) {
        const auto schemas = [&call](benchmark::internal::Benchmark* b) {
            b->Arg(1);
            if (call.largeSchema) {
                b->Arg(1000);
            }
        };
        schemas(benchmark::RegisterBenchmark((std::string("KeepOpen/Library/") + call.name).c_str(), BM_KeepLibrary,
                                             &call));
        schemas(benchmark::RegisterBenchmark((std::string("KeepOpen/Direct/") + call.name).c_str(), BM_KeepDirect,
                                             &call));
        schemas(benchmark::RegisterBenchmark((std::string("OpenEach/Library/") + call.name).c_str(), BM_OpenLibrary,
                                             &call));
        schemas(benchmark::RegisterBenchmark((std::string("OpenEach/Direct/") + call.name).c_str(), BM_OpenDirect,
                                             &call));
    }
}

// ---- Measurements outside Google Benchmark -----------------------------------

// Prints "calls resident_kib" after each of the given numbers of calls,
// made in turn by the three query functions (a write waits for the disk).
int MeasureResidentSize(const std::string& list)
{
    SmallDatabase();
    Files().Use("small.db");
    constexpr Function kQueries[] = {Function::Count, Function::DateTime, Function::Data};
    std::vector<long> targets;
    std::stringstream numbers(list);
    for (std::string item; std::getline(numbers, item, ',');) {
        targets.push_back(std::atol(item.c_str()));
    }
    // Kept until the end: the first output would allocate the stream's
    // buffer in the middle of the measurement.
    std::vector<long> resident(targets.size());
    long done = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        for (; done < targets[i]; ++done) {
            const Function function = kQueries[done % 3];
            CallLibrary(function, Shape(function).sql);
        }
        resident[i] = bench::ResidentKiB();
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        std::printf("%ld %ld\n", targets[i], resident[i]);
    }
    return 0;
}

int RunLoop(const std::string& who, const std::string& functionName, long count)
{
    const std::string& path = SmallDatabase();
    Files().Use("small.db");
    for (const CallShape& call : kCalls) {
        if (functionName == call.name) {
            for (long i = 0; i < count; ++i) {
                if (who == "library") {
                    CallLibrary(call.function, call.sql);
                } else {
                    CallBaseline(call.function, call.sql, path);
                }
            }
            return 0;
        }
    }
    std::fprintf(stderr, "unknown function %s\n", functionName.c_str());
    return 2;
}

// N keep-open calls only, for counting instructions under callgrind.
int RunKeepLoop(const std::string& who, const std::string& opName, int tables, long count)
{
    for (const KeepShape& call : kKeepCalls) {
        if (opName != call.name) {
            continue;
        }
        const std::string name = KeepDatabase(tables);
        if (who == "library" || who == "library-open") {
            Files().Use(name);
            QuorvelSetKeepOpen(who == "library" ? kKeepIdleMs : 0);
            for (long i = 0; i < count; ++i) {
                KeepLibrary(call, KeepValue(call, i));
            }
            QuorvelSetKeepOpen(0);
        } else if (who == "direct-open") {
            const std::string path = Files().Path(name);
            for (long i = 0; i < count; ++i) {
                OpenedCall(path, call, KeepValue(call, i));
            }
        } else {
            // glibc's system-call wrappers that are cancellation points do
            // more work once a process has a second thread: a host of the
            // library in keep-open mode always has its timer thread.
            std::mutex idle;
            std::condition_variable wake;
            bool done = false;
            std::thread second;
            if (who == "direct-threads") {
                second = std::thread([&] {
                    std::unique_lock<std::mutex> hold(idle);
                    wake.wait(hold, [&] { return done; });
                });
            }
            {
                KeptStatement kept(Files().Path(name), call);
                for (long i = 0; i < count; ++i) {
                    kept.Call(KeepValue(call, i));
                }
            }
            if (second.joinable()) {
                {
                    const std::lock_guard<std::mutex> hold(idle);
                    done = true;
                }
                wake.notify_one();
                second.join();
            }
        }
        return 0;
    }
    std::fprintf(stderr, "unknown keep-open call %s\n", opName.c_str());
    return 2;
}

// Prints "calls resident_kib" after each of the given numbers of calls with
// keep-open on: the count and the read with a bound value and
// GetDateTimeOfDB in turn, on one kept connection and its cached statements.
int MeasureKeepResidentSize(const std::string& list)
{
    Files().Use(KeepDatabase(1));
    QuorvelSetKeepOpen(kKeepIdleMs);
    std::vector<long> targets;
    std::stringstream numbers(list);
    for (std::string item; std::getline(numbers, item, ',');) {
        targets.push_back(std::atol(item.c_str()));
    }
    std::vector<long> resident(targets.size());
    long done = 0;
    bool right = true;
    for (size_t i = 0; i < targets.size(); ++i) {
        for (; done < targets[i]; ++done) {
            switch (done % 3) {
            case 0:
                right = KeepLibrary(kKeepCalls[0], 50) == 50 && right;
                break;
            case 1:
                right = KeepLibrary(kKeepCalls[1], 50) == 19 && right;
                break;
            default:
                right = std::strlen(GetDateTimeOfDB("SELECT max(at) FROM t;")) == 19 && right;
                break;
            }
        }
        resident[i] = bench::ResidentKiB();
    }
    QuorvelSetKeepOpen(0);
    for (size_t i = 0; i < targets.size(); ++i) {
        std::printf("%ld %ld\n", targets[i], resident[i]);
    }
    if (!right) {
        std::fputs("a keep-open call gave a wrong result\n", stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) {
        return MeasureResidentSize(argv[2]);
    }
    if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) {
        return RunLoop(argv[2], argv[3], std::atol(argv[4]));
    }
    if (argc == 6 && std::strcmp(argv[1], "--keep-loop") == 0) {
        return RunKeepLoop(argv[2], argv[3], std::atoi(argv[4]), std::atol(argv[5]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--keep-rss") == 0) {
        return MeasureKeepResidentSize(argv[2]);
    }
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
