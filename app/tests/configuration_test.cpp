/*
 * Checks the configuration built into the program and the context assembled from it. Both builders
 * return either a value or an error, so the tests assert success before they read a field, and
 * print the error when there is no value.
 */
#include "configuration.hpp"

#include <gtest/gtest.h>

namespace tavolk::app {
namespace {

TEST(Configuration, CompiledInValues) {
  auto config = build_configuration();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Tavolk");
  EXPECT_EQ(config->version, "1.0.1");
  EXPECT_EQ(config->package.version, (SemVer{1, 0, 1, {}, {}}));
  EXPECT_EQ(config->package.build_package_name, "tavolk-app");
  EXPECT_EQ(config->window.label, "main");
  EXPECT_EQ(config->window.title, "Tavolk");
  EXPECT_EQ(config->window.width, 1360);
  EXPECT_EQ(config->window.height, 860);
  EXPECT_EQ(config->window.min_width, 1024);
  EXPECT_EQ(config->window.min_height, 640);
  // An exact size, so an edit that makes the policy longer or shorter must change this number too.
  EXPECT_EQ(config->content_policy.size(), 97u);
  EXPECT_TRUE(config->updater.signed_version_required);
}

TEST(Configuration, ContextIsBuiltOnItsOwnThread) {
  auto context = build_context_on_large_stack();
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->configuration.identifier, kApplicationIdentifier);
  EXPECT_TRUE(context->permissions.admit("app|version", CallOrigin{"main", true}));
}

}  // namespace
}  // namespace tavolk::app
