#pragma once
// The status pages of the interface's table (active connections, DNS cache,
// request headers, the log, the upstream pool, statistics, the cache, the
// directory profiles, the URL blacklist search, the category scores of
// hosts, and the pages of parts not in this build), and the
// diagnostic pages that URL commands ask for in place of a response.
//
// Every text from the network, the configuration or a peer is escaped for
// HTML (html_escape); a link target is percent-encoded first. Header values
// that carry credentials or cookies are masked as the error log masks them.
//
// Locks: each page takes only the lock of what it shows, one at a time, and
// copies what it needs before it formats anything: the DNS cache's mutex,
// the pool's mutex, the log buffer's read lock (the lines are copied, then
// matched: a line logged while matching cannot deadlock), the groups'
// mutexes of the statistics. The category page asks the category service
// on a miss with no lock held (the cache's mutex only around each look-up).

#include <string>
#include <string_view>

#include "config/cgi.h"

class Filebuf;
class Stats;
struct CONNECTION_T;

bool interface_page_dnscache(std::string& body, CGIMap& parameters, CONNECTION_T* c);
bool interface_page_headers(std::string& body, CGIMap& parameters, CONNECTION_T* c);
// Parameters: "pattern" (a regular expression the lines must match),
// "size" (the buffer's new capacity, 0..100000; anything else is refused
// with a message), "clear" = "on" (empties the buffer first).
bool interface_page_log(std::string& body, CGIMap& parameters, CONNECTION_T* c);
bool interface_page_pool(std::string& body, CGIMap& parameters, CONNECTION_T* c);
bool interface_page_stats(std::string& body, CGIMap& parameters, CONNECTION_T* c);
bool interface_page_cache(std::string& body, CGIMap& parameters, CONNECTION_T* c);
// Parameters: "upn" (comma-separated login names), "show".
bool interface_page_ldap(std::string& body, CGIMap& parameters, CONNECTION_T* c);
// The URL blacklist search. Parameters: "show" = "true" lists the rows
// (at most 1,000, then "more matches not shown") of the ticked categories
// (a parameter named after each; all of them when "show" is absent) whose
// name matches "domain" and whose path ("/" for a name listed whole)
// matches "file" (regular expressions, caseless; empty: any). Reads the
// section's snapshot, no lock.
bool interface_page_urlbl(std::string& body, CGIMap& parameters, CONNECTION_T* c);
// Parameters: "domain" (a comma-separated list of hosts), "refresh" = "yes"
// (each host's first cached record is removed before it is looked up).
// Shows the 32 scores of each host (zeros when none can be had).
bool interface_page_cprofile(std::string& body, CGIMap& parameters, CONNECTION_T* c);
// Pages whose parts are not in this build: one row saying so.
bool interface_page_prefetch(std::string& body, CGIMap& parameters, CONNECTION_T* c);

// The row that stands for a page whose part is not in this build.
void interface_not_available(std::string& body, const char* what);

// The HTML of every group of `stats`, in order: one small table per group,
// each counter a row (a share shows its percentage of the group's total).
void stats_display(std::string& body, const Stats& stats);

// Diagnostic pages: each sends a complete page of its own (the request's
// header lines and, once it has arrived, the response's; the template
// variables; the active profiles); false when it could not be sent.
// The headers page of the interface's table shows the request's lines as
// received ("Unfiltered") and as the header filter leaves them
// ("Filtered").
bool show_headers(CONNECTION_T* c);
bool show_variables(CONNECTION_T* c);
bool show_profiles(CONNECTION_T* c);
// The response body of the URL command "raw", escaped, in a pre block.
bool show_filebuf(CONNECTION_T* c, const Filebuf& body);
// The "cookies" page: one dialog "Sent cookie" per Cookie line of the
// request (a row per pair) and one "Received cookie" per Set-Cookie line of
// the response (Expires, Domain and Path when given, then a row per pair),
// values escaped.
bool show_cookies(CONNECTION_T* c);
// The pages of the exchange by their URL command ("headers", "cookies",
// "mimeprofiles"), for the exchange to call.
bool show_exchange_page(std::string_view command, CONNECTION_T* c);
