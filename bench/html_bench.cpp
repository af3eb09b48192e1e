// The prefetch parser's speed on one core: a 100 KiB page of ordinary
// markup (paragraphs, links, images, scripts, comments) fed block by block
// to a fresh stream per page, as the exchange feeds a response, with a
// callback for "img" as a prefetch rule registers it. Prints the CPU time
// spent and the megabytes parsed per CPU second.
//
//   html_bench [megabytes to parse (256)] [block size (16384)]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/html_stream.h"

namespace {

double cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string page() {
    std::string out = "<!DOCTYPE html>\n<html><head><title>A page</title>\n"
                      "<link rel=\"stylesheet\" href=\"/style.css\">\n<script src=\"/app.js\"></script>\n"
                      "</head><body>\n";
    int i = 0;
    while (out.size() < 100 * 1024) {
        out += "<div class=\"item\" id=\"item" + std::to_string(i) + "\">\n";
        out += "<p class=\"text\">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
               "incididunt ut labore et dolore magna aliqua. <a href=\"/article/" + std::to_string(i) +
               "\">read more</a></p>\n";
        if (i % 5 == 0) out += "<img src=\"/images/picture" + std::to_string(i) + ".png\" alt=\"a picture\">\n";
        if (i % 17 == 0) out += "<!-- a comment with <b>markup</b> inside -->\n";
        out += "</div>\n";
        i++;
    }
    out += "</body></html>\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? atof(argv[1]) : 256;
    const std::size_t block = argc > 2 ? static_cast<std::size_t>(atol(argv[2])) : 16384;
    const std::string text = page();
    const std::size_t pages = static_cast<std::size_t>(megabytes * 1024 * 1024 / static_cast<double>(text.size())) + 1;
    uint64_t images = 0;
    const double start = cpu_seconds();
    for (std::size_t p = 0; p < pages; p++) {
        HTMLStream stream;
        stream.Callback("img", [&images](const HtmlTag&) {
            images++;
            return true;
        });
        for (std::size_t at = 0; at < text.size(); at += block)
            stream.Add(text.data() + at, std::min(block, text.size() - at));
        stream.Add(nullptr, 0);
    }
    const double spent = cpu_seconds() - start;
    const double parsed = static_cast<double>(pages) * static_cast<double>(text.size()) / (1024.0 * 1024.0);
    printf("%.1f MB in %.3f s of CPU: %.1f MB/s, %llu img tags (%zu-byte page, %zu-byte blocks)\n", parsed, spent,
           parsed / spent, static_cast<unsigned long long>(images), text.size(), block);
    return 0;
}
