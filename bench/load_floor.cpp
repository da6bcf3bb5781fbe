// The floor of the rooms load benchmark: a one-thread epoll relay that does
// only what the board sessions' write rule forces and nothing else. It keeps
// no document and stores nothing: each binary message a client sends (an
// update, a sync step 2, an awareness change) is framed once and written to
// every client of the same path, the sender included, with one send() per
// receiver per message, on sockets with Nagle off. A sync step 1 is answered
// with an empty sync step 2, so the y-websocket clients count as synced.
// Its server CPU per delivered update is what the kernel's loopback path costs
// under that rule; no server that keeps the rule can spend less.
// Usage: bench_load_floor [port]; prints "ready PORT" once listening.
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Frame = std::shared_ptr<const std::string>;

struct Conn;
using Room = std::vector<Conn*>;

struct Conn {
    int fd = -1;
    bool open = false;  // upgraded
    bool closing = false;
    std::string in;
    // Messages a full socket could not take yet, each sent on its own later.
    std::deque<Frame> backlog;
    std::size_t backlog_offset = 0;
    bool want_out = false;
    Room* room = nullptr;
};

int epfd = -1;
std::unordered_map<std::string, Room> rooms;
std::vector<Conn*> ended;  // dropped once the current round of events is over

void end(Conn& c) {
    if (c.closing) return;
    c.closing = true;
    ended.push_back(&c);
}

void watch(Conn& c, bool out) {
    if (c.want_out == out) return;
    c.want_out = out;
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
}

// One send per message; what the socket does not take waits in the backlog.
void deliver(Conn& c, const Frame& f) {
    if (c.closing) return;
    if (!c.backlog.empty()) {
        c.backlog.push_back(f);
        return;
    }
    ssize_t n = ::send(c.fd, f->data(), f->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(f->size())) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        end(c);
        return;
    }
    c.backlog.push_back(f);
    c.backlog_offset = n > 0 ? static_cast<std::size_t>(n) : 0;
    watch(c, true);
}

void flush_backlog(Conn& c) {
    while (!c.backlog.empty()) {
        const Frame& f = c.backlog.front();
        ssize_t n = ::send(c.fd, f->data() + c.backlog_offset, f->size() - c.backlog_offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) end(c);
            return;
        }
        c.backlog_offset += static_cast<std::size_t>(n);
        if (c.backlog_offset < f->size()) return;
        c.backlog.pop_front();
        c.backlog_offset = 0;
    }
    watch(c, false);
}

Frame server_frame(std::uint8_t opcode, std::string_view payload) {
    auto f = std::make_shared<std::string>();
    f->reserve(payload.size() + 10);
    f->push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        f->push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        f->push_back(126);
        f->push_back(static_cast<char>(payload.size() >> 8));
        f->push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        f->push_back(127);
        for (int i = 7; i >= 0; --i) f->push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff));
    }
    f->append(payload);
    return f;
}

void on_message(Conn& c, std::string_view p) {
    if (p.size() < 2) return;
    const auto type = static_cast<std::uint8_t>(p[0]);
    const auto sub = static_cast<std::uint8_t>(p[1]);
    if (type == 0 && sub == 0) {
        // Sync step 1: answered with an empty sync step 2 (no structs, no deletes).
        static const std::string kEmptyStep2("\x00\x01\x02\x00\x00", 5);
        deliver(c, server_frame(2, kEmptyStep2));
        return;
    }
    if (type == 0 || type == 1) {
        auto f = server_frame(2, p);  // framed once, shared by every receiver
        for (Conn* r : *c.room) deliver(*r, f);
    }
}

// Complete client frames out of `c.in` (masked, unfragmented as these clients send them).
void on_frames(Conn& c) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t avail = c.in.size() - pos;
        if (avail < 2) break;
        const auto* b = reinterpret_cast<const std::uint8_t*>(c.in.data() + pos);
        const std::uint8_t opcode = b[0] & 0x0f;
        const bool masked = b[1] & 0x80;
        std::uint64_t len = b[1] & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
            if (avail < 4) break;
            len = (std::uint64_t{b[2]} << 8) | b[3];
            head = 4;
        } else if (len == 127) {
            if (avail < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
            head = 10;
        }
        if (masked) head += 4;
        if (avail < head + len) break;
        char* payload = c.in.data() + pos + head;
        if (masked) {
            const std::uint8_t* key = b + head - 4;
            for (std::uint64_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
        }
        std::string_view p(payload, static_cast<std::size_t>(len));
        if (opcode == 2) {
            on_message(c, p);
        } else if (opcode == 8) {
            deliver(c, server_frame(8, p.substr(0, 2)));
            end(c);
        } else if (opcode == 9) {
            deliver(c, server_frame(10, p));
        }
        pos += head + static_cast<std::size_t>(len);
    }
    c.in.erase(0, pos);
}

void on_handshake(Conn& c) {
    const auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string_view req(c.in.data(), end);
    std::string path;
    if (auto sp = req.find(' '); sp != std::string_view::npos) {
        auto sp2 = req.find(' ', sp + 1);
        path = std::string(req.substr(sp + 1, sp2 - sp - 1));
        if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    }
    std::string key;
    for (std::size_t at = 0; at < req.size();) {
        auto nl = req.find("\r\n", at);
        std::string_view line = req.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        constexpr std::string_view kKey = "sec-websocket-key:";
        if (line.size() > kKey.size() && strncasecmp(line.data(), kKey.data(), kKey.size()) == 0) {
            line.remove_prefix(kKey.size());
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
            key = std::string(line);
        }
        if (nl == std::string_view::npos) break;
        at = nl + 2;
    }
    c.in.erase(0, end + 4);
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    res.append(accept.data(), accept.size());
    res += "\r\n\r\n";
    c.open = true;
    c.room = &rooms[path];
    c.room->push_back(&c);
    deliver(c, std::make_shared<const std::string>(std::move(res)));
}

void drop(Conn* c) {
    if (c->room) std::erase(*c->room, c);
    epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    delete c;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 512) != 0) {
        std::perror("bench_load_floor: listen");
        return 1;
    }
    socklen_t alen = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);
    epfd = epoll_create1(0);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &lev);
    std::printf("ready %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    std::vector<epoll_event> events(256);
    char buf[65536];
    for (;;) {
        const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                for (;;) {
                    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (fd < 0) break;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto* c = new Conn;
                    c->fd = fd;
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.ptr = c;
                    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            auto* c = static_cast<Conn*>(events[i].data.ptr);
            if (c->closing) continue;
            if (events[i].events & EPOLLOUT) flush_backlog(*c);
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                ssize_t got = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    end(*c);
                } else if (got > 0) {
                    c->in.append(buf, static_cast<std::size_t>(got));
                    if (!c->open) on_handshake(*c);
                    if (c->open) on_frames(*c);
                }
            }
        }
        // So that no event of this round points at a freed connection.
        for (Conn* c : ended) drop(c);
        ended.clear();
    }
}
