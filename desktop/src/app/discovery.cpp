/*
 * Browses the local network for hosts over multicast DNS and returns them as JSON. A socket sends
 * questions and collects datagrams until a time window closes; each datagram is parsed into
 * records, which are merged by lower-case name into tables local to the browse. Later questions
 * ask only for what those tables still lack. An instance is listed once both its SRV and TXT
 * records have been seen, and the machine's own registration is left out.
 */
#include "discovery.hpp"

#include "export/text.hpp"
#include "log/log.hpp"
#include "mdns/dns_name.hpp"
#include "mdns/mdns.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

namespace app_lib {

namespace {
namespace mdns = vantry_host::mdns;
namespace vlog = vantry_host::log;
using vantry_host::backup::ascii_lower;

constexpr std::string_view kTarget = "vantry_host::mdns";
constexpr std::uint16_t kPort = 5353;
constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28, kTypeSrv = 33;
// Size of the receive buffer; recv cuts off whatever a longer datagram holds beyond it.
constexpr std::size_t kMaxMessage = 9000;
constexpr std::size_t kMaxInstances = 512;  // a flooding peer cannot grow the browse without bound

std::string errno_text(int err) { return std::system_category().message(err); }

// Reads big-endian fields from a buffer it does not own, checking the bounds before each number. A
// true result means that `pos` has moved past the field; after a false one the caller should give
// up, as u32 may already have consumed its first half.
class Reader {
public:
    Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool u16(std::size_t& pos, std::uint16_t& v) const {
        if (pos + 2 > n_) return false;
        // The bytes 0x14 0xE9 give 20 * 256 + 233 = 5353.
        v = std::uint16_t(d_[pos] << 8 | d_[pos + 1]);
        pos += 2;
        return true;
    }
    bool u32(std::size_t& pos, std::uint32_t& v) const {
        std::uint16_t hi, lo;
        if (!u16(pos, hi) || !u16(pos, lo)) return false;
        v = std::uint32_t(hi) << 16 | lo;
        return true;
    }
    // A possibly compressed name, its labels as sent, each followed by ".".
    bool name(std::size_t& pos, std::string& out) const { return mdns::read_dns_name(d_, n_, pos, out); }
    const std::uint8_t* at(std::size_t pos) const { return d_ + pos; }
    std::size_t size() const { return n_; }

private:
    const std::uint8_t* d_;
    std::size_t n_;
};

bool ends_with_service(std::string_view name) {
    const std::string l = ascii_lower(name);
    const std::string suffix = "." + std::string(mdns::kServiceType);
    // The strict comparison demands something in front of the suffix, so the bare service type is
    // not taken for an instance.
    return l.size() > suffix.size() && l.ends_with(suffix);
}

// TXT "key=value" strings: keys matched without regard to case; the first
// of a key counts; a value that is not UTF-8 reads as empty.
std::optional<std::optional<std::string>> txt_value(const ResolvedService& s, std::string_view key) {
    for (const auto& [k, v] : s.txt) {
        if (ascii_lower(k) == key) return v;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> encode_name(std::string_view n) {
    std::vector<std::uint8_t> out;
    mdns::append_dns_name(out, n);
    return out;
}

std::vector<std::uint8_t> query_message(const std::vector<std::pair<std::string, std::uint16_t>>& questions) {
    // The twelve header bytes start at zero, which marks a query with id 0; only the question
    // count in bytes 4 and 5 is filled in, high byte first.
    std::vector<std::uint8_t> m(12, 0);
    m[5] = std::uint8_t(questions.size());
    m[4] = std::uint8_t(questions.size() >> 8);
    for (const auto& [name, type] : questions) {
        auto n = encode_name(name);
        m.insert(m.end(), n.begin(), n.end());
        m.push_back(std::uint8_t(type >> 8));
        m.push_back(std::uint8_t(type));
        m.push_back(0);
        m.push_back(1);  // IN, a multicast answer wanted
    }
    return m;
}

// What is known so far of one service. SRV and TXT may come in different datagrams and in either
// order, so each stays empty until seen.
struct Instance {
    std::string full_name;
    std::optional<MdnsRecords::Srv> srv;
    std::optional<std::vector<std::string>> txt;
};

// Owns the one socket used both to ask and to listen. open must succeed before send or receive,
// and is meant to be called once per object.
class Querier {
public:
    ~Querier() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::expected<void, std::string> open(const std::vector<std::string>& interfaces) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return std::unexpected(errno_text(errno));
        // Address and port sharing let this socket bind 5353 beside a responder on the same
        // machine that also permits it.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kPort);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            // Beside a responder that keeps 5353 to itself: ask from any port,
            // and the answers come back to it alone.
            any.sin_port = 0;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::unexpected(errno_text(errno));
        }
        // Multicast DNS sends with a TTL of 255; the loop option lets responders on this same
        // machine hear the question too.
        int ttl = 255;
        unsigned char loop = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        for (const auto& text : interfaces) {
            in_addr a{};
            // Text that is not an IPv4 address is passed over.
            if (::inet_pton(AF_INET, text.c_str(), &a) != 1) continue;
            ip_mreq m{};
            ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
            m.imr_interface = a;
            ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
            // Kept whether or not the join succeeded, since sending needs only the address.
            interfaces_.push_back(a);
        }
        return {};
    }

    // Out of every interface; an error only when none took it.
    std::expected<void, std::string> send(const std::vector<std::uint8_t>& msg) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
        int last = 0;
        bool sent = false;
        auto one = [&] {
            if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                last = errno;
            } else {
                sent = true;
            }
        };
        // With no known interface the system chooses the way out.
        if (interfaces_.empty()) one();
        for (const auto& a : interfaces_) {
            ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
            one();
        }
        // Reports the error of the last failed attempt.
        if (!sent) return std::unexpected(errno_text(last));
        return {};
    }

