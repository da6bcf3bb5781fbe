// Times every embedded file as the window's scheme answers it (lookup and
// decompression) against the same file from a running host's HTTP server.
//   desktop-asset-bench <http port>
#include "asset_resolver.hpp"
#include "embedded_assets.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 15;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t sink(char*, size_t size, size_t n, void* counter) {
    *static_cast<size_t*>(counter) += size * n;
    return size * n;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop-asset-bench <http port>\n");
        return 2;
    }
    const std::string base = std::string("http://127.0.0.1:") + argv[1];
    const auto assets = vantry_desktop::config::embedded_assets();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    size_t received = 0;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);  // the bytes as stored, no compression
    int faster = 0, total = 0;
    double sum_embedded = 0, sum_http = 0;
    std::printf("%-64s %10s %12s %10s\n", "file", "bytes", "embedded us", "http us");
    for (const auto& entry : assets.assets.entries) {
        std::vector<double> e, h;
        for (int r = 0; r < kRounds; ++r) {
            auto t0 = Clock::now();
            auto got = vantry_desktop::config::resolve_asset(assets.assets, entry.key);
            auto t1 = Clock::now();
            if (!got) return 1;
            e.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            std::string url = base + std::string(entry.key);
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            received = 0;
            auto t2 = Clock::now();
            CURLcode rc = curl_easy_perform(curl);
            auto t3 = Clock::now();
            if (rc != CURLE_OK) {
                std::fprintf(stderr, "GET %s: %s\n", url.c_str(), curl_easy_strerror(rc));
                return 1;
            }
            h.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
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
