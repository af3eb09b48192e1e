// Upstream selection: the "forward" section's peers and the choice of the
// peer a request goes through.
//
// Owns: the section's options and peer list (guarded by the section lock)
// and the process-wide section pointer (written once at start-up).

#include "cache/forward.h"

#include <strings.h>

#include <mutex>
#include <shared_mutex>

#include "config/general.h"
#include "core/connection.h"
#include "http/header.h"
#include "log/log.h"
#include "policy/profiles.h"

ForwardSection* forward_section = nullptr;

namespace {

// Field positions of a peer entry, and of the options.
enum : std::size_t {
    F_ENABLED,
    F_COMMENT,
    F_LDAPPROFILES,
    F_PROFILES,
    F_HOST,
    F_USER,
    F_PASSWORD,
    F_DOMAIN,
    F_PORT,
    F_ICP,
    F_ICPPORT,
    F_KIND,
    F_PROTOCOLS
};
enum : std::size_t { G_ENABLED, G_CARP, G_CARPMODULO };

// The access-log peer code of a peer chosen without ICP.
constexpr int PEER_CODE_DEFAULT = 16;

Forward forward_from(const Item& item) {
    const FieldVector& f = item.fields;
    Forward p;
    p.common = EntryProfiles::from_fields(f, F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES);
    p.host = f[F_HOST].text;
    p.user = f[F_USER].text;
    p.password = f[F_PASSWORD].text;
    p.domain = f[F_DOMAIN].text;
    p.port = f[F_PORT].int_value;
    p.icp = f[F_ICP].int_value;
    p.icpport = f[F_ICPPORT].int_value;
    p.kind = f[F_KIND].int_value;
    p.protocols = f[F_PROTOCOLS].int_value;
    return p;
}

bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

int Forward::port_get() const {
    if (port != -1) return port;
    return kind == FORWARD_CONNECT ? 443 : 3128;
}

ForwardSection::ForwardSection() : Section("forward", 0) {
    fields_expect("forward", "global", globals, {Field::BOOL, Field::BOOL, Field::UINT});
    if (subsections.empty()) {
        putlog(LOG_ERROR, "section file, section forward: expected a peer subsection");
        vlstrm_assert_fail();
    }
    fields_expect("forward", subsections[0].name.c_str(), subsections[0].fields,
                  {Field::BOOL, Field::STRING, Field::STRING_LIST, Field::STRING_LIST, Field::STRING, Field::STRING,
                   Field::STRING, Field::STRING, Field::INT, Field::STRING_SELECT_ONE, Field::INT,
                   Field::STRING_SELECT_ONE, Field::STRING_SELECT_MANY});
}

void ForwardSection::update() {
    enabled_ = globals[G_ENABLED].int_value != 0;
    carp_ = globals[G_CARP].int_value != 0;
    carpmodulo_ = globals[G_CARPMODULO].uint_value;
    peers_.clear();
    for (const Item& item : subsections[0].items) peers_.push_back(forward_from(item));
}

std::vector<ForwardCandidate> ForwardSection::candidates(const CONNECTION_T* c, const std::string& own_host) const {
    std::vector<ForwardCandidate> list;
    const HEADER* r = c->request.get();
    if (!r) return list;
    const bool connect = r->type == HEADER_CONNECT;
    const std::string scheme = r->proto.value_or("");
    const bool secure = !connect && strcasecmp(scheme.c_str(), "https") == 0;
    const bool revalidation = (c->flags & CONN_VALIDATE) != 0;
    for (const Forward& p : peers_) {
        if (!p.common.enabled) continue;
        if (!p.host.empty() && iequal(p.host, own_host)) continue;
        if (connect) {
            if (!(p.protocols & FORWARD_PROTO_CONNECT)) continue;
        } else if (strcasecmp(scheme.c_str(), "http") == 0) {
            if (!(p.protocols & FORWARD_PROTO_HTTP)) continue;
        } else if (strcasecmp(scheme.c_str(), "ftp") == 0) {
            if (!(p.protocols & FORWARD_PROTO_FTP)) continue;
        }
        if (!p.common.applies(c)) continue;
        // An entry without a host says "go no further": later peers do not
        // serve this request.
        if (p.host.empty()) break;
        if (p.kind == FORWARD_HTTP && ((revalidation && p.icp != 0) || secure)) continue;
        list.push_back({&p, 0});
    }
    return list;
}

const Forward* ForwardSection::proxy_select(CONNECTION_T* c, std::vector<ForwardCandidate>& list) const {
    const bool connect = c->request && c->request->type == HEADER_CONNECT;
    // A tunnel's object is opaque: it is never scored by ICP or CARP.
    if (!connect) {
        // ICP (and with the carp option, CARP) scoring joins here: ICP peers
        // are queried and score by their replies; CARP scores every peer by
        // the hash of the URL and the peer's name. Until then ICP peers keep
        // their score of 0 and the carp option chooses as without it.
    }
    unsigned best = 0;
    for (ForwardCandidate& k : list) {
        if (k.peer->icp == 0) k.score = 1;
        if (k.score > best) best = k.score;
    }
    // With CARP the proxy's own hash score competes here, and the request
    // goes direct when it wins.
    if (best == 0) return nullptr;
    putlog(LOG_DEBUG, "[IP:%s] forwarding: highest peer priority: %u", c->ip.c_str(), best);
    // The first peer in configuration order among the best.
    for (const ForwardCandidate& k : list)
        if (k.score == best) {
            // ICP peers chosen on their reply record theirs (HIT, MISS,
            // preferred); every peer chosen by priority records this one.
            c->log.set_peercode(PEER_CODE_DEFAULT);
            return k.peer;
        }
    return nullptr;
}

int forward_do(CONNECTION_T* c) {
    if (!forward_section || (c->bypass & BYPASS_FORWARD)) return 0;
    const std::string own_host = proxy_hostname();
    std::shared_lock<const Section> guard(*forward_section);
    if (!forward_section->enabled()) return 0;
    std::vector<ForwardCandidate> list = forward_section->candidates(c, own_host);
    if (list.empty()) return 0;
    const Forward* p = forward_section->proxy_select(c, list);
    if (!p) return 0;
    c->forward_type = static_cast<uint32_t>(p->kind);
    c->forward_host = p->host;
    c->forward_port = static_cast<uint32_t>(p->port_get());
    if (!p->user.empty()) c->forward_user = p->user;
    if (!p->password.empty()) c->forward_password = p->password;
    if (!p->domain.empty()) c->forward_domain = p->domain;
    putlog(LOG_FORWARD, "[IP:%s] forwarding to %s:%d", c->ip.c_str(), p->host.c_str(), static_cast<int>(c->forward_port));
    return 0;
}
