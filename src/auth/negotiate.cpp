// Negotiate in the process (see negotiate.h): start-up acquisition of the
// acceptor credentials and the one-step acceptance of a client's token.

#include "auth/negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "auth/access.h"
#include "base/connection.h"
#include "base/settings.h"
#include "http/misc.h"
#include "http/upstream_ntlm.h"
#include "log/log.h"

namespace {

// The longest token text taken from a header.
constexpr std::size_t TOKEN_TEXT_MAX = 65534;

// Taken only around the per-thread gss_acquire_cred call in thread_credentials, so no other lock
// is ever held while it is.
std::mutex krblock;
// Set from krbSrvPrinc or derived as "HTTP@<host>" by setup_gss_service_name; import_service_name
// reads it to build server_name.
std::string service_principal;
// Stays GSS_C_NO_NAME when the principal is "GSS_C_NO_NAME", so every acquisition then accepts any
// principal of the key table; thread_credentials reuses it for each worker.
gss_name_t server_name = GSS_C_NO_NAME;
gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
// Set only after the process-wide credentials exist; readers pair their acquire load with its
// release store, so they see those credentials.
std::atomic<bool> ready{false};

// One status code's texts, joined with ". ".
void append_status(std::string& out, OM_uint32 code, int type) {
    // The message context of gss_display_status: a nonzero value means the code has another text
    // to give, so the loop continues until it returns to 0.
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        // A failed lookup ends the loop and keeps whatever texts were already joined.
        if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &text))) break;
        if (!out.empty()) out += ". ";
        out.append(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
    } while (context != 0 && out.size() < 1023);
}

// Logs a routine error of `call` and says whether there was one.
bool check_gss_err(OM_uint32 major, OM_uint32 minor, const char* call, int position) {
    // Only error majors count, so GSS_S_CONTINUE_NEEDED and other non-error majors return false
    // and callers handle them themselves.
    if (!GSS_ERROR(major)) return false;
    std::string text;
    append_status(text, major, GSS_C_GSS_CODE);
    append_status(text, minor, GSS_C_MECH_CODE);
    // The major texts come first, so a 1023-byte major text leaves no room for the minor one: the
    // loop cap stops the minor loop after its first text, and this resize trims that text off
    // again.
    if (text.size() > 1023) text.resize(1023);
    // The texts come from the library and are escaped before they reach the log line.
    putlog(LOG_ERROR | LOG_SECURITY, "Kerberos: %s:%d failed: %s", call, position, log_escape(text).c_str());
    return true;
}

// The local host's canonical name, or empty.
std::string gethost_name() {
    char host[256] = {0};
    // One byte short of the buffer, so the zeroed last byte still ends the name if gethostname
    // truncates it.
    if (gethostname(host, sizeof host - 1) != 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: gethostname failed: %s", "gethost_name", __LINE__, strerror(errno));
        return {};
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    // AI_CANONNAME asks for the canonical name in the first entry; a lookup error or empty result
    // gives the empty string, which the caller rejects.
    if (const int rc = getaddrinfo(host, nullptr, &hints, &found); rc != 0 || !found) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: getaddrinfo(%s) failed: %s", "gethost_name", __LINE__, host,
               gai_strerror(rc));
        return {};
    }
    // Falls back to the short name when no canonical name came back, so a name like "proxy1" is
    // still usable.
    std::string name = found->ai_canonname ? found->ai_canonname : host;
    freeaddrinfo(found);
    return name;
}

// Owners of the GSSAPI objects of one exchange.
struct GssBuffer {
    gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
    // Each owner releases only what GSSAPI actually filled in, at scope end, so every early return
    // of an acceptance frees the name, answer buffer, context and delegated credentials.
    ~GssBuffer() {
        OM_uint32 minor = 0;
        if (b.length || b.value) gss_release_buffer(&minor, &b);
    }
};
struct GssName {
    gss_name_t n = GSS_C_NO_NAME;
    ~GssName() {
        OM_uint32 minor = 0;
        if (n != GSS_C_NO_NAME) gss_release_name(&minor, &n);
    }
};
struct GssContext {
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    ~GssContext() {
        OM_uint32 minor = 0;
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    }
};
struct GssCred {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    ~GssCred() {
        OM_uint32 minor = 0;
        if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    }
};

