// The incremental HTML parser, and the exchange's side of prefetching (the
// installed setup, the feeding of body blocks, the freeing of a stream).
//
// Owns: each stream's unparsed tail, callbacks and (on request) tree. No
// locks of its own; the installed setup is written once at start-up.

#include "http/html_stream.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "base/connection.h"
#include "config/html.h"
#include "http/body.h"
#include "http/header.h"
#include "http/misc.h"
#include "log/log.h"

namespace {

// Counts space, tab, CR, LF, form feed and vertical tab as blanks. Both the tokenizer of a tag and
// the test for empty text nodes use it.
bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; }

// True for empty text too. text_add relies on this to drop runs between tags that hold only
// blanks.
bool only_blanks(std::string_view text) {
    for (char ch : text)
        if (!blank(ch)) return false;
    return true;
}

// Elements that never enclose anything: they are not kept open in a tree.
bool void_element(std::string_view name) {
    // Matched without regard to case. "!doctype" is on the list so that a doctype never opens an
    // element that later tags would nest under.
    static constexpr std::string_view VOID[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                                "link", "meta", "param", "source", "track", "wbr", "!doctype"};
    for (std::string_view v : VOID)
        if (iequals(v, name)) return true;
    return false;
}

// Null until html_stream_setup_install stores a function. While it is null, html_stream_setup
// returns at once and no connection gets a stream.
std::atomic<HtmlStreamSetup> installed_setup{nullptr};

}  // namespace

// ================================================================== one tag

std::optional<HtmlTag> htmlstream_tag_parse(std::string_view text) {
    // Index 0 is taken to be the "<" and is never looked at, so "" and "<" have no name to read.
    if (text.size() <= 1) return std::nullopt;
    // Tokens with what ended them: blanks, '=' or '>' outside quotes.
    struct Token {
        std::string text;
        bool equals_follows = false;
    };
    std::vector<Token> tokens;
    std::string token;
    bool have = false, quoted = false;
    // Pushes a token only when `have` is set. A quoted empty value such as a="" still yields an
    // empty token, because the quote itself sets `have`.
    auto flush = [&] {
        if (have) tokens.push_back({std::move(token), false});
        token.clear();
        have = false;
    };
    for (std::size_t i = 1; i < text.size(); i++) {
        const char ch = text[i];
        if (ch == '"') {
            quoted = !quoted;
            have = true;
            continue;
        }
        // With blanks around it, "a = b" still pairs. The blank flushes "a", the '=' finds nothing
        // to flush and marks "a", and "b" becomes its value.
        if (!quoted && (blank(ch) || ch == '=' || ch == '>')) {
            flush();
            if (ch == '=' && !tokens.empty()) tokens.back().equals_follows = true;
            continue;
        }
        token += ch;
        have = true;
    }
    flush();
    // Fails when the name is empty, as in `<"">`, where the quotes make an empty first token.
    if (tokens.empty() || tokens[0].text.empty()) return std::nullopt;
    HtmlTag tag;
    tag.name = std::move(tokens[0].text);
    // "<br/>": the slash closes the element, it is no part of the name.
    while (tag.name.size() > 1 && tag.name.back() == '/') tag.name.pop_back();
    for (std::size_t i = 1; i < tokens.size(); i++) {
        HtmlAttribute a;
        a.name = std::move(tokens[i].text);
        // An attribute without '=' keeps an empty value ("<input disabled>"). A value token is
        // taken only when one follows.
        if (tokens[i].equals_follows && i + 1 < tokens.size()) a.value = std::move(tokens[++i].text);
        // Drops the lone "/" of "<img src=x />". A "/" that is the value of an attribute has
        // already been consumed as that value.
        if (a.name == "/") continue;
        tag.attributes.push_back(std::move(a));
    }
    return tag;
}

// ================================================================== the stream

HTMLStream::HTMLStream(bool tree, uint64_t scan_limit) : tree_(tree), scan_limit_(scan_limit) {}

// Defined here because the header only forward-declares StreamInflater. The unique_ptr member
// needs the complete type where it is destroyed.
HTMLStream::~HTMLStream() = default;

// Replaces any earlier inflater. `gzip` false means deflate.
void HTMLStream::Decode(bool gzip) { inflater_ = std::make_unique<StreamInflater>(gzip); }

