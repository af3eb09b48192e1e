#pragma once
// ICP peers for the tests: a scripted ICP peer on a loopback address that
// records the queries it gets and answers as told (or forges answers from
// the wrong place), a squid whose ICP port and HTTP port are on 127.0.0.2
// (squid ignores queries from its own ICP address, so the proxy under test
// asks from 127.0.0.1), and helpers to speak ICP to the proxy's responder.
// Every wait has a deadline.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "test_support.h"

namespace vtest {

// ICP opcodes the tests use.
constexpr int ICP_QUERY = 1;
constexpr int ICP_HIT = 2;
constexpr int ICP_MISS = 3;
constexpr int ICP_ERR = 4;
constexpr int ICP_INVALID = 0;

// An ICP message's fixed header, read from bytes.
struct IcpMessage {
    int opcode = -1;
    int version = 0;
    int length = 0;
    uint32_t reqnum = 0;
    uint32_t sender = 0;     // network order
    uint32_t requester = 0;  // network order; queries only
    std::string url;         // up to the first NUL of the payload (after the requester of a query)
};
// False when fewer than 20 bytes.
bool icp_parse(const std::string& bytes, IcpMessage& out);

// A query for `url`: the stated length is the real one unless `stated` is
// given.
std::string icp_query_bytes(uint32_t reqnum, const std::string& url, int version = 2, int stated = -1);
// Any message: the 20-byte header (opcode, version, stated length, request
// number) and `payload`.
std::string icp_message_bytes(int opcode, int version, int stated, uint32_t reqnum, const std::string& payload);

// A UDP port on `address` that was free a moment ago.
int free_udp_port(const std::string& address);

// Sends `datagram` from a fresh socket on `from` to address:port and waits
// up to `timeout` for one datagram back (nullopt when none came).
std::optional<std::string> icp_exchange(const std::string& address, int port, const std::string& datagram,
                                        std::chrono::milliseconds timeout, const std::string& from = "127.0.0.1");

// A scripted ICP peer on `address` (a free port, or `port`). It answers
// every query with `answer` (an opcode; -1: silence) as told by the fault:
// from the right place with the right number, with a wrong request number,
// from another address (127.0.0.3, same port), or from another port.
class IcpPeer {
public:
    enum class Fault { None, WrongNumber, WrongAddress, WrongPort };
    struct Query {
        std::string bytes;
        sockaddr_in from{};
    };

    explicit IcpPeer(const std::string& address = "127.0.0.2", int port = 0);
    ~IcpPeer();
    IcpPeer(const IcpPeer&) = delete;
    IcpPeer& operator=(const IcpPeer&) = delete;

    bool started() const { return fd_ >= 0; }
    int port() const { return port_; }
    void answer(int opcode, Fault fault = Fault::None);
    std::vector<Query> queries() const;
    std::size_t count() const;

private:
    void loop();

    std::string address_;
    int port_ = 0;
    int fd_ = -1;
    int other_fd_ = -1;  // for the forged answers
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;  // guards queries_, answer_, fault_
    std::vector<Query> queries_;
    int answer_ = -1;
    Fault fault_ = Fault::None;
    std::thread thread_;
};

bool squid_icp_available();

// squid with its HTTP port and its ICP port on 127.0.0.2, a memory cache
// (objects with a max-age are kept and answer ICP HIT afterwards), ICP
// queries logged, allowing requests and ICP from loopback. `extra` goes at
// the end of its configuration (a cache_peer line, for instance). Stopped
// (SIGKILL to its process group) when destroyed or stop()ped.
class IcpSquid {
public:
    explicit IcpSquid(const std::string& extra = "");
    ~IcpSquid();
    IcpSquid(const IcpSquid&) = delete;
    IcpSquid& operator=(const IcpSquid&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    int icp_port() const { return icp_port_; }
    void stop();
    std::string access_log() const;
    std::string cache_log() const;

private:
    TempDir dir_;
    int port_ = 0;
    int icp_port_ = 0;
    std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
    bool started_ = false;
};

}  // namespace vtest
