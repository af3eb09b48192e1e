// The page sender of the protocol handlers.
//
// Owns: the installed sender and text function (written at start-up, read by
// workers).

#include "http/pages.h"

#include <atomic>

namespace {
std::atomic<page_sender_function> sender{nullptr};
std::atomic<page_text_function> texter{nullptr};
}  // namespace

void page_sender_install(page_sender_function f) { sender.store(f, std::memory_order_release); }

bool page_send(std::string_view name, CONNECTION_T* connection, int status) {
    page_sender_function f = sender.load(std::memory_order_acquire);
    return f && f(name, connection, status);
}

void page_text_install(page_text_function f) { texter.store(f, std::memory_order_release); }

bool page_text(std::string_view name, CONNECTION_T* connection, std::string& out) {
    page_text_function f = texter.load(std::memory_order_acquire);
    return f && f(name, connection, out);
}
