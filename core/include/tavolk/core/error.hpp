// CoreError: the one error of the back end. Its display text is the sentence the user
// reads; Connection and Query carry the engine's or server's own message unchanged.
// CommandError is what a failed command hands to the interface.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/json/error.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk {

// A file-system fault: an operating-system error code with its text, or a description of
// its own when no code applies.
struct IoError {
  int code = 0;             // errno, 0 when the fault has no system code
  std::string description;  // used when code is 0

  static IoError from_errno(int code);
  static IoError other(std::string description);
  // "No such file or directory (os error 2)", or the description.
  std::string to_string() const;
  bool operator==(const IoError&) const = default;
};

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Connection,
    Query,
    UnknownConnection,
    NotConnected,
    UnsupportedEngine,
    UnknownView,
    UnknownHostKey,
    HostKeyChanged,
    InvalidInput,
    Secrets,
    Storage,
    Json,
  };

  static CoreError connection(std::string message);
  static CoreError query(std::string message);
  static CoreError unknown_connection(std::string id);
  static CoreError not_connected(std::string id);
  static CoreError unsupported_engine(std::string name);
  static CoreError unknown_view(std::string view);
  static CoreError unknown_host_key(HostKey key);
  static CoreError host_key_changed(HostKey key, std::string file, std::uint64_t line);
  static CoreError invalid_input(std::string message);
  static CoreError secrets(std::string message);
  static CoreError storage(IoError error);
  static CoreError corrupt(json::Error error);
  // Any file-system or JSON fault passed on becomes Storage or Json.
  CoreError(IoError error) : CoreError(storage(std::move(error))) {}
  CoreError(json::Error error) : CoreError(corrupt(std::move(error))) {}

  // The same error naming the file it concerns, when it is a Storage or Json fault (other
  // kinds are returned unchanged). The display names the file ("could not read or write
  // queries.json: ...", "corrupt settings-restore.json: ..."), connections.json as "the
  // connection list", and a fault without a file as one of "a file" or "JSON". The profile's
  // file operations (profile_files.hpp) name their file themselves.
  CoreError in_file(std::string_view file) &&;

  Kind kind() const { return kind_; }
  // The payload text of the text variants (Connection, Query, ..., Secrets).
  const std::string& text() const { return text_; }
  // The key of UnknownHostKey and HostKeyChanged.
  const HostKey* host_key() const { return key_ ? &*key_ : nullptr; }
  // The file of HostKeyChanged, and of Storage and Json when one was named (else empty).
  const std::string& file() const { return text_; }
  std::uint64_t line() const { return line_; }
  const IoError& io() const { return io_; }
  const json::Error& json_fault() const { return json_; }

  bool operator==(const CoreError&) const = default;

 private:
  explicit CoreError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;  // payload text; the file of HostKeyChanged, Storage and Json
  std::optional<HostKey> key_;
  std::uint64_t line_ = 0;
  IoError io_;
  json::Error json_;
};

template <class T>
using Result = Expected<T, CoreError>;

// The sentence the user reads.
std::string core_error_display(const CoreError& error);
// The variant name with its payload, for the start-up failure report only.
std::string core_error_debug(const CoreError& error);

struct CommandError {
  std::string message;
  std::optional<HostKey> host_key;  // only for a host key that is not yet known

  bool operator==(const CommandError&) const = default;
};

CommandError command_error_from(CoreError error);
// {"message": ..., "host_key": ... or null}
json::Value command_error_to_value(const CommandError& error);

}  // namespace tavolk
