// The app's two outgoing GET requests (the update check and the probe of an
// office's holder) share their libcurl set-up: one handle, one protocol, no
// redirect, no signals, a time limit and the body handed to a callback.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace app_lib {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Options set in order until one fails; the first failure is kept.
class CurlOptions {
public:
    explicit CurlOptions(CURL* curl) : curl_(curl) {}
    template <typename V>
    CurlOptions& set(CURLoption option, V value) {
        if (code_ == CURLE_OK) code_ = curl_easy_setopt(curl_, option, value);
        return *this;
    }
    CURLcode code() const { return code_; }

private:
    CURL* curl_;
    CURLcode code_ = CURLE_OK;
};

// A handle set up for a GET of `url` over `protocol` ("http" or "https")
// within `limit`; or why not, as libcurl's text.
std::expected<CurlHandle, std::string> curl_get_handle(const std::string& url, const char* protocol,
                                                       std::chrono::milliseconds limit,
                                                       curl_write_callback on_body, void* body);

}  // namespace app_lib
