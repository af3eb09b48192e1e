// The ICAP client seen from outside: the real server between a raw client,
// a scripted origin and ICAP servers, a scripted one for exact framing
// (previews, "100 Continue", slow answers, broken answers, endless bodies)
// and a private c-icap with clamd behind it (virus scanning, content
// rewriting, URL blocking, a server that goes away and comes back).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "icap_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vtest::Conn;
using vtest::IcapRequest;
using vtest::IcapServiceXml;
using vtest::Response;
using vtest::ScriptedOrigin;

// Errors, warnings and ICAP on the console.
const std::string LOG_LEVELS = std::to_string(0x40000 | 0x1000000 | 0x2000000);

// A body of `n` bytes: "foo " repeated, so that a content filter has work
// on every size, cut to length.
std::string page_of(std::size_t n) {
    std::string out;
    while (out.size() < n) out += "foo ";
    out.resize(n);
    return out;
}

// An origin that answers "GET /size/N" (any query ignored) with a text page of N bytes (see
// page_of) and "GET /text/..." with the rest of the path's text as it is
// given by `pages` (after "/text/"; "original /text/..." for others), and
// records what it was asked for.
class Origin {
public:
    explicit Origin(std::vector<std::pair<std::string, std::string>> pages = {})
        : pages_(std::move(pages)), server_([this](ScriptedOrigin& o, Conn& conn, int) {
              for (int i = 0; i < 50; i++) {
                  std::optional<std::string> raw = o.read_request(conn);
                  if (!raw) return;
                  std::string path = raw->substr(raw->find(' ') + 1);
                  path = path.substr(0, path.find(' '));
                  if (std::size_t scheme = path.find("://"); scheme != std::string::npos)
                      path = path.substr(path.find('/', scheme + 3));
                  std::string body;
                  if (path.rfind("/size/", 0) == 0) body = page_of(std::stoul(path.substr(6)));
                  if (path.rfind("/text/", 0) == 0) body = "original " + path;
                  for (const auto& [name, content] : pages_)
                      if (path == "/text/" + name) body = content;
                  conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
              }
          }) {}
    int port() const { return server_.port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    std::vector<std::string> requests() const { return server_.requests(); }

private:
    std::vector<std::pair<std::string, std::string>> pages_;
    ScriptedOrigin server_;
};

std::string config(const std::vector<IcapServiceXml>& services) {
    return vtest::loopback_access_xml() + vtest::general_settings_xml() + vtest::icap_section_xml(services);
}

// The host and port of an absolute URL, as its Host line names them.
std::string host_of(const std::string& url) {
    std::size_t from = url.find("://") + 3;
    std::size_t at = url.find('@', from);
    std::size_t end = url.find('/', from);
    if (at != std::string::npos && at < end) from = at + 1;
    return url.substr(from, end - from);
}

Response get(const vtest::ProxyUnderTest& proxy, const std::string& url, const std::string& extra = "") {
    return vtest::proxy_request(proxy.port(),
                                "GET " + url + " HTTP/1.1\r\nHost: " + host_of(url) + "\r\n" + extra + "\r\n", 20s);
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The ICAP answer that replaces a response with a text page of `body`
// (its header without a length: the client must count the body itself).
std::string replaced_response(const std::string& body) {
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Adapted: yes\r\n\r\n";
    char size[32];
    snprintf(size, sizeof size, "%zx", body.size());
    return "ICAP/1.0 200 OK\r\nISTag: \"standin-1\"\r\nEncapsulated: res-hdr=0, res-body=" +
           std::to_string(http.size()) + "\r\n\r\n" + http + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

// ---------------------------------------------------------------- a scripted ICAP server

// What the scripted server saw of one RESPMOD request.
struct Seen {
    std::string preview;       // the Preview value
    std::size_t previewed = 0; // bytes before the first zero chunk
    bool ieof = false;
    std::string body;          // the whole body
    std::string encapsulated;  // the encapsulated headers
};

// A scripted ICAP server that answers OPTIONS with `preview` and lets
// `answer` handle every other request on a connection (false: stop reading
// that connection).
class StandIn {
public:
    using Answer = std::function<bool(Conn&, IcapRequest&, int connection)>;
    StandIn(long preview, Answer answer)
        : answer_(std::move(answer)), server_([this, preview](ScriptedOrigin&, Conn& conn, int index) {
              for (int i = 0; i < 50; i++) {
                  std::optional<IcapRequest> r = vtest::read_icap_request(conn, 30s);
                  if (!r) return;
                  if (r->method == "OPTIONS") {
                      conn.send(vtest::icap_options_answer(preview));
                      continue;
                  }
                  {
                      std::lock_guard<std::mutex> guard(lock_);
                      per_connection_.resize(std::max<std::size_t>(per_connection_.size(), index + 1));
                      per_connection_[index]++;
                  }
                  if (!answer_(conn, *r, index)) return;
              }
          }) {}
    int port() const { return server_.port(); }
    // How many REQMOD and RESPMOD requests each connection carried.
    std::vector<int> per_connection() const {
        std::lock_guard<std::mutex> guard(lock_);
        return per_connection_;
    }
    void record(Seen s) {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(std::move(s));
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

private:
    Answer answer_;
    mutable std::mutex lock_;
    std::vector<int> per_connection_;
    std::vector<Seen> seen_;
    ScriptedOrigin server_;
};

TEST(IcapStandIn, PreviewContinueAndTheRewrittenLength) {
    Origin origin;
    // Upper-cases every body, asking for the rest of it after a preview
    // that did not hold all of it.
    StandIn* self = nullptr;
    StandIn standin(10, [&self](Conn& conn, IcapRequest& r, int) {
        Seen s{r.header("Preview").value_or("-"), r.body.size(), r.ieof, "", r.encapsulated};
        if (!r.ieof) {
            conn.send("ICAP/1.0 100 Continue\r\n\r\n");
            if (!vtest::read_icap_rest(conn, r)) return false;
        }
        s.body = r.body;
        self->record(s);
        return conn.send(replaced_response(upper(r.body)));
    });
    self = &standin;
    vtest::ProxyUnderTest proxy(config({{standin.port(), "/upper", "respmod"}}), {"-d", LOG_LEVELS});

    const std::size_t sizes[] = {1, 9, 10, 11, 25, 70000};
    for (std::size_t size : sizes) {
        SCOPED_TRACE("body of " + std::to_string(size) + " bytes");
        Response r = get(proxy, "http://user:secret@127.0.0.1:" + std::to_string(origin.port()) + "/size/" +
                                    std::to_string(size),
                         "Proxy-Authorization: Basic " + vtest::basic_credentials("user", "secret") + "\r\n");
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("X-Adapted").value_or(""), "yes");
        EXPECT_EQ(r.body, upper(page_of(size)));
        EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(size));
        EXPECT_FALSE(r.chunked);
    }
    std::vector<Seen> seen = standin.seen();
    ASSERT_EQ(seen.size(), std::size(sizes));
    for (std::size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE("body of " + std::to_string(sizes[i]) + " bytes");
        EXPECT_EQ(seen[i].preview, "10");
        // A body that fits the preview goes whole, marked as complete.
        EXPECT_EQ(seen[i].ieof, sizes[i] <= 10);
        EXPECT_EQ(seen[i].previewed, std::min<std::size_t>(sizes[i], 10));
        EXPECT_EQ(seen[i].body, page_of(sizes[i]));
        // The server sees neither the client's credentials for the proxy
        // nor those in the URL.
        EXPECT_EQ(seen[i].encapsulated.find("Proxy-Authorization"), std::string::npos) << seen[i].encapsulated;
        EXPECT_EQ(seen[i].encapsulated.find("secret"), std::string::npos) << seen[i].encapsulated;
        EXPECT_NE(seen[i].encapsulated.find("GET http://127.0.0.1:"), std::string::npos) << seen[i].encapsulated;
    }
}

TEST(IcapStandIn, ASlowAnswerIsUsedAndTheRequestIsNeverSentTwice) {
    Origin origin;
    StandIn standin(-1, [](Conn& conn, IcapRequest&, int) {
        std::this_thread::sleep_for(2s);
        return conn.send(replaced_response("slow but sure"));
    });
    vtest::ProxyUnderTest proxy(config({{standin.port(), "/slow", "respmod"}}), {"-d", LOG_LEVELS});
    Response r = get(proxy, origin.url("/size/300"));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "slow but sure");
    EXPECT_EQ(r.header("Content-Length").value_or(""), "13");
    // Nothing more came on that connection, nor on any other.
    std::this_thread::sleep_for(1500ms);
    std::vector<int> counts = standin.per_connection();
    int total = 0;
    for (int n : counts) total += n;
    EXPECT_EQ(total, 1) << proxy.error_log();

    // The connection went back to the pool and carries the next exchange.
    r = get(proxy, origin.url("/size/20"));
    EXPECT_EQ(r.body, "slow but sure");
    counts = standin.per_connection();
    ASSERT_FALSE(counts.empty());
    int on_busiest = 0;
    for (int n : counts) on_busiest = std::max(on_busiest, n);
    EXPECT_EQ(on_busiest, 2);
}

TEST(IcapStandIn, AClientThatBypassesIcapIsSentToNoService) {
    Origin origin;
    StandIn standin(-1, [](Conn& conn, IcapRequest&, int) { return conn.send(replaced_response("adapted")); });
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml("icap") + vtest::general_settings_xml() +
                                    vtest::icap_section_xml({{standin.port(), "/any", "reqmod,respmod"}}),
                                {"-d", LOG_LEVELS});
    Response r = get(proxy, origin.url("/size/30"));
    EXPECT_EQ(r.body, page_of(30));
    EXPECT_TRUE(standin.per_connection().empty());
}

