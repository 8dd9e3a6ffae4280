/*
 * Parses one small INFO reply and checks its fields, its keyspace row and the flavor derived from
 * them.
 */
#include "info.hpp"

#include <gtest/gtest.h>

namespace tavolk::redis {
namespace {

TEST(InfoTest, ParsesFieldsAndKeyspace) {
  InfoReply info = parse_info(
      "# Server\r\nredis_version:7.2.4\r\n\r\n# Keyspace\r\ndb0:keys=12,expires=3,avg_ttl=0\r\n");
  // Headings, the blank line and the db0 row add no field.
  EXPECT_EQ(info.fields.size(), 1u);
  EXPECT_EQ(info_text(info, "redis_version"), "7.2.4");
  ASSERT_EQ(info.keyspace.size(), 1u);
  EXPECT_EQ(info.keyspace[0], (Keyspace{0, 12, 3}));
  EXPECT_EQ(detect_flavor(info).first, "Redis");
  EXPECT_EQ(detect_flavor(info).second, "7.2.4");
}

}  // namespace
}  // namespace tavolk::redis
