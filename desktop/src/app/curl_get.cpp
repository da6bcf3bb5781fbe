/*
 * Prepares a libcurl handle for one GET without performing it; the caller runs the transfer and
 * owns the handle.
 */
#include "curl_get.hpp"

namespace app_lib {

std::expected<CurlHandle, std::string> curl_get_handle(const std::string& url, const char* protocol,
                                                       std::chrono::milliseconds limit,
                                                       curl_write_callback on_body, void* body) {
    // Initialised once, on the first call, and a failure is remembered for the life of the
    // process.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) return std::unexpected("libcurl cannot start");
    CurlHandle curl(curl_easy_init());
    if (!curl) return std::unexpected("libcurl cannot make a handle");
    CurlOptions opt(curl.get());
    // libcurl copies the URL text, but `body` is kept as a bare pointer and must outlive the
    // transfer.
    opt.set(CURLOPT_URL, url.c_str())
        .set(CURLOPT_PROTOCOLS_STR, protocol)
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        .set(CURLOPT_HTTPGET, 1L)
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()))
        .set(CURLOPT_WRITEFUNCTION, on_body)
        .set(CURLOPT_WRITEDATA, body);
    if (opt.code() != CURLE_OK) return std::unexpected(curl_easy_strerror(opt.code()));
    return curl;
}

}  // namespace app_lib
