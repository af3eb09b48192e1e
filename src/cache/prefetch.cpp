// Prefetching: the section and its rules, the target checks, the page
// follower installed in the exchange, and the queue.
//
// Owns: the rules (an immutable snapshot, replaced whole by update()), the
// queue with its set of queued URLs and per-host counts (under the section
// mutex), and the process-wide section pointer (written once at start-up).

#include "cache/prefetch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <functional>
#include <mutex>

#include "base/connection.h"
#include "base/version.h"
#include "cache/cache.h"
#include "http/html_stream.h"
#include "http/misc.h"
#include "log/compat.h"
#include "log/log.h"
#include "net/network.h"

PrefetchSection* prefetch_section = nullptr;

namespace {

// Field positions of an entry, and of the globals, with the names and
// types the schema must give them.
enum : std::size_t { F_ENABLED, F_COMMENT, F_PROFILES, F_TAG, F_ATTRIBUTE, F_PATTERN, F_LIMIT, F_DEPTH };
enum : std::size_t { G_ENABLED, G_THREADS, G_QUEUESIZE, G_HOSTLIMIT, G_ALLOW };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},    {F_COMMENT, "comment", Field::STRING},
    {F_PROFILES, "profiles", Field::STRING_LIST}, {F_TAG, "tag", Field::STRING},
    {F_ATTRIBUTE, "attribute", Field::STRING}, {F_PATTERN, "pattern", Field::STRING},
    {F_LIMIT, "limit", Field::UINT},        {F_DEPTH, "depth", Field::INT},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},     {G_THREADS, "threads", Field::INT},
    {G_QUEUESIZE, "queuesize", Field::INT},  {G_HOSTLIMIT, "hostlimit", Field::INT},
    {G_ALLOW, "allow", Field::IP_RANGE_LIST},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

PrefetchRule rule_from(const Item& item) {
    const FieldVector& f = item.fields;
    PrefetchRule r;
    r.common = EntryProfiles::from_fields(f, F_ENABLED, F_COMMENT, -1, F_PROFILES);
    r.tag = f[F_TAG].text;
    r.attribute = f[F_ATTRIBUTE].text;
    if (!f[F_PATTERN].text.empty())
        r.pattern.reset(reg_compile(f[F_PATTERN].text.c_str(), REG_FLAG_ICASE), reg_free);
    r.limit = f[F_LIMIT].uint_value;
    r.depth = f[F_DEPTH].int_value;
    return r;
}

// Whether the rule may follow a page fetched at `level`.
bool rule_follows(const PrefetchRule& r, const CONNECTION_T* c) {
    return r.common.applies(c) && !r.tag.empty() && !r.attribute.empty() &&
           (r.depth <= 0 || static_cast<uint32_t>(r.depth) > c->prefetch_level);
}

bool in_block(uint32_t address, uint32_t network, int bits) {
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return (address & mask) == (network & mask);
}

// Whether `address` (host order) belongs to one of this machine's interfaces.
bool local_address(uint32_t address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            found = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) == address;
    freeifaddrs(list);
    return found;
}

// Whether the proxy listens on `address`:`port`.
bool own_listener(uint32_t address, int port) {
    bool any_address = false, exact = false;
    {
        std::lock_guard<std::mutex> guard(socklist_lock);
        for (const SOCKLIST& s : socklist) {
            if (s.state != 1 || s.port != port) continue;
            if (!s.ip || s.ip->empty())
                any_address = true;
            else if (isip(*s.ip) && address_to_int(*s.ip) == address)
                exact = true;
        }
    }
    return exact || (any_address && (in_block(address, 0x7f000000, 8) || local_address(address)));
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// ================================================================== target checks

void prefetch_refusal_log(std::string_view url, const char* why) {
    putlog(LOG_WARNING | LOG_PREFETCH, "prefetch refused: %s: %s", log_escape(url_log_text(url)).c_str(), why);
}

const char* prefetch_url_refusal(const URL& url) {
    if (url.proto != "http" && url.proto != "https" && url.proto != "ftp") return "scheme not prefetched";
    if (url.username || url.password) return "user information in the URL";
    if (url.host.empty()) return "no host";
    if (url.host.front() == '[') return "not an IPv4 host";
    std::string_view host = url.host;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (iequals(host, INTERFACE_HOST)) return "the proxy's interface host";
    return nullptr;
}

const char* prefetch_address_refusal(uint32_t a, const IpRangeList& allow) {
    // An empty list would match every address: only a configured one admits.
    if (!allow.empty() && allow.has(a)) return nullptr;
    if (in_block(a, 0x7f000000, 8)) return "loopback address";
    if (in_block(a, 0x0a000000, 8) || in_block(a, 0xac100000, 12) || in_block(a, 0xc0a80000, 16) ||
        in_block(a, 0x64400000, 10))
        return "private address";
    if (in_block(a, 0xa9fe0000, 16)) return "link-local address";
    if (in_block(a, 0xe0000000, 4)) return "multicast address";
    if (in_block(a, 0x00000000, 8) || in_block(a, 0xf0000000, 4)) return "reserved address";
    return nullptr;
}

const char* prefetch_target_refusal(const URL& url, const IpRangeList& allow) {
    if (const char* why = prefetch_url_refusal(url)) return why;
    std::unique_ptr<HOSTENT> h = net_dns(url.host.c_str());
    if (!h) return "host does not resolve";
    const uint32_t address = ntohl(h->addr.s_addr);
    if (const char* why = prefetch_address_refusal(address, allow)) return why;
    if (own_listener(address, url.port)) return "the proxy's own listener";
    return nullptr;
}

std::unique_ptr<URL> prefetch_resolve(std::string_view value, const URL& page) {
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.remove_suffix(1);
    if (value.empty() || value.size() > HEADER_URL_MAX) return nullptr;
    if (value.substr(0, 2) == "//") return url_parse(page.proto + ":" + std::string(value));
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos && colon < value.find_first_of("/?#")) return url_parse(value);
    auto url = std::make_unique<URL>();
    url->proto = page.proto;
    url->host = page.host;
    url->port = page.port;
    std::string path;
    if (value.front() == '/') {
        path.assign(value);
    } else {
        std::string_view dir = std::string_view(page.file).substr(0, page.file.find('?'));
        const std::size_t slash = dir.rfind('/');
        path.assign(slash == std::string_view::npos ? std::string_view("/") : dir.substr(0, slash + 1));
        path.append(value);
    }
    url->file = url_path_fix(path);
    if (url->file.empty() || url->file.front() != '/') return nullptr;
    return url;
}

