#pragma once
// The configuration sections of the server, one class per section, the
// process-wide pointer to each, and their construction at start-up. Every
// section's class lives in the unit of the subsystem it serves.
//
// Locks: each section's own lock (see section.h); the cache and prefetch
// sections use lock mode 1 (a mutex) so their threads can wait with it.

#include <string>
#include <vector>

#include "auth/access.h"
#include "auth/ldap_profile.h"
#include "cache/cache.h"
#include "cache/forward.h"
#include "cache/prefetch.h"
#include "config/general.h"
#include "config/section.h"
#include "net/network.h"
#include "policy/cookiefilter.h"
#include "policy/dnsbl.h"
#include "policy/cprofiles.h"
#include "policy/headerfilter.h"
#include "policy/keywords.h"
#include "policy/limits.h"
#include "policy/mimefilter.h"
#include "policy/profiles.h"
#include "policy/redirect.h"
#include "policy/rewrite.h"
#include "policy/templates.h"
#include "policy/urlblacklist.h"
#include "policy/urlfilter.h"
#include "scan/clamav.h"
#include "scan/external.h"
#include "scan/fprot.h"
#include "scan/icap.h"
#include "scan/kaspersky.h"
#include "scan/sophie.h"


// Constructs every section in the order of the section table (each
// followed by what it installs in the layers below). The order in which
// processors of one kind run is PROCESSOR_ORDER's (base/modules), not this.
// Start-up only, after the schema document is loaded.
void sections_create();

// Names of the sections sections_create() constructed, in construction order.
extern std::vector<std::string> sections_created;
