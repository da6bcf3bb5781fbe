// A small multicast DNS responder for one DNS-SD service: answers PTR, SRV,
// TXT and A queries on every LAN interface, announces at registration and
// when this machine's addresses change, and sends goodbyes at unregistration.
// No probing: the names are unique per machine and port by construction.
#include "log/log.hpp"
#include "mdns/dns_name.hpp"
#include "mdns/mdns.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <future>
#include <set>
#include <thread>

namespace vantry_host::mdns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kTarget = "vantry_host::mdns";
constexpr std::uint16_t kPort = 5353;
const auto kGroup = asio::ip::make_address_v4("224.0.0.251");
constexpr std::string_view kServicesName = "_services._dns-sd._udp.local.";
constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255;
// The cache-flush flag is the top bit of the class field, so a unique record of class IN carries
// 0x8001.
constexpr std::uint16_t kClassIn = 1, kCacheFlush = 0x8000;

// Brings names to one form for comparison: ASCII letters in lower case and a final dot, so
// "Host.local" and "host.local." match. Other bytes stay as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if (out.empty() || out.back() != '.') out += '.';
    return out;
}

// ------------------------------------------------------------- wire format

class Writer {
public:
    void u16(std::uint16_t v) {
        b_.push_back(std::uint8_t(v >> 8));
        b_.push_back(std::uint8_t(v));
    }
    void u32(std::uint32_t v) {
        u16(std::uint16_t(v >> 16));
        u16(std::uint16_t(v));
    }
    void name(std::string_view n) { append_dns_name(b_, n); }
    void bytes(const std::vector<std::uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); }
    std::size_t size() const { return b_.size(); }
    void patch_u16(std::size_t at, std::uint16_t v) {
        b_[at] = std::uint8_t(v >> 8);
        b_[at + 1] = std::uint8_t(v);
    }
    std::vector<std::uint8_t>& data() { return b_; }

private:
    std::vector<std::uint8_t> b_;
};

// One resource record with its data already encoded. Names inside rdata are written in full, so
// the bytes stay valid wherever the record lands in a message.
struct Record {
    std::string name;
    std::uint16_t type;
    bool unique;  // cache-flush bit
    std::uint32_t ttl;
    std::vector<std::uint8_t> rdata;
};

// A goodbye is the same record with a TTL of 0, which tells caches to drop it. Name, type and data
// must therefore match what was announced.
void write_record(Writer& w, const Record& r, bool goodbye) {
    w.name(r.name);
    w.u16(r.type);
    w.u16(std::uint16_t(kClassIn | (r.unique ? kCacheFlush : 0)));
    w.u32(goodbye ? 0 : r.ttl);
    w.u16(std::uint16_t(r.rdata.size()));
    w.bytes(r.rdata);
}

std::vector<std::uint8_t> name_bytes(std::string_view n) {
    Writer w;
    w.name(n);
    return w.data();
}

struct Question {
    std::string name;  // lower case, with the final dot
    std::uint16_t type;
    bool unicast;
};

// Reads a possibly compressed name in lower case; false on a malformed one.
bool read_name(const std::uint8_t* data, std::size_t len, std::size_t& pos, std::string& out) {
    if (!read_dns_name(data, len, pos, out)) return false;
    out = lower(out);
    return true;
}

// Reads the id and at most 64 questions, and ignores the sections after them. On false, qs may
// already hold the questions read before the malformed one.
bool parse_query(const std::uint8_t* data, std::size_t len, std::uint16_t& id, std::vector<Question>& qs) {
    if (len < 12) return false;
    id = std::uint16_t(data[0] << 8 | data[1]);
    std::uint16_t flags = std::uint16_t(data[2] << 8 | data[3]);
    if (flags & 0x8000) return false;  // a response, not a query
    std::uint16_t qd = std::uint16_t(data[4] << 8 | data[5]);
    std::size_t pos = 12;
    for (std::uint16_t i = 0; i < qd && i < 64; ++i) {
        Question q;
        if (!read_name(data, len, pos, q.name) || pos + 4 > len) return false;
        q.type = std::uint16_t(data[pos] << 8 | data[pos + 1]);
        // In a question the top bit of the class asks for a unicast reply. The class value itself
        // is not checked.
        std::uint16_t cls = std::uint16_t(data[pos + 2] << 8 | data[pos + 3]);
        q.unicast = (cls & 0x8000) != 0;
        pos += 4;
        qs.push_back(std::move(q));
    }
    return true;
}

// ------------------------------------------------------------- responder

class AsioResponder final : public Responder {
public:
    // The socket and both timers are built on io_, so io_ must stay declared before them: it is
    // then constructed first and destroyed last.
    AsioResponder() : socket_(io_), refresh_(io_), announce_(io_) {}