// The acceptor credentials of the calling thread. A credential handle is
// not used by two threads at once: each worker acquires its own, for the
// same name, on its first token (under `krblock`), and the acceptance
// itself runs without a lock, in parallel. The process-wide handle of
// start-up stays the fallback.
gss_cred_id_t thread_credentials() {
    // Released when the thread exits, through the thread_local below.
    struct Owned {
        gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
        bool tried = false;
        ~Owned() {
            OM_uint32 minor = 0;
            if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
        }
    };
    thread_local Owned mine;
    // Marked before the attempt, so a failed acquisition is not retried: that thread uses the
    // start-up handle from then on.
    if (!mine.tried) {
        mine.tried = true;
        std::lock_guard<std::mutex> guard(krblock);
        OM_uint32 minor = 0;
        const OM_uint32 major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                 GSS_C_ACCEPT, &mine.cred, nullptr, nullptr);
        // A failed call may leave the output undefined; clearing it makes the fallback below
        // apply.
        if (check_gss_err(major, minor, "gss_acquire_cred()", __LINE__)) mine.cred = GSS_C_NO_CREDENTIAL;
    }
    return mine.cred != GSS_C_NO_CREDENTIAL ? mine.cred : global_server_creds;
}

// Imports the configured or derived principal; false when that failed.
bool import_service_name(bool derived) {
    OM_uint32 minor = 0;
    // Points into service_principal without copying; the length excludes any terminator, as
    // gss_import_name expects.
    gss_buffer_desc text{service_principal.size(), service_principal.data()};
    gss_OID type = GSS_C_NO_OID;
    // "service@host" (no instance, no realm) is a host-based name; anything
    // else is taken as a Kerberos principal.
    if (derived || (service_principal.find('/') == std::string::npos && service_principal.find('@') != std::string::npos))
        type = GSS_C_NT_HOSTBASED_SERVICE;
    putlog(LOG_DEBUG | LOG_SECURITY, "GSS Setup: calling gss_import_name for %s (%s)", service_principal.c_str(),
           type == GSS_C_NO_OID ? "principal name" : "host-based service");
    // Writes the shared server_name that both start-up and every worker acquisition use.
    const OM_uint32 major = gss_import_name(&minor, &text, type, &server_name);
    return !check_gss_err(major, minor, "gss_import_name()", __LINE__);
}

}  // namespace

bool signon_user_plain(std::string_view name) {
    // Empty names and names over 255 bytes are refused before any byte is checked.
    if (name.empty() || name.size() > 255) return false;
    return std::none_of(name.begin(), name.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        // Rejects C0 controls and DEL only; bytes from 0x80 up pass, so UTF-8 names are allowed.
        return u < 0x20 || u == 0x7f;
    });
}

bool kerberos_ready() { return ready.load(std::memory_order_acquire); }

int setup_gss_service_name() {
    // An empty krbSrvPrinc leaves service_principal as it was, which at start-up leads to the
    // host-derived name.
    if (!krbSrvPrinc.empty()) service_principal = krbSrvPrinc;
    putlog(service_principal.empty() ? LOG_SECURITY | LOG_WARNING : LOG_SECURITY,
           "GSS setup: Kerberos Service Principal: %s",
           service_principal.empty() ? "NULL" : log_escape(service_principal).c_str());
    bool derived = false;
    // Compared case-insensitively, so "gss_c_no_name" also selects the key-table-wide acquisition
    // and skips the import.
    if (!service_principal.empty() && strcasecmp(service_principal.c_str(), "GSS_C_NO_NAME") == 0) {
        putlog(LOG_DEBUG | LOG_SECURITY, "GSS Setup: calling gss_import_name: none, any principal of the key table");
    } else if (!service_principal.empty()) {
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d service principal name demanded: %s", "setup_gss_service_name",
               __LINE__, log_escape(service_principal).c_str());
        if (!import_service_name(false)) return -1;
    } else {
        const std::string host = gethost_name();
        if (host.empty()) {
            putlog(LOG_ERROR | LOG_SECURITY,
                   "%s:%d: Local hostname could not be determined. Please specify the service principal\n",
                   "setup_gss_service_name", __LINE__);
            return -1;
        }
        service_principal = "HTTP@" + host;
        derived = true;
        putlog(LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s [derived from hostname]",
               service_principal.c_str());
        if (!import_service_name(derived)) return -1;
    }
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                             &global_server_creds, nullptr, nullptr);
    if (check_gss_err(major, minor, "gss_acquire_cred()", __LINE__)) {
        putlog(LOG_ERROR | LOG_SECURITY, "security: kerberos: failed: %s for %s", "Acquire_Server_Credentials",
               log_escape(service_principal.empty() ? std::string("GSS_C_NO_NAME") : service_principal).c_str());
        // The name is released on failure; ready stays false, so no worker ever reaches
        // thread_credentials and reads it.
        if (server_name != GSS_C_NO_NAME) gss_release_name(&minor, &server_name);
        return -1;
    }
    // Published last, only once global_server_creds holds a handle.
    ready.store(true, std::memory_order_release);
    return 0;
}

