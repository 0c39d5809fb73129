// libcurl initialisation and easy handles.
#include "transport/curl_handle.h"

#include "support/errors.h"

namespace korvane {

CurlEasy make_curl_easy() {
    // A function-local static runs the initialisation once, even with several threads. Its result
    // is kept, so a failure is reported on every later call and not retried.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) {
        throw KorvaneError(std::string("cannot initialise libcurl: ") +
                           curl_easy_strerror(initialised));
    }
    CurlEasy handle(curl_easy_init());
    if (!handle) throw KorvaneError("cannot create a libcurl handle");
    return handle;
}

}  // namespace korvane
