// Load time, memory and look-up cost of the URL blacklist's list store on a
// list directory (bench/gen_blacklist.py makes one). Not part of the test
// suite; bench/Makefile builds it against the proxy's own library
// (libvelostrim_core.a of the build directory), so it measures the code the
// proxy runs.
//
//   blacklist_bench DIR [--lookups N]
//
// Loads DIR once, then looks up N hosts (100,000 by default): in turn a
// sub-domain of a listed name ("www." before it: a hit) and a host under no
// listed name (".invalid" after it: every suffix probed in vain). Prints one
// line of
//   lines=N domains=N prefixes=N categories=N skipped=N load_s=S load_cpu_s=S
//   store_bytes=B store_per_domain=B rss_bytes=B rss_per_domain=B
//   lookups=N hits=N lookup_ns=T
// where store_bytes is what the store counts as its own, rss_bytes how much
// the process's resident size grew over the load (the reading buffers and
// everything else the load left behind included), load_cpu_s the CPU time
// of the load (which a busy machine does not inflate as much as load_s),
// and lookup_ns the mean CPU time of one look-up.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "policy/blacklist_store.h"

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long resident_bytes() {
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [--lookups N]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    long lookups = 100000;
    for (int i = 2; i < argc; i++) {
        if (!std::strcmp(argv[i], "--lookups") && i + 1 < argc)
            lookups = std::atol(argv[++i]);
        else {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
            return 2;
        }
    }

    const long before = resident_bytes();
    BlacklistLoadStats stats;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    std::shared_ptr<const BlacklistStore> store = BlacklistStore::load(dir, stats);
    const double load_cpu_s = cpu_seconds() - cpu_start;
    const double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long grown = resident_bytes() - before;
    if (!stats.opened || store->size() == 0) {
        std::fprintf(stderr, "%s: nothing listed in %s\n", argv[0], dir.c_str());
        return 1;
    }

    // Hosts from the first category's names.
    std::vector<std::string> hosts;
    {
        std::ifstream in(dir + "/" + store->categories().front() + "/domains");
        std::string line;
        while (static_cast<long>(hosts.size()) < lookups && std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            hosts.push_back(hosts.size() % 2 ? line + ".invalid" : "www." + line);
        }
    }
    long hits = 0;
    const double lookup_start = cpu_seconds();
    for (const std::string& host : hosts)
        if (store->categories_of(host, "/index.html")) hits++;
    const double lookup_s = cpu_seconds() - lookup_start;

    const double domains = static_cast<double>(store->size());
    std::printf(
        "lines=%zu domains=%zu prefixes=%zu categories=%zu skipped=%zu load_s=%.3f load_cpu_s=%.3f store_bytes=%zu "
        "store_per_domain=%.1f rss_bytes=%ld rss_per_domain=%.1f lookups=%zu hits=%ld lookup_ns=%.0f\n",
        stats.lines, store->size(), stats.prefixes, stats.categories, stats.skipped, load_s, load_cpu_s, store->memory_bytes(),
        static_cast<double>(store->memory_bytes()) / domains, grown, static_cast<double>(grown) / domains,
        hosts.size(), hits, hosts.empty() ? 0.0 : lookup_s * 1e9 / static_cast<double>(hosts.size()));
    return 0;
}
