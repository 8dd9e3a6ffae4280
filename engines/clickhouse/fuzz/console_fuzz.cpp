// Any console input either fails to tokenize with a positioned message, or its tokens
// rebuild it byte for byte; and whatever the checker lets through tokenizes again, holds
// no statement separator and, for SELECT and WITH, sits inside the row-limit wrapper.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

  auto checked = check_console_input(input);
  if (!checked) {
    if (checked.error().kind() != tavolk::CoreError::Kind::InvalidInput) std::abort();
    return 0;
  }
  if (!tokens) std::abort();  // passed without being read
  auto sent = tokenize(*checked);
  if (!sent) std::abort();
  for (const Token& token : *sent)
    if (token.kind == TokenKind::Semicolon) std::abort();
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
