#pragma once
// The FTP control connection and the data connections it opens: sending a
// command (never one that could carry a line break), reading exactly one
// reply per command within the FTP time-out, opening a data connection
// passively (to the control connection's peer only, whatever the reply
// names; through the peer that carries the control connection when there
// is one) or actively (accepting only the control connection's peer),
// relaying or reading what arrives on it, and the texts of the dialogue
// (PORT addresses, decoded paths).
//
// The FTP server is not trusted: every wait has a deadline that holds for a
// whole reply or transfer, however its bytes are spread out.
//
// Runs on the worker that owns the connection; no locks of its own (the FTP
// section takes its own to give its settings).

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct CONNECTION_T;
class Socket;
class Filebuf;

// Longest reply line kept (the rest of a longer line is dropped), and most
// lines one reply may have.
constexpr std::size_t FTP_LINE_MAX = 8192;
constexpr int FTP_REPLY_LINES_MAX = 1000;
// FTP time-out (seconds) when the FTP section gives none.
constexpr int FTP_DEFAULT_TIMEOUT = 60;

// The FTP section's time-out in seconds, else FTP_DEFAULT_TIMEOUT.
int ftp_timeout();
// Waits until the descriptor has bytes to read (or its peer closed) before
// `deadline`. 1 when it has, 0 when time ran out, -1 when the wait failed.
int ftp_readable_before(int fd, std::chrono::steady_clock::time_point deadline);

// The request's URL as FTP log lines show it (escaped, no password), and
// its method.
std::string ftp_logged_url(const CONNECTION_T* c);
const char* ftp_method(const CONNECTION_T* c);

// Sends one command line on the control connection; false when it could
// not be sent, or when the text holds a line break (refused unsent).
bool ftp_send(CONNECTION_T* c, std::string_view text);
// The same, with the command in the debug log.
bool ftp_send_logged(CONNECTION_T* c, std::string_view text);

// Reads one reply from the control connection: its lines are logged ("FTP:
// server response: %s") and a multi-line reply ("123-" ... "123 ") is read
// through its last line. Stops at the first complete reply, which must
// come whole within the FTP time-out (however its bytes are spread out).
// Returns its code (100..599), or -1 when nothing usable came
// (silence, a closed connection, a line that is no reply). A code other
// than `code1` and `code2` (0: none) is logged as unexpected; the caller
// treats it as failure. `last` (when given) receives the reply's last line.
int ftp_code_wait(CONNECTION_T* c, int code1, int code2, std::string* last = nullptr);

// Opens a data connection for `command` ("LIST", "RETR /path"): passive
// (PASV, then a connection to the control connection's peer on the port the
// reply names) or active (PORT on a listening socket at the control
// connection's local address, accepting only the control connection's
// peer), as the FTP section says; sends the command and reads its
// preliminary reply (125 or 150). The data socket, or null (everything
// opened is closed). `in_step` (when given) is cleared when a reply may be
// left unread on the control connection.
std::unique_ptr<Socket> ftp_transfer_setup(CONNECTION_T* c, std::string_view command, bool* in_step = nullptr);

// Relays `length` bytes (-1: until the server closes) from the data socket
// to the client, with the data socket standing in as the connection's
// upstream socket meanwhile, and every block counted (bytes_received,
// transfer limit). A known length not reached sets CONN_FAILED. Returns the
// bytes read.
ssize_t ftp_transfer(CONNECTION_T* c, std::unique_ptr<Socket>& data, int64_t length);
// The same into a new buffer.
std::unique_ptr<Filebuf> ftp_transfer_filebuf(CONNECTION_T* c, std::unique_ptr<Socket>& data, int64_t length);

// "h1,h2,h3,h4,p1,p2": the four address bytes and the two port bytes in
// network order.
std::string ftpport_create(const sockaddr_in& address);
// The address of six comma-separated decimal numbers 0..255 (port p1 * 256 +
// p2), ending at the end of the text or at ')'; null unless exactly six
// numbers are present or when the port is 0.
std::optional<sockaddr_in> ftpport_parse(std::string_view text);

// A path's percent escapes decoded ('+' stays a '+', as in any path).
std::string ftp_path_decode(std::string_view path);
// False when the text holds a CR, LF or NUL: it could end an FTP command
// and start another.
bool ftp_text_safe(std::string_view text);
