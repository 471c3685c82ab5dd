// Which characters let a dictionary key join a path with "."; any other key
// goes in brackets. The table is generated: see tools/gen_identifier_table.py.
#pragma once

#include <string_view>

namespace quarl {

// "_", Unicode Alphabetic, or general category Nd, Nl or No (Unicode 17.0).
bool is_path_word_char(char32_t cp) noexcept;

// True when every code point of the well-formed UTF-8 text passes; true when empty.
bool is_path_word(std::string_view utf8) noexcept;

}  // namespace quarl
