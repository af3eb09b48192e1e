#pragma once
// SOCKS servers for the end-to-end tests on loopback: dante started
// privately (SOCKS4 and SOCKS5 without authentication, or SOCKS5 with
// alice/secret and bob/builder checked through pam_wrapper), and a scripted
// server in the test process on 127.0.0.1 that answers with exact bytes
// (reply codes and versions, address types, replies in pieces, silence)
// and records what the proxy sent. Every wait has a deadline.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "http_peers.h"
#include "test_support.h"

namespace vtest {

bool dante_available();

// danted on a free port of the loopback address `address` from a private
// directory. `auth` false: SOCKS4 and SOCKS5 without authentication; true:
// SOCKS5 only, with the username/password method (alice/secret and
// bob/builder, through pam_wrapper). Both instances only connect to
// 127.0.0.0/8, from 127.0.0.1. Stopped when destroyed.
class DantePeer {
public:
    explicit DantePeer(bool auth, const std::string& address = "127.0.0.1");
    ~DantePeer();
    DantePeer(const DantePeer&) = delete;
    DantePeer& operator=(const DantePeer&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    // dante's log: a line for every connection it passed or refused.
    std::string log() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::optional<Daemon> daemon_;  // after dir_: its files are printed from there
    bool started_ = false;
};

// How the scripted server answers every connection.
struct SocksScript {
    int version = 5;            // the request it reads: 4 or 5
    unsigned char method = 0;   // SOCKS5: the method it chooses (0 none, 2 username/password, 255 none acceptable)
    unsigned char auth = 0;     // SOCKS5: the status it answers a user and password with
    std::string reply;          // its answer to the connect request, exact bytes; empty: it stays silent
    std::size_t piece = 0;      // non-zero: the reply goes out in pieces of this many bytes, 100 ms apart
    std::string response;       // sent in the same write as the reply's last piece, as the host's answer
    unsigned char choice_version = 5;  // SOCKS5: the version byte of its method choice
};

// What the proxy sent on one connection.
struct SocksSeen {
    std::string raw;            // every byte of the dialogue, in order
    bool connect = false;       // a complete connect request arrived
    std::string host;           // SOCKS5: the name asked for; SOCKS4: the address, dotted
    int port = 0;
    std::string user, password; // SOCKS5 username/password method
    std::string userid;         // SOCKS4
    std::string request;        // what followed a granted reply (the HTTP request)
};

class ScriptedSocks {
public:
    explicit ScriptedSocks(SocksScript script);
    int port() const { return server_->port(); }
    // One record per connection so far, in order of arrival.
    std::vector<SocksSeen> seen() const;

private:
    void serve(Conn& conn);
    void update(std::size_t index, const SocksSeen& now);

    SocksScript script_;
    mutable std::mutex lock_;      // guards seen_
    std::vector<SocksSeen> seen_;
    std::unique_ptr<ScriptedOrigin> server_;  // last: its threads use the members above
};

// The bytes of a SOCKS5 connect reply with a bound address of `type`
// (1 IPv4, 3 the name `name`, 4 IPv6, other: two bytes), code `code`.
std::string socks5_reply(unsigned char code, unsigned char type, const std::string& name = "");

}  // namespace vtest
