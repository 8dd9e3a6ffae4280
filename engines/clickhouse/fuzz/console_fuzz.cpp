// Any console input either fails to tokenize with a positioned message, or its tokens
// rebuild it byte for byte; and whatever the checker lets through tokenizes again, holds
// no statement separator and no bracket that closes nothing, for SELECT and WITH sits
// inside the row-limit wrapper, and passes alike with the server's table functions known:
// not knowing them is never more lenient.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.hpp"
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
  static const OutsideNames outside = std::vector<std::string>{"url_table", "remote_db"};
  auto checked = check_console_input(input, std::nullopt, outside);
  auto with_list = check_console_input(input, known, outside);
  // Without the list of tables that reach outside nothing is sent.
  if (check_console_input(input, known, std::nullopt)) std::abort();
  if (!with_list && with_list.error().kind() != tavolk::CoreError::Kind::InvalidInput) std::abort();
  if (!checked) {
    if (checked.error().kind() != tavolk::CoreError::Kind::InvalidInput) std::abort();
    return 0;
  }
  if (!with_list || *with_list != *checked) std::abort();
  if (!tokens) std::abort();  // passed without being read
  auto sent = tokenize(*checked);
  if (!sent) std::abort();
  int depth = 0;
  for (const Token& token : *sent) {
    if (token.kind == TokenKind::Semicolon) std::abort();
    if (token.kind == TokenKind::OpenParen) ++depth;
    if (token.kind == TokenKind::CloseParen && --depth < 0) std::abort();
  }
  const std::string_view text = *checked;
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
