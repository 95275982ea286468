// A host that ends while another of its threads is inside a call:
//
//   quorvel_exit_host script|query|wait|binds FOLDER
//
// It names FOLDER/exit.db (which holds table t), starts a thread that makes
// one long call, waits until that thread is inside it, prints "exiting" and
// returns from main: the C runtime's exit, which on Windows is ExitProcess.
// script: a transaction inserting many rows; query: a query that never ends;
// wait: an insert on a file that another process holds locked; binds: four
// threads that, after a call each, bind values without end (binds run
// without the call lock, which the exit's unload must wait out).
#include "quorvel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr char kLongScript[] =
    "BEGIN;"
    "INSERT INTO t WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000000)"
    " SELECT i FROM c;"
    "COMMIT;";
constexpr char kEndlessQuery[] =
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c;";

std::atomic<bool> calling{false};

void BindWithoutEnd()
{
    CountRowsinDB("SELECT count(*) FROM t;");  // the thread's record
    calling = true;
    for (std::int64_t i = 0;; ++i) {
        QuorvelBindInteger(1, i);
        QuorvelBindText(2, "a text long enough to need memory of its own");
    }
}

void MakeTheCall(const char* mode)
{
    if (std::strcmp(mode, "binds") == 0) {
        for (int i = 0; i < 4; ++i) {
            std::thread(BindWithoutEnd).detach();
        }
        return;
    }
    calling = true;
    if (std::strcmp(mode, "script") == 0) {
        CreateTableinDB(kLongScript);
    } else if (std::strcmp(mode, "query") == 0) {
        CountRowsinDB(kEndlessQuery);
    } else {
        UpdateValueinDB("INSERT INTO t VALUES (-1);");
    }
    // Reached only if the call ended before the process did.
    std::fputs("the call returned\n", stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: quorvel_exit_host script|query|wait|binds FOLDER\n", stderr);
        return 2;
    }
    if (!SetDBPath("exit.db") || !SetCustomPath(argv[2])) {
        return 3;
    }
    const char* mode = argv[1];
    std::thread(MakeTheCall, mode).detach();
    while (!calling) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Well inside the call by now: the script is inserting, the query
    // counting, the insert waiting in its pauses.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::fputs("exiting\n", stdout);
    std::fflush(stdout);
    return 0;
}
