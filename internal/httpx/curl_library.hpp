// libcurl, opened on the first request rather than when the program starts:
// most commands never reach the network, and libcurl brings some twenty
// libraries of its own. The functions are typed from libcurl's header.
#pragma once

#include <curl/curl.h>

#include <type_traits>

#include "internal/base/error.hpp"

namespace quinda::httpx {

struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// The library, opened and initialised once; an error (with the loader's
// reason) when it cannot be.
Result<const CurlLibrary*> OpenCurl();

// The library after OpenCurl succeeded.
const CurlLibrary& Curl();

// A call through a function pointer loses libcurl's own checks of option
// values, which are variadic: an int where libcurl reads a long is undefined.
// Only the types libcurl takes pass here.
template <class T>
constexpr bool kCurlOptionValue = std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> ||
                                  std::is_pointer_v<T> || std::is_null_pointer_v<T>;

template <class T>
CURLcode SetOption(CURL* easy, CURLoption option, T value) {
  static_assert(kCurlOptionValue<T>, "libcurl options take a long, a curl_off_t or a pointer");
  return Curl().easy_setopt(easy, option, value);
}

template <class T>
CURLSHcode SetShareOption(CURLSH* share, CURLSHoption option, T value) {
  static_assert(kCurlOptionValue<T>, "libcurl options take a long, a curl_off_t or a pointer");
  return Curl().share_setopt(share, option, value);
}

// The data kinds a share holds are read by libcurl as an int.
inline CURLSHcode SetShareOption(CURLSH* share, CURLSHoption option, curl_lock_data data) {
  return Curl().share_setopt(share, option, static_cast<int>(data));
}

}  // namespace quinda::httpx
