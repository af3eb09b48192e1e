#pragma once
// How the protocol handlers answer a request with one of the proxy's own
// pages ("badresponse", "noconnect", a page named by a status code, ...).
//
// The pages themselves are made by the templates section, which sits above
// this layer (it reads the request's profiles and variables); start-up
// installs its sender here, so the handlers call down, not up. Without an
// installed sender (units tested alone) no page is sent.
//
// No locks: the sender is installed once, before any worker runs.

#include <string_view>

struct CONNECTION_T;

// Sends the page `name` as the complete answer to `connection`, with
// `status` unless the page's entry gives its own; false when nothing was
// sent (no such page, no client).
using page_sender_function = bool (*)(std::string_view name, CONNECTION_T* connection, int status);

void page_sender_install(page_sender_function sender);

// Answers with the page through the installed sender; false when there is
// none or it sent nothing.
bool page_send(std::string_view name, CONNECTION_T* connection, int status);
