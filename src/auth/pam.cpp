// PAM (see pam.h).

#include "auth/pam.h"

#include <security/pam_appl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/settings.h"

namespace {

// PAM transactions run one at a time. Modules are not all thread-safe
// (some keep state of their own, some call non-reentrant library
// functions), and every transaction loads and unloads its modules; the
// password cache keeps the number of transactions low.
std::mutex pam_lock;

// Longest failure delay a module may ask for, in microseconds.
constexpr unsigned PAM_DELAY_MAX = 10'000'000;

// What the conversation function answers with, and the delay the modules
// asked for after a failure.
struct Secret {
    std::string_view password;
    unsigned delay = 0;
};

// Takes the delay the modules want after a failed transaction instead of
// sleeping with the PAM lock held: the caller waits once the lock is
// released, so one wrong password does not hold up every other login.
void failure_delay(int status, unsigned delay, void* data) {
    if (status != PAM_SUCCESS && data) static_cast<Secret*>(data)->delay = delay;
}

// Answers every message, whatever its style, with a copy of the password.
// The modules own (and free) the answers.
int conversation(int count, const struct pam_message** messages, struct pam_response** answers, void* data) {
    (void)messages;
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !answers || !data) return PAM_CONV_ERR;
    const std::string_view password = static_cast<const Secret*>(data)->password;
    auto* list = static_cast<pam_response*>(calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!list) return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        char* copy = static_cast<char*>(malloc(password.size() + 1));
        if (!copy) {
            for (int j = 0; j < i; j++) {
                explicit_bzero(list[j].resp, password.size());
                free(list[j].resp);
            }
            free(list);
            return PAM_BUF_ERR;
        }
        memcpy(copy, password.data(), password.size());
        copy[password.size()] = '\0';
        list[i].resp = copy;
        list[i].resp_retcode = 0;
    }
    *answers = list;
    return PAM_SUCCESS;
}

struct PamCode {
    const char* name;
    const char* text;
};

// Codes 1 to 32, in order.
constexpr PamCode PAM_CODES[] = {
    {"PAM_OPEN_ERR", "dlopen() failure when dynamically loading a service module"},
    {"PAM_SYMBOL_ERR", "Symbol not found"},
    {"PAM_SERVICE_ERR", "Error in service module"},
    {"PAM_SYSTEM_ERR", "System error"},
    {"PAM_BUF_ERR", "Memory buffer error"},
    {"PAM_PERM_DENIED", "Permission denied"},
    {"PAM_AUTH_ERR", "Authentication failure"},
    {"PAM_CRED_INSUFFICIENT", "Can not access authentication data due to insufficient credentials"},
    {"PAM_AUTHINFO_UNAVAIL", "Underlying authentication service an not retrieve authentication information"},
    {"PAM_USER_UNKNOWN", "User not known to the underlying authenticaiton module"},
    {"PAM_MAXTRIES",
     "An authentication service has maintained a retry count which has been reached. No further retries should be "
     "attempted"},
    {"PAM_NEW_AUTHTOK_REQD",
     "New authentication token required. This is normally returned if the machine security policies require that "
     "the password should be changed beccause the password is NULL or it has aged"},
    {"PAM_ACCT_EXPIRED", "User account has expired"},
    {"PAM_SESSION_ERR", "Can not make/remove an entry for the specified session"},
    {"PAM_CRED_UNAVAIL", "Underlying authentication service can not retrieve user credentials unavailable"},
    {"PAM_CRED_EXPIRED", "User credentials expired"},
    {"PAM_CRED_ERR", "Failure setting user credentials"},
    {"PAM_NO_MODULE_DATA", "No module specific data is present"},
    {"PAM_CONV_ERR", "Conversation error"},
    {"PAM_AUTHTOK_ERR", "Authentication token manipulation error"},
    {"PAM_AUTHTOK_RECOVERY_ERR", "Authentication information cannot be recovered"},
    {"PAM_AUTHTOK_LOCK_BUSY", "Authentication token lock busy"},
    {"PAM_AUTHTOK_DISABLE_AGING", "Authentication token aging disabled"},
    {"PAM_TRY_AGAIN", "Preliminary check by password service"},
    {"PAM_IGNORE",
     "Ignore underlying account module regardless of whether the control flag is required, optional, or sufficient"},
    {"PAM_ABORT", "Critical error (?module fail now request) "},
    {"PAM_AUTHTOK_EXPIRED", "user's authentication token has expired"},
    {"PAM_MODULE_UNKNOWN", "module is not known"},
    {"PAM_BAD_ITEM", "Bad item passed to pam_*_item()"},
    {"PAM_CONV_AGAIN", "conversation function is event driven and data is not available yet"},
    {"PAM_INCOMPLETE",
     "please call this function again to complete authentication stack. Before calling again, verify that "
     "conversation is completed"},
    {"_PAM_RETURN_VALUES", "this is the number of return values"},
};

// The table follows Linux-PAM's numbering.
static_assert(PAM_OPEN_ERR == 1 && PAM_PERM_DENIED == 6 && PAM_AUTH_ERR == 7 && PAM_USER_UNKNOWN == 10 &&
              PAM_MAXTRIES == 11 && PAM_NEW_AUTHTOK_REQD == 12 && PAM_INCOMPLETE == 31);
static_assert(sizeof PAM_CODES / sizeof PAM_CODES[0] == 32);

}  // namespace

int auth_pam(std::string_view user, std::string_view password) {
    Secret secret{password};
    const struct pam_conv conv = {conversation, &secret};
    const std::string name(user);
    int status;
    {
        std::lock_guard<std::mutex> guard(pam_lock);
        pam_handle_t* handle = nullptr;
        status = pam_start(pamfile.c_str(), name.c_str(), &conv, &handle);
        if (status == PAM_SUCCESS) {
            void (*delay)(int, unsigned, void*) = failure_delay;
            pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay));
            status = pam_authenticate(handle, PAM_SILENT);
        }
        if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT);
        if (handle) pam_end(handle, status);
    }
    if (status != PAM_SUCCESS && secret.delay > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(secret.delay, PAM_DELAY_MAX)));
    return status;
}

std::string pam_failure_text(int code) {
    if (code < 1 || code > 32) return "";
    const PamCode& c = PAM_CODES[code - 1];
    return "[pam: " + std::to_string(code) + ": " + c.name + "] " + c.text;
}

bool pam_failure_is_rejection(int code) {
    return code == PAM_PERM_DENIED || code == PAM_AUTH_ERR || code == PAM_USER_UNKNOWN || code == PAM_MAXTRIES ||
           code == PAM_NEW_AUTHTOK_REQD;
}