int try_kerberos_authentication(CONNECTION_T* c, std::string_view value) {
    // "Negotiate abc" splits into scheme "Negotiate" and text "abc"; a value with no space has no
    // token and is refused.
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return 407;
    const std::string_view scheme = value.substr(0, space);
    std::string_view text = value.substr(space + 1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // Overlong text is cut to the limit rather than refused, and the cut text must still decode.
    if (text.size() > TOKEN_TEXT_MAX) text = text.substr(0, TOKEN_TEXT_MAX);
    std::optional<std::string> token = from64tobits(text);
    // Both undecodable text and text decoding to zero bytes are refused.
    if (!token || token->empty()) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] %s: token of %zu characters is not Base64", c->ip.c_str(),
               signon_scheme_name(c->auth_scheme), text.size());
        return 407;
    }
    // Raw NTLMSSP messages are left to the relay, which tries them next; only other tokens reach
    // GSSAPI.
    if (const unsigned type = ntlm_message_type(*token); type != 0) {
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: received type %u NTLM token", "try_kerberos_authentication",
               __LINE__, type);
        return 407;
    }

    // Declared before the call so that their destructors clean up on each of the returns below.
    GssContext context;
    GssName source;
    GssBuffer output;
    GssCred delegated;
    gss_buffer_desc input{token->size(), token->data()};
    OM_uint32 major = 0;
    OM_uint32 minor = 0;
    // The context starts empty for each call, so each token is accepted on its own; delegated
    // credentials are taken only to be released at return.
    major = gss_accept_sec_context(&minor, &context.ctx, thread_credentials(), &input, GSS_C_NO_CHANNEL_BINDINGS,
                                   &source.n, nullptr, &output.b, nullptr, nullptr, &delegated.cred);
    // Stored before the error check, so an error token from GSSAPI still reaches the client in the
    // next challenge.
    if (output.b.length > 0)
        c->auth_token = std::string(scheme) + " " +
                        to64frombits(std::string_view(static_cast<const char*>(output.b.value), output.b.length));
    if (check_gss_err(major, minor, "gss_accept_sec_context()", __LINE__)) {
        // A replayed or forged token, an unknown key, a clock skew: never a
        // user, whatever else GSSAPI returned.
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] %s:%d could not validate: %s token of %zu bytes", c->ip.c_str(),
               "try_kerberos_authentication", __LINE__, signon_scheme_name(c->auth_scheme), token->size());
        return 407;
    }
    // A multi-step context is not kept: the context is deleted on return, and the client must
    // start again.
    if (major & GSS_S_CONTINUE_NEEDED) {
        putlog(LOG_WARNING | LOG_SECURITY, "%s:%d: continuation needed: answer of %zu bytes",
               "validate_security_credentials", __LINE__, static_cast<std::size_t>(output.b.length));
        return 407;
    }
    GssBuffer name;
    gss_OID name_type = GSS_C_NO_OID;
    if (source.n == GSS_C_NO_NAME ||
        check_gss_err(gss_display_name(&minor, source.n, &name.b, &name_type), minor, "gss_display_name()", __LINE__))
        return 407;
    // The display name is not NUL-terminated, so it is copied by its length.
    const std::string user(static_cast<const char*>(name.b.value), name.b.length);
    if (!signon_user_plain(user)) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] kerberos: the client's name is not a plain user name",
               c->ip.c_str());
        return 407;
    }
    c->auth_user = user;
    c->auth_stage = AUTH_STAGE_PROVEN;
    // The answer token of a completed context is cleared so no challenge carries it on.
    c->auth_token.clear();
    putlog(LOG_SECURITY, "kerberos: %s:%d: User %s authenticated", "validate_security_credentials", __LINE__,
           log_escape(user).c_str());
    return 200;
}
