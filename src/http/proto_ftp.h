#pragma once
// The FTP gateway: answers an ftp:// request on the control connection
// protocol_start made (or took from the upstream pool): logs in, changes to
// the requested directory or file and answers with the directory listing
// page, a redirect that adds a missing '/', or the file itself, streamed or
// held whole for the response processors. A logged-in control connection
// that is in step (every reply read) goes back to the upstream pool.
//
// The FTP server is not trusted. Nothing with a CR, LF or NUL in it is ever
// sent as (part of) a command; a passive reply only chooses the port, the
// address is always the control connection's peer, and an active data
// connection is accepted only from that peer; listings are read up to
// FTP_LISTING_MAX bytes and within the FTP time-out, as is every reply; a
// file is relayed for exactly the size its listing entry gives (a size no
// signed 64-bit length holds counts as unknown), and a transfer that falls
// short closes the client connection. Everything the server (or the
// client) wrote reaches the log escaped (log_escape), and URLs with their
// passwords masked.
//
// The listing's file operations (delete, rename, mkdir, rmdir, a raw
// command) are done only for a form posted from the listing itself (Referer
// and Origin, see form.h); a GET, or a form from anywhere else, only shows
// the listing.
//
// Runs on the worker that owns the connection; no locks of its own (the FTP
// and general sections and the upstream pool take theirs).

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct CONNECTION_T;
class Socket;
class Filebuf;

// Largest directory listing read (bytes); a larger one is refused.
constexpr std::size_t FTP_LISTING_MAX = 4 * 1024 * 1024;
// Longest reply line kept (the rest of a longer line is dropped), and most
// lines one reply may have.
constexpr std::size_t FTP_LINE_MAX = 8192;
constexpr int FTP_REPLY_LINES_MAX = 1000;
// Largest posted form of the listing read when it did not fit the upload
// buffer.
constexpr std::size_t FTP_FORM_MAX = 1024 * 1024;
// FTP time-out (seconds) when the FTP section gives none.
constexpr int FTP_DEFAULT_TIMEOUT = 60;

// Runs the request. 1 when it was handled: the client got the listing, a
// redirect, the file or a page ("badauth", "noconnect", "nofile",
// "badresponse") and the access-log records are written. -1 without a
// request or control connection. server_keepalive ends 1 only for a
// logged-in control connection whose replies were all read.
int protocol_ftp(CONNECTION_T* c);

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
