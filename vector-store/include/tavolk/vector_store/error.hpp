// StoreError: the one error of the vector store library. Its display text is what the user
// finally reads; the opening of a store and the engine's recall view embed it in their own
// sentences.
//
// Thread safety: a plain value type.
#pragma once

#include <cstdint>
#include <string>

#include "tavolk/core/error.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk::vector_store {

class StoreError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Corrupt,
    UnsupportedVersion,
    CollectionNotFound,
    InvalidArgument
  };

  static StoreError io(IoError error);
  static StoreError corrupt(std::string text);
  static StoreError unsupported_version(std::uint32_t version);
  static StoreError collection_not_found(std::string name);
  static StoreError invalid_argument(std::string text);

  Kind kind() const { return kind_; }
  // The payload text of Corrupt, CollectionNotFound and InvalidArgument.
  const std::string& text() const { return text_; }
  // The platform error of Io (its errno tells "not found" apart).
  const IoError& io_error() const { return io_; }
  std::uint32_t version() const { return version_; }

  // "I/O error: ...", "corrupt database file: ...", "unsupported file format version 4",
  // "collection not found: ...", "invalid argument: ...".
  std::string display() const;

  bool operator==(const StoreError&) const = default;

 private:
  explicit StoreError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  IoError io_;
  std::uint32_t version_ = 0;
};

template <class T>
using StoreResult = Expected<T, StoreError>;

}  // namespace tavolk::vector_store
