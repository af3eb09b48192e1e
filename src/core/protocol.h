#pragma once
// The request pipeline: one request of a client connection, from reading its
// header to answering it.

struct CONNECTION_T;

// Runs one request on `c`. What happens to the connection afterwards is left
// in its keep-alive members and flags.
void handle_request(CONNECTION_T* c);

// Applies the "bypass" URL command to c->bypass when the access entry allows
// bypassing (ALLOW_BYPASS): without options every bit is set; options are
// read in turn, '+' adding and '-' removing the bits of the letters that
// follow (f URL filter, h header filter, m MIME filter, r redirection,
// c cookie filter, w rewriting, e external programs, p upstream proxy
// selection, k keyword scoring, d DNS blacklists, a antivirus, i ICAP),
// starting by adding to what the access entry set. Other characters are
// ignored.
void bypass_check(CONNECTION_T* c);

