// The active-connections page: one row per slot serving a client, its
// method and URL escaped ("NONE" when unset), and the total.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/settings.h"
#include "config/cgi.h"
#include "core/interface_core.h"
#include "core/workers.h"

namespace {

TEST(ConnectionsPage, ShowsServingSlotsEscaped) {
    threads_init();
    ASSERT_GE(threads.size(), 3u);
    {
        std::lock_guard<std::mutex> guard(threadlistlock);
        threads[1].state = THREAD_CLIENT;
        threads[1].clientid = 41;
        threads[1].ip = "127.0.0.1";
        threads[1].method = "<GET>";
        threads[1].url = "http://h/<script>";
        threads[2].state = THREAD_CLIENT;
        threads[2].clientid = 42;
    }
    std::string body;
    CGIMap none;
    EXPECT_TRUE(interface_page_connections(body, none, nullptr));
    {
        std::lock_guard<std::mutex> guard(threadlistlock);
        for (std::size_t i = 1; i < 3; i++) {
            threads[i].state = THREAD_FREE;
            threads[i].method.clear();
            threads[i].url.clear();
        }
    }
    EXPECT_NE(body.find("<td>41</td><td>127.0.0.1</td>"), std::string::npos) << body;
    EXPECT_NE(body.find("&lt;GET&gt;</td><td>http://h/&lt;script&gt;</td>"), std::string::npos) << body;
    EXPECT_NE(body.find("<td>NONE</td><td>NONE</td>"), std::string::npos) << body;
    EXPECT_NE(body.find("Total Active Connections: 2"), std::string::npos) << body;
    EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
}

}  // namespace
