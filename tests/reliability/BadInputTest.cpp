// Hostile SQL text and unusable database files, through the exports.  Each
// case gives every function its failure value or its documented value,
// writes no file other than the one named, and leaves the library working.
// (Null arguments, a missing file and a file that is not a database are
// covered with the ordinary outcomes.)
#include "support/LibraryTest.h"

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::test {
namespace {

enum class Setup {
    ThreeRows,        // app.db: table t with the rows 1, 2, 3
    Folder,           // app.db is a folder
    MissingFolder,    // the folder that should hold app.db does not exist
    ReadOnly,         // app.db holds t and may not be written
    ZeroLength,       // app.db exists and is empty
    CutShort,         // app.db holds t with many rows, cut to half its size
    DamagedPage,      // app.db holds t with many rows, one page overwritten
};

struct BadInputCase {
    const char* what;
    Setup setup;
    std::string change;  // handed to CreateTableinDB and UpdateValueinDB
    std::string query;   // handed to CountRowsinDB and the text functions
    bool create;
    bool update;
    std::int64_t count;
    std::string text;
    std::int64_t rowsAfterCreate;  // rows of t after CreateTableinDB; -1: not read
    std::int64_t rowsAfterUpdate;
};

void PrintTo(const BadInputCase& c, std::ostream* out)
{
    *out << c.what;
}

std::string Repeat(const std::string& piece, size_t times)
{
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

constexpr size_t kSixteenMiB = 16u << 20;
constexpr char kCount[] = "SELECT count(*) FROM t;";
constexpr char kInsert[] = "INSERT INTO t VALUES (4);";
constexpr std::int64_t kManyRows = 3000;

const BadInputCase kCases[] = {
    // Bytes that are not UTF-8 are stored and returned as they came.
    {"bytes that are not UTF-8 in a literal", Setup::ThreeRows, "INSERT INTO t VALUES ('\xff\xfe\x80');",
     "SELECT '\xff\xfe' || count(*) FROM t;", true, true, 0, "\xff\xfe" "3", 4, 4},
    {"bytes that are not UTF-8 as a name", Setup::ThreeRows, "INSERT INTO \xc3\x28 VALUES (1);",
     "SELECT count(*) FROM \xff\xfe;", false, false, 0, "", 3, 3},
    // The text ends at its first NUL: what follows never runs.
    {"NUL inside the text", Setup::ThreeRows, std::string("INSERT INTO t VALUES (4);\0DROP TABLE t;", 39),
     std::string("SELECT count(*) FROM t;\0DROP TABLE t;", 37), true, true, 3, "3", 4, 4},
    {"16 MiB of SQL", Setup::ThreeRows, "INSERT INTO t VALUES (length('" + std::string(kSixteenMiB, 'x') + "'));",
     "SELECT length('" + std::string(kSixteenMiB, 'y') + "');", true, true, static_cast<std::int64_t>(kSixteenMiB),
     std::to_string(kSixteenMiB), 4, 4},
    // A script runs every statement; a change or a query refuses a text of
    // more than one, and runs none.
    {"10,000 statements", Setup::ThreeRows, Repeat(kInsert, 10000), Repeat(kInsert, 10000), true, false, 0, "", 10003,
     3},
    {"path that is a folder", Setup::Folder, kInsert, kCount, false, false, 0, "", -1, -1},
    {"path in a missing folder", Setup::MissingFolder, kInsert, kCount, false, false, 0, "", -1, -1},
    {"read-only file", Setup::ReadOnly, kInsert, kCount, false, false, 3, "3", 3, 3},
    {"zero-length file", Setup::ZeroLength, "CREATE TABLE t(x);", "SELECT count(*) FROM sqlite_master;", true, true,
     0, "0", 0, 0},
    {"database cut short", Setup::CutShort, kInsert, kCount, false, false, 0, "", -1, -1},
    {"database with a damaged page", Setup::DamagedPage, kInsert, kCount, false, false, 0, "", -1, -1},
};

// The superuser may write any file: for the read-only case the calls run
// with the effective user and group of an ordinary user.
class AsOrdinaryUser {
public:
    explicit AsOrdinaryUser(bool wanted) : active_(wanted && geteuid() == 0)
    {
        if (active_ && (setegid(kNobody) != 0 || seteuid(kNobody) != 0)) {
            ADD_FAILURE() << "cannot take an ordinary user's rights";
        }
    }
    ~AsOrdinaryUser()
    {
        if (active_ && (seteuid(0) != 0 || setegid(0) != 0)) {
            ADD_FAILURE() << "cannot take the superuser's rights back";
        }
    }
    AsOrdinaryUser(const AsOrdinaryUser&) = delete;
    AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

private:
    static constexpr uid_t kNobody = 65534;
    bool active_;
};

class BadInputTest : public LibraryTest, public testing::WithParamInterface<BadInputCase> {
protected:
    std::string Folder() const
    {
        return GetParam().setup == Setup::MissingFolder ? temp / "missing" : temp.path();
    }
    std::string Named() const { return Folder() + "/app.db"; }

    // Makes the file of the case afresh.
    void Prepare()
    {
        std::error_code error;
        fs::remove_all(Named(), error);
        switch (GetParam().setup) {
        case Setup::ThreeRows:
        case Setup::ReadOnly:
            ASSERT_TRUE(Execute(Named(), "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
            if (GetParam().setup == Setup::ReadOnly) {
                fs::permissions(Named(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            }
            break;
        case Setup::Folder:
            ASSERT_TRUE(CreateFolderForTest(Named()));
            break;
        case Setup::MissingFolder:
            break;
        case Setup::ZeroLength:
            WriteFile(Named(), "");
            break;
        case Setup::CutShort:
        case Setup::DamagedPage:
            MakeLargeTable();
            break;
        }
    }

    void MakeLargeTable()
    {
        ASSERT_TRUE(Execute(Named(), "PRAGMA page_size = 1024; CREATE TABLE t(x);"
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                         std::to_string(kManyRows) +
                                         ") INSERT INTO t SELECT printf('%0100d', i) FROM n;"));
        const auto size = fs::file_size(Named());
        if (GetParam().setup == Setup::CutShort) {
            fs::resize_file(Named(), size / 2);
        } else {
            // Page 2 is the root of the table's tree.
            std::string page(1024, '\xa5');
            std::FILE* file = std::fopen(Named().c_str(), "r+b");
            ASSERT_NE(file, nullptr);
            std::fseek(file, 1024, SEEK_SET);
            std::fwrite(page.data(), 1, page.size(), file);
            std::fclose(file);
        }
    }

    std::set<std::string> FilesUnderTemp() const
    {
        std::set<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
            files.insert(entry.path().string());
        }
        return files;
    }

    std::int64_t RowsOfT() { return PeekValue(Named(), kCount); }

    // Runs every function on its own fresh copy of the file.
    void CheckEveryFunction()
    {
        const BadInputCase& c = GetParam();
        ASSERT_TRUE(SetDBPath("app.db"));
        ASSERT_TRUE(SetCustomPath(Folder().c_str()));

        const auto check = [&](const char* function, auto call, auto expected, std::int64_t rowsAfter) {
            Prepare();
            std::set<std::string> before = FilesUnderTemp();
            before.insert(Named());
            const auto result = [&] {
                AsOrdinaryUser user(c.setup == Setup::ReadOnly);
                return call();
            }();
            EXPECT_EQ(result, expected) << function;
            EXPECT_FALSE(ProcessHoldsFile(Named())) << function;
            for (const std::string& file : FilesUnderTemp()) {
                EXPECT_EQ(before.count(file), 1u) << function << " wrote " << file;
            }
            if (rowsAfter >= 0) {
                EXPECT_EQ(RowsOfT(), rowsAfter) << function;
            }
        };
        check("CreateTableinDB", [&] { return CreateTableinDB(c.change.c_str()); }, c.create, c.rowsAfterCreate);
        check("UpdateValueinDB", [&] { return UpdateValueinDB(c.change.c_str()); }, c.update, c.rowsAfterUpdate);
        check("CountRowsinDB", [&] { return CountRowsinDB(c.query.c_str()); }, c.count, -1);
        check("GetDateTimeOfDB", [&] { return std::string(GetDateTimeOfDB(c.query.c_str())); }, c.text, -1);
        check("GetDATAfromDB", [&] { return std::string(GetDATAfromDB(c.query.c_str())); }, c.text, -1);

        // The next call on a sound file works.
        ASSERT_TRUE(SetDBPath("next.db"));
        ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
        EXPECT_TRUE(CreateTableinDB("CREATE TABLE n(x); INSERT INTO n VALUES (7);"));
        EXPECT_EQ(CountRowsinDB("SELECT x FROM n;"), 7);
    }
};

TEST_P(BadInputTest, GivesItsValueWritesNothingElseAndTheNextCallWorks)
{
    // Failed steps write their line to the standard error stream; keep the
    // report readable.
    CaptureStandardError([this] { CheckEveryFunction(); });
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, testing::ValuesIn(kCases), NameFromWhat());

}  // namespace
}  // namespace quorvel::test
