#pragma once
// Configuration synchronisation: a slave copying its configuration from a
// master's "/xml" page every `syncinterval` seconds. One attempt fetches the
// document (with no lock held), checks every selected section against it,
// and only then loads them all (or, when anything is wrong, none); the copy
// is then saved to the local configuration file. Also the optional shared
// key: the master signs what "/xml" serves with it, a slave that has one
// refuses a copy whose signature is missing or wrong.
//
// The attempts run on the sync thread (`config_sync_thread`), which the
// timer only wakes (`config_sync`): a master that never answers costs the
// timer thread nothing. The first attempt runs at start-up, before the
// thread exists.
//
// Owns: the shared key (read once at start-up, then only read), the sync
// thread's wake-up flag and its mutex (a leaf, never held while fetching or
// loading), and the record of the copy last applied and whether it was
// saved (touched only by the one thread that runs attempts). Loading takes
// documentlock, then each section's write lock in turn (config/xml.h).

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The response header that carries a signed configuration's signature:
// "hmac-sha256=" and 64 lower-case hexadecimal digits.
constexpr const char* SYNC_SIGNATURE_HEADER = "X-Velostrim-Signature";

// What fetching the master's configuration gave.
struct SyncFetchResult {
    bool url_valid = true;     // false: the URL does not parse
    bool answered = false;     // a whole response came: the fields below hold it
    int status = 0;
    std::string last_modified; // the Last-Modified line's text; empty without one
    std::string signature;     // the SYNC_SIGNATURE_HEADER line's text; empty without one
    std::string body;
};

// The HTTP client sits above this layer; start-up installs the function
// that fetches the master's document (bounded waits, no pooling).
using sync_fetch_function = SyncFetchResult (*)(const std::string& url);
void config_sync_fetch_install(sync_fetch_function fetch);

// Reads the shared key from `path` (its first line; at least 16 bytes).
// False, with the reason in `why`, when the file cannot be read or the key
// is too short. Start-up only, before any thread reads the key.
bool sync_key_load(const std::string& path, std::string& why);
// Whether a shared key was loaded.
bool sync_key_present();
// The value of SYNC_SIGNATURE_HEADER for a document with this Last-Modified
// text and body: the HMAC-SHA-256 of both (so an old copy cannot be served
// again under a new date). Empty when no key is loaded.
std::string sync_signature(std::string_view last_modified, std::string_view body);

// The URL of the master's document: "http://" (or "https://" for a master
// reached over TLS), masterhost, ":", masterport, "/", the interface host
// and "/xml".
std::string config_sync_url();

// Which sections a -S / -E pair selects, in registry order (names compared
// without regard to case; a -S list that is given but empty selects none).
std::vector<std::string> sync_sections_selected(const std::string& only, const std::string& except);

// The Last-Modified text as a time ("%a, %d %b %Y %T GMT"); nothing when it
// does not read.
std::optional<time_t> sync_time_parse(const std::string& text);

// One synchronisation attempt, on the calling thread; does nothing unless
// `slave` is set. A master address that does not make a URL is a fatal
// stop; every other failure is logged and changes nothing.
void config_sync_attempt();

// The timer callback: wakes the sync thread (its argument is ignored).
void config_sync(void*);
// The sync thread's body: one attempt each time it is woken.
void* config_sync_thread(void*);

// Logs at start-up what an administrator should know of the master: that
// it is not authenticated when neither a key nor TLS is used.
void config_sync_warn();
