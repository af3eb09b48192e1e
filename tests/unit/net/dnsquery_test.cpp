// The bounded DNS look-up helper: reading answers (crafted ones: truncated,
// lengths reaching outside, compression loops, the wrong question), the
// names it refuses to ask, and look-ups against a private dnsmasq (listed,
// not listed, no data, MX, the caches and their bounds, a stopped or silent
// server, absolute names and the search list, one query for look-ups of one
// name at once).
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dns_peers.h"
#include "net/dnsquery.h"

namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------ crafted answers

struct Wire {
    std::string b;
    Wire& u8(int v) {
        b += static_cast<char>(v & 0xff);
        return *this;
    }
    Wire& u16(int v) { return u8(v >> 8).u8(v); }
    Wire& u32(uint32_t v) { return u16(static_cast<int>(v >> 16)).u16(static_cast<int>(v & 0xffff)); }
    // A name in labels, uncompressed, ending with the root.
    Wire& name(const std::string& dotted) {
        std::size_t start = 0;
        while (start < dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            u8(static_cast<int>(dot - start));
            b += dotted.substr(start, dot - start);
            start = dot + 1;
        }
        return u8(0);
    }
    Wire& pointer(int offset) { return u16(0xc000 | offset); }
    Wire& raw(const std::string& bytes) {
        b += bytes;
        return *this;
    }
};

constexpr int QNAME = 12;  // where the question's name starts: the target of pointers

// Header (id 0x1234, QR, RD, RA, `rcode`, extra `flags`) and the question.
Wire response(const std::string& qname, int qtype, int an, int rcode = 0, int flags = 0, int ns = 0) {
    Wire w;
    w.u16(0x1234).u16(0x8180 | flags | rcode).u16(1).u16(an).u16(ns).u16(0);
    w.name(qname).u16(qtype).u16(ns_c_in);
    return w;
}

// A record header owned by the question's name (a pointer to it).
Wire& rr(Wire& w, int type, int rdlength) { return w.pointer(QNAME).u16(type).u16(ns_c_in).u32(60).u16(rdlength); }

DnsAnswer parse(const Wire& w, const std::string& name, int type) {
    return dns_parse_answer(reinterpret_cast<const unsigned char*>(w.b.data()), w.b.size(), name, type);
}

std::string dotted(const in_addr& a) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

const std::string LISTED = "blocked.example.dnsbl.test";
const std::string CATEGORY = "mixed.example.cat.test";

// A well-formed MX answer: news 100, sports 300 (the exchange of the second
// compressed to a pointer into the first).
Wire mx_answer() {
    Wire w = response(CATEGORY, ns_t_mx, 2);
    rr(w, ns_t_mx, 2 + 6).u16(100).name("news");
    const int news = static_cast<int>(w.b.size()) - 6;
    rr(w, ns_t_mx, 2 + 9).u16(300).u8(6).raw("sports").pointer(news + 5);  // the root byte after "news"
    return w;
}

