// The antivirus scanners' common half: entries, the buffering decision, the
// scan with no lock held, the virus page, the "scanned clean" mark, and the
// daemon tools (deadline-bounded sockets, temporary files).
//
// Owns: each member's typed entries (an immutable snapshot, replaced whole
// by update()). The temporary directories and files of a scan live only as long
// as the scan.

#include "scan/antivirus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/connection.h"
#include "config/general.h"
#include "http/cache_access.h"
#include "http/pages.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/filebuf.h"
#include "net/network.h"

std::string antivirus_name_clean(std::string_view name) {
    // The name is cut to VIRUS_NAME_MAX bytes. Control bytes and DEL become '_' (so "a\nb" becomes
    // "a_b"); bytes of 0x80 and above are kept.
    std::string out(name.substr(0, VIRUS_NAME_MAX));
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '_';
    return out;
}

// ================================================================== the section

AntivirusSection::AntivirusSection(std::string name, std::string scanner, Layout layout,
                                   processor_function buffcheck, processor_function respcheck)
    : Section(std::move(name), 0),
      scanner_(std::move(scanner)),
      layout_(layout),
      registration_(name_get(), std::array<ProcessorSpec, 2>{{{buffcheck, PROC_BUFFCHECK}, {respcheck, PROC_RESPCHECK}}}) {
    globals_expect(layout_.globals);
    // Entries come only from the one subsection named "scan".
    subsections_expect({"scan"});
    entries_expect("scan", layout_.entries);
}

void AntivirusSection::update() {
    // A fresh config is built from the globals and entries and then swapped in whole. A reader
    // that already holds the old snapshot keeps using it until it lets go.
    auto config = std::make_shared<AntivirusConfig>();
    config->enabled = globals[layout_.g_enabled].int_value != 0;
    config->template_name = globals[layout_.g_template].text;
    // Entries stay in configuration order, because find() returns the first one that applies.
    for (const Item& item : subsections[0].items) {
        AntivirusEntry e;
        e.common = EntryProfiles::from_fields(item.fields, static_cast<int>(layout_.e_enabled),
                                              static_cast<int>(layout_.e_comment), layout_.e_ldapprofiles,
                                              static_cast<int>(layout_.e_profiles));
        e.template_name = item.fields[layout_.e_template].text;
        // Fields that only one scanner knows are filled in by entry_extra().
        entry_extra(item.fields, e);
        config->entries.push_back(std::move(e));
    }
    daemon_read(config->daemon);
    config_.replace(std::move(config));
}

const AntivirusEntry* AntivirusConfig::find(const CONNECTION_T* c) const {
    // Returns null when the section is off, the connection bypasses antivirus, or no entry applies
    // to its profiles.
    if (!enabled || (c->bypass & BYPASS_ANTIVIRUS)) return nullptr;
    for (const AntivirusEntry& e : entries)
        if (e.common.applies(c)) return &e;
    return nullptr;
}

std::optional<AntivirusEntry> AntivirusSection::find(const CONNECTION_T* c) const {
    const std::shared_ptr<const AntivirusConfig> config = config_.get();
    // The entry is returned as a copy, so the caller holds no pointer into the snapshot after it
    // is released.
    const AntivirusEntry* e = config->find(c);
    if (!e) return std::nullopt;
    return *e;
}

bool AntivirusSection::cached_clean(CONNECTION_T* c) const {
    // There is no clean mark to trust when the connection has no cache object or has CONN_STORE
    // set.
    if (!c->cache || (c->flags & CONN_STORE)) return false;
    CacheAccess* cache = cache_access();
    return cache && (cache->flags(c->cache) & CACHE_CLEAN);
}

bool AntivirusSection::check_match(CONNECTION_T* c) const {
    // Asked for every response: decided on the snapshot without copying
    // the entry.
    if (!config_.get()->find(c)) return false;
    // A response already marked clean in the cache is not buffered for scanning.
    if (cached_clean(c)) {
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "%s: cached file already checked for viruses", scanner_.c_str());
        return false;
    }
    return true;
}

