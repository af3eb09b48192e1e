// The authentication service in the test process, its NTLM helper played by
// a shell script that answers the helper dialogue (a challenge for every
// type 1, "AF" for one chosen type 3, "NA" for the others) and misbehaves
// once on demand (garbage, an early end, silence): the relay dialogue over
// real loopback connections, every refusal closing its connection, helpers
// that fail replaced, the bound on connections, handshakes in parallel, and
// logs free of tokens.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authd/service.h"
#include "authd/token.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// Gives v as four little-endian bytes, the order of the NTLM type field: le32(0x201) gives the
// bytes 01 02 00 00.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
            static_cast<char>(v >> 24 & 0xff)};
}
// The s suffix keeps the trailing NUL; a plain "NTLMSSP\0" would convert to a 7-byte std::string.
const std::string SIGNATURE = "NTLMSSP\0"s;

// Messages in Base64: a type 1, the helper's type 2, and type-3 messages
// that differ in their last bytes.
const std::string TYPE1 = authd::base64_encode(SIGNATURE + le32(1) + le32(0x00088207) + std::string(16, '\0'));
// Only the Base64 text of this type 2 matters: the script sends it and the test compares it with
// the challenge the service relays.
const std::string TYPE2 = authd::base64_encode(SIGNATURE + le32(2) + std::string(36, '\x11'));
// Each type 3 is 8 signature bytes plus 4 type bytes plus 52 tag bytes, 64 in all, the size the
// log line reports. Only the tag tells the script which verdict to give.
std::string type3(char tag) { return authd::base64_encode(SIGNATURE + le32(3) + std::string(52, tag)); }
// The script answers GOOD with "AF VELOTEST\alice" and LONG_NAME with a 300-digit name. WRONG, or
// any other token, gets "NA".
const std::string GOOD = type3('g'), WRONG = type3('w'), LONG_NAME = type3('l');

// The helper: $1 is how it misbehaves, once (a state file remembers it did)
// or always.
const char* const FAKE_HELPER = R"(#!/bin/sh
mode=$1
state=$2
once() { [ -e "$state" ] && return 1; : > "$state"; return 0; }
while IFS=' ' read -r cmd token; do
  case "$cmd" in
  YR)
    case "$mode" in
      garbage-once) if once; then echo "XX nonsense"; continue; fi ;;
      end-once) if once; then exit 0; fi ;;
      silent-once) if once; then exec sleep 30; fi ;;
      broken) echo "BH out of order"; continue ;;
    esac
    echo "TT @TYPE2@" ;;
  KK)
    case "$token" in
      @GOOD@) printf '%s\n' 'AF VELOTEST\alice' ;;
      @LONG_NAME@) printf 'AF %0300d\n' 0 ;;
      *) echo "NA NT_STATUS_LOGON_FAILURE" ;;
    esac ;;
  *) echo "BH unknown command" ;;
  esac