// Compares names without regard to case, and earlier registrations win. Because of this,
// tag_complete never meets two callbacks for one name.
bool HTMLStream::Callback(std::string_view name, TagCallback callback) {
    for (const auto& entry : callbacks_)
        if (iequals(entry.first, name)) return false;
    callbacks_.emplace_back(std::string(name), std::move(callback));
    return true;
}

void HTMLStream::Add(const char* data, std::size_t length) {
    if (stopped_) return;
    // A null `data` ends the page whatever `length` is. parse(true) lets a held "<!" prefix count
    // as text, then the stop frees the tail. Swapping with an empty string releases its capacity,
    // which clear() would keep.
    if (!data) {
        parse(true);
        stopped_ = true;
        std::string().swap(pending_);
        return;
    }
    if (!inflater_) {
        add_plain(data, length);
        return;
    }
    // Inflated piece by piece; the stream's stop ends the inflating too.
    const bool intact = inflater_->feed(data, length, [this](const char* out, std::size_t n) {
        add_plain(out, n);
        return !stopped_;
    });
    // A false return while stopped_ is set comes from our own stop, so only an unstopped stream
    // calls the coding corrupt.
    if (!intact && !stopped_) {
        putlog(LOG_DEBUG | LOG_PREFETCH, "HTML page with a corrupt coding not looked at further");
        stopped_ = true;
        std::string().swap(pending_);
    }
}

void HTMLStream::add_plain(const char* data, std::size_t length) {
    if (stopped_) return;
    std::size_t take = length;
    // Trims the block so consumed_ never passes the limit. With a limit of 100, 90 consumed and 30
    // offered, only 10 bytes are taken.
    if (consumed_ + take > scan_limit_) take = static_cast<std::size_t>(scan_limit_ - consumed_);
    consumed_ += take;
    pending_.append(data, take);
    parse(false);
    // The check comes after parse so that the last bytes allowed are still looked at before the
    // stop.
    if (consumed_ >= scan_limit_ && !stopped_) {
        putlog(LOG_DEBUG | LOG_PREFETCH, "HTML page looked at up to %llu bytes", static_cast<unsigned long long>(consumed_));
        stopped_ = true;
    }
    if (stopped_) std::string().swap(pending_);
}

void HTMLStream::parse(bool end) {
    static constexpr std::string_view COMMENT = "<!--";
    // Noting the count first makes the warning fire at most once per call, however many closings
    // failed to match in this block.
    const uint64_t unmatched_before = unmatched_;
    std::size_t pos = 0;
    while (pos < pending_.size() && !stopped_) {
        if (in_comment_) {
            const std::size_t e = pending_.find("-->", pos);
            if (e == std::string::npos) {
                // Only the last two bytes can begin the end of the comment.
                if (pending_.size() >= 2 && pending_.size() - 2 > pos) pos = pending_.size() - 2;
                break;
            }
            pos = e + 3;
            in_comment_ = false;
            continue;
        }
        // Skipping ignores quotes and drops everything up to the first '>'.
        if (skipping_) {
            const std::size_t e = pending_.find('>', pos);
            if (e == std::string::npos) {
                pos = pending_.size();
                break;
            }
            pos = e + 1;
            skipping_ = false;
            continue;
        }
        if (!tag_open_) {
            const std::size_t lt = pending_.find('<', pos);
            const std::size_t stop = lt == std::string::npos ? pending_.size() : lt;
            // Text between tags matters only to the tree and is otherwise passed over unread.
            if (tree_ && stop > pos) text_add(std::string_view(pending_).substr(pos, stop - pos));
            pos = stop;
            if (lt == std::string::npos) break;
            const std::size_t left = pending_.size() - pos;
            // A pending "<!" at the end of a block waits for more bytes. At the end of the page it
            // is treated as a tag instead.
            if (left < COMMENT.size() && !end && std::string_view(pending_).substr(pos) == COMMENT.substr(0, left))
                break;  // might still become a comment
            if (std::string_view(pending_).substr(pos, COMMENT.size()) == COMMENT) {
                in_comment_ = true;
                pos += COMMENT.size();
                continue;
            }
            tag_open_ = true;
            in_quote_ = false;
            // Scanning starts after the "<".
            scanned_ = 1;
        }
        // A tag starts at pos: find its ">" outside double quotes, going on
        // from where the last block left off (memchr over the runs between
        // quotes, not a test per byte).
        std::size_t i = pos + scanned_;
        bool found = false;
        const char* const data = pending_.data();
        const std::size_t size = pending_.size();
        while (i < size) {
            if (in_quote_) {
                const void* q = memchr(data + i, '"', size - i);
                if (!q) {
                    i = size;
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const char*>(q) - data) + 1;
                in_quote_ = false;
                continue;
            }
            const void* g = memchr(data + i, '>', size - i);
            const std::size_t gt = g ? static_cast<std::size_t>(static_cast<const char*>(g) - data) : size;
            // Only a quote before the next '>' counts. A quote after that '>' belongs to later
            // text.
            const void* q = memchr(data + i, '"', gt - i);
            if (q) {
                i = static_cast<std::size_t>(static_cast<const char*>(q) - data) + 1;
                in_quote_ = true;
                continue;
            }
            i = gt;
            found = g != nullptr;
            break;
        }
        if (!found) {
            // pos still points at the "<" and is what the erase keeps, so scanned_ stays valid
            // relative to the new start of pending_.
            scanned_ = i - pos;
            // Once more than HTML_TAG_MAX bytes of one tag have been scanned, the tag and
            // everything up to the next '>' are dropped.
            if (scanned_ > HTML_TAG_MAX) {
                putlog(LOG_DEBUG | LOG_PREFETCH, "HTML tag over %zu bytes skipped", HTML_TAG_MAX);
                tag_open_ = false;
                skipping_ = true;
                pos = pending_.size();
            }
            break;
        }
        tag_open_ = false;
        tag_complete(std::string_view(pending_).substr(pos, i + 1 - pos));
        pos = i + 1;
    }
    // At the end of the page a tag whose '>' never came is dropped.
    if (end && tag_open_) tag_open_ = false;
    pending_.erase(0, pos);
    if (unmatched_ != unmatched_before)
        putlog(LOG_WARNING | LOG_PREFETCH, "HTML nesting limit %d reached", HTML_NESTING_MAX);
}

