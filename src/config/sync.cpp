// Configuration synchronisation of a slave with its master, and the shared
// key that signs the master's document.
//
// Owns: the shared key, the sync thread's wake-up flag under `wake_lock` (a
// leaf), and the record of the copy last applied and saved (only the one
// thread that runs attempts touches it: the start-up thread before the sync
// thread exists, the sync thread after). Lock order while applying:
// documentlock, then each section's write lock in turn.

#include "config/sync.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <pugixml.hpp>

#include "base/settings.h"
#include "base/version.h"
#include "config/section.h"
#include "config/values.h"
#include "config/xml.h"
#include "log/log.h"

namespace {

constexpr std::size_t SYNC_KEY_MIN = 16;
constexpr const char* SIGNATURE_PREFIX = "hmac-sha256=";

std::string sync_key;  // written once at start-up, then only read
std::atomic<sync_fetch_function> sync_fetcher{nullptr};

std::mutex wake_lock;
std::condition_variable wake_signal;
bool wake_pending = false;  // guarded by wake_lock

// The copy last loaded into the sections (the master's Last-Modified), and
// whether it reached the local file. A copy applied but not saved is only
// saved again next time, not loaded again.
struct SyncState {
    bool applied = false;
    time_t applied_time = 0;
    bool saved = false;
    bool unsaved_logged = false;
};
SyncState state;

void failed() { putlog(LOG_ERROR | LOG_SYNC, "failed to syncronize with master"); }

std::string hex(const unsigned char* data, unsigned size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Whether the answer's signature is the one the key gives; logs why not.
bool signature_check(const SyncFetchResult& got) {
    if (!sync_key_present()) return true;
    if (got.signature.empty()) {
        putlog(LOG_ERROR | LOG_SYNC | LOG_SECURITY, "configuration from %s:%d refused: it carries no signature",
               masterhost.c_str(), masterport);
        return false;
    }
    const std::string expected = sync_signature(got.last_modified, got.body);
    if (got.signature.size() != expected.size() ||
        CRYPTO_memcmp(got.signature.data(), expected.data(), expected.size()) != 0) {
        putlog(LOG_ERROR | LOG_SYNC | LOG_SECURITY,
               "configuration from %s:%d refused: its signature does not match the shared key", masterhost.c_str(),
               masterport);
        return false;
    }
    return true;
}

// Writes the applied copy to the local file; true when it is there (or
// when there is no local file to write: the copy then lives in memory).
bool save_copy() {
    if (configfile.empty() || config_source_is_url(configfile)) {
        if (!state.unsaved_logged)
            putlog(LOG_SYNC, "no local configuration file: the copy from %s:%d is kept in memory only",
                   masterhost.c_str(), masterport);
        state.unsaved_logged = true;
        return true;
    }
    if (!config_save(configfile)) {
        putlog(LOG_ERROR | LOG_SYNC, "failed to synchronize local configuration file %s", configfile.c_str());
        return false;
    }
    putlog(LOG_SYNC, "synchronized local configuration file %s", configfile.c_str());
    return true;
}

// Checks every selected section of `fresh`; the ones the master's document
// has go to `apply`. False when any of them holds a value its field
// refuses: then nothing is applied.
bool sections_check(pugi::xml_document& fresh, const std::vector<std::string>& selected,
                    std::vector<Section*>& apply) {
    bool ok = true;
    for (const std::string& name : selected) {
        auto it = Section::map.find(name);
        if (it == Section::map.end()) continue;
        if (!fresh.child(CONFIG_ROOT).child(name.c_str())) {
            // An older master may not know the section: it stays as it is here.
            putlog(LOG_ERROR | LOG_SYNC, "failed to syncronize section: %s ", name.c_str());
            putlog(LOG_SYNC, "section %s is not in the master's configuration and stays local", name.c_str());
            continue;
        }
        std::string why;
        if (!it->second->validate(fresh, why)) {
            putlog(LOG_ERROR | LOG_SYNC, "failed to syncronize section: %s ", name.c_str());
            putlog(LOG_ERROR | LOG_SYNC, "section %s of the master's configuration: %s", name.c_str(),
                   log_escape(why).c_str());
            ok = false;
            continue;
        }
        apply.push_back(it->second);
    }
    return ok;
}

}  // namespace

void config_sync_fetch_install(sync_fetch_function fetch) { sync_fetcher.store(fetch, std::memory_order_release); }

bool sync_key_load(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < SYNC_KEY_MIN) {
        why = "the key in " + path + " is shorter than " + std::to_string(SYNC_KEY_MIN) + " bytes";
        return false;
    }
    sync_key = line;
    return true;
}

bool sync_key_present() { return !sync_key.empty(); }