    // Each step runs only if the ones before it succeeded, so ec keeps the first error. Runs
    // before the thread exists and needs no posting.
    std::expected<void, std::string> open() {
        boost::system::error_code ec;
        socket_.open(udp::v4(), ec);
        if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) {
            // Address and port reuse let other mDNS programs on the machine share port 5353. Both
            // must be set before bind().
            int one = 1;
            ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            socket_.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
        }
        if (!ec) socket_.set_option(asio::ip::multicast::hops(255), ec);
        if (!ec) socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    }

    void run_thread() {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "mDNS_daemon");
            // Queued before run(), which would return at once if the context had no work.
            receive();
            io_.run();
        });
    }

    // Hands the work to the responder thread and blocks until it has run, which is why the handler
    // may hold done by reference. The thread must be running, and a call from that thread itself
    // would wait forever.
    std::expected<void, std::string> register_service(ServiceInfo info) override {
        std::promise<std::expected<void, std::string>> done;
        auto fut = done.get_future();
        asio::post(io_, [this, &done, info = std::move(info)]() mutable {
            if (service_) {
                done.set_value(std::unexpected(std::string("a service is already registered")));
                return;
            }
            service_ = std::move(info);
            // Runs after service_ is set and before the first announcement, because it fills
            // addresses_, from which the A records are made.
            refresh_interfaces();
            announce_round(3);
            if (service_->follow_addresses) schedule_refresh();
            done.set_value({});
        });
        return fut.get();
    }

    std::expected<void, std::string> unregister(std::string_view full_name, std::chrono::milliseconds wait) override {
        // Shared with the handler, because the caller may time out and return while the handler is
        // still queued. A timeout does not withdraw the request; the goodbye may still go out
        // later.
        auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto fut = done->get_future();
        asio::post(io_, [this, done, name = lower(full_name)] {
            if (!service_ || lower(service_->full_name) != name) {
                done->set_value(std::unexpected(std::string("the service is not registered")));
                return;
            }
            // The timers stop first, so that no later announcement brings the service back into
            // caches after the goodbye.
            refresh_.cancel();
            announce_.cancel();
            // Must come before the reset, since records() reads service_.
            send_all(records(), true);
            service_.reset();
            done->set_value({});
        });
        if (fut.wait_for(wait) != std::future_status::ready) {
            return std::unexpected(std::string("no answer from the responder in time"));
        }
        return fut.get();
    }

    // Sends no goodbye, so unregister() has to come first if caches are to forget the service. A
    // second call finds the thread already joined and succeeds.
    std::expected<void, std::string> shutdown() override {
        asio::post(io_, [this] {
            boost::system::error_code ec;
            refresh_.cancel();
            announce_.cancel();
            socket_.close(ec);
            io_.stop();
        });
        if (thread_.joinable()) {
            // A thread that joins itself would deadlock.
            if (thread_.get_id() == std::this_thread::get_id()) return std::unexpected(std::string("shutdown from its own thread"));
            thread_.join();
        }
        return {};
    }

    ~AsioResponder() override {
        // Still joinable here means that shutdown() did not join the thread. Destroying a joinable
        // std::thread would end the process.
        if (thread_.joinable()) {
            io_.stop();
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

private:
    // Needs service_ to be set. Gives the fixed list, or reads the machine's addresses afresh when
    // the service follows them.
    std::vector<asio::ip::address_v4> current_addresses() const {
        if (!service_->follow_addresses) return service_->addresses;
        std::vector<asio::ip::address_v4> out;
        for (const auto& text : list_lan_ipv4()) out.push_back(asio::ip::make_address_v4(text));
        return out;
    }

    // Builds the full record set from service_, which must be set, and addresses_. Announcements,
    // goodbyes and replies all draw on it, so they carry the same data.
    std::vector<Record> records() const {
        const ServiceInfo& s = *service_;
        std::vector<Record> r;
        r.push_back({s.service_type, kTypePtr, false, s.other_ttl, name_bytes(s.full_name)});
        r.push_back({std::string(kServicesName), kTypePtr, false, s.other_ttl, name_bytes(s.service_type)});
        Writer srv;
        // SRV data is priority, weight, port and target host; the first two are 0.
        srv.u16(0);
        srv.u16(0);
        srv.u16(s.port);
        srv.name(s.host_name);
        r.push_back({s.full_name, kTypeSrv, true, s.other_ttl, srv.data()});
        std::vector<std::uint8_t> txt;
        for (const auto& [k, v] : s.txt) {
            std::string entry = k + "=" + v;
            // Each entry follows its length byte: key "a" with value "b" gives 3, 'a', '=', 'b'.
            // The 255-byte check in build_service_info() keeps the cast from cutting the length.
            txt.push_back(std::uint8_t(entry.size()));
            txt.insert(txt.end(), entry.begin(), entry.end());
        }
        // TXT data may not be empty, so no properties are sent as one string of length zero.
        if (txt.empty()) txt.push_back(0);
        r.push_back({s.full_name, kTypeTxt, true, s.other_ttl, txt});
        for (const auto& a : addresses_) {
            auto b = a.to_bytes();
            r.push_back({s.host_name, kTypeA, true, s.host_ttl, std::vector<std::uint8_t>(b.begin(), b.end())});
        }
        return r;
    }

    // Encodes one response. Without echo the question section is empty, as in multicast replies;
    // with it the questions are repeated for a plain DNS client.
    std::vector<std::uint8_t> message(std::uint16_t id, const std::vector<Record>& answers,
                                      const std::vector<Record>& additional, bool goodbye,
                                      const std::vector<Question>* echo = nullptr) {
        Writer w;
        w.u16(id);
        // Marks the message as a response with authority. The four counts after it are questions,
        // answers, authority records and additional records, and must match what is written below.
        w.u16(0x8400);
        w.u16(echo ? std::uint16_t(echo->size()) : 0);
        w.u16(std::uint16_t(answers.size()));
        w.u16(0);
        w.u16(std::uint16_t(additional.size()));
        if (echo) {
            for (const auto& q : *echo) {
                w.name(q.name);
                w.u16(q.type);
                // The plain class, without the unicast bit the question may have carried.
                w.u16(kClassIn);
            }
        }
        for (const auto& r : answers) write_record(w, r, goodbye);
        for (const auto& r : additional) write_record(w, r, goodbye);
        return std::move(w.data());
    }

    // Multicast out of every LAN interface.
    void send_all(const std::vector<Record>& recs, bool goodbye) {
        auto msg = message(0, recs, {}, goodbye);
        for (const auto& iface : interfaces_) {
            boost::system::error_code ec;
            socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
            // An interface that has just gone away is skipped, so that the others still get the
            // message.
            if (ec) continue;
            socket_.send_to(asio::buffer(msg), udp::endpoint(kGroup, kPort), 0, ec);
        }
    }

    // Brings the group memberships in line with the present LAN addresses: joins on new ones,
    // leaves on those that are gone, then rebuilds interfaces_ and, with a service registered,
    // addresses_.
    void refresh_interfaces() {
        std::set<asio::ip::address_v4> now;
        for (const auto& text : list_lan_ipv4()) now.insert(asio::ip::make_address_v4(text));
        for (const auto& a : now) {
            if (!joined_.count(a)) {
                boost::system::error_code ec;
                socket_.set_option(asio::ip::multicast::join_group(kGroup, a), ec);
                joined_.insert(a);  // a failed join is not retried until the address comes back
            }
        }
        for (auto it = joined_.begin(); it != joined_.end();) {
            if (!now.count(*it)) {
                boost::system::error_code ec;
                socket_.set_option(asio::ip::multicast::leave_group(kGroup, *it), ec);
                // erase() returns the next element, since the old iterator is no longer valid.
                it = joined_.erase(it);
            } else {
                ++it;
            }
        }
        // Copied from a set, so the order is stable and schedule_refresh() can compare lists
        // directly.
        interfaces_.assign(now.begin(), now.end());
        if (service_) addresses_ = current_addresses();
    }

    // Checks the addresses every two seconds by arming itself again at the end of each run. A
    // cancelled timer or a removed service ends the chain.
    void schedule_refresh() {
        refresh_.expires_after(std::chrono::seconds(2));
        refresh_.async_wait([this](boost::system::error_code ec) {
            if (ec || !service_) return;
            auto before_if = interfaces_;
            auto before_addr = addresses_;
            refresh_interfaces();
            if (before_if != interfaces_ || before_addr != addresses_) {
                log::debug(kTarget, "mDNS: this machine's LAN addresses changed, announcing again");
                announce_round(2);
            }
            schedule_refresh();
        });
    }

    // Sends now and then once a second until left is used up: 3 sends at about 0, 1 and 2 seconds.
    // Repeats cover lost datagrams.
    void announce_round(int left) {
        if (!service_ || left <= 0) return;
        send_all(records(), false);
        // Setting the expiry cancels a wait still pending, so a new round replaces the older one
        // instead of running beside it.
        announce_.expires_after(std::chrono::seconds(1));
        announce_.async_wait([this, left](boost::system::error_code ec) {
            if (!ec) announce_round(left - 1);
        });
    }

    // Keeps one receive outstanding. The next starts after answer() returns, because buf_ and
    // sender_ are reused for each datagram.
    void receive() {
        socket_.async_receive_from(asio::buffer(buf_), sender_, [this](boost::system::error_code ec, std::size_t n) {
            // A closed socket ends the loop; other errors concern one receive, and listening goes
            // on.
            if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
            if (!ec) answer(n);
            receive();
        });
    }

    // Turns one datagram into at most one reply message: matches each question against the
    // records, adds those the asker is likely to need next, then chooses between unicast and
    // multicast.
    void answer(std::size_t n) {
        if (!service_) return;
        std::uint16_t id = 0;
        std::vector<Question> qs;
        if (!parse_query(buf_.data(), n, id, qs)) return;
        const ServiceInfo& s = *service_;
        const std::string type = lower(s.service_type), full = lower(s.full_name), host = lower(s.host_name);
        auto all = records();
        // Inside the lambda, type is the numeric record type and hides the string of that name
        // above. The name passed in must already be in lower case.
        auto pick = [&](std::string_view name, std::uint16_t type) {
            std::vector<Record> out;
            for (const auto& r : all) {
                if (lower(r.name) == name && (type == kTypeAny || r.type == type)) out.push_back(r);
            }
            return out;
        };
        std::vector<Record> answers, additional;
        bool wants_host = false;
        for (const auto& q : qs) {
            std::vector<Record> got;
            if (q.name == type && (q.type == kTypePtr || q.type == kTypeAny)) {
                got = pick(type, kTypePtr);
                // A browser that finds the instance needs its SRV, TXT and A records next; sending
                // them along saves it further queries.
                auto more = pick(full, kTypeAny);
                additional.insert(additional.end(), more.begin(), more.end());
                wants_host = true;
            } else if (q.name == kServicesName && (q.type == kTypePtr || q.type == kTypeAny)) {
                got = pick(kServicesName, kTypePtr);
            } else if (q.name == full) {
                got = pick(full, q.type);
                wants_host = true;
            } else if (q.name == host) {
                got = pick(host, q.type);
            }
            answers.insert(answers.end(), got.begin(), got.end());
        }
        // Questions about other names, or about types not held here such as AAAA, get no reply at
        // all.
        if (answers.empty()) return;
        if (wants_host) {
            auto a = pick(host, kTypeA);
            additional.insert(additional.end(), a.begin(), a.end());
        }
        auto dup = [&](const Record& r) {
            return std::any_of(answers.begin(), answers.end(), [&](const Record& x) {
                return x.name == r.name && x.type == r.type && x.rdata == r.rdata;
            });
        };
        // A message that asks for both the type and the full name would otherwise carry the SRV
        // and TXT records twice.
        std::erase_if(additional, dup);
        boost::system::error_code ec;
        if (sender_.port() != kPort) {
            // A legacy one-shot resolver: answer it alone, with its id and questions.
            auto msg = message(id, answers, additional, false, &qs);
            socket_.send_to(asio::buffer(msg), sender_, 0, ec);
            return;
        }
        auto msg = message(0, answers, additional, false);
        // One question without the unicast bit is enough to send the reply to the whole group. qs
        // is not empty here, since there are answers.
        bool unicast = std::all_of(qs.begin(), qs.end(), [](const Question& q) { return q.unicast; });
        if (unicast) {
            socket_.send_to(asio::buffer(msg), sender_, 0, ec);
            return;
        }
        for (const auto& iface : interfaces_) {
            socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
            if (ec) continue;
            socket_.send_to(asio::buffer(msg), udp::endpoint(kGroup, kPort), 0, ec);
        }
    }

    // Once the thread runs, the socket, timers and service state are used on it alone, through
    // posted work and completion handlers. That is what makes a lock unnecessary, so new public
    // methods must post as well.
    asio::io_context io_;
    udp::socket socket_;
    asio::steady_timer refresh_;
    asio::steady_timer announce_;
    std::thread thread_;
    // An mDNS packet is at most 9000 bytes, headers included.
    std::array<std::uint8_t, 9000> buf_{};
    udp::endpoint sender_;
    std::optional<ServiceInfo> service_;
    // Addresses on which a join was tried, including those where it failed.
    std::set<asio::ip::address_v4> joined_;
    std::vector<asio::ip::address_v4> interfaces_;
    std::vector<asio::ip::address_v4> addresses_;
};

}  // namespace

// The socket is set up before the thread starts, so a failure is returned to the caller with no
// thread to stop.
std::expected<std::shared_ptr<Responder>, std::string> Responder::start() {
    auto r = std::make_shared<AsioResponder>();
    if (auto o = r->open(); !o) return std::unexpected(o.error());
    r->run_thread();
    return std::shared_ptr<Responder>(r);
}

}  // namespace vantry_host::mdns
