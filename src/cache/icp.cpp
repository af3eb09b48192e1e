// ICP messages and the responder that answers other caches' queries about
// this proxy's cache.
//
// Owns: the responder thread, its socket and its receive buffer.

#include "cache/icp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "cache/cache.h"
#include "cache/forward.h"
#include "http/misc.h"
#include "http/url.h"
#include "log/log.h"

namespace {

// Reads a 16-bit big-endian field, high byte first: bytes 0x01 0x2C give 300. The cast to unsigned
// char keeps bytes of 0x80 and above from sign-extending into the result.
uint16_t read16(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// Reads a 32-bit big-endian field the same way. Each byte is widened to uint32_t before the shift,
// so shifting the top byte by 24 cannot overflow a signed int.
uint32_t read32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// Writes the high byte first, the mirror of read16. 300 becomes 0x01 0x2C.
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

// Writes four bytes, high first, the mirror of read32.
void put32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

// An address as it travels (network order) read from / written as 4 bytes.
uint32_t read_address(const char* p) {
    // memcpy copies the bytes with no byte-order conversion, so the value equals what
    // in_addr.s_addr would hold for the same address.
    uint32_t a;
    std::memcpy(&a, p, 4);
    return a;
}

void put_address(std::string& out, uint32_t a) { out.append(reinterpret_cast<const char*>(&a), 4); }

// The INVALID answer: the query's header with opcode INVALID and length 20.
void invalid_reply(std::string& reply, IcpHeader h) {
    // Only opcode and length change. Request number, version, options and sender stay as the query
    // had them, so the requester can match the answer. No body follows the header.
    h.opcode = ICP_OP_INVALID;
    h.length = ICP_HEADER_SIZE;
    reply.clear();
    icp_header_write(reply, h);
}

// The cache key of a URL: "scheme://host:port/path", as requests are kept
// under. Empty when the URL does not parse or names no host.
std::string icp_cache_key(std::string_view text) {
    std::unique_ptr<URL> url = url_parse(text);
    if (!url || url->host.empty()) return {};
    // A key longer than requests may have names nothing kept: it is looked
    // up whole, never cut (cut, it could name another object).
    return url->proto + "://" + url->host + ":" + std::to_string(url->port) + url->file;
}

void system_failure(const char* call, const char* what) {
    // errno is saved first, because strerror or putlog could change it before it is printed.
    int e = errno;
    putlog(LOG_ERROR | LOG_ICP, "[system: %s:%d:%s], in %s, %s", call, e, strerror(e), "icp_thread", what);
}

}  // namespace

const char* icp_opcode_name(int opcode) {
    switch (opcode) {
    case ICP_OP_INVALID: return "ICP_OP_INVALID";
    case ICP_OP_QUERY: return "ICP_OP_QUERY";
    case ICP_OP_HIT: return "ICP_OP_HIT";
    case ICP_OP_MISS: return "ICP_OP_MISS";
    case ICP_OP_ERR: return "ICP_OP_ERR";
    case ICP_OP_SECHO: return "ICP_OP_SECHO";
    case ICP_OP_DECHO: return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED: return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
    default: return "ICP_OP_UNKNOWN";
    }
}

std::string icp_address_text(in_addr address) {
    // The buffer is sized for the longest dotted address. inet_ntop NUL-terminates its text, and
    // the resize trims the unused trailing NULs. A failed conversion yields an empty string.
    std::string text(INET_ADDRSTRLEN, '\0');
    if (!inet_ntop(AF_INET, &address, text.data(), static_cast<socklen_t>(text.size()))) return {};
    text.resize(std::strlen(text.c_str()));
    return text;
}

bool icp_header_parse(std::string_view datagram, IcpHeader& h, std::string_view& body) {
    if (datagram.size() < ICP_HEADER_SIZE) return false;
    const char* p = datagram.data();
    h.opcode = static_cast<uint8_t>(p[0]);
    h.version = static_cast<uint8_t>(p[1]);
    h.length = read16(p + 2);
    h.reqnum = read32(p + 4);
    h.options = read32(p + 8);
    h.option_data = read32(p + 12);
    h.sender = read_address(p + 16);
    // The stated length is believed only as far as bytes arrived.
    if (h.length < ICP_HEADER_SIZE || h.length > datagram.size()) return false;
    // The body runs from byte 20 to the stated length. A 50-byte datagram stating 40 gives a
    // 20-byte body; its last 10 bytes are dropped.
    body = datagram.substr(ICP_HEADER_SIZE, h.length - ICP_HEADER_SIZE);
    return true;
}

void icp_header_write(std::string& out, const IcpHeader& h) {
    out += static_cast<char>(h.opcode);
    out += static_cast<char>(h.version);
    put16(out, h.length);
    put32(out, h.reqnum);
    put32(out, h.options);
    put32(out, h.option_data);
    put_address(out, h.sender);
}

std::string icp_query_build(uint32_t reqnum, uint32_t sender, uint32_t requester, std::string_view url) {
    // The size is the 20-byte header, the 4-byte requester address, the URL and its NUL. A 30-byte
    // URL gives 55. Anything above the 16-bit limit returns empty, so the caller has nothing to
    // send.
    const std::size_t length = ICP_HEADER_SIZE + 4 + url.size() + 1;
    if (length > ICP_MESSAGE_MAX) return {};
    IcpHeader h;
    h.opcode = ICP_OP_QUERY;
    h.version = ICP_VERSION;
    h.length = static_cast<uint16_t>(length);
    h.reqnum = reqnum;
    h.sender = sender;
    std::string out;
    out.reserve(length);
    icp_header_write(out, h);
    put_address(out, requester);
    out.append(url);
    out += '\0';
    return out;
}

int icp_packet_send(int fd, const sockaddr_in& to, std::string_view message) {
    ssize_t n = sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A partial send is treated as a failure, just like -1. The errno logged then is whatever the
    // last call left.
    if (n != static_cast<ssize_t>(message.size())) {
        int e = errno;
        putlog(LOG_ERROR | LOG_ICP, "[system: sendto:%d:%s], in %s, failed to send ICP packet to %s:%d", e,
               strerror(e), "icp_packet_send", icp_address_text(to.sin_addr).c_str(),
               static_cast<int>(ntohs(to.sin_port)));
        return -1;
    }
    return 0;
}

bool icp_answer(std::string_view datagram, std::string& reply, const std::function<bool(const std::string&)>& exists) {
    IcpHeader h;
    std::string_view body;
    if (!icp_header_parse(datagram, h, body)) {
        putlog(LOG_ICP, "ICP packet too short");
        return false;
    }
    if (h.opcode != ICP_OP_QUERY) {
        putlog(LOG_ICP, "unhandled ICP opcode: %s", icp_opcode_name(h.opcode));
        // An INVALID answered with INVALID would never end.
        if (h.opcode == ICP_OP_INVALID) return false;
        invalid_reply(reply, h);
        return true;
    }
    if (body.empty()) {
        putlog(LOG_ERROR | LOG_ICP, "received ICP QUERY with no payload");
        invalid_reply(reply, h);
        return true;
    }
    // The requester's address, then the URL and its NUL, all within the
    // stated length.
    std::string_view url;
    // The first 4 body bytes are the requester address, so only a longer body can carry a URL. The
    // URL ends at the first NUL. Without one, the URL stays empty and the query gets INVALID.
    if (body.size() > 4) {
        std::string_view rest = body.substr(4);
        std::size_t nul = rest.find('\0');
        if (nul != std::string_view::npos) url = rest.substr(0, nul);
    }
    const std::string key = url.empty() ? std::string() : icp_cache_key(url);
    if (key.empty()) {
        putlog(LOG_ERROR | LOG_ICP, "received invalid URL in query");
        invalid_reply(reply, h);
        return true;
    }
    // An empty std::function counts as not holding the key, so the answer is MISS.
    const bool hit = exists && exists(key);
    if (log_enabled(LOG_ICP)) putlog(LOG_ICP, hit ? "hit: %s" : "miss: %s", url_log_text(url).c_str());
    // The answer copies the query header. Request number, version, options and sender are echoed,
    // and only option_data is cleared. The body is the URL and its NUL without the requester
    // address, so a 30-byte URL gives length 51.
    IcpHeader answer = h;
    answer.opcode = hit ? ICP_OP_HIT : ICP_OP_MISS;
    answer.option_data = 0;
    answer.length = static_cast<uint16_t>(ICP_HEADER_SIZE + url.size() + 1);
    reply.clear();
    reply.reserve(answer.length);
    icp_header_write(reply, answer);
    reply.append(url);
    reply += '\0';
    return true;
}

void* icp_thread(void*) {
    // The port is read once, when the thread starts. 0 or a negative value means no responder
    // runs.
    const int port = cache_section ? cache_section->icpport_get() : 0;
    if (port <= 0) return nullptr;
    if (port > 65535) {
        putlog(LOG_ERROR | LOG_ICP, "failed to start ICP thread");
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        system_failure("socket", "unable to create socket");
        putlog(LOG_ERROR | LOG_ICP, "failed to start ICP thread");
        return nullptr;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        system_failure("bind", "unable to bind socket");
        putlog(LOG_ERROR | LOG_ICP, "failed to start ICP thread");
        close(fd);
        return nullptr;
    }
    putlog(LOG_ICP, "network: listening on port *:%d", port);

    std::vector<char> buffer(ICP_RECEIVE_MAX);
    std::string reply;
    // cache_section is checked on every lookup. Before it exists, every query is answered MISS.
    auto exists = [](const std::string& key) { return cache_section && cache_section->exists(key); };
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // The receive blocks until a datagram arrives. EINTR is retried silently; other errors are
        // logged, and the loop goes on.
        ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            if (errno != EINTR) system_failure("recvfrom", "failed to receive ICP packet");
            continue;
        }
        // Senders are checked before the datagram is parsed. A host that is not allowed gets
        // nothing, not even INVALID.
        if (!forward_section || !forward_section->icp_sender_allowed(from.sin_addr)) {
            putlog(LOG_WARNING | LOG_ICP, "ICP packet from %s:%d ignored: not a configured peer",
                   icp_address_text(from.sin_addr).c_str(), static_cast<int>(ntohs(from.sin_port)));
            continue;
        }
        // reply is reused across datagrams; icp_answer clears it before writing a new answer. A
        // failed send is logged by icp_packet_send, and the loop carries on with the next
        // datagram.
        if (icp_answer(std::string_view(buffer.data(), static_cast<std::size_t>(n)), reply, exists))
            icp_packet_send(fd, from, reply);
    }
    return nullptr;
}
