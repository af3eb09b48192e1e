#include "policy/blacklist_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <queue>

#include "log/compat.h"

namespace {

// A record in the arena: the bits of the categories that list the name as a
// whole (8 bytes), the name's length with HAS_PREFIXES in its top bit (2
// bytes), the name. Read and written with memcpy: records are not aligned.
constexpr std::size_t RECORD_HEAD = 10;
constexpr std::uint16_t HAS_PREFIXES = 0x8000;
constexpr std::uint32_t EMPTY = UINT32_MAX;
// The table grows when it would be fuller than 7/10.
constexpr std::size_t LOAD_NUM = 7, LOAD_DEN = 10;

constexpr std::uint64_t HASH_BASIS = 0xcbf29ce484222325ULL;
constexpr std::uint64_t HASH_PRIME = 0x100000001b3ULL;

// FNV-1a over the name from its last byte to its first, so that the hash of
// every suffix of a host is a step of one pass over it.
inline std::uint64_t hash_step(std::uint64_t h, char c) {
    return (h ^ static_cast<unsigned char>(c)) * HASH_PRIME;
}

std::uint64_t hash_name(std::string_view name) {
    std::uint64_t h = HASH_BASIS;
    for (std::size_t i = name.size(); i-- > 0;) h = hash_step(h, name[i]);
    return h;
}

// Spreads FNV's bits over the slot number (the table keeps the low bits).
inline std::size_t slot_of(std::uint64_t h, std::size_t mask) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h) & mask;
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex_number(std::string_view s) {
    return s.size() > 2 && s[0] == '0' && s[1] == 'x' &&
           std::all_of(s.begin() + 2, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

enum class Kind { name, address, bad_address };

// The key of `text` (see blacklist_host_key). A host whose last label is a
// number is an address to the resolver, never a name under a top-level
// domain: it is read as one (any spelling inet_aton takes, so "127.1" and
// "2130706433" are 127.0.0.1), or, when it is none, kept whole as written.
Kind normalise(std::string_view text, std::string& key) {
    key.assign(text);
    for (char& c : key) c = lower(c);
    if (!key.empty() && key.back() == '.') key.pop_back();
    std::string v6;
    if (key.size() >= 2 && key.front() == '[' && key.back() == ']')
        v6 = key.substr(1, key.size() - 2);
    else if (key.find(':') != std::string::npos)
        v6 = key;
    if (!v6.empty() || (!key.empty() && key.front() == '[')) {
        in6_addr a{};
        char out[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, v6.c_str(), &a) != 1 || !inet_ntop(AF_INET6, &a, out, sizeof out))
            return Kind::bad_address;
        key = out;
        return Kind::address;
    }
    const std::size_t dot = key.rfind('.');
    const std::string_view last = dot == std::string::npos ? std::string_view(key) : std::string_view(key).substr(dot + 1);
    if (is_digits(last) || is_hex_number(last)) {
        in_addr a{};
        char out[INET_ADDRSTRLEN];
        if (inet_aton(key.c_str(), &a) == 0 || !inet_ntop(AF_INET, &a, out, sizeof out)) return Kind::bad_address;
        key = out;
        return Kind::address;
    }
    return Kind::name;
}

// A listed name: a host name of letters, digits, '-' and '_' in labels that
// are not empty, or an address.
bool list_key(std::string_view text, std::string& key) {
    if (text.empty() || text.size() > BLACKLIST_MAX_NAME) return false;
    const Kind kind = normalise(text, key);
    if (kind == Kind::address) return true;
    if (kind == Kind::bad_address || key.empty()) return false;
    bool label_start = true;
    for (char c : key) {
        if (c == '.') {
            if (label_start) return false;
            label_start = true;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
        label_start = false;
    }
    return !label_start;
}

bool starts_with_caseless(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); i++)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The lines of a file, read in blocks; a line longer than
// BLACKLIST_MAX_LINE comes back as `too_long` with no text.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buffer_(BLOCK) {}

    bool next(std::string_view& line, bool& too_long) {
        too_long = false;
        bool discarding = false;
        for (;;) {
            const char* begin = buffer_.data() + pos_;
            const void* nl = std::memchr(begin, '\n', end_ - pos_);
            if (nl) {
                const std::size_t length = static_cast<const char*>(nl) - begin;
                pos_ += length + 1;
                // The limit is on the line without a CR before its LF.
                const bool cr = length > 0 && begin[length - 1] == '\r';
                if (discarding || length - cr > BLACKLIST_MAX_LINE) {
                    too_long = true;
                    line = {};
                } else {
                    line = std::string_view(begin, length);
                }
                return true;
            }
            // No line end in what is left: keep it (unless it is already
            // too long, then only remember that) and read more.
            std::size_t kept = end_ - pos_;
            if (discarding || kept > BLACKLIST_MAX_LINE + 1) {
                discarding = true;
                kept = 0;
            }
            std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
            pos_ = 0;
            end_ = kept;
            if (eof_) {
                if (end_ == 0 && !discarding) return false;
                // The last line, without a line end.
                const bool cr = end_ > 0 && buffer_[end_ - 1] == '\r';
                too_long = discarding || end_ - cr > BLACKLIST_MAX_LINE;
                line = too_long ? std::string_view() : std::string_view(buffer_.data(), end_);
                pos_ = end_ = 0;
                return true;
            }
            ssize_t got;
            do {
                got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            } while (got < 0 && errno == EINTR);
            if (got <= 0)
                eof_ = true;
            else
                end_ += static_cast<std::size_t>(got);
        }
    }

private:
    static constexpr std::size_t BLOCK = 256 * 1024;
    int fd_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

// A line without its CR and surrounding blanks.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

bool has_blank(std::string_view s) {
    return s.find_first_of(" \t\r") != std::string_view::npos;
}

}  // namespace

