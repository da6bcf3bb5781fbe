// A small HTTPS server on 127.0.0.1 with a certificate made for the test,
// for the update check: each connection gets the answer set last.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app_test {

// Runs a one-thread TLS server that stores each complete request and sends back a canned answer.
// The constructor makes a self-signed certificate, writes it out for the client to trust, listens
// on a free port and starts serve(), which takes connections one at a time and passes them to
// handle(). Tests call answer() before they connect, and requests() afterwards; both share a mutex
// with the server thread. A byte in the stop pipe ends the waits in poll when the server is
// destroyed.
struct HttpsAnswer {
    std::string head = "HTTP/1.1 200 OK";
    std::string body;
    bool hang = false;  // read the request, answer nothing
};

class HttpsTestServer {
public:
    explicit HttpsTestServer(const std::filesystem::path& dir) {
        ::signal(SIGPIPE, SIG_IGN);  // a client that gives up must not end the test
        ctx_ = SSL_CTX_new(TLS_server_method());
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // X.509 versions count from zero, so 2 means version 3, which the extensions below
        // require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same, so the certificate signs itself and the one PEM file is
        // all a client needs to trust.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // A client that connects to an address checks it against the IP entry of the alternative
        // names. CA:TRUE lets the certificate stand as its own authority.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers everything set so far, so signing comes after the last extension.
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        ca_file_ = dir / "test-ca.pem";
        FILE* f = std::fopen(ca_file_.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write the CA file");
        PEM_write_X509(f, cert);
        std::fclose(f);
        // The context holds its own references to the certificate and key, so only the local ones
        // are given up here.
        X509_free(cert);
        EVP_PKEY_free(key);

        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        // The port was left at zero for bind, which makes the system choose a free one;
        // getsockname reads it back.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Started last, since serve() uses the context, the socket and the pipe at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpsTestServer() {
        (void)!::write(stop_[1], "x", 1);
        // The join comes before the closes and the free, because the thread still uses those
        // descriptors and the context. Nobody reads the byte from the pipe, so it also ends any
        // later wait.
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
        SSL_CTX_free(ctx_);
    }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    void answer(HttpsAnswer a) {
        std::lock_guard lock(m_);
        answer_ = std::move(a);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(m_);
        return requests_;
    }

private:
    // Returns false once the server is stopping, even if fd is readable too. A poll that fails,
    // for example on a signal, is tried again.
    bool wait_readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(p, 2, -1) < 0) {
        }
        return !(p[1].revents & POLLIN);
    }
    void serve() {
        for (;;) {
            if (!wait_readable(fd_)) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            // A client that refuses the certificate makes the handshake fail. The connection is
            // then closed with no request recorded, and the loop goes on.
            if (SSL_accept(ssl) == 1) handle(ssl, c);
            SSL_free(ssl);
            ::close(c);
        }
    }
    void handle(SSL* ssl, int c) {
        std::string req;
        char buf[4096];
        // One read may bring only part of the head, so reading goes on to the blank line. A client
        // that leaves earlier is not recorded.
        while (req.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            req.append(buf, std::size_t(n));
        }
        HttpsAnswer a;
        {
            std::lock_guard lock(m_);
            // Stored before the reply is sent, so a client that has its reply can already find the
            // request in requests(). The answer is copied so that the lock is not held while
            // writing.
            requests_.push_back(req);
            a = answer_;
        }
        if (a.hang) {
            // Until the client gives up and closes, or the server stops.
            while (wait_readable(c) && SSL_read(ssl, buf, sizeof buf) > 0) {
            }
            return;
        }
        // A head may hold further header lines separated by CRLF, but must not end in one, since
        // the CRLF is added here.
        std::string out = a.head + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                          "\r\nConnection: close\r\n\r\n" + a.body;
        SSL_write(ssl, out.data(), int(out.size()));
        SSL_shutdown(ssl);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::filesystem::path ca_file_;
    std::thread thread_;
    std::mutex m_;
    HttpsAnswer answer_;
    std::vector<std::string> requests_;
};

}  // namespace app_test
