#pragma once
// The configuration editor: the web-interface pages "/config" (the section
// selector, the search, a section's globals and entries, the add and edit
// forms, the entry actions), "/save" and "/load"; how fields and entries
// appear on them. The HTML escaping every page uses is config/html.
//
// The editor's members of Field, FieldVector, Item and Section are declared
// with their classes in section.h and defined in editor.cpp.
//
// Locks: the pages take one section's lock at a time, the read side to show
// and the write side to change (update() included), and never documentlock
// under it: a change is marked with config_changed() (xml.h), which takes
// no lock, so the order of loading, saving and synchronisation (documentlock,
// then one section lock) holds everywhere. "/save" and "/load" take
// documentlock first (config_save, config_reload), then each section's lock
// in turn.
//
// Every change, save and load asked for writes one line at LOG_SECURITY:
// the client's address, the administrator, what was asked (with the section
// and the entry) and the outcome.

#include <string>
#include <string_view>

class CGIMap;
struct CONNECTION_T;

// The attributes that show `content` under the heading `title` in the tool
// tip of the interface's pages while the pointer is over an element:
// ` onmouseover="EnterContent('title','content'); Activate();"
// onmouseout="deActivate();"`. The tool tip puts both texts into the page as
// HTML, so each is escaped for HTML, then for a string of the script, then
// for the attribute.
std::string tooltip_attributes(std::string_view title, std::string_view content);

// The editor's pages of the interface's page table. Each appends its
// content to `body` (the frame is the caller's), reads its input from
// `parameters` and names the administrator of `c` (null in tests) in the
// security log. True when the page was built (a refused action is a page
// too, with its message).
//
// "/config": the section selector and the search form, then as the
// parameters ask: the add or edit form of an entry ("dialog"), an action
// ("action") followed by the section or, when refused, by its messages, the
// section ("section"), or the search across every section ("matchname",
// "matchvalue"). A section name that names no section is answered with a
// message.
bool interface_page_config(std::string& body, CGIMap& parameters, CONNECTION_T* c);
// "/save": with "filename", saves the configuration there (only as the
// configuration file or under a plain name in its directory: see
// config_save_target) and says "File saved" or "Saved failed" with the
// reason; without, the form, filled in with the configuration file.
bool interface_page_save(std::string& body, CGIMap& parameters, CONNECTION_T* c);
// "/load": with "filename", loads the configuration from that file or URL,
// replacing the entries unless "overwrite" is "no" (config_reload: nothing
// changes unless the whole configuration is good), and says "File loaded"
// or "Load failed" with the reason; without, the form.
bool interface_page_load(std::string& body, CGIMap& parameters, CONNECTION_T* c);
