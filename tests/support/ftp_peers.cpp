// FTP peers for the end-to-end tests.

#include "ftp_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <thread>

namespace vtest {

namespace {

using clock_type = std::chrono::steady_clock;

const char* const VSFTPD = "/usr/sbin/vsftpd";
// vsftpd_available() requires both the server and this PAM module.
const char* const PAM_MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// vsftpd 3.0.3 in a private directory: started as root (it chroots), in the
// foreground, writing no syslog and reading nothing from /etc. Password
// users are PAM "virtual users" mapped onto the existing 'ftp' account
// (guest_enable), with pam_wrapper as the PAM.
const char* const VSFTPD_CONF = R"(listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=@PORT@
background=NO
secure_chroot_dir=@DIR@/empty
vsftpd_log_file=@DIR@/vsftpd.log
xferlog_enable=YES
xferlog_file=@DIR@/xferlog
log_ftp_protocol=YES
syslog_enable=NO
anonymous_enable=YES
anon_root=@DIR@/anon
no_anon_password=NO
anon_upload_enable=NO
anon_mkdir_write_enable=NO
write_enable=NO
local_enable=YES
pam_service_name=velostrim-ftp
guest_enable=YES
guest_username=ftp
user_sub_token=$USER
local_root=@DIR@/users/$USER
chroot_local_user=YES
delay_failed_login=0
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=0
pasv_max_port=0
port_enable=YES
connect_from_port_20=NO
)";

// The search resumes after the inserted text, so the directory substituted for "@DIR@" is never
// rescanned.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Makes every directory of `path` below `root` (mode 0755).
void make_parents(const std::string& root, const std::string& path) {
    // Only the components before a '/' are created: "a/b/c.txt" makes root/a and root/a/b. Errors,
    // such as a directory that already exists, are ignored.
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir((root + "/" + path.substr(0, at)).c_str(), 0755);
}

long long ms_until(clock_type::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    // A deadline already passed gives 0, never a negative wait.
    return ms < 0 ? 0 : ms;
}

}  // namespace

bool vsftpd_available() { return access(VSFTPD, X_OK) == 0 && access(PAM_MATRIX, R_OK) == 0; }

// ---------------------------------------------------------------- VsftpdPeer

VsftpdPeer::VsftpdPeer() {
    // Without vsftpd or the PAM module, no daemon is created and started_ stays false.
    if (!vsftpd_available()) return;
    const std::string& d = dir_.path();
    // Readable after the server drops its privileges.
    chmod(d.c_str(), 0755);
    for (const char* sub : {"anon", "users", "users/alice", "pam"}) ::mkdir(dir_.file(sub).c_str(), 0755);
    ::mkdir(dir_.file("empty").c_str(), 0555);
    // chmod sets 0555 whatever the umask removed from mkdir's mode.
    chmod(dir_.file("empty").c_str(), 0555);
    // pam_matrix's entry pairs user alice and password secret with the service named by
    // pam_service_name in the configuration.
    dir_.write("passdb", "alice:secret:velostrim-ftp\n");
    std::string pam;
    for (const char* type : {"auth", "account", "password", "session"})
        pam += std::string(type) + " required " + PAM_MATRIX + " passdb=" + d + "/passdb\n";
    dir_.write("pam/velostrim-ftp", pam);
    // Without a service "other" pam_wrapper complains on the session's
    // standard error, which is the client's control connection.
    dir_.write("pam/other",
               "auth required pam_deny.so\naccount required pam_deny.so\npassword required pam_deny.so\n"
               "session required pam_deny.so\n");
    port_ = free_port();
    // "$USER" in the template is not a placeholder and stays for vsftpd.
    dir_.write("vsftpd.conf", replace_all(replace_all(VSFTPD_CONF, "@DIR@", d), "@PORT@", std::to_string(port_)));

    // The listener and every session process (one per client) share the
    // process group.
    daemon_.emplace(Daemon::Options{.name = "vsftpd",
                                    .argv = {VSFTPD, d + "/vsftpd.conf"},
                                    .env = {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1",
                                            "PAM_WRAPPER_SERVICE_DIR=" + d + "/pam"},
                                    .cwd = d,
                                    .logs = {d + "/vsftpd.log"}});
    // Ready when a connection is greeted.
    const testing::AssertionResult ready = daemon_->start_ready(
        [this] {
            auto conn = connect_local(port_);
            // Ready once a new connection gets a reply starting "220" within 2 s.
            return conn && conn->read_some(2s).rfind("220", 0) == 0;
        },
        10s, "greeting");
    EXPECT_TRUE(ready);
    started_ = static_cast<bool>(ready);
}

