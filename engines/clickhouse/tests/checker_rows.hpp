// The checker's table of cases, shared by its own tests and by the test that sends every
// row to the 18.16 server to compare how the two read it, and the bypass corpus's reader.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "safe_mode.hpp"

namespace tavolk::clickhouse {

inline std::string wrapped(const std::string& statement) {
  return "SELECT * FROM (\n" + statement + "\n) LIMIT 1001";
}

inline std::string denied(const std::string& word) {
  return word + kDeniedSuffix;
}

inline std::string not_local(const std::string& name) {
  return name + kNotLocalSuffix;
}

inline std::string unknown_catalogue(const std::string& name) {
  return name + kUnknownCatalogueSuffix;
}

struct CheckCase {
  std::string input;
  bool passes;
  std::string expected;  // the text sent, or the refusal's message
};

// What system.table_functions lists on a newer server, with newSource and someFutureSource
// standing for ones a server adds later. The checker's table and corpus are read with it.
inline const TableFunctionNames& newer_table_functions() {
  static const TableFunctionNames names = std::vector<std::string>{
      "file",
      "url",
      "s3",
      "s3Cluster",
      "hdfs",
      "remote",
      "remoteSecure",
      "cluster",
      "clusterAllReplicas",
      "mysql",
      "postgresql",
      "sqlite",
      "jdbc",
      "odbc",
      "executable",
      "executablePool",
      "azureBlobStorage",
      "mongodb",
      "redis",
      "gcs",
      "oss",
      "cosn",
      "deltaLake",
      "deltaLakeAzure",
      "hudi",
      "iceberg",
      "icebergS3",
      "icebergAzure",
      "icebergHDFS",
      "icebergLocal",
      "hive",
      "arrowFlight",
      "prometheusQuery",
      "loop",
      "merge",
      "numbers",
      "numbers_mt",
      "zeros",
      "zeros_mt",
      "values",
      "view",
      "viewIfPermitted",
      "viewExplain",
      "generateRandom",
      "generate_series",
      "generateSeries",
      "null",
      "input",
      "dictionary",
      "format",
      "mergeTreeIndex",
      "mergeTreeAnalyzeIndexes",
      "fuzzJSON",
      "fuzzQuery",
      "timeSeriesData",
      "newSource",
      "someFutureSource",
  };
  return names;
}

// Calls of a table function that an earlier checker took for no table position: after an
// alias named like ARRAY (turning the JOIN into ARRAY JOIN for it), past a ")" that closes
// the console's own wrap, after an alias that is a clause word, under EXPLAIN TABLE
// OVERRIDE and EXISTS, and inside the function forms of IN. Each is refused before it is
// sent, whatever server the list came from.
inline std::vector<CheckCase> position_escapes() {
  const std::string pool = "catBoostPool('cd.tsv','data.tsv')";
  std::vector<CheckCase> rows = {
      {"SELECT * FROM (SELECT toFloat64(1) AS Num0) AS array JOIN " + pool + " USING Num0", false,
       kExternalSource},
      {"SELECT (SELECT count() FROM (SELECT toFloat64(1) AS Num0) AS array JOIN " + pool +
           " USING Num0) AS n",
       false, kExternalSource},
      {"SELECT * FROM scratch.array JOIN " + pool + " USING Num0", false, kExternalSource},
      {"SELECT 1) AS a, " + pool + " AS b WHERE (1", false, kExternalSource},
      {"EXPLAIN TABLE OVERRIDE icebergS3('http://127.0.0.1/x', 'a String')", false,
       kExternalSource},
      {"EXISTS " + pool, false, kExternalSource},
      {"SELECT in(1, " + pool + ")", false, kExternalSource},
      {"SELECT notIn(1, " + pool + ")", false, kExternalSource},
      {"SELECT globalIn(1, " + pool + ")", false, kExternalSource},
  };
  for (const char* clause : {"where", "prewhere", "group", "order", "having", "limit", "offset",
                             "union", "except", "intersect", "window", "qualify", "fetch"})
    rows.push_back({std::string("SELECT * FROM system.one AS ") + clause + ", " + pool + " AS b",
                    false, kExternalSource});
  return rows;
}

inline constexpr const char* kLoneCr =
    "A carriage return without a line feed in a comment is not supported at line 1, column ";
inline constexpr const char* kCurlyQuote =
    "Curly quotes are not supported outside strings; use ' for strings and ` for names at "
    "line 1, column ";

inline constexpr const char* kInvisible =
    "Invisible characters and Unicode spaces other than the server's own are not supported "
    "outside strings, names and comments at line 1, column ";

// The white space the server's lexer skips beyond ASCII, zero-width spaces among it.
inline const std::vector<std::string>& server_spaces() {
  static const std::vector<std::string> spaces = {
      "\u0085", "\u00a0", "\u180e", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u200b", "\u200c",
      "\u200d", "\u2028", "\u2029", "\u202f", "\u205f", "\u2060", "\u3000", "\ufeff"};
  return spaces;
}

inline std::vector<CheckCase> checker_table() {
  std::vector<CheckCase> rows = {
      CheckCase{"SELECT 1;", true, wrapped("SELECT 1")},
      CheckCase{"select 1 ;", true, wrapped("select 1 ")},
      CheckCase{"SELECT 1;;", false, kOneStatement},
      CheckCase{"SELECT 1; SELECT 2", false, kOneStatement},
      CheckCase{"SELECT 1; -- done", true, wrapped("SELECT 1 -- done")},
      CheckCase{"SELECT 'a;b'", true, wrapped("SELECT 'a;b'")},
      CheckCase{"(SELECT 1)", false, kEnterReadQuery},
      CheckCase{"INSERT INTO t VALUES (1)", false, kReadOnly},
      CheckCase{"SELECT * FROM t SETTINGS max_threads = 1", false, denied("SETTINGS")},
      CheckCase{"SELECT 1 FORMAT JSON", false, denied("FORMAT")},
      CheckCase{"SELECT * FROM t INTO OUTFILE 'x'", false, denied("INTO")},
      CheckCase{"SELECT * FROM system.settings", true, wrapped("SELECT * FROM system.settings")},
      CheckCase{"SHOW CREATE TABLE t", true, "SHOW CREATE TABLE t"},
      CheckCase{"SHOW TABLES", true, "SHOW TABLES"},
      CheckCase{"EXPLAIN SELECT 1", true, "EXPLAIN SELECT 1"},
      CheckCase{"WITH x AS (SELECT 1) SELECT * FROM x", true,
                wrapped("WITH x AS (SELECT 1) SELECT * FROM x")},
      CheckCase{"SELECT * FROM url('x', CSV)", false, kExternalSource},
      CheckCase{"SELECT file FROM t", true, wrapped("SELECT file FROM t")},
      // Empty and blank inputs.
      CheckCase{"", false, kEnterReadQuery},
      CheckCase{"  -- only a comment\n /* and another */ # and a third", false, kEnterReadQuery},
      CheckCase{";", false, kEnterReadQuery},
      // Quoting: a denied word as a quoted name passes; a quoted table function does not.
      CheckCase{"SELECT `FORMAT` FROM t", true, wrapped("SELECT `FORMAT` FROM t")},
      CheckCase{"SELECT \"settings\" FROM t", true, wrapped("SELECT \"settings\" FROM t")},
      CheckCase{"SELECT * FROM `url`('x', CSV)", false, kExternalSource},
      CheckCase{"SELECT * FROM \"s3\"('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM `u\\x72l`('x')", false, kExternalSource},
      // The server's parser reads \N as nothing and the two characters after \x as hex
      // digits whatever they are (one that is not counts as 0xFF): these names are url, odbc
      // and catBoostPool there.
      CheckCase{"SELECT * FROM `u\\Nrl`('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM \"\\N\\Nurl\"('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM `\\x7Zdbc`('x', 'y', 'z')", false, kExternalSource},
      CheckCase{"SELECT * FROM `catB\\x7g\\x7 stPool`('a', 'b')", false, kExternalSource},
      CheckCase{"SELECT `a\\Nb`, '\\x7Z' FROM t", true, wrapped("SELECT `a\\Nb`, '\\x7Z' FROM t")},
      // A \x whose two characters run past the closing quote: the server cannot read it.
      CheckCase{"SELECT '\\x4'", false,
                "Invalid escape sequence in a quoted string or name at line 1, column 8"},
      CheckCase{"SELECT * FROM url ('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM url/**/('x')", false, kExternalSource},
      // Functions of newer servers.
      CheckCase{"SELECT * FROM mongodb('h', 'd', 'c', 'u', 'p', 'x String')", false,
                kExternalSource},
      CheckCase{"SELECT * FROM deltaLake('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM icebergS3('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM iceberg('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM hive('x')", false, kExternalSource},
      // A hex or binary number with a fraction is one number to the server, so the word
      // after it is no name after a dot.
      CheckCase{"SELECT 0x1. FORMAT JSONEachRow", false, denied("FORMAT")},
      CheckCase{"SELECT 0b1. SETTINGS max_threads = 1", false, denied("SETTINGS")},
      CheckCase{"SELECT 0x1.8p1 AS a, 0x1.p1 AS b", true,
                wrapped("SELECT 0x1.8p1 AS a, 0x1.p1 AS b")},
      // Case and qualification.
      CheckCase{"select 1 format json", false, denied("FORMAT")},
      CheckCase{"SELECT t.format FROM t", true, wrapped("SELECT t.format FROM t")},
      CheckCase{"SELECT format.x FROM t", true, wrapped("SELECT format.x FROM t")},
      CheckCase{"SELECT * FROM db.file(1)", false, kExternalSource},
      CheckCase{"SHOW CREATE CREATE", false, denied("CREATE")},
      CheckCase{"SELECT 1 CREATE", false, denied("CREATE")},
      CheckCase{"SELECT kill FROM t", false, denied("KILL")},
      // First words.
      CheckCase{"DESC t", true, "DESC t"},
      CheckCase{"describe TABLE t;", true, "describe TABLE t"},
      CheckCase{"EXISTS TABLE t", true, "EXISTS TABLE t"},
      CheckCase{"OPTIMIZE TABLE t", false, kReadOnly},
      CheckCase{"'SELECT'", false, kEnterReadQuery},
      CheckCase{"`SELECT` 1", true, wrapped("`SELECT` 1")},
      CheckCase{"1 SELECT", false, kEnterReadQuery},
      // Trimming and semicolons inside other tokens.
      CheckCase{"  \n SELECT 1 \t\n", true, wrapped("SELECT 1")},
      CheckCase{"SELECT 1 -- x;", true, wrapped("SELECT 1 -- x;")},
      CheckCase{"SELECT 1; -- done;", true, wrapped("SELECT 1 -- done;")},
      CheckCase{"SELECT 1 # a;\n;", true, wrapped("SELECT 1 # a;\n")},
      CheckCase{"SELECT `a;b` FROM t", true, wrapped("SELECT `a;b` FROM t")},
      CheckCase{"SELECT 1 /* ; */ ", true, wrapped("SELECT 1 /* ; */ ")},
      CheckCase{"SELECT 1; /* after */ ", true, wrapped("SELECT 1 /* after */ ")},
      CheckCase{"\u00a0SELECT 1\u3000", true, wrapped("SELECT 1")},
      // What the lexer refuses rather than guesses.
      CheckCase{"SELECT $$a$$", false,
                "Dollar-quoted strings and $ names are not supported at line 1, column 8"},
      CheckCase{"SELECT 1 /* a /* b */ */", false,
                "Nested block comments are not supported at line 1, column 15"},
      CheckCase{"SELECT 1\n/* open", false, "Unterminated block comment at line 2, column 1"},
      CheckCase{"SELECT 'é", false, "Unterminated string literal at line 1, column 8"},
      CheckCase{"SELECT `x", false, "Unterminated quoted identifier at line 1, column 8"},
      CheckCase{"SELECT 1.5e FROM t", false, "Invalid number at line 1, column 8"},
      // Line comments end at a line feed only, `//` among them; a carriage return
      // without a line feed in a comment is refused, and so are curly quotes outside
      // strings.
      CheckCase{"SELECT 1 // comment", true, wrapped("SELECT 1 // comment")},
      CheckCase{"SELECT 4//2", true, wrapped("SELECT 4//2")},
      CheckCase{"SHOW DATABASES // '\n FORMAT TSV -- '", false, denied("FORMAT")},
      CheckCase{"SELECT 1 // '\n, * FROM file('x') -- '", false, kExternalSource},
      CheckCase{"SELECT 1 -- a\r\n, 2", true, wrapped("SELECT 1 -- a\r\n, 2")},
      CheckCase{"SELECT 1 -- c\r, 2\n, 3", false, kLoneCr + std::string("14")},
      CheckCase{"SHOW DATABASES -- \r' \n FORMAT TSV -- '", false, kLoneCr + std::string("19")},
      CheckCase{"SELECT 1 -- \r' \n SETTINGS max_threads = 1 -- '", false,
                kLoneCr + std::string("13")},
      CheckCase{"SELECT 1 # \r' \n FORMAT TSV -- '", false, kLoneCr + std::string("12")},
      CheckCase{"SELECT \u2018a\u2019", false, kCurlyQuote + std::string("8")},
      CheckCase{"SELECT * FROM \u201curl\u201d('x')", false, kCurlyQuote + std::string("15")},
      CheckCase{"SHOW DATABASES \u2019 FORMAT TSV \u2019", false, kCurlyQuote + std::string("16")},
      CheckCase{"SELECT '\u2018', `\u201d` -- \u201c", true,
                wrapped("SELECT '\u2018', `\u201d` -- \u201c")},
      // Characters a lexer might skip that this server does not: refused where they stand,
      // harmless in strings, names and comments.
      CheckCase{"SELECT * FROM url\u1680('x')", false, kInvisible + std::string("18")},
      CheckCase{"SELECT 1\u00adFORMAT JSON", false, kInvisible + std::string("9")},
      CheckCase{"SELECT 1 \u200e, 2", false, kInvisible + std::string("10")},
      CheckCase{"SELECT f\u2061(1)", false, kInvisible + std::string("9")},
      CheckCase{"SELECT 1 AS x\ufe0f", false, kInvisible + std::string("14")},
      CheckCase{"SELECT '\u1680\u00ad', `\u200e` -- \u2061", true,
                wrapped("SELECT '\u1680\u00ad', `\u200e` -- \u2061")},
      // Table functions: only those known to read the server's own data or the query's own
      // text pass, wherever a table stands; any other is refused, however new.
      CheckCase{"SELECT * FROM icebergAzure('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM icebergHDFS('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM icebergLocal('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM deltaLakeAzure('x')", false, kExternalSource},
      CheckCase{"SELECT * FROM arrowFlight('h:1', 'x')", false, kExternalSource},
      CheckCase{"SELECT * FROM prometheusQuery('x', 'up')", false, not_local("prometheusQuery")},
      CheckCase{"SELECT * FROM cluster('c', system.one)", false, kExternalSource},
      CheckCase{"SELECT * FROM loop(numbers(3)) LIMIT 5", false, not_local("loop")},
      CheckCase{"SELECT * FROM system.one, newSource('x')", false, not_local("newSource")},
      CheckCase{"SELECT * FROM system.one AS a JOIN `newSource`('x') AS b ON 1", false,
                not_local("newSource")},
      CheckCase{"SELECT * FROM db.newSource('x')", false, not_local("newSource")},
      CheckCase{"SELECT * FROM view(SELECT * FROM newSource('x'))", false, not_local("newSource")},
      CheckCase{"WITH c AS (SELECT * FROM newSource('x')) SELECT * FROM c", false,
                not_local("newSource")},
      CheckCase{"DESCRIBE TABLE newSource('x')", false, not_local("newSource")},
      CheckCase{"DESC newSource('x')", false, not_local("newSource")},
      CheckCase{"SELECT 1 IN newSource('x')", false, not_local("newSource")},
      CheckCase{"SELECT 1 GLOBAL NOT IN newSource('x')", false, not_local("newSource")},
      // Local, but not known to stay so: the list is what is allowed, not what is harmful.
      CheckCase{"SELECT * FROM mergeTreeAnalyzeIndexes(currentDatabase(), 't', 1)", false,
                not_local("mergeTreeAnalyzeIndexes")},
      CheckCase{"SELECT * FROM viewExplain('EXPLAIN', '', (SELECT 1))", false,
                not_local("viewExplain")},
      // A table function is refused wherever it is called, since where a table stands is
      // the server's to decide: after an alias that is a clause word or ARRAY, under
      // EXISTS, in the function forms of IN, past a ")" of its own.
      CheckCase{"SELECT * FROM system.one AS array JOIN newSource('x') USING dummy", false,
                not_local("newSource")},
      CheckCase{"SELECT * FROM system.one AS limit, newSource('x') AS b", false,
                not_local("newSource")},
      CheckCase{"SELECT 1) AS a, newSource('x') AS b WHERE (1", false, not_local("newSource")},
      CheckCase{"EXISTS newSource('x')", false, not_local("newSource")},
      CheckCase{"SELECT globalIn(1, newSource('x'))", false, not_local("newSource")},
      CheckCase{"SELECT notIn(1, `someFutureSource`('x'))", false, not_local("someFutureSource")},
      CheckCase{"SELECT 1 AS values, values('x UInt8', 1)", true,
                wrapped("SELECT 1 AS values, values('x UInt8', 1)")},
      // FROM that is no FROM list, and names that are no table function on this server.
      CheckCase{"SELECT number FROM numbers(3) ORDER BY number WITH FILL FROM 1 TO 5, "
                "toString(number)",
                true,
                wrapped("SELECT number FROM numbers(3) ORDER BY number WITH FILL FROM 1 TO 5, "
                        "toString(number)")},
      CheckCase{"SELECT * FROM system.one AS array JOIN someOtherName('x') USING dummy", true,
                wrapped("SELECT * FROM system.one AS array JOIN someOtherName('x') USING dummy")},
      // Brackets pair up, or the text is refused: a ")" that closes nothing would end the
      // console's wrap and leave the rest in the wrap's own FROM list.
      CheckCase{"SELECT 1) AS a, system.one AS b WHERE (1", false,
                std::string(kUnbalanced) + ") at line 1, column 9 closes nothing"},
      CheckCase{"SELECT 1) UNION ALL SELECT * FROM (SELECT 2", false,
                std::string(kUnbalanced) + ") at line 1, column 9 closes nothing"},
      CheckCase{"SELECT (1\n, 2", false,
                std::string(kUnbalanced) + "( at line 1, column 8 is never closed"},
      CheckCase{
          "SELECT [1, (2])", false,
          std::string(kUnbalanced) + "] at line 1, column 14 closes the ( at line 1, column 12"},
      CheckCase{"SHOW TABLES LIKE 'a(' )", false,
                std::string(kUnbalanced) + ") at line 1, column 23 closes nothing"},
      CheckCase{"SELECT [(1, 2)], ((3)), ')' AS `(`", true,
                wrapped("SELECT [(1, 2)], ((3)), ')' AS `(`")},
      CheckCase{"SELECT count() FROM numbers(10), zeros(2) AS z", true,
                wrapped("SELECT count() FROM numbers(10), zeros(2) AS z")},
      CheckCase{"SELECT * FROM NUMBERS(3) JOIN numbers_mt(3) USING number", true,
                wrapped("SELECT * FROM NUMBERS(3) JOIN numbers_mt(3) USING number")},
      CheckCase{"SELECT * FROM view(SELECT 1) AS v, numbers(2)", true,
                wrapped("SELECT * FROM view(SELECT 1) AS v, numbers(2)")},
      // The tables merge's pattern picks could be ones that reach outside.
      CheckCase{"SELECT * FROM merge(currentDatabase(), '^url_t$')", false, not_local("merge")},
      // Ordinary functions that connect to another server or load a library.
      CheckCase{"SELECT hasColumnInTable('127.0.0.1:9000', 'u', 'p', 'd', 't', 'c')", false,
                std::string("hasColumnInTable") + kOutsideFunctionSuffix},
      CheckCase{"SELECT 1 WHERE `HASCOLUMNINTABLE` ('h', 'd', 't', 'c')", false,
                std::string("HASCOLUMNINTABLE") + kOutsideFunctionSuffix},
      CheckCase{"SELECT modelEvaluate('m', 1.0)", false,
                std::string("modelEvaluate") + kOutsideFunctionSuffix},
      CheckCase{"SELECT catboostEvaluate('/m.bin', 1.0)", false,
                std::string("catboostEvaluate") + kOutsideFunctionSuffix},
      // Loading a dictionary runs its source.
      CheckCase{"SELECT dictGet('exec_dict', 'value', toUInt64(1))", false, kDictionary},
      CheckCase{"SELECT `DICTHAS`('exec_dict', 1)", false, kDictionary},
      CheckCase{"SELECT 1 WHERE dictGetStringOrDefault ('d', 'v', 1, 'x') = ''", false,
                kDictionary},
      CheckCase{"SELECT 1 IN tuple(1, 2), 2 IN array(1), 3 IN numbers(4)", true,
                wrapped("SELECT 1 IN tuple(1, 2), 2 IN array(1), 3 IN numbers(4)")},
      // Calls that are no table source: arguments, expressions after ARRAY JOIN, the lists
      // of clauses after FROM, FROM inside a function's parentheses.
      CheckCase{"SELECT number, toString(number) FROM numbers(3) ARRAY JOIN range(2) AS r, "
                "arrayMap(x -> x, [1, 2]) AS m WHERE number IN (1, 2) GROUP BY number, "
                "toString(number), r, m ORDER BY abs(number), lower(toString(r))",
                true,
                wrapped("SELECT number, toString(number) FROM numbers(3) ARRAY JOIN range(2) AS "
                        "r, arrayMap(x -> x, [1, 2]) AS m WHERE number IN (1, 2) GROUP BY "
                        "number, toString(number), r, m ORDER BY abs(number), "
                        "lower(toString(r))")},
      CheckCase{"SELECT extract(YEAR FROM now()), trim(BOTH ' ' FROM concat('a', ' '))", true,
                wrapped("SELECT extract(YEAR FROM now()), trim(BOTH ' ' FROM concat('a', ' '))")},
      CheckCase{"SELECT * FROM system.one LEFT ARRAY JOIN [1, 2] AS a, range(1) AS b", true,
                wrapped("SELECT * FROM system.one LEFT ARRAY JOIN [1, 2] AS a, range(1) AS b")},
  };
  const std::vector<CheckCase> escapes = position_escapes();
  rows.insert(rows.end(), escapes.begin(), escapes.end());
  // The server's own white space separates as white space does: between a table function's
  // name and its "(", and before a denied word.
  for (const std::string& space : server_spaces()) {
    rows.push_back(
        CheckCase{"SELECT * FROM url" + space + "('http://x/', CSV)", false, kExternalSource});
    rows.push_back(CheckCase{"SELECT 1" + space + "FORMAT JSON", false, denied("FORMAT")});
    rows.push_back(CheckCase{"SELECT" + space + "1", true, wrapped("SELECT" + space + "1")});
  }
  return rows;
}

struct CorpusEntry {
  int line = 0;
  bool allowed = false;
  bool malformed = false;  // no tab, or a verdict other than "allowed" and "refused"
  std::string input;
};

// The bypass corpus: "verdict<TAB>input" lines, where "\n" and "\r" in the input stand for
// a line feed and a carriage return. Empty when the file cannot be read.
inline std::vector<CorpusEntry> corpus_entries() {
  std::vector<CorpusEntry> entries;
  std::ifstream in(TAVOLK_CLICKHOUSE_CORPUS);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    CorpusEntry entry;
    entry.line = number;
    entry.allowed = line.substr(0, tab) == "allowed";
    for (std::size_t i = tab == std::string::npos ? line.size() : tab + 1; i < line.size(); ++i) {
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      if (line[i] == '\\' && (next == 'n' || next == 'r')) {
        entry.input += next == 'n' ? '\n' : '\r';
        ++i;
      } else {
        entry.input += line[i];
      }
    }
    entry.malformed =
        tab == std::string::npos || (!entry.allowed && line.substr(0, tab) != "refused");
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tavolk::clickhouse
