#include "read_only_check.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "tsql.hpp"

namespace tavolk::sqlserver {
namespace {

using tsql::ascii_upper;

constexpr std::array<std::string_view, 30> kDeniedWords = {
    "SET",      "USE",       "FOR",        "INTO",       "DROP",        "EXEC",
    "DBCC",     "KILL",      "DENY",       "BULK",       "MERGE",       "ALTER",
    "GRANT",    "INSERT",    "UPDATE",     "DELETE",     "CREATE",      "REVOKE",
    "BACKUP",   "OPTION",    "EXECUTE",    "WAITFOR",    "RESTORE",     "TRUNCATE",
    "SHUTDOWN", "OPENQUERY", "OPENROWSET", "CHECKPOINT", "RECONFIGURE", "OPENDATASOURCE"};

constexpr std::array<std::string_view, 5> kAllowedVariables = {"@@SPID", "@@VERSION", "@@LANGUAGE",
                                                               "@@TRANCOUNT", "@@SERVERNAME"};

constexpr std::array<std::string_view, 79> kAllowedFunctions = {"SUM",
                                                                "AVG",
                                                                "MIN",
                                                                "MAX",
                                                                "VAR",
                                                                "LAG",
                                                                "IIF",
                                                                "LEN",
                                                                "ABS",
                                                                "DAY",
                                                                "VARP",
                                                                "RANK",
                                                                "LEAD",
                                                                "TRIM",
                                                                "LEFT",
                                                                "CHAR",
                                                                "SQRT",
                                                                "SIGN",
                                                                "YEAR",
                                                                "COUNT",
                                                                "STDEV",
                                                                "NTILE",
                                                                "UPPER",
                                                                "LOWER",
                                                                "LTRIM",
                                                                "RTRIM",
                                                                "RIGHT",
                                                                "STUFF",
                                                                "ASCII",
                                                                "NCHAR",
                                                                "FLOOR",
                                                                "ROUND",
                                                                "POWER",
                                                                "MONTH",
                                                                "STDEVP",
                                                                "ISNULL",
                                                                "NULLIF",
                                                                "CONCAT",
                                                                "ISJSON",
                                                                "REPLACE",
                                                                "REVERSE",
                                                                "UNICODE",
                                                                "CEILING",
                                                                "GETDATE",
                                                                "DATEADD",
                                                                "EOMONTH",
                                                                "DB_NAME",
                                                                "COALESCE",
                                                                "PATINDEX",
                                                                "DATEDIFF",
                                                                "DATEPART",
                                                                "DATENAME",
                                                                "COUNT_BIG",
                                                                "CONCAT_WS",
                                                                "SUBSTRING",
                                                                "REPLICATE",
                                                                "CHARINDEX",
                                                                "USER_NAME",
                                                                "ROW_NUMBER",
                                                                "DENSE_RANK",
                                                                "LAST_VALUE",
                                                                "STRING_AGG",
                                                                "DATALENGTH",
                                                                "GETUTCDATE",
                                                                "JSON_VALUE",
                                                                "JSON_QUERY",
                                                                "FIRST_VALUE",
                                                                "SYSDATETIME",
                                                                "SCHEMA_NAME",
                                                                "OBJECT_NAME",
                                                                "SUSER_SNAME",
                                                                "DATEDIFF_BIG",
                                                                "SYSUTCDATETIME",
                                                                "SERVERPROPERTY",
                                                                "IS_SRVROLEMEMBER",
                                                                "SYSDATETIMEOFFSET",
                                                                "HAS_PERMS_BY_NAME",
                                                                "OBJECT_SCHEMA_NAME",
                                                                "DATABASEPROPERTYEX"};

constexpr std::array<std::string_view, 29> kAllowedCastTypes = {"INT",
                                                                "BIT",
                                                                "XML",
                                                                "REAL",
                                                                "DATE",
                                                                "TIME",
                                                                "CHAR",
                                                                "TEXT",
                                                                "MONEY",
                                                                "FLOAT",
                                                                "NCHAR",
                                                                "NTEXT",
                                                                "IMAGE",
                                                                "BIGINT",
                                                                "BINARY",
                                                                "INTEGER",
                                                                "TINYINT",
                                                                "DECIMAL",
                                                                "NUMERIC",
                                                                "VARCHAR",
                                                                "SMALLINT",
                                                                "DATETIME",
                                                                "NVARCHAR",
                                                                "DATETIME2",
                                                                "VARBINARY",
                                                                "SMALLMONEY",
                                                                "SMALLDATETIME",
                                                                "DATETIMEOFFSET",
                                                                "UNIQUEIDENTIFIER"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

constexpr std::string_view kQueryRefusal =
    "Only SELECT/CTE queries without locking or format clauses are available";
constexpr std::string_view kTableSourceRefusal =
    "Table functions, external rowsets and table hints are unavailable";
constexpr std::string_view kTableNameRefusal =
    "Use tables in the connected database; cross-database, linked-server and temporary objects "
    "are unavailable";
constexpr std::string_view kFunctionRefusal =
    "Only supported unqualified built-in functions can run; user-defined/CLR functions are "
    "unavailable";

using Refusal = std::optional<std::string>;

// The depth-first walk; the first hook that refuses ends it.
class SqlServerReadOnlyVisitor {
 public:
  Refusal query(const tsql::Query& q) {
    if (auto r = query_check(q)) return r;
    for (const auto& cte : q.ctes)
      if (auto r = query(*cte.query)) return r;
    if (auto r = body(*q.body)) return r;
    for (const auto& e : q.order_by)
      if (auto r = expression(*e)) return r;
    if (q.offset)
      if (auto r = expression(*q.offset)) return r;
    if (q.fetch)
      if (auto r = expression(*q.fetch)) return r;
    return std::nullopt;
  }

 private:
  static Refusal query_check(const tsql::Query& q) {
    const auto kind = q.body->kind;
    if ((kind != tsql::QueryBody::Kind::Select && kind != tsql::QueryBody::Kind::Parenthesized &&
         kind != tsql::QueryBody::Kind::SetOperation) ||
        q.has_for || q.has_option)
      return std::string(kQueryRefusal);
    return std::nullopt;
  }

  Refusal body(const tsql::QueryBody& b) {
    switch (b.kind) {
      case tsql::QueryBody::Kind::Select: return select(*b.select);
      case tsql::QueryBody::Kind::Parenthesized: return query(*b.query);
      case tsql::QueryBody::Kind::SetOperation:
        if (auto r = branch(*b.left)) return r;
        return branch(*b.right);
      case tsql::QueryBody::Kind::Values:
        for (const auto& row : b.rows)
          for (const auto& e : row)
            if (auto r = expression(*e)) return r;
        return std::nullopt;
    }
    return std::nullopt;
  }

  Refusal branch(const tsql::QueryBody& b) {
    // A VALUES branch of a set operation is no SELECT: refused like a VALUES body.
    if (b.kind == tsql::QueryBody::Kind::Values) return std::string(kQueryRefusal);
    return body(b);
  }

  Refusal select(const tsql::Select& s) {
    if (s.has_into) return std::string("SELECT INTO is unavailable");
    if (s.assigns_variable) return std::string("Variables are unavailable");
    if (s.top)
      if (auto r = expression(*s.top)) return r;
    for (const auto& e : s.items)
      if (auto r = expression(*e)) return r;
    for (const auto& item : s.from) {
      if (auto r = table_source(*item.source)) return r;
      if (auto r = joins(item.joins)) return r;
    }
    if (s.where)
      if (auto r = expression(*s.where)) return r;
    for (const auto& e : s.group_by)
      if (auto r = expression(*e)) return r;
    if (s.having)
      if (auto r = expression(*s.having)) return r;
    return std::nullopt;
  }

  Refusal joins(const std::vector<tsql::Join>& list) {
    for (const auto& join : list) {
      if (auto r = table_source(*join.source)) return r;
      if (join.condition)
        if (auto r = expression(*join.condition)) return r;
    }
    return std::nullopt;
  }

  Refusal table_source(const tsql::TableSource& source) {
    switch (source.kind) {
      case tsql::TableSource::Kind::Named:
        if (source.has_arguments || source.has_hints) return std::string(kTableSourceRefusal);
        if (auto r = table_name(source.name)) return r;
        for (const auto& e : source.sample)
          if (auto r = expression(*e)) return r;
        return std::nullopt;
      case tsql::TableSource::Kind::Derived: return query(*source.query);
      case tsql::TableSource::Kind::ParenthesizedJoin:
        if (auto r = table_source(*source.inner)) return r;
        return joins(source.inner_joins);
      case tsql::TableSource::Kind::Rowset: break;
    }
    return std::string(kTableSourceRefusal);
  }

  static Refusal table_name(const tsql::ObjectName& name) {
    const auto& parts = name.parts;
    if (parts.empty()) return std::nullopt;
    auto bad = [](const tsql::NamePart& part) {
      return part.has_arguments ||
             (!part.text.empty() && (part.text[0] == '#' || part.text[0] == '@'));
    };
    if (parts.size() > 2 || bad(parts[0]) || (parts.size() == 2 && bad(parts[1])))
      return std::string(kTableNameRefusal);
    return std::nullopt;
  }

  Refusal expression(const tsql::Expr& e) {
    if (++depth_ > kMaxExpressionDepth)
      return std::string("SQL Server expression nesting exceeds 64");
    switch (e.kind) {
      case tsql::Expr::Kind::Convert:
        if (e.type && !sqlserver_allowed_cast_type(*e.type))
          return std::string("User-defined convert types are unavailable");
        break;
      case tsql::Expr::Kind::Cast:
        if (!e.type || !sqlserver_allowed_cast_type(*e.type))
          return std::string("User-defined cast types are unavailable");
        break;
      case tsql::Expr::Kind::Function:
        if (e.name.parts.size() != 1 || e.name.parts[0].quoted ||
            !sqlserver_allowed_function(ascii_upper(e.name.parts[0].text)))
          return std::string(kFunctionRefusal);
        break;
      default: break;
    }
    for (const auto& child : e.children)
      if (auto r = expression(*child)) return r;
    if (e.query)
      if (auto r = query(*e.query)) return r;
    if (depth_ > 0) --depth_;
    return std::nullopt;
  }

  std::uint64_t depth_ = 0;  // expression_depth
};

CoreError refuse(std::string text) {
  return CoreError::invalid_input(std::move(text));
}

}  // namespace

bool sqlserver_allowed_variable(std::string_view name) {
  return listed(kAllowedVariables, name);
}

bool sqlserver_allowed_function(std::string_view name) {
  return !name.empty() && listed(kAllowedFunctions, name);
}

bool sqlserver_allowed_cast_type(std::string_view rendered_type) {
  std::string upper = ascii_upper(rendered_type);
  auto cut = upper.find_first_of(" (");
  if (cut != std::string::npos) upper.resize(cut);
  return listed(kAllowedCastTypes, upper);
}

Result<std::string> sqlserver_check_read_only(const std::string& input) {
  // 1. Size.
  if (input.empty() || input.size() > kMaxConsoleBytes || input.find('\0') != std::string::npos)
    return fail(refuse("Enter one SELECT or read-only CTE, up to 64 KiB"));
  // 2. Tokens.
  // Past the budget the rest is only read through, not listed: refusing a long text costs
  // no more memory than accepting one.
  auto tokens = tsql::tokenize(input, kMaxConsoleTokens);
  if (!tokens) return fail(refuse("Invalid T-SQL"));
  // 3. Token budget, before any token is looked at.
  const auto counted = std::count_if(tokens->begin(), tokens->end(), [](const tsql::Token& t) {
    return t.kind != tsql::Token::Kind::Whitespace;
  });
  if (static_cast<std::size_t>(counted) > kMaxConsoleTokens)
    return fail(refuse("SQL Server queries are limited to 2,048 tokens"));
  // 4. Token scan.
  std::size_t nesting = 0;
  bool unclear_line_end = false;
  for (const auto& token : *tokens) {
    switch (token.kind) {
      case tsql::Token::Kind::Whitespace:
        unclear_line_end = unclear_line_end || token.unclear_line_end;
        break;
      case tsql::Token::Kind::Word: {
        const std::string upper = ascii_upper(token.text);
        if (listed(kDeniedWords, upper))
          return fail(refuse(upper + " is unavailable in the read-only SQL Server console"));
        if (upper[0] == '@' && !sqlserver_allowed_variable(upper))
          return fail(refuse("Variables are unavailable"));
        break;
      }
      // A "[" always opens a quoted name, which closes its own bracket: only "(" opens a
      // level, while a stray "]" closes one like ")".
      case tsql::Token::Kind::OpenParen:
        if (++nesting > kMaxBracketNesting)
          return fail(refuse("SQL Server query nesting exceeds 16"));
        break;
      case tsql::Token::Kind::CloseParen:
      case tsql::Token::Kind::CloseBracket:
        if (nesting > 0) --nesting;
        break;
      case tsql::Token::Kind::DoubleColon:
        return fail(refuse("User-defined types and methods are unavailable"));
      case tsql::Token::Kind::Placeholder:
        if (!sqlserver_allowed_variable(ascii_upper(token.text)))
          return fail(refuse("Query parameters and variables are unavailable"));
        break;
      default: break;
    }
  }
  // A line comment ended by a lone CR reads two ways. A denied word or a variable in this
  // reader's way has been named above; otherwise the text is refused as unreadable.
  if (unclear_line_end) return fail(refuse("Invalid T-SQL"));
  // 5. Parse.
  auto statements = tsql::parse(*tokens, kParserRecursionLimit);
  if (!statements) return fail(refuse("Enter one SELECT or read-only CTE"));
  // 6. Exactly one query.
  if (statements->size() != 1 || !(*statements)[0].query)
    return fail(refuse("Only one SELECT or read-only CTE can run at a time"));
  // 7. Walk.
  SqlServerReadOnlyVisitor visitor;
  if (auto refusal = visitor.query(*(*statements)[0].query))
    return fail(refuse(std::move(*refusal)));
  // 8. The input, unchanged.
  return input;
}

}  // namespace tavolk::sqlserver
