// quorvel: a command-line host for the Quorvel library, linked to it like
// any other host.
//
//   quorvel [OPTIONS] [--] path NAME
//   quorvel [OPTIONS] [--] create|update|count|text|datetime NAME SQL [VALUE...]
//   quorvel [OPTIONS] demo
//   quorvel --help | --version
//
//   VALUE: TEXT, int:N, real:X, null:, blob:HEX or text:TEXT
//
//   OPTIONS: --folder DIR, --busy-timeout MS
//
// Options follow the GNU conventions: --folder=DIR or --folder DIR (the same
// for --busy-timeout), anywhere before "--", which ends the options so that
// a NAME or SQL may begin with "-".  On Windows "/?" asks for the help too.
// QUORVEL_BUSY_TIMEOUT gives the wait limit when --busy-timeout does not.
//
// Exit status: 0 for a true result or a value (a query that yields 0 or an
// empty text without failing included), 1 for a call that failed (a false
// result, a query the library could not answer: its reason, from
// QuorvelLastError, goes to standard error), a missing database file for a
// query, SQL that cannot be read, or output that could not be written, 2
// for a usage error (one line and a hint on standard error), 3 for a call
// that gave up waiting for a busy database at the wait limit (the busy
// statement changed nothing; the statements of a create script that ran
// before it outside a transaction keep their work).
#include "quorvel.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <sys/stat.h>
#endif

