/*
 * Frames a body as a header line, the magic followed by the hex FNV-1a hash of the bytes after the
 * newline, and on reading refuses a body whose hash differs. Reader and writer share fnv1a and
 * hex, so changing either makes existing files unreadable.
 */
#include "platform/units/CacheFile.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tb::platform {

namespace fs = std::filesystem;

uint64_t fnv1a(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::optional<std::string> readChecked(const std::string& file, std::string_view magic) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string header;
    if (!std::getline(in, header) || !header.starts_with(magic)) return std::nullopt;
    std::stringstream rest;
    rest << in.rdbuf();
    std::string body = rest.str();
    // The rest of the line must equal the sixteen digits exactly, so a file with a longer magic
    // that begins with this one fails here.
    if (header.substr(magic.size()) != hex(fnv1a(body))) return std::nullopt;
    return body;
}

bool writeChecked(const std::string& file, std::string_view magic, const std::string& body) {
    std::error_code error;
    fs::create_directories(fs::path(file).parent_path(), error);
    // In the target's folder, so the rename needs no copy; the process id keeps two processes'
    // files apart.
    std::string temporary = file + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << magic << hex(fnv1a(body)) << '\n' << body;
        out.flush();
        if (!out) {
            fs::remove(temporary, error);
            return false;
        }
    }
    fs::rename(temporary, file, error);
    if (error) fs::remove(temporary, error);
    return !error;
}

}  // namespace tb::platform
