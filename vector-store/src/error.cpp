#include "tavolk/vector_store/error.hpp"

#include "tavolk/core/findings.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::vector_store {
namespace {

// A name echoed in a message: whole while it is short, else cut as queries are in findings,
// so that a name of any length makes a message of a few lines.
std::string shown_name(const std::string& name) {
  constexpr std::size_t kWholeCharacters = 80;
  if (name.size() <= kWholeCharacters || character_count(name) <= kWholeCharacters) return name;
  return compact_query(name);
}

}  // namespace

StoreError StoreError::io(IoError error) {
  StoreError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

StoreError StoreError::corrupt(std::string text) {
  StoreError e(Kind::Corrupt);
  e.text_ = std::move(text);
  return e;
}

StoreError StoreError::unsupported_version(std::uint32_t version) {
  StoreError e(Kind::UnsupportedVersion);
  e.version_ = version;
  return e;
}

StoreError StoreError::collection_not_found(std::string name) {
  StoreError e(Kind::CollectionNotFound);
  e.text_ = std::move(name);
  return e;
}

StoreError StoreError::invalid_argument(std::string text) {
  StoreError e(Kind::InvalidArgument);
  e.text_ = std::move(text);
  return e;
}

std::string StoreError::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + io_.to_string();
    case Kind::Corrupt: return "corrupt database file: " + text_;
    case Kind::UnsupportedVersion:
      return "unsupported file format version " + std::to_string(version_);
    case Kind::CollectionNotFound: return "collection not found: " + shown_name(text_);
    case Kind::InvalidArgument: return "invalid argument: " + text_;
  }
  return {};
}

}  // namespace tavolk::vector_store
