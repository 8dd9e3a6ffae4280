// FakeTdsServer: a SQL Server on a loopback port for tests, speaking TDS 7.4: pre-login
// answering NOT_SUP, OFF, ON or REQ; TLS inside pre-login packets with a test-CA
// certificate (then the whole session, or only the Login7 packet, encrypted); Login7 for
// one SQL login (error 18456 otherwise); SQL batches answered by their exact text, or by a
// script, with token streams built by the encoders below; replies that stall; Attention
// acknowledged (with chosen tokens) or ignored; every message split at a chosen byte. A test reads back every batch, Attention and connection.
//
// Thread safety: the server runs threads of its own; every public member may be called from
// any thread while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolk::testing {

// Token-stream encoders: everything a reply is made of.
namespace tds {

// A column of a COLMETADATA token: its name and its TYPE_INFO bytes. The constructors name
// the SQL Server type they describe.
struct Column {
  std::string name;
  std::string type_info;
  bool nullable_bytelen = false;
};
// SQL_Latin1_General_CP1_CI_AS, and a Latin1_General_100 UTF-8 collation.
std::string collation_cp1252();
std::string collation_utf8();
std::string collation_cyrillic();

Column tinyint(std::string name);
Column smallint(std::string name);
Column int_(std::string name);
Column bigint(std::string name);
Column real(std::string name);
Column float_(std::string name);
Column money(std::string name);
Column smallmoney(std::string name);
Column bit(std::string name);
Column varchar(std::string name, std::uint16_t length = 8000,
               std::string collation = collation_cp1252());
Column varchar_max(std::string name);
Column nvarchar(std::string name, std::uint16_t length = 8000);
Column nvarchar_max(std::string name);
Column text(std::string name);
Column ntext(std::string name);
Column image(std::string name);
Column uniqueidentifier(std::string name);
Column varbinary(std::string name, std::uint16_t length = 8000);
Column varbinary_max(std::string name);
Column decimal(std::string name, std::uint8_t precision, std::uint8_t scale);
Column xml(std::string name);
Column datetime(std::string name);
Column smalldatetime(std::string name);
Column time(std::string name, std::uint8_t scale);
Column date(std::string name);
Column datetime2(std::string name, std::uint8_t scale);
Column datetimeoffset(std::string name, std::uint8_t scale);
Column sql_variant(std::string name);
// Fixed-length forms without a NULL (INT4, FLT8, MONEY, DATETIME, ...), as servers send for
// NOT NULL columns.
Column fixed_int(std::string name);
Column fixed_float(std::string name);
Column fixed_money(std::string name);
Column fixed_datetime(std::string name);

// Encoded values for ROW tokens, each for the column constructor of the same name.
namespace value {
std::string null_bytelen();  // NULL of the one-byte-length types (int, float, date, ...)
std::string null_ushort();   // NULL of varchar, nvarchar, varbinary
std::string null_plp();      // NULL of the max types and xml
std::string null_text();     // NULL of text, ntext, image
std::string null_variant();
std::string intn(std::int64_t value, int size);
std::string floatn(double value, int size);
std::string moneyn(std::int64_t ten_thousandths, int size);
std::string bitn(bool value);
std::string varchar(std::string_view bytes);  // bytes in the column's code page
std::string nvarchar(std::string_view utf8);
std::string plp_utf16(std::string_view utf8, std::size_t chunk = 4000);
std::string plp_bytes(std::string_view bytes, std::size_t chunk = 4000);
std::string text_value(std::string_view bytes);  // text/image payload
std::string ntext_value(std::string_view utf8);
std::string guid(std::string_view text);  // "6f9619ff-8b86-d011-b42d-00c04fc964ff"
std::string varbinary(std::string_view bytes);
std::string decimal(__int128 value, std::uint8_t precision);
std::string datetime(int year, int month, int day, int hour, int minute, int second, int ticks300);
std::string smalldatetime(int year, int month, int day, int hour, int minute);
std::string time(std::uint64_t units, std::uint8_t scale);
std::string date(int year, int month, int day);
std::string datetime2(int year, int month, int day, std::uint64_t units, std::uint8_t scale);
std::string datetimeoffset(int year, int month, int day, std::uint64_t units, std::uint8_t scale,
                           std::int16_t offset_minutes);
std::string variant_int(std::int32_t value);
std::string variant_nvarchar(std::string_view utf8);
// Fixed-length forms.
std::string fixed_int(std::int32_t value);
std::string fixed_float(double value);
std::string fixed_money(std::int64_t ten_thousandths);
}  // namespace value

std::string colmetadata(const std::vector<Column>& columns);
std::string row(const std::vector<std::string>& values);
// NBCROW: `values` holds only the non-null values; `nulls` marks the null columns.
std::string nbcrow(const std::vector<bool>& nulls, const std::vector<std::string>& values);
std::string done(std::uint16_t status = 0, std::uint64_t rows = 0);
std::string done_in_proc(std::uint16_t status = 0, std::uint64_t rows = 0);
std::string done_proc(std::uint16_t status = 0, std::uint64_t rows = 0);
std::string error(std::int32_t number, std::uint8_t state, std::uint8_t klass,
                  std::string_view message, std::string_view server, std::string_view procedure,
                  std::uint32_t line);
std::string info(std::int32_t number, std::string_view message);
std::string order(std::uint16_t column);
std::string return_status(std::int32_t value);
std::string env_database(std::string_view name);
// The DONE status bits.
inline constexpr std::uint16_t kDoneMore = 0x0001;
inline constexpr std::uint16_t kDoneError = 0x0002;
inline constexpr std::uint16_t kDoneCount = 0x0010;
inline constexpr std::uint16_t kDoneAttention = 0x0020;

}  // namespace tds

