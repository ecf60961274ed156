// The statement helper: every value goes through a placeholder, and the strict
// column readers refuse values of the wrong kind.
#include "db/statement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "db/sql_rows.hpp"
#include "fixtures/sandbox.hpp"

namespace {

using kestrin::db::Statement;
using kestrin::testing::sql_exec;
using kestrin::testing::sql_rows;
using kestrin::testing::SqlRow;

// Each test gets its own file, opened plainly, with table t. Its four columns have no declared
// type, so values keep the kind they were bound with, and typeof shows exactly what was bound.
class StatementTest : public kestrin::testing::SandboxTest {
  protected:
    void SetUp() override {
        auto conn = kestrin::db::open_plain_connection(sandbox.path("s.db"));
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // conn_ starts default-constructed and takes over the opened connection here.
        conn_ = std::move(*conn);
        sql_exec(db(), "CREATE TABLE t (a, b, c, d)");
    }
    sqlite3* db() { return conn_.get(); }

    // Prepares a SELECT of one literal value and steps to its row.
    Statement row_of(const std::string& literal) {
        // The literal is put into the SQL text; only the tests' fixed literals are passed. The
        // alias v is the name that reader errors report.
        auto stmt = Statement::prepare(db(), "SELECT " + literal + " AS v");
        EXPECT_TRUE(stmt.has_value());
        auto row = stmt->step();
        // step() must succeed and report a row, so the readers act on the selected value.
        EXPECT_TRUE(row.has_value() && *row);
        return std::move(*stmt);
    }

    kestrin::db::Connection conn_;
};

// The apostrophe in "it's" and the SQL-looking text both go in only as bound text, and table t
// survives. true and false are stored as 1 and 0. An empty optional is stored as NULL.
// std::int64_t's minimum and std::uint64_t 42 are both stored as integers.
TEST_F(StatementTest, BindsEveryKindOfValueInOrder) {
    const std::optional<std::string> none;
    const std::optional<std::uint16_t> port = 2222;
    auto done = kestrin::db::execute(db(), "INSERT INTO t (a, b, c, d) VALUES (?1, ?2, ?3, ?4)",
                                     std::string("it's"), true, none, port);
    ASSERT_TRUE(done.has_value()) << done.error();
    done = kestrin::db::execute(db(), "INSERT INTO t (a, b, c, d) VALUES (?1, ?2, ?3, ?4)",
                                "'; DROP TABLE t; --", false, std::numeric_limits<std::int64_t>::min(),
                                std::uint64_t{42});
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(
        sql_rows(db(), "SELECT a, b, typeof(c), d FROM t ORDER BY rowid"),
        (std::vector<SqlRow>{{"it's", "1", "null", "2222"}, {"'; DROP TABLE t; --", "0", "integer", "42"}}));
}

// Both count errors report the values given and the placeholders needed.
TEST_F(StatementTest, RefusesAWrongNumberOfValuesAndUnsignedValuesBeyondSqliteIntegers) {
    EXPECT_EQ(kestrin::db::execute(db(), "INSERT INTO t (a) VALUES (?1)").error(),
              "Wrong number of parameters passed to query. Got 0, needed 1");
    EXPECT_EQ(kestrin::db::execute(db(), "INSERT INTO t (a) VALUES (?1)", 1, 2).error(),
              "Wrong number of parameters passed to query. Got 2, needed 1");
    // 18446744073709551615 is above the largest SQLite integer, 9223372036854775807, so it is
    // refused before anything is stored.
    EXPECT_EQ(
        kestrin::db::execute(db(), "INSERT INTO t (a) VALUES (?1)", std::numeric_limits<std::uint64_t>::max())
            .error(),
        "Integer 18446744073709551615 is too large to be stored");
    // None of the three refused calls left a row.
    EXPECT_TRUE(sql_rows(db(), "SELECT * FROM t").empty());
}

TEST_F(StatementTest, ReportsSqliteMessagesForPrepareAndStepFailures) {
    // Errors are SQLite's own text, with no prefix.
    EXPECT_EQ(Statement::prepare(db(), "SELECT * FROM missing").error(), "no such table: missing");
    sql_exec(db(), "CREATE TABLE u (k TEXT PRIMARY KEY)");
    ASSERT_TRUE(kestrin::db::execute(db(), "INSERT INTO u (k) VALUES (?1)", "x").has_value());
    EXPECT_EQ(kestrin::db::execute(db(), "INSERT INTO u (k) VALUES (?1)", "x").error(),
              "UNIQUE constraint failed: u.k");
}

// text() accepts only a Text value that is valid UTF-8. integer<std::int32_t> accepts only an
// Integer value within the int32 range. A refusal names the value's storage kind, its index and
// its column name.
TEST_F(StatementTest, RequiredReadersRefuseOtherKinds) {
    struct Case {
        std::string literal;
        std::string text_error;     // "" when text() succeeds
        std::string integer_error;  // of integer<std::int32_t>, "" when it succeeds
    } cases[] = {
        {"'abc'", "", "Invalid column type Text at index: 0, name: v"},
        {"NULL", "Invalid column type Null at index: 0, name: v",
         "Invalid column type Null at index: 0, name: v"},
        {"12", "Invalid column type Integer at index: 0, name: v", ""},
        {"1.5", "Invalid column type Real at index: 0, name: v",
         "Invalid column type Real at index: 0, name: v"},
        {"x'00'", "Invalid column type Blob at index: 0, name: v",
         "Invalid column type Blob at index: 0, name: v"},
        {"CAST(x'C328' AS TEXT)", "Invalid UTF-8 text at index: 0, name: v",
         "Invalid column type Text at index: 0, name: v"},
        {"4294967296", "Invalid column type Integer at index: 0, name: v",
         "Integer 4294967296 out of range at index: 0, name: v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        auto stmt = row_of(c.literal);
        auto text = stmt.text(0);
        EXPECT_EQ(text.has_value() ? "" : text.error(), c.text_error);
        auto integer = stmt.integer<std::int32_t>(0);
        EXPECT_EQ(integer.has_value() ? "" : integer.error(), c.integer_error);
    }
}

TEST_F(StatementTest, OptionalReadersAcceptNullAndCheckRanges) {
    // Optional readers turn NULL into nullopt, but otherwise apply the same kind checks as the
    // required readers.
    EXPECT_EQ(row_of("NULL").optional_text(0).value(), std::nullopt);
    EXPECT_EQ(row_of("'é'").optional_text(0).value(), std::optional<std::string>("é"));
    EXPECT_EQ(row_of("NULL").optional_integer<std::uint16_t>(0).value(), std::nullopt);
    EXPECT_EQ(row_of("65535").optional_integer<std::uint16_t>(0).value(),
              std::optional<std::uint16_t>(65535));
    // 70000 is above 65535, the std::uint16_t maximum. The range check applies even though NULL
    // would have been accepted.
    EXPECT_EQ(row_of("70000").optional_integer<std::uint16_t>(0).error(),
              "Integer 70000 out of range at index: 0, name: v");
    // -1 is below zero for an unsigned target, so it is refused in the same way.
    EXPECT_EQ(row_of("-1").integer<std::uint32_t>(0).error(), "Integer -1 out of range at index: 0, name: v");
    // The integer 7 reads as true and 0 as false. NULL is refused by flag.
    EXPECT_EQ(row_of("7").flag(0).value(), true);
    EXPECT_EQ(row_of("0").flag(0).value(), false);
    EXPECT_FALSE(row_of("NULL").flag(0).has_value());
}

}  // namespace
