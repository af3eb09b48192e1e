// Prefetching without a network: which targets are refused (a table of
// URLs and addresses), how a value of a page becomes a URL, which request
// lines a prefetch carries, the queue's limits, and a followed page that
// queues what its rules name.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "cache/prefetch.h"
#include "config/values.h"
#include "http/header.h"
#include "http/html_stream.h"
#include "http/misc.h"
#include "log_capture.h"
#include "section_support.h"

namespace {

uint32_t address(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

TEST(PrefetchTargets, RefusesSchemesUserInformationAndTheInterfaceHost) {
    struct Case {
        const char* url;
        bool refused;
    } cases[] = {
        {"http://www.example.com/a.gif", false},
        {"https://www.example.com/a.gif", false},
        {"ftp://ftp.example.com/pub/a.gif", false},
        {"gopher://www.example.com/", true},
        {"file://localhost/etc/passwd", true},
        {"http://user:secret@www.example.com/a.gif", true},
        {"http://velostrim.cfg/config", true},
        {"http://VELOSTRIM.CFG./config", true},
        {"http://[::1]:8080/", true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<URL> url = url_parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(prefetch_url_refusal(*url) != nullptr, c.refused) << c.url;
    }
    // "javascript:" and the like never become a fetchable URL.
    URL page;
    page.proto = "http";
    page.host = "www.example.com";
    page.port = 80;
    page.file = "/";
    for (const char* value : {"javascript:alert(1)", "data:image/gif;base64,AAAA", "mailto:x@example.com"}) {
        std::unique_ptr<URL> url = prefetch_resolve(value, page);
        EXPECT_TRUE(!url || prefetch_url_refusal(*url) != nullptr) << value;
    }
}

TEST(PrefetchTargets, RefusesInternalAddressesUnlessAllowed) {
    const IpRangeList none;
    const IpRangeList allowed("127.0.0.1,10.0.0.0-10.255.255.255");
    struct Case {
        const char* address;
        bool refused;
        bool refused_with_allow;
    } cases[] = {
        {"93.184.216.34", false, false},  {"127.0.0.1", true, false},      {"127.1.2.3", true, true},
        {"10.1.2.3", true, false},        {"172.16.0.1", true, true},      {"172.31.255.255", true, true},
        {"172.32.0.1", false, false},     {"192.168.1.1", true, true},     {"169.254.169.254", true, true},
        {"100.64.0.1", true, true},       {"224.0.0.251", true, true},     {"239.255.255.250", true, true},
        {"0.0.0.0", true, true},          {"255.255.255.255", true, true}, {"8.8.8.8", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prefetch_address_refusal(address(c.address), none) != nullptr, c.refused) << c.address;
        EXPECT_EQ(prefetch_address_refusal(address(c.address), allowed) != nullptr, c.refused_with_allow)
            << c.address;
    }
    // Literal hosts go through the same test.
    std::unique_ptr<URL> url = url_parse("http://10.1.2.3/x.gif");
    ASSERT_TRUE(url);
    EXPECT_NE(prefetch_target_refusal(*url, none), nullptr);
    url = url_parse("http://127.0.0.1:1/x.gif");
    ASSERT_TRUE(url);
    EXPECT_NE(prefetch_target_refusal(*url, none), nullptr);
    EXPECT_EQ(prefetch_target_refusal(*url, allowed), nullptr);
}

TEST(PrefetchTargets, ResolvesValuesAgainstThePage) {
    URL page;
    page.proto = "http";
    page.host = "www.example.com";
    page.port = 8080;
    page.file = "/a/b.html?q=/x/";
    struct Case {
        const char* value;
        const char* url;  // null: no URL
    } cases[] = {
        {"c.gif", "http://www.example.com:8080/a/c.gif"},
        {"/top.gif", "http://www.example.com:8080/top.gif"},
        {" d.gif ", "http://www.example.com:8080/a/d.gif"},
        {"http://other.example.com/e.gif", "http://other.example.com:80/e.gif"},
        {"//cdn.example.com/f.gif", "http://cdn.example.com:80/f.gif"},
        {"g.gif#part", "http://www.example.com:8080/a/g.gif"},
        {"h.gif?x=1:2", "http://www.example.com:8080/a/h.gif?x=1:2"},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::unique_ptr<URL> url = prefetch_resolve(c.value, page);
        ASSERT_EQ(url != nullptr, c.url != nullptr) << c.value;
        if (url) {
            EXPECT_EQ(url_create(*url), c.url) << c.value;
        }
    }
}

TEST(PrefetchTargets, CarriesNoCredentialsOrCookies) {
    std::unique_ptr<HEADER> r = http_header_parse_request(
        "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: Browser/1.0\r\n"
        "Accept: image/*\r\nAccept-Language: de\r\nAccept-Encoding: br\r\nCookie: session=1\r\n"
        "Authorization: Basic dXNlcjpwdw==\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"
        "X-Other: y\r\n\r\n");
    ASSERT_TRUE(r);
    std::vector<std::string> names;
    for (const HTTP_HEADER& h : prefetch_headers(*r)) names.push_back(h.name + ": " + h.value);
    EXPECT_EQ(names, (std::vector<std::string>{"User-Agent: Browser/1.0", "Accept: image/*", "Accept-Language: de"}));
}

class PrefetchQueue : public vtest::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        section_.make(prefetch_section);
    }
    void TearDown() override {
        section_.reset();
        LogCaptureTest::TearDown();
    }
    void configure(int queuesize, int hostlimit, int depth = 1) {
        vtest::configure(*section_, vtest::SectionXml("prefetch")
                                        .set({{"enabled", true}, {"queuesize", queuesize}, {"hostlimit", hostlimit}})
                                        .entry("rule", {{"tag", "img"}, {"attribute", "src"}, {"depth", depth}})
                                        .xml());
    }
    static PrefetchItem item(const std::string& url) {
        PrefetchItem i;
        i.url = url;
        return i;
    }
    std::vector<std::string> queued() const {
        std::vector<std::string> out;
        for (const PrefetchItem& i : section_->queue_list()) out.push_back(i.url);
        return out;
    }
    vtest::ScopedSection<PrefetchSection> section_;
};

TEST_F(PrefetchQueue, HoldsEachUrlOnceWithinItsLimits) {
    configure(3, 2);
    EXPECT_TRUE(section_->queue_add(item("http://a.test:80/1.gif")));
    EXPECT_FALSE(section_->queue_add(item("http://a.test:80/1.gif")));
    EXPECT_TRUE(section_->queue_add(item("http://a.test:80/2.gif")));
    EXPECT_FALSE(section_->queue_add(item("http://a.test:80/3.gif")));
    EXPECT_TRUE(logged("max hostlimit: 2 cannot add this request into prefetch queue")) << log_text();
    EXPECT_TRUE(section_->queue_add(item("http://b.test:80/1.gif")));
    EXPECT_FALSE(section_->queue_add(item("http://c.test:80/1.gif")));
    EXPECT_TRUE(logged("max quesize: 3 cannot add this request into prefetch queue")) << log_text();

    std::optional<PrefetchItem> first = section_->queue_take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->url, "http://a.test:80/1.gif");
    // Taken, it frees its place and its host's; while it is fetched it is
    // not queued again.
    EXPECT_FALSE(section_->queue_add(item("http://a.test:80/1.gif")));
    EXPECT_TRUE(section_->queue_add(item("http://a.test:80/3.gif")));
    section_->queue_done("http://a.test:80/1.gif");
    EXPECT_EQ(queued(), (std::vector<std::string>{"http://a.test:80/2.gif", "http://b.test:80/1.gif",
                                                  "http://a.test:80/3.gif"}));
    section_->stop();
    EXPECT_FALSE(section_->queue_take());
}

