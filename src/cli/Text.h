#pragma once

#include <string>
#include <string_view>

namespace bmpdpi::cli {

// text between double quotes, for messages: "scan.bmp".
std::string Quoted(std::string_view text);

// text with every character a terminal would act on written as an escape, so that no file
// content or name can move the cursor, set the title or clear the screen: the controls of ASCII
// (below 0x20, and 0x7F) and of Unicode (U+0080 to U+009F), and bytes that are not UTF-8. Tab,
// newline, carriage return and the like become \t, \n, \r; the others three octal digits, \033.
// Everything else, a backslash too, stays as it is.
std::string Printable(std::string_view text);

// A file name as a shell would read it back, quoted as coreutils' `ls --quoting-style=shell-escape`
// quotes it in a UTF-8 locale: as it is when no character is special to the shell, else between
// single quotes (double quotes for a name whose only special character is a single quote), with
// each run of characters that are not printable as $'...' with C escapes: 'a'$'\n''b'.
std::string ShellQuoted(std::string_view name);

}  // namespace bmpdpi::cli