TEST(IcapStandIn, AnAdaptedRequestGoesOnToTheNextServiceAndTheOrigin) {
    Origin origin;
    std::mutex lock;
    std::string second_saw;
    // "/first" adds a line and lengthens the body, leaving the old
    // Content-Length in the header; "/second" looks and changes nothing.
    StandIn standin(-1, [&](Conn& conn, IcapRequest& r, int) {
        if (r.head.find("/first ICAP/1.0") != std::string::npos) {
            std::string http = r.encapsulated;
            http.insert(http.find("\r\n") + 2, "X-Adapted-Request: yes\r\n");
            const std::string body = r.body + "2345";
            char size[32];
            snprintf(size, sizeof size, "%zx", body.size());
            return conn.send("ICAP/1.0 200 OK\r\nISTag: \"standin-1\"\r\nEncapsulated: req-hdr=0, req-body=" +
                             std::to_string(http.size()) + "\r\n\r\n" + http + size + "\r\n" + body +
                             "\r\n0\r\n\r\n");
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            second_saw = r.encapsulated + r.body;
        }
        return conn.send("ICAP/1.0 204 No Content\r\nISTag: \"standin-1\"\r\nEncapsulated: null-body=0\r\n\r\n");
    });
    vtest::ProxyUnderTest proxy(
        config({{standin.port(), "/first", "reqmod"}, {standin.port(), "/second", "reqmod"}}), {"-d", LOG_LEVELS});
    const std::string url = origin.url("/text/posted");
    Response r = vtest::proxy_request(proxy.port(),
                                      "POST " + url + " HTTP/1.1\r\nHost: " + host_of(url) +
                                          "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                          "Content-Length: 3\r\n\r\na=1",
                                      20s);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "original /text/posted");
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_NE(second_saw.find("X-Adapted-Request: yes"), std::string::npos) << second_saw;
        EXPECT_NE(second_saw.find("a=12345"), std::string::npos) << second_saw;
    }
    std::vector<std::string> seen = origin.requests();
    ASSERT_EQ(seen.size(), 1u);
    vtest::ReceivedRequest received = vtest::parse_request(seen[0]);
    EXPECT_EQ(received.header("X-Adapted-Request").value_or(""), "yes") << received.head;
    EXPECT_EQ(received.header("Content-Length").value_or(""), "7") << received.head;
    EXPECT_EQ(received.body, "a=12345");
}

