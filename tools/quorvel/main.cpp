// quorvel: a command-line host for the Quorvel library, linked to it like
// any other host.
//
//   quorvel [--folder DIR] path NAME
//   quorvel [--folder DIR] create|update|count|text|datetime NAME SQL
//   quorvel [--folder DIR] demo
//
// Exit status: 0 for a true result or a value, 1 for a false result or
// output that could not be written, 2 for a usage error.
#include "quorvel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

constexpr int kTrue = 0;
constexpr int kFalse = 1;
constexpr int kUsageError = 2;

constexpr char kUsage[] =
    "usage: quorvel [--folder DIR] path NAME\n"
    "       quorvel [--folder DIR] create|update|count|text|datetime NAME SQL\n"
    "       quorvel [--folder DIR] demo\n"
    "       quorvel --help\n"
    "\n"
    "  path      print the database path for NAME\n"
    "  create    run every statement of SQL, creating the file if missing\n"
    "  update    run the first statement of SQL once\n"
    "  count     print the integer value of the query SQL\n"
    "  text      print the text value of the query SQL (GetDATAfromDB)\n"
    "  datetime  print the text value of the query SQL (GetDateTimeOfDB)\n"
    "  demo      record a visit in demo.db and show the visits so far\n"
    "\n"
    "  NAME is the database file name inside the default folder, or inside\n"
    "  DIR with --folder.  SQL given as - is read from standard input.\n"
    "  Exit status: 0 true or a value, 1 false or output not written,\n"
    "  2 usage error.\n";

struct Invocation {
    std::optional<std::string> folder;
    std::vector<std::string> words;  // the command and its arguments
};

int UsageError(const std::string& message)
{
    std::cerr << "quorvel: " << message << "\n" << kUsage;
    return kUsageError;
}

bool SetLocation(const std::string& name, const std::optional<std::string>& folder)
{
    if (!SetDBPath(name.c_str())) {
        return false;
    }
    return !folder || SetCustomPath(folder->c_str());
}

std::string ReadStandardInput()
{
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int ExitFor(bool result)
{
    return result ? kTrue : kFalse;
}

int RunDemo(const std::optional<std::string>& folder)
{
    if (!SetLocation("demo.db", folder)) {
        return kFalse;
    }
    if (!CreateTableinDB("CREATE TABLE IF NOT EXISTS visits("
                         "  id INTEGER PRIMARY KEY,"
                         "  visited_at TEXT NOT NULL);")) {
        std::cerr << "quorvel: cannot create the table in " << GetDBPath() << "\n";
        return kFalse;
    }
    if (!UpdateValueinDB("INSERT INTO visits(visited_at) VALUES (datetime('now', 'localtime'));")) {
        std::cerr << "quorvel: cannot record the visit in " << GetDBPath() << "\n";
        return kFalse;
    }
    std::cout << "database:   " << GetDBPath() << "\n"
              << "visits:     " << CountRowsinDB("SELECT count(*) FROM visits;") << "\n"
              << "last visit: " << GetDateTimeOfDB("SELECT max(visited_at) FROM visits;") << "\n";
    return kTrue;
}

// A result that never reached the output is a failure: whoever reads the
// output would find nothing, or part of it, and an exit status of success.
int FinishOutput(int status)
{
    std::cout.flush();
    const bool written = std::cout.good() && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (!written) {
        const int error = errno;
        std::cerr << "quorvel: cannot write the result: " << (error != 0 ? std::strerror(error) : "output error")
                  << "\n";
        return kFalse;
    }
    return status;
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
        std::cout << GetDBPath() << "\n";
        return kTrue;
    }

    static const std::map<std::string, int> kSqlCommands = {
        {"create", 0}, {"update", 1}, {"count", 2}, {"text", 3}, {"datetime", 4}};
    const auto found = kSqlCommands.find(command);
    if (found == kSqlCommands.end()) {
        return UsageError("unknown command '" + command + "'");
    }
    if (call.words.size() != 3) {
        return UsageError(command + " takes NAME and SQL");
    }
    const std::string sql = call.words[2] == "-" ? ReadStandardInput() : call.words[2];
    if (!SetLocation(call.words[1], call.folder)) {
        return kFalse;
    }
    switch (found->second) {
    case 0:
        return ExitFor(CreateTableinDB(sql.c_str()));
    case 1:
        return ExitFor(UpdateValueinDB(sql.c_str()));
    case 2:
        std::cout << CountRowsinDB(sql.c_str()) << "\n";
        return kTrue;
    case 3:
        std::cout << GetDATAfromDB(sql.c_str()) << "\n";
        return kTrue;
    default:
        std::cout << GetDateTimeOfDB(sql.c_str()) << "\n";
        return kTrue;
    }
}

int Run(const std::vector<std::string>& arguments)
{
    Invocation call;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--help" || word == "-h") {
            std::cout << kUsage;
            return FinishOutput(kTrue);
        }
        if (word == "--folder") {
            if (i + 1 >= arguments.size()) {
                return UsageError("--folder needs DIR");
            }
            call.folder = arguments[++i];
        } else {
            call.words.push_back(word);
        }
    }
    if (call.words.empty()) {
        return UsageError("no command given");
    }
    try {
        return FinishOutput(RunCommand(call));
    } catch (const std::exception& error) {
        std::cerr << "quorvel: " << error.what() << "\n";
        return kFalse;
    }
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
        std::cout.flush();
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
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    Utf8Console console;
    return Run(Utf8Arguments());
#else
    return Run(std::vector<std::string>(argv + 1, argv + argc));
#endif
}
