/*
 * Opens a shared library with dlopen and looks up its symbols, keeping the first failure as text,
 * so a caller can look up many and check once.
 */
#include "tavolk/core/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace tavolk {

DynamicLibrary::DynamicLibrary(const char* file, std::string label) : label_(std::move(label)) {
  // RTLD_NOW makes unresolved symbols fail here, not at a later call.
  handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    failure_ = label_ + " could not be loaded: " + (reason != nullptr ? reason : file);
  }
}

void* DynamicLibrary::find(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  void* found = dlsym(handle_, symbol);
  if (found == nullptr && failure_.empty()) failure_ = label_ + " lacks " + symbol;
  return found;
}

}  // namespace tavolk