TEST(IcapStandIn, APooledConnectionClosedWithoutAnAnswerIsReplacedOnce) {
    Origin origin;
    std::mutex lock;
    std::map<int, int> asked;  // by connection
    // The second request on any connection is read and never answered:
    // the connection closes.
    StandIn standin(-1, [&](Conn& conn, IcapRequest&, int index) {
        int n;
        {
            std::lock_guard<std::mutex> guard(lock);
            n = ++asked[index];
        }
        return n != 2 && conn.send(replaced_response("adapted"));
    });
    vtest::ProxyUnderTest proxy(config({{standin.port(), "/once", "respmod"}}), {"-d", LOG_LEVELS});
    EXPECT_EQ(get(proxy, origin.url("/size/40?1")).body, "adapted");
    EXPECT_EQ(get(proxy, origin.url("/size/40?2")).body, "adapted");
    // The line reaches the console a moment after the answer.
    EXPECT_TRUE(proxy.server().wait_output("pooled connection closed without an answer; asking on a new one", 5s))
        << proxy.error_log();
    std::lock_guard<std::mutex> guard(lock);
    int total = 0;
    for (const auto& [connection, n] : asked) total += n;
    EXPECT_EQ(total, 3);
}

TEST(IcapStandIn, ASilentServerIsWaitedForOnlyTheConnectionTimeout) {
    Origin origin;
    std::atomic<int> asked{0};
    // Reads the request, then says nothing until the proxy hangs up.
    StandIn standin(-1, [&asked](Conn& conn, IcapRequest&, int) {
        asked++;
        conn.read_to_close(20s);
        return false;
    });
    vtest::ProxyUnderTest proxy(vtest::loopback_access_xml() + vtest::general_settings_xml({{"ctimeout", 1}}) +
                                    vtest::icap_section_xml({{standin.port(), "/silent", "respmod"}}),
                                {"-d", LOG_LEVELS});
    Response r = get(proxy, origin.url("/size/50"));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, page_of(50));
    EXPECT_NE(proxy.error_log().find("/silent: no answer within 1 seconds"), std::string::npos) << proxy.error_log();
    EXPECT_EQ(asked.load(), 1);
}

