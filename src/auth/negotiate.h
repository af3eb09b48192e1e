#pragma once
// Negotiate (Kerberos through GSSAPI) in the process: the service's acceptor
// credentials, acquired once at start-up (after the switch to the run user,
// so a key table or replay cache the run user cannot use shows then), and
// the acceptance of one client token in one step. A context that needs a
// continuation is not carried over to the next request.
//
// The whole token goes to gss_accept_sec_context (MIT's SPNEGO mechanism
// unwraps a NegTokenInit and wraps its answer itself): no client byte is
// parsed here beyond the NTLMSSP signature test. The replay cache stays on
// (KRB5RCACHEDIR says where it lives; KRB5_KTNAME names the key table).
//
// Locks: `krblock`, a leaf, taken only while a worker acquires its own
// acceptor credentials (once per thread, on its first token). Acceptance
// runs without a lock: no credential handle is used by two threads at once,
// and each call makes its own Kerberos context. The process-wide
// credentials and the service name are written once at start-up, before
// any worker runs, and read-only afterwards.

#include <cstddef>
#include <string>
#include <string_view>

struct CONNECTION_T;

// Acquires the acceptor credentials for the principal of -K (`krbSrvPrinc`):
// a name with '/' or without '@' is a Kerberos principal ("HTTP/proxy" or
// "HTTP/proxy@REALM"), "service@host" a host-based service name,
// "GSS_C_NO_NAME" any principal of the key table; without -K,
// "HTTP@<canonical host name>". 0 when Kerberos is ready, -1 otherwise
// (logged).
int setup_gss_service_name();

// Whether start-up acquired the acceptor credentials.
bool kerberos_ready();

// Tries the connection's `Negotiate`/`NTLM` credentials `value` ("scheme
// token") as a Kerberos token: 200 with `auth_user` set and `auth_stage`
// AUTH_STAGE_PROVEN for a complete context that names its client; 407
// otherwise, with `auth_token` holding "scheme <answer>" when GSSAPI gave an
// answer token (a continuation, or an error token). Raw NTLMSSP tokens are
// not tried (407, logged with their message type).
int try_kerberos_authentication(CONNECTION_T* c, std::string_view value);

// Whether `name` may serve as a user name: 1 to 255 bytes, none of them a
// control character.
bool signon_user_plain(std::string_view name);
