// LDAP directories (see ldap_profile.h). Owns nothing yet.

#include "auth/ldap_profile.h"

#include "core/connection.h"

int auth_ldap(const std::string&, const std::string&, CONNECTION_T*) { return -1; }

int set_connection_dn(const std::string&, CONNECTION_T* connection) {
    connection->dn.clear();
    connection->ldap_profiles.clear();
    return -1;
}
