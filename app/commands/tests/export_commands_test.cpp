// The export commands: file names, the CSV cell rule end to end, the JSON form, and a folder
// that cannot be written.
#include <fstream>

#include "fixture.hpp"

namespace tavolk::app::testing {
namespace {

// No test here calls initialize(), so the export commands have to work while the settings are
// still not ready.
class ExportCommandsTest : public CommandsTest {
 protected:
  std::filesystem::path folder() const { return downloads_ / "Tavolk"; }
  // Reads the clock at the time of the call, so expected names follow a test that moves it. With
  // the starting clock, n = 0 and "csv" this gives result-1700000000000-0.csv.
  std::string name(int n, const char* extension) const {
    return "result-" + std::to_string(clock_ms_.load()) + "-" + std::to_string(n) + "." + extension;
  }
};

// Every cell is quoted and inner quotes are doubled. A cell whose first character after leading
// whitespace is =, +, - or @ gets an apostrophe in front, so a spreadsheet reads it as text. Whole
// numbers in text form are exempt: "-12.5" stays, but "  -5" is guarded because its spaces keep it
// from counting as one. The tab and the no-break space also count as leading whitespace.
TEST_F(ExportCommandsTest, CsvCellsAreQuotedAndGuarded) {
  struct Cell {
    const char* json;
    const char* csv;
  };
  const Cell cells[] = {
      {R"("plain")", R"("plain")"},
      {"null", R"("")"},
      {R"("")", R"("")"},
      {R"("\"")", R"("""")"},
      {R"("a\"b")", R"("a""b")"},
      {R"("line\nbreak\r")", "\"line\nbreak\r\""},
      {R"x("=SUM(A1)")x", R"x("'=SUM(A1)")x"},
      {R"("@cmd")", R"("'@cmd")"},
      {R"("-")", R"("'-")"},
      {R"("+")", R"("'+")"},
      {R"("-12.5")", R"("-12.5")"},
      {R"("+1e3")", R"("+1e3")"},
      {R"("-inf")", R"("-inf")"},
      {R"("+NaN")", R"("+NaN")"},
      {R"("-.5")", R"("-.5")"},
      {R"("  -5")", R"("'  -5")"},
      {R"("  abc")", R"("  abc")"},
      {R"("\t=1+1")", "\"'\t=1+1\""},
      {R"("\u00a0@x")", "\"'\u00a0@x\""},
  };
  std::string rows = "[";
  // Column names follow the same rule.
  std::string expected = "\"'=col\"\r\n";
  for (const Cell& cell : cells) {
    // rows already holds "[", so a size above 1 means that a cell came before and a comma is
    // needed.
    rows += std::string(rows.size() > 1 ? "," : "") + "[" + cell.json + "]";
    expected += std::string(cell.csv) + "\r\n";
  }
  rows += "]";
  Reply exported =
      call("export_results", R"({"format":"csv","columns":["=col"],"rows":)" + rows + "}");
  ASSERT_TRUE(exported.ok) << exported.text();
  EXPECT_EQ(exported.value.as_string(), (folder() / name(0, "csv")).string());
  EXPECT_EQ(read_file(folder() / name(0, "csv")), expected);
}

TEST_F(ExportCommandsTest, NamesCountUpWithinOneMillisecond) {
  // One column but two cells in the row. The refusal comes before a name is taken, which is why
  // the next export still gets number 0.
  const char* grid = R"({"format":"json","columns":["a"],"rows":[["x",null]]})";
  EXPECT_EQ(call("export_results", grid).message(),
            "invalid input: Result rows do not match their columns");
  const char* one = R"({"format":"json","columns":["a"],"rows":[]})";
  EXPECT_EQ(call("export_results", one).value.as_string(), (folder() / name(0, "json")).string());
  EXPECT_EQ(call("export_results", one).value.as_string(), (folder() / name(1, "json")).string());
  EXPECT_EQ(read_file(folder() / name(0, "json")),
            "{\n  \"columns\": [\n    \"a\"\n  ],\n"
            "  \"rows\": []\n}");
  // The counter is shared by both export commands: after two result files, the JSON export gets
  // number 2.
  EXPECT_EQ(call("export_json", R"({"value":null})").value.as_string(),
            (folder() / name(2, "json")).string());
  EXPECT_EQ(read_file(folder() / name(2, "json")), "null");
  EXPECT_EQ(call("export_results", R"({"format":"CSV","columns":[],"rows":[]})").message(),
            "invalid input: Choose CSV or JSON");
  // A new millisecond starts again at 0.
  clock_ms_ += 1;
  // The keys are written in the order they were given, z before a, and an empty array stays on one
  // line.
  EXPECT_EQ(call("export_json", R"({"value":{"z":1,"a":[]}})").value.as_string(),
            (folder() / name(0, "json")).string());
  EXPECT_EQ(read_file(folder() / name(0, "json")), "{\n  \"z\": 1,\n  \"a\": []\n}");
}

TEST_F(ExportCommandsTest, AnUnwritableFolderGivesTheMessageAndNoFile) {
  // "Tavolk" taken by a file: the export folder cannot be made (root ignores permissions).
  std::filesystem::create_directories(downloads_);
  { std::ofstream(folder()) << "not a folder"; }
  Reply exported = call("export_json", R"({"value":[1]})");
  EXPECT_FALSE(exported.ok);
  EXPECT_EQ(exported.message(),
            "could not read or write " + folder().string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(std::filesystem::is_regular_file(folder()));
  // The blocking file should be the only entry left in Downloads, so a partial or temporary file
  // left behind by the failed export would raise the count.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(downloads_)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tavolk::app::testing
