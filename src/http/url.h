#pragma once
// The URL record: one parsed URL with every text member owned by the record.
// Made by url_parse and released by url_free (src/misc.h).

#include <optional>
#include <string>

struct URL {
    std::optional<std::string> username;  // from the user information; absent when none
    std::optional<std::string> password;  // from the user information; absent when none
    std::string proto;                    // scheme, lower case
    std::string host;                     // lower case; an IPv6 literal keeps its brackets
    std::string file;                     // path and query, starting with '/'
    int port = 0;                         // explicit port, else the scheme's default
};
