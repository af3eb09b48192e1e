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

#include <string>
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

// Appends the text of the page `name` to `out` (the style sheet
// "interface.css" for a page the handler builds itself); false when there
// is no such page.
using page_text_function = bool (*)(std::string_view name, CONNECTION_T* connection, std::string& out);

void page_text_install(page_text_function text);

// The text through the installed function; false when there is none or it
// found no page.
bool page_text(std::string_view name, CONNECTION_T* connection, std::string& out);
