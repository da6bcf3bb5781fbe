// The error of an HTTP API handler and the response it becomes.
#pragma once

#include "http/router.hpp"

#include <string>
#include <string_view>

namespace vantry_host::http_server {

enum class ApiErrorCode {
    InvalidId,
    InvalidFolderId,
    NotFound,
    TooLarge,
    InsufficientStorage,
    InvalidUpload,
    MissingFile,
    InvalidUpdate,
    IdTaken,
    Forbidden,
    Failed,
};

struct ApiError {
    ApiErrorCode code = ApiErrorCode::Failed;
    std::string cause;  // for Failed: the underlying error, logged and never sent

    static ApiError failed(std::string cause) { return {ApiErrorCode::Failed, std::move(cause)}; }
    bool operator==(const ApiError&) const = default;
};

inline ApiError api_error(ApiErrorCode code) { return {code, {}}; }

// "invalid_id", "forbidden", ...
std::string_view api_error_code_name(ApiErrorCode code);
http::status api_error_status(ApiErrorCode code);

// The code's status with the compact body {"error":"<code>"}; `failed` first
// logs "HTTP request failed: {}" at error, target "vantry_host::http_server".
Response api_error_response(const ApiError& error);

}  // namespace vantry_host::http_server
