// Shared libraries opened on first use. The programs link only what every
// command needs; the HTTP stack, the keyring and the crypto library are
// opened by their soname the first time a command asks for them, so that
// `version`, help and usage errors never map them. An opened library stays
// loaded for the life of the process.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::dynlib {

// The library's handle, opened once per process. A failure is not kept: a
// later call tries again.
Result<void*> Open(std::string_view soname);

// The address of one symbol of an opened library.
Result<void*> Address(void* library, std::string_view soname, const char* symbol);

// One symbol typed as the caller declares it (a function pointer type taken
// from the library's own header, so the call is checked against it).
template <class F>
Result<F> Symbol(void* library, std::string_view soname, const char* symbol) {
  auto address = Address(library, soname, symbol);
  if (!address) return Fail(address.error());
  return reinterpret_cast<F>(*address);
}

// Fills slot with one symbol, typed as the slot is. The first failure is kept
// in status and later calls do nothing, so a table of symbols is bound in a
// row and checked once.
template <class F>
void Bind(Status& status, F& slot, void* library, std::string_view soname, const char* symbol) {
  if (!status) return;
  auto f = Symbol<F>(library, soname, symbol);
  if (!f) {
    status = Fail(f.error());
    return;
  }
  slot = *f;
}

// A table of symbols over one or more libraries, bound once per process. Each
// Load opens the libraries again (Open keeps the handles, so a failure is not
// kept) and, until a bind has succeeded, calls bind(handles) under the lock:
// a failed bind is tried again by the next Load. One loader per table, at
// namespace scope.
template <class Table>
class TableLoader {
 public:
  template <std::size_t N, class BindTable>
  Result<const Table*> Load(const std::array<std::string_view, N>& sonames, BindTable bind) {
    std::array<void*, N> handles{};
    for (std::size_t i = 0; i < N; ++i) {
      auto h = Open(sonames[i]);
      if (!h) return Fail(h.error());
      handles[i] = *h;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!ready_) {
      Result<Table> table = bind(handles);
      if (!table) return Fail(table.error());
      table_ = *table;
      ready_ = true;
    }
    return &table_;
  }
  // The table as bound; all null before the first successful Load.
  const Table& Loaded() const { return table_; }

 private:
  std::mutex mu_;
  Table table_{};
  bool ready_ = false;
};

namespace testing {
// Until cleared, Open(soname) opens `replacement` instead (for example a name
// that exists nowhere, to see how a missing library is reported).
void Substitute(std::string soname, std::string replacement);
void ClearSubstitutes();
}  // namespace testing

}  // namespace quinda::dynlib