TEST(DnsParse, WellFormedAnswers) {
    Wire a = response(LISTED, ns_t_a, 2);
    rr(a, ns_t_a, 4).u8(127).u8(0).u8(0).u8(2);
    rr(a, ns_t_a, 4).u8(127).u8(0).u8(0).u8(4);
    DnsAnswer got = parse(a, LISTED + ".", ns_t_a);
    ASSERT_EQ(got.status, DnsStatus::found);
    ASSERT_EQ(got.addresses.size(), 2u);
    EXPECT_EQ(dotted(got.addresses[0]), "127.0.0.2");
    EXPECT_EQ(dotted(got.addresses[1]), "127.0.0.4");
    // Names are compared without regard to case.
    EXPECT_EQ(parse(a, "BLOCKED.Example.dnsbl.test", ns_t_a).status, DnsStatus::found);

    got = parse(mx_answer(), CATEGORY, ns_t_mx);
    ASSERT_EQ(got.status, DnsStatus::found);
    EXPECT_EQ(got.mx, (std::vector<DnsMx>{{100, "news"}, {300, "sports"}}));

    // A CNAME chain: the address belongs to the target.
    Wire c = response("www.example.test", ns_t_a, 3);
    rr(c, ns_t_cname, 11).name("a.example");  // 1+1+1+7+1 bytes
    const int target = static_cast<int>(c.b.size()) - 11;
    c.pointer(QNAME).u16(ns_t_a).u16(ns_c_in).u32(60).u16(4).u8(10).u8(0).u8(0).u8(9);   // not the target's: ignored
    c.pointer(target).u16(ns_t_a).u16(ns_c_in).u32(60).u16(4).u8(127).u8(0).u8(0).u8(7);
    got = parse(c, "www.example.test", ns_t_a);
    ASSERT_EQ(got.status, DnsStatus::found);
    ASSERT_EQ(got.addresses.size(), 1u);
    EXPECT_EQ(dotted(got.addresses[0]), "127.0.0.7");

    // Codes: not listed, no data, a failure.
    EXPECT_EQ(parse(response(LISTED, ns_t_a, 0, ns_r_nxdomain), LISTED, ns_t_a).status, DnsStatus::nxdomain);
    EXPECT_EQ(parse(response(LISTED, ns_t_a, 0), LISTED, ns_t_a).status, DnsStatus::nodata);
    EXPECT_EQ(parse(response(LISTED, ns_t_a, 0, ns_r_servfail), LISTED, ns_t_a).status, DnsStatus::failed);
    EXPECT_EQ(parse(response(LISTED, ns_t_a, 0, ns_r_refused), LISTED, ns_t_a).status, DnsStatus::failed);
    // Records of another type, or another owner, are no data.
    Wire other = response(CATEGORY, ns_t_mx, 1);
    rr(other, ns_t_a, 4).u8(127).u8(0).u8(0).u8(2);
    EXPECT_EQ(parse(other, CATEGORY, ns_t_mx).status, DnsStatus::nodata);
}

TEST(DnsParse, EveryTruncationIsAFailure) {
    const Wire m = mx_answer();
    ASSERT_EQ(parse(m, CATEGORY, ns_t_mx).status, DnsStatus::found);
    for (std::size_t cut = 0; cut < m.b.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(m.b.size()));
        Wire prefix;
        prefix.b = m.b.substr(0, cut);
        EXPECT_EQ(parse(prefix, CATEGORY, ns_t_mx).status, DnsStatus::failed);
    }
    // The TC bit: the server cut the answer; whatever it holds is not used.
    Wire tc = response(LISTED, ns_t_a, 1, 0, 0x0200);
    rr(tc, ns_t_a, 4).u8(127).u8(0).u8(0).u8(2);
    EXPECT_EQ(parse(tc, LISTED, ns_t_a).status, DnsStatus::failed);
    Wire nx_tc = response(LISTED, ns_t_a, 0, ns_r_nxdomain, 0x0200);
    EXPECT_EQ(parse(nx_tc, LISTED, ns_t_a).status, DnsStatus::failed);
}

