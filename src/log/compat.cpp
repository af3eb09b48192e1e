// Descriptor wrappers with exhaustion recovery, directory creation and small
// system helpers.

#include "log/compat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"

// Both stay null until the pool owners install them; each failure helper below checks for null, so
// calling one before start-up only logs.
void (*client_pool_cleaner)() = nullptr;
void (*server_pool_cleaner)() = nullptr;

// Empties both pools, so the idle connections they hold give their descriptors back before the
// caller's single retry.
void fd_failure() {
    putlog(LOG_ERROR | LOG_NETWORK, "failure opening file descriptor, attempting to free resources");
    if (client_pool_cleaner) client_pool_cleaner();
    if (server_pool_cleaner) server_pool_cleaner();
}

void client_pool_failure() {
    putlog(LOG_ADVICE, "flushing client pool, attempting to free resources");
    if (client_pool_cleaner) client_pool_cleaner();
}

void server_pool_failure() {
    putlog(LOG_ADVICE, "flushing outbound connections, attempting to free resources");
    if (server_pool_cleaner) server_pool_cleaner();
}

// O_CLOEXEC keeps the descriptor out of any program the process later starts. Only ENFILE (the
// system table is full) triggers the cleanup and one retry; other errors, EMFILE among them, go
// back at once and are not logged here. A failed retry is logged with the retry's own errno.
int s_open(const char* path, int flags, int mode) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENFILE) {
        fd_failure();
        fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd < 0)
            putlog(LOG_ERROR, "%s: [system: open:%d:%s] failed to open file %s", "s_open", errno,
                   strerror(errno), path);
    }
    return fd;
}

// The same as s_open, with O_LARGEFILE added so files past 2 GiB can be opened where off_t is 32
// bits.
int s_open64(const char* path, int flags, int mode) {
    int fd = ::open(path, flags | O_CLOEXEC | O_LARGEFILE, mode);
    if (fd < 0 && errno == ENFILE) {
        fd_failure();
        fd = ::open(path, flags | O_CLOEXEC | O_LARGEFILE, mode);
        if (fd < 0)
            putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, failed to open file %s", errno,
                   strerror(errno), "s_open64", path);
    }
    return fd;
}

FILE* s_fopen(const char* path, const char* mode) {
    // The "e" mode letter is the glibc extension that opens the stream with O_CLOEXEC.
    std::string m = std::string(mode) + "e";  // close on exec
    FILE* f = fopen(path, m.c_str());
    if (!f && errno == ENFILE) {
        fd_failure();
        f = fopen(path, m.c_str());
        if (!f)
            putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file", errno,
                   strerror(errno), "s_fopen");
    }
    return f;
}

DIR* s_opendir(const char* path) {
    DIR* d = opendir(path);
    if (!d && errno == ENFILE) {
        fd_failure();
        d = opendir(path);
        if (!d)
            putlog(LOG_ERROR, "[system: opendir:%d:%s], in %s, unable to open directory", errno,
                   strerror(errno), "s_opendir");
    }
    return d;
}

int s_socket(int domain, int type, int protocol) {
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0 && errno == ENFILE) {
        fd_failure();
        fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        if (fd < 0)
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: socket:%d:%s] unable to create socket",
                   "s_socket", errno, strerror(errno));
    }
    return fd;
}

// accept4 sets close-on-exec on the new socket in the same call as the accept.
int s_accept(int fd, struct sockaddr* addr, socklen_t* len) {
    int c = ::accept4(fd, addr, len, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == ENOTSOCK) return c;  // a listener closed by SIGHUP
    // Unlike the open wrappers, accept also recovers from EMFILE, the per-process limit. A busy
    // listener reaches that limit first, and freeing pooled connections lowers the process's own
    // count.
    if (errno == ENFILE || errno == EMFILE) {
        putlog(LOG_ERROR | LOG_NETWORK, "[system: accept:%d:%s], in %s, unable to connect on a socket",
               errno, strerror(errno), "s_accept");
        fd_failure();
        c = ::accept4(fd, addr, len, SOCK_CLOEXEC);
        if (c < 0)
            putlog(LOG_ERROR | LOG_NETWORK,
                   "[system: accept:%d:%s], in %s, unable to connect on a socket", errno,
                   strerror(errno), "s_accept");
        return c;
    }
    // These three are ordinary on a non-blocking listener (no one waiting, a signal, a client that
    // left before the accept), so they are returned without a log line.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
        putlog(LOG_ERROR | LOG_NETWORK, "[system: accept:%d:%s], in %s, unable to connect on a socket",
               errno, strerror(errno), "s_accept");
    return c;
}

// Each prefix up to a '/' is created in turn. For "/var/log/x" that is "/var", "/var/log", then
// "/var/log/x". A trailing slash only repeats the last mkdir, which then meets EEXIST.
int create_recursive_directory(const std::string& path) {
    std::string partial;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        pos = slash + 1;
        // A leading '/' yields an empty first prefix, which is skipped.
        if (partial.empty()) continue;
        // EEXIST counts as success, so directories that already exist along the path are passed
        // over.
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            putlog(LOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", errno,
                   strerror(errno), "create_recursive_directory", partial.c_str());
            return -1;
        }
    }
    return 1;
}

void hostent_free(HOSTENT* h) { delete h; }

std::unique_ptr<HOSTENT> p_gethostbyname(const char* name) {
    if (!name) return nullptr;
    // The work area starts at 1024 bytes and grows when the answer does not
    // fit: names with many addresses or aliases would otherwise fail to
    // resolve at all.
    constexpr std::size_t FIRST_AREA = 1024;
    constexpr std::size_t LAST_AREA = 65536;
    std::vector<char> area(FIRST_AREA);
    struct hostent entry;
    struct hostent* result = nullptr;
    int herr = 0;
    for (;;) {
        int rc = gethostbyname_r(name, &entry, area.data(), area.size(), &result, &herr);
        // ERANGE means the answer did not fit the work area. Doubling from 1024 gives at most
        // seven tries (1024 up to 65536); an ERANGE at 65536 fails like any other error.
        if (rc == ERANGE && area.size() < LAST_AREA) {
            area.resize(area.size() * 2);
            continue;
        }
        if (rc != 0) return nullptr;
        break;
    }
    // Anything other than a 4-byte AF_INET entry with at least one address counts as unresolved.
    if (!result || result->h_addrtype != AF_INET || result->h_length != 4 || !result->h_addr_list ||
        !result->h_addr_list[0])
        return nullptr;
    auto h = std::make_unique<HOSTENT>();
    // Only the first address is copied; the rest of the list and the aliases stay in the local
    // work area and are freed on return.
    std::memcpy(&h->addr, result->h_addr_list[0], 4);
    h->len = 4;
    return h;
}

int p_poll(struct pollfd* fds, nfds_t count, int timeout) {
    for (nfds_t i = 0; i < count; i++)
        if (fds[i].fd > 0) fds[i].revents = 0;
    return ::poll(fds, count, timeout);
}

int p_setenv(const char* name, const char* value, int overwrite) {
    return ::setenv(name, value, overwrite);
}

int p_clearenv() { return ::clearenv(); }

std::string wsa_strerror(int code) {
    if (code == 0) return std::string();
    if (code < 0 || code > 129) return "OK";
    // Both are glibc functions; either can return null for a number they do not know, and that
    // case also yields "OK".
    const char* name = strerrorname_np(code);
    const char* desc = strerrordesc_np(code);
    if (!name || !desc) return "OK";
    return std::string(name) + ": " + desc;
}
