// Listeners seen from outside: configured and command-line listeners accept
// clients that reach a worker, a port already taken is reported while the
// others serve, SIGHUP closes the listeners, and the shipped files listen on
// their loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string SCHEMA = vtest::source_path("etc/section.xml");

std::string network_config(const std::vector<int>& ports) {
    vtest::SectionXml network("network");
    for (int p : ports) network.entry("listen", {{"comment", "test"}, {"port", p}, {"ip", "127.0.0.1"}});
    return "<?xml version=\"1.0\"?>\n" + vtest::config_document(vtest::loopback_access_xml() + network.xml());
}

// `count` different loopback ports that were free a moment ago: the
// listeners under test are the configured ones, on ports the test names.
std::vector<int> free_ports(std::size_t count) {
    std::vector<int> ports;
    for (int attempt = 0; ports.size() < count && attempt < 100; attempt++) {
        int p = vtest::free_port();
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    EXPECT_EQ(ports.size(), count);
    return ports;
}

// A loopback socket on `port`: connected (listening false) or bound and
// listening. -1 when that fails.
int loopback_socket(int port, bool listening) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = listening ? bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                       : connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc == 0 && listening) rc = listen(fd, 4);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one proxy request on a new connection to `port` and returns the
// status line of the answer ("" on failure or after 10 s).
std::string status_line_from(int port) {
    int fd = loopback_socket(port, false);
    if (fd < 0) return "";
    // A closed port on this host: the proxy answers at once with its page.
    const std::string request = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "";
    }
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return got.substr(0, got.find("\r\n"));
}

TEST(Listen, ConfiguredAndCommandLineListenersServeRequests) {
    vtest::TempDir dir;
    std::vector<int> ports = free_ports(3);
    ASSERT_EQ(ports.size(), 3u);
    int first = ports[0], second = ports[1], extra = ports[2];
    std::string config = dir.write("velostrim.xml", network_config({first, second}));
    vtest::ServerProcess server(
        {"-f", "-c", config, "-s", SCHEMA, "-L", "127.0.0.1:" + std::to_string(extra)});
    for (int port : {extra, first, second}) {
        SCOPED_TRACE(port);
        ASSERT_TRUE(server.wait_output("network: listening on 127.0.0.1:" + std::to_string(port)));
        EXPECT_EQ(status_line_from(port), "HTTP/1.1 503 Connection Failed");
        EXPECT_TRUE(server.wait_output("network: accepted connection from 127.0.0.1 on 127.0.0.1:" +
                                       std::to_string(port)));
    }
    // The command-line listener opens before the configured ones.
    EXPECT_LT(server.out().find("listening on 127.0.0.1:" + std::to_string(extra)),
              server.out().find("listening on 127.0.0.1:" + std::to_string(first)));
    EXPECT_EQ(server.out().find("failed to bind"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

TEST(Listen, PortInUseIsReportedAndOtherListenerServes) {
    vtest::TempDir dir;
    std::vector<int> ports = free_ports(2);
    ASSERT_EQ(ports.size(), 2u);
    int taken = ports[0], free = ports[1];
    int holder = loopback_socket(taken, true);
    ASSERT_GE(holder, 0);
    std::string config = dir.write("velostrim.xml", network_config({taken, free}));
    vtest::ServerProcess server({"-f", "-c", config, "-s", SCHEMA});
    ASSERT_TRUE(server.wait_output("error: network: failed to bind to 127.0.0.1:" + std::to_string(taken)));
    ASSERT_TRUE(server.wait_output("listening on 127.0.0.1:" + std::to_string(free)));
    EXPECT_EQ(status_line_from(free), "HTTP/1.1 503 Connection Failed");
    EXPECT_TRUE(server.running());
    close(holder);
    EXPECT_EQ(server.stop(), 0);
}

TEST(Listen, HangupClosesListenersAndServerKeepsRunning) {
    vtest::TempDir dir;
    int port = vtest::free_port();
    std::string config = dir.write("velostrim.xml", network_config({port}));
    vtest::ServerProcess server({"-f", "-c", config, "-s", SCHEMA});
    ASSERT_TRUE(server.wait_listening(port));
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.wait_output("Received HUP Signal for cleaning cache and closing all FDs"));
    EXPECT_TRUE(vtest::wait_until(
        [port] {
            int fd = loopback_socket(port, false);
            if (fd >= 0) close(fd);
            return fd < 0;
        },
        5s, "the listener to close"));
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
}

TEST(Listen, ShippedConfigurationListensOnLoopback8080) {
    int probe = loopback_socket(8080, true);
    if (probe < 0) GTEST_SKIP() << "port 8080 is in use on this machine";
    close(probe);
    vtest::ServerProcess server({"-f", "-c", vtest::source_path("etc/velostrim.xml"), "-s", SCHEMA});
    ASSERT_TRUE(server.wait_output("running, pid"));
    if (server.out().find("failed to bind to 127.0.0.1:8080") != std::string::npos)
        GTEST_SKIP() << "port 8080 was taken meanwhile";
    EXPECT_NE(server.out().find("network: listening on 127.0.0.1:8080"), std::string::npos);
    EXPECT_EQ(status_line_from(8080), "HTTP/1.1 503 Connection Failed");
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
