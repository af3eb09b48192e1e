// The general and FTP settings sections: their typed entries, rebuilt from
// the configuration by update(), and the getters the rest of the server
// reads them through.
//
// Owns: `general_section`, `ftp_section` (created at start-up, never
// freed). Locks: update() runs under each section's write lock and
// publishes an immutable snapshot; getters read the snapshot with no
// section lock held.

#include "config/general.h"

#include <iterator>
#include <mutex>

#include "base/connection.h"
#include "base/settings.h"
#include "config/xml.h"
#include "log/log.h"

// Null until start-up creates the section; proxy_hostname answers an empty name meanwhile.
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
    // G_FIELDS is the count of fields, not a field; it sizes the check on ENTRY_FIELDS below.
    G_FIELDS
};

// Each row's type decides which Field member general_from reads: BOOL and INT give int_value,
// FILE_SIZE uint_value, STRING text, STRING_LIST strings, PORT_RANGE_LIST ports.
constexpr FieldSpec ENTRY_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_COMMENT, "comment", Field::STRING},
    {G_LDAPPROFILES, "ldapprofiles", Field::STRING_LIST},
    {G_PROFILES, "profiles", Field::STRING_LIST},
    {G_CTIMEOUT, "ctimeout", Field::INT},
    {G_TIMEOUT, "timeout", Field::INT},
    {G_KEEPTIMEOUT, "keeptimeout", Field::INT},
    {G_MAXDBUFFER, "maxdbuffer", Field::FILE_SIZE},
    {G_MAXUBUFFER, "maxubuffer", Field::FILE_SIZE},
    {G_BUFFERWAIT, "bufferwait", Field::INT},
    {G_CPORTRANGE, "cportrange", Field::PORT_RANGE_LIST},
    {G_ENCODEMIME, "encodemime", Field::STRING},
    {G_COMPRESSOUT, "compressout", Field::BOOL},
    {G_COMPRESSIN, "compressin", Field::BOOL},
    {G_XFORWARDEDFOR, "xforwardedfor", Field::BOOL},
    {G_VIA, "via", Field::BOOL},
};
// A field added to the enum without its row, or a row without its enumerator, makes the sizes
// differ and stops compilation.
static_assert(fields_ordered(ENTRY_FIELDS) && std::size(ENTRY_FIELDS) == G_FIELDS);

// The globals of the general section.
enum : std::size_t { GG_HOSTNAME, GG_TEMPDIR, GG_LINELENGTH, GG_POOLSIZE, GG_POOLTIMEOUT, GG_TUNNELTIMEOUT };
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {GG_HOSTNAME, "hostname", Field::STRING},
    {GG_TEMPDIR, "tempdir", Field::STRING},
    {GG_LINELENGTH, "linelength", Field::INT},
    {GG_POOLSIZE, "poolsize", Field::INT},
    {GG_POOLTIMEOUT, "pooltimeout", Field::INT},
    {GG_TUNNELTIMEOUT, "tunneltimeout", Field::INT},
};
// The globals have no count enumerator, so only the order is checked; update() reads them by the
// GG_ positions.
static_assert(fields_ordered(GLOBAL_FIELDS));

// The globals of the FTP section.
enum : std::size_t { FG_PASSIVE, FG_TIMEOUT, FG_FTPUSER, FG_FTPPASSWORD, FG_SORTORDER, FG_SORTFIELD };
constexpr FieldSpec FTP_FIELDS[] = {
    {FG_PASSIVE, "passive", Field::BOOL},
    {FG_TIMEOUT, "timeout", Field::INT},
    {FG_FTPUSER, "ftpuser", Field::STRING},
    {FG_FTPPASSWORD, "ftppassword", Field::STRING},
    {FG_SORTORDER, "sortorder", Field::INT},
    {FG_SORTFIELD, "sortfield", Field::INT},
};
static_assert(fields_ordered(FTP_FIELDS));

// Converts one entry's fields into a General; the four fields every entry begins with go through
// EntryProfiles::from_fields, which asserts that each position lies inside the vector.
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
    // Compiled once per update, not per request; when reg_compile fails it logs and returns null,
    // leaving encodemime_regex null, so encodemime_check answers 0 for this entry.
    if (!g.encodemime.empty()) g.encodemime_regex.reset(reg_compile(g.encodemime.c_str(), REG_FLAG_ICASE));
    return g;
}

}  // namespace

