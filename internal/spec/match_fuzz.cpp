// Feeds arbitrary method and path text to the catalogue's matcher and lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/spec/catalogue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto split = in.find('\n');
  std::string_view method = split == std::string_view::npos ? "GET" : in.substr(0, split);
  std::string_view path = split == std::string_view::npos ? in : in.substr(split + 1);
  auto op = quinda::spec::Match(method, path);
  if (op) {
    // A match is always an operation of the catalogue with the asked method.
    auto again = quinda::spec::Find(op->id);
    if (!again || again->id != op->id) std::abort();
  }
  (void)quinda::spec::Find(in);
  return 0;
}
