// The web interface in a real browser (headless chromium steered through
// chromedriver by interface_browser.py): the login and every menu link in
// both addressing forms without a JavaScript error, and a page of another
// site that posts to the acting pages by itself and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "http_peers.h"
#include "test_support.h"
#include "tunnel_peers.h"

namespace {

using vtest::ProxyUnderTest;
using vtest::Response;

const std::string HOST = "velostrim.cfg";

std::string interface_access() {
    return vtest::loopback_access_xml("", "", "interface," + std::string(vtest::LOOPBACK_ALLOW), "admin", "s3cret");
}

// The forms another site's page submits as soon as it loads, each into a
// frame of its own: the log page (clear and shrink the buffer), the save
// page, and the editor's delete.
const std::string ATTACK =
    "<!DOCTYPE html><html><head><title>elsewhere</title></head><body>\n"
    "<iframe name=\"f1\"></iframe><iframe name=\"f2\"></iframe><iframe name=\"f3\"></iframe>\n"
    "<form id=\"a\" target=\"f1\" method=\"POST\" action=\"http://velostrim.cfg/log\">"
    "<input name=\"size\" value=\"3\"><input name=\"clear\" value=\"on\"></form>\n"
    "<form id=\"b\" target=\"f2\" method=\"POST\" action=\"http://velostrim.cfg/save\">"
    "<input name=\"filename\" value=\"velostrim.xml\"></form>\n"
    "<form id=\"c\" target=\"f3\" method=\"GET\" action=\"http://velostrim.cfg/config\">"
    "<input name=\"section\" value=\"access\"><input name=\"action\" value=\"delete\"><input name=\"id\" "
    "value=\"0\"></form>\n"
    // "attack done" once each of the three frames shows the interface's
    // answer (its document is then another origin's, which this page may no
    // longer read; a slow machine can take seconds to send the forms), or
    // after 20 s.
    "<script>var done = false;\n"
    "function finish() { if (done) return; done = true; var p = document.createElement('p');\n"
    "p.textContent = 'attack done'; document.body.appendChild(p); }\n"
    "function check() { var n = 0;\n"
    "  for (var f of document.getElementsByTagName('iframe'))\n"
    "    try { void f.contentWindow.location.href; } catch (e) { n++; }\n"
    "  if (n == 3) setTimeout(finish, 300); else if (!done) setTimeout(check, 100); }\n"
    "document.getElementById('a').submit(); document.getElementById('b').submit();\n"
    "document.getElementById('c').submit();\n"
    "setTimeout(check, 100);\n"
    "setTimeout(finish, 20000);</script>\n"
    "</body></html>\n";

Response page(int port, const std::string& path, const std::string& extra = "") {
    return vtest::proxy_request(port, "GET http://" + HOST + path + " HTTP/1.1\r\nHost: " + HOST + "\r\n" + extra +
                                          "\r\n");
}

TEST(InterfaceBrowser, LoginMenuAndACrossSitePageThatChangesNothing) {
    const std::string chromium = vtest::chromium_path();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    const std::string driver = "/usr/bin/chromedriver";
    if (access(driver.c_str(), X_OK) != 0) GTEST_SKIP() << "chromedriver is not installed (scripts/install-deps)";

    vtest::ScriptedOrigin site(vtest::ScriptedOrigin::always(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(ATTACK.size()) +
        "\r\n\r\n" + ATTACK));
    ProxyUnderTest proxy(vtest::general_settings_xml() + interface_access());
    const std::string before = proxy.dir().file("velostrim.xml");
    const std::string config_before = vtest::read_file(before);

    const std::string cmd = "timeout 300 python3 " + vtest::source_path("tests/e2e/interface_browser.py") + " " +
                            driver + " " + chromium + " " + std::to_string(proxy.port()) + " " +
                            std::to_string(site.port()) + " admin s3cret 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
        EXPECT_EQ(pclose(p), 0) << out;
    }
    EXPECT_NE(out.find("BROWSER OK"), std::string::npos) << out;
    EXPECT_NE(out.find("followed http://127.0.0.1:" + std::to_string(proxy.port()) + "/" + HOST + "/cprofile"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("followed http://" + HOST + "/cprofile"), std::string::npos) << out;
    EXPECT_NE(out.find("attack page finished: True"), std::string::npos) << out;

    // Nothing changed: the log buffer keeps its size and its lines, the
    // configuration file and the access entry are as they were.
    const std::string credentials = "username=admin&password=s3cret";
    Response login = vtest::proxy_request(
        proxy.port(), "POST http://" + HOST + "/log HTTP/1.1\r\nHost: " + HOST + "\r\nReferer: http://" + HOST +
                          "/\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(credentials.size()) + "\r\n\r\n" + credentials);
    std::string cookie = login.header("Set-Cookie").value_or("");
    cookie = cookie.substr(0, cookie.find(';'));
    ASSERT_FALSE(cookie.empty()) << login.head;
    EXPECT_NE(login.body.find("name=\"size\" value=\"1000\""), std::string::npos) << login.body;
    // The lines of the browser's visits are still there: never cleared.
    EXPECT_NE(login.body.find("web interface login of admin"), std::string::npos) << login.body;
    Response xml = page(proxy.port(), "/xml", "Cookie: " + cookie + "\r\n");
    EXPECT_NE(xml.body.find("<interfaceuser>admin</interfaceuser>"), std::string::npos) << xml.body.substr(0, 500);
    EXPECT_EQ(vtest::read_file(before), config_before);
    // The other site's forms did arrive, and were refused their parameters.
    const std::string site_at = "127.0.0.1:" + std::to_string(site.port());
    // The browser may still be sending the other site's forms on a busy machine.
    EXPECT_TRUE(proxy.server().wait_output("web interface request from invalid origin (http://" + site_at + ")",
                                          std::chrono::seconds(10)))
        << proxy.error_log();
    EXPECT_TRUE(proxy.server().wait_output("web interface request from invalid referer (http://" + site_at + "/",
                                          std::chrono::seconds(10)))
        << proxy.error_log();
}

}  // namespace
