// The F-Prot member: its entries' scan options, the request through the
// internal HTTP client and the reading of the XML answer.
//
// Owns: the process-wide section pointer (written once at start-up).

#include "scan/fprot.h"

#include <pugixml.hpp>

#include "base/connection.h"
#include "http/fetch.h"
#include "http/header.h"
#include "http/url.h"
#include "log/log.h"
#include "net/filebuf.h"

FProtSection* fprot_section = nullptr;

namespace {

// entry_extra reads the parsed fields by these indexes, so the order of each FieldSpec array must
// follow its enum.
enum : std::size_t { G_ENABLED, G_TEMPLATE };
constexpr FieldSpec GLOBAL_FIELDS[] = {
    {G_ENABLED, "enabled", Field::BOOL},
    {G_TEMPLATE, "template", Field::STRING},
};
enum : std::size_t { F_ENABLED, F_COMMENT, F_PROFILES, F_TEMPLATE, F_ARCHIVEDEPTH, F_SCANFLAGS };
// The options of "scanflags": bit i is option i (the FPROT_* bits).
constexpr std::string_view SCANFLAG_OPTIONS[] = {"archive", "packed", "ai", "noheur", "nomacro", "onlymacro"};
// Option i of "scanflags" becomes bit 1 << i, so this ties the option order to the FPROT_* values;
// for example "ai", at index 2, is 4.
static_assert(FPROT_ARCHIVE == 1 && FPROT_PACKED == 2 && FPROT_AI == 4 && FPROT_NOHEUR == 8 &&
              FPROT_NOMACRO == 16 && FPROT_ONLYMACRO == 32);
constexpr FieldSpec ENTRY_FIELDS[] = {
    {F_ENABLED, "enabled", Field::BOOL},
    {F_COMMENT, "comment", Field::STRING},
    {F_PROFILES, "profiles", Field::STRING_LIST},
    {F_TEMPLATE, "template", Field::STRING},
    {F_ARCHIVEDEPTH, "archivedepth", Field::INT},
    {F_SCANFLAGS, "scanflags", Field::STRING_SELECT_MANY, SCANFLAG_OPTIONS},
};
static_assert(fields_ordered(GLOBAL_FIELDS) && fields_ordered(ENTRY_FIELDS));

class FProtJob : public ScanJob {
public:
    FProtJob(uint32_t flags, int depth) : flags_(flags), depth_(depth) {}

    // Writes the body to a temporary file and asks the daemon for a scan over HTTP. Every failure
    // returns the default ScanResult {}.
    ScanResult run(CONNECTION_T* c, const Filebuf& body) override {
        ScanFile file(antivirus_tempdir(), body, "F-Prot");
        // The file could not be written, so nothing is sent.
        if (!file.ok()) return {};
        URL url;
        url.proto = "http";
        url.host = "127.0.0.1";
        // The file path carries the options as its query; for example, flags
        // FPROT_ARCHIVE|FPROT_AI with depth 5 give "?-archive=5%20-ai%20-remote-dtd%20".
        url.file = file.path() + "?" + fprot_query(flags_, depth_);
        FetchLimits limits;
        limits.ctimeout = c->ctimeout;
        limits.timeout = c->timeout;
        limits.max_body = FPROT_ANSWER_MAX;
        std::unique_ptr<HTTPRESPONSE> answer;
        // Ports are tried in ascending order, and the first non-null answer ends the loop.
        for (int port = FPROT_PORT_FIRST; port <= FPROT_PORT_LAST && !answer; port++) {
            url.port = port;
            answer = http_fetch(url, nullptr, limits);
        }
        // The daemon has read the file once it answered.
        file.remove();
        if (!answer) {
            putlog(LOG_ANTIVIRUS, "connection to F-Prot daemon scanner failed");
            return {};
        }
        if (answer->header->code != 200) {
            putlog(LOG_ANTIVIRUS, "error parsing F-Prot result XML");
            return {};
        }
        // A body with null data is read as empty.
        return fprot_answer_parse(std::string(answer->body->data ? answer->body->data : "", answer->body->size));
    }

private:
    uint32_t flags_;
    int depth_;
};

// Strips spaces, tabs, CR and LF from both ends; empty or all-blank text gives an empty string.
std::string trimmed(std::string_view text) {
    std::size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    std::size_t e = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(b, e - b + 1));
}

}  // namespace

