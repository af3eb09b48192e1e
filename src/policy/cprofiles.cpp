// Category profiles: the section's entries and the two passes that apply
// them, the category cache, the service look-up, the hint, saved-cache and
// feed files, and the dumper thread's body.
//
// Owns: the section's entry list (an immutable snapshot, replaced whole by
// update()), the category cache and the service's look-up helper (both
// members of the section), and the process-wide section pointer (written
// once at start-up).

#include "policy/cprofiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/connection.h"
#include "http/pages.h"
#include "http/record.h"
#include "log/compat.h"
#include "log/log.h"
#include "net/dnsquery.h"

// While this is null, both category passes return 0, cprofiles_admitted returns false, and the
// dumper thread waits.
CPROFILES_Section* cprofiles_section = nullptr;

// A category's position here is its index in CategoryValues and in c->categories.
// cp_category_index compares names exactly, so the service's MX exchange names must match these
// byte for byte.
const std::array<std::string_view, CP_CATEGORY_COUNT> CP_CATEGORIES = {
    "ads",      "adult",      "adult_education", "arts",     "chat",          "drugs",       "education",
    "fileshare", "finance",   "gambling",        "games",    "government",    "hacking",     "hate",
    "highrisk", "housekeeping", "instantmessaging", "jobs",  "leisure",       "mail",        "multimedia",
    "news",     "porn",       "proxy",           "searchengines", "shopping", "social",      "sports",
    "systemutils", "travel",  "business",
};

namespace {

// Field positions of an entry, and of the globals.
enum : std::size_t {
    // These positions index an item's FieldVector, in the order ENTRY_FIELDS repeats for
    // fields_ordered to check.
    F_ENABLED,
    F_COMMENT,
    F_LOG,
    F_LDAPPROFILES,
    F_PROFILES,
    F_CATEGORIES,
    F_SCORERANGE,
    F_ADDPROFILES,
    F_REMOVEPROFILES
};
enum : std::size_t { G_ENABLED, G_HINTSDIRECTORY, G_ZONE };
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_LOG, "log", Field::BOOL},
    {F_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_CATEGORIES, "categories", Field::STRING_LIST},
    {F_SCORERANGE, "scorerange", Field::STRING},
    {F_ADDPROFILES, "addprofiles", Field::STRING_LIST},
    {F_REMOVEPROFILES, "removeprofiles", Field::STRING_LIST},
};
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_HINTSDIRECTORY, "hintsdirectory", Field::STRING},
    {G_ZONE, "zone", Field::STRING},
};
static_assert(fields_ordered(ENTRY_FIELDS) && fields_ordered(GLOBAL_FIELDS));

// save() writes the second name and then renames it onto the first, so the saved file is replaced
// in one step.
constexpr const char* CACHE_FILE = "cprofiles.cache";
constexpr const char* CACHE_FILE_NEW = "cprofiles.cache.new";
// Only files in the hints directory whose name ends with this suffix are read as hints.
constexpr std::string_view HINT_SUFFIX = ".cprofiles";
// The longest host part a hint, saved or feed line may have, in bytes.
constexpr std::size_t HOST_MAX = 1024;
// Each category value must lie in 0..65535, which also covers every MX preference.
constexpr int VALUE_MAX = 65535;
// Answers that name no category, and failures, are asked again after this.
constexpr int NEGATIVE_SECONDS = 60;
// The pause between the dumper's saves, in seconds.
constexpr int SAVE_SECONDS = 60;
constexpr int DISABLED_POLL_SECONDS = 10;

