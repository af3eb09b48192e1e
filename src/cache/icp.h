#pragma once
// ICP (RFC 2186): the message layout shared by the queries the upstream
// selection sends and the responder that answers other caches' queries
// about this proxy's cache.
//
// The responder is one internal thread on the cache section's icpport (read
// at start-up; 0: none). It answers only senders that icp_sender_allowed
// accepts (the loopback network and the hosts of enabled forward entries).
// A datagram shorter than it claims is dropped unanswered; an INVALID is
// never answered, so two caches cannot bounce INVALIDs between them.
//
// Owns: the responder's socket and receive buffer (its thread's own). Takes
// no lock of its own: the cache index is read through CacheSection::exists
// (the cache mutex), the allowed senders through the forward section.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Opcodes.
constexpr uint8_t ICP_OP_INVALID = 0;
constexpr uint8_t ICP_OP_QUERY = 1;
constexpr uint8_t ICP_OP_HIT = 2;
constexpr uint8_t ICP_OP_MISS = 3;
constexpr uint8_t ICP_OP_ERR = 4;
constexpr uint8_t ICP_OP_SECHO = 10;
constexpr uint8_t ICP_OP_DECHO = 11;
constexpr uint8_t ICP_OP_MISS_NOFETCH = 21;
constexpr uint8_t ICP_OP_DENIED = 22;
constexpr uint8_t ICP_OP_HIT_OBJ = 23;

// The version of the queries sent: 2, the one every cache speaks. (squid
// 5.7 answers a version-3 query and then dies of a segmentation fault.)
constexpr uint8_t ICP_VERSION = 2;
constexpr std::size_t ICP_HEADER_SIZE = 20;
constexpr std::size_t ICP_MESSAGE_MAX = 65535;  // the 16-bit length field
constexpr std::size_t ICP_RECEIVE_MAX = 65546;  // bytes one receive takes at most

// The fixed header. Numbers in host order; the two addresses as they travel
// (network order, as in in_addr).
struct IcpHeader {
    uint8_t opcode = 0;
    uint8_t version = 0;
    uint16_t length = 0;   // the whole message, header included
    uint32_t reqnum = 0;
    uint32_t options = 0;
    uint32_t option_data = 0;
    uint32_t sender = 0;
};

// "ICP_OP_QUERY", ..., "ICP_OP_UNKNOWN" for any other value.
const char* icp_opcode_name(int opcode);

// "a.b.c.d".
std::string icp_address_text(in_addr address);

// Reads the header of a received datagram. False when fewer than
// ICP_HEADER_SIZE bytes arrived, the stated length is below that, or the
// datagram is shorter than its stated length (its end was lost or it lies
// about it). `body` gets the bytes after the header up to the stated
// length; bytes past it are ignored.
bool icp_header_parse(std::string_view datagram, IcpHeader& header, std::string_view& body);

// Appends the 20 header bytes.
void icp_header_write(std::string& out, const IcpHeader& header);

// A query for `url` (without its NUL): ICP_VERSION, the given request number,
// sender and requester addresses (network order). Empty when the URL is too
// long for the 16-bit length.
std::string icp_query_build(uint32_t reqnum, uint32_t sender, uint32_t requester, std::string_view url);

// Sends one message of its stated length to `to`. 0, or -1 (logged).
int icp_packet_send(int fd, const sockaddr_in& to, std::string_view message);

// The responder's answer to one datagram, in `reply` (true), or false when
// none is sent: too short or truncated ("ICP packet too short"), and every
// INVALID. Other opcodes than QUERY get INVALID ("unhandled ICP opcode:
// %s"), as do a query without payload and one whose URL is missing, lacks
// its NUL within the message or does not parse. A query is answered HIT
// ("hit: %s") when `exists` holds the URL's cache key, else MISS ("miss:
// %s"), echoing the request number, options and sender address, the reply
// sized from the URL itself.
bool icp_answer(std::string_view datagram, std::string& reply, const std::function<bool(const std::string&)>& exists);

// The responder thread's body.
void* icp_thread(void* unused);