std::vector<HTTP_HEADER> prefetch_headers(const HEADER& request) {
    std::vector<HTTP_HEADER> out;
    for (const HTTP_HEADER& h : request.headers) {
        const bool accept = starts_with_nocase(h.name, "Accept") && !iequals(h.name, "Accept-Encoding");
        if (accept || iequals(h.name, "User-Agent")) out.push_back({1, h.name, h.value});
    }
    return out;
}

// ================================================================== the section

PrefetchSection::PrefetchSection() : Section("prefetch", 1) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"rule"});
    entries_expect("rule", ENTRY_FIELDS);
    std::unique_lock<const Section> guard(*this);
    update();
}

void PrefetchSection::update() {
    auto config = std::make_shared<PrefetchConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    config->threads = globals[G_THREADS].int_value;
    config->queuesize = globals[G_QUEUESIZE].int_value;
    config->hostlimit = globals[G_HOSTLIMIT].int_value;
    config->allow = globals[G_ALLOW].ip_ranges;
    for (const Item& item : subsections[0].items) config->rules.push_back(rule_from(item));
    config_.replace(std::move(config));
}

bool PrefetchSection::queue_add(PrefetchItem item) {
    // The cache's mutex is taken alone, before this section's.
    if (cache_section && cache_section->exists(item.url)) {
        putlog(LOG_DEBUG | LOG_PREFETCH, "url already cached");
        return false;
    }
    const std::shared_ptr<const PrefetchConfig> config = config_.get();
    if (item.host.empty())
        if (std::unique_ptr<URL> url = url_parse(item.url)) item.host = url->host;
    if (item.queued == 0) item.queued = time(nullptr);
    std::unique_lock<const Section> guard(*this);
    if (static_cast<int64_t>(queue_.size()) >= config->queuesize) {
        putlog(LOG_WARNING | LOG_PREFETCH,
               "max quesize: %d cannot add this request into prefetch queue, consider increasing the queuesize",
               config->queuesize);
        return false;
    }
    if (queued_.count(item.url)) return false;
    int& of_host = per_host_[item.host];
    if (config->hostlimit > 0 && of_host >= config->hostlimit) {
        putlog(LOG_WARNING | LOG_PREFETCH,
               "max hostlimit: %d cannot add this request into prefetch queue, consider increasing the hostlimit",
               config->hostlimit);
        return false;
    }
    of_host++;
    queued_.insert(item.url);
    queue_.push_back(std::move(item));
    wake_.notify_one();
    putlog(LOG_PREFETCH, "url added to queue");
    return true;
}

std::optional<PrefetchItem> PrefetchSection::queue_take() {
    std::unique_lock<const Section> guard(*this);
    while (queue_.empty() && !stopping_) cond_wait(wake_);
    if (stopping_) return std::nullopt;
    PrefetchItem item = std::move(queue_.front());
    queue_.pop_front();
    // The URL stays in queued_ until queue_done(): a page that names it
    // while it is being fetched does not queue it again.
    auto it = per_host_.find(item.host);
    if (it != per_host_.end() && --it->second <= 0) per_host_.erase(it);
    return item;
}

void PrefetchSection::queue_done(const std::string& url) {
    std::unique_lock<const Section> guard(*this);
    queued_.erase(url);
}

void PrefetchSection::stop() {
    std::unique_lock<const Section> guard(*this);
    stopping_ = true;
    wake_.notify_all();
}

std::vector<PrefetchItem> PrefetchSection::queue_list() const {
    std::unique_lock<const Section> guard(*this);
    return {queue_.begin(), queue_.end()};
}

