// Any console input either fails to tokenize with a positioned message, or its tokens
// rebuild it byte for byte; and whatever the checker lets through tokenizes again, holds
// no statement separator and no bracket that closes nothing, for SELECT and WITH sits
// inside the row-limit wrapper, and passes alike with the server's table functions known:
// not knowing them is never more lenient. The walk through the catalogue decides alike
// whether it asks for names in rounds or reads the whole catalogue, and refuses every input
// naming an object that reaches outside.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.hpp"
#include "memory_catalogue.hpp"
#include "safe_mode.hpp"

using namespace tavolk::clickhouse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto tokens = tokenize(input);
  if (tokens) {
    std::string rebuilt;
    for (const Token& token : *tokens) {
      if (token.source.empty()) std::abort();
      rebuilt += token.render();
    }
    if (rebuilt != input) std::abort();
  } else if (tokens.error().line == 0 || tokens.error().column == 0) {
    std::abort();
  }

  static const TableFunctionNames known = std::vector<std::string>{
      "file", "url", "numbers", "merge", "remote", "loop", "mergeTreeIndex", "null"};
  auto checked = check_console_input(input, std::nullopt);
  auto with_list = check_console_input(input, known);
  if (!with_list && with_list.error().kind() != tavolk::CoreError::Kind::InvalidInput) std::abort();
  if (!checked) {
    if (checked.error().kind() != tavolk::CoreError::Kind::InvalidInput) std::abort();
    return 0;
  }
  if (!with_list || with_list->statement != checked->statement) std::abort();

  // A database and a table that reach outside, a view of the table, a chain of views deeper
  // than the rounds ending at it, and a local view.
  std::vector<CatalogueRow> objects = {
      {'T', "d", "url_table", "URL", "CREATE TABLE d.url_table (a String) ENGINE = URL('x', CSV)"},
      {'T', "d", "v_url", "View", "CREATE VIEW d.v_url AS SELECT * FROM d.url_table"},
      {'T', "d", "v_local", "View", "CREATE VIEW d.v_local AS SELECT 1 AS a"},
      {'F', "", "run", "ExecutableUserDefined", ""},
  };
  for (int i = 0; i < kLookupRounds + 2; ++i)
    objects.push_back(
        {'T', "d", "c" + std::to_string(i), "View",
         "CREATE VIEW d.c" + std::to_string(i) + " AS SELECT * FROM d." +
             (i == kLookupRounds + 1 ? std::string("v_url") : "c" + std::to_string(i + 1))});
  bool names_outside = false;
  for (const NameUse& name : with_list->names)
    for (const char* reaching : {"URL_TABLE", "V_URL", "REMOTE_DB", "RUN", "C0", "C3"})
      names_outside = names_outside || name.upper == reaching;
  for (const char* session : {"default", "remote_db"}) {
    testing::MemoryCatalogue in_rounds({{"default", "Ordinary"}, {"remote_db", "MySQL"}}, objects);
    testing::MemoryCatalogue at_once({{"default", "Ordinary"}, {"remote_db", "MySQL"}}, objects);
    const auto rounds = testing::walk_verdict(input, in_rounds, session, kLookupRounds, known);
    const auto whole = testing::walk_verdict(input, at_once, session, 0, known);
    if (rounds.has_value() != whole.has_value()) std::abort();
    if (names_outside && !rounds) std::abort();
    if (std::string(session) == "remote_db" && with_list->lone_words && !rounds) std::abort();
  }

  if (!tokens) std::abort();  // passed without being read
  auto sent = tokenize(checked->statement);
  if (!sent) std::abort();
  int depth = 0;
  for (const Token& token : *sent) {
    if (token.kind == TokenKind::Semicolon) std::abort();
    if (token.kind == TokenKind::OpenParen) ++depth;
    if (token.kind == TokenKind::CloseParen && --depth < 0) std::abort();
  }
  const std::string_view text = checked->statement;
  const bool wrapped = text.starts_with("SELECT * FROM (\n") && text.ends_with("\n) LIMIT 1001");
  std::string first;
  for (const Token& token : *tokens) {
    if (token.is_blank()) continue;
    for (char c : token.value) first += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    break;
  }
  if ((first == "SELECT" || first == "WITH") != wrapped) std::abort();
  return 0;
}