void HTMLStream::tag_complete(std::string_view text) {
    // Closing tags only pop open elements, so without a tree they are ignored.
    if (text.size() >= 2 && text[1] == '/') {
        if (!tree_) return;
        std::size_t n = 2;
        while (n < text.size() && !blank(text[n]) && text[n] != '>') n++;
        const std::string_view name = text.substr(2, n - 2);
        if (name.empty()) return;
        // Up the open elements, at most HTML_NESTING_MAX levels.
        const std::size_t bottom = open_.size() > HTML_NESTING_MAX ? open_.size() - HTML_NESTING_MAX : 0;
        for (std::size_t k = open_.size(); k > bottom; k--) {
            if (iequals(nodes_[static_cast<std::size_t>(open_[k - 1])].label, name)) {
                // Closes the matched element and every element opened inside it.
                open_.resize(k - 1);
                return;
            }
        }
        unmatched_++;
        return;
    }
    // Processing instructions such as "<?xml ...?>" are skipped. Doctypes and other "<!" tags go
    // on to the full parse.
    if (text.size() >= 2 && text[1] == '?') return;
    // Without a tree only tags with a callback are parsed whole: the name
    // is read in place first (a quote in it leaves the decision to the
    // full parse).
    if (!tree_) {
        std::size_t n = 1;
        while (n < text.size() && blank(text[n])) n++;
        std::size_t e = n;
        while (e < text.size() && !blank(text[e]) && text[e] != '=' && text[e] != '>' && text[e] != '"') e++;
        // When the name runs into a quote, the quick read cannot be trusted, so the full parse
        // decides.
        if (e == text.size() || text[e] != '"') {
            const std::string_view name = text.substr(n, e - n);
            bool wanted = false;
            for (const auto& entry : callbacks_)
                if (iequals(entry.first, name)) wanted = true;
            if (!wanted) return;
        }
    }
    std::optional<HtmlTag> tag = htmlstream_tag_parse(text);
    if (!tag) return;
    if (tree_) {
        Node node;
        node.label = tag->name;
        node.attributes = tag->attributes;
        for (HtmlAttribute& a : node.attributes)
            if (a.value.size() > HTML_TREE_TEXT) a.value.resize(HTML_TREE_TEXT);
        // "<br/>" counts as self-closing because of the byte before the '>'.
        const bool self_closing = text.size() >= 3 && text[text.size() - 2] == '/';
        // Taken before node_add, which drops nodes silently once the tree is full. Only a node
        // that was kept may be pushed as open.
        const bool added = nodes_.size() < HTML_TREE_NODES;
        node_add(std::move(node));
        if (added && !self_closing && !void_element(tag->name))
            open_.push_back(static_cast<int>(nodes_.size() - 1));
    }
    for (auto& entry : callbacks_) {
        if (!iequals(entry.first, tag->name)) continue;
        // A false return stops the whole stream. add_plain then frees the tail.
        if (!entry.second(*tag)) stopped_ = true;
        break;
    }
}

