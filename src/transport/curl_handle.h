// Owning handles for libcurl: one registered deleter per C type, so that every handle the
// program makes is released by the one function libcurl pairs with its constructor.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace korvane {

// Declares `Name`, a unique_ptr over `CType*` that releases with `release_function`. libcurl's
// easy and multi handles are both `void` in its public header, so the owner is named per handle
// kind instead of being chosen by type.
#define KORVANE_CURL_OWNER(Name, CType, release_function)                  \
    struct Name##Deleter {                                                 \
        void operator()(CType* handle) const { release_function(handle); } \
    };                                                                     \
    using Name = std::unique_ptr<CType, Name##Deleter>

KORVANE_CURL_OWNER(CurlEasy, CURL, curl_easy_cleanup);
KORVANE_CURL_OWNER(CurlMulti, CURLM, curl_multi_cleanup);
KORVANE_CURL_OWNER(CurlUrl, CURLU, curl_url_cleanup);
KORVANE_CURL_OWNER(CurlList, curl_slist, curl_slist_free_all);

#undef KORVANE_CURL_OWNER

// Sets `option` of an easy handle to `value`, the one way the program sets libcurl options; false
// when libcurl refuses it. Callers say what failed in their own error.
template <typename Value>
bool set_curl_option(CURL* handle, CURLoption option, Value value) {
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

// A new easy handle; the library is initialised once for the process first. Throws
// KorvaneError when libcurl cannot give one.
CurlEasy make_curl_easy();

}  // namespace korvane
