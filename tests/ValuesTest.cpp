// Values bound for the parameters of a thread's next data call, and every
// row and column of a query in one text through SQLite's JSON functions.
#include "support/LibraryTest.h"

#include <functional>
#include <limits>
#include <thread>

namespace quorvel::test {
namespace {

// Checks that values set with the QuorvelBind functions reach the statement run by the next data
// call, and that a mismatch between values and parameters stops that call with a reason. A
// table-driven test binds, calls, then compares the result and QuorvelLastError; the other tests
// cover refused arguments, a second thread and JSON output. Pending values are state that outlives
// a single bind call, so the order bind, call, read the error matters, and leftovers are cleared
// between cases and after each test. Each test starts from a notes table holding one row.
class ValuesTest : public LibraryTest {
protected:
    void SetUp() override
    {
        path = UseFile();
        // The id is left out, so SQLite gives this row id 1; later checks rely on the next insert
        // getting id 2.
        ASSERT_TRUE(CreateTableinDB("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                                    "INSERT INTO notes(body) VALUES ('first');"));
    }
    // A failed ASSERT leaves a test early, perhaps between a bind and its call. Clearing here
    // keeps such a value out of the next test on this thread.
    void TearDown() override { QuorvelClearBindings(); }

    // Kept so that PeekValue and PeekText can look into the same database after the calls.
    std::string path;
};

// What a case binds, the call it makes, and what the host then sees.
struct ValuesCase {
    std::string what;
    // Runs immediately before call; an empty body stands for a call made with nothing bound.
    std::function<void()> bind;
    std::function<std::string()> call;  // the call's result, as text
    // Numbers are compared as text too, so one table serves the calls that return counts and those
    // that return strings.
    std::string result;
    // Empty for a case that must succeed, so a stale reason from the case before would fail it.
    std::string reason;  // QuorvelLastError afterwards
};

// Copies into a std::string, so comparisons go by content and not by pointer. The argument must
// not be null.
std::string Text(const char* text)
{
    return text;
}

// Spliced into the SQL, its first quote would end the literal early; bound, it must come back
// character for character.
const std::string kInjection = "it's here'); DROP TABLE notes; --";

TEST_F(ValuesTest, EachCaseGivesItsResultAndReason)
{
    // Being constexpr, it can be used in the bind lambda without a capture.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // All cases share one database, and only the first leaves a new row. SQLite numbers a nameless
    // ? one above the highest number so far, so in "SELECT ?3 + ?" the second parameter is 4. With
    // 7 bound at 3, position 1 is the first without a value, and the message gives the range 1 to
    // 4. The blob sizes leave out the literal's closing NUL: "A\0B\xff" is 4 bytes, hex 410042FF.
    const ValuesCase cases[] = {
        {"a text with quotes stored as it is",
         [] { QuorvelBindText(1, kInjection.c_str()); },
         [] { return std::to_string(UpdateValueinDB("INSERT INTO notes(body) VALUES (?);")); }, "1", ""},
        {"an integer at the limit", [] { QuorvelBindInteger(1, kMin); },
         [] { return std::to_string(CountRowsinDB("SELECT ?;")); }, std::to_string(kMin), ""},
        {"a real", [] { QuorvelBindReal(1, 2.5); }, [] { return Text(GetDATAfromDB("SELECT ? * 2;")); }, "5.0", ""},
        {"NULL", [] { QuorvelBindNull(1); },
         [] { return Text(GetDateTimeOfDB("SELECT coalesce(?, 'was null');")); }, "was null", ""},
        {"a blob with a NUL inside, read back whole with hex()",
         [] { QuorvelBindBlob(1, "A\0B\xff", 4); },
         [] { return Text(GetDATAfromDB("SELECT typeof(?1) || ' ' || length(?1) || ' ' || hex(?1);")); },
         "blob 4 410042FF", ""},
        {"an empty blob, no pointer needed", [] { QuorvelBindBlob(1, nullptr, 0); },
         [] { return Text(GetDATAfromDB("SELECT typeof(?1) || ' ' || length(?1);")); }, "blob 0", ""},
        {"a blob's text is cut at its first NUL", [] { QuorvelBindBlob(1, "A\0B", 3); },
         [] { return Text(GetDATAfromDB("SELECT ?;")); }, "A", ""},
        {"?NNN used twice", [] { QuorvelBindText(1, "ab"); },
         [] { return Text(GetDATAfromDB("SELECT ?1 || ?1;")); }, "abab", ""},
        {"a value set again replaces the first",
         [] {
             QuorvelBindText(1, "old");
             QuorvelBindText(1, "new");
         },
         [] { return Text(GetDATAfromDB("SELECT ?;")); }, "new", ""},
        {"a parameter with no value", [] { QuorvelBindInteger(1, 1); },
         [] { return std::to_string(UpdateValueinDB("INSERT INTO notes(id, body) VALUES (?, ?);")); }, "0",
         "UpdateValueinDB: no value for parameter 2 (?)"},
        {"?2 alone needs a value for 1 too", [] { QuorvelBindInteger(2, 7); },
         [] { return std::to_string(CountRowsinDB("SELECT ?2;")); }, "0", "CountRowsinDB: no value for parameter 1 (? or a position the SQL leaves out: the statement numbers its parameters "
         "1 to 2)"},
        {"a position ?NNN leaves out, in a statement with a nameless ? too", [] { QuorvelBindInteger(3, 7); },
         [] { return std::to_string(CountRowsinDB("SELECT ?3 + ?;")); }, "0",
         "CountRowsinDB: no value for parameter 1 (? or a position the SQL leaves out: the statement numbers its "
         "parameters 1 to 4)"},
        {"a value for a parameter the statement does not have", [] { QuorvelBindText(1, "x"); },
         [] { return std::to_string(UpdateValueinDB("INSERT INTO notes(body) VALUES ('no parameter');")); }, "0",
         "UpdateValueinDB: a value for parameter 1, but the statement has 0 parameters"},
        {"a named parameter with no value", [] { QuorvelBindInteger(1, 1); },
         [] { return Text(GetDATAfromDB("SELECT :first, :second;")); }, "",
         "GetDATAfromDB: no value for parameter 2 (:second)"},
        {"one value too many", [] {
             QuorvelBindInteger(1, 1);
             // The single ? takes the value at 1, which leaves this one without a parameter.
             QuorvelBindInteger(2, 2);
         },
         [] { return std::to_string(CountRowsinDB("SELECT ?;")); }, "0",
         "CountRowsinDB: a value for parameter 2, but the statement has 1 parameter"},
        {"a value for a text with no statement", [] { QuorvelBindText(1, "x"); },
         [] { return std::to_string(UpdateValueinDB("  -- only a comment")); }, "0",
         "UpdateValueinDB: a value for parameter 1, but the statement has 0 parameters"},
        {"values pending for a script", [] { QuorvelBindText(1, "x"); },
         [] { return std::to_string(CreateTableinDB("INSERT INTO notes(body) VALUES (?);")); }, "0",
         "CreateTableinDB: a script takes no values (values were bound for this call)"},
        {"values cleared",
         [] {
             QuorvelBindText(1, "gone");
             QuorvelClearBindings();
         },
         [] { return Text(GetDATAfromDB("SELECT coalesce(?, 'none');")); }, "",
         "GetDATAfromDB: no value for parameter 1 (?)"},
        {"values forgotten after a call that failed",
         [] {
             QuorvelBindText(1, "x");
             // The misspelt keyword makes this call fail on purpose. It must still use up "x", or
             // the SELECT that follows would return "x" instead of being refused.
             GetDATAfromDB("SELEC ?;");
         },
         [] { return Text(GetDATAfromDB("SELECT coalesce(?, 'none');")); }, "",
         "GetDATAfromDB: no value for parameter 1 (?)"},
        // SQLite would run a parameter with no value as NULL: nothing runs.
        {"no value at all", [] {},
         [] { return std::to_string(UpdateValueinDB("INSERT INTO notes(body) VALUES (?);")); }, "0",
         "UpdateValueinDB: no value for parameter 1 (?)"},
        // Named as the SQL writes it, though positions 1 to 6 have none either.
        {"no value for ?NNN", [] {}, [] { return std::to_string(CountRowsinDB("SELECT ?7;")); }, "0",
         "CountRowsinDB: no value for parameter 7 (?7)"},
        {"no value for a name that follows a ?", [] { QuorvelBindInteger(1, 1); },
         [] { return std::to_string(CountRowsinDB("SELECT ? + :n;")); }, "0",
         "CountRowsinDB: no value for parameter 2 (:n)"},
        {"a script's statement with a parameter", [] {},
         [] { return std::to_string(CreateTableinDB("INSERT INTO notes(body) VALUES ($body);")); }, "0",
         "CreateTableinDB: no value for parameter 1 ($body)"},
    };
    for (const ValuesCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.bind();
        EXPECT_EQ(c.call(), c.result);
        // Read after the call and before the clear, so the reason belongs to this case's call.
        EXPECT_EQ(Text(QuorvelLastError()), c.reason);
        // Keeps cases independent: a value left pending by one would count as one too many in the
        // next.
        QuorvelClearBindings();
    }
    // Nothing ran for the refused calls: the one insert that was made.
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM notes;"), 2);
    // Finding the exact text under id 2 also shows that the table survived the DROP TABLE inside
    // it.
    EXPECT_EQ(PeekText(path, "SELECT body FROM notes WHERE id = 2;"), kInjection);
}

TEST_F(ValuesTest, BadIndexesAndANullTextAreRefused)
{
    EXPECT_FALSE(QuorvelBindText(0, "x"));
    EXPECT_STREQ(QuorvelLastError(), "QuorvelBindText: the parameter index must be 1 or more");
    EXPECT_FALSE(QuorvelBindInteger(-1, 1));
    EXPECT_FALSE(QuorvelBindReal(0, 1.0));
    EXPECT_FALSE(QuorvelBindNull(0));
    EXPECT_FALSE(QuorvelBindBlob(0, "x", 1));
    // This and the two refusals below use the valid index 1, so only the size or pointer can be at
    // fault. Had any been kept, the closing SELECT, which has no parameters, would be refused for
    // a value too many.
    EXPECT_FALSE(QuorvelBindBlob(1, "x", -1));
    EXPECT_STREQ(QuorvelLastError(), "QuorvelBindBlob: the size cannot be negative");
    // A null pointer is refused only because the size is 3; with size 0 it binds an empty blob, as
    // the table of cases shows.
    EXPECT_FALSE(QuorvelBindBlob(1, nullptr, 3));
    EXPECT_STREQ(QuorvelLastError(), "QuorvelBindBlob: no bytes (a null pointer) for a size above 0");
    EXPECT_FALSE(QuorvelBindText(1, nullptr));
    EXPECT_NE(Text(QuorvelLastError()).find("null pointer"), std::string::npos) << QuorvelLastError();
    // Nothing was kept: the next call binds nothing.
    EXPECT_STREQ(GetDATAfromDB("SELECT 'ran';"), "ran");
}

// Values are the calling thread's: another thread's call does not see them,
// nor take them.
TEST_F(ValuesTest, AThreadsValuesAreItsOwn)
{
    ASSERT_TRUE(QuorvelBindText(1, "main thread's"));
    std::string other;
    std::string otherReason;
    // Capturing by reference works because join() returns before the strings are read or go out of
    // scope.
    std::thread([&] {
        other = GetDATAfromDB("SELECT coalesce(?, 'none');");
        // Read on the thread that made the call, before it ends.
        otherReason = QuorvelLastError();
    }).join();
    // Seeing the other thread's value would give "main thread's", and running with NULL would give
    // "none"; empty means the call was refused.
    EXPECT_EQ(other, "");
    EXPECT_EQ(otherReason, "GetDATAfromDB: no value for parameter 1 (?)");
    // The value is still pending here, so the other thread's refused call did not consume it.
    EXPECT_STREQ(GetDATAfromDB("SELECT ?;"), "main thread's");
}

// Every row and column in one text: SQLite's JSON functions build it, and
// values bound to the query choose the rows.
TEST_F(ValuesTest, EveryRowComesOutAsJson)
{
    ASSERT_TRUE(QuorvelBindText(1, "second \"quoted\""));
    ASSERT_TRUE(UpdateValueinDB("INSERT INTO notes(body) VALUES (?);"));
    // Both ids, 1 and 2, are above 0, so the filter keeps both rows.
    ASSERT_TRUE(QuorvelBindInteger(1, 0));
    // The inner query sorts the rows before they are gathered into the array. Ids stay bare
    // numbers, while the quotes inside the second body come out escaped with backslashes, which
    // the raw string literal shows as they are.
    EXPECT_STREQ(GetDATAfromDB("SELECT json_group_array(json_object('id', id, 'body', body)) "
                               "FROM (SELECT id, body FROM notes WHERE id > ? ORDER BY id);"),
                 R"([{"id":1,"body":"first"},{"id":2,"body":"second \"quoted\""}])");
}

}  // namespace
}  // namespace quorvel::test
