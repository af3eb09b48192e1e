// The active-connections page of the web interface.

#include "core/interface_core.h"

#include <ctime>
#include <mutex>
#include <vector>

#include "base/global.h"
#include "config/html.h"
#include "core/clientpool.h"
#include "core/workers.h"

// The parameters and the connection are not read, and the page always succeeds.
bool interface_page_connections(std::string& body, CGIMap&, CONNECTION_T*) {
    struct Slot {
        unsigned clientid;
        std::string ip, url, method;
        int request;
        time_t since;
    };
    std::vector<Slot> slots;
    {
        // The rows are copied under threadlistlock so the HTML is built after the lock is
        // released.
        std::lock_guard<std::mutex> guard(threadlistlock);
        for (const THREAD_SLOT& t : threads)
            if (t.state == THREAD_CLIENT || t.state == THREAD_PREFETCH)
                slots.push_back({t.clientid, t.ip, t.url, t.method, t.request, t.released});
    }
    // Read once, so every row's age is measured from the same instant.
    const time_t now = time(nullptr);
    body += "<table class=\"list\">\n<tr><td class=\"listhead\" align=\"center\" colspan=\"6\">Transferring</td></tr>\n"
            "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td><td>URL</td>"
            "<td>Age</td></tr>\n";
    std::size_t i = 0;
    for (const Slot& s : slots) {
        // Rows alternate between the even and odd classes, starting with even.
        body += i++ % 2 == 0 ? "<tr class=\"listeven\"><td>" : "<tr class=\"listodd\"><td>";
        body += std::to_string(s.clientid) + "</td><td>";
        html_escape_append(body, s.ip);
        body += "</td><td>" + std::to_string(s.request) + "</td><td>";
        html_escape_append(body, s.method.empty() ? std::string("NONE") : s.method);
        body += "</td><td>";
        html_escape_append(body, s.url.empty() ? std::string("NONE") : s.url);
        // Age is the number of seconds since the slot's released time.
        body += "</td><td>" + std::to_string(now - s.since) + "</td></tr>\n";
    }
    body += "</table>\n<p>Total Active Connections: " + std::to_string(slots.size()) + "</p>\n";
    // The client pool's own listing follows the table, only when the global record and its pool
    // exist.
    if (global && global->clientpool) global->clientpool->show_connections(body);
    return true;
}
