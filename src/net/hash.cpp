// HASH_TABLE's hash function and key comparison (see hash.h).

#include "net/hash.h"

uint32_t hash_sum(std::string_view key, uint32_t k) {
    uint32_t sum = 0;
    for (char ch : key) {
        const int c = static_cast<signed char>(ch);
        // Arithmetic shifts of the signed byte; the terms wrap as unsigned.
        sum += static_cast<uint32_t>(20 * c + (c >> 2) + (c >> 4)) + k;
    }
    return sum;
}

uint32_t hash_key(int size, std::string_view key) {
    if (size < 1) fatal_stop("src/hash", __LINE__, "hash_key");
    return hash_sum(key, 8111) % static_cast<uint32_t>(size);
}

namespace hash_detail {

bool keys_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace hash_detail