VsftpdPeer::~VsftpdPeer() = default;

void VsftpdPeer::put(const std::string& path, const std::string& content, time_t mtime) {
    make_parents(dir_.file("anon"), path);
    std::string file = dir_.write("anon/" + path, content);
    chmod(file.c_str(), 0644);
    // A positive mtime sets both the access and modification times. Zero or less leaves the times
    // of the write.
    if (mtime > 0) {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

void VsftpdPeer::put_user(const std::string& user, const std::string& path, const std::string& content) {
    ::mkdir(dir_.file("users/" + user).c_str(), 0755);
    std::string file = dir_.write("users/" + user + "/" + path, content);
    chmod(file.c_str(), 0644);
}

void VsftpdPeer::mkdir(const std::string& path) {
    // The appended '/' makes make_parents create the last component too: "pub/x" makes anon/pub
    // and anon/pub/x.
    make_parents(dir_.file("anon"), path + "/");
}

void VsftpdPeer::symlink(const std::string& target, const std::string& path) {
    // The target is stored as given, so a relative target is resolved from the link's directory.
    make_parents(dir_.file("anon"), path);
    ::symlink(target.c_str(), dir_.file("anon/" + path).c_str());
}

std::string VsftpdPeer::log() const { return read_file(dir_.file("vsftpd.log")); }

std::vector<std::string> VsftpdPeer::commands() const {
    // 'FTP command: Client "127.0.0.1", "USER anonymous"'
    std::vector<std::string> out;
    const std::string text = log();
    const std::string mark = "FTP command: Client \"127.0.0.1\", \"";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        std::size_t from = at + mark.size();
        std::size_t end = text.find('\n', from);
        std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!line.empty() && line.back() == '"') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::string VsftpdPeer::url(const std::string& path, const std::string& credentials) const {
    return "ftp://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port_) + path;
}

// ---------------------------------------------------------------- ScriptedFtp

std::optional<std::string> ftp_read_command(Conn& conn, std::chrono::milliseconds timeout) {
    // A line is served from the bytes already pending before anything is read, and bytes after its
    // CRLF stay pending for the next call. A lone "\n" does not end a line. nullopt means nothing
    // more came before the deadline, or the connection ended.
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        std::string& pending = conn.pending();
        std::size_t eol = pending.find("\r\n");
        if (eol != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 2);
            return line;
        }
        std::string more = conn.read_some(std::chrono::milliseconds(ms_until(deadline)));
        if (more.empty()) return std::nullopt;
        conn.pending() += more;
    }
}

ScriptedFtp::ScriptedFtp(Script script)
    : script_(std::move(script)), origin_([this](ScriptedOrigin&, Conn& conn, int) { serve(conn); }) {}

// A dribble still going ends now; the origin then ends every session.
ScriptedFtp::~ScriptedFtp() { stopping_ = true; }

bool ScriptedFtp::dribble(int fd, char byte) {
    // One byte per send with dribble_every between sends. A failed send means the peer is gone: it
    // is counted and returns true. Running out of bytes, or stopping_, returns false. MSG_NOSIGNAL
    // turns a closed peer into an error rather than SIGPIPE.
    for (int i = 0; i < script_.dribble_bytes && !stopping_; i++) {
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
            dribbles_cut_++;
            return true;
        }
        std::this_thread::sleep_for(script_.dribble_every);
    }
    return false;
}

void ScriptedFtp::record(const std::string& command) {
    // Recording and reading share lock_, and commands() returns a copy taken under it.
    std::lock_guard<std::mutex> guard(lock_);
    commands_.push_back(command);
}

std::vector<std::string> ScriptedFtp::commands() const {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
}

std::string ScriptedFtp::url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(port()) + path;
}

