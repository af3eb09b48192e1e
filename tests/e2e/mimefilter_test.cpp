// The MIME filter seen from outside: the real server between a raw client
// and nginx, configured as an administrator would: a type refused and
// others passed, answers with nothing to filter passing a white list, the
// "mime" page, a refusal on a cache hit that leaves the copy to another
// profile, and the same verdicts as squid's rep_mime_type for the same
// rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "http_peers.h"
#include "test_support.h"
#include "tunnel_peers.h"

namespace {

using namespace std::chrono_literals;

const std::string EXE_TYPE = "application/x-msdownload";
const std::string EXE = std::string("MZ\x90\0\x03", 5) + "exe-bytes";
const std::string TEXT = "plain text\n";
const std::string HTML = "<html>page</html>\n";

// nginx serving /x.exe with the type of a Windows program, text and HTML
// with a charset parameter (as nginx's "charset" adds it), and the cache
// tests' locations.
std::string nginx_types() {
    return "    types { application/x-msdownload exe; text/plain txt; text/html html; application/octet-stream bin; }\n"
           "    charset utf-8;\n" +
           vtest::NginxOrigin::cache_locations();
}

#define NEED_NGINX()                                                          \
    if (!vtest::nginx_available()) GTEST_SKIP() << "nginx is not installed"; \
    vtest::NginxOrigin nginx(nginx_types());                                  \
    ASSERT_TRUE(nginx.started());                                             \
    nginx.put("x.exe", EXE);                                                  \
    nginx.put("x.txt", TEXT);                                                 \
    nginx.put("x.bin", TEXT);                                                 \
    nginx.put("page.html", HTML)

struct Entry {
    std::string mime{};
    std::string profiles{};
    std::string template_name{};
    std::string comment = "entry";
};

std::string mime_xml(bool allowfirst, const std::vector<Entry>& allow, const std::vector<Entry>& deny) {
    vtest::SectionXml x("mime-filtering");
    x.set({{"enabled", true}, {"allowfirst", allowfirst}});
    for (const auto& [kind, list] : {std::pair{"allow", &allow}, std::pair{"deny", &deny}})
        for (const Entry& e : *list)
            x.entry(kind, {{"comment", e.comment},
                           {"profiles", e.profiles},
                           {"mime", e.mime},
                           {"template", e.template_name}});
    return x.xml();
}

std::string get(const std::string& url, const std::string& method = "GET", const std::string& lines = "") {
    std::string authority = url.substr(url.find("://") + 3);
    authority = authority.substr(0, authority.find('/'));
    return method + " " + url + " HTTP/1.1\r\nHost: " + authority + "\r\n" + lines + "\r\n";
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

bool refused(const vtest::Response& r) { return r.status == 200 && r.header("X-Template") == "blocked"; }

// The fields of the last native record once there are `n`.
std::vector<std::string> native_record(vtest::ProxyUnderTest& p, std::size_t n) {
    std::vector<std::string> records = p.wait_records(n);
    if (records.size() < n) return {};
    return vtest::log_record_fields(records[n - 1]).value_or(std::vector<std::string>{});
}

std::string extended_record(vtest::ProxyUnderTest& p, std::size_t n) {
    p.wait_records(n);
    std::vector<std::string> records = p.records("extended.log");
    return records.size() >= n ? records[n - 1] : "";
}

// What a client sees of a refused response, and the records of it.
void expect_refused(vtest::ProxyUnderTest& p, const vtest::Response& r, std::size_t record) {
    EXPECT_TRUE(refused(r)) << r.head;
    EXPECT_FALSE(has(r.body, "exe-bytes")) << "the refused body went out";
    std::vector<std::string> native = native_record(p, record);
    ASSERT_EQ(native.size(), 10u);
    EXPECT_EQ(native[3], "TCP_DENIED/403");
    EXPECT_EQ(native[8], "DIRECT/velostrim");
    EXPECT_EQ(native[9], EXE_TYPE);
    EXPECT_TRUE(has(extended_record(p, record), "\"mime-filter " + EXE_TYPE + "\"")) << extended_record(p, record);
}

// A request from the client address `source` on a fresh connection.
vtest::Response request_from(const std::string& source, int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    vtest::Conn conn(fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "no connection from " << source;
        return {};
    }
    conn.send(request);
    return vtest::read_response(conn, false, 20s);
}

TEST(MimeFilter, ADenyEntryRefusesItsTypeAndPassesTheOthers) {
    NEED_NGINX();
    vtest::ProxyUnderTest p(vtest::loopback_access_xml() + vtest::general_settings_xml() +
                            mime_xml(false, {}, {{.mime = "^application/x-msdownload$"}}));
    // One kept-alive client connection: a refusal answers with a page and
    // the connection goes on.
    std::unique_ptr<vtest::Conn> conn = vtest::connect_local(p.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(get(nginx.url("/x.exe"))));
    expect_refused(p, vtest::read_response(*conn), 1);
    const std::string errors = p.error_log();
    EXPECT_TRUE(has(errors, "blocked: mime-type " + EXE_TYPE + " from 127.0.0.1/x.exe")) << errors;
    EXPECT_TRUE(has(errors, "blocked: [IP: 127.0.0.1] " + EXE_TYPE)) << errors;

    ASSERT_TRUE(conn->send(get(nginx.url("/x.txt"))));
    vtest::Response text = vtest::read_response(*conn);
    EXPECT_EQ(text.status, 200) << text.head;
    EXPECT_EQ(text.body, TEXT);
    EXPECT_EQ(text.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(native_record(p, 2).at(3), "TCP_MISS/200");
}

// A refusal whose page does not exist answers with a bare 403 and closes
// the connection: the client is not left waiting for an answer.
TEST(MimeFilter, WithoutItsPageTheRefusalClosesTheConnection) {
    NEED_NGINX();
    vtest::ProxyUnderTest p(vtest::loopback_access_xml() + vtest::general_settings_xml() +
                            mime_xml(false, {}, {{.mime = "x-msdownload", .template_name = "no-such-page"}}));
    std::unique_ptr<vtest::Conn> conn = vtest::connect_local(p.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(get(nginx.url("/x.exe"))));
    vtest::Response r = vtest::read_response(*conn);
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_EQ(r.header("Connection"), "close") << r.head;
    EXPECT_TRUE(conn->closed_within(5s));
    EXPECT_EQ(native_record(p, 1).at(3), "TCP_DENIED/403");
}

// A white list of one type lets through what has nothing to filter: the
// answer to HEAD, a 304, a redirect announcing Content-Length: 0, a 204.
TEST(MimeFilter, AnswersWithNothingToFilterPassAWhiteList) {
    NEED_NGINX();
    const time_t mtime = 1700000000;
    nginx.touch("x.bin", mtime);
    char date[64];
    struct tm tm {};
    gmtime_r(&mtime, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    vtest::ScriptedOrigin scripted([](vtest::ScriptedOrigin& o, vtest::Conn& conn, int) {
        while (std::optional<std::string> raw = o.read_request(conn))
            conn.send(has(*raw, " /moved ")
                          ? "HTTP/1.1 302 Found\r\nLocation: /page.html\r\nContent-Length: 0\r\n\r\n"
                          : "HTTP/1.1 204 No Content\r\n\r\n");
    });
    const std::string scripted_at = "http://127.0.0.1:" + std::to_string(scripted.port());
    vtest::ProxyUnderTest p(vtest::loopback_access_xml() + vtest::general_settings_xml() +
                            mime_xml(true, {{.mime = "^text/html$"}}, {}));

    auto send = [&](const std::string& request, bool head_only) {
        std::unique_ptr<vtest::Conn> conn = vtest::connect_local(p.port());
        EXPECT_TRUE(conn);
        if (!conn) return vtest::Response{};
        conn->send(request);
        return vtest::read_response(*conn, head_only);
    };
    // The list blocks what it does not name, and names the type before its
    // parameters.
    EXPECT_TRUE(refused(send(get(nginx.url("/x.bin")), false)));
    vtest::Response page = send(get(nginx.url("/page.html")), false);
    EXPECT_EQ(page.body, HTML) << page.head;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");

    vtest::Response head = send(get(nginx.url("/x.bin"), "HEAD"), true);
    EXPECT_EQ(head.status, 200) << head.head;
    EXPECT_FALSE(head.header("X-Template")) << head.head;
    EXPECT_EQ(head.header("Content-Type"), "application/octet-stream");

    const std::string since = std::string("If-Modified-Since: ") + date + "\r\n";
    vtest::Response not_modified = send(get(nginx.url("/x.bin"), "GET", since), true);
    EXPECT_EQ(not_modified.status, 304) << not_modified.head;

    vtest::Response moved = send(get(scripted_at + "/moved"), false);
    EXPECT_EQ(moved.status, 302) << moved.head;
    EXPECT_EQ(moved.header("Location"), "/page.html") << moved.head;
    EXPECT_EQ(send(get(scripted_at + "/empty"), true).status, 204);
    EXPECT_FALSE(has(p.error_log(), "blocked: mime-type (none)")) << p.error_log();
}

TEST(MimeFilter, TheMimeCommandShowsTheDecidingEntry) {
    NEED_NGINX();
    const std::string at = "127.0.0.1:" + std::to_string(nginx.port());
    struct Case {
        const char* name;
        std::string config;
        std::string path;
        std::string shows;
    } cases[] = {
        {"the deciding entry", mime_xml(false, {}, {{.mime = "^application/x-msdownload$", .comment = "no programs"}}),
         "/x.exe", "<td>^application/x-msdownload$</td>"},
        {"nothing decides", mime_xml(false, {}, {{.mime = "^application/x-msdownload$"}}), "/x.txt", "<td>None</td>"},
        {"the default entry", mime_xml(true, {}, {}), "/x.txt", "<td>Global Policy</td>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::ProxyUnderTest p(vtest::loopback_access_xml() + vtest::general_settings_xml() + c.config);
        vtest::Response r = vtest::proxy_request(p.port(), get("http://xx--mime." + at + c.path));
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_FALSE(r.header("X-Template")) << r.head;
        EXPECT_TRUE(has(r.body, "MIME filter match for 127.0.0.1" + c.path)) << r.body;
        EXPECT_TRUE(has(r.body, c.shows)) << r.body;
        EXPECT_FALSE(has(r.body, "exe-bytes") || has(r.body, TEXT)) << "the response went out";
    }
}

// Profile b may not have programs, profile a may. b's refusal of a copy a
// fetched leaves the copy in the cache: a keeps its hit, and b is refused
// the hit as it was the fresh response.
TEST(MimeFilter, ARefusedCacheHitStaysForAnotherProfile) {
    NEED_NGINX();
    nginx.put("cache/x.exe", EXE);
    const std::string url = nginx.url("/cache/x.exe");
    const std::string access = vtest::SectionXml("access")
                                   .entry("allow", {{"comment", "a"},
                                                    {"ipranges", "127.0.0.1"},
                                                    {"allow", vtest::LOOPBACK_ALLOW},
                                                    {"profiles", "a"}})
                                   .entry("allow", {{"comment", "b"},
                                                    {"ipranges", "127.0.0.2"},
                                                    {"allow", vtest::LOOPBACK_ALLOW},
                                                    {"profiles", "b"}})
                                   .xml();
    const std::string cache = vtest::SectionXml("cache")
                                  .set("enabled", true)
                                  .entry("refresh", {{"cache", true}, {"default", 3600}})
                                  .xml();
    vtest::ProxyUnderTest p(access + vtest::general_settings_xml() + cache +
                            mime_xml(false, {}, {{.mime = "^application/x-msdownload$", .profiles = "b"}}));
    auto origin_saw = [&](int n) {
        return vtest::wait_until([&] { return nginx.requests_for("/cache/x.exe") == n; }, 5s,
                                 std::to_string(n) + " requests in nginx's log");
    };
    std::size_t records = 0;

    // b, fresh: refused; the copy it was writing goes.
    expect_refused(p, request_from("127.0.0.2", p.port(), get(url)), ++records);
    EXPECT_TRUE(origin_saw(1));
    // a: fetched again, and kept.
    vtest::Response a = request_from("127.0.0.1", p.port(), get(url));
    EXPECT_EQ(a.body, EXE) << a.head;
    EXPECT_EQ(native_record(p, ++records).at(3), "TCP_MISS/200");
    EXPECT_TRUE(origin_saw(2));
    // The copy is complete once a's worker has finished it.
    const std::string cache_page = "http://xx--cache." + url.substr(std::string("http://").size());
    ASSERT_TRUE(vtest::wait_until(
        [&] {
            const std::string body = request_from("127.0.0.1", p.port(), get(cache_page)).body;
            ++records;
            return has(body, "CACHE_MEM") && !has(body, "CACHE_WRITING");
        },
        10s, "a complete copy"));

    // b, from the cache: refused as the fresh response was.
    expect_refused(p, request_from("127.0.0.2", p.port(), get(url)), ++records);
    // a still has its hit; the origin was asked nothing more.
    vtest::Response again = request_from("127.0.0.1", p.port(), get(url));
    EXPECT_EQ(again.body, EXE) << again.head;
    EXPECT_TRUE(has(again.header("X-Cache").value_or(""), "HIT")) << again.head;
    EXPECT_TRUE(has(native_record(p, ++records).at(3), "HIT/200"));
    EXPECT_EQ(nginx.requests_for("/cache/x.exe"), 2);
}

// squid with the same rules (rep_mime_type in http_reply_access), in front
// of the same nginx. squid matches the whole Content-Type value, parameters
// included, where this filter matches the type before them: the rules here
// are ones both read alike.
class ReplySquid {
public:
    explicit ReplySquid(const std::string& rules) {
        if (!vtest::squid_available()) return;
        chmod(dir_.path().c_str(), 0777);  // squid's worker runs as "proxy"
        port_ = vtest::free_port();
        const std::string& d = dir_.path();
        dir_.write("squid.conf",
                   "http_port 127.0.0.1:" + std::to_string(port_) + "\n" + rules +
                       "http_access allow localhost\nhttp_access deny all\ncache deny all\ncache_mem 8 MB\n"
                       "access_log stdio:" + d + "/access.log\ncache_store_log none\ncache_log " + d +
                       "/cache.log\npid_filename " + d + "/squid.pid\ncoredump_dir " + d +
                       "\ncache_effective_user proxy\nshutdown_lifetime 0 seconds\npinger_enable off\n"
                       "dns_nameservers 127.0.0.1\ndns_timeout 3 seconds\nvisible_hostname test-peer\n");
        daemon_.emplace(vtest::squid_options(d));
        started_ = static_cast<bool>(
            daemon_->start_ready([this] { return vtest::connect_local(port_) != nullptr; }, 20s, "accepting"));
    }
    bool started() const { return started_; }
    int port() const { return port_; }

private:
    vtest::TempDir dir_;
    int port_ = 0;
    std::optional<vtest::Daemon> daemon_;
    bool started_ = false;
};

TEST(MimeFilter, SameVerdictsAsSquid) {
    if (!vtest::squid_available()) GTEST_SKIP() << "squid is not installed";
    NEED_NGINX();
    struct Case {
        const char* name;
        std::string config;
        std::string squid_rules;
    } cases[] = {
        {"a black list",
         mime_xml(false, {}, {{.mime = "^application/x-msdownload$"}, {.mime = "^text/plain"}}),
         "acl refused rep_mime_type -i ^application/x-msdownload$\nacl refused rep_mime_type -i ^text/plain\n"
         "http_reply_access deny refused\nhttp_reply_access allow all\n"},
        {"a white list",
         mime_xml(true, {{.mime = "^text/"}}, {{.mime = "^text/plain"}}),
         "acl text rep_mime_type -i ^text/\nacl plain rep_mime_type -i ^text/plain\n"
         "http_reply_access deny plain\nhttp_reply_access allow text\nhttp_reply_access deny all\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplySquid squid(c.squid_rules);
        ASSERT_TRUE(squid.started());
        vtest::ProxyUnderTest p(vtest::loopback_access_xml() + vtest::general_settings_xml() + c.config);
        int refusals = 0;
        for (const char* path : {"/x.exe", "/x.txt", "/page.html", "/x.bin"}) {
            SCOPED_TRACE(path);
            const std::string request = get(nginx.url(path));
            vtest::Response theirs = vtest::proxy_request(squid.port(), request);
            vtest::Response ours = vtest::proxy_request(p.port(), request);
            ASSERT_TRUE(theirs.status == 200 || theirs.status == 403) << theirs.head;
            EXPECT_EQ(refused(ours), theirs.status == 403) << ours.head << theirs.head;
            refusals += theirs.status == 403;
        }
        // Both lists refuse some and pass some.
        EXPECT_GT(refusals, 0);
        EXPECT_LT(refusals, 4);
    }
}

}  // namespace
