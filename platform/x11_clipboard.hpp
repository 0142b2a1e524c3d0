#pragma once
// Clipboard text on the session's X display (DISPLAY): the CLIPBOARD selection read as UTF8_STRING
// (or STRING), INCR transfers both ways. An X client's selection dies with its connection, so what
// this process writes is held by one long-lived owner thread per process, which keeps serving it
// after the writer returns, until another client takes the clipboard.
#include <optional>
#include <string>

namespace platform {

// The clipboard's text as the owner gives it (UTF8_STRING bytes unchanged, STRING converted from
// Latin-1); none when nobody owns the clipboard, it holds no text, the owner does not answer within
// a second, or the display cannot be reached. Uses one connection per calling thread, which owner
// change notices (XFixes) let skip the transfer while the clipboard has not changed.
std::optional<std::string> clipboard_read_text();

// Hands `text` (UTF-8) to the process's owner thread and returns once it owns the clipboard;
// false when the display cannot be reached or ownership could not be taken.
bool clipboard_write_text(std::string text);

}  // namespace platform