done
)";

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again and cannot loop.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A response head up to the blank line. The status stays 0 when nothing arrived or the head does
// not start with "HTTP/1.1 ".
struct Answer {
    int status = 0;  // 0: no answer
    std::string head;
    // The name is matched only after a CRLF, so the status line never matches and the case must
    // agree exactly. A missing header gives "", which the tests treat as absent.
    std::string header(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        const std::size_t at = head.find(key);
        if (at == std::string::npos) return "";
        const std::size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
    bool closes() const { return header("Proxy-Connection") == "close" && header("Connection") == "close"; }
};

std::string request(const std::optional<std::string>& credential, const std::string& extra = "") {
    return "GET http://authd.test/authenticate HTTP/1.1\r\nHost: authd.test\r\nX-Forwarded-For: 10.0.0.7\r\n" +
           (credential ? "Proxy-Authorization: " + *credential + "\r\n" : "") + extra +
           "Connection: Keep-Alive\r\n\r\n";
}

// Reads one response header from `fd` (within 10 s).
Answer read_answer(int fd) {
    Answer a;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char c;
    // Bytes are read one at a time so that nothing past the blank line is taken from the socket; a
    // later ask on the same connection must find its own answer. Reading stops at 64 KiB, at the
    // deadline, or on end or error.
    while (a.head.size() < 65536 && a.head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The wait is recomputed from one deadline, so the 10 s cover the whole head, not each
        // byte.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (recv(fd, &c, 1, 0) != 1) break;
        a.head += c;
    }
    // The three digits after "HTTP/1.1 " are the status: "HTTP/1.1 407 ..." gives 407.
    if (a.head.rfind("HTTP/1.1 ", 0) == 0 && a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
    return a;
}

Answer ask(int fd, const std::string& text) {
    // A short send gives an empty Answer with status 0. MSG_NOSIGNAL turns a send to a closed peer
    // into an error rather than SIGPIPE.
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return {};
    return read_answer(fd);
}

// Whether the service closes `fd` within 3 s (with nothing more sent).
bool closed_by_service(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // True only when the socket becomes readable within 3 s and recv then reports end or error; a
    // byte still pending counts as not closed.
    return poll(&p, 1, 3000) == 1 && recv(fd, &c, 1, 0) <= 0;
}

// Owns one loopback connection and closes it on destruction, so dropping a Socket is how a test
// ends a client.
class Socket {
public:
    explicit Socket(int port) : fd_(vtest::connect_loopback(port)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

class AuthdService : public vtest::LogCaptureTest {
protected:
    void start(const std::string& mode, const std::function<void(authd::ServiceOptions&)>& adjust = {}) {
        // Writes the script with the tokens filled in and carriage returns removed. The state file
        // named as its second argument is shared by every helper process, so a -once mode
        // misbehaves just once per test.
        const std::string script = dir_.write(
            "helper.sh",
            replaced(replaced(replaced(replaced(FAKE_HELPER, "@TYPE2@", TYPE2), "@GOOD@", GOOD), "@LONG_NAME@",
                              LONG_NAME),
                     "\r", ""));
        authd::ServiceOptions o;
        o.listen_port = 0;
        o.helper = {"/bin/sh", script, mode, dir_.file("misbehaved")};
        o.helpers = 2;
        o.timeout = 5s;
        o.helper_timeout = 2s;
        // adjust runs after the defaults, so a test overrides only what it names.
        if (adjust) adjust(o);
        service_ = std::make_unique<authd::Service>(o);
        std::string error;
        ASSERT_TRUE(service_->start(&error)) << error;
        // run() occupies its own thread while the test body acts as the client.
        runner_ = std::thread([this] { service_->run(); });
    }
    void TearDown() override {
        if (service_) {
            // stop() comes before the join so that run() can end and the join returns.
            service_->stop();
            runner_.join();
            service_.reset();
        }
        vtest::LogCaptureTest::TearDown();
    }
    int port() const { return service_->port(); }

    // A whole handshake on a new connection: the status of the last answer
    // and, for a 200, the user.
    std::pair<int, std::string> handshake(const std::string& type3_token, const std::string& scheme = "NTLM") {
        Socket s(port());
        const Answer challenge = ask(s.fd(), request(scheme + " " + TYPE1));
        // Anything but a kept-open 407 ends the handshake early, returning the whole head for the
        // failure message.
        if (challenge.status != 407 || challenge.closes()) return {challenge.status, challenge.head};
        const Answer verdict = ask(s.fd(), request(scheme + " " + type3_token));
        // On 200 the service names the user in Proxy-Authenticate, so that value is returned
        // instead of the head.
        return {verdict.status, verdict.status == 200 ? verdict.header("Proxy-Authenticate") : verdict.head};
    }

    vtest::TempDir dir_;
    std::unique_ptr<authd::Service> service_;
    std::thread runner_;
};

TEST_F(AuthdService, AHandshakeIsAChallengeThenTheUserOnOneConnection) {
    start("well");
    Socket s(port());
    const Answer challenge = ask(s.fd(), request("NTLM " + TYPE1));
    EXPECT_EQ(challenge.status, 407) << challenge.head;
    EXPECT_EQ(challenge.header("Proxy-Authenticate"), "NTLM " + TYPE2);
    EXPECT_EQ(challenge.header("Content-Length"), "0");
    EXPECT_FALSE(challenge.closes());
    const Answer verdict = ask(s.fd(), request("NTLM " + GOOD));
    EXPECT_EQ(verdict.status, 200) << verdict.head;
    EXPECT_EQ(verdict.header("Proxy-Authenticate"), "VELOTEST\\alice");
    EXPECT_EQ(verdict.header("Location"), "");  // no directory
    EXPECT_EQ(verdict.header("Content-Length"), "0");

    // NTLM inside Negotiate is answered in Negotiate's name.
    EXPECT_EQ(handshake(GOOD, "Negotiate"), std::make_pair(200, "VELOTEST\\alice"s));

    // The log names the client, the steps and the user, and holds no token.
    const std::string log = log_text();
    // 32 bytes is the decoded type 1: 8 signature, 4 type, 4 flag and 16 zero bytes.
    EXPECT_NE(log.find("for 10.0.0.7 NTLM type 1, 32 bytes: challenge sent"), std::string::npos) << log;
    EXPECT_NE(log.find("NTLM type 3, 64 bytes: accepted VELOTEST"), std::string::npos) << log;
    for (const std::string& token : {TYPE1, TYPE2, GOOD}) EXPECT_EQ(log.find(token), std::string::npos) << token;
}

TEST_F(AuthdService, AWrongPasswordIsRefusedAndTheConnectionCloses) {
    start("well");
    Socket s(port());
    EXPECT_EQ(ask(s.fd(), request("NTLM " + TYPE1)).status, 407);
    const Answer verdict = ask(s.fd(), request("NTLM " + WRONG));
    EXPECT_EQ(verdict.status, 407) << verdict.head;
    EXPECT_TRUE(verdict.closes()) << verdict.head;
    // After the refusal the service closes, so the client cannot try another type 3 on this
    // connection.
    EXPECT_TRUE(closed_by_service(s.fd()));
    EXPECT_TRUE(logged("refused (NT_STATUS_LOGON_FAILURE)")) << log_text();
    // The helper goes back to the pool and serves the next handshake.
    EXPECT_EQ(handshake(GOOD), std::make_pair(200, "VELOTEST\\alice"s));
}

TEST_F(AuthdService, WhatIsNotAClientsNtlmMessageIsRefusedAndTheServiceGoesOn) {
    start("well");
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    // Longer than REQUEST_HEADER_MAX, to force a 431. Twice over with no line end, it stands for a
    // head that never ends.
    const std::string big(authd::REQUEST_HEADER_MAX + 100, 'x');
    // A request that carries no client message to start with gets 407: no credentials, Basic, a
    // bare scheme, Kerberos, or a type 3 first. A malformed one gets 400, for example type
    // 0x01000001, which is not 1.
    const Case cases[] = {
        {"no credentials", request(std::nullopt), 407},
        {"Basic", request("Basic "s + authd::base64_encode("alice:secret")), 407},
        {"a scheme alone", request("NTLM"s), 407},
        {"Kerberos in Negotiate", request("Negotiate YIIBhgYGKwYBBQUCoIIBejCCAXagMDAuBgkqhkiC9xIBAgI="s), 407},
        {"not Base64", request("NTLM TlRM!!!TVNT"s), 400},
        {"not NTLMSSP", request("NTLM "s + authd::base64_encode("hello world, twelve")), 400},
        {"too short a message", request("NTLM "s + authd::base64_encode(SIGNATURE + "\x01\x00\x00"s)), 400},
        {"a type 2", request("NTLM "s + TYPE2), 400},
        {"a type 1 with the high byte set", request("NTLM "s + authd::base64_encode(SIGNATURE + le32(0x01000001))), 400},
        {"a type 3 first", request("NTLM "s + GOOD), 407},
        {"a body", request("NTLM "s + TYPE1, "Content-Length: 5\r\n"), 400},
        {"a chunked body", request("NTLM "s + TYPE1, "Transfer-Encoding: chunked\r\n"), 400},
        {"two credentials", request("NTLM "s + TYPE1, "proxy-authorization: NTLM " + TYPE1 + "\r\n"), 400},
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"a header over 16 KiB", request("NTLM "s + TYPE1, "X-Big: " + big + "\r\n"), 431},
        {"a header with no end", big + big, 431},
    };
    // Each case gets its own connection. Every refusal closes with an empty body, and each later
    // case shows that the service survived the earlier ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Socket s(port());
        const Answer a = ask(s.fd(), c.request);
        EXPECT_EQ(a.status, c.status) << a.head;
        EXPECT_TRUE(a.closes()) << a.head;
        EXPECT_EQ(a.header("Content-Length"), "0");
        EXPECT_TRUE(closed_by_service(s.fd()));
    }
    // Header names in any case, a kept connection, and the service still
    // answers.
    Socket s(port());
    // HTTP/1.0 with a capitalised header name still gets a 407, and the scheme comes back in the
    // client's own lower case.
    const Answer a = ask(s.fd(), "GET /authenticate HTTP/1.0\r\nPROXY-AUTHORIZATION: ntlm " + TYPE1 + "\r\n\r\n");
    EXPECT_EQ(a.status, 407);
    EXPECT_EQ(a.header("Proxy-Authenticate"), "ntlm " + TYPE2);
    EXPECT_EQ(handshake(GOOD), std::make_pair(200, "VELOTEST\\alice"s));
}

TEST_F(AuthdService, AHelperThatFailsIsReplacedAndTheNextClientIsServed) {
    struct Case {
        const char* mode;
        int status;
        const char* logged;
    };
    // Garbage and silence happen once; broken answers BH every time. The one-second helper_timeout
    // lets the silent helper be given up quickly, and the client gets a closing 503 in each mode.
    for (const Case& c : {Case{"garbage-once", 503, "the helper answered garbage"},
                          Case{"silent-once", 503, "the helper did not answer"},
                          Case{"broken", 503, "the helper is broken (out of order)"}}) {
        SCOPED_TRACE(c.mode);
        ::unlink(dir_.file("misbehaved").c_str());
        start(c.mode, [](authd::ServiceOptions& o) {
            o.helpers = 1;
            o.helper_timeout = 1s;
        });
        Socket s(port());
        const Answer a = ask(s.fd(), request("NTLM " + TYPE1));
        EXPECT_EQ(a.status, c.status) << a.head;
        EXPECT_TRUE(a.closes());
        EXPECT_TRUE(logged(c.logged)) << log_text();
        // A broken helper refuses every handshake, so any replacement would fail too.
        if (std::string(c.mode) != "broken") {
            EXPECT_EQ(handshake(GOOD), std::make_pair(200, "VELOTEST\\alice"s));
        }
        // Each mode's service is torn down here, leaving service_ empty so that the next start and
        // TearDown begin from nothing.
        service_->stop();
        runner_.join();
        service_.reset();
        clear_log();
    }
}

TEST_F(AuthdService, AnIdleHelperThatEndedIsNotLentAndTheHandshakeGoesOn) {
    // The one pre-started helper ends at its first message: the first
    // handshake is served by a new one.
    start("end-once", [](authd::ServiceOptions& o) { o.helpers = 1; });
    EXPECT_EQ(handshake(GOOD), std::make_pair(200, "VELOTEST\\alice"s));
}

TEST_F(AuthdService, AnUnusableUserNameIsRefused) {
    start("well");
    // The helper accepts but names a 300-character user, which the service must not pass on.
    const auto [status, head] = handshake(LONG_NAME);
    EXPECT_EQ(status, 407) << head;
    EXPECT_TRUE(logged("the helper named an unusable user")) << log_text();
}

TEST_F(AuthdService, ASilentClientIsAnsweredAndClosedAfterTheTimeOut) {
    // With a 1 s timeout, a client that sends nothing and one that stops inside the header both
    // get 408 and a close.
    start("well", [](authd::ServiceOptions& o) { o.timeout = 1s; });
    Socket silent(port());
    Socket halfway(port());
    const std::string partial = "GET /authenticate HTTP/1.1\r\nProxy-Authorization: NTLM ";
    ASSERT_EQ(send(halfway.fd(), partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    for (int fd : {silent.fd(), halfway.fd()}) {
        const Answer a = read_answer(fd);
        EXPECT_EQ(a.status, 408) << a.head;
        EXPECT_TRUE(a.closes());
        EXPECT_TRUE(closed_by_service(fd));
    }
    EXPECT_EQ(handshake(GOOD), std::make_pair(200, "VELOTEST\\alice"s));
}

TEST_F(AuthdService, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
    // With two places, a third connection is answered 503 at once, before it sends anything.
    start("well", [](authd::ServiceOptions& o) { o.max_connections = 2; });
    auto first = std::make_unique<Socket>(port());
    Socket second(port());
    // Waiting until both connections are counted keeps the third from being accepted before they
    // are registered.
    ASSERT_TRUE(vtest::wait_until([&] { return service_->active() == 2; }, 5s, "two connections served"));
    {
        Socket third(port());
        const Answer a = read_answer(third.fd());
        EXPECT_EQ(a.status, 503) << a.head;
        EXPECT_TRUE(a.closes());
    }
    // The held connections are still served, and a place that frees up is
    // taken again.
    EXPECT_EQ(ask(second.fd(), request("NTLM " + TYPE1)).status, 407);
    // Closing the first connection frees a place, which active() shows before the next handshake.
    first.reset();
    ASSERT_TRUE(vtest::wait_until([&] { return service_->active() == 1; }, 5s, "one connection left"));
    EXPECT_EQ(handshake(GOOD), std::make_pair(200, "VELOTEST\\alice"s));
}

TEST_F(AuthdService, HandshakesInParallelAllSucceed) {
    start("well", [](authd::ServiceOptions& o) { o.helpers = 2; });
    // Twelve clients run three handshakes each against two pre-started helpers, so more helpers
    // must be started and each one returned afterwards; all 36 must succeed.
    constexpr int CLIENTS = 12;
    std::atomic<int> accepted{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i)
        clients.emplace_back([&] {
            for (int round = 0; round < 3; ++round)
                if (handshake(GOOD) == std::make_pair(200, "VELOTEST\\alice"s)) ++accepted;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(accepted, CLIENTS * 3);
    // The helpers the crowd needed are kept for the next one, no more than
    // connections are allowed.
    EXPECT_GE(service_->pool().idle(), 2u);
    EXPECT_LE(service_->pool().idle(), static_cast<std::size_t>(CLIENTS));
}

TEST_F(AuthdService, AStartThatCannotListenOrStartAHelperFailsWithAReason) {
    start("well");
    authd::ServiceOptions taken;
    // A second service on the first one's port must fail and name the host, the port and the
    // system's reason.
    taken.listen_port = port();
    taken.helper = {"/bin/cat"};
    authd::Service second(taken);
    std::string error;
    EXPECT_FALSE(second.start(&error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(port()) + ": Address already in use"),
              std::string::npos)
        << error;

    authd::ServiceOptions missing;
    missing.listen_port = 0;
    // A missing helper program makes start fail and name the path.
    missing.helper = {"/nonexistent/ntlm_auth", "--helper-protocol=squid-2.5-ntlmssp"};
    authd::Service third(missing);
    EXPECT_FALSE(third.start(&error));
    EXPECT_NE(error.find("cannot start the NTLM helper: /nonexistent/ntlm_auth"), std::string::npos) << error;
}

}  // namespace