    // One datagram within `left`, or none.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds left) {
        pollfd p{fd_, POLLIN, 0};
        // A negative timeout would make poll wait without end, so it is raised to zero.
        int r = ::poll(&p, 1, int(std::max<std::int64_t>(left.count(), 0)));
        if (r <= 0) return std::nullopt;
        std::vector<std::uint8_t> buf(kMaxMessage);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        // A failed read gives an empty datagram, as opposed to none for a timeout; the browse loop
        // skips both.
        if (n < 0) return std::vector<std::uint8_t>{};
        buf.resize(std::size_t(n));
        return buf;
    }

private:
    int fd_ = -1;
    std::vector<in_addr> interfaces_;
};
}  // namespace

// Accepts digits with an optional leading plus: "+0080" gives 80, while "+", "80a" and "65536"
// give none.
std::optional<std::uint16_t> parse_ws_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // At most ten digits keep the sum far below the 64-bit limit, so the range check after the
    // loop is reliable.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return std::uint16_t(v);
}

DiscoveredHost to_discovered_host(const ResolvedService& s) {
    DiscoveredHost h;
    h.full_name = s.full_name;
    // A "host" entry wins even when its value is empty; only without one does the host name serve,
    // its trailing dots removed, so "desk.local." becomes "desk.local".
    if (auto host = txt_value(s, "host")) {
        h.name = host->value_or("");
    } else {
        h.name = s.host_name;
        while (!h.name.empty() && h.name.back() == '.') h.name.pop_back();
    }
    for (const auto& a : s.ipv4) h.ips.push_back(fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]));
    h.port = s.port;
    // A port that is absent, has no value or does not parse leaves ws_port unset, and the host is
    // still listed.
    if (auto ws = txt_value(s, "ws"); ws && *ws) h.ws_port = parse_ws_port(**ws);
    if (auto ver = txt_value(s, "ver")) h.version = ver->value_or("");
    return h;
}

std::string to_json(const std::vector<DiscoveredHost>& hosts) {
    // The ordered kind writes keys in the order they are set; starting as an array makes an empty
    // list "[]" rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& h : hosts) {
        nlohmann::ordered_json j;
        j["name"] = h.name;
        j["fullName"] = h.full_name;
        j["ips"] = h.ips;
        j["port"] = h.port;
        j["wsPort"] = h.ws_port ? nlohmann::ordered_json(*h.ws_port) : nlohmann::ordered_json(nullptr);
        j["version"] = h.version ? nlohmann::ordered_json(*h.version) : nlohmann::ordered_json(nullptr);
        out.push_back(std::move(j));
    }
    // Names come from the network and may hold invalid UTF-8, which a plain dump would throw on;
    // here it is replaced.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Collects the records of interest from all three record sections alike. One malformed record
