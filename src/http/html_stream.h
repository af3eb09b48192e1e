#pragma once
// HTMLStream: an incremental HTML parser that follows a page block by block
// as it arrives and reports chosen opening tags (by name, without regard to
// case) to callbacks at once. It keeps only the unparsed tail of the text:
// the start of a tag still arriving, at most HTML_TAG_MAX bytes (a longer
// tag is skipped whole), and nothing of a comment but its last two bytes.
// It stops looking once `scan_limit` bytes have passed, or when a callback
// says so. Only on request (the "htmltree" page) does it build the tree of
// nodes, at most HTML_TREE_NODES of them, closing an element by a walk up
// the open elements bounded by HTML_NESTING_MAX levels, so no page costs
// more than linear time.
//
// Also the exchange's side of prefetching: the prefetcher (a higher layer)
// installs at start-up the function that decides, once a response header
// is known, whether a connection's page is followed; the read callback of
// the exchange feeds each body block, as it came, to the connection's stream.
//
// Locks: none. A stream belongs to one connection and is used only by the
// worker relaying that connection's response.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct CONNECTION_T;
class StreamInflater;

constexpr std::size_t HTML_TAG_MAX = 64 * 1024;          // a longer tag is skipped
constexpr int HTML_NESTING_MAX = 64;                     // levels a closing tag looks up
constexpr std::size_t HTML_TREE_NODES = 100000;          // nodes a tree keeps
constexpr std::size_t HTML_TREE_TEXT = 200;              // bytes of a text node kept in a tree
constexpr uint64_t HTML_SCAN_LIMIT = 2 * 1024 * 1024;    // bytes of a page looked at for prefetching

struct HtmlAttribute {
    std::string name;
    std::string value;
};

// One parsed opening tag.
struct HtmlTag {
    std::string name;
    std::vector<HtmlAttribute> attributes;
};

// Parses the text of one tag, from "<" to ">" inclusive: blanks, "=" and
// ">" separate tokens unless inside double quotes; a double quote opens or
// closes quoting and is no part of a token. The first token is the name,
// then tokens pair as attribute name and value. Null for a text of one
// byte or less and for a tag without a name.
std::optional<HtmlTag> htmlstream_tag_parse(std::string_view text);

class HTMLStream {
public:
    // Called for each opening tag of a registered name. Returns false to
    // stop the stream looking at the rest of the page.
    using TagCallback = std::function<bool(const HtmlTag&)>;

    explicit HTMLStream(bool tree = false, uint64_t scan_limit = HTML_SCAN_LIMIT);
    ~HTMLStream();
    HTMLStream(const HTMLStream&) = delete;
    HTMLStream& operator=(const HTMLStream&) = delete;

    // Registers `callback` for tags named `name` (any case). The first
    // registration for a name wins: false when one exists already.
    bool Callback(std::string_view name, TagCallback callback);

    // The bytes given to Add() are a gzip (`gzip`) or deflate body: they are
    // inflated first, and the scan limit counts the inflated bytes (so a
    // body that inflates without end costs no more than a plain one). Before
    // the first Add() only.
    void Decode(bool gzip);

    // Appends bytes and parses as far as they allow; null (or length 0 with
    // null) says the page ended. Nothing happens once the stream stopped
    // (also after a coded body turned out corrupt).
    void Add(const char* data, std::size_t length);

    // True once the stream looks at nothing more (limit, callback, end).
    bool stopped() const { return stopped_; }
    // Bytes taken so far (including those after a stop are not counted).
    uint64_t consumed() const { return consumed_; }
    // Bytes held for parsing: the unparsed tail.
    std::size_t held() const { return pending_.size(); }

    // The tree (only when built with `tree`): one node per tag or text, in
    // document order, with the index of its enclosing element (-1 at the
    // top) and its depth.
    struct Node {
        int parent = -1;
        int depth = 0;
        bool text = false;
        std::string label;  // tag name and attributes as written back, or the text
        std::vector<HtmlAttribute> attributes;
    };
    const std::vector<Node>& nodes() const { return nodes_; }
    // The tree as nested HTML lists, every text escaped.
    std::string tree_html() const;
    // Closing tags that found no opening one within HTML_NESTING_MAX levels.
    uint64_t unmatched_closings() const { return unmatched_; }

private:
    void add_plain(const char* data, std::size_t length);
    void parse(bool end);
    void tag_complete(std::string_view text);
    void text_add(std::string_view text);
    void node_add(Node node);

    bool tree_;
    uint64_t scan_limit_;
    std::unique_ptr<StreamInflater> inflater_;
    uint64_t consumed_ = 0;
    bool stopped_ = false;
    bool in_comment_ = false;
    bool skipping_ = false;     // inside a tag longer than HTML_TAG_MAX
    bool in_quote_ = false;     // scanning a tag: inside double quotes
    std::size_t scanned_ = 0;   // scanning a tag: bytes of pending_ already looked at
    bool tag_open_ = false;     // pending_ starts with the "<" of a tag being scanned
    std::string pending_;
    std::vector<std::pair<std::string, TagCallback>> callbacks_;
    std::vector<Node> nodes_;
    std::vector<int> open_;     // open elements, innermost last
    uint64_t unmatched_ = 0;
};

// ------------------------------------------------------------ the exchange's side

// Decides, once the response header of `c` is known, whether its body is
// followed (creates c->prefetch_stream). Installed at start-up.
using HtmlStreamSetup = void (*)(CONNECTION_T* c);
void html_stream_setup_install(HtmlStreamSetup setup);

// Runs the installed setup for a response without Content-Encoding, or
// with gzip or deflate (the stream inflates it); other codings are not
// followed.
void html_stream_setup(CONNECTION_T* c);
// Feeds one body block to the connection's stream, when it has one.
void html_stream_feed(CONNECTION_T* c, const char* data, std::size_t length);
// Frees the connection's stream (null accepted).
void html_stream_free(CONNECTION_T* c);
