#pragma once
// Thin wrappers around descriptor-creating system calls with one recovery
// attempt when the system file table is full, and small portability helpers.

#include <cstdio>
#include <memory>
#include <string>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

// Frees idle client and upstream connections after descriptor exhaustion.
void fd_failure();
void client_pool_failure();
void server_pool_failure();

// Cleaners that fd_failure and friends call; set once at start-up by the
// units that own the client pool and the upstream pool.
extern void (*client_pool_cleaner)();
extern void (*server_pool_cleaner)();

int s_open(const char* path, int flags, int mode = 0);
int s_open64(const char* path, int flags, int mode = 0);
FILE* s_fopen(const char* path, const char* mode);
DIR* s_opendir(const char* path);
int s_socket(int domain, int type, int protocol);
int s_accept(int fd, struct sockaddr* addr, socklen_t* len);

// Creates every directory along `path` (mode 0755). 1 on success, -1 on failure.
int create_recursive_directory(const std::string& path);

// The result of a host-name look-up: the first IPv4 address of the name.
// Only that one address is ever used.
struct HOSTENT {
    in_addr addr{};  // network byte order
    int len = 4;
};
// Releases a look-up result; accepts null.
void hostent_free(HOSTENT* h);

// Resolves `name` with the re-entrant system resolver and keeps its first
// IPv4 address. Null when the name does not resolve to an IPv4 address (or
// `name` is null). Never touches the DNS cache; safe on any thread.
std::unique_ptr<HOSTENT> p_gethostbyname(const char* name);

int p_poll(struct pollfd* fds, nfds_t count, int timeout);
int p_setenv(const char* name, const char* value, int overwrite);
int p_clearenv();

// "ENOENT: No such file or directory" for system error numbers up to 129,
// "" for 0 and "OK" for anything else.
std::string wsa_strerror(int code);