// The integer `text` starts with (after blanks, with a sign), clamped to
// the int range; 0 when it starts with none.
int leading_int(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Decimal values joined by ',' with no blanks: the form that cp_parse_line reads back.
std::string values_text(const CategoryValues& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); i++) {
        if (i) text += ',';
        text += std::to_string(values[i]);
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------- parsing

int cp_category_index(std::string_view name) {
    // The search is linear and case-sensitive. An unknown name gives -1, which check_profiles
    // skips without a log line.
    for (std::size_t i = 0; i < CP_CATEGORIES.size(); i++)
        if (CP_CATEGORIES[i] == name) return static_cast<int>(i);
    return -1;
}

// The last '-' splits the text. "10-20" gives 10 and 20, "7" gives 7 and 7, and "-5" gives 0 and 5
// because its low part is empty. A low value above the high one is kept as given.
ScoreRange parse_score_range(std::string_view text) {
    ScoreRange r;
    const std::size_t dash = text.rfind('-');
    if (dash == std::string_view::npos) {
        r.low = r.high = leading_int(text);
    } else {
        r.low = leading_int(text.substr(0, dash));
        r.high = leading_int(text.substr(dash + 1));
    }
    return r;
}

bool cp_parse_line(std::string_view line, std::string& host, CategoryValues& values) {
    // The length is tested before one trailing CR is removed.
    if (line.size() > CP_LINE_MAX) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    // The host must be 1 to HOST_MAX bytes before the first tab, with no control byte, space or
    // DEL. Its case is kept here, and the cache's key lowers it.
    if (tab == std::string_view::npos || tab == 0 || tab > HOST_MAX) return false;
    for (std::size_t i = 0; i < tab; i++) {
        const auto ch = static_cast<unsigned char>(line[i]);
        if (ch <= 0x20 || ch == 0x7f) return false;
    }
    std::size_t at = tab + 1;
    // Exactly values.size() values must follow, separated by single commas with no blanks. Each is
    // read in at most 6 digits, and a seventh digit or a value over VALUE_MAX rejects the line.
    for (std::size_t n = 0; n < values.size(); n++) {
        if (n > 0) {
            if (at >= line.size() || line[at] != ',') return false;
            at++;
        }
        const std::size_t start = at;
        long v = 0;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - start < 6) v = v * 10 + (line[at++] - '0');
        if (at == start || v > VALUE_MAX || (at < line.size() && line[at] >= '0' && line[at] <= '9')) return false;
        values[n] = static_cast<int>(v);
    }
    // Anything after the last value rejects the line. On any rejection, values may already be
    // partly overwritten, while host is assigned only on success.
    if (at != line.size()) return false;
    host.assign(line.substr(0, tab));
    return true;
}

std::string cp_host_key(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string key(host);
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return key;
}

// ---------------------------------------------------------------- the cache

std::size_t CategoryCache::KeyHash::operator()(const std::string& key) const {
    return static_cast<std::size_t>(dns_keyed_hash(key));
}

CategoryCache::CategoryCache(std::size_t capacity) : capacity_(capacity) {}

std::optional<CategoryValues> CategoryCache::find(std::string_view host) const {
    const std::string key = cp_host_key(host);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = records_.find(key);
    // A key can hold several records (hint, saved, service). The front one, the earliest added
    // that remains, is the answer, and a copy of its values leaves the lock.
    if (it == records_.end() || it->second.empty()) return std::nullopt;
    return it->second.front().values;
}

uint64_t CategoryCache::add(std::string_view host, const CategoryValues& values, Source source) {
    std::string key = cp_host_key(host);
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Record>& list = records_[key];
    // Two requests that missed the same host at once: the first answer
    // stands.
    if (source == Source::service && !list.empty()) return inserted_;
    const uint64_t serial = ++inserted_;
    list.push_back(Record{values, source, serial});
    size_++;
    // Hint records never enter the eviction order and never count against capacity, so they stay
    // until purged.
    if (source != Source::hint) {
        order_.emplace_back(std::move(key), serial);
        evictable_++;
        while (evictable_ > capacity_ && !order_.empty()) evict_one();
    }
    // unsaved_ counts changes the saved file does not yet reflect: service additions here, and
    // evictions and purges below.
    if (source == Source::service) unsaved_++;
    return inserted_;
}

void CategoryCache::evict_one() {
    auto [key, serial] = std::move(order_.front());
    order_.pop_front();
    auto it = records_.find(key);
    if (it == records_.end()) return;
    std::vector<Record>& list = it->second;
    // The serial picks out this very record, since others for the same key may have been added
    // later.
    auto r = std::find_if(list.begin(), list.end(), [s = serial](const Record& x) { return x.serial == s; });
    if (r == list.end()) return;  // purged already
    list.erase(r);
    size_--;
    evictable_--;
    unsaved_++;
    if (list.empty()) records_.erase(it);
}

