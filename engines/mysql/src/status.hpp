// What several views share: the schema predicate, and the readers of the server's global
// status and variables as name-to-text maps.
//
// Thread safety: pure functions; the readers use the connection they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "tavolk/core/error.hpp"
#include "values.hpp"

namespace tavolk::mysql {

// The SQL predicate that restricts `column` to the session's database (written in
// hexadecimal, never as a quoted literal) or, without one, to the non-system schemas.
std::string mysql_schema_filter(const std::optional<std::string>& database,
                                std::string_view column);

// The first two cells of each row as name and value (later names replace earlier ones).
StatusMap mysql_name_values_from_rows(const std::vector<Row>& rows);
Result<StatusMap> mysql_name_values(Connection& connection, std::string_view sql,
                                    Deadline deadline);
Result<StatusMap> mysql_global_status(Connection& connection, Deadline deadline);
// "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('a', 'b')"; the names are built-in constants.
std::string mysql_global_variables_statement(const std::vector<std::string>& names);
Result<StatusMap> mysql_global_variables(Connection& connection,
                                         const std::vector<std::string>& names, Deadline deadline);

}  // namespace tavolk::mysql
