#include "tavolk/core/url_host.hpp"

#include <gtest/gtest.h>

#include "tavolk/testing/hostile_hosts.hpp"

namespace tavolk::http {
namespace {

TEST(UrlHostTest, TheHostTable) {
  for (const auto& c : testing::kHostCases) {
    auto host = parse_url_host(c.host);
    EXPECT_EQ(host, c.url_host ? std::optional<std::string>(*c.url_host) : std::nullopt) << c.host;
  }
}

// What the table leaves to the engines: a colon (a port) and the empty host are refused here.
TEST(UrlHostTest, NoPortAndNoEmptyHost) {
  for (std::string_view host : {"", "search.example:9200", ":9200", "[::1]:9200", "a:b"})
    EXPECT_EQ(parse_url_host(host), std::nullopt) << host;
}

}  // namespace
}  // namespace tavolk::http
