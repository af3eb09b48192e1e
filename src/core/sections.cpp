// Construction of the configuration sections in their fixed start-up order,
// and the process-wide pointer to each. Written once at start-up, before any
// other thread runs; read freely afterwards.

#include "core/sections.h"

#include "http/pages.h"
#include "http/proto_http.h"

#include "log/log.h"

AccessSection* access_section = nullptr;
PrefetchSection* prefetch_section = nullptr;
DnsblSection* dnsbl_section = nullptr;
HeaderSection* header_section = nullptr;
CookieSection* cookie_section = nullptr;
CPROFILES_Section* cprofiles_section = nullptr;
MimeSection* mime_section = nullptr;
RedirectSection* redirect_section = nullptr;
KeywordSection* keyword_section = nullptr;
LimitSection* limit_section = nullptr;
URLBLSection* urlbl_section = nullptr;

std::vector<std::string> sections_created;

// Typed entries are not built yet: nothing to rebuild.
void PrefetchSection::update() {}
void DnsblSection::update() {}
void HeaderSection::update() {}
void CookieSection::update() {}
void CPROFILES_Section::update() {}
void MimeSection::update() {}
void RedirectSection::update() {}
void KeywordSection::update() {}
void LimitSection::update() {}
void URLBLSection::update() {}

namespace {

template <typename T>
T* create(T*& pointer) {
    pointer = new T();
    std::string name = pointer->name_get();
    sections_created.push_back(name);
    // Construction order is processor order: worth seeing when debugging.
    putlog(LOG_DEBUG | LOG_MODULE, "section %s created", name.c_str());
    return pointer;
}

}  // namespace

void sections_create() {
    create(access_section);
    create(filter_section);
    create(prefetch_section);
    create(cache_section);
    cache_install();
    create(general_section);
    create(dnsbl_section);
    create(network_section);
    create(header_section);
    create(template_section);
    page_sender_install(template_page_send);
    page_text_install(template_page_text);
    create(cookie_section);
    create(ldap_section);
    create(rewrite_section);
    create(icap_section);
    create(fprot_section);
    create(kaspersky_section);
    create(sophie_section);
    create(cprofiles_section);
    create(external_section);
    template_program_install(external_template_program);
    create(ftp_section);
    create(profile_section);
    response_profiles_install(profiles_update);
    create(mime_section);
    create(redirect_section);
    create(keyword_section);
    create(forward_section);
    create(limit_section);
    create(clamav_section);
    create(urlbl_section);
}