void HTMLStream::text_add(std::string_view text) {
    if (only_blanks(text)) return;
    // Text pieces under the same parent merge into one node, as when text is split across blocks
    // or broken by a comment.
    if (!nodes_.empty() && nodes_.back().text && (open_.empty() ? -1 : open_.back()) == nodes_.back().parent) {
        std::string& label = nodes_.back().label;
        // The merged text is capped at HTML_TREE_TEXT bytes, like a new node.
        if (label.size() < HTML_TREE_TEXT) label.append(text.substr(0, HTML_TREE_TEXT - label.size()));
        return;
    }
    Node node;
    node.text = true;
    node.label.assign(text.substr(0, HTML_TREE_TEXT));
    node_add(std::move(node));
}

void HTMLStream::node_add(Node node) {
    if (nodes_.size() >= HTML_TREE_NODES) return;
    // Parent and depth come from the open elements at the moment of adding. A later closing does
    // not move nodes already kept.
    node.parent = open_.empty() ? -1 : open_.back();
    node.depth = static_cast<int>(open_.size());
    nodes_.push_back(std::move(node));
}

std::string HTMLStream::tree_html() const {
    std::string out = "<div class=\"htmltree\">\n";
    for (const Node& n : nodes_) {
        // Each node is indented by its depth in em.
        out += "<div style=\"margin-left:" + std::to_string(n.depth) + "em\">";
        if (n.text) {
            html_escape_append(out, n.label);
        } else {
            out += "&lt;<b>";
            html_escape_append(out, n.label);
            out += "</b>";
            for (const HtmlAttribute& a : n.attributes) {
                out += ' ';
                html_escape_append(out, a.name);
                out += "=&quot;";
                html_escape_append(out, a.value);
                out += "&quot;";
            }
            out += "&gt;";
        }
        out += "</div>\n";
    }
    // nodes_ reaching HTML_TREE_NODES means later nodes were dropped, and the page says so.
    if (nodes_.size() >= HTML_TREE_NODES)
        out += "<p>Only the first " + std::to_string(HTML_TREE_NODES) + " nodes are shown.</p>\n";
    out += "</div>\n";
    return out;
}

// ================================================================== the exchange's side

void html_stream_setup_install(HtmlStreamSetup setup) { installed_setup.store(setup); }

void html_stream_setup(CONNECTION_T* c) {
    const HtmlStreamSetup setup = installed_setup.load();
    // Does nothing without an installed setup, for a connection that already has a stream, or
    // before a response header exists.
    if (!setup || c->prefetch_stream || !c->response) return;
    int coding = 0;  // 0 none, 1 gzip, 2 deflate
    // "identity" counts as no coding. Any coding other than gzip, x-gzip or deflate returns before
    // the setup runs, so no stream is created.
    if (const std::optional<std::string>& e = c->response->content_encoding; e && !iequals(*e, "identity")) {
        if (iequals(*e, "gzip") || iequals(*e, "x-gzip"))
            coding = 1;
        else if (iequals(*e, "deflate"))
            coding = 2;
        else
            return;
    }
    setup(c);
    // Decode is only reached when the setup actually created a stream.
    if (c->prefetch_stream && coding) c->prefetch_stream->Decode(coding == 1);
}

void html_stream_feed(CONNECTION_T* c, const char* data, std::size_t length) {
    // Empty blocks are not passed on, so feeding never signals the end of the page. Add with null
    // does that.
    if (c->prefetch_stream && length > 0) c->prefetch_stream->Add(data, length);
}

void html_stream_free(CONNECTION_T* c) {
    // delete accepts null, so freeing twice in a row is harmless.
    delete c->prefetch_stream;
    c->prefetch_stream = nullptr;
}