std::string sync_signature(std::string_view last_modified, std::string_view body) {
    if (sync_key.empty()) return {};
    // The date and the body, with a line break between them that no date
    // contains, so no split of one text gives the other's signature.
    std::string message;
    message.reserve(last_modified.size() + 1 + body.size());
    message.append(last_modified);
    message += '\n';
    message.append(body);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    HMAC(EVP_sha256(), sync_key.data(), static_cast<int>(sync_key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
    return SIGNATURE_PREFIX + hex(digest, size);
}

std::string config_sync_url() {
    std::string url = mastertls ? "https://" : "http://";
    url += masterhost;
    url += ':';
    url += std::to_string(masterport);
    url += '/';
    url += INTERFACE_HOST;
    url += "/xml";
    return url;
}

std::vector<std::string> sync_sections_selected(const std::string& only, const std::string& except) {
    StringList include(only, ",");
    StringList exclude(except, ",");
    auto named = [](const StringList& list, const std::string& name) {
        for (const auto& n : list)
            if (!strcasecmp(n.c_str(), name.c_str())) return true;
        return false;
    };
    std::vector<std::string> selected;
    for (const auto& [name, section] : Section::map) {
        if (!include.empty() && !named(include, name)) continue;
        if (named(exclude, name)) continue;
        selected.push_back(name);
    }
    return selected;
}

std::optional<time_t> sync_time_parse(const std::string& text) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %T GMT", &tm);
    if (!end || *end) return std::nullopt;
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    return t;
}

void config_sync_attempt() {
    if (!slave) return;
    const std::string url = config_sync_url();
    sync_fetch_function fetch = sync_fetcher.load(std::memory_order_acquire);
    if (!fetch) {
        putlog(LOG_ERROR | LOG_SYNC, "No Response from %s:%d", masterhost.c_str(), masterport);
        failed();
        return;
    }
    // Fetched with no lock held: a slow master holds nothing here.
    SyncFetchResult got = fetch(url);
    if (!got.url_valid) {
        putlog(LOG_ERROR | LOG_SYNC, "the master's address %s:%d does not make a URL", masterhost.c_str(),
               masterport);
        fatal_stop("src/sync", __LINE__, "config_sync");
    }
    if (!got.answered) {
        putlog(LOG_ERROR | LOG_SYNC, "No Response from %s:%d", masterhost.c_str(), masterport);
        failed();
        return;
    }
    if (got.status != 200) {
        putlog(LOG_ERROR | LOG_SYNC, "%s:%d responded with %d", masterhost.c_str(), masterport, got.status);
        failed();
        return;
    }
    std::optional<time_t> modified = sync_time_parse(got.last_modified);
    if (!modified) {
        putlog(LOG_ERROR | LOG_SYNC, "Cannot estimate last configuration update of %s", masterhost.c_str());
        failed();
        return;
    }
    if (!signature_check(got)) {
        failed();
        return;
    }

    if (documentsynctime.load() == *modified) {
        putlog(LOG_DEBUG | LOG_SYNC, "already syncronized with %s:%d at %d", masterhost.c_str(), masterport,
               static_cast<int>(*modified));
        return;
    }
    if (state.applied && !state.saved && state.applied_time == *modified) {
        // Loaded before but not written: only the save is tried again.
        if (save_copy()) {
            state.saved = true;
            documentsynctime = *modified;
        } else {
            failed();
        }
        return;
    }

    // Parsed into a document of its own: the one in use is not touched
    // until every selected section has been found sound.
    pugi::xml_document fresh;
    pugi::xml_parse_result parsed = fresh.load_buffer(got.body.data(), got.body.size(), CONFIG_PARSE_FLAGS);
    if (!parsed || !fresh.child(CONFIG_ROOT)) {
        putlog(LOG_ERROR | LOG_SYNC, "invalid data recieved from %s:%d", masterhost.c_str(), masterport);
        failed();
        return;
    }
    putlog(LOG_SYNC, "syncronizing with %s:%d", masterhost.c_str(), masterport);
    std::vector<Section*> apply;
    if (!sections_check(fresh, sync_sections_selected(syncsections, nosyncsections), apply)) {
        putlog(LOG_ERROR | LOG_SYNC, "failed to synchronize local configuration file %s", configfile.c_str());
        failed();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(documentlock);
        for (Section* section : apply) {
            section->load(fresh, 1);
            putlog(LOG_SYNC, "syncronized section: %s", section->name_get().c_str());
        }
    }
    state.applied = true;
    state.applied_time = *modified;
    state.saved = save_copy();
    if (state.saved)
        documentsynctime = *modified;
    else
        failed();
}

void config_sync(void*) {
    {
        std::lock_guard<std::mutex> guard(wake_lock);
        wake_pending = true;
    }
    wake_signal.notify_one();
}

void* config_sync_thread(void*) {
    log_set_thread_clientid(0);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(wake_lock);
            wake_signal.wait(guard, [] { return wake_pending; });
            wake_pending = false;
        }
        config_sync_attempt();
    }
    return nullptr;
}

void config_sync_warn() {
    if (!slave) return;
    if (sync_key_present() || mastertls) return;
    putlog(LOG_WARNING | LOG_SYNC | LOG_SECURITY,
           "configuration synchronisation: the master %s:%d is not authenticated (no shared key, plain HTTP); "
           "whoever answers for it chooses this proxy's configuration, programs and directories included: "
           "set a shared key with -Y on both, or reach the master with -M https://",
           masterhost.c_str(), masterport);
}
