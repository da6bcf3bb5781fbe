/*
 * Turns an error code into its JSON answer: one switch gives the name for the body, the other the
 * HTTP status, and api_error_response joins them. A new code needs a case in both switches.
 */
#include "http/api_error.hpp"

#include "log/log.hpp"

namespace vantry_host::http_server {

std::string_view api_error_code_name(ApiErrorCode code) {
    switch (code) {
        case ApiErrorCode::InvalidId: return "invalid_id";
        case ApiErrorCode::InvalidFolderId: return "invalid_folder_id";
        case ApiErrorCode::NotFound: return "not_found";
        case ApiErrorCode::TooLarge: return "too_large";
        case ApiErrorCode::InsufficientStorage: return "insufficient_storage";
        case ApiErrorCode::InvalidUpload: return "invalid_upload";
        case ApiErrorCode::MissingFile: return "missing_file";
        case ApiErrorCode::InvalidUpdate: return "invalid_update";
        case ApiErrorCode::IdTaken: return "id_taken";
        case ApiErrorCode::Forbidden: return "forbidden";
        case ApiErrorCode::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators. Leaving out a default label lets compilers
    // warn when a new code has no case.
    return "failed";
}

// Several codes share 400, so a client has to tell them apart by the name in the body.
http::status api_error_status(ApiErrorCode code) {
    switch (code) {
        case ApiErrorCode::InvalidId:
        case ApiErrorCode::InvalidFolderId:
        case ApiErrorCode::InvalidUpload:
        case ApiErrorCode::MissingFile:
        case ApiErrorCode::InvalidUpdate: return http::status::bad_request;
        case ApiErrorCode::NotFound: return http::status::not_found;
        case ApiErrorCode::TooLarge: return http::status::payload_too_large;
        case ApiErrorCode::InsufficientStorage: return http::status::insufficient_storage;
        case ApiErrorCode::IdTaken: return http::status::conflict;
        case ApiErrorCode::Forbidden: return http::status::forbidden;
        case ApiErrorCode::Failed: return http::status::internal_server_error;
    }
    return http::status::internal_server_error;
}

Response api_error_response(const ApiError& error) {
    if (error.code == ApiErrorCode::Failed) {
        log::error("vantry_host::http_server", "HTTP request failed: {}", error.cause);
    }
    // Joined without escaping, which works because the names consist of lower-case letters and
    // underscores. NotFound becomes {"error":"not_found"} with status 404.
    std::string body = "{\"error\":\"";
    body += api_error_code_name(error.code);
    body += "\"}";
    return json_response(api_error_status(error.code), std::move(body));
}

}  // namespace vantry_host::http_server
