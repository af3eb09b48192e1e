#pragma once
// The access section: who may use the proxy, with which permissions, which
// filters a client bypasses and which profiles its requests start with.
// Allow and deny entries are evaluated in the configured order against the
// listening socket and the client address.
//
// Locks: the section's own reader/writer lock.

#include <cstdint>
#include <string>
#include <vector>

#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;

struct Access {
    bool enabled = true;
    std::string comment;
    bool logprofiles = false;
    StringList ldapprofiles;
    StringList interfaces;
    IpRangeList ipranges;
    bool authenticate = false;
    std::string username;
    std::string password;
    uint32_t allow = 0x7f;   // every permission
    uint32_t bypass = 0;
    std::string interfaceuser;
    std::string interfacepassword;
    StringList profiles;
};

class AccessSection : public Section {
public:
    AccessSection();
    void update() override;

    // Admission of a request without credentials: applies the deciding entry
    // to the connection (permissions, bypasses, profiles, user name) and
    // returns true, or writes the refusal to the access logs and returns
    // false.
    bool check_and_setup(CONNECTION_T* c);
    bool is_ntlm_enabled() const;

private:
    // The deciding entry for the connection, or null when refused. The
    // caller holds the read lock.
    const Access* check(const CONNECTION_T* c) const;
    void setup(CONNECTION_T* c, const Access& entry) const;

    bool allowfirst_ = true;       // guarded by the section lock
    bool ntlm_ = false;            // guarded by the section lock
    std::vector<Access> allow_;    // guarded by the section lock
    std::vector<Access> deny_;     // guarded by the section lock
    Access default_;               // every field at its default
};

extern AccessSection* access_section;

// The client address the access entries test: the request's X-Forwarded-For
// value when it has one, else the connection's address.
std::string access_client_address(const CONNECTION_T* c);
