// The end-to-end tests run the app in a process of its own, driven by a timer
// in its window's loop; it tells the test how it goes in lines on a pipe.
#pragma once

#include <webkit2/webkit2.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

inline int g_report = -1;      // the app side's end of the pipe
inline std::string g_js_error;  // the last script error in the page

inline void report(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(g_report, l.data(), l.size());
}

// Runs an async function body in the page; `done` gets its string value, or
// none when it threw (the error is reported and kept in g_js_error).
inline void run_js(WebKitWebView* view, const std::string& body,
                   std::function<void(std::optional<std::string>)> done) {
    auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> fn(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                g_js_error = error ? error->message : "?";
                report("JSERROR " + g_js_error);
                if (error) g_error_free(error);
                (*fn)(std::nullopt);
                return;
            }
            std::optional<std::string> out;
            if (jsc_value_is_string(value)) {
                char* s = jsc_value_to_string(value);
                out = s;
                g_free(s);
            }
            g_object_unref(value);
            (*fn)(out);
        },
        cb);
}

// The rest of the next line that begins with `prefix`, waiting on the pipe
// itself within `limit`; none at a line that begins with "FAILED", at the
// end of the pipe or at the deadline. Every line read goes to `seen`.
inline std::optional<std::string> next_line(int fd, const std::string& prefix, std::string& buffer,
                                            std::vector<std::string>* seen,
                                            std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (seen) seen->push_back(line);
            if (line.starts_with("FAILED")) return std::nullopt;
            if (line.starts_with(prefix)) return line.substr(prefix.size());
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace e2e