// header rejects the whole message, including records already read, while bad contents inside a
// record lose only that record or its remaining strings.
std::optional<MdnsRecords> parse_mdns_response(const std::uint8_t* data, std::size_t size) {
    Reader r(data, size);
    if (size < 12) return std::nullopt;
    std::size_t pos = 0;
    std::uint16_t id, flags, qd, an, ns, ar;
    if (!r.u16(pos, id) || !r.u16(pos, flags) || !r.u16(pos, qd) || !r.u16(pos, an) || !r.u16(pos, ns) ||
        !r.u16(pos, ar)) {
        return std::nullopt;
    }
    if (!(flags & 0x8000)) return std::nullopt;  // a query
    std::string name;
    // Questions repeated in a response are read only to move past them.
    for (std::uint16_t i = 0; i < qd; ++i) {
        std::uint16_t t, c;
        if (!r.name(pos, name) || !r.u16(pos, t) || !r.u16(pos, c)) return std::nullopt;
    }
    MdnsRecords out;
    const std::string type = ascii_lower(mdns::kServiceType);
    // Widened first, because three 16-bit counts can add up to 196605.
    const std::uint32_t total = std::uint32_t(an) + ns + ar;
    for (std::uint32_t i = 0; i < total; ++i) {
        std::uint16_t rtype, rclass, rdlen;
        std::uint32_t ttl;
        if (!r.name(pos, name) || !r.u16(pos, rtype) || !r.u16(pos, rclass) || !r.u32(pos, ttl) ||
            !r.u16(pos, rdlen) || pos + rdlen > size) {
            return std::nullopt;
        }
        const std::size_t rdata = pos;
        // Moved to the next record before the contents are looked at, so every skip below leaves
        // the position right.
        pos += rdlen;
        // The top class bit is multicast DNS's cache-flush flag: 0x8001 still means class IN.
        if ((rclass & 0x7FFF) != 1 || ttl == 0) continue;  // goodbyes do not take a resolved host away
        std::size_t p = rdata;
        if (rtype == kTypePtr && ascii_lower(name) == type) {
            std::string target;
            // A compressed name may point elsewhere in the message, but its own bytes must end
            // within this record.
            if (r.name(p, target) && p <= pos && ends_with_service(target)) out.instances.push_back(target);
        } else if (rtype == kTypeSrv && ends_with_service(name)) {
            std::uint16_t prio, weight, port;
            std::string target;
            if (r.u16(p, prio) && r.u16(p, weight) && r.u16(p, port) && r.name(p, target) && p <= pos) {
                out.srv.push_back({name, target, port});
            }
        } else if (rtype == kTypeTxt && ends_with_service(name)) {
            std::vector<std::string> strings;
            // Each string follows a length byte: 4 and then "ws=1" give one entry. A length
            // reaching past the record ends the list with the strings read so far.
            while (p < pos) {
                const std::size_t len = data[p++];
                if (p + len > pos) break;
                strings.emplace_back(reinterpret_cast<const char*>(data + p), len);
                p += len;
            }
            out.txt.emplace_back(name, std::move(strings));
        } else if (rtype == kTypeA && rdlen == 4) {
            out.a.emplace_back(name, std::array<std::uint8_t, 4>{data[rdata], data[rdata + 1], data[rdata + 2],
                                                                 data[rdata + 3]});
        } else if (rtype == kTypeAaaa && rdlen == 16) {
            // Only the owner's name is kept, as these addresses are counted by host and not
            // listed.
            out.aaaa.push_back(name);
        }
    }
    return out;
}

