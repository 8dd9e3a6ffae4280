#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavolk/core/export.hpp"
#include "tavolk/core/json/read.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CsvEscapeCell, FormulaGuardAndQuoting) {
  struct Case {
    std::string cell;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"\"", "\"\"\"\""},
      {"a\"b", "\"a\"\"b\""},
      {"line\nbreak\r", "\"line\nbreak\r\""},
      {"=SUM(A1)", "\"'=SUM(A1)\""},
      {"@cmd", "\"'@cmd\""},
      {"-", "\"'-\""},
      {"+", "\"'+\""},
      {"-12.5", "\"-12.5\""},
      {"+1e3", "\"+1e3\""},
      {"-inf", "\"-inf\""},
      {"+NaN", "\"+NaN\""},
      {"-.5", "\"-.5\""},
      {"-5.", "\"-5.\""},
      {"-1e", "\"'-1e\""},
      {"  -5", "\"'  -5\""},
      {"  abc", "\"  abc\""},
      {"\t=x", "\"'\t=x\""},
      {"\r=x", "\"'\r=x\""},
      {"\u00a0=x", "\"'\u00a0=x\""},
      {"x=1", "\"x=1\""},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_escape_cell(c.cell), c.out) << c.cell;
}

TEST(ExportRows, CsvAndJsonForms) {
  EXPECT_EQ(*export_rows("csv", {"a", "=b"}, {{std::string("1"), std::nullopt}}),
            "\"a\",\"'=b\"\r\n\"1\",\"\"\r\n");
  EXPECT_EQ(*export_rows("csv", {"only"}, {}), "\"only\"\r\n");
  EXPECT_EQ(*export_rows("csv", {}, {}), "\r\n");
  EXPECT_EQ(
      *export_rows("json", {"a"}, {{std::nullopt}}),
      "{\n  \"columns\": [\n    \"a\"\n  ],\n  \"rows\": [\n    [\n      null\n    ]\n  ]\n}");
  EXPECT_EQ(*export_rows("json", {}, {}), "{\n  \"columns\": [],\n  \"rows\": []\n}");
  struct Case {
    const char* format;
    std::vector<std::vector<ExportCell>> rows;
    const char* error;
  } errors[] = {
      {"CSV", {}, "invalid input: Choose CSV or JSON"},
      {"Json", {}, "invalid input: Choose CSV or JSON"},
      {"xml",
       {{std::string("1"), std::string("2")}},
       "invalid input: Result rows do not match their columns"},
  };
  for (const Case& c : errors)
    EXPECT_EQ(core_error_display(export_rows(c.format, {"a"}, c.rows).error()), c.error);
  EXPECT_EQ(export_json_text(json::Value()), "null");
  EXPECT_EQ(export_json_text(json::Value(json::Object{})), "{}");
}

class ExportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tavolk-export-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override {
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(ExportFile, CreatesFolderAndUniqueNames) {
  fs::path folder = root_ / "Downloads" / "Tavolk";
  auto first = write_export_file(folder, "csv", "a", 1234);
  auto second = write_export_file(folder, "csv", "b", 1234);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (folder / "result-1234-0.csv").string());
  EXPECT_EQ(*second, (folder / "result-1234-1.csv").string());
  EXPECT_EQ(slurp(*second), "b");
  EXPECT_EQ(*write_export_file(folder, "json", "{}", 1234),
            (folder / "result-1234-0.json").string());
}

TEST_F(ExportFile, AllNamesTaken) {
  fs::path folder = root_ / "Tavolk";
  fs::create_directories(folder);
  for (int n = 0; n < 1000; ++n)
    std::ofstream(folder / ("result-7-" + std::to_string(n) + ".csv")) << "x";
  EXPECT_EQ(core_error_display(write_export_file(folder, "csv", "a", 7).error()),
            "invalid input: Could not choose a unique export file name");
}

TEST_F(ExportFile, UnwritableFolderLeavesNoFile) {
  // A regular file where the folder should be: creating the folder fails for root too.
  fs::create_directories(root_);
  std::ofstream(root_ / "Downloads") << "not a folder";
  auto result = write_export_file(root_ / "Downloads" / "Tavolk", "csv", "a", 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Storage);
  EXPECT_TRUE(core_error_display(result.error())
                  .starts_with("could not read or write " + (root_ / "Downloads" / "Tavolk").string() +
                               ": "))
      << core_error_display(result.error());
}

// A folder from user-dirs.dirs may hold any byte; one holding NUL would be cut short at
// the system and the file land elsewhere.
TEST_F(ExportFile, AFolderHoldingNulIsRefused) {
  fs::create_directories(root_ / "Downloads");
  auto result =
      write_export_file((root_ / "Downloads").native() + std::string("\0/x", 3), "csv", "a", 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(core_error_display(result.error())
                  .starts_with("invalid input: path holds a NUL character: "));
  EXPECT_TRUE(fs::is_empty(root_ / "Downloads"));
}

TEST(DownloadsFolder, FromEnvironmentAndUserDirs) {
  fs::path config = fs::temp_directory_path() / ("tavolk-xdg-" + std::to_string(::getpid()));
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(*downloads_folder(), fs::path("/home/tester/Fetched"));
  setenv("XDG_DOWNLOAD_DIR", "/data/dl", 1);
  EXPECT_EQ(*downloads_folder(), fs::path("/data/dl"));
  unsetenv("XDG_DOWNLOAD_DIR");
  fs::remove(config / "user-dirs.dirs");
  EXPECT_EQ(*downloads_folder(), fs::path("/home/tester/Downloads"));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", saved_home.c_str(), 1);
  fs::remove_all(config);
}

}  // namespace
}  // namespace tavolk
