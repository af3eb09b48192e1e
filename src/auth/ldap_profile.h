#pragma once
// LDAP directories: verifying a user's password by a bind, and the user's
// distinguished name and groups as LDAP profiles of the request.
//
// (The section itself, the DN cache and the connection pool join this unit;
// until then LDAP is off: nothing is decided and no profiles are given.)

#include <string>

struct CONNECTION_T;

// 1 when the directory accepted the password, 0 when it rejected it
// ("invalid credentials"), -1 when nothing was decided (LDAP off, no
// directory reachable). Never cached by the caller when not 0 or 1.
int auth_ldap(const std::string& user, const std::string& password, CONNECTION_T* connection);

// Fills the connection's `dn` and `ldap_profiles` for `user` from what the
// directory knows of it; the number of DN components, or -1 when LDAP is off
// or the user is empty (the lists are then empty).
int set_connection_dn(const std::string& user, CONNECTION_T* connection);
