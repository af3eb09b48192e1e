// ICP messages and the responder's answers (lengths that lie, opcodes that
// must not be answered, HIT and MISS with the query's number), and the CARP
// hash against values computed by tests/data/carp_hash.py.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cache/forward.h"
#include "cache/icp.h"
#include "icp_peers.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using vtest::IcpMessage;

class IcpAnswerTest : public vtest::LogCaptureTest {
protected:
    // The responder's answer to `datagram` (nullopt: none), with the cache
    // holding exactly the keys of `cached`.
    std::optional<IcpMessage> answer(const std::string& datagram) {
        std::string reply;
        auto exists = [this](const std::string& key) { return cached.count(key) != 0; };
        if (!icp_answer(datagram, reply, exists)) return std::nullopt;
        IcpMessage m;
        EXPECT_TRUE(vtest::icp_parse(reply, m));
        // The stated length is the length sent.
        EXPECT_EQ(static_cast<std::size_t>(m.length), reply.size());
        return m;
    }

    std::set<std::string> cached{"http://origin.test:80/kept.html"};
};

TEST_F(IcpAnswerTest, QueriesAreAnsweredHitOrMissWithTheirNumber) {
    struct Case {
        const char* url;
        int opcode;
    } cases[] = {
        {"http://origin.test/kept.html", vtest::ICP_HIT},       // the default port is the key's
        {"http://origin.test:80/kept.html", vtest::ICP_HIT},
        {"http://origin.test/other.html", vtest::ICP_MISS},
        {"http://origin.test:8080/kept.html", vtest::ICP_MISS},
    };
    uint32_t reqnum = 0x8badf00d;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        auto m = answer(vtest::icp_query_bytes(++reqnum, k.url));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->opcode, k.opcode);
        EXPECT_EQ(m->reqnum, reqnum);
        // The reply carries the URL (no requester address) and is sized
        // from it.
        EXPECT_EQ(m->length, static_cast<int>(20 + std::string(k.url).size() + 1));
    }
    EXPECT_TRUE(logged("hit: http://origin.test/kept.html"));
    EXPECT_TRUE(logged("miss: http://origin.test/other.html"));
}

TEST_F(IcpAnswerTest, MalformedDatagramsAreDroppedOrAnsweredInvalid) {
    const std::string url = "http://origin.test/kept.html";
    std::string no_nul(4, '\0');
    no_nul += url;  // the NUL is missing within the stated length
    struct Case {
        const char* name;
        std::string datagram;
        int opcode;  // -1: no answer
        const char* line;
    } cases[] = {
        {"an INVALID is never answered", vtest::icp_message_bytes(vtest::ICP_INVALID, 2, 20, 7, ""), -1,
         "unhandled ICP opcode: ICP_OP_INVALID"},
        {"other opcodes get INVALID", vtest::icp_message_bytes(vtest::ICP_ERR, 2, 20, 7, ""), vtest::ICP_INVALID,
         "unhandled ICP opcode: ICP_OP_ERR"},
        {"a HIT sent to us gets INVALID", vtest::icp_message_bytes(vtest::ICP_HIT, 2, 20, 7, ""), vtest::ICP_INVALID,
         "unhandled ICP opcode: ICP_OP_HIT"},
        {"shorter than a header", std::string(12, '\1'), -1, "ICP packet too short"},
        {"60000 stated, 30 received", vtest::icp_query_bytes(7, "http://a.test/", 2, 60000).substr(0, 30), -1,
         "ICP packet too short"},
        {"stated below the header", vtest::icp_query_bytes(7, url, 2, 8), -1, "ICP packet too short"},
        {"a query without payload", vtest::icp_message_bytes(vtest::ICP_QUERY, 2, 20, 7, ""), vtest::ICP_INVALID,
         "received ICP QUERY with no payload"},
        {"a URL without its NUL",
         vtest::icp_message_bytes(vtest::ICP_QUERY, 2, static_cast<int>(20 + no_nul.size()), 7, no_nul),
         vtest::ICP_INVALID, "received invalid URL in query"},
        // The NUL lies beyond the stated length: what follows it is not read.
        {"a NUL past the stated length", vtest::icp_query_bytes(7, url, 2, static_cast<int>(24 + url.size())),
         vtest::ICP_INVALID, "received invalid URL in query"},
        {"a URL that does not parse", vtest::icp_query_bytes(7, "not-a-url"), vtest::ICP_INVALID,
         "received invalid URL in query"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto m = answer(k.datagram);
        if (k.opcode < 0) {
            EXPECT_FALSE(m);
        } else {
            ASSERT_TRUE(m);
            EXPECT_EQ(m->opcode, k.opcode);
            EXPECT_EQ(m->length, 20);
            EXPECT_EQ(m->reqnum, 7u);
        }
        EXPECT_TRUE(logged(k.line)) << log_text();
        clear_log();
    }
}

TEST(IcpQuery, LayoutAndTheLongestURL) {
    const std::string url = "http://origin.test/a";
    std::string q = icp_query_build(0x01020304, htonl(0x7f000001), htonl(0x7f000002), url);
    IcpMessage m;
    ASSERT_TRUE(vtest::icp_parse(q, m));
    EXPECT_EQ(m.opcode, vtest::ICP_QUERY);
    EXPECT_EQ(m.version, 2);
    EXPECT_EQ(m.length, static_cast<int>(q.size()));
    EXPECT_EQ(q.size(), 20 + 4 + url.size() + 1);
    EXPECT_EQ(m.reqnum, 0x01020304u);
    EXPECT_EQ(m.sender, htonl(0x7f000001));
    EXPECT_EQ(m.requester, htonl(0x7f000002));
    EXPECT_EQ(m.url, url);
    // The 16-bit length bounds the URL: one byte more and no query is made.
    const std::size_t longest = 65535 - 25;
    EXPECT_EQ(icp_query_build(1, 0, 0, "http://a.test/" + std::string(longest - 14, 'x')).size(), 65535u);
    EXPECT_TRUE(icp_query_build(1, 0, 0, "http://a.test/" + std::string(longest - 13, 'x')).empty());
}

TEST(IcpQuery, OpcodeNames) {
    EXPECT_STREQ(icp_opcode_name(0), "ICP_OP_INVALID");
    EXPECT_STREQ(icp_opcode_name(23), "ICP_OP_HIT_OBJ");
    EXPECT_STREQ(icp_opcode_name(5), "ICP_OP_UNKNOWN");
    EXPECT_STREQ(icp_opcode_name(255), "ICP_OP_UNKNOWN");
}

std::string unhex(const std::string& text) {
    if (text == "-") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

TEST(CarpHash, MatchesIndependentlyComputedValues) {
    std::istringstream table(vtest::read_file(vtest::source_path("tests/data/carp_hash.txt")));
    std::string line;
    int rows = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string url, member;
        unsigned modulo = 0;
        unsigned long expected = 0;
        ASSERT_TRUE(fields >> url >> member >> modulo >> expected) << line;
        SCOPED_TRACE(line.substr(0, 80));
        EXPECT_EQ(carp_hash(unhex(url), unhex(member), modulo), expected);
        rows++;
    }
    EXPECT_GT(rows, 0);
}

}  // namespace
