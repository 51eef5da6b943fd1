/*
 * Keeps one process-wide table of opened library handles and looks up symbols in them. Open and
 * Address share the registry's lock, which covers each dl call together with the dlerror that
 * explains it. Substitutes redirect a name before the table is consulted.
 */
#include "internal/base/dynamic_library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace quinda::dynlib {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, void*, std::less<>> open;
  std::map<std::string, std::string, std::less<>> substitutes;
};

Registry& registry() {
  static Registry* r = new Registry();  // used until exit, never destroyed
  return *r;
}

}  // namespace

Result<void*> Open(std::string_view soname) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string name(soname);
  // Handles are stored under the name really opened, so a substitute wins over a handle already
  // cached for soname, and that handle is found again once substitutes are cleared.
  if (auto s = r.substitutes.find(soname); s != r.substitutes.end()) name = s->second;
  if (auto found = r.open.find(name); found != r.open.end()) return found->second;
  // dlerror's text belongs to this thread until the next dl call; the lock
  // keeps our own calls apart.
  ::dlerror();
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the library's symbols from resolving those of libraries loaded later.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(why != nullptr ? std::string(why) : name + ": cannot be opened");
  }
  r.open.emplace(name, handle);
  return handle;
}

Result<void*> Address(void* library, std::string_view soname, const char* symbol) {
  std::lock_guard<std::mutex> lock(registry().mu);
  ::dlerror();
  void* address = ::dlsym(library, symbol);
  if (address == nullptr) {
    const char* why = ::dlerror();
    return Fail(why != nullptr ? std::string(why) : std::string(soname) + ": no symbol " + symbol);
  }
  return address;
}

namespace testing {

void Substitute(std::string soname, std::string replacement) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.substitutes[std::move(soname)] = std::move(replacement);
}

void ClearSubstitutes() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.substitutes.clear();
}

}  // namespace testing
}  // namespace quinda::dynlib