TEST(IcapStandIn, BrokenAnswersLeaveThePageAsItWas) {
    Origin origin;
    struct Case {
        const char* name;
        std::function<void(Conn&)> answer;
        const char* logged;
    };
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    auto icap_head = [](const std::string& encapsulated) {
        return "ICAP/1.0 200 OK\r\nISTag: \"standin-1\"\r\nEncapsulated: " + encapsulated + "\r\n\r\n";
    };
    const std::vector<Case> cases = {
        {"offset-inside-header",
         [&](Conn& c) { c.send(icap_head("res-hdr=0, res-body=10") + http + "3\r\nabc\r\n0\r\n\r\n"); },
         "Encapsulated offsets do not match"},
        {"offsets-out-of-order",
         [&](Conn& c) {
             c.send(icap_head("res-hdr=20, req-hdr=0, res-body=" + std::to_string(http.size())) + http +
                    "3\r\nabc\r\n0\r\n\r\n");
         },
         "Encapsulated offsets do not match"},
        {"seventeen-digit-chunk",
         [&](Conn& c) {
             c.send(icap_head("res-hdr=0, res-body=" + std::to_string(http.size())) + http +
                    "00000000000000003\r\nabc\r\n0\r\n\r\n");
         },
         "encapsulated body broken"},
        {"huge-chunk",
         [&](Conn& c) {
             c.send(icap_head("res-hdr=0, res-body=" + std::to_string(http.size())) + http +
                    "FFFFFFFFFFFFFFFF\r\nabc");
         },
         "encapsulated body larger than"},
        {"endless-body",
         [&](Conn& c) {
             if (!c.send(icap_head("res-hdr=0, res-body=" + std::to_string(http.size())) + http)) return;
             const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
             // Until the proxy gives up on it (at most 64 MiB).
             for (int i = 0; i < 1024 && c.send(chunk); i++) {
             }
         },
         "encapsulated body larger than"},
        {"server-error", [&](Conn& c) { c.send("ICAP/1.0 500 Server Error\r\nEncapsulated: null-body=0\r\n\r\n"); },
         "ICAP response indicates server error"},
        {"client-error", [&](Conn& c) { c.send("ICAP/1.0 403 Forbidden\r\nEncapsulated: null-body=0\r\n\r\n"); },
         "ICAP response indicates client error"},
        {"unknown-status", [&](Conn& c) { c.send("ICAP/1.0 201 Created\r\nEncapsulated: null-body=0\r\n\r\n"); },
         "unsupported response: 201"},
        {"no-encapsulated", [&](Conn& c) { c.send("ICAP/1.0 200 OK\r\nISTag: \"standin-1\"\r\n\r\n" + http); },
         "without encapsulated header"},
        {"unusable-encapsulated", [&](Conn& c) { c.send(icap_head("res-hdr=zero, res-body=1") + http); },
         "unusable Encapsulated value"},
        {"both-bodies",
         [&](Conn& c) { c.send(icap_head("req-hdr=0, req-body=10, res-body=10") + http + "3\r\nabc\r\n0\r\n\r\n"); },
         "unable to handle response with both bodies"},
        {"headers-cut-short",
         [&](Conn& c) { c.send(icap_head("res-hdr=0, res-body=" + std::to_string(http.size())) + http.substr(0, 10)); },
         "encapsulated headers cut short"},
    };
    StandIn standin(-1, [&cases](Conn& conn, IcapRequest& r, int) {
        for (const Case& c : cases)
            if (r.encapsulated.find("/text/" + std::string(c.name) + " ") != std::string::npos) {
                c.answer(conn);
                return false;
            }
        return false;
    });
    vtest::ProxyUnderTest proxy(config({{standin.port(), "/broken", "respmod"}}), {"-d", LOG_LEVELS});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = get(proxy, origin.url(std::string("/text/") + c.name));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::string("original /text/") + c.name);
        EXPECT_TRUE(vtest::wait_until([&] { return proxy.error_log().find(c.logged) != std::string::npos; }, 5s,
                                      c.logged));
    }
}