// Only the front record goes, so a later find returns the next record for the key, if there is
// one, such as a hint that was under a service record.
bool CategoryCache::purge(std::string_view host) {
    const std::string key = cp_host_key(host);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = records_.find(key);
    if (it == records_.end() || it->second.empty()) return false;
    // A hint purge leaves evictable_ and unsaved_ alone, because hints never counted there and are
    // not saved.
    if (it->second.front().source != Source::hint) {
        evictable_--;
        unsaved_++;
    }
    it->second.erase(it->second.begin());
    size_--;
    if (it->second.empty()) records_.erase(it);
    // Keys of purged records wait in the eviction order until their turn;
    // never let them outgrow the records by much.
    if (order_.size() > 2 * evictable_ + 1024) {
        std::deque<std::pair<std::string, uint64_t>> live;
        for (auto& entry : order_) {
            auto found = records_.find(entry.first);
            if (found == records_.end()) continue;
            for (const Record& r : found->second)
                if (r.serial == entry.second) {
                    live.push_back(std::move(entry));
                    break;
                }
        }
        order_.swap(live);
    }
    return true;
}

std::size_t CategoryCache::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return size_;
}

std::size_t CategoryCache::evictable() const {
    std::lock_guard<std::mutex> guard(lock_);
    return evictable_;
}

uint64_t CategoryCache::unsaved() const {
    std::lock_guard<std::mutex> guard(lock_);
    return unsaved_;
}

std::optional<CategoryCache::Copy> CategoryCache::copy_for_save() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Nothing changed since the last save gives nullopt, and save() then writes nothing.
    if (unsaved_ == 0) return std::nullopt;
    Copy copy;
    // The count is taken with the copy, so saved() later subtracts only what this copy covers.
    // Changes made while the file is written stay counted for the next save.
    copy.unsaved = unsaved_;
    for (const auto& [key, list] : records_) {
        for (const Record& r : list) {
            if (r.source == Source::hint) continue;
            // Each record is preceded by '\n', so the file starts with an empty line, which
            // read_records skips. Hints are left out, while saved and service records are both
            // written again.
            copy.text += '\n';
            copy.text += key;
            copy.text += '\t';
            copy.text += values_text(r.values);
            copy.records++;
        }
    }
    return copy;
}

void CategoryCache::saved(uint64_t unsaved_in_copy) {
    std::lock_guard<std::mutex> guard(lock_);
    // The min keeps the count from wrapping below zero.
    unsaved_ -= std::min(unsaved_, unsaved_in_copy);
}

// ---------------------------------------------------------------- entries

void CProfilesConfig::check_profiles(CONNECTION_T* c, int pass) const {
    if (!enabled) return;
    for (const CProfileEntry& e : entries) {
        if (!e.common.enabled) continue;
        // Pass 0 applies only entries with no profile lists. Pass 1 applies those whose lists
        // profile_find accepts against the connection's current lists. Later entries see profiles
        // added or removed by earlier ones, because c->profiles is edited in place.
        if (pass == 0) {
            if (!e.common.ldapprofiles.empty() || !e.common.profiles.empty()) continue;
        } else if (!profile_find(c->ldap_profiles, e.common.ldapprofiles) ||
                   !profile_find(c->profiles, e.common.profiles)) {
            continue;
        }
        // Entries without categories or without a score range are skipped, logged only when their
        // log flag is set.
        if (e.categories.empty()) {
            if (e.log) putlog(LOG_ERROR, "cprofiles: [IP:%s] malformed entry: category not specified.", c->ip.c_str());
            continue;
        }
        if (!e.range_set) {
            if (e.log)
                putlog(LOG_ERROR, "cprofiles: [IP:%s] malformed entry: score range not specified.", c->ip.c_str());
            continue;
        }
        // The first listed category whose value lies in the range applies the entry once: adds,
        // then removes, then the break. An index of -2 comes from an empty name, and -1 from an
        // unknown one.
        for (int index : e.categories) {
            if (index == -2) {
                if (e.log) putlog(LOG_ERROR, "cprofiles: [IP:%s] malformed specification of category", c->ip.c_str());
                continue;
            }
            if (index < 0 || !e.range.contains(c->categories[index])) continue;
            std::vector<std::string>& list = c->profiles;
            // The host is cut to 254 bytes for the log lines only.
            const std::string host = request_host(c).substr(0, 254);
            for (const std::string& name : e.addprofiles) {
                // Empty names and names already present are not added twice.
                if (name.empty() || std::find(list.begin(), list.end(), name) != list.end()) continue;
                list.push_back(name);
                if (e.log)
                    putlog(LOG_PROFILES, "%s Profile: %s", ("cProfiles: host:" + host + " Added: ").c_str(),
                           name.c_str());
            }
            // A remove is logged even when the name was not in the list.
            for (const std::string& name : e.removeprofiles) {
                if (e.log)
                    putlog(LOG_PROFILES, "%s Profile: %s", ("cProfiles: host:" + host + " Removed: ").c_str(),
                           name.c_str());
                list.erase(std::remove(list.begin(), list.end(), name), list.end());
            }
            break;
        }
    }
}