TEST(DnsParse, MalformedAnswersAreFailures) {
    struct Case {
        const char* what;
        Wire wire;
        std::string name;
        int type;
    };
    std::vector<Case> cases;
    auto a = [&](const char* what, Wire w) { cases.push_back({what, std::move(w), LISTED, ns_t_a}); };
    auto mx = [&](const char* what, Wire w) { cases.push_back({what, std::move(w), CATEGORY, ns_t_mx}); };
    {
        Wire w = response(LISTED, ns_t_a, 1);
        rr(w, ns_t_a, 8).u8(127).u8(0).u8(0).u8(2);
        a("data length past the end", w);
    }
    {
        Wire w = response(LISTED, ns_t_a, 1);
        rr(w, ns_t_a, 5).u8(127).u8(0).u8(0).u8(2).u8(9);
        a("A data of 5 bytes", w);
    }
    {
        Wire w = response(LISTED, ns_t_a, 1);
        rr(w, ns_t_a, 3).u8(127).u8(0).u8(0);
        a("A data of 3 bytes", w);
    }
    {
        Wire w = response(LISTED, ns_t_a, 2);
        rr(w, ns_t_a, 4).u8(127).u8(0).u8(0).u8(2);
        a("more records counted than present", w);
    }
    {
        Wire w = response(LISTED, ns_t_a, 1);
        const int self = static_cast<int>(w.b.size());
        w.pointer(self).u16(ns_t_a).u16(ns_c_in).u32(60).u16(4).u8(127).u8(0).u8(0).u8(2);
        a("owner name pointing at itself", w);
    }
    {
        Wire w = response(LISTED, ns_t_a, 1);
        const int here = static_cast<int>(w.b.size());
        // "x" then a pointer back to "x": a loop two steps long.
        w.u8(1).raw("x").pointer(here).u16(ns_t_a).u16(ns_c_in).u32(60).u16(4).u8(127).u8(0).u8(0).u8(2);
        a("owner name in a compression loop", w);
    }
    {
        Wire w = response(LISTED, ns_t_a, 1);
        w.pointer(0x3fff).u16(ns_t_a).u16(ns_c_in).u32(60).u16(4).u8(127).u8(0).u8(0).u8(2);
        a("owner name pointing past the end", w);
    }
    {
        Wire w = response(CATEGORY, ns_t_mx, 1);
        const int exchange = static_cast<int>(w.b.size()) + 12 + 2;  // after the record's header and preference
        rr(w, ns_t_mx, 4).u16(100).pointer(exchange);
        mx("exchange pointing at itself", w);
    }
    {
        Wire w = response(CATEGORY, ns_t_mx, 1);
        rr(w, ns_t_mx, 2 + 6 + 3).u16(100).name("news").raw("zzz");
        mx("exchange shorter than its data", w);
    }
    {
        Wire w = response(CATEGORY, ns_t_mx, 1);
        rr(w, ns_t_mx, 2 + 3).u16(100).name("news");
        mx("exchange longer than its data", w);
    }
    {
        Wire w = response(CATEGORY, ns_t_mx, 1);
        rr(w, ns_t_mx, 2).u16(100);
        mx("MX data without an exchange", w);
    }
    {
        Wire w = response(CATEGORY, ns_t_mx, 1);
        rr(w, ns_t_mx, 2 + 6).u16(100).u8(9).raw("news").u8(0);
        mx("label longer than the data", w);
    }
    {
        Wire w = mx_answer();
        w.b[2] = static_cast<char>(w.b[2] & 0x7f);
        mx("a query, not a response", w);
    }
    mx("another name asked", mx_answer());
    cases.back().name = "news.example.cat.test";
    mx("another type asked", mx_answer());
    cases.back().type = ns_t_a;
    {
        Wire w = mx_answer();
        w.b[5] = 2;  // two questions
        mx("two questions", w);
    }
    {
        Wire w;
        w.u16(0x1234).u16(0x8180).u16(0).u16(0).u16(0).u16(0);
        a("no question", w);
    }
    a("shorter than a header", Wire{"\x12\x34\x81\x80"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.wire, c.name, c.type).status, DnsStatus::failed);
    }
}

TEST(DnsNames, OnlyNamesThatCanBeAskedAsGiven) {
    const std::string label63(63, 'a');
    // 4 labels of 63 and dots: 255; 253 is the most a name may have.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"blocked.example.dnsbl.test", true},
        {"blocked.example.dnsbl.test.", true},
        {"localhost", true},
        {name253, true},
        {name253 + ".", true},
        {name253 + "c", false},
        {label63 + ".test", true},
        {label63 + "a.test", false},
        {"", false},
        {".", false},
        {"a..test", false},
        {".a.test", false},
        {"a.test..", false},
        {"a b.test", false},
        {"a\\.test", false},
        {std::string("a\0b.test", 8), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dns_name_valid(c.name), c.valid);
    }
    // Not asked at all.
    DnsQuery query({.server = "127.0.0.1:9"});
    EXPECT_EQ(query.lookup_a(name253 + "c").status, DnsStatus::invalid);
    EXPECT_EQ(query.queries(), 0u);
}