// ================================================================== following pages

namespace {

// What the callbacks of one followed page share.
struct PageFollow {
    CONNECTION_T* c;
    std::shared_ptr<const PrefetchConfig> config;
    URL page;
    std::vector<HTTP_HEADER> headers;
    int offered = 0;  // URLs this page has offered to the queue
};

// URLs this thread found in the cache during the last second. Pages of a
// site name the same images again and again: each is looked up in the
// cache (under its mutex, which every worker shares) once a second per
// thread instead of once per page. A slot holds a URL's 64-bit hash; a
// collision at worst skips one prefetch.
struct CachedMemo {
    struct Slot {
        std::size_t hash = 0;
        time_t seen = 0;
    };
    std::array<Slot, 256> slots{};
};
thread_local CachedMemo cached_memo;

// Whether `url` is in the cache, asking the cache at most once a second.
bool cached_recently(const std::string& url) {
    const std::size_t hash = std::hash<std::string>{}(url);
    CachedMemo::Slot& slot = cached_memo.slots[hash & 255];
    const time_t now = time(nullptr);
    if (slot.hash == hash && now - slot.seen < 1) return true;
    if (!cache_section || !cache_section->exists(url)) return false;
    slot.hash = hash;
    slot.seen = now;
    return true;
}

// One opening tag of a followed page: the first URL a rule keeps is queued.
bool page_tag(PageFollow& f, const HtmlTag& tag) {
    for (const PrefetchRule& rule : f.config->rules) {
        if (!iequals(rule.tag, tag.name) || !rule_follows(rule, f.c)) continue;
        for (const HtmlAttribute& a : tag.attributes) {
            if (!iequals(a.name, rule.attribute)) continue;
            std::unique_ptr<URL> url = prefetch_resolve(a.value, f.page);
            if (!url) {
                prefetch_refusal_log(a.value, "not a URL this proxy can fetch");
                continue;
            }
            const std::string text = url_create(*url);
            if (rule.pattern && reg_exec(rule.pattern.get(), text) != 0) continue;
            // Already cached: nothing to fetch (and nothing to check).
            if (cached_recently(text)) continue;
            // The user information is not kept in the cache key: report the
            // URL as written.
            if (const char* why = prefetch_url_refusal(*url)) {
                prefetch_refusal_log(url->username ? std::string(a.value) : text, why);
                continue;
            }
            PrefetchItem item;
            item.clientid = f.c->clientid;
            item.level = f.c->prefetch_level + 1;
            item.limit = rule.limit;
            item.url = text;
            item.host = url->host;
            item.headers = f.headers;
            item.profiles = f.c->profiles;
            prefetch_section->queue_add(std::move(item));
            return ++f.offered < f.config->queuesize;
        }
    }
    return true;
}

}  // namespace

void prefetch_setup(CONNECTION_T* c) {
    if (!prefetch_section || !c->response || !c->request) return;
    std::shared_ptr<const PrefetchConfig> config = prefetch_section->config();
    if (!config->enabled || config->queuesize <= 0) return;
    const HEADER* resp = c->response;
    if (!resp->content_type || !starts_with_nocase(*resp->content_type, "text/html")) return;
    const HEADER* r = c->request.get();
    if (!r->proto || !r->host || !r->file) return;
    std::vector<std::string> tags;
    for (const PrefetchRule& rule : config->rules) {
        if (!rule_follows(rule, c)) continue;
        bool seen = false;
        for (const std::string& t : tags) seen = seen || iequals(t, rule.tag);
        if (!seen) tags.push_back(rule.tag);
    }
    if (tags.empty()) return;
    auto follow = std::make_shared<PageFollow>();
    follow->c = c;
    follow->config = std::move(config);
    follow->page.proto = *r->proto;
    follow->page.host = *r->host;
    follow->page.port = r->port;
    follow->page.file = *r->file;
    follow->headers = prefetch_headers(*r);
    auto* stream = new HTMLStream(false, HTML_SCAN_LIMIT);
    for (const std::string& t : tags) stream->Callback(t, [follow](const HtmlTag& tag) { return page_tag(*follow, tag); });
    c->prefetch_stream = stream;
}

bool prefetch_command(CONNECTION_T* c) {
    if (!prefetch_section || !c->request || !c->request->url) return false;
    const HEADER* r = c->request.get();
    std::unique_ptr<URL> url = url_parse(*r->url);
    if (!url) return false;
    if (r->username) url->username = r->username;
    if (r->password) url->password = r->password;
    if (const char* why = prefetch_url_refusal(*url)) {
        prefetch_refusal_log(*r->url, why);
        return false;
    }
    PrefetchItem item;
    item.clientid = c->clientid;
    item.level = c->prefetch_level + 1;
    item.limit = c->transfer_limit == ALLOWANCE_UNLIMITED ? 0 : c->transfer_limit;
    item.url = url_create(*url);
    item.host = url->host;
    item.headers = prefetch_headers(*r);
    item.profiles = c->profiles;
    return prefetch_section->queue_add(std::move(item));
}