// ---------------------------------------------------------------- the section

CPROFILES_Section::CPROFILES_Section() : Section("cProfiles", 0) {
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"rule"});
    entries_expect("rule", ENTRY_FIELDS);
    DnsQuery::Options options;
    // Found answers are kept only briefly by the helper because the category cache keeps them.
    // Failures and empty answers are asked again after NEGATIVE_SECONDS.
    options.timeout = 2;
    options.positive_ttl = NEGATIVE_SECONDS;  // found answers live on in the category cache
    options.negative_ttl = NEGATIVE_SECONDS;
    options.failure_ttl = NEGATIVE_SECONDS;
    dns_ = std::make_unique<DnsQuery>(options);
    std::unique_lock<const Section> guard(*this);
    update();
}

CPROFILES_Section::~CPROFILES_Section() = default;

void CPROFILES_Section::update() {
    auto config = std::make_shared<CProfilesConfig>();
    config->enabled = globals[G_ENABLED].int_value != 0;
    config->hintsdirectory = globals[G_HINTSDIRECTORY].text;
    config->zone = globals[G_ZONE].text;
    while (!config->zone.empty() && config->zone.back() == '.') config->zone.pop_back();
    for (const Item& item : subsections.front().items) {
        const FieldVector& f = item.fields;
        CProfileEntry e;
        e.common = EntryProfiles::from_fields(f, F_ENABLED, F_COMMENT, F_LDAPPROFILES, F_PROFILES);
        // The log flag counts only when its value is exactly 1.
        e.log = f[F_LOG].int_value == 1;
        for (const std::string& name : f[F_CATEGORIES].strings)
            e.categories.push_back(name.empty() ? -2 : cp_category_index(name));
        e.range_set = !f[F_SCORERANGE].text.empty();
        if (e.range_set) e.range = parse_score_range(f[F_SCORERANGE].text);
        e.addprofiles = f[F_ADDPROFILES].strings;
        e.removeprofiles = f[F_REMOVEPROFILES].strings;
        config->entries.push_back(std::move(e));
    }
    config_.replace(std::move(config));
}

uint64_t CPROFILES_Section::queries() const { return dns_->queries(); }

std::optional<CategoryValues> CPROFILES_Section::ask_service(std::string_view host, const std::string& zone) {
    if (zone.empty() || host.empty()) return std::nullopt;
    // The query name is the cache key, a dot, and the zone. dns_name_valid rejects names the
    // resolver could not ask for.
    const std::string name = cp_host_key(host) + "." + zone;
    if (!dns_name_valid(name)) return std::nullopt;
    const DnsAnswer answer = dns_->lookup_mx(name);
    CategoryValues values{};
    int count = 0;
    if (answer.status == DnsStatus::found) {
        // Each MX whose exchange names a category sets that category's value to its preference,
        // and the last one wins on duplicates. Unknown exchanges are ignored, and unnamed
        // categories stay 0.
        for (const DnsMx& mx : answer.mx) {
            const int index = cp_category_index(mx.exchange);
            if (index < 0) continue;
            values[static_cast<std::size_t>(index)] = mx.preference;
            count++;
        }
    }
    if (count == 0) {
        // Remembered by the look-up helper for a while: logged when asked.
        if (!answer.cached) putlog(LOG_ERROR, "cProfiles: failed to lookup site: %s", log_escape(host).c_str());
        return std::nullopt;
    }
    return values;
}

std::optional<CategoryValues> CPROFILES_Section::lookup(std::string_view host) {
    // The DNS query runs without the cache's lock, so two requests that miss together may both
    // ask. add() keeps the first answer.
    if (std::optional<CategoryValues> hit = cache_.find(host)) return hit;
    // The zone is copied out of the snapshot, so a reload during the query cannot change it.
    const std::string zone = config_.get()->zone;
    std::optional<CategoryValues> values = ask_service(host, zone);
    // A failure is not stored in the category cache. The look-up helper remembers it for
    // NEGATIVE_SECONDS.
    if (!values) return std::nullopt;
    const uint64_t count = cache_.add(host, *values, CategoryCache::Source::service);
    putlog(LOG_PROFILES | LOG_DEBUG, "cprofiles: cache[%d]: Added :%s", static_cast<int>(count),
           log_escape(host).c_str());
    // A record added meanwhile by another request wins.
    return cache_.find(host);
}

