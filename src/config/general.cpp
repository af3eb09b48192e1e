// The general and FTP settings sections: their typed entries, rebuilt from
// the configuration by update(), and the getters the rest of the server
// reads them through.
//
// Owns: `general_section`, `ftp_section` (created at start-up, never
// freed). Locks: each section's own reader/writer lock; getters hold the
// read side for the whole decision, update() runs under the write side.

#include "config/general.h"

#include <initializer_list>
#include <mutex>
#include <shared_mutex>

#include "config/xml.h"
#include "core/connection.h"
#include "core/settings.h"
#include "log/log.h"

GeneralSection* general_section = nullptr;
FtpSection* ftp_section = nullptr;

namespace {

// Entry fields of the general section, by position.
enum GeneralField {
    G_ENABLED,
    G_COMMENT,
    G_LDAPPROFILES,
    G_PROFILES,
    G_CTIMEOUT,
    G_TIMEOUT,
    G_KEEPTIMEOUT,
    G_MAXDBUFFER,
    G_MAXUBUFFER,
    G_BUFFERWAIT,
    G_CPORTRANGE,
    G_ENCODEMIME,
    G_COMPRESSOUT,
    G_COMPRESSIN,
    G_XFORWARDEDFOR,
    G_VIA,
    G_FIELDS
};

// Which member of a field holds its value for the code that reads it.
enum class Holds { Int, Uint, Text, Strings, Ports };

bool holds(const Field& f, Holds what) {
    switch (what) {
        case Holds::Int:
            return f.type == Field::INT || f.type == Field::BOOL || f.type == Field::STRING_SELECT_ONE;
        case Holds::Uint: return f.type == Field::UINT || f.type == Field::FILE_SIZE;
        case Holds::Text: return f.type == Field::STRING || f.type == Field::MULTILINE_STRING;
        case Holds::Strings: return f.type == Field::STRING_LIST;
        case Holds::Ports: return f.type == Field::PORT_RANGE_LIST;
    }
    return false;
}

// The code reads fields by position, so a schema that declares them
// differently would be read wrongly: stop at start-up instead.
void expect_fields(const std::string& section, const char* where, const FieldVector& fields,
                   std::initializer_list<Holds> layout) {
    std::size_t i = 0;
    for (Holds what : layout) {
        if (i >= fields.size() || !holds(fields[i], what)) {
            putlog(LOG_ERROR, "section file, section %s: %s field %zu %s", section.c_str(), where, i,
                   i >= fields.size() ? "is missing" : ("(" + fields[i].name + ") has an unexpected type").c_str());
            vlstrm_assert_fail();
        }
        i++;
    }
}

General general_from(const FieldVector& f) {
    General g;
    EntryProfiles common = EntryProfiles::from_fields(f, G_ENABLED, G_COMMENT, G_LDAPPROFILES, G_PROFILES);
    g.enabled = common.enabled;
    g.comment = std::move(common.comment);
    g.ldapprofiles = std::move(common.ldapprofiles);
    g.profiles = std::move(common.profiles);
    g.ctimeout = f[G_CTIMEOUT].int_value;
    g.timeout = f[G_TIMEOUT].int_value;
    g.keeptimeout = f[G_KEEPTIMEOUT].int_value;
    g.maxdbuffer = f[G_MAXDBUFFER].uint_value;
    g.maxubuffer = f[G_MAXUBUFFER].uint_value;
    g.bufferwait = f[G_BUFFERWAIT].int_value;
    g.cportrange = f[G_CPORTRANGE].ports;
    g.encodemime = f[G_ENCODEMIME].text;
    g.compressout = f[G_COMPRESSOUT].int_value;
    g.compressin = f[G_COMPRESSIN].int_value;
    g.xforwardedfor = f[G_XFORWARDEDFOR].int_value;
    g.via = f[G_VIA].int_value;
    if (!g.encodemime.empty()) g.encodemime_regex.reset(reg_compile(g.encodemime.c_str(), REG_FLAG_ICASE));
    return g;
}

}  // namespace

// --- General section: configuration -----------------------------------------

GeneralSection::GeneralSection() : Section("general", 0) {
    expect_fields("general", "global", globals,
                  {Holds::Text, Holds::Text, Holds::Int, Holds::Int, Holds::Int, Holds::Int});
    if (subsections.empty()) {
        putlog(LOG_ERROR, "section file, section general: no subsection of entries");
        vlstrm_assert_fail();
    }
    expect_fields("general", "entry", subsections.front().fields,
                  {Holds::Int, Holds::Text, Holds::Strings, Holds::Strings, Holds::Int, Holds::Int, Holds::Int,
                   Holds::Uint, Holds::Uint, Holds::Int, Holds::Ports, Holds::Text, Holds::Int, Holds::Int,
                   Holds::Int, Holds::Int});
    hostname_ = &globals[0].text;
    tempdir_ = &globals[1].text;
    linelength_ = &globals[2].int_value;
    poolsize_ = &globals[3].int_value;
    pooltimeout_ = &globals[4].int_value;
    tunneltimeout_ = &globals[5].int_value;
}

