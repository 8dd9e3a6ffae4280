// A library opened when it is first needed instead of being linked, and the functions taken
// from it. The library is never closed: the functions bound from it, and any types it
// registers, must outlive every caller.
#pragma once

#include <string>

namespace tavolk {

class DynamicLibrary {
 public:
  // Opens `file`; `label` names the library in failure texts.
  DynamicLibrary(const char* file, std::string label);

  // Points `slot` at the library's function `symbol`, or at nothing when it has none.
  template <class Function>
  void bind(Function*& slot, const char* symbol) {
    slot = reinterpret_cast<Function*>(find(symbol));
  }

  // Empty while the library is open and every bound function was found; otherwise
  // "{label} could not be loaded: …" or "{label} lacks {symbol}".
  const std::string& failure() const { return failure_; }

 private:
  void* find(const char* symbol);

  void* handle_ = nullptr;
  std::string label_;
  std::string failure_;
};

}  // namespace tavolk
