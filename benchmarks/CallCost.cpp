// What one call costs.  Each of the five data functions through the library
// against a baseline that makes the same SQLite calls directly (the floor of
// an open-per-call design), and against a connection kept open with its
// statement prepared; how the cost grows with the schema and the table; and
// two measurements outside Google Benchmark's timing:
//
//   quorvel_bench --rss N1,N2,...      resident size after each number of calls
//   quorvel_bench --loop WHAT FUNC N   N calls only, for counting instructions
//                                      under callgrind (WHAT: library|baseline)
//
// Anything else goes to Google Benchmark.
#include "Measure.h"
#include "Workspace.h"
#include "quorvel.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) {
        return MeasureResidentSize(argv[2]);
    }
    if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) {
        return RunLoop(argv[2], argv[3], std::atol(argv[4]));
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