// --- General section: configuration -----------------------------------------

GeneralSection::GeneralSection() : Section("general", 0) {
    // Declares the schema this class reads: the globals, one subsection "settings" and its entry
    // fields; update() takes subsections.front() as that subsection.
    globals_expect(GLOBAL_FIELDS);
    subsections_expect({"settings"});
    entries_expect("settings", ENTRY_FIELDS);
    // Until a configuration is loaded the schema's defaults apply.
    std::unique_lock<const Section> guard(*this);
    update();
}

// Finds the section's element under CONFIG_ROOT and clears tunneltimeout_given_ when that element
// has no tunneltimeout child; the replace argument is ignored.
void GeneralSection::prepare(pugi::xml_document& document, int) {
    tunneltimeout_given_ = !document.child(CONFIG_ROOT).child(name_get().c_str()).child("tunneltimeout").empty();
}

void GeneralSection::update() {
    // exchange reads the flag and sets it again, so only the first update after such a prepare
    // writes the default: a loaded document without the setting gets 600 seconds, while a later
    // update with no prepare in between keeps the value held, 0 included.
    if (!tunneltimeout_given_.exchange(true)) globals[GG_TUNNELTIMEOUT].int_value = GENERAL_DEFAULT_TUNNEL_TIMEOUT;
    // The whole snapshot is built before replace publishes it, so a getter sees either the old
    // configuration or the new one, never a mix.
    auto config = std::make_shared<GeneralConfig>();
    config->hostname = globals[GG_HOSTNAME].text;
    config->tempdir = globals[GG_TEMPDIR].text;
    config->linelength = globals[GG_LINELENGTH].int_value;
    config->poolsize = globals[GG_POOLSIZE].int_value;
    config->pooltimeout = globals[GG_POOLTIMEOUT].int_value;
    config->tunneltimeout = globals[GG_TUNNELTIMEOUT].int_value;
    for (const Item& item : subsections.front().items) config->list.push_back(general_from(item.fields));
    config_.replace(std::move(config));
}

// --- General section: getters -------------------------------------------------

const General* GeneralConfig::find(const CONNECTION_T* c) const {
    // Linear scan of the snapshot's entries in order; profile_entry_test dereferences c for any
    // enabled entry.
    for (const General& g : list)
        if (profile_entry_test(c, g.enabled != 0, g.ldapprofiles, g.profiles)) return &g;
    return nullptr;
}

// Each global getter returns a copy from the snapshot current at the call; two calls in a row may
// read different snapshots.
std::string GeneralSection::hostname_get() const { return config_.get()->hostname; }
std::string GeneralSection::tempdir_get() const { return config_.get()->tempdir; }
int GeneralSection::linelength_get() const { return config_.get()->linelength; }
int GeneralSection::poolsize_get() const { return config_.get()->poolsize; }
int GeneralSection::pooltimeout_get() const { return config_.get()->pooltimeout; }
int GeneralSection::tunneltimeout_get() const {
    const int seconds = config_.get()->tunneltimeout;
    // A negative setting is clamped: -30 gives 0, meaning no limit, as 0 itself does.
    return seconds > 0 ? seconds : 0;
}

namespace {

// The value `read` takes from the entry that applies to `c`, or `none`.
template <typename Value, typename Read>
Value entry_value(const GeneralConfig& config, const CONNECTION_T* c, Value none, Read read) {
    // The caller's temporary shared_ptr from config_.get() lives until the end of its full
    // expression, so the snapshot outlives find() and `read`, which returns by value.
    const General* g = config.find(c);
    return g ? read(*g) : none;
}

}  // namespace

int GeneralSection::ctimeout_get(CONNECTION_T* c) const {
    // Besides returning it, stores the result in the connection as well.
    c->ctimeout = entry_value(*config_.get(), c, GENERAL_DEFAULT_TIMEOUT, [](const General& g) { return g.ctimeout; });
    return c->ctimeout;
}

int GeneralSection::timeout_get(CONNECTION_T* c) const {
    c->timeout = entry_value(*config_.get(), c, GENERAL_DEFAULT_TIMEOUT, [](const General& g) { return g.timeout; });
    return c->timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T* c) const {
    c->keeptimeout =
        entry_value(*config_.get(), c, GENERAL_DEFAULT_TIMEOUT, [](const General& g) { return g.keeptimeout; });
    return c->keeptimeout;
}