void GeneralSection::prepare(pugi::xml_document& document, int) {
    tunneltimeout_given_ = !document.child(CONFIG_ROOT).child(name_get().c_str()).child("tunneltimeout").empty();
}

void GeneralSection::update() {
    if (!tunneltimeout_given_.exchange(true)) globals[5].int_value = GENERAL_DEFAULT_TUNNEL_TIMEOUT;
    list_.clear();
    for (const Item& item : subsections.front().items) list_.push_back(general_from(item.fields));
}

// --- General section: getters -------------------------------------------------

const General* GeneralSection::find(const CONNECTION_T* c) const {
    for (const General& g : list_)
        if (profile_entry_test(c, g.enabled != 0, g.ldapprofiles, g.profiles)) return &g;
    return nullptr;
}

std::string GeneralSection::hostname_get() const {
    std::shared_lock<const Section> guard(*this);
    return *hostname_;
}

std::string GeneralSection::tempdir_get() const {
    std::shared_lock<const Section> guard(*this);
    return *tempdir_;
}

int GeneralSection::linelength_get() const { return atomic_read(linelength_); }
int GeneralSection::poolsize_get() const { return atomic_read(poolsize_); }
int GeneralSection::pooltimeout_get() const { return atomic_read(pooltimeout_); }
int GeneralSection::tunneltimeout_get() const {
    const int seconds = atomic_read(tunneltimeout_);
    return seconds > 0 ? seconds : 0;
}

int GeneralSection::ctimeout_get(CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    c->ctimeout = g ? g->ctimeout : GENERAL_DEFAULT_TIMEOUT;
    return c->ctimeout;
}

int GeneralSection::timeout_get(CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    c->timeout = g ? g->timeout : GENERAL_DEFAULT_TIMEOUT;
    return c->timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    c->keeptimeout = g ? g->keeptimeout : GENERAL_DEFAULT_TIMEOUT;
    return c->keeptimeout;
}

void GeneralSection::timeouts_refresh(CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    c->ctimeout = g ? g->ctimeout : GENERAL_DEFAULT_TIMEOUT;
    c->timeout = g ? g->timeout : GENERAL_DEFAULT_TIMEOUT;
    c->keeptimeout = g ? g->keeptimeout : GENERAL_DEFAULT_TIMEOUT;
}

uint32_t GeneralSection::maxdbuffer_get(const CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    return g ? g->maxdbuffer : 0;
}

uint32_t GeneralSection::maxubuffer_get(const CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    return g ? g->maxubuffer : 0;
}

int GeneralSection::bufferwait_get(const CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    return g ? g->bufferwait : 0;
}

int GeneralSection::compressout_get(const CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    return g ? g->compressout : 0;
}

int GeneralSection::compressin_get(const CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    return g ? g->compressin : 0;
}

int GeneralSection::xforwardedfor_get(const CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    return g ? g->xforwardedfor : 0;
}

int GeneralSection::via_get(const CONNECTION_T* c) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    return g ? g->via : 0;
}

int GeneralSection::cportrange_check(const CONNECTION_T* c, int port) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    if (!g) return 1;
    return g->cportrange.has(port) ? 1 : 0;
}

int GeneralSection::encodemime_check(const CONNECTION_T* c, const std::string& content_type) const {
    std::shared_lock<const Section> guard(*this);
    const General* g = find(c);
    if (!g || !g->encodemime_regex) return 0;
    return reg_exec(g->encodemime_regex.get(), content_type.c_str()) == 0 ? 1 : 0;
}

std::string proxy_hostname() {
    if (!proxyhost.empty()) return proxyhost;
    return general_section ? general_section->hostname_get() : std::string();
}

// --- FTP section ------------------------------------------------------------------

FtpSection::FtpSection() : Section("ftp", 0) {
    expect_fields("ftp", "global", globals,
                  {Holds::Int, Holds::Int, Holds::Text, Holds::Text, Holds::Int, Holds::Int});
    passive_ = &globals[0].int_value;
    timeout_ = &globals[1].int_value;
    ftpuser_ = &globals[2].text;
    ftppassword_ = &globals[3].text;
    sortorder_ = &globals[4].int_value;
    sortfield_ = &globals[5].int_value;
}

void FtpSection::update() {}

int FtpSection::passive_get() const { return atomic_read(passive_); }
int FtpSection::timeout_get() const { return atomic_read(timeout_); }
int FtpSection::sortorder_get() const { return atomic_read(sortorder_); }
int FtpSection::sortfield_get() const { return atomic_read(sortfield_); }

std::string FtpSection::ftpuser_get() const {
    std::shared_lock<const Section> guard(*this);
    return *ftpuser_;
}

std::string FtpSection::ftppassword_get() const {
    std::shared_lock<const Section> guard(*this);
    return *ftppassword_;
}