// ---------------------------------------------------------------- c-icap

// "foo" replaced by "BAR" everywhere, as the content filter does.
std::string filtered(std::string s) {
    for (std::size_t at = s.find("foo"); at != std::string::npos; at = s.find("foo", at + 3)) s.replace(at, 3, "BAR");
    return s;
}

std::string extended_record(const vtest::ProxyUnderTest& proxy, std::size_t n) {
    std::vector<std::string> records = proxy.wait_records(n, "extended.log");
    return records.size() >= n ? records[n - 1] : "";
}

TEST(CIcap, VirusScanBlocksEicarAlsoBehindTheContentFilter) {
    if (!vtest::cicap_available() || !vtest::clamd_available()) GTEST_SKIP() << "c-icap or clamd is not installed";
    vtest::ClamdPeer clamd;
    vtest::CIcapPeer icap(clamd.port());
    ASSERT_TRUE(icap.running());
    const std::string infected = "a foo page\n" + vtest::eicar_text() + "\n";
    Origin origin({{"infected", infected}, {"clean", "a clean foo page\n"}});
    struct Chain {
        const char* name;
        std::vector<IcapServiceXml> services;
        std::string clean;
    };
    const Chain chains[] = {
        {"avscan alone", {{icap.port(), "/avscan", "respmod"}}, "a clean foo page\n"},
        // The filter adapts every page: the scanner after it still sees it.
        {"cfilter, then avscan", {{icap.port(), "/cfilter", "respmod"}, {icap.port(), "/avscan", "respmod"}},
         "a clean BAR page\n"},
    };
    for (const Chain& chain : chains) {
        SCOPED_TRACE(chain.name);
        vtest::ProxyUnderTest proxy(config(chain.services), {"-d", LOG_LEVELS});
        Response r = get(proxy, origin.url("/text/infected"));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 403) << r.head;
        EXPECT_EQ(r.body.find("EICAR-STANDARD"), std::string::npos);
        EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));
        std::string record = extended_record(proxy, 1);
        EXPECT_NE(record.find("ICAP/"), std::string::npos) << record;
        EXPECT_NE(record.find("Velo.Eicar.Custom"), std::string::npos) << record;

        r = get(proxy, origin.url("/text/clean"));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, chain.clean);
        EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(chain.clean.size()));
    }
}