struct FakeTdsReply {
  std::string tokens;  // the whole answer; empty with `stall`: nothing at all
  // Send `tokens` but not the end of the message, then wait (for an Attention or the end
  // of the server); the answer is never completed.
  bool stall = false;
  // With `stall`: sent once an Attention arrives, before the DONE that ends the answer (the
  // rest of a token `tokens` left half-sent, as a server finishes what it began).
  std::string completion;
};

class FakeTdsServer {
 public:
  enum class Encryption : std::uint8_t { NotSupported, Off, On, Required };
  struct Options {
    Encryption encryption = Encryption::Off;
    // Server certificate and key (PEM); needed unless encryption is NotSupported.
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    std::string user = "tavolk";
    std::string password = "peer-secret";
    std::string server_name = "fakesql";
    bool stall_prelogin = false;    // read the pre-login, never answer
    bool ignore_attention = false;  // read Attention packets, never acknowledge them
    bool fail_prelude = false;      // answer the session prelude with an error
    // Ends a packet at this byte of every message the server sends (when the message is
    // longer), so a reader meets a packet boundary there; the other packets are as usual.
    std::optional<std::size_t> split_at;
    // The tokens that acknowledge an Attention, as a message of their own.
    std::string attention_reply = tds::done(tds::kDoneAttention);
    std::string address = "127.0.0.1";
  };

  explicit FakeTdsServer(Options options);
  ~FakeTdsServer();
  FakeTdsServer(const FakeTdsServer&) = delete;
  FakeTdsServer& operator=(const FakeTdsServer&) = delete;

  std::uint16_t port() const;
  // Changes the behaviour of connections made from now on (stall) or of every connection
  // (attention), for tests that connect first and misbehave later.
  void set_stall_prelogin(bool stall);
  void set_ignore_attention(bool ignore);
  // Where messages sent from now on are split (see Options::split_at), on every connection.
  void set_split_at(std::optional<std::size_t> offset);
  // Answers the batch whose text is exactly `sql`. Batches starting with "SET " (any case)
  // are answered with a DONE unless scripted; other unscripted batches with error 2812.
  void reply(std::string sql, FakeTdsReply answer);
  // Answers the batches without an exact reply, as a server answers by what a batch reads;
  // nullopt leaves a batch to the rules above. Runs on the server's connection threads.
  using Script = std::function<std::optional<FakeTdsReply>(const std::string& sql)>;
  void script(Script script);
  // The texts of the batches received, in order, over all connections.
  std::vector<std::string> batches() const;
  std::size_t attentions() const;
  std::size_t connections() const;
  // Logins that were refused.
  std::size_t refused_logins() const;
  // Encryption the last pre-login asked for (0 off, 1 on, 3 required).
  std::optional<std::uint8_t> last_client_encryption() const;

  struct State;  // defined and used only inside the server

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavolk::testing
