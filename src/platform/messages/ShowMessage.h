#pragma once

#include <functional>
#include <string>

namespace bmpdpi {

// Where the program's own messages go: a function given each message's text. The forms layer
// sets a modal message box here (TApplication); without one, the text goes to standard error.
using MessageDisplay = std::function<void(const std::string&)>;

// Shows the text where the display set last sends it (a message box with an OK button, returning
// when the user closes it), or writes it to standard error when none is set.
void ShowMessage(const std::string& text);

// Sets where ShowMessage sends its text from now on; returns the display set before.
MessageDisplay SetMessageDisplay(MessageDisplay display);

// Replaces where ShowMessage sends its text for as long as this object lives; the previous
// destination comes back when it is destroyed. Tests and the fuzz targets use it to collect the
// messages of the routines they call.
class ScopedMessageHandler {
  public:
    explicit ScopedMessageHandler(MessageDisplay handler);
    ~ScopedMessageHandler();
    ScopedMessageHandler(const ScopedMessageHandler&) = delete;
    ScopedMessageHandler& operator=(const ScopedMessageHandler&) = delete;

  private:
    MessageDisplay previous_;
};

}  // namespace bmpdpi