bool AntivirusSection::check_and_block(CONNECTION_T* c, Filebuf* body) {
    if (!body || cached_clean(c)) return false;
    std::unique_ptr<ScanJob> job;
    std::string page;
    {
        const std::shared_ptr<const AntivirusConfig> config = config_.get();
        const AntivirusEntry* entry = config->find(c);
        if (!entry) return false;
        // The page is the entry's template, else the section's, else "virus".
        page = !entry->template_name.empty()     ? entry->template_name
               : !config->template_name.empty() ? config->template_name
                                                : "virus";
        job = job_make(config->daemon, *entry);
    }
    // Without a job, the response passes unscanned.
    if (!job) return false;
    // The daemon is talked to with no lock held: a slow one holds up only
    // this request.
    ScanResult result = job->run(c, *body);
    if (result.verdict == ScanVerdict::Clean) {
        // A clean verdict sets CACHE_CLEAN on the cache object, so cached_clean() skips later
        // scans of it.
        if (c->cache)
            if (CacheAccess* cache = cache_access()) cache->flag_set(c->cache, CACHE_CLEAN);
        return false;
    }
    // Any verdict other than Virus, such as a scan error, lets the response through.
    if (result.verdict != ScanVerdict::Virus) return false;

    // These variables are available to the virus page.
    c->variables["AVSCANNER"] = scanner_;
    c->variables["VIRUSNAME"] = result.virus;
    // The page is the whole answer.
    refuse(c, {.page = page, .filter = "Antivirus", .reason = result.virus, .log_filter = scanner_,
               .log_reason = result.virus});
    return true;
}

int antivirus_buffcheck(AntivirusSection* section, CONNECTION_T* c) {
    // Requests to the web interface are never scanned. A result of 1 asks for the body to be
    // buffered.
    if (!section || isthis_interface_request(c)) return 0;
    return section->check_match(c) ? 1 : 0;
}

int antivirus_respcheck(AntivirusSection* section, CONNECTION_T* c, Filebuf* body) {
    // A result of 1 means the response was replaced by the virus page.
    if (!section || isthis_interface_request(c)) return 0;
    return section->check_and_block(c, body) ? 1 : 0;
}

// ================================================================== daemon tools

Deadline deadline_after(int seconds) {
    // A non-positive number of seconds means 60.
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 60);
}

DaemonSocket::~DaemonSocket() {
    if (fd_ >= 0) ::close(fd_);
}

DaemonSocket& DaemonSocket::operator=(DaemonSocket&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed before taking the other one. The self-assignment
        // check keeps that close from hitting the descriptor being moved in.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

bool DaemonSocket::wait(short events, Deadline deadline) {
    // The remaining time is recomputed on each pass. A single poll waits at most 60 s, and EINTR
    // retries. Any reported event returns true, errors and hang-ups included; the next send or
    // recv then shows them.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {fd_, events, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

DaemonSocket DaemonSocket::connect_unix(const std::string& path, int timeout) {
    struct sockaddr_un a {};
    // A path must fit in sun_path with its terminating NUL. An empty or overlong path fails with
    // ENAMETOOLONG.
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return DaemonSocket();
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // The socket is non-blocking, so connect() cannot block past the timeout.
    DaemonSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // When socket() fails, the closed object is returned with errno from socket().
    if (!s.open()) return s;
    if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    // A daemon whose queue is full answers EAGAIN: it may take us shortly.
    if (errno == EAGAIN) {
        const Deadline deadline = deadline_after(timeout);
        // While the daemon's backlog stays full, connect is retried every 50 ms until the
        // deadline. An EAGAIN that lasts to the end is reported as ETIMEDOUT.
        while (errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        }
        if (errno == EAGAIN) errno = ETIMEDOUT;
        return DaemonSocket();
    }
    // Only EINPROGRESS moves on to waiting for writability; any other error fails at once.
    if (errno != EINPROGRESS) return DaemonSocket();
    if (!s.wait(POLLOUT, deadline_after(timeout))) {
        errno = ETIMEDOUT;
        return DaemonSocket();
    }
    int error = 0;
    socklen_t len = sizeof error;
    // Writability only ends the wait. SO_ERROR tells whether the connect itself succeeded, and its
    // value, or getsockopt's errno, becomes errno.
    if (getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        errno = error ? error : errno;
        return DaemonSocket();
    }
    return s;
}

DaemonSocket DaemonSocket::connect_tcp(const std::string& host, int port, int timeout, int* code) {
    // *code receives the descriptor or net_connect's negative failure code.
    int fd = net_connect(host.c_str(), port, timeout > 0 ? timeout : 60);
    if (code) *code = fd;
    if (fd < 0) return DaemonSocket();
    // Made non-blocking like the Unix socket, so send_all() and read_line() can bound their waits
    // with poll(). Close-on-exec is set too.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return DaemonSocket(fd);
}

DaemonSocket::Sent DaemonSocket::send_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE. Short sends loop until
        // every byte is out.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait(POLLOUT, deadline)) return Sent::Timeout;
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Sent::Closed;
        // A zero return and other errors are reported as Error.
        return Sent::Error;
    }
    return Sent::Ok;
}

