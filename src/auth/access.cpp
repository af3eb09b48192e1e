// The access section: allow/deny entries matched against the listening
// socket and the client address, and their permissions applied to the
// connection. Authentication of users joins this unit later; until then an
// entry that asks for authentication admits nobody.

#include "auth/access.h"

#include <algorithm>
#include <cstdio>
#include <shared_mutex>

#include "config/profile_match.h"
#include "core/connection.h"
#include "http/header.h"
#include "log/log.h"
#include "log/logentry.h"
#include "policy/profiles.h"

AccessSection::AccessSection() : Section("access", 0) {}

namespace {

Access access_from(const FieldVector& f) {
    Access a;
    a.enabled = f[0].int_value != 0;
    a.comment = f[1].text;
    a.logprofiles = f[2].int_value != 0;
    a.ldapprofiles = f[3].strings;
    a.interfaces = f[4].strings;
    a.ipranges = f[5].ip_ranges;
    a.authenticate = f[6].int_value != 0;
    a.username = f[7].text;
    a.password = f[8].text;
    a.allow = static_cast<uint32_t>(f[9].int_value);
    a.bypass = static_cast<uint32_t>(f[10].int_value);
    a.interfaceuser = f[11].text;
    a.interfacepassword = f[12].text;
    a.profiles = StringList(f[13].text, ",");
    return a;
}

// "*:*", "addr:port", "*:port" or "addr:*" against the accepting socket.
bool interface_matches(const StringList& items, const CONNECTION_T* c) {
    if (items.empty()) return true;
    std::string port = std::to_string(c->port);
    for (const std::string& item : items) {
        if (item == "*:*") return true;
        std::size_t colon = item.find(':');
        if (colon == std::string::npos || colon > 15) continue;
        std::string addr = item.substr(0, colon), p = item.substr(colon + 1);
        if ((p == "*" || p == port) && (addr == "*" || addr == c->interface)) return true;
    }
    return false;
}

}  // namespace

void AccessSection::update() {
    allowfirst_ = globals[0].int_value != 0;
    ntlm_ = globals[1].int_value != 0;
    allow_.clear();
    deny_.clear();
    for (std::size_t i = 0; i < subsections.size() && i < 2; i++)
        for (const Item& item : subsections[i].items) (i == 0 ? allow_ : deny_).push_back(access_from(item.fields));
}

std::string access_client_address(const CONNECTION_T* c) {
    if (c->request && c->request->x_forwarded_for && !c->request->x_forwarded_for->empty())
        return *c->request->x_forwarded_for;
    return c->ip;
}

const Access* AccessSection::check(const CONNECTION_T* c) const {
    std::string address = access_client_address(c);
    bool xff = address != c->ip;
    bool malformed = false;
    auto matches = [&](const Access& a) {
        if (malformed || !a.enabled) return false;
        if (!interface_matches(a.interfaces, c)) return false;
        if (!a.ipranges.empty()) {
            try {
                if (!a.ipranges.has(address)) return false;
            } catch (const ConfigError&) {
                putlog(LOG_ERROR | LOG_SECURITY, "%s malformatted: %s", xff ? "xforwardedfor" : "connection ip",
                       address.c_str());
                malformed = true;  // ends this pass without a match
                return false;
            }
        }
        // Users are not authenticated yet: an entry that needs a user or a
        // password admits no one.
        if (a.authenticate || !a.username.empty() || !a.password.empty()) return false;
        return true;
    };
    auto r = profile_allow_deny<Access>(allowfirst_, allow_, deny_, matches);
    if (!r.allowed) return nullptr;
    return r.entry ? r.entry : &default_;
}

void AccessSection::setup(CONNECTION_T* c, const Access& a) const {
    c->username = "anonymous@" + access_client_address(c);
    c->profiles.clear();
    for (const std::string& p : a.profiles) {
        if (p.empty() || std::find(c->profiles.begin(), c->profiles.end(), p) != c->profiles.end()) continue;
        c->profiles.push_back(p);
        if (a.logprofiles) putlog(LOG_PROFILES, "%s Profile: %s", "Added", p.c_str());
    }
    c->bypass |= a.bypass;
    c->allow = a.allow;
    c->login_user = a.interfaceuser;
    c->login_password = a.interfacepassword;
}

bool AccessSection::check_and_setup(CONNECTION_T* c) {
    bool admitted = false;
    {
        std::shared_lock<const Section> guard(*this);
        if (const Access* a = check(c)) {
            setup(c, *a);
            admitted = true;
        }
    }
    if (admitted) {
        // The profiles section builds on the profiles just seeded; its lock
        // is taken only now that this section's is released.
        profiles_update(c);
        return true;
    }
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d", c->ip.c_str(),
           static_cast<int>(c->port));
    c->log.set_cachecode(9);
    c->log.filter_name = "access-section";
    c->log.filter_reason = "access policy restrictions";
    return false;
}

bool AccessSection::is_ntlm_enabled() const {
    std::shared_lock<const Section> guard(*this);
    return ntlm_;
}