// ------------------------------------------------------------ against dnsmasq

class DnsQueryPeer : public testing::Test {
protected:
    void SetUp() override {
        if (!vtest::dnsmasq_available()) GTEST_SKIP() << "dnsmasq is not installed";
        peer_ = std::make_unique<vtest::DnsmasqPeer>();
        ASSERT_TRUE(peer_->started());
    }

    static time_t clock() { return now_.load(); }

    DnsQuery::Options options() const {
        return {.server = peer_->server(), .timeout = 1, .cache_entries = 16, .positive_ttl = 300,
                .negative_ttl = 60, .failure_ttl = 0, .clock = &clock};
    }

    std::unique_ptr<vtest::DnsmasqPeer> peer_;
    static inline std::atomic<time_t> now_{1000000};
};

TEST_F(DnsQueryPeer, AnswersOfTheTestZones) {
    DnsQuery query(options());
    DnsAnswer listed = query.lookup_a("blocked.example.dnsbl.test");
    ASSERT_EQ(listed.status, DnsStatus::found);
    ASSERT_EQ(listed.addresses.size(), 1u);
    EXPECT_EQ(dotted(listed.addresses[0]), "127.0.0.2");
    DnsAnswer other = query.lookup_a("Other.Example.dnsbl.test.");
    ASSERT_EQ(other.status, DnsStatus::found);
    EXPECT_EQ(dotted(other.addresses.at(0)), "127.0.0.3");
    EXPECT_EQ(query.lookup_a("clean.example.dnsbl.test").status, DnsStatus::nxdomain);
    EXPECT_EQ(query.lookup_a("info.test").status, DnsStatus::nodata);
    EXPECT_EQ(query.lookup_mx("info.test").status, DnsStatus::nodata);
    DnsAnswer scores = query.lookup_mx("mixed.example.cat.test");
    ASSERT_EQ(scores.status, DnsStatus::found);
    std::vector<DnsMx> mx = scores.mx;
    std::sort(mx.begin(), mx.end(), [](const DnsMx& x, const DnsMx& y) { return x.preference < y.preference; });
    EXPECT_EQ(mx, (std::vector<DnsMx>{{100, "news"}, {300, "sports"}}));
    EXPECT_EQ(query.lookup_mx("unknown.example.cat.test").status, DnsStatus::nxdomain);
    EXPECT_EQ(query.queries(), 7u);
}

TEST_F(DnsQueryPeer, OneQueryPerNameAndPeriodWithinTheBound) {
    DnsQuery::Options o = options();
    o.cache_entries = 2;
    DnsQuery query(o);
    // Listed and not listed are both kept: repeated look-ups ask once.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(query.lookup_a("blocked.example.dnsbl.test").status, DnsStatus::found);
        EXPECT_EQ(query.lookup_a("clean.example.dnsbl.test").status, DnsStatus::nxdomain);
    }
    EXPECT_TRUE(query.lookup_a("BLOCKED.example.dnsbl.test.").cached);
    EXPECT_EQ(peer_->queries("blocked.example.dnsbl.test", "A"), 1);
    EXPECT_EQ(peer_->queries("clean.example.dnsbl.test", "A"), 1);
    // An A answer says nothing of MX.
    EXPECT_EQ(query.lookup_mx("blocked.example.dnsbl.test").status, DnsStatus::nodata);
    EXPECT_EQ(peer_->queries("blocked.example.dnsbl.test", "MX"), 1);

    // Not listed is forgotten after its own period, listed after its.
    now_ += 61;
    EXPECT_EQ(query.lookup_a("clean.example.dnsbl.test").status, DnsStatus::nxdomain);
    EXPECT_TRUE(query.lookup_a("blocked.example.dnsbl.test").cached);
    now_ += 240;
    EXPECT_FALSE(query.lookup_a("blocked.example.dnsbl.test").cached);
    EXPECT_EQ(peer_->queries("clean.example.dnsbl.test", "A"), 2);
    EXPECT_EQ(peer_->queries("blocked.example.dnsbl.test", "A"), 2);

    // Two names fit; a third pushes out the oldest.
    query.lookup_a("a.origin.test");
    query.lookup_a("b.origin.test");
    EXPECT_FALSE(query.lookup_a("blocked.example.dnsbl.test").cached);
    EXPECT_TRUE(query.lookup_a("b.origin.test").cached);
    EXPECT_EQ(peer_->queries("blocked.example.dnsbl.test", "A"), 3);
}