bool DaemonSocket::read_line(std::string& line, std::size_t max, Deadline deadline) {
    line.clear();
    // Takes `count` bytes as the line, drops `skip` more (the LF), and strips one trailing CR.
    // Bytes after the line stay in pending_ for the next call.
    auto take = [&](std::size_t count, std::size_t skip) {
        line.assign(pending_, 0, count);
        pending_.erase(0, count + skip);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };
    char block[4096];
    for (;;) {
        std::size_t lf = pending_.find('\n');
        // With max 10 and pending "OK\r\nrest", the line is "OK" and "rest" stays in pending_.
        if (lf != std::string::npos && lf <= max) return take(lf, 1);
        // When no LF comes within max bytes, the first max bytes are returned as a line and the
        // rest are kept.
        if (pending_.size() >= max) return take(max, 0);
        ssize_t n = ::recv(fd_, block, sizeof block, 0);
        if (n > 0) {
            pending_.append(block, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // When the wait fails, the loop falls through to the end-of-input handling below.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN, deadline)) continue;
        // Closed, failed or out of time: what came is the answer, if anything.
        if (pending_.empty()) return false;
        return take(pending_.size(), 0);
    }
}

// ================================================================== temporary files

std::string antivirus_tempdir() {
    std::string dir = general_section ? general_section->tempdir_get() : std::string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir.empty() ? "/tmp" : dir;
}

namespace {

void log_system(const char* call, const char* scanner, const char* what, const std::string& path) {
    // errno is saved before putlog can change it.
    int e = errno;
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "[system: %s:%d:%s], in %s, %s %s", call, e, strerror(e), scanner, what,
           path.c_str());
}

}  // namespace

ScanFile::ScanFile(const std::string& tempdir, const Filebuf& body, const char* scanner) {
    // mkdtemp fills in the XXXXXX in place.
    std::string dir = tempdir + "/velostrim-scan.XXXXXX";
    if (!mkdtemp(dir.data())) {
        log_system("mkdtemp", scanner, "unable to create a directory in", tempdir);
        return;
    }
    // dir_ is set only once the directory exists, so remove() touches only what was created.
    dir_ = dir;
    // The daemon may run as another user: it reaches the file by its name,
    // but nobody can list the directory to find it.
    if (chmod(dir_.c_str(), 0711) != 0) {
        log_system("chmod", scanner, "unable to set the mode of", dir_);
        remove();
        return;
    }
    std::string path = dir_ + "/body.XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        log_system("mkstemp", scanner, "unable to create a file in", dir_);
        remove();
        return;
    }
    path_ = path;
    // Mode 0644 lets a daemon running as another user read the file through the 0711 directory.
    bool ok = fchmod(fd, 0644) == 0;
    if (!ok) log_system("fchmod", scanner, "unable to set the mode of", path_);
    const char* p = body.data;
    std::size_t left = body.size;
    // The loop handles short writes and EINTR. A write of 0 bytes counts as a failure.
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            log_system("write", scanner, "unable to write", path_);
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The descriptor is always closed. A close error counts only when the writes succeeded.
    if (::close(fd) != 0 && ok) {
        log_system("close", scanner, "unable to close", path_);
        ok = false;
    }
    // On any failure the file and directory are removed and path_ is empty. size_ is set only on
    // success.
    if (!ok) {
        remove();
        return;
    }
    size_ = body.size;
}

ScanFile::~ScanFile() { remove(); }

std::string ScanFile::base_name() const {
    // Returns the part after the last '/', or the whole path when it has no slash.
    std::size_t slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void ScanFile::remove() {
    // The file is unlinked before rmdir, which needs an empty directory. Clearing both paths makes
    // a second call, such as the one in the destructor, do nothing.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    path_.clear();
    dir_.clear();
}