namespace {

constexpr int kTrue = 0;
constexpr int kFalse = 1;
constexpr int kUsageError = 2;
constexpr int kBusy = 3;

// The reason the library gives a call that reached the wait limit, after
// the function's name.
constexpr char kBusyReason[] = ": database is busy: waited ";

constexpr char kUsage[] =
    "usage: quorvel [OPTIONS] [--] path NAME\n"
    "       quorvel [OPTIONS] [--] create|update|count|text|datetime NAME SQL [VALUE...]\n"
    "       quorvel [OPTIONS] demo\n"
    "       quorvel --help | --version\n"
    "\n"
    "  OPTIONS: --folder DIR       the folder of the database file\n"
    "           --busy-timeout MS  wait at most MS milliseconds for a busy\n"
    "                              database (default: $QUORVEL_BUSY_TIMEOUT,\n"
    "                              else 0, no limit)\n"
    "\n"
    "  path      print the database path for NAME\n"
    "  create    run every statement of SQL, creating the file if missing\n"
    "  update    run the one statement of SQL once\n"
    "  count     print the integer value of the query SQL\n"
    "  text      print the text value of the query SQL (GetDATAfromDB)\n"
    "  datetime  print the text value of the query SQL (GetDateTimeOfDB)\n"
    "  demo      record a visit in demo.db and show the visits so far\n"
    "\n"
    "  NAME is the database file name inside the default folder, or inside\n"
    "  DIR with --folder DIR (or --folder=DIR).  SQL given as - is read from\n"
    "  standard input.  Each VALUE is bound to the parameter of SQL at its\n"
    "  position (?1, ?2, ...), never spliced into it, as a text unless it\n"
    "  begins with a type:\n"
    "    int:N       a 64-bit integer (int:5, int:-7)\n"
    "    real:X      a real (real:2.5, real:1e-3)\n"
    "    null:       NULL\n"
    "    blob:HEX    a blob of the bytes HEX spells (blob:00ff; blob: is empty)\n"
    "    text:TEXT   the text TEXT as it stands, for a text that begins with\n"
    "                one of these (text:int:5 is the text int:5)\n"
    "  After -- every word is a command or an argument, so NAME and SQL may\n"
    "  begin with -.  update, count, text and datetime refuse SQL that holds\n"
    "  a second statement; create runs scripts.  --version prints the\n"
    "  command's version and the version of the SQLite it runs.\n"
    "  Exit status: 0 true or a value; 1 a call that failed (its reason on\n"
    "  standard error), no database file for a query, SQL that cannot be\n"
    "  read, or output not written; 2 usage error; 3 the database stayed\n"
    "  busy past the wait limit.\n";

constexpr char kHint[] = "Try 'quorvel --help' for more information.\n";

struct Invocation {
    std::optional<std::string> folder;
    std::optional<std::int64_t> busyTimeout;  // milliseconds
    std::vector<std::string> words;           // the command and its arguments
};

void Complain(const std::string& message)
{
    const std::string line = "quorvel: " + message + "\n";
    (void)std::fputs(line.c_str(), stderr);  // nowhere left to say it failed
}

// One line that says what is wrong, and where the usage is: the whole help
// would bury the line.
int UsageError(const std::string& message)
{
    Complain(message);
    (void)std::fputs(kHint, stderr);
    return kUsageError;
}

// A count of milliseconds: decimal digits only, at most INT64_MAX.
std::optional<std::int64_t> ReadMilliseconds(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Writes what the command produced.  A result that never reached the output
// is a failure: whoever reads the output would find nothing, or part of it,
// and an exit status of success.
int Emit(const std::string& text, int status)
{
    errno = 0;
    const bool queued = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    int error = errno;
    const bool flushed = queued && std::fflush(stdout) == 0;
    if (queued && flushed) {
        return status;
    }
    if (error == 0) {
        error = errno;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the command runs on one thread
    Complain(std::string("cannot write the result: ") + (error != 0 ? std::strerror(error) : "output error"));
    return kFalse;
}

// After a call: kTrue when it did not fail; otherwise its reason goes to
// standard error and the exit status is kBusy for a call that reached the
// wait limit, kFalse for any other.  The library says why every call that
// fails failed, a query whose 0 or empty text is its failure value
// included.
int StatusOfCall()
{
    const std::string reason = QuorvelLastError();
    if (reason.empty()) {
        return kTrue;
    }
    Complain(reason);
    return reason.find(kBusyReason) != std::string::npos ? kBusy : kFalse;
}

// After a call that gave its failure value: its exit status, never kTrue.
int StatusOfFailure()
{
    const int status = StatusOfCall();
    return status == kTrue ? kFalse : status;
}

// A VALUE of the command line, as it is bound: a text, an integer, a real,
// NULL or a blob.
struct Null {};
struct Blob {
    std::vector<unsigned char> bytes;
};
using Value = std::variant<std::string, std::int64_t, double, Null, Blob>;

// A decimal integer of 64 bits, with an optional sign, and nothing else.
std::optional<std::int64_t> ReadInteger(const std::string& text)
{
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    const bool digitsOnly = !text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos;
    if (!digitsOnly || end != text.c_str() + text.size() || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// A finite real as strtod reads it (in the C locale, which the command
// never changes), and nothing else: no white space, no inf, no nan.
std::optional<double> ReadReal(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

// The bytes an even number of hex digits spell.
std::optional<Blob> ReadHex(const std::string& text)
{
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Blob blob;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        blob.bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return blob;
}

// WORD as a value: "int:", "real:", "null:", "blob:" and "text:" give the
// type, anything else is a text as it stands.  Empty when WORD has a type
// whose value does not read; WHY then says what the type takes.
std::optional<Value> ReadValue(const std::string& word, std::string& why)
{
    const auto prefixed = [&word](const char* prefix) { return word.rfind(prefix, 0) == 0; };
    const auto rest = [&word](size_t prefixLength) { return word.substr(prefixLength); };
    if (prefixed("text:")) {
        return Value(rest(5));
    }
    if (prefixed("int:")) {
        why = "int: takes a decimal integer of 64 bits";
        if (const auto integer = ReadInteger(rest(4))) {
            return Value(*integer);
        }
        return std::nullopt;
    }
    if (prefixed("real:")) {
        why = "real: takes a finite number such as 2.5 or 1e-3";
        if (const auto real = ReadReal(rest(5))) {
            return Value(*real);
        }
        return std::nullopt;
    }
    if (prefixed("null:")) {
        why = "null: takes nothing after the colon";
        if (word.size() == 5) {
            return Value(Null{});
        }
        return std::nullopt;
    }
    if (prefixed("blob:")) {
        why = "blob: takes an even number of hex digits";
        if (auto blob = ReadHex(rest(5))) {
            return Value(std::move(*blob));
        }
        return std::nullopt;
    }
    return Value(word);
}

// Binds VALUE to parameter INDEX of this thread's next data call.
bool Bind(int index, const Value& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) {
        return QuorvelBindText(index, text->c_str());
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return QuorvelBindInteger(index, *integer);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return QuorvelBindReal(index, *real);
    }
    if (const auto* blob = std::get_if<Blob>(&value)) {
        return QuorvelBindBlob(index, blob->bytes.data(), static_cast<std::int64_t>(blob->bytes.size()));
    }
    return QuorvelBindNull(index);
}

bool SetLocation(const std::string& name, const std::optional<std::string>& folder)
{
    if (!SetDBPath(name.c_str()) || (folder && !SetCustomPath(folder->c_str()))) {
        (void)StatusOfFailure();
        return false;
    }
    return true;
}

#if defined(_WIN32)
std::wstring Widen(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}
#endif

// True when nothing at all is at PATH (or a folder on the way is missing).
// The library gives a query on a missing file the same value as a query
// that yields no row (0, an empty text), so the host tells the two apart.
bool NoFileAt(const std::string& path)
{
#if defined(_WIN32)
    if (GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
#else
    struct stat status {};
    return stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
#endif
}

// The SQL given as "-": all of standard input, as bytes.  A read that fails
// and a NUL byte (where the library would see the SQL end) are errors, not
// SQL cut short.
std::optional<std::string> ReadStandardInput()
{
#if defined(_WIN32)
    // In text mode the C runtime would turn CR LF into LF and end the input
    // at the first Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::string sql;
    char buffer[65536];
    size_t got = 0;
    errno = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        sql.append(buffer, got);
    }
    if (std::ferror(stdin)) {
        const int error = errno;
        Complain(std::string("cannot read the SQL from standard input: ") +
                 (error != 0 ? std::strerror(error) : "input error"));  // NOLINT(concurrency-mt-unsafe): one thread
        return std::nullopt;
    }
    const size_t nul = sql.find('\0');
    if (nul != std::string::npos) {
        Complain("the SQL from standard input holds a NUL byte (at byte " + std::to_string(nul) + ")");
        return std::nullopt;
    }
    return sql;
}

int RunDemo(const std::optional<std::string>& folder)
{
    if (!SetLocation("demo.db", folder)) {
        return kFalse;
    }
    if (!CreateTableinDB("CREATE TABLE IF NOT EXISTS visits("
                         "  id INTEGER PRIMARY KEY,"
                         "  visited_at TEXT NOT NULL);")) {
        return StatusOfFailure();
    }
    if (!UpdateValueinDB("INSERT INTO visits(visited_at) VALUES (datetime('now', 'localtime'));")) {
        return StatusOfFailure();
    }
    std::string out = std::string("database:   ") + GetDBPath() + "\n";
    const std::int64_t visits = CountRowsinDB("SELECT count(*) FROM visits;");
    int status = StatusOfCall();
    if (status != kTrue) {
        return status;
    }
    out += "visits:     " + std::to_string(visits) + "\n";
    const std::string lastVisit = GetDateTimeOfDB("SELECT max(visited_at) FROM visits;");
    status = StatusOfCall();
    if (status != kTrue) {
        return status;
    }
    out += "last visit: " + lastVisit + "\n";
    return Emit(out, kTrue);
}

int RunCommand(const Invocation& call)
{
    const std::string& command = call.words[0];
    if (command == "demo") {
        if (call.words.size() != 1) {
            return UsageError("demo takes no arguments");
        }
        return RunDemo(call.folder);
    }
    if (command == "path") {
        if (call.words.size() != 2) {
            return UsageError("path takes NAME");
        }
        if (!SetLocation(call.words[1], call.folder)) {
            return kFalse;
        }
        return Emit(std::string(GetDBPath()) + "\n", kTrue);
    }

    enum class Call { Create, Update, Count, Text, DateTime };
    static const std::map<std::string, Call> kSqlCommands = {{"create", Call::Create},
                                                             {"update", Call::Update},
                                                             {"count", Call::Count},
                                                             {"text", Call::Text},
                                                             {"datetime", Call::DateTime}};
    const auto found = kSqlCommands.find(command);
    if (found == kSqlCommands.end()) {
        return UsageError("unknown command '" + command + "'");
    }
    if (call.words.size() < 3) {
        return UsageError(command + " takes NAME and SQL, then the values of its parameters");
    }
    // Every value is read before anything runs: one that does not read is
    // a usage error, and nothing is done.
    std::vector<Value> values;
    for (size_t i = 3; i < call.words.size(); ++i) {
        std::string why;
        std::optional<Value> value = ReadValue(call.words[i], why);
        if (!value) {
            return UsageError("value " + std::to_string(i - 2) + " '" + call.words[i] + "': " + why +
                              " (text:" + call.words[i] + " is the text)");
        }
        values.push_back(std::move(*value));
    }
    const std::optional<std::string> sql = call.words[2] == "-" ? ReadStandardInput() : call.words[2];
    if (!sql) {
        return kFalse;
    }
    if (!SetLocation(call.words[1], call.folder)) {
        return kFalse;
    }
    const Call what = found->second;
    // The values for the call's parameters by position; the library
    // refuses them for a script, and says why.
    for (size_t i = 0; i < values.size(); ++i) {
        if (!Bind(static_cast<int>(i + 1), values[i])) {
            return StatusOfFailure();
        }
    }
    if (what == Call::Create || what == Call::Update) {
        const bool done = what == Call::Create ? CreateTableinDB(sql->c_str()) : UpdateValueinDB(sql->c_str());
        return done ? kTrue : StatusOfFailure();
    }
    const std::string path = GetDBPath();
    if (NoFileAt(path)) {
        Complain("no database file at " + path);
        return kFalse;
    }
    // The answer is copied at once: it is the library's until this thread's
    // next call of the function.
    const std::string answer = what == Call::Count  ? std::to_string(CountRowsinDB(sql->c_str()))
                               : what == Call::Text ? std::string(GetDATAfromDB(sql->c_str()))
                                                    : std::string(GetDateTimeOfDB(sql->c_str()));
    const int status = StatusOfCall();
    if (status != kTrue) {
        return status;
    }
    return Emit(answer + "\n", kTrue);
}

bool IsHelpOption(const std::string& word)
{
#if defined(_WIN32)
    if (word == "/?") {
        return true;
    }
#endif
    return word == "--help" || word == "-h";
}

// The value of the option NAME ("--name") at ARGUMENTS[I], given as
// "--name=VALUE" or as "--name VALUE" (then I moves on to the value); no
// value when WORD is not that option.  NEEDED says a word that is the option
// with its value missing.
std::optional<std::string> OptionValue(const std::string& name, const std::vector<std::string>& arguments,
                                       size_t& i, bool& needed)
{
    const std::string& word = arguments[i];
    if (word == name) {
        if (i + 1 >= arguments.size()) {
            needed = true;
            return std::nullopt;
        }
        return arguments[++i];
    }
    if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 && word[name.size()] == '=') {
        return word.substr(name.size() + 1);
    }
    return std::nullopt;
}

// The wait limit from the environment when no option gave one.
std::optional<std::string> BusyTimeoutFromEnvironment()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any call, on the one thread
    const char* value = std::getenv("QUORVEL_BUSY_TIMEOUT");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

int Run(const std::vector<std::string>& arguments)
{
    Invocation call;
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (!optionsEnded && IsHelpOption(word)) {
            return Emit(kUsage, kTrue);
        }
        if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
            call.words.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        if (word == "--version") {
            // The SQLite the command links is the one the library runs: the
            // same shared library (the system's libsqlite3, or sqlite3.dll
            // beside Quorvel.dll), or the same pinned source built in.
            return Emit("quorvel " QUORVEL_VERSION "\nSQLite " + std::string(sqlite3_libversion()) + "\n", kTrue);
        }
        bool needed = false;
        if (const auto folder = OptionValue("--folder", arguments, i, needed)) {
            call.folder = *folder;
        } else if (needed) {
            return UsageError("--folder needs DIR");
        } else if (const auto limit = OptionValue("--busy-timeout", arguments, i, needed)) {
            call.busyTimeout = ReadMilliseconds(*limit);
            if (!call.busyTimeout) {
                return UsageError("--busy-timeout needs a number of milliseconds, not '" + *limit + "'");
            }
        } else if (needed) {
            return UsageError("--busy-timeout needs MS");
        } else {
            return UsageError("unknown option '" + word + "' (put -- before a NAME or SQL that begins with -)");
        }
    }
    if (call.words.empty()) {
        return UsageError("no command given");
    }
    if (!call.busyTimeout) {
        if (const auto limit = BusyTimeoutFromEnvironment()) {
            call.busyTimeout = ReadMilliseconds(*limit);
            if (!call.busyTimeout) {
                return UsageError("QUORVEL_BUSY_TIMEOUT needs a number of milliseconds, not '" + *limit + "'");
            }
        }
    }
    if (call.busyTimeout && !QuorvelSetBusyTimeout(*call.busyTimeout)) {
        return StatusOfFailure();
    }
    return RunCommand(call);
}

#if defined(_WIN32)
std::string ToUtf8(const wchar_t* wide)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow.data(), size, nullptr, nullptr);
    narrow.resize(narrow.size() - 1);
    return narrow;
}

// The arguments as UTF-8, from the UTF-16 command line: main's argv would
// hold them in the ANSI code page, which cannot hold most names.
std::vector<std::string> Utf8Arguments()
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; wide != nullptr && i < count; ++i) {
        arguments.push_back(ToUtf8(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

// Results are written as UTF-8.  A console shows them as such while its
// output code page is UTF-8; the code page it had is given back at exit.
// Redirected output gets the UTF-8 bytes as they are.
class Utf8Console {
public:
    Utf8Console()
    {
        DWORD mode = 0;
        if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
            GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) {
            saved_ = GetConsoleOutputCP();
            SetConsoleOutputCP(CP_UTF8);
        }
    }
    ~Utf8Console()
    {
        std::fflush(stdout);
        if (saved_ != 0) {
            SetConsoleOutputCP(saved_);
        }
    }
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    UINT saved_ = 0;
};
#endif

}  // namespace

int main(int argc, char** argv)
{
    try {
#if defined(_WIN32)
        (void)argc;
        (void)argv;
        Utf8Console console;
        return Run(Utf8Arguments());
#else
        // A reader that goes away makes writes fail with EPIPE, which Emit
        // reports, instead of ending the process without a word.
        (void)std::signal(SIGPIPE, SIG_IGN);
        return Run(std::vector<std::string>(argv + 1, argv + argc));
#endif
    } catch (const std::exception& error) {
        Complain(error.what());
        return kFalse;
    }
}