void GeneralSection::timeouts_refresh(CONNECTION_T* c) const {
    // Holds one snapshot for all three reads; the three getters called in turn could each take a
    // timeout from a different configuration if an update lands in between.
    const std::shared_ptr<const GeneralConfig> config = config_.get();
    const General* g = config->find(c);
    c->ctimeout = g ? g->ctimeout : GENERAL_DEFAULT_TIMEOUT;
    c->timeout = g ? g->timeout : GENERAL_DEFAULT_TIMEOUT;
    c->keeptimeout = g ? g->keeptimeout : GENERAL_DEFAULT_TIMEOUT;
}

uint32_t GeneralSection::maxdbuffer_get(const CONNECTION_T* c) const {
    // uint32_t{0} makes the template's Value type match the field; a bare 0 would make it int.
    return entry_value(*config_.get(), c, uint32_t{0}, [](const General& g) { return g.maxdbuffer; });
}

uint32_t GeneralSection::maxubuffer_get(const CONNECTION_T* c) const {
    return entry_value(*config_.get(), c, uint32_t{0}, [](const General& g) { return g.maxubuffer; });
}

int GeneralSection::bufferwait_get(const CONNECTION_T* c) const {
    return entry_value(*config_.get(), c, 0, [](const General& g) { return g.bufferwait; });
}

int GeneralSection::compressout_get(const CONNECTION_T* c) const {
    return entry_value(*config_.get(), c, 0, [](const General& g) { return g.compressout; });
}

int GeneralSection::compressin_get(const CONNECTION_T* c) const {
    return entry_value(*config_.get(), c, 0, [](const General& g) { return g.compressin; });
}

int GeneralSection::xforwardedfor_get(const CONNECTION_T* c) const {
    return entry_value(*config_.get(), c, 0, [](const General& g) { return g.xforwardedfor; });
}

int GeneralSection::via_get(const CONNECTION_T* c) const {
    return entry_value(*config_.get(), c, 0, [](const General& g) { return g.via; });
}

int GeneralSection::cportrange_check(const CONNECTION_T* c, int port) const {
    // No applicable entry allows every port; with an entry whose ranges cover only 443, port 443
    // gives 1 and 8080 gives 0.
    return entry_value(*config_.get(), c, 1, [port](const General& g) { return g.cportrange.has(port) ? 1 : 0; });
}

int GeneralSection::encodemime_check(const CONNECTION_T* c, const std::string& content_type) const {
    return entry_value(*config_.get(), c, 0, [&content_type](const General& g) {
        // reg_exec answers 0 on a match, so the comparison turns it into 1; a null regex never
        // reaches it because the && stops first.
        return g.encodemime_regex && reg_exec(g.encodemime_regex.get(), content_type.c_str()) == 0 ? 1 : 0;
    });
}

std::string proxy_hostname() {
    if (!proxyhost.empty()) return proxyhost;
    return general_section ? general_section->hostname_get() : std::string();
}

// --- FTP section ------------------------------------------------------------------

FtpSection::FtpSection() : Section("ftp", 0) {
    // Only globals: the FTP section declares no subsections or entries, so its update() has no
    // list to build.
    globals_expect(FTP_FIELDS);
    // Until a configuration is loaded the schema's defaults apply.
    std::unique_lock<const Section> guard(*this);
    update();
}

void FtpSection::update() {
    auto config = std::make_shared<FtpConfig>();
    config->passive = globals[FG_PASSIVE].int_value;
    config->timeout = globals[FG_TIMEOUT].int_value;
    config->ftpuser = globals[FG_FTPUSER].text;
    config->ftppassword = globals[FG_FTPPASSWORD].text;
    config->sortorder = globals[FG_SORTORDER].int_value;
    config->sortfield = globals[FG_SORTFIELD].int_value;
    config_.replace(std::move(config));
}

// Like the general globals, each returns the value from the snapshot current at the call, read
// with no section lock.
int FtpSection::passive_get() const { return config_.get()->passive; }
int FtpSection::timeout_get() const { return config_.get()->timeout; }
int FtpSection::sortorder_get() const { return config_.get()->sortorder; }
int FtpSection::sortfield_get() const { return config_.get()->sortfield; }
std::string FtpSection::ftpuser_get() const { return config_.get()->ftpuser; }
std::string FtpSection::ftppassword_get() const { return config_.get()->ftppassword; }
