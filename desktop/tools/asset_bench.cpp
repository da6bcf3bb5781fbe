// Times every embedded file as the window's scheme answers it against the
// same file from a running host's HTTP server, like for like: on one side the
// scheme's whole answer (lookup, decompression, the page's policy, the stream
// handed to WebKit) and the stream read out the way WebKit reads it, in 8 KiB
// reads; on the other a GET on a kept-alive loopback connection until the
// last byte of the body has arrived. One warm-up round, then medians of
// interleaved rounds, the side that goes first alternating.
//   desktop-asset-bench <http port> [rounds]
#include "app_context.hpp"
#include "shell/asset_answer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t sink(char*, size_t size, size_t n, void* counter) {
    *static_cast<size_t*>(counter) += size * n;
    return size * n;
}

double micros(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: desktop-asset-bench <http port> [rounds]\n");
        return 2;
    }
    const std::string base = std::string("http://127.0.0.1:") + argv[1];
    const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 31;
    const auto ctx = vantry_desktop::config::build_app_context(vantry_desktop::config::embedded_assets());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    size_t received = 0;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);  // the bytes as stored, no compression
    std::vector<char> chunk(8192);

    auto embedded_once = [&](std::string_view key, std::size_t size) -> double {
        auto t0 = Clock::now();
        auto answer = vantry_desktop::shell::answer_asset(ctx, key);
        if (!answer) return -1;
        std::size_t got = 0;
        for (gssize n; (n = g_input_stream_read(answer->stream.get(), chunk.data(), chunk.size(), nullptr,
                                                nullptr)) > 0;) {
            got += std::size_t(n);
        }
        answer.reset();
        auto t1 = Clock::now();
        return got == size ? micros(t0, t1) : -1;
    };
    auto http_once = [&](const std::string& url, std::size_t size) -> double {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        received = 0;
        auto t0 = Clock::now();
        CURLcode rc = curl_easy_perform(curl);
        auto t1 = Clock::now();
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200 || received != size) {
            std::fprintf(stderr, "GET %s: %s, status %ld, %zu bytes\n", url.c_str(), curl_easy_strerror(rc), status,
                         received);
            return -1;
        }
        return micros(t0, t1);
    };

    int faster = 0, total = 0;
    double sum_embedded = 0, sum_http = 0;
    std::printf("%-64s %10s %12s %10s\n", "file", "bytes", "embedded us", "http us");
    for (const auto& entry : ctx.assets.assets.entries) {
        const std::string url = base + std::string(entry.key);
        std::vector<double> e, h;
        for (int r = -1; r < rounds; ++r) {
            double te, th;
            if (r % 2 == 0) {
                te = embedded_once(entry.key, entry.size);
                th = http_once(url, entry.size);
            } else {
                th = http_once(url, entry.size);
                te = embedded_once(entry.key, entry.size);
            }
            if (te < 0 || th < 0) {
                std::fprintf(stderr, "%.*s: no answer of %zu bytes\n", int(entry.key.size()), entry.key.data(),
                             entry.size);
                return 1;
            }
            if (r < 0) continue;  // warm-up
            e.push_back(te);
            h.push_back(th);
        }
        double me = median(e), mh = median(h);
        sum_embedded += me;
        sum_http += mh;
        ++total;
        if (me < mh) ++faster;
        std::printf("%-64.64s %10zu %12.1f %10.1f\n", std::string(entry.key).c_str(), entry.size, me, mh);
    }
    std::printf("embedded faster for %d of %d files; sum of medians: embedded %.0f us, http %.0f us\n", faster, total,
                sum_embedded, sum_http);
    curl_easy_cleanup(curl);
    return 0;
}