FProtSection::FProtSection()
    : AntivirusSection("fprot", "F-Prot",
                       Layout{GLOBAL_FIELDS, ENTRY_FIELDS, G_ENABLED, G_TEMPLATE, F_ENABLED, F_COMMENT, -1, F_PROFILES,
                              F_TEMPLATE},
                       fprot_buffcheck, fprot_respcheck) {}

// The STRING_SELECT_MANY value arrives as an int whose set bits are the chosen options.
void FProtSection::entry_extra(const FieldVector& fields, AntivirusEntry& entry) const {
    entry.archivedepth = fields[F_ARCHIVEDEPTH].int_value;
    entry.scanflags = static_cast<uint32_t>(fields[F_SCANFLAGS].int_value);
}

std::unique_ptr<ScanJob> FProtSection::job_make(const DaemonPlace&, const AntivirusEntry& entry) const {
    return std::make_unique<FProtJob>(entry.scanflags, entry.archivedepth);
}

// Each option ends in "%20", an encoded space. archivedepth is used only with FPROT_ARCHIVE, and
// "-remote-dtd" is always appended last.
std::string fprot_query(uint32_t flags, int archivedepth) {
    std::string q;
    if (flags & FPROT_ARCHIVE) q += "-archive=" + std::to_string(archivedepth) + "%20";
    if (flags & FPROT_PACKED) q += "-packed%20";
    if (flags & FPROT_AI) q += "-ai%20";
    if (flags & FPROT_NOHEUR) q += "-noheur%20";
    if (flags & FPROT_NOMACRO) q += "-nomacro%20";
    if (flags & FPROT_ONLYMACRO) q += "-onlymacro%20";
    return q + "-remote-dtd%20";
}

ScanResult fprot_answer_parse(const std::string& xml) {
    // The document type block is dropped before parsing: nothing the answer
    // declares or names there is fetched or expanded. It runs from
    // "<!DOCTYPE" to the first "]" when a ">" follows that.
    std::string text = xml;
    // If a "<!DOCTYPE" has no "]>" after it, the search resumes 9 characters on, past that marker.
    // Only the first block that does close is erased.
    for (std::size_t from = 0; (from = text.find("<!DOCTYPE", from)) != std::string::npos;) {
        std::size_t close = text.find(']', from);
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == '>') {
            text.erase(from, close + 2 - from);
            break;
        }
        from += 9;
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default)) {
        putlog(LOG_ANTIVIRUS, "error parsing F-Prot result XML");
        return {};
    }
    // Missing nodes give an empty child_value, so an answer without these elements has an empty
    // summary.
    pugi::xml_node results = doc.child("fprot-results");
    const std::string summary = trimmed(results.child("summary").child_value());
    // The detected name is trimmed and cleaned, and an empty result is reported as "unknown".
    if (summary == "infected") {
        std::string name = antivirus_name_clean(trimmed(results.child("detected").child("name").child_value()));
        if (name.empty()) {
            putlog(LOG_ANTIVIRUS, "detected unknown virus with F-Prot");
            name = "unknown";
        } else {
            putlog(LOG_ANTIVIRUS, "detected %s virus with F-Prot", name.c_str());
        }
        return {ScanVerdict::Virus, name};
    }
    putlog(LOG_ANTIVIRUS, "no viruses detected by F-Prot");
    // Only "clean" gives Clean; any other summary, the empty one included, gives Failed with the
    // same log line.
    return {summary == "clean" ? ScanVerdict::Clean : ScanVerdict::Failed, {}};
}

// Both processors pass this section to the shared antivirus helpers, so fprot_section must be set
// before they run.
int fprot_buffcheck(CONNECTION_T* c, Filebuf*) { return antivirus_buffcheck(fprot_section, c); }

int fprot_respcheck(CONNECTION_T* c, Filebuf* buffer) { return antivirus_respcheck(fprot_section, c, buffer); }