void ScriptedFtp::serve(Conn& conn) {
    // Each session keeps its own working directory and PASV listener.
    conn.send(script_.greeting + "\r\n");
    std::string cwd = "/";
    int listener = -1;
    // Sends `bytes` on the next data connection of the PASV listener (or,
    // `endless`, dribbles bytes that never end).
    auto transfer = [&](const std::string& bytes, bool endless = false) {
        // The reply to the command comes from conn.send. The data connection is awaited for up to
        // 10 s, and the listener is closed either way, so each PASV serves at most one transfer.
        if (listener < 0) return conn.send("425 Use PASV first\r\n");
        conn.send("150 Here it comes\r\n");
        struct pollfd p = {listener, POLLIN, 0};
        int fd = poll(&p, 1, 10000) == 1 ? accept(listener, nullptr, nullptr) : -1;
        close(listener);
        listener = -1;
        if (fd < 0) return conn.send("425 No data connection\r\n");
        if (endless) {
            dribble(fd, 'x');
            close(fd);
            return false;
        }
        // Partial sends continue from where they stopped; an error ends the transfer, and "226" is
        // still sent.
        for (std::size_t at = 0; at < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        close(fd);
        return conn.send("226 Transfer complete\r\n");
    };
    for (int n = 0;; n++) {
        std::optional<std::string> line = ftp_read_command(conn);
        if (!line) break;
        record(*line);
        // Every line is recorded before this check. With commands_per_session = 2, commands 0 and
        // 1 are served and the third gets "421" and ends the session. A negative value means no
        // limit.
        if (script_.commands_per_session >= 0 && n >= script_.commands_per_session) {
            conn.send("421 Timeout.\r\n");
            break;
        }
        std::size_t space = line->find(' ');
        std::string verb = line->substr(0, space);
        for (char& ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        // Only the verb is upper-cased: "retr /a" gives verb RETR and arg "/a".
        std::string arg = space == std::string::npos ? "" : line->substr(space + 1);
        if (!script_.dribble_reply_to.empty() && verb == script_.dribble_reply_to) {
            // The reply starts "250 " and then dribbles bytes with no end of line; the session
            // ends after that.
            conn.send("250 ");
            dribble(conn.fd(), 'x');
            break;
        }
        if (verb == "USER") {
            conn.send(script_.user_reply + "\r\n");
        } else if (verb == "PASS") {
            conn.send("230 Logged in\r\n");
        } else if (verb == "TYPE") {
            conn.send(script_.type_reply + "\r\n");
        } else if (verb == "CWD") {
            // CWD succeeds only for a path that has a listing, and cwd is kept exactly as given.
            if (script_.listings.count(arg)) {
                cwd = arg;
                conn.send("250 Directory changed\r\n");
            } else {
                conn.send("550 No such directory\r\n");
            }
        } else if (verb == "PASV") {
            // A second PASV replaces the earlier listener.
            if (listener >= 0) close(listener);
            listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            // Binding to port 0 lets the kernel choose a port, which getsockname then reads.
            if (bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0 ||
                getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                conn.send("425 Cannot listen\r\n");
                continue;
            }
            int port = ntohs(a.sin_port);
            // The port is split into high and low bytes: 50000 gives 195 and 80, since 195 × 256 +
            // 80 = 50000. pasv_address is written as given.
            conn.send("227 Entering Passive Mode (" + script_.pasv_address + "," + std::to_string(port / 256) + "," +
                      std::to_string(port % 256) + ")\r\n");
        } else if (verb == "LIST") {
            // A directory without a listing sends an empty one, and dribble_listing makes the data
            // endless.
            transfer(script_.listings.count(cwd) ? script_.listings.at(cwd) : "", script_.dribble_listing);
        } else if (verb == "RETR") {
            // RETR looks up the argument exactly as given; it is not joined with cwd.
            if (script_.files.count(arg)) transfer(script_.files.at(arg));
            else conn.send("550 Failed to open file\r\n");
        } else if (verb == "DELE") {
            // DELE always reports success; nothing is removed.
            conn.send("250 Deleted\r\n");
        } else if (verb == "QUIT") {
            conn.send("221 Goodbye\r\n");
            break;
        } else {
            conn.send("502 Not implemented\r\n");
        }
    }
    // A PASV with no transfer after it leaves a listener, closed when the session ends.
    if (listener >= 0) close(listener);
}

}  // namespace vtest
