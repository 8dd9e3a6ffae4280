// tavolk-fake-tds: the fake TDS server as a process of its own, with a fixed script, for the
// checks with the npm tedious client and FreeTDS's tsql. Makes a test CA in a temporary folder,
// prints "port N" and "ca PATH" once it listens, and serves until its standard input closes.
//
// Script: login "tavolk" / "peer-secret"; the server asks for encryption (whole session);
// "SELECT typed" answers two rows of typed values; "SELECT slow" starts an answer and never
// ends it, so only an Attention stops it; "SELECT missing" fails with error 208. The typed
// and missing batches are also answered with the line break that tsql sends after them.
#include <cstdio>
#include <string>

#include "tavolk/testing/fake_tds.hpp"
#include "tavolk/testing/test_ca.hpp"

int main() {
  namespace tds = tavolk::testing::tds;
  namespace value = tavolk::testing::tds::value;
  tavolk::testing::TempFolder folder;
  auto certificates = tavolk::testing::make_test_certificates(folder.path());
  tavolk::testing::FakeTdsServer::Options options;
  options.encryption = tavolk::testing::FakeTdsServer::Encryption::On;
  options.cert_file = certificates.cert_file;
  options.key_file = certificates.key_file;
  tavolk::testing::FakeTdsServer server(options);

  const tavolk::testing::FakeTdsReply typed{
      tds::colmetadata({tds::int_("id"), tds::nvarchar("name", 100), tds::bit("flag"),
                        tds::decimal("amount", 10, 2), tds::money("price"), tds::datetime2("at", 7),
                        tds::uniqueidentifier("uid"), tds::varbinary("raw", 10),
                        tds::float_("ratio")}) +
      tds::row({value::intn(42, 4), value::nvarchar("Žluťoučký"), value::bitn(true),
                value::decimal(1250, 10), value::moneyn(123400, 8),
                value::datetime2(2024, 1, 2, 31'234'567, 7),
                value::guid("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
                value::varbinary(std::string("\x00\xff", 2)), value::floatn(2.5, 8)}) +
      tds::nbcrow({false, true, true, true, true, true, true, true, true}, {value::intn(7, 4)}) +
      tds::done(tds::kDoneCount, 2)};
  server.reply("SELECT typed", typed);
  // tsql sends the line break that ends its input line with the batch.
  server.reply("SELECT typed\n", typed);
  server.reply("SELECT slow",
               {tds::colmetadata({tds::int_("n")}) + tds::row({value::intn(1, 4)}), true});
  server.reply("SELECT missing\n",
               {tds::error(208, 1, 16, "Invalid object name 'missing'.", "fakesql", "", 1) +
                tds::done(tds::kDoneError)});
  server.reply("SELECT missing",
               {tds::error(208, 1, 16, "Invalid object name 'missing'.", "fakesql", "", 1) +
                tds::done(tds::kDoneError)});
  std::printf("port %u\nca %s\n", static_cast<unsigned>(server.port()),
              certificates.ca_file.c_str());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
