// The page sender of the protocol handlers.
//
// Owns: the installed sender (written at start-up, read by workers).

#include "http/pages.h"

#include <atomic>

namespace {
std::atomic<page_sender_function> sender{nullptr};
}  // namespace

void page_sender_install(page_sender_function f) { sender.store(f, std::memory_order_release); }

bool page_send(std::string_view name, CONNECTION_T* connection, int status) {
    page_sender_function f = sender.load(std::memory_order_acquire);
    return f && f(name, connection, status);
}
