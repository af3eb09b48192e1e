#pragma once
// The product's name, version and build number: the one place that defines
// them. The usage text, -v, page titles and the headers the proxy adds all
// read these.

inline constexpr const char* VELOSTRIM_EDITION = "Velostrim";
inline constexpr const char* VELOSTRIM_VERSION = "0.1.0";
inline constexpr int VELOSTRIM_BUILD = 20261213;  // YYYYMMDD

// The reserved pseudo-host that names the web interface in request URLs
// (13 characters; no real server uses the ".cfg" top-level name). Pages
// the proxy makes itself point their base address here.
inline constexpr const char* INTERFACE_HOST = "velostrim.cfg";
