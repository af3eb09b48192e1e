#pragma once
// The configuration editor's pages ("/config", "/save", "/load"), as the
// interface's table calls them. This build has no editor: each page says
// so in one row. The editor unit replaces this one and declares the same
// three functions.

#include <string>

#include "config/cgi.h"

struct CONNECTION_T;

bool interface_page_config(std::string& body, CGIMap& parameters, CONNECTION_T* c);
bool interface_page_save(std::string& body, CGIMap& parameters, CONNECTION_T* c);
bool interface_page_load(std::string& body, CGIMap& parameters, CONNECTION_T* c);
