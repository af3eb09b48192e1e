#pragma once
// The relay loops: the only places where message bodies pass through the
// proxy. Each moves bytes between the two sockets of one connection record
// (the client Socket and the upstream Socket), or between one of them and a
// Filebuf, with the proxy's polling, idle and abort rules.
//
// No locks: a loop runs on the worker that owns the connection and touches
// only that connection's sockets. Each loop reads through one BLOCKSIZE
// work area kept per thread, so no block costs an allocation.

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <cstdint>

struct CONNECTION_T;
class Socket;
class Filebuf;

// Directions of net_transfer and net_filebuf_read: where the bytes come from.
constexpr int RELAY_FROM_CLIENT = 0;
constexpr int RELAY_FROM_SERVER = 1;
// Directions of the send functions: where the bytes go.
constexpr int RELAY_TO_SERVER = 1;
constexpr int RELAY_TO_CLIENT = 0;

// Whether a download whose client went away goes on (another client waits
// for the same object in the cache, which sits in a layer above: start-up
// installs its function here). The function may mark the object so that it
// is not kept when nobody waits. Without one, a download ends with its
// client. Installed before any worker runs.
using relay_keep_downloading_function = bool (*)(CONNECTION_T* c);
void relay_keep_downloading_install(relay_keep_downloading_function function);

// What the relay loops are told of the exchange they carry, which they do
// not read themselves (the message model sits above them): the upstream's
// name for their log lines (empty: "server") and the status of the response
// whose body is read (-1: none).
struct RelayContext {
    std::string_view server_name = {};
    int response_code = -1;
};

// Moves `length` bytes (-1: until the source closes) from the source socket
// (upstream for RELAY_FROM_SERVER, client for RELAY_FROM_CLIENT) to the other
// one. Waits at most the connection's `ctimeout` seconds of silence. Bytes
// the source's read callbacks see first; a callback abort ends the loop.
// A known length that is not reached (the source closed, failed or went
// silent, or the destination went away) sets CONN_FAILED and logs
// "[IP: %s] transfer failed"; so does a transfer until close that ends by
// silence instead of the close, since the body's end was never seen. When
// the client goes away while the response is also written into a cache
// object with another reader, the download goes on without it
// (CONN_NOCLIENT). Towards the client, the body bytes its connection took
// (sent, not merely queued; chunk framing not counted) are added to the
// connection's bytes_sent. Returns the bytes read from the source.
ssize_t net_transfer(CONNECTION_T* c, int direction, ssize_t length, const RelayContext& context = {});

// The same loop, but each block is written to the destination as one chunk
// of the chunked transfer coding ("%zx\r\n", the bytes, "\r\n"). The last
// (zero) chunk is the caller's, and only after a complete transfer.
ssize_t net_transfer_chunked(CONNECTION_T* c, int direction, ssize_t length, const RelayContext& context = {});

// Reads `length` bytes (-1: until the source closes) from the source socket
// into `buffer` (null: the bytes are discarded). Silence is allowed for the
// connection's `ctimeout` seconds, except 1 second for the body of a non-200
// response from the upstream (the context's status). Returns 1 when the length was reached, or for -1 when
// the source closed; otherwise sets CONN_FAILED and returns 0 (the bytes
// read so far stay in the buffer).
int net_filebuf_read(Filebuf* buffer, CONNECTION_T* c, int direction, ssize_t length,
                     const RelayContext& context = {});

// Sends the whole buffer to the upstream (RELAY_TO_SERVER) or the client
// (anything else), then flushes. To the client with CONN_NOCLIENT nothing is
// sent and the buffer's size is returned. The result of the socket write, or
// -1 without such a socket.
ssize_t net_filebuf_send(const Filebuf& buffer, CONNECTION_T* c, int direction);

// The bytes the chunked coding adds around a chunk of `length` bytes: its
// size line ("%zx\r\n") and the line end after it.
std::size_t net_chunk_overhead(std::size_t length);

// Writes `length` bytes of a body that is not in the work area to `s`: as
// one chunk (size line, data, CRLF) when `chunked`, else as they are. False
// when `s` failed.
bool net_write_chunk(Socket* s, const char* data, std::size_t length, bool chunked);

// Sends the buffer in chunked framing, pieces of at most BLOCKSIZE bytes,
// without the closing zero chunk and without flushing: the caller ends the
// message. Returns the data bytes sent (or queued); stops early when the
// socket fails.
ssize_t net_filebuf_send_chunked_p(const Filebuf& buffer, CONNECTION_T* c, int direction);

// Relays both directions at once until either side closes or, with `limit`
// (-1: none), until that many bytes have passed in both directions together,
// or, with `idle` > 0, until no byte has passed either way for `idle`
// seconds (logged; the caller closes both sides). Returns the bytes relayed.
ssize_t net_proxy(CONNECTION_T* c, ssize_t limit, int idle = 0, const RelayContext& context = {});
