// The DNS blacklist: the domain derivation, the listing test, the request
// check with its refusal, and the look-up helper the section owns.
//
// Owns: the section's settings (an immutable snapshot, replaced whole by
// update()), its DnsQuery (its caches of blacklist answers) and the
// process-wide section pointer (written once at start-up).

#include "policy/dnsbl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/connection.h"
#include "http/pages.h"
#include "http/record.h"
#include "log/log.h"

DnsblSection* dnsbl_section = nullptr;

namespace {

enum : std::size_t { G_ENABLED, G_TEMPLATE, G_ZONE, G_ANSWERS };
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_TEMPLATE, "template", Field::STRING},
    {G_ZONE, "zone", Field::STRING},
    {G_ANSWERS, "answers", Field::IP_RANGE_LIST},
};
static_assert(fields_ordered(GLOBAL_FIELDS));

// The section's processors (see PROCESSOR_ORDER for where they run).
constexpr ProcessorSpec DNSBL_PROCESSORS[] = {{dnsbl_reqcheck, PROC_REQCHECK}};

// The look-up helper's settings: answers kept as long as the DNS cache
// keeps names (360 s), listed or not; one attempt of one second, so a
// blacklist that does not answer costs a request at most that; a failure
// kept ten seconds, so a blacklist that is down is asked again soon but
// not by every request.
DnsQuery::Options query_options() {
    DnsQuery::Options o;
    o.timeout = 1;
    o.cache_entries = 16384;
    o.positive_ttl = 360;
    o.negative_ttl = 360;
    o.failure_ttl = 10;
    return o;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

constexpr uint32_t LOOPBACK_LOW = 0x7f000000u;   // 127.0.0.0
constexpr uint32_t LOOPBACK_HIGH = 0x7fffffffu;  // 127.255.255.255

}  // namespace

std::string dnsbl_domain(std::string_view host) {
    std::string name = lower(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.back() == '.') return {};
    if (name.find(':') != std::string::npos) return {};
    in_addr literal{};
    if (inet_pton(AF_INET, name.c_str(), &literal) == 1) return name;
    const std::size_t last = name.rfind('.');
    if (last == std::string::npos || last == 0) return name;
    const std::size_t second = name.rfind('.', last - 1);
    return second == std::string::npos ? name : name.substr(second + 1);
}

std::string DnsblConfig::query_name(std::string_view host) const {
    std::string domain = dnsbl_domain(host);
    if (domain.empty() || zone.empty()) return {};
    std::string name = domain + "." + zone;
    return dns_name_valid(name) ? name : std::string();
}

bool DnsblConfig::listed(in_addr address) const {
    return !answers.empty() && answers.has(static_cast<uint32_t>(ntohl(address.s_addr)));
}

bool DnsblConfig::ranges_outside_loopback() const {
    return std::any_of(answers.begin(), answers.end(), [](const IpRange& r) {
        return r.low <= r.high && (r.low < LOOPBACK_LOW || r.high > LOOPBACK_HIGH);
    });
}

DnsblSection::DnsblSection()
    : Section("dnsbl", 0),
      query_(std::make_unique<DnsQuery>(query_options())),
      registration_(name_get(), DNSBL_PROCESSORS) {
    globals_expect(GLOBAL_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

DnsblSection::~DnsblSection() = default;

void DnsblSection::update() {
    auto config = std::make_shared<DnsblConfig>();
    config->template_name = globals[G_TEMPLATE].text;
    std::string zone = lower(globals[G_ZONE].text);
    const std::size_t start = zone.find_first_not_of('.');
    const std::size_t end = zone.find_last_not_of('.');
    config->zone = start == std::string::npos ? std::string() : zone.substr(start, end - start + 1);
    config->answers = globals[G_ANSWERS].ip_ranges;
    // Only exactly 1 turns the check on.
    config->active = globals[G_ENABLED].int_value == 1 && !config->zone.empty() && !config->answers.empty();

    if (config->ranges_outside_loopback())
        putlog(LOG_WARNING | LOG_DNSBL, "answer ranges %s reach outside 127.0.0.0/8: is that a listing?",
               config->answers.source.c_str());
    const std::shared_ptr<const DnsblConfig> old = config_.get();
    // Answers of another zone, or read against other ranges, are not kept.
    if (old->zone != config->zone || old->answers.source != config->answers.source) query_->clear();
    config_.replace(std::move(config));
}

void DnsblSection::failure_line(const std::string& name, DnsStatus status) {
    const time_t now = time(nullptr);
    time_t last = last_failure_line_.load(std::memory_order_relaxed);
    if ((last != 0 && now - last < 60 && now >= last) ||
        !last_failure_line_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        failures_unlogged_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint64_t more = failures_unlogged_.exchange(0, std::memory_order_relaxed);
    if (more == 0)
        putlog(LOG_WARNING | LOG_DNSBL, "look-up of %s: %s, request passed", name.c_str(), dns_status_name(status));
    else
        putlog(LOG_WARNING | LOG_DNSBL, "look-up of %s: %s, request passed (%llu failed look-ups since the last line)",
               name.c_str(), dns_status_name(status), static_cast<unsigned long long>(more));
}

bool DnsblSection::check_and_block(CONNECTION_T* c) {
    if (c->bypass & BYPASS_DNSBL) return false;
    // No section lock from here on: the look-up waits on the network.
    const std::shared_ptr<const DnsblConfig> config = config_.get();
    if (!config->active) return false;
    const std::string& host = request_host(c);
    const std::string name = config->query_name(host);
    if (name.empty()) return false;

    const DnsAnswer answer = query_->lookup_a(name);
    if (answer.status == DnsStatus::failed) {
        failure_line(name, answer.status);
        return false;
    }
    if (answer.status != DnsStatus::found || answer.addresses.empty()) return false;
    const in_addr first = answer.addresses.front();
    if (!config->listed(first)) return false;

    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &first, text, sizeof text);
    putlog(LOG_DNSBL, "domain %s is blacklisted", host.c_str());
    c->variables["DNSBL_IP"] = text;
    const std::string page = config->template_name.empty() ? std::string("blocked") : config->template_name;
    refuse(c, {.page = page, .filter = "DNS BlackList", .log_filter = "DNSBL", .log_reason = text});
    return true;
}

int dnsbl_reqcheck(CONNECTION_T* c, Filebuf*) {
    if (isthis_interface_request(c)) return 0;
    return dnsbl_section && dnsbl_section->check_and_block(c) ? 1 : 0;
}
