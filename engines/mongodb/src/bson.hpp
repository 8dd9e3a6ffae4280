// Bson: an owned BSON document (libbson's bson_t) with value semantics, so documents can
// live in results, lists and lambdas without manual bson_destroy calls.
//
// Thread safety: a plain value; const access from several threads is safe.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <utility>

namespace tavolk::mongodb {

class Bson {
 public:
  Bson() { bson_init(&doc_); }
  // A copy of `doc`.
  explicit Bson(const bson_t* doc) { bson_copy_to(doc, &doc_); }
  // Takes over `doc`, which must have been initialized; `doc` is left destroyed.
  static Bson adopt(bson_t* doc) {
    Bson out(Uninitialized{});
    bson_steal(&out.doc_, doc);
    return out;
  }
  Bson(const Bson& other) { bson_copy_to(&other.doc_, &doc_); }
  Bson(Bson&& other) noexcept {
    bson_steal(&doc_, &other.doc_);
    bson_init(&other.doc_);
  }
  Bson& operator=(Bson other) noexcept {
    bson_destroy(&doc_);
    bson_steal(&doc_, &other.doc_);
    bson_init(&other.doc_);
    return *this;
  }
  ~Bson() { bson_destroy(&doc_); }

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  struct Uninitialized {};
  explicit Bson(Uninitialized) {}
  bson_t doc_;
};

}  // namespace tavolk::mongodb
