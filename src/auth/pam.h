#pragma once
// PAM: checking a user's password against the system's PAM stack under the
// service name given with -x, and the texts of PAM's failure codes.
//
// Owns the PAM lock: transactions run one at a time (modules are not all
// thread-safe), each on the calling worker. A leaf: nothing else is taken
// while it is held. The failure delay a module asks for is waited out after
// the lock is released. The password is handed to the modules only through
// the conversation function, as a copy they free.

#include <string>
#include <string_view>

// Authenticates `user` with `password` (PAM_SILENT) and, when that
// succeeds, checks the account (PAM_SILENT). The status of the last step:
// 0 (PAM_SUCCESS) when the user is accepted, else a PAM error code. Takes
// the PAM lock; after a failure, waits the delay the modules asked for (at
// most 10 seconds) without it.
int auth_pam(std::string_view user, std::string_view password);

// "[pam: <code>: <NAME>] <text>" for the PAM codes 1 to 32; empty for any
// other code.
std::string pam_failure_text(int code);

// Whether a failure with this code says the credentials are wrong (and so
// may be cached as a rejection): permission denied, authentication failure,
// unknown user, too many tries, new token required.
bool pam_failure_is_rejection(int code);
