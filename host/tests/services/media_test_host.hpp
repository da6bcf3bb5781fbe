// A real HTTP server on 127.0.0.1:0 serving the media routes of a temporary
// office, with clients that send curl uploads or raw bytes.
#pragma once

#include "http/server.hpp"
#include "services/media_routes.hpp"
#include "async/task.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace media_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using vantry_host::http_server::Router;

// An HTTP answer taken apart. A status of 0 means that no complete header block was found.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool has(const std::string& name) const { return headers.count(name) > 0; }
    // Look names up in lower case, since that is how they are stored. An absent header gives
    // "(none)", which tests can compare like a value.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("(none)") : it->second;
    }
};

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n\r\nbody", skipping 1xx answers.
inline Reply parse_reply(std::string raw) {
    Reply r;
    for (;;) {
        auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return r;
        std::string head = raw.substr(0, end);
        // What is left is either the next header block, after an interim answer such as 100
        // Continue, or the body.
        raw.erase(0, end + 4);
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        // The number follows the first space: "HTTP/1.1 404 Not Found" gives 404, as atoi stops at
        // the next space.
        r.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
        if (r.status >= 100 && r.status < 200) continue;
        while (std::getline(lines, line)) {
            // getline splits at the line feed and leaves the carriage return, which would
            // otherwise end up in the value.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A header sent twice keeps its last value.
            r.headers[name] = value;
        }
        r.body = std::move(raw);
        return r;
    }
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened reads as an empty string, without an error.
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Every regular file under a directory, relative, sorted.
inline std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    // A missing root counts as empty; the iterator would throw on it.
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

using test_image::image_size;
using test_image::make_image;

// Owns a runtime, a temporary office and a server on a port of its own. Requests can be sent as
// soon as the constructor returns, and the destructor waits for the server to end before it
// deletes the office.
class MediaHost {
public:
    // With rooms: a room hub whose board office record names this office, and
    // every media route (statistics and seeding included).
    explicit MediaHost(bool with_rooms = false) : office_(fs::temp_directory_path() / ("vantry-media-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter_++))) {
        // The process id and counter keep hosts apart; a folder left by an earlier process with
        // the same id is cleared here.
        fs::remove_all(office_);
        fs::create_directories(office_);
        Router router;
        if (with_rooms) {
            hub_ = std::make_shared<vantry_host::RoomHub>(runtime_.executor(), runtime_.blocking_executor());
            // The guard lives to the end of this block, so the office record below is replaced
            // under the write lock.
            auto w = hub_->board_office.lock().write_blocking();
            hub_->board_office.get() =
                std::make_shared<const vantry_host::BoardOffice>(vantry_host::BoardOffice{office_, "office1"});
        }
        // Without rooms, hub_ is still null here, and only the file routes are mounted.
        vantry_host::media::MediaRoutesState state{office_, vantry_host::office::FolderStore::for_office(office_),
                                                   hub_, runtime_.blocking_executor()};
        if (with_rooms) vantry_host::media::mount_media_routes(router, state);
        else vantry_host::media::mount_media_file_routes(router, state);
        // Port 0 lets the system choose a free one. The acceptor listens from here on, so a client
        // that connects before the coroutine runs is queued, not refused.
        asio::ip::tcp::acceptor acceptor(runtime_.io_context(),
                                         asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Read now, because the acceptor is moved into the coroutine below.
        port_ = acceptor.local_endpoint().port();
        vantry_host::http_server::HttpServerConfig config{runtime_.executor(),
                                                          [](auto&, const auto&) { return true; }};
        vantry_host::spawn_task(runtime_.executor(),
                                serve(config, std::move(acceptor), std::move(router), token_, &stopped_));
    }
    // The order matters: the server stops first so that no request is still running, the rooms
    // close while the runtime can still run their coroutine, and the files go last.
    ~MediaHost() {
        token_.cancel();
        // serve() holds a pointer to stopped_, which must therefore outlive it.
        stopped_.wait_blocking();
        if (hub_) {
            // Compacts and closes every live room before the office goes.
            vantry_host::Event done;
            vantry_host::spawn_task(runtime_.executor(), stop_rooms(hub_, &done));
            done.wait_blocking();
        }
        runtime_.shutdown();
        // hub_ is declared before runtime_ and would be destroyed after it, although it was given
        // that runtime's executors. This drops the host's reference while the runtime object still
        // exists.
        hub_.reset();
        fs::remove_all(office_);
    }

    const fs::path& office() const { return office_; }
    vantry_host::RoomHubPtr hub() const { return hub_; }
    vantry_host::Runtime& runtime() { return runtime_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // curl with its output as a reply; `args` are shell words.
    Reply curl(const std::string& args) const {
        // Errors are merged into the output so that curl's own message shows in the failure below.
        // The time limit ends a request that hangs.
        std::string cmd = "curl -sS -i --max-time 50 " + args + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        std::array<char, 65536> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        ::pclose(p);
        Reply r = parse_reply(out);
        if (r.status == 0) ADD_FAILURE() << "curl gave no answer: " << out.substr(0, 300);
        return r;
    }

    // The quotes keep the shell from acting on & and ? in the URL, so a path must not hold a
    // single quote itself.
    Reply get(const std::string& path, const std::string& extra = "") const {
        return curl(extra + " '" + url(path) + "'");
    }

    // Sends the bytes as they are, then half-closes and reads to the end.
    Reply raw(const std::string& bytes, bool half_close = true) const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "connect failed";
            ::close(fd);
            return {};
        }
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // Without MSG_NOSIGNAL, sending to a connection that the server has closed would raise
            // SIGPIPE and end the test process.
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server may answer and close before all is sent
            sent += static_cast<std::size_t>(n);
        }
        // Tells the server that no more bytes will come, so a body shorter than announced is seen
        // as cut off. With half_close false the server faces a client that merely stays silent.
        if (half_close) ::shutdown(fd, SHUT_WR);
        std::string out;
        std::array<char, 65536> buf;
        // Reads until the server closes the connection, which is why post() asks for "Connection:
        // close".
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            out.append(buf.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        return parse_reply(out);
    }

private:
    // Parameters, not lambda captures: they live in the coroutine frame.
    static vantry_host::Task<void> serve(vantry_host::http_server::HttpServerConfig config,
                                         asio::ip::tcp::acceptor acceptor, Router router,
                                         vantry_host::CancellationToken token, vantry_host::Event* stopped) {
        co_await vantry_host::http_server::http_server_task(config, std::move(acceptor), std::move(router), token);
        // Reached only after the server task has returned; the destructor waits for this.
        stopped->set();
    }

    static vantry_host::Task<void> stop_rooms(vantry_host::RoomHubPtr hub, vantry_host::Event* done) {
        co_await vantry_host::stop_board_server(hub);
        done->set();
    }

    static inline int counter_ = 0;
    fs::path office_;
    vantry_host::RoomHubPtr hub_;
    vantry_host::Runtime runtime_{2, 4};
    vantry_host::CancellationToken token_;
    vantry_host::Event stopped_;
    int port_ = 0;
};

inline std::string base64_decode(const std::string& in) {
    std::string out;
    // bits is the number of bits not yet written, less 8, so a byte is ready once it reaches 0.
    // For "TWFu": T and W are 19 and 22, val is 1238 and bits is 4; 1238 >> 4 is 77, the letter M,
    // and bits falls to -4.
    int val = 0, bits = -8;
    for (unsigned char c : in) {
        int d = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+' ? 62 : c == '/' ? 63 : -1;
        // Padding, line breaks and other foreign characters are skipped.
        if (d < 0) continue;
        val = (val << 6) | d;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

// Runs a Node script of this folder and gives its standard output.
inline std::string run_node(const std::string& script) {
    // Beside this header unless the caller names another source tree.
    const char* src = std::getenv("VANTRY_SOURCE_DIR");
    std::string dir = src ? std::string(src) + "/host/tests/services/"
                          : std::filesystem::path(__FILE__).parent_path().string() + "/";
    std::string cmd = "node '" + dir + script + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // A script that fails marks the test as failed, but the output read so far is still returned.
    EXPECT_EQ(::pclose(p), 0) << cmd;
    return out;
}

// A multipart body of the given parts: {headers block, data}.
inline std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts,
                             const std::string& boundary = "b0undary") {
    // The headers come without a final line break, since the blank line is added here. One part
    // {H, D} gives "--b0undary", H, an empty line, D and "--b0undary--", each ended by CRLF. The
    // boundary must not occur in the data.
    std::string body;
    for (const auto& [headers, data] : parts) {
        body += "--" + boundary + "\r\n" + headers + "\r\n\r\n" + data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// A given length replaces the true one in Content-Length, so that a test can announce more or
// fewer bytes than it sends.
inline std::string post(const std::string& path, const std::string& body, const std::string& boundary = "b0undary",
                        std::optional<std::size_t> length = std::nullopt) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n" +
           "Content-Length: " + std::to_string(length.value_or(body.size())) + "\r\n\r\n" + body;
}

}  // namespace media_test