namespace {

// Reads the records of one file into the cache. False when it cannot be
// opened.
bool read_records(CategoryCache& cache, const std::string& path, CategoryCache::Source source) {
    // Binary mode and getline leave a CR at line ends, and cp_parse_line removes it. A file whose
    // lines are all malformed still returns true.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line, host;
    CategoryValues values{};
    int records = 0, skipped = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (!cp_parse_line(line, host, values)) {
            skipped++;
            continue;
        }
        cache.add(host, values, source);
        records++;
    }
    putlog(LOG_PROFILES | LOG_DEBUG, "cProfiles: read from %s, records: %d", path.c_str(), records);
    if (skipped) putlog(LOG_PROFILES | LOG_WARNING, "cProfiles: %s: skipped %d malformed lines", path.c_str(), skipped);
    return true;
}

// exchange() lets load_files run at most once, whether cprofiles_load_at_start or the dumper gets
// there first.
std::atomic<bool> files_loaded{false};

}  // namespace

// Hints are read before the saved file, and find() answers with the first record per key. So a
// hint shadows a saved record for the same host, and among hints the file first in name order
// wins.
void CPROFILES_Section::load_files() {
    const std::shared_ptr<const CProfilesConfig> config = config_.get();
    if (!config->enabled || config->hintsdirectory.empty()) return;
    const std::string& dir = config->hintsdirectory;
    DIR* d = s_opendir(dir.c_str());
    if (!d) {
        putlog(LOG_ERROR, "cProfiles: hints directory: %s, does not exist", dir.c_str());
        return;
    }
    std::vector<std::string> hints;
    while (const dirent* entry = readdir(d)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::size_t dot = name.rfind('.');
        // Only the text after the last dot is compared with the suffix, case-sensitively.
        if (dot != std::string_view::npos && name.substr(dot) == HINT_SUFFIX) hints.emplace_back(name);
    }
    closedir(d);
    // In name order, so that which hint wins does not depend on the
    // directory's order.
    std::sort(hints.begin(), hints.end());
    for (const std::string& name : hints) {
        const std::string path = dir + "/" + name;
        if (!read_records(cache_, path, CategoryCache::Source::hint))
            putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s", errno,
                   strerror(errno), "cprofile_filetocache_insert", path.c_str());
    }
    const std::string path = dir + "/" + CACHE_FILE;
    if (!read_records(cache_, path, CategoryCache::Source::saved))
        putlog(LOG_PROFILES | LOG_WARNING, "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", errno,
               strerror(errno), "cprofile_filetocache_insert", path.c_str());
}

// Each line is a host handed to lookup(), which fills the cache from the service. Empty lines and
// lines over 1023 bytes are skipped. The file is deleted after reading, and only when it could be
// opened.
void CPROFILES_Section::read_feed(const std::string& path) {
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        putlog(LOG_DEBUG, "[system: open_2:%d:%s], in %s, failed to open cpfeed: %s", errno, strerror(errno),
               "get_access_log_url", path.c_str());
        return;
    }
    std::string line;
    int hosts = 0;
    while (std::getline(in, line)) {
        const std::size_t end = line.find_first_of("\r\n");
        if (end != std::string::npos) line.resize(end);
        if (line.empty() || line.size() > 1023) continue;
        lookup(line);
        // Every host asked about is counted, whether or not an answer came back.
        hosts++;
    }
    in.close();
    putlog(LOG_DEBUG, "cProfiles: read from cpfeed:%s, records: %d", path.c_str(), hosts);
    unlink(path.c_str());
}