TEST_F(PrefetchQueue, AFollowedPageQueuesWhatItsRulesName) {
    auto page = [](uint32_t level, const std::string& type, const std::string& body) {
        auto c = std::make_unique<CONNECTION_T>();
        c->prefetch_level = level;
        c->request = http_header_parse_request(
            "GET http://www.example.com/a/b.html HTTP/1.1\r\nHost: www.example.com\r\nCookie: s=1\r\n\r\n");
        auto response = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n\r\n");
        c->response = response.get();
        prefetch_setup(c.get());
        if (c->prefetch_stream) c->prefetch_stream->Add(body.data(), body.size());
        html_stream_free(c.get());
        c->response = nullptr;
    };
    configure(100, 0, 1);
    page(0, "text/html; charset=utf-8",
         "<img src=c.gif><!-- <img src=hidden.gif> --><img src=\"/d.gif\"><img src=\"javascript:x()\">"
         "<img src=\"http://u:p@www.example.com/e.gif\"><img src=\"x\nforged: line\">");
    EXPECT_EQ(queued(), (std::vector<std::string>{"http://www.example.com:80/a/c.gif", "http://www.example.com:80/d.gif"}));
    EXPECT_TRUE(logged("javascript:x()")) << log_text();
    EXPECT_TRUE(logged("user information")) << log_text();
    EXPECT_FALSE(logged("u:p@")) << log_text();
    EXPECT_TRUE(logged("x\\x0aforged: line")) << log_text();
    for (const PrefetchItem& i : section_->queue_list()) {
        EXPECT_EQ(i.level, 1u);
        for (const HTTP_HEADER& h : i.headers) EXPECT_NE(h.name, "Cookie");
    }

    // Not HTML, or a page fetched at the rule's depth: nothing more.
    page(0, "text/plain", "<img src=plain.gif>");
    page(1, "text/html", "<img src=deeper.gif>");
    EXPECT_EQ(section_->queue_list().size(), 2u);
}

}  // namespace
