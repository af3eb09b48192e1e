// Driving the configuration editor's pages through the proxy (see
// editor_client.h).

#include "editor_client.h"

namespace vtest {

namespace {
// The reserved host name of the interface (the server's INTERFACE_HOST).
const char* const INTERFACE_HOST = "velostrim.cfg";
}  // namespace

std::string editor_form_encode(const std::map<std::string, std::string>& form) {
    // Pairs come out in the map's key order. For example, {{"user", "a b"}} gives "user=a%20b"; a
    // space becomes "%20", never '+'. An empty map gives "".
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&out](const std::string& text) {
        for (unsigned char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                // The high then the low four bits as hex digits: '/' (0x2F) becomes "%2F".
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
        }
    };
    for (const auto& [name, value] : form) {
        if (!out.empty()) out += '&';
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

Response editor_post(int proxy_port, const std::string& cookie, const std::string& page,
                     const std::map<std::string, std::string>& form) {
    const std::string host = INTERFACE_HOST;
    const std::string body = editor_form_encode(form);
    // The request line has the absolute URI, as a client sends to a proxy, and Connection: close
    // marks it as the only request on the connection.
    std::string request = "POST http://" + host + "/" + page + " HTTP/1.1\r\nHost: " + host +
                          "\r\nReferer: http://" + host + "/" + page + "\r\nOrigin: http://" + host +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    request += "\r\n" + body;
    return proxy_request(proxy_port, request);
}

std::string editor_login(int proxy_port, const std::string& user, const std::string& password) {
    Response r = editor_post(proxy_port, "", "config", {{"username", user}, {"password", password}});
    const std::string cookie = r.header("Set-Cookie").value_or("");
    // Only a cookie starting with "login=" is taken, cut at the first ';': "login=abc; Path=/"
    // gives "login=abc".
    return cookie.rfind("login=", 0) == 0 ? cookie.substr(0, cookie.find(';')) : std::string();
}

std::string editor_serial(const std::string& body) {
    const std::string marker = "name=\"serial\" value=\"";
    const std::size_t at = body.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t start = at + marker.size();
    const std::size_t end = body.find('"', start);
    // A value whose closing quote is missing gives an empty text.
    return end == std::string::npos ? std::string() : body.substr(start, end - start);
}

}  // namespace vtest
