/*
 * Resolves libcurl's functions by name into a table of pointers and initialises the library
 * through that table. OpenCurl gives the shared loader the library name and a callback that builds
 * the table; Curl reads the result back from the same loader, so OpenCurl must succeed first.
 */
#include "internal/httpx/curl_library.hpp"

#include <array>

#include "internal/base/dynamic_library.hpp"

namespace quinda::httpx {
namespace {

constexpr std::string_view kSoname = "libcurl.so.4";

dynlib::TableLoader<CurlLibrary> curlLoader;

Result<CurlLibrary> load(void* lib) {
  Status status;
  // The slot's type comes from its field, not from the name, so a mismatched pair still compiles
  // and would be called through the wrong signature.
  auto bind = [&](auto& slot, const char* name) { dynlib::Bind(status, slot, lib, kSoname, name); };
  CurlLibrary c{};
  bind(c.global_init, "curl_global_init");
  bind(c.easy_init, "curl_easy_init");
  bind(c.easy_cleanup, "curl_easy_cleanup");
  bind(c.easy_reset, "curl_easy_reset");
  bind(c.easy_setopt, "curl_easy_setopt");
  bind(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_strerror, "curl_easy_strerror");
  bind(c.multi_init, "curl_multi_init");
  bind(c.multi_cleanup, "curl_multi_cleanup");
  bind(c.multi_add_handle, "curl_multi_add_handle");
  bind(c.multi_remove_handle, "curl_multi_remove_handle");
  bind(c.multi_perform, "curl_multi_perform");
  bind(c.multi_poll, "curl_multi_poll");
  bind(c.multi_info_read, "curl_multi_info_read");
  bind(c.share_init, "curl_share_init");
  bind(c.share_cleanup, "curl_share_cleanup");
  bind(c.share_setopt, "curl_share_setopt");
  bind(c.slist_append, "curl_slist_append");
  bind(c.slist_free_all, "curl_slist_free_all");
  bind(c.url, "curl_url");
  bind(c.url_cleanup, "curl_url_cleanup");
  bind(c.url_get, "curl_url_get");
  bind(c.url_set, "curl_url_set");
  bind(c.url_strerror, "curl_url_strerror");
  bind(c.free, "curl_free");
  // All the binds share one status, which must be checked before global_init, the first call
  // through a bound pointer.
  if (!status) return Fail(status.error());
  // A table is returned only once this succeeds, so code using it need not call global_init
  // itself.
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail("libcurl failed to initialise");
  return c;
}

}  // namespace

Result<const CurlLibrary*> OpenCurl() {
  return curlLoader.Load(std::array{kSoname}, [](const auto& handles) { return load(handles[0]); });
}

const CurlLibrary& Curl() {
  return curlLoader.Loaded();
}

}  // namespace quinda::httpx
