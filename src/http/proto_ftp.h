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
// The control dialogue and the data connections are http/ftp_control's;
// this unit holds the request: the session, the listing, its actions and
// the file.
//
// Runs on the worker that owns the connection; no locks of its own (the FTP
// and general sections and the upstream pool take theirs).

#include <cstddef>

struct CONNECTION_T;

// Largest directory listing read (bytes); a larger one is refused.
constexpr std::size_t FTP_LISTING_MAX = 4 * 1024 * 1024;
// Largest posted form of the listing read when it did not fit the upload
// buffer.
constexpr std::size_t FTP_FORM_MAX = 1024 * 1024;

// Runs the request. 1 when it was handled: the client got the listing, a
// redirect, the file or a page ("badauth", "noconnect", "nofile",
// "badresponse") and the access-log records are written. -1 without a
// request or control connection. server_keepalive ends 1 only for a
// logged-in control connection whose replies were all read.
int protocol_ftp(CONNECTION_T* c);
