#pragma once
// One rule of the redirect section, as the unit and end-to-end tests of
// redirection write it (defaults: a 302 rule on requests).

#include <string>

#include "section_xml.h"

namespace vtest {

struct RedirectRule {
    std::string pattern;
    std::string replacement;
    bool sendredirect = true;
    std::string applyto = "request";
    std::string encoding{};
    int port = -1;
    std::string profiles{};

    Fields fields() const {
        return {{"pattern", pattern},   {"replacement", replacement}, {"sendredirect", sendredirect},
                {"applyto", applyto},   {"encoding", encoding},       {"port", port},
                {"profiles", profiles}};
    }
};

}  // namespace vtest
