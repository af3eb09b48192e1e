// The shipped authentication service as a peer of the tests.

#include "auth_service.h"

#include <cstdlib>
#include <regex>

#include "samba_peers.h"

namespace vtest {

namespace {

using namespace std::chrono_literals;

// Joins the words with one space between each, so {"a", "b"} gives "a b" and an empty list gives
// "".
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

// A set, non-empty environment variable wins; an unset or empty one falls back to the path fixed
// at build time.
std::string authd_binary_path() {
    const char* env = getenv("VELOSTRIM_AUTHD_BINARY");
    return env && *env ? env : VELOSTRIM_AUTHD_BINARY;
}

// The samba helper is only a default: a helper the caller gave is kept as it is.
AuthService::AuthService(const SambaPeer& samba, Options options) {
    if (options.helper.empty()) options.helper = samba.ntlm_auth_argv();
    setup(std::move(options));
}

AuthService::AuthService(Options options) { setup(std::move(options)); }

// Each failed check returns before helper_ is set, so a later start() reports that the service was
// not set up instead of running it.
void AuthService::setup(Options options) {
    options_ = std::move(options);
    if (options_.helper.empty()) {
        ADD_FAILURE() << "AuthService: no helper command";
        return;
    }
    // The service splits its --helper value on blanks.
    for (const std::string& word : options_.helper)
        if (word.empty() || word.find_first_of(" \t") != std::string::npos) {
            ADD_FAILURE() << "AuthService: a helper argument with a blank: \"" << word << "\"";
            return;
        }
    // helper_ is filled only once every word has passed the checks above.
    helper_ = options_.helper;
    if (options_.start) {
        EXPECT_TRUE(start());
    }
}

AuthService::~AuthService() { stop(); }

testing::AssertionResult AuthService::start() {
    if (helper_.empty()) return testing::AssertionFailure() << "the service was not set up";
    // A running service is left alone, so its port does not change.
    if (daemon_ && daemon_->running()) return testing::AssertionSuccess();
    // port_ is 0 on the first run, which lets the system choose; later runs pass the port read
    // from the first run's log.
    std::vector<std::string> argv = {authd_binary_path(),
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--helper",
                                     joined(helper_),
                                     "--helpers",
                                     std::to_string(options_.helpers),
                                     "--log",
                                     log_file()};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    // Each run starts from a new Daemon (its output files are its own);
    // the log file spans every run.
    daemon_.reset();
    daemon_.emplace(Daemon::Options{.name = "velostrim-authd", .argv = argv, .logs = {log_file()}});
    // Only log text written after this point is searched; otherwise an earlier run's "listening
    // on" line would count as ready at once. std::min keeps substr in range if the log got
    // shorter.
    const std::size_t before = log().size();
    static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    testing::AssertionResult ready = daemon_->start_ready(
        [&] {
            const std::string text = log().substr(std::min(before, log().size()));
            std::smatch m;
            if (!std::regex_search(text, m, listening)) return false;
            // Each successful start reads the port again from the new line.
            port_ = std::stoi(m[1]);
            return true;
        },
        20s, "listening");
    if (!ready) daemon_->stop();
    return ready;
}

// -1 when the service was never started.
int AuthService::stop() { return daemon_ ? daemon_->stop() : -1; }

std::string AuthService::log() const { return read_file(log_file()); }

}  // namespace vtest