TEST_F(DnsQueryPeer, StoppedOrSilentServerFailsInTimeAndIsCachedOnlyAsTold) {
    DnsQuery uncached(options());
    DnsQuery::Options o = options();
    o.failure_ttl = 30;
    DnsQuery cached(o);
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "stopped");
        if (silent)
            peer_->freeze(true);
        else
            ASSERT_TRUE(peer_->stop());
        for (DnsQuery* query : {&uncached, &cached}) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(query->lookup_a(silent ? "other.example.dnsbl.test" : "blocked.example.dnsbl.test").status,
                      DnsStatus::failed);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        }
        if (silent)
            peer_->freeze(false);
        else
            ASSERT_TRUE(peer_->start());  // the same port
    }
    // The failures were not kept where they should not be.
    EXPECT_EQ(uncached.lookup_a("blocked.example.dnsbl.test").status, DnsStatus::found);
    EXPECT_EQ(uncached.lookup_a("other.example.dnsbl.test").status, DnsStatus::found);
    const uint64_t asked = cached.queries();
    EXPECT_EQ(cached.lookup_a("blocked.example.dnsbl.test").status, DnsStatus::failed);
    EXPECT_EQ(cached.queries(), asked);
    now_ += 31;
    EXPECT_EQ(cached.lookup_a("blocked.example.dnsbl.test").status, DnsStatus::found);
}

TEST_F(DnsQueryPeer, AbsoluteNamesNeverWalkTheSearchList) {
    // A search list under which a relative "blocked.example" would be
    // found listed. The resolver reads it when a thread sets up its state.
    ASSERT_EQ(setenv("LOCALDOMAIN", "dnsbl.test", 1), 0);
    ASSERT_EQ(setenv("RES_OPTIONS", "ndots:9", 1), 0);
    DnsAnswer answer;
    DnsQuery query(options());
    std::thread([&] { answer = query.lookup_a("blocked.example"); }).join();
    unsetenv("LOCALDOMAIN");
    unsetenv("RES_OPTIONS");
    EXPECT_EQ(answer.status, DnsStatus::nxdomain);
    EXPECT_EQ(peer_->queries("blocked.example", "A"), 1);
    EXPECT_EQ(peer_->queries("blocked.example.dnsbl.test"), 0);
}

TEST_F(DnsQueryPeer, LookUpsOfOneNameAtOnceAskOnce) {
    DnsQuery query(options());
    // The server holds the first query until every thread is waiting.
    peer_->freeze(true);
    std::vector<DnsAnswer> answers(4);
    std::vector<std::thread> threads;
    for (auto& a : answers) threads.emplace_back([&] { a = query.lookup_a("blocked.example.dnsbl.test"); });
    std::this_thread::sleep_for(300ms);
    peer_->freeze(false);
    for (auto& t : threads) t.join();
    for (const DnsAnswer& a : answers) EXPECT_EQ(a.status, DnsStatus::found);
    EXPECT_EQ(query.queries(), 1u);
    EXPECT_EQ(peer_->queries("blocked.example.dnsbl.test", "A"), 1);
}

}  // namespace
