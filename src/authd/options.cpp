// The command line of velostrim-authd (see options.h).

#include "authd/options.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace authd {

namespace {

// Splits wherever stream extraction sees whitespace, with no quoting: "/bin/x  -a 'b c'" gives
// /bin/x, -a, 'b and c'.
std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// A whole decimal number in [low, high].
std::optional<long> number(const std::string& text, long low, long high) {
    // At most nine digits keeps strtol within the range of any long, so no overflow check is
    // needed. Leading zeros pass, so "064" gives 64, while a sign, a blank or an empty text is
    // refused.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < low || v > high) return std::nullopt;
    return v;
}

// "HOST:PORT", "[IPv6]:PORT" or "PORT" (on 127.0.0.1).
bool parse_listen(const std::string& text, ServiceOptions& o) {
    std::string host = "127.0.0.1", port = text;
    if (!text.empty() && text.front() == '[') {
        // The bracketed form needs "]:", so "[::1]:80" gives host ::1 and port 80, while "[::1]"
        // alone is refused.
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto p = number(port, 0, 65535);
    if (host.empty() || !p) return false;
    o.listen_host = host;
    o.listen_port = static_cast<int>(*p);
    return true;
}

}  // namespace

std::string usage_text() {
    return R"USAGE(Usage: velostrim-authd [options]

The authentication service of the Velostrim proxy: it answers the proxy's
NTLM relay (GET /authenticate with the client's Proxy-Authorization value)
by passing each NTLM message to samba's ntlm_auth (winbind), and names the
proven user, with the user's directory entry and groups when a directory
is configured.

Options:
  --listen HOST:PORT       address to listen on (default 127.0.0.1:8081;
                           port 0: the system chooses, the log names it)
  --helper "PATH ARGS..."  the NTLM helper, split on blanks, run without a
                           shell (default "/usr/bin/ntlm_auth
                           --helper-protocol=squid-2.5-ntlmssp")
  --helpers N              helpers started in advance (default 4, 0-64)
  --max-connections N      connections served at once; more are refused
                           with 503 (default 64, 1-1024)
  --timeout SECONDS        wait for each request header (default 15)
  --helper-timeout SECONDS wait for each helper answer (default 10)
  --ldap-uri URI           directory to look proven users up in
                           (ldap://host:port/ or ldaps://...)
  --ldap-base DN           search base (needed with --ldap-uri)
  --ldap-filter FILTER     search filter, %s is the login (the user name
                           after "DOMAIN\", before "@"; default "(uid=%s)")
  --ldap-binddn DN         bind as DN (default: anonymous)
  --ldap-bindpw-file FILE  the bind password, first line of FILE
  --log FILE|-             log file, or - for the standard output (default -)
  --help                   this text
)USAGE";
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
    ParsedOptions r;
    ServiceOptions& o = r.options;
    DirectoryOptions directory;
    bool ldap_uri = false, ldap_base = false, bindpw = false;
    // Sets the result to Fail and returns a copy of it, so each error path is a single return
    // fail(...).
    auto fail = [&r](const std::string& message) {
        r.action = ParsedOptions::Action::Fail;
        r.message = message;
        return r;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool has_value = false;
        // Every argument must be an option; a value is consumed only right after the option that
        // takes it.
        if (name.rfind("--", 0) != 0) return fail("unexpected argument \"" + name + "\"");
        // "--name=value" splits at the first '=', so the value may itself contain '=' and may be
        // empty, as in "--ldap-binddn=".
        if (const std::size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        // --help returns at once, so it wins over any later argument, even an invalid one; earlier
        // invalid arguments have already failed.
        if (name == "--help") {
            if (has_value) return fail("--help takes no value");
            r.action = ParsedOptions::Action::Help;
            return r;
        }
        static const char* const WITH_VALUE[] = {"--listen",    "--helper",      "--helpers",   "--max-connections",
                                                 "--timeout",   "--helper-timeout", "--ldap-uri", "--ldap-base",
                                                 "--ldap-filter", "--ldap-binddn", "--ldap-bindpw-file", "--log"};
        // Every option except --help takes a value; anything not listed is refused here, before a
        // value is consumed.
        bool known = false;
        for (const char* option : WITH_VALUE) known = known || name == option;
        if (!known) return fail("unknown option " + name);
        if (!has_value) {
            // The separate form takes the next argument whatever it is, so "--log --help" logs to
            // a file named --help.
            if (i + 1 >= args.size()) return fail(name + " needs a value");
            value = args[++i];
        }
        if (name == "--listen") {
            if (!parse_listen(value, o)) return fail("--listen wants HOST:PORT, got \"" + value + "\"");
        } else if (name == "--helper") {
            o.helper = split_blanks(value);
            if (o.helper.empty()) return fail("--helper names no program");
        } else if (name == "--helpers") {
            const auto n = number(value, 0, 64);
            if (!n) return fail("--helpers wants a number from 0 to 64, got \"" + value + "\"");
            o.helpers = static_cast<std::size_t>(*n);
        } else if (name == "--max-connections") {
            const auto n = number(value, 1, 1024);
            if (!n) return fail("--max-connections wants a number from 1 to 1024, got \"" + value + "\"");
            o.max_connections = static_cast<std::size_t>(*n);
        } else if (name == "--timeout" || name == "--helper-timeout") {
            // Both timeouts share the range 1 to 3600; the seconds convert to milliseconds, so 15
            // becomes 15000 ms.
            const auto n = number(value, 1, 3600);
            if (!n) return fail(name + " wants seconds from 1 to 3600, got \"" + value + "\"");
            (name == "--timeout" ? o.timeout : o.helper_timeout) = std::chrono::seconds(*n);
        } else if (name == "--ldap-uri") {
            if (value.empty()) return fail("--ldap-uri is empty");
            directory.uri = value;
            ldap_uri = true;
        } else if (name == "--ldap-base") {
            directory.base = value;
            ldap_base = true;
        } else if (name == "--ldap-filter") {
            if (value.find("%s") == std::string::npos) return fail("--ldap-filter must contain %s");
            directory.filter = value;
        } else if (name == "--ldap-binddn") {
            directory.bind_dn = value;
        } else if (name == "--ldap-bindpw-file") {
            std::ifstream in(value);
            if (!in) return fail("cannot read the bind password file " + value);
            // Only the first line is the password, and a trailing '\r' is removed. An empty file
            // gives an empty password that still counts as given.
            std::getline(in, directory.bind_password);
            if (!directory.bind_password.empty() && directory.bind_password.back() == '\r')
                directory.bind_password.pop_back();
            bindpw = true;
        } else if (name == "--log") {
            if (value.empty()) return fail("--log is empty");
            o.log = value;
        }
    }
    // These checks run after all arguments, so the options may come in any order.
    if (ldap_uri != ldap_base) return fail("--ldap-uri and --ldap-base go together");
    if (!directory.bind_dn.empty() != bindpw) return fail("--ldap-binddn and --ldap-bindpw-file go together");
    // A changed filter, a bind DN or a password file without a directory is refused rather than
    // ignored; comparing with a fresh DirectoryOptions detects a changed filter.
    if (!ldap_uri && (bindpw || !directory.bind_dn.empty() || directory.filter != DirectoryOptions{}.filter))
        return fail("the --ldap-* options need --ldap-uri and --ldap-base");
    // o.directory stays empty without --ldap-uri, which leaves the service without a directory.
    if (ldap_uri) o.directory = directory;
    return r;
}

}  // namespace authd
