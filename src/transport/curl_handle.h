// Owning handles for libcurl: every easy handle and list is freed by its deleter.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace korvane {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A new easy handle; the library is initialised once for the process first. Throws
// KorvaneError when libcurl cannot give one.
CurlEasy make_curl_easy();

}  // namespace korvane
