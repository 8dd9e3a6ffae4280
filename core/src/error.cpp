/*
 * Builds the errors of the core and turns them into text for people, text for debugging and a JSON
 * value for the caller. Each factory sets a kind and only the fields that kind uses, and the
 * display and debug functions choose by kind which fields to read. So a factory and both switches
 * must agree. command_error_from takes the display text, and command_error_to_value makes it JSON.
 */
#include "tavolk/core/error.hpp"

#include <cstring>

namespace tavolk {

IoError IoError::from_errno(int code) {
  return IoError{code, {}};
}

IoError IoError::other(std::string description) {
  return IoError{0, std::move(description)};
}

// Code 0 marks an error made by other(), which has only its description. Otherwise the system's
// words come first, as in "No such file or directory (os error 2)".
std::string IoError::to_string() const {
  if (code == 0) return description;
  char buf[256];
  // The GNU strerror_r may return a fixed string and leave buf unwritten, so the returned pointer
  // is used, not buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// Defines a factory for a kind that carries nothing but text.
#define TAVOLK_TEXT_ERROR(factory, kind_name)      \
  CoreError CoreError::factory(std::string text) { \
    CoreError e(Kind::kind_name);                  \
    e.text_ = std::move(text);                     \
    return e;                                      \
  }
TAVOLK_TEXT_ERROR(connection, Connection)
TAVOLK_TEXT_ERROR(query, Query)
TAVOLK_TEXT_ERROR(unknown_connection, UnknownConnection)
TAVOLK_TEXT_ERROR(not_connected, NotConnected)
TAVOLK_TEXT_ERROR(unsupported_engine, UnsupportedEngine)
TAVOLK_TEXT_ERROR(unknown_view, UnknownView)
TAVOLK_TEXT_ERROR(invalid_input, InvalidInput)
TAVOLK_TEXT_ERROR(secrets, Secrets)
#undef TAVOLK_TEXT_ERROR

CoreError CoreError::unknown_host_key(HostKey key) {
  CoreError e(Kind::UnknownHostKey);
  e.key_ = std::move(key);
  return e;
}

// text_ holds the path of the file with the old key here, not a message; display reads it back
// through file().
CoreError CoreError::host_key_changed(HostKey key, std::string file, std::uint64_t line) {
  CoreError e(Kind::HostKeyChanged);
  e.key_ = std::move(key);
  e.text_ = std::move(file);
  e.line_ = line;
  return e;
}

CoreError CoreError::storage(IoError error) {
  CoreError e(Kind::Storage);
  e.io_ = std::move(error);
  return e;
}

CoreError CoreError::corrupt(json::Error error) {
  CoreError e(Kind::Json);
  e.json_ = std::move(error);
  return e;
}

// Names the file after the fact, where the caller knows it. Other kinds pass through unchanged,
// because their text_ is already in use: for HostKeyChanged it would replace the path the user is
// told to edit.
CoreError CoreError::in_file(std::string_view file) && {
  if (kind_ == Kind::Storage || kind_ == Kind::Json) text_ = std::string(file);
  return std::move(*this);
}

namespace {

// How Storage and Json name their file: the connection list keeps its own words; any other
// file is named as the file operation that failed named it.
constexpr std::string_view kConnectionListFile = "connections.json";

// The special wording needs exactly "connections.json"; a full path ending in that name is shown
// as a path. An error that never went through in_file has an empty name and gets the general
// wording.
std::string storage_text(const CoreError& error) {
  const std::string& file = error.file();
  if (file == kConnectionListFile)
    return "could not read or write the connection list: " + error.io().to_string();
  if (file.empty()) return "could not read or write a file: " + error.io().to_string();
  return "could not read or write " + file + ": " + error.io().to_string();
}

std::string json_text(const CoreError& error) {
  const std::string& file = error.file();
  if (file == kConnectionListFile) return "corrupt connection list: " + error.json_fault().to_string();
  if (file.empty()) return "corrupt JSON: " + error.json_fault().to_string();
  return "corrupt " + file + ": " + error.json_fault().to_string();
}

}  // namespace

std::string core_error_display(const CoreError& error) {
  using Kind = CoreError::Kind;
  // There is no default, so a compiler that checks enum switches can point out a new kind left out
  // here; the return after the switch is for values outside the enum.
  switch (error.kind()) {
    case Kind::Connection:
    case Kind::Query: return error.text();
    case Kind::UnknownConnection: return "connection not found: " + error.text();
    case Kind::NotConnected: return "not connected: " + error.text();
    case Kind::UnsupportedEngine: return "no adapter for " + error.text();
    case Kind::UnknownView: return "unknown view: " + error.text();
    case Kind::UnknownHostKey: {
      // The dereference relies on the factories: both host key kinds are built with key_ set.
      const HostKey& k = *error.host_key();
      return k.host + ":" + std::to_string(k.port) + " is not a known SSH host yet. Its " +
             k.algorithm + " key fingerprint is " + k.fingerprint + ".";
    }
    case Kind::HostKeyChanged: {
      const HostKey& k = *error.host_key();
      return "The SSH host key of " + k.host + ":" + std::to_string(k.port) + " has changed (now " +
             k.fingerprint + "). Tavolk will not connect until the old key is removed from " +
             error.file() + ", line " + std::to_string(error.line()) + ".";
    }
    case Kind::InvalidInput: return "invalid input: " + error.text();
    case Kind::Secrets: return "secret storage: " + error.text();
    case Kind::Storage: return storage_text(error);
    case Kind::Json: return json_text(error);
  }
  return {};
}

// Writes the variant's name and its fields, with text quoted and escaped. Storage and Json leave
// out the file that in_file recorded, and a Storage error with a system code shows the number
// without its words.
std::string core_error_debug(const CoreError& error) {
  using Kind = CoreError::Kind;
  auto text = [&](const char* name) {
    return std::string(name) + "(" + json::debug_quoted(error.text()) + ")";
  };
  switch (error.kind()) {
    case Kind::Connection: return text("Connection");
    case Kind::Query: return text("Query");
    case Kind::UnknownConnection: return text("UnknownConnection");
    case Kind::NotConnected: return text("NotConnected");
    case Kind::UnsupportedEngine: return text("UnsupportedEngine");
    case Kind::UnknownView: return text("UnknownView");
    case Kind::UnknownHostKey: return "UnknownHostKey(" + host_key_debug(*error.host_key()) + ")";
    case Kind::HostKeyChanged:
      return "HostKeyChanged { key: " + host_key_debug(*error.host_key()) +
             ", file: " + json::debug_quoted(error.file()) +
             ", line: " + std::to_string(error.line()) + " }";
    case Kind::InvalidInput: return text("InvalidInput");
    case Kind::Secrets: return text("Secrets");
    case Kind::Storage:
      if (error.io().code != 0)
        return "Storage(Os { code: " + std::to_string(error.io().code) + " })";
      return "Storage(" + json::debug_quoted(error.io().description) + ")";
    case Kind::Json: return "Json(" + json::debug_quoted(error.json_fault().to_string()) + ")";
  }
  return {};
}

// Only an unknown key is attached as data. A changed key is described in the message alone, so the
// receiver has no key object to act on.
CommandError command_error_from(CoreError error) {
  CommandError out{core_error_display(error), std::nullopt};
  if (error.kind() == CoreError::Kind::UnknownHostKey) out.host_key = *error.host_key();
  return out;
}

json::Value command_error_to_value(const CommandError& error) {
  json::Object out;
  out.set("message", error.message);
  // The member is present either way, null when there is no key.
  out.set("host_key", error.host_key ? host_key_to_value(*error.host_key) : json::Value());
  return json::Value(std::move(out));
}

}  // namespace tavolk