TEST(CIcap, ContentFilterRewritesBodiesAroundThePreviewSize) {
    if (!vtest::cicap_available()) GTEST_SKIP() << "c-icap is not installed";
    vtest::CIcapPeer icap;
    ASSERT_TRUE(icap.running());
    Origin origin;
    vtest::ProxyUnderTest proxy(config({{icap.port(), "/cfilter", "respmod"}}), {"-d", LOG_LEVELS});
    ASSERT_TRUE(vtest::wait_until(
        [&] { return proxy.error_log().find("/cfilter preview size set to: 1024") != std::string::npos; }, 5s,
        "the preview size of the service"));
    // (The filter's time grows with the square of the number of matches:
    // no body much larger than these.)
    for (std::size_t size : {1ul, 3ul, 1023ul, 1024ul, 1025ul, 1027ul, 2048ul, 20000ul}) {
        SCOPED_TRACE("body of " + std::to_string(size) + " bytes");
        Response r = get(proxy, origin.url("/size/" + std::to_string(size)));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, filtered(page_of(size)));
        EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(size));
    }
}

TEST(CIcap, UrlCheckBlocksItsHostBeforeTheOriginSeesIt) {
    if (!vtest::cicap_available()) GTEST_SKIP() << "c-icap is not installed";
    if (!vtest::TestResolver::available()) GTEST_SKIP() << "no private resolver here";
    vtest::CIcapPeer icap;
    ASSERT_TRUE(icap.running());
    Origin origin;
    vtest::TestResolver names({{"blocked.example", "127.0.0.1"}, {"fine.example", "127.0.0.1"}});
    vtest::ProxyUnderTest proxy(config({{icap.port(), "/url_check", "reqmod"}}), {"-d", LOG_LEVELS},
                                names.wrapper());
    const std::string port = std::to_string(origin.port());
    Response r = get(proxy, "http://blocked.example:" + port + "/text/page");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 403) << r.head;
    // A posted body is never sent back with the block page.
    const std::string posted = "name=a-secret-posted-value";
    r = vtest::proxy_request(proxy.port(),
                             "POST http://blocked.example:" + port + "/form HTTP/1.1\r\nHost: blocked.example:" +
                                 port + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(posted.size()) + "\r\n\r\n" + posted,
                             20s);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.find(posted), std::string::npos);
    EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));

    r = get(proxy, "http://fine.example:" + port + "/text/page");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "original /text/page");
    std::vector<std::string> seen = origin.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("fine.example"), std::string::npos);
}

TEST(CIcap, AServerThatGoesAwayIsPassedByAndScansAgainWhenBack) {
    if (!vtest::cicap_available()) GTEST_SKIP() << "c-icap is not installed";
    vtest::CIcapPeer icap;
    ASSERT_TRUE(icap.running());
    Origin origin;
    vtest::ProxyUnderTest proxy(config({{icap.port(), "/cfilter", "respmod"}}), {"-d", LOG_LEVELS});
    const std::string page = page_of(2000);
    Response r = get(proxy, origin.url("/size/2000?1"));
    EXPECT_EQ(r.body, filtered(page));

    // Restarted between two requests: the pooled connection is dead, the
    // second request is still scanned.
    icap.stop();
    ASSERT_TRUE(icap.start());
    r = get(proxy, origin.url("/size/2000?2"));
    EXPECT_EQ(r.body, filtered(page));

    // Gone: pages pass as they are, and the proxy says why.
    icap.stop();
    r = get(proxy, origin.url("/size/2000?3"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, page);
    const std::string line = "failed: connection to 127.0.0.1:" + std::to_string(icap.port());
    EXPECT_TRUE(vtest::wait_until([&] { return proxy.error_log().find(line) != std::string::npos; }, 5s, line));

    ASSERT_TRUE(icap.start());
    r = get(proxy, origin.url("/size/2000?4"));
    EXPECT_EQ(r.body, filtered(page));
}

}  // namespace
