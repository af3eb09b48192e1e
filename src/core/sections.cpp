// The section table: construction of the configuration sections in their
// fixed start-up order, with what each installs in the layers below, and
// the process-wide pointer to each. Written once at start-up, before any
// other thread runs; read freely afterwards.

#include "core/sections.h"

#include <type_traits>

#include "http/content_filters.h"
#include "http/html_stream.h"
#include "http/pages.h"
#include "http/proto_http.h"
#include "log/log.h"

std::vector<std::string> sections_created;

namespace {

// Builds the section whose process-wide pointer is `Pointer`.
template <auto& Pointer>
void create() {
    using T = std::remove_pointer_t<std::remove_reference_t<decltype(Pointer)>>;
    Pointer = new T();
    std::string name = Pointer->name_get();
    sections_created.push_back(name);
    putlog(LOG_DEBUG | LOG_MODULE, "section %s created", name.c_str());
}

// One row of the section table: how the section is built, and what it
// installs in the layers below once it exists (null: nothing).
struct SectionRow {
    void (*build)();
    void (*install)();
};

// The section table: every section of the server, in the order they are
// built. Where a section's processors run comes from PROCESSOR_ORDER
// (base/modules), never from this order.
constexpr SectionRow SECTIONS[] = {
    {create<access_section>, nullptr},
    {create<filter_section>, nullptr},
    {create<prefetch_section>, [] { html_stream_setup_install(prefetch_setup); }},
    {create<cache_section>, cache_install},
    {create<general_section>, nullptr},
    {create<dnsbl_section>, nullptr},
    {create<network_section>, nullptr},
    {create<header_section>, [] { header_filter_install(header_filter); }},
    {create<template_section>,
     [] {
         page_sender_install(template_page_send);
         page_text_install(template_page_text);
     }},
    {create<cookie_section>, [] { cookie_filter_install(cookie_filter_check); }},
    {create<ldap_section>, nullptr},
    {create<rewrite_section>, nullptr},
    {create<icap_section>, nullptr},
    {create<fprot_section>, nullptr},
    {create<kaspersky_section>, nullptr},
    {create<sophie_section>, nullptr},
    {create<cprofiles_section>, nullptr},
    {create<external_section>, [] { template_program_install(external_template_program); }},
    {create<ftp_section>, nullptr},
    {create<profile_section>, [] { response_profiles_install(profiles_update); }},
    {create<mime_section>, [] { mime_filter_install(mime_check, mime_show); }},
    {create<redirect_section>, [] { location_rewrite_install(redirect_location); }},
    {create<keyword_section>, nullptr},
    {create<forward_section>, nullptr},
    {create<limit_section>, nullptr},
    {create<clamav_section>, nullptr},
    {create<urlbl_section>, nullptr},
};

}  // namespace

void sections_create() {
    for (const SectionRow& row : SECTIONS) {
        row.build();
        if (row.install) row.install();
    }
}