bool CPROFILES_Section::save() {
    // save_lock_ keeps the dumper and cprofiles_save_now from writing the temporary file at once.
    std::lock_guard<std::mutex> saving(save_lock_);
    const std::shared_ptr<const CProfilesConfig> config = config_.get();
    // Nothing to write counts as success.
    if (!config->enabled || config->hintsdirectory.empty()) return true;
    const std::string& dir = config->hintsdirectory;
    // The records are copied under the cache's lock and written after.
    std::optional<CategoryCache::Copy> copy = cache_.copy_for_save();
    if (!copy) return true;
    if (create_recursive_directory(dir) < 0) {
        putlog(LOG_PROFILES | LOG_WARNING, "cprofiles: failed to create the hints directory");
        return false;
    }
    const std::string target = dir + "/" + CACHE_FILE;
    const std::string temporary = dir + "/" + CACHE_FILE_NEW;
    const int fd = s_open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOG_PROFILES | LOG_ERROR, "cProfiles: failed to create %s", temporary.c_str());
        return false;
    }
    const char* p = copy->text.data();
    std::size_t left = copy->text.size();
    bool ok = true;
    // Short writes continue from where they stopped, and EINTR retries. A zero return is treated
    // as failure, so the loop cannot spin.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // On disk before it takes the saved file's name: a crash leaves the old
    // file or the new one, never a part of either.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        putlog(LOG_PROFILES | LOG_ERROR, "[system: write:%d:%s], in %s, failed to write %s", errno, strerror(errno),
               "cprofile_dnstofile_insert", temporary.c_str());
        // On any failure the temporary file is removed and unsaved_ stays as it was, so the next
        // save tries again.
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        putlog(LOG_ERROR, "cProfiles: failed to move %s -> %s", temporary.c_str(), target.c_str());
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself on disk.
    const int dfd = s_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    cache_.saved(copy->unsaved);
    putlog(LOG_PROFILES | LOG_DEBUG, "cProfiles: saved %zu records to %s", copy->records, target.c_str());
    return true;
}

// ---------------------------------------------------------------- the road

namespace {

// The request's host when the category step applies to it, else null.
const std::string* categorised_host(CONNECTION_T* c, const CProfilesConfig& config) {
    // Categorising is skipped when the section is off, when there is no request, for the web
    // interface, and when the host is empty.
    if (!config.enabled || !c->request || isthis_interface_request(c)) return nullptr;
    const std::string& host = request_host(c);
    return host.empty() ? nullptr : &host;
}

// All CP_CATEGORY_COUNT values are copied, so c->categories must hold at least that many.
void store(CONNECTION_T* c, const CategoryValues& values) { std::copy(values.begin(), values.end(), c->categories); }

int category_pass(CONNECTION_T* c, int pass) {
    if (!cprofiles_section) return 0;
    const std::shared_ptr<const CProfilesConfig> config = cprofiles_section->config();
    const std::string* host = categorised_host(c, *config);
    if (!host) return 0;
    // categories[0] == -1 marks a connection not yet categorised. This pass asks only cached(),
    // never the service, and check_profiles runs even when nothing was found.
    if (c->categories[0] == -1)
        if (std::optional<CategoryValues> values = cprofiles_section->cached(*host)) store(c, *values);
    config->check_profiles(c, pass);
    return 0;
}

}  // namespace

int cprofiles_first(CONNECTION_T* c) { return category_pass(c, 0); }

int cprofiles_second(CONNECTION_T* c) { return category_pass(c, 1); }

// Only an uncategorised connection goes to lookup(), which may ask the service. True means its
// values are now stored, so the passes will find them.
bool cprofiles_admitted(CONNECTION_T* c) {
    if (!cprofiles_section || c->categories[0] != -1) return false;
    const std::shared_ptr<const CProfilesConfig> config = cprofiles_section->config();
    const std::string* host = categorised_host(c, *config);
    if (!host) return false;
    std::optional<CategoryValues> values = cprofiles_section->lookup(*host);
    if (!values) return false;
    store(c, *values);
    return true;
}

// ---------------------------------------------------------------- the dumper

void cprofiles_load_at_start() {
    // Loading waits until the section is enabled, and files_loaded keeps it to one run.
    if (!cprofiles_section || !cprofiles_section->is_enabled()) return;
    if (files_loaded.exchange(true)) return;
    cprofiles_section->load_files();
}

void* cprofiles_cachedump(void*) {
    // The thread waits until the section exists and is enabled, checking every
    // DISABLED_POLL_SECONDS. It then loads the files once, reads the feed once, and saves every
    // SAVE_SECONDS without end.
    while (!cprofiles_section || !cprofiles_section->is_enabled())
        std::this_thread::sleep_for(std::chrono::seconds(DISABLED_POLL_SECONDS));
    if (!files_loaded.exchange(true)) cprofiles_section->load_files();
    cprofiles_section->read_feed(cpfeed);
    for (;;) {
        cprofiles_section->save();
        std::this_thread::sleep_for(std::chrono::seconds(SAVE_SECONDS));
    }
    return nullptr;
}

void cprofiles_save_now() {
    // This saves at once on the caller's thread, serialised with the dumper's saves by save_lock_.
    if (cprofiles_section) cprofiles_section->save();
}