// Fills a store while the lists are read; nobody else sees it meanwhile.
class BlacklistBuilder {
public:
    explicit BlacklistBuilder(BlacklistStore& store, BlacklistLoadStats& stats) : s_(store), stats_(stats) {
        s_.table_.assign(1024, EMPTY);
    }

    void read(const std::string& path, int category, bool urls) {
        Fd fd(s_open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return;  // a missing file lists nothing
        LineReader reader(fd.get());
        std::string_view line;
        bool too_long;
        const std::uint64_t bit = std::uint64_t{1} << category;
        while (reader.next(line, too_long)) {
            stats_.lines++;
            if (too_long) {
                stats_.skipped++;
                continue;
            }
            line = trimmed(line);
            if (line.empty() || line.front() == '#') {
                stats_.ignored++;
                continue;
            }
            std::string_view name = line, prefix;
            if (urls) {
                const std::size_t slash = line.find('/');
                if (slash == std::string_view::npos) {
                    stats_.skipped++;
                    continue;
                }
                name = line.substr(0, slash);
                prefix = line.substr(slash);
            }
            if (has_blank(name) || !list_key(name, key_)) {
                stats_.skipped++;
                continue;
            }
            const std::uint32_t record = insert(key_);
            if (record == EMPTY) {
                stats_.skipped++;
                continue;
            }
            std::uint64_t whole;
            std::memcpy(&whole, s_.arena_.data() + record, sizeof whole);
            if (whole & bit) {
                stats_.redundant++;
                continue;
            }
            if (!urls) {
                whole |= bit;
                std::memcpy(s_.arena_.data() + record, &whole, sizeof whole);
                continue;
            }
            if (s_.paths_.size() + prefix.size() >= EMPTY) {
                stats_.skipped++;
                continue;
            }
            s_.prefixes_.push_back({record, static_cast<std::uint32_t>(s_.paths_.size()),
                                    static_cast<std::uint16_t>(prefix.size()), static_cast<std::uint8_t>(category)});
            s_.paths_.append(prefix);
            std::uint16_t length;
            std::memcpy(&length, s_.arena_.data() + record + 8, sizeof length);
            length |= HAS_PREFIXES;
            std::memcpy(s_.arena_.data() + record + 8, &length, sizeof length);
        }
    }

    void finish() {
        // A name's prefixes together, in the order of the lines; a line
        // repeated is kept once. Prefixes of a category that lists the name
        // as a whole never count (a later "domains" line of another
        // category cannot make them so: each category's bit is its own).
        std::stable_sort(s_.prefixes_.begin(), s_.prefixes_.end(),
                         [](const auto& a, const auto& b) { return a.record < b.record; });
        const std::size_t before = s_.prefixes_.size();
        std::vector<BlacklistStore::Prefix> kept;
        kept.reserve(before);
        for (std::size_t i = 0; i < before; i++) {
            const auto& p = s_.prefixes_[i];
            const std::string_view text(s_.paths_.data() + p.text, p.length);
            bool repeated = false;
            for (std::size_t j = kept.size(); j-- > 0 && kept[j].record == p.record;)
                if (kept[j].category == p.category &&
                    std::string_view(s_.paths_.data() + kept[j].text, kept[j].length) == text)
                    repeated = true;
            if (!repeated) kept.push_back(p);
        }
        stats_.redundant += before - kept.size();
        kept.shrink_to_fit();
        s_.prefixes_ = std::move(kept);
        stats_.domains = s_.count_;
        stats_.prefixes = s_.prefixes_.size();
    }

    void reserve(std::size_t bytes) {
        // Room for short lines: a record is its head and the name. What is
        // reserved and never written costs address space, not memory.
        s_.arena_.reserve(bytes + bytes / 8 * RECORD_HEAD);
    }

private:
    // The record of `key`, added when new; EMPTY when the arena is full.
    std::uint32_t insert(std::string_view key) {
        const std::uint64_t h = hash_name(key);
        std::size_t mask = s_.table_.size() - 1;
        for (std::size_t i = slot_of(h, mask);; i = (i + 1) & mask) {
            const std::uint32_t at = s_.table_[i];
            if (at == EMPTY) break;
            if (name_at(at) == key) return at;
        }
        if (s_.arena_.size() + RECORD_HEAD + key.size() >= EMPTY) return EMPTY;
        if ((s_.count_ + 1) * LOAD_DEN > s_.table_.size() * LOAD_NUM) grow();
        const auto at = static_cast<std::uint32_t>(s_.arena_.size());
        const std::uint64_t none = 0;
        const auto length = static_cast<std::uint16_t>(key.size());
        s_.arena_.append(reinterpret_cast<const char*>(&none), sizeof none);
        s_.arena_.append(reinterpret_cast<const char*>(&length), sizeof length);
        s_.arena_.append(key);
        place(at, h);
        s_.count_++;
        return at;
    }

    void place(std::uint32_t at, std::uint64_t h) {
        const std::size_t mask = s_.table_.size() - 1;
        std::size_t i = slot_of(h, mask);
        while (s_.table_[i] != EMPTY) i = (i + 1) & mask;
        s_.table_[i] = at;
    }

    // Twice the slots; the records are placed again from the arena.
    void grow() {
        s_.table_.assign(s_.table_.size() * 2, EMPTY);
        for (std::size_t at = 0; at < s_.arena_.size();) {
            const std::string_view name = name_at(static_cast<std::uint32_t>(at));
            place(static_cast<std::uint32_t>(at), hash_name(name));
            at += RECORD_HEAD + name.size();
        }
    }

    std::string_view name_at(std::uint32_t at) const {
        std::uint16_t length;
        std::memcpy(&length, s_.arena_.data() + at + 8, sizeof length);
        return std::string_view(s_.arena_.data() + at + RECORD_HEAD, length & ~HAS_PREFIXES);
    }

    BlacklistStore& s_;
    BlacklistLoadStats& stats_;
    std::string key_;
};

void blacklist_host_key(std::string_view name, std::string& key, bool& literal) {
    literal = normalise(name, key) != Kind::name;
}

BlacklistStore::BlacklistStore() : table_(1, EMPTY) {}
BlacklistStore::~BlacklistStore() = default;

std::shared_ptr<const BlacklistStore> BlacklistStore::load(const std::string& directory,
                                                           BlacklistLoadStats& stats) {
    stats = BlacklistLoadStats();
    auto store = std::make_shared<BlacklistStore>();
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(s_opendir(directory.c_str()), closedir);
        if (!dir) return store;
        stats.opened = true;
        while (const dirent* e = readdir(dir.get())) {
            const std::string name = e->d_name;
            // "." and "..", and hidden directories (a version control
            // system's, an editor's) are not categories.
            if (name.empty() || name[0] == '.') continue;
            struct stat st{};
            if (stat((directory + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    if (names.size() > BLACKLIST_MAX_CATEGORIES) {
        stats.dropped.assign(names.begin() + BLACKLIST_MAX_CATEGORIES, names.end());
        names.resize(BLACKLIST_MAX_CATEGORIES);
    }
    std::size_t bytes = 0;
    for (const std::string& name : names) {
        struct stat st{};
        if (stat((directory + "/" + name + "/domains").c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += static_cast<std::size_t>(st.st_size);
        if (stat((directory + "/" + name + "/urls").c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += static_cast<std::size_t>(st.st_size);
    }
    BlacklistBuilder builder(*store, stats);
    builder.reserve(std::min<std::size_t>(bytes, EMPTY));
    for (std::size_t i = 0; i < names.size(); i++) {
        builder.read(directory + "/" + names[i] + "/domains", static_cast<int>(i), false);
        builder.read(directory + "/" + names[i] + "/urls", static_cast<int>(i), true);
    }
    builder.finish();
    store->categories_ = std::move(names);
    stats.categories = store->categories_.size();
    return store;
}

int BlacklistStore::category_index(std::string_view name) const {
    auto it = std::lower_bound(categories_.begin(), categories_.end(), name,
                               [](const std::string& a, std::string_view b) { return a < b; });
    return it != categories_.end() && *it == name ? static_cast<int>(it - categories_.begin()) : -1;
}

std::uint32_t BlacklistStore::find(std::string_view name, std::uint64_t hash) const {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = slot_of(hash, mask);; i = (i + 1) & mask) {
        const std::uint32_t at = table_[i];
        if (at == EMPTY) return EMPTY;
        std::uint16_t length;
        std::memcpy(&length, arena_.data() + at + 8, sizeof length);
        if ((length & ~HAS_PREFIXES) == name.size() &&
            std::memcmp(arena_.data() + at + RECORD_HEAD, name.data(), name.size()) == 0)
            return at;
    }
}

template <typename Found>
void BlacklistStore::probe(std::string_view host, Found&& found) const {
    if (count_ == 0) return;
    thread_local std::string key;
    bool literal;
    blacklist_host_key(host, key, literal);
    if (key.empty()) return;
    if (literal) {
        const std::uint32_t at = find(key, hash_name(key));
        if (at != EMPTY) found(at);
        return;
    }
    // From the last label to the whole host, each suffix that starts at a
    // label probed once.
    std::uint64_t h = HASH_BASIS;
    for (std::size_t i = key.size(); i-- > 0;) {
        h = hash_step(h, key[i]);
        if (i == 0 || key[i - 1] == '.') {
            const std::uint32_t at = find(std::string_view(key).substr(i), h);
            if (at != EMPTY) found(at);
        }
    }
}

std::uint64_t BlacklistStore::record_bits(std::uint32_t record, std::string_view path) const {
    std::uint64_t bits;
    std::memcpy(&bits, arena_.data() + record, sizeof bits);
    std::uint16_t length;
    std::memcpy(&length, arena_.data() + record + 8, sizeof length);
    if (!(length & HAS_PREFIXES)) return bits;
    auto [from, to] = std::equal_range(prefixes_.begin(), prefixes_.end(), Prefix{record, 0, 0, 0},
                                       [](const Prefix& a, const Prefix& b) { return a.record < b.record; });
    for (auto p = from; p != to; ++p) {
        const std::uint64_t bit = std::uint64_t{1} << p->category;
        if (!(bits & bit) && starts_with_caseless(path, std::string_view(paths_.data() + p->text, p->length)))
            bits |= bit;
    }
    return bits;
}

std::uint64_t BlacklistStore::categories_of(std::string_view host, std::string_view path) const {
    std::uint64_t bits = 0;
    probe(host, [&](std::uint32_t record) { bits |= record_bits(record, path); });
    return bits;
}

BlacklistMatch BlacklistStore::match(std::string_view host, std::string_view path, std::uint64_t mask) const {
    // The listed suffixes, shortest first; a host has at most 127 labels
    // that a resolver would take, but a request may bring more.
    std::vector<std::uint32_t> found;
    std::uint64_t bits = 0;
    probe(host, [&](std::uint32_t record) {
        const std::uint64_t b = record_bits(record, path) & mask;
        if (b) {
            found.push_back(record);
            bits |= b;
        }
    });
    BlacklistMatch m;
    if (!bits) return m;
    m.category = std::countr_zero(bits);
    const std::uint64_t bit = std::uint64_t{1} << m.category;
    for (std::uint32_t record : found) {
        if (!(record_bits(record, path) & bit)) continue;
        std::uint16_t length;
        std::memcpy(&length, arena_.data() + record + 8, sizeof length);
        m.domain = std::string_view(arena_.data() + record + RECORD_HEAD, length & ~HAS_PREFIXES);
        std::uint64_t whole;
        std::memcpy(&whole, arena_.data() + record, sizeof whole);
        if (whole & bit) return m;
        auto [from, to] = std::equal_range(prefixes_.begin(), prefixes_.end(), Prefix{record, 0, 0, 0},
                                           [](const Prefix& a, const Prefix& b) { return a.record < b.record; });
        for (auto p = from; p != to; ++p) {
            const std::string_view text(paths_.data() + p->text, p->length);
            if (p->category == m.category && starts_with_caseless(path, text)) {
                m.prefix = text;
                return m;
            }
        }
    }
    return m;
}

BlacklistSearch BlacklistStore::search(std::uint64_t mask, const TextTest& domain, const TextTest& path,
                                       std::size_t limit) const {
    // The first `limit` rows in (category, name, line) order, kept in a
    // heap whose top is the last of them.
    struct Row {
        int category;
        std::string_view domain;
        std::size_t line;  // 0 for a name listed whole, else 1 + the prefix's position
        std::string_view path;
    };
    auto before = [](const Row& a, const Row& b) {
        if (a.category != b.category) return a.category < b.category;
        if (a.domain != b.domain) return a.domain < b.domain;
        return a.line < b.line;
    };
    std::priority_queue<Row, std::vector<Row>, decltype(before)> heap(before);
    BlacklistSearch result;
    auto offer = [&](const Row& row) {
        if (heap.size() < limit) {
            heap.push(row);
            return;
        }
        result.more = true;
        if (limit > 0 && before(row, heap.top())) {
            heap.pop();
            heap.push(row);
        }
    };
    const bool root_passes = !path || path("/");
    for (std::size_t at = 0; at < arena_.size();) {
        const auto record = static_cast<std::uint32_t>(at);
        std::uint64_t whole;
        std::memcpy(&whole, arena_.data() + at, sizeof whole);
        std::uint16_t length;
        std::memcpy(&length, arena_.data() + at + 8, sizeof length);
        const std::string_view name(arena_.data() + at + RECORD_HEAD, length & ~HAS_PREFIXES);
        at += RECORD_HEAD + name.size();
        const std::uint64_t listed = root_passes ? whole & mask : 0;
        if (!listed && !(length & HAS_PREFIXES)) continue;
        if (domain && !domain(name)) continue;
        for (std::uint64_t b = listed; b; b &= b - 1) offer({std::countr_zero(b), name, 0, "/"});
        if (!(length & HAS_PREFIXES)) continue;
        auto [from, to] = std::equal_range(prefixes_.begin(), prefixes_.end(), Prefix{record, 0, 0, 0},
                                           [](const Prefix& a, const Prefix& b) { return a.record < b.record; });
        for (auto p = from; p != to; ++p) {
            if (!(mask & (std::uint64_t{1} << p->category))) continue;
            const std::string_view text(paths_.data() + p->text, p->length);
            if (path && !path(text)) continue;
            offer({p->category, name, 1 + static_cast<std::size_t>(p - prefixes_.begin()), text});
        }
    }
    result.rows.resize(heap.size());
    for (std::size_t i = heap.size(); i-- > 0; heap.pop())
        result.rows[i] = {heap.top().category, heap.top().domain, heap.top().path};
    return result;
}

std::size_t BlacklistStore::memory_bytes() const {
    std::size_t names = 0;
    for (const std::string& c : categories_) names += sizeof c + c.size();
    return arena_.size() + table_.size() * sizeof(std::uint32_t) + prefixes_.size() * sizeof(Prefix) +
           paths_.size() + names;
}
