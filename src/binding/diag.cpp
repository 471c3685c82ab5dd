// fd-2 writer and the (never enabled) logging sink.
#include "binding/diag.h"

#include <unistd.h>
#include <cerrno>
#include <string>

namespace quarl {

void diag_write(std::string_view text) noexcept {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void diag_line(std::string_view text) noexcept {
    try {
        std::string line;
        line.reserve(text.size() + 1);
        line += text;
        line += '\n';
        diag_write(line);
    } catch (...) {
        diag_write(text);
        diag_write("\n");
    }
}

namespace log {
void emit(Level, std::string_view, std::string_view) noexcept {
    // No sink is ever attached.
}
}  // namespace log

}  // namespace quarl