// Blocks the calling thread for about `window`, unless the socket cannot be opened or the first
// question cannot be sent; either of these gives an empty list and a warning.
std::vector<DiscoveredHost> discover_hosts_mdns(const std::shared_ptr<vantry_host::host::MdnsSlot>& slot,
                                                std::chrono::milliseconds window) {
    std::optional<std::string> own_name;
    Querier querier;
    {
        // The lock covers reading the registration and opening the socket. The name is copied, so
        // the browse itself runs without holding the slot.
        std::lock_guard lock(slot->mutex);
        if (slot->registration) own_name = slot->registration->full_name;
        if (auto opened = querier.open(mdns::list_lan_ipv4()); !opened) {
            vlog::warn(kTarget, "mDNS discover: failed to create daemon: {}", opened.error());
            return {};
        }
    }

    std::map<std::string, Instance> instances;  // by lower-case full name
    std::map<std::string, std::vector<std::array<std::uint8_t, 4>>> ipv4;  // by lower-case host name
    std::set<std::string> ipv6;
    std::set<std::string> resolved;  // instances once complete stay listed

    auto questions = [&] {
        std::vector<std::pair<std::string, std::uint16_t>> q{{std::string(mdns::kServiceType), kTypePtr}};
        for (const auto& [key, inst] : instances) {
            // Keeps the message small. An instance adds at most two questions, so there are never
            // more than 41.
            if (q.size() >= 40) break;
            if (!inst.srv) q.emplace_back(inst.full_name, kTypeSrv);
            if (!inst.txt) q.emplace_back(inst.full_name, kTypeTxt);
            // The address can be asked for only once SRV has named the host.
            if (inst.srv && !ipv4.count(ascii_lower(inst.srv->target))) q.emplace_back(inst.srv->target, kTypeA);
        }
        return q;
    };

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + window;
    if (auto sent = querier.send(query_message(questions())); !sent) {
        vlog::warn(kTarget, "mDNS browse failed: {}", sent.error());
        return {};
    }
    auto next_query = start + std::chrono::seconds(1);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (now >= next_query) {
            (void)querier.send(query_message(questions()));
            next_query = now + std::chrono::seconds(1);
        }
        const auto until = std::min(deadline, next_query);
        // The cast drops fractions of a millisecond, so one is added; otherwise the last moments
        // would spin on zero timeouts.
        auto got = querier.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                                   std::chrono::milliseconds(1));
        if (!got || got->empty()) continue;
        auto recs = parse_mdns_response(got->data(), got->size());
        if (!recs) continue;
        // Finds or creates the entry for a name, whatever its letter case, and gives null once the
        // table is full. Entries already present can still be updated then.
        auto instance = [&](const std::string& name) -> Instance* {
            const std::string key = ascii_lower(name);
            auto it = instances.find(key);
            if (it == instances.end()) {
                if (instances.size() >= kMaxInstances) return nullptr;
                it = instances.emplace(key, Instance{name, {}, {}}).first;
            }
            return &it->second;
        };
        // A bare announcement creates an empty entry, which makes the next round of questions ask
        // for its details.
        for (const auto& n : recs->instances) instance(n);
        for (const auto& s : recs->srv) {
            if (auto* i = instance(s.name)) {
                i->full_name = s.name;
                i->srv = s;
            }
        }
        for (const auto& [owner, strings] : recs->txt) {
            if (auto* i = instance(owner)) i->txt = strings;
        }
        std::map<std::string, std::vector<std::array<std::uint8_t, 4>>> fresh;
        for (const auto& [owner, a] : recs->a) {
            auto& v = fresh[ascii_lower(owner)];
            if (std::find(v.begin(), v.end(), a) == v.end()) v.push_back(a);
        }
        for (auto& [host, list] : fresh) {
            if (ipv4.count(host) || ipv4.size() < kMaxInstances) ipv4[host] = std::move(list);
        }
        for (const auto& owner : recs->aaaa) {
            if (ipv6.size() < kMaxInstances) ipv6.insert(ascii_lower(owner));
        }
        for (const auto& [key, inst] : instances) {
            // Neither field is ever cleared, so a later goodbye cannot undo this.
            if (inst.srv && inst.txt) resolved.insert(key);
        }
    }

    std::vector<DiscoveredHost> out;
    // The set is sorted, so hosts come out in order of their lower-case full names, not of
    // arrival.
    for (const auto& key : resolved) {
        const Instance& inst = instances.at(key);
        if (own_name && inst.full_name == *own_name) continue;
        ResolvedService s;
        s.full_name = inst.full_name;
        s.host_name = inst.srv->target;
        s.port = inst.srv->port;
        // A host whose address never arrived is still listed, with no IPs.
        if (auto it = ipv4.find(ascii_lower(s.host_name)); it != ipv4.end()) s.ipv4 = it->second;
        s.ipv6_count = ipv6.count(ascii_lower(s.host_name));
        for (const auto& str : *inst.txt) {
            if (str.empty()) continue;
            const auto eq = str.find('=');
            // Without "=" the position is npos and the whole string becomes the key. "ver=1.2"
            // splits into "ver" and "1.2", and a further "=" stays in the value.
            std::string k = str.substr(0, eq);
            std::optional<std::string> v;
            if (eq != std::string::npos) {
                std::string raw = str.substr(eq + 1);
                v = vantry_host::backup::is_valid_utf8(raw) ? raw : std::string();
            }
            s.txt.emplace_back(std::move(k), std::move(v));
        }
        out.push_back(to_discovered_host(s));
    }
    return out;
}

std::expected<std::string, std::string> discover_hosts(ServerState& state) {
    auto slot = state.host->mdns;
    // Without a slot there is nothing to browse with, and the page gets an empty list, not an
    // error.
    if (!slot) return std::string("[]");
    try {
        return to_json(discover_hosts_mdns(slot));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("discover task failed: {}", e.what()));
    }
}

}  // namespace app_lib
